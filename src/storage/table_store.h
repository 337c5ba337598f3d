// TkvTableStore: one table at the storage level. It owns the table's file
// records and dictionary, and keeps the records and every index in step:
// an insert adds the record and its key in each index, an update moves the
// keys that changed, a delete removes the keys and then the record.
//
// Everything runs within a TkvBlockTransaction the caller supplies and ends;
// each change is wrapped in a nested level of it, so a change refused
// half-way (a key already present in a unique index) is undone exactly and
// answered as a result code. Locks, notices and rights belong to the
// engine above.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "os/file_system.h"
#include "storage/blob_engine.h"
#include "storage/btree.h"
#include "storage/buffer_manager.h"
#include "storage/data_dictionary.h"
#include "storage/key_compare.h"
#include "storage/record_store.h"
#include "storage/table_file.h"

namespace tabulon {

// Outcome of a change: result 0, or result::FieldValueRequired (9732) when
// a required field is null, or result::KeyViolation (9729) when a unique
// index already holds the key (keyIndex names it). Nothing is changed
// unless result is 0.
struct TkvChangeResult {
  std::int32_t result = 0;
  std::uint64_t reference = 0;
  std::int32_t keyIndex = -1;
  bool ok() const { return result == 0; }
};

// Supplies the routines of user-defined index number index of a table being
// opened (the dictionary as read from its file); raises when it has none.
using TkvUserRoutineSource =
    std::function<std::shared_ptr<const TkvUserKeyRoutines>(const TkvDataDictionary& dictionary, std::int32_t index)>;

class TkvTableStore {
 public:
  // Creates the files of the table described by dictionary (its table name
  // names them): file 0 "<name>.KV2" and a file "<name>.<extension>" for
  // every further file descriptor, each with its header; the dictionary
  // stream; the index header of each file that holds indexes; every index.
  // With temporary set the table has no disk file and uses 65536-byte
  // blocks. The caller commits txn (or rolls it back and deletes the files).
  static std::unique_ptr<TkvTableStore> Create(TkvBufferManager& bm, const std::string& folder,
                                               const TkvDataDictionary& dictionary, TkvBlockTransaction& txn,
                                               bool temporary = false,
                                               os::TkvFileSystem& fileSystem = os::TkvFileSystem::Default(),
                                               TkvShareMode share = TkvShareMode::Exclusive);
  // Opens the table's files (headers checked), loads the dictionary from
  // file 0 and checks each index's declaration in its file against it.
  // userRoutines attaches the routines of each user-defined index before
  // the indexes are bound (without it such a table raises server error 171).
  static std::unique_ptr<TkvTableStore> Open(TkvBufferManager& bm, const std::string& folder,
                                             const std::string& tableName, TkvOpenMode mode, TkvShareMode share,
                                             os::TkvFileSystem& fileSystem = os::TkvFileSystem::Default(),
                                             const TkvUserRoutineSource& userRoutines = {});
  // The full names of a table's files, file 0 first.
  static std::vector<std::string> FileNames(const std::string& folder, const TkvDataDictionary& dictionary);
  // Deletes every file of a closed table (general error 0x111).
  static void DeleteFiles(const std::string& folder, const TkvDataDictionary& dictionary,
                          os::TkvFileSystem& fileSystem = os::TkvFileSystem::Default());

  ~TkvTableStore();
  TkvTableStore(const TkvTableStore&) = delete;
  TkvTableStore& operator=(const TkvTableStore&) = delete;

  // Releases the files from the buffer manager and closes them.
  void Close();

  const TkvDataDictionary& Dictionary() const { return dictionary_; }
  TkvBufferManager& BufferManager() const { return bm_; }
  const std::string& TableName() const { return dictionary_.TableName(); }
  TkvFileRecord& File(std::int32_t number) { return *files_.at(static_cast<std::size_t>(number)); }
  std::int32_t FileCount() const { return static_cast<std::int32_t>(files_.size()); }
  TkvBTree& Index(std::int32_t number) { return *trees_.at(static_cast<std::size_t>(number)); }
  std::int32_t IndexCount() const { return static_cast<std::int32_t>(trees_.size()); }
  TkvRecordStore& Records() { return *records_; }
  // The BLOB engine of the file holding the table's BLOBs: the BLOB file
  // when the dictionary has one, else the data file.
  TkvBaseBLOBEngine& Blobs() { return *blobs_; }
  std::int32_t BlobFileNumber() const { return std::max<std::int32_t>(dictionary_.BlobFileNumber(), 0); }
  // The BLOB number a BLOB field of record holds; nothing for a null field
  // or a number whose low half is -1 (no BLOB).
  std::optional<std::uint64_t> BlobNumberOf(std::span<const std::byte> record, std::int32_t field) const;
  std::uint32_t RecordLength() const { return static_cast<std::uint32_t>(dictionary_.RecordLength()); }

  // Adds a record (exactly the record length; defaults and the
  // auto-increment value are filled into it): answers its reference.
  TkvChangeResult InsertRecord(TkvBlockTransaction& txn, std::span<std::byte> record);
  // The same, and an added record leaves path on its entry of index
  // pathIndex, current, exactly as FindKey with TkvFindMode::Nearest for
  // its key and reference would (saving that search). When the insert is
  // refused, or the record has no key in that index, path is reset.
  TkvChangeResult InsertRecord(TkvBlockTransaction& txn, std::span<std::byte> record, std::int32_t pathIndex,
                               TkvKeyPath& path);
  // Replaces the record at ref; keys of every index follow.
  TkvChangeResult UpdateRecord(TkvBlockTransaction& txn, std::uint64_t ref, std::span<const std::byte> record);
  // Removes the record's keys from every index, deletes the BLOB each BLOB
  // field names (BlobNumberOf), then the record.
  void DeleteRecord(TkvBlockTransaction& txn, std::uint64_t ref);
  void ReadRecord(TkvBlockTransaction* txn, std::uint64_t ref, std::span<std::byte> record);
  std::uint32_t RecordCount(TkvBlockTransaction* txn);

  // The key of record in index (1 and up) into key (the index's key
  // length); false when a user-defined index builds none.
  bool BuildIndexKey(std::span<const std::byte> record, std::int32_t index, std::span<std::byte> key) const;
  // Walks an index; the path's reference is the record's.
  bool NextKey(TkvBlockTransaction* txn, std::int32_t index, TkvKeyPath& path);
  bool PriorKey(TkvBlockTransaction* txn, std::int32_t index, TkvKeyPath& path);
  // Finds key in index comparing the first fields whole fields (0: all) and
  // partialLength characters of the next one.
  TkvFindResult FindKey(TkvBlockTransaction* txn, std::int32_t index, std::span<const std::byte> key,
                        std::uint64_t ref, TkvFindMode mode, TkvKeyPath& path, std::int32_t fields = 0,
                        std::int32_t partialLength = 0);

  // ---- indexes of a built table (the caller holds the table alone) ----

  // Adds index (a descriptor that changed dictionary accepted: its number
  // is the table's index count) within txn: its file's index header (made
  // when the file has none yet), every file's index count, the stored
  // dictionary, and a key for every record. Answers 0, or
  // result::KeyViolation when a unique index meets a key twice; the
  // caller then rolls txn back. changed becomes the table's dictionary
  // (routines of a user-defined index attached by the caller).
  std::int32_t AddIndex(TkvBlockTransaction& txn, const TkvDataDictionary& changed);
  // Removes index number (1 or more) within txn: its nodes freed, its
  // entry taken out of every file's index header (higher indexes move down
  // one), the counts and the stored dictionary.
  void DropIndex(TkvBlockTransaction& txn, std::int32_t number);
  // Puts back the dictionary the table had before a change whose
  // transaction was rolled back.
  void RestoreDictionary(const TkvDataDictionary& dictionary);

  std::uint32_t ReadAutoIncrement(TkvBlockTransaction* txn) { return records_->ReadAutoIncrement(txn); }
  void WriteAutoIncrement(TkvBlockTransaction& txn, std::uint32_t value) { records_->WriteAutoIncrement(txn, value); }

 private:
  TkvTableStore(TkvBufferManager& bm, TkvDataDictionary dictionary);
  void Bind();
  // Takes changed as the dictionary: every file's index count and the
  // stored dictionary follow, and the trees are bound again.
  void StoreChangedDictionary(TkvBlockTransaction& txn, const TkvDataDictionary& changed);
  TkvFileRecord& IndexFile(std::int32_t index);
  std::uint64_t AddKeys(TkvBlockTransaction& txn, std::span<const std::byte> record, std::uint64_t ref,
                        TkvChangeResult& result);
  TkvChangeResult InsertPlacing(TkvBlockTransaction& txn, std::span<std::byte> record, std::int32_t pathIndex,
                                TkvKeyPath* path);

  TkvBufferManager& bm_;
  TkvDataDictionary dictionary_;
  std::vector<std::unique_ptr<TkvFileRecord>> files_;
  std::vector<std::unique_ptr<TkvCompareData>> compares_;
  std::vector<std::unique_ptr<TkvBTree>> trees_;
  std::unique_ptr<TkvRecordStore> records_;
  std::unique_ptr<TkvBaseBLOBEngine> blobs_;
};

}  // namespace tabulon
