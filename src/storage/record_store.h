// Records in the data blocks of a table's data file. Each record has a slot
// of record length + 1 bytes (a status byte, then the record); a record is
// known by its reference, the byte offset of its slot in the file. Deleted
// slots form a chain through the header and are reused before the file
// grows. All access goes through the buffer manager within a transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "storage/buffer_manager.h"

namespace tabulon {

class TkvFileRecord;

struct TkvRecordInfo {
  std::uint32_t recordLength = 0;
  std::uint32_t recordCount = 0;
  std::uint32_t deletedSlots = 0;
  std::uint32_t recordsPerBlock = 0;
};

// Operations on the records of one data file. Holds references only; the
// buffer manager and the file record must outlive it.
// The largest value an auto-increment field can take.
inline constexpr std::uint32_t kLastAutoIncValue = 0xFFFF'FFFFu;

class TkvRecordStore {
 public:
  TkvRecordStore(TkvBufferManager& bm, TkvFileRecord& file, std::string tableName);

  // Adds a record (exactly the record length) and answers its reference.
  // Server errors 184 and 199 when no block can be had.
  std::uint64_t AddRecord(TkvBlockTransaction& txn, std::span<const std::byte> record);
  // Copies the record out. Server errors: 36 for a reference that names no
  // slot (0, an offset inside the block below 32, not on a slot boundary or
  // past the last slot), 33 for a block number of 0 or past the used count,
  // 37 for a block that is not this file's data block, 35 for a deleted slot.
  void ReadRecord(TkvBlockTransaction* txn, std::uint64_t ref, std::span<std::byte> record);
  // The record's bytes in place, with the checks of ReadRecord: a span into
  // the data block held by pin, which is reused when it holds the record's
  // block and otherwise made to hold it. Valid while pin holds the block and
  // nothing changes it.
  std::span<const std::byte> ViewRecord(TkvBlockTransaction* txn, std::uint64_t ref, TkvBlockHandle& pin);
  // Overwrites a record in place (the checks of ReadRecord first).
  void UpdateRecord(TkvBlockTransaction& txn, std::uint64_t ref, std::span<const std::byte> record);
  // Deletes a record; the reference is checked exactly as ReadRecord checks
  // it before anything is changed (a deleted slot gives 35).
  void DeleteRecord(TkvBlockTransaction& txn, std::uint64_t ref);
  // The next live record in physical order after ref (0: from the start),
  // copied into record when it is not empty; 0 at the end.
  std::uint64_t NextRecord(TkvBlockTransaction* txn, std::uint64_t ref, std::span<std::byte> record);
  // The previous live record before ref (0: from the end); 0 at the start.
  std::uint64_t PriorRecord(TkvBlockTransaction* txn, std::uint64_t ref, std::span<std::byte> record);

  TkvRecordInfo Info(TkvBlockTransaction* txn);
  // The header's last auto-increment value + 1, stored back. The caller
  // refuses the draw when the value is already kLastAutoIncValue, since
  // the next would wrap to 0.
  std::uint32_t NextAutoIncrement(TkvBlockTransaction& txn);
  std::uint32_t ReadAutoIncrement(TkvBlockTransaction* txn);
  void WriteAutoIncrement(TkvBlockTransaction& txn, std::uint32_t value);

  // The reference of slot k of a block.
  std::uint64_t SlotReference(std::uint32_t block, std::uint32_t slot) const;
  std::uint32_t RecordsPerBlock() const { return recordsPerBlock_; }

 private:
  struct SlotAddress {
    std::uint32_t block = 0;
    std::uint32_t slot = 0;
  };
  SlotAddress CheckReference(std::uint64_t ref) const;
  TkvBlockHandle DataBlock(TkvBlockTransaction* txn, std::uint32_t block, bool forUpdate,
                           TkvUndoMode mode = TkvUndoMode::WholeImage);
  std::byte* SlotPointer(const TkvBlockHandle& handle, std::uint32_t slot) const;
  void NewDataBlock(TkvBlockTransaction& txn);
  void CheckRecordSize(std::size_t size) const;

  TkvBufferManager& bm_;
  TkvFileRecord& file_;
  std::string tableName_;
  std::uint32_t recordLength_;
  std::uint32_t slotLength_;
  std::uint32_t recordsPerBlock_;
};

}  // namespace tabulon
