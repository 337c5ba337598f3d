// The four configuration tables of the server engine and how they are read
// and replaced.
//
// Each lives in the configuration folder as a table with only the
// sequential index:
//   "KVSINFO"   one record of general settings;
//   "KVSALIAS"  one record per alias;
//   "KVSUSER"   one record per user;
//   "KVSINDEX"  one record per user-defined index.
// A table is replaced by writing a complete new copy "XXS..." inside a
// journaled transaction, renaming the old "KVS..." to "SAV...", the copy to
// "KVS...", and deleting "SAV...". A crash between the two renames leaves
// no "KVS..." but a complete "SAV...": reading restores it, so the server
// never falls back to defaults because of an interrupted save.
//
// The files are private to the server (mode 0600) and no client may open
// them (see IsConfigurationTableName).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server_configuration.h"
#include "os/file_system.h"
#include "storage/buffer_manager.h"
#include "storage/data_dictionary.h"

namespace tabulon {

class TkvSrTransactionMgr;

enum class TkvConfigTable : std::uint8_t { Info, Alias, User, Index };

inline constexpr std::string_view kCurrentTablePrefix = "KVS";
inline constexpr std::string_view kSavedTablePrefix = "SAV";
inline constexpr std::string_view kNewTablePrefix = "XXS";
// Permission bits of every configuration table file.
inline constexpr unsigned kConfigTableMode = 0600;

// "INFO", "ALIAS", "USER", "INDEX".
std::string_view ConfigTableStem(TkvConfigTable table);
// The table's name with a prefix: ConfigTableName(Alias) is "KVSALIAS",
// ConfigTableName(Alias, kNewTablePrefix) "XXSALIAS".
std::string ConfigTableName(TkvConfigTable table, std::string_view prefix = kCurrentTablePrefix);

// Whether a table name (an extension after the first "." is ignored) is one
// of the configuration tables or their save copies: "KVS", "SAV" or "XXS"
// followed by "ALIAS", "INDEX", "INFO" or "USER", in any letter case.
bool IsConfigurationTableName(std::string_view tableName);

// The layout of a table, fields in their stored order, named tableName;
// scrambled when encrypted.
TkvDataDictionary ConfigTableDictionary(TkvConfigTable table, std::string_view tableName, bool encrypted);

// One record of a configuration table, read or written by field name. A
// reader accepts a field only with the expected type and length, so a table
// written with another layout gives nothing for what it lacks instead of
// misreading bytes.
class TkvConfigRow {
 public:
  TkvConfigRow(const TkvDataDictionary& dictionary, std::span<std::byte> record)
      : dictionary_(dictionary), record_(record) {}

  // kvtShortString: the characters (at most the field's units; a stored
  // length byte past them is cut).
  std::optional<std::string> Text(std::string_view field) const;
  // kvtBoolean: any non-zero byte is true.
  std::optional<bool> Flag(std::string_view field) const;
  // kvtInt16, kvtInt32 and kvtWord32 as a signed 64-bit number.
  std::optional<std::int64_t> Number(std::string_view field) const;
  // kvtByteArray of 1 byte.
  std::optional<std::uint8_t> Byte(std::string_view field) const;

  // Writers for the table's own layout; a text longer than the field is
  // cut, numbers are stored in the field's width.
  void SetText(std::string_view field, std::string_view value);
  void SetFlag(std::string_view field, bool value);
  void SetNumber(std::string_view field, std::int64_t value);
  void SetByte(std::string_view field, std::uint8_t value);

 private:
  // The field's number when it exists with the type (and, for a byte
  // array, the length); -1 otherwise.
  std::int32_t FieldOf(std::string_view field, std::initializer_list<TkvFieldType> types) const;
  std::int32_t RequireField(std::string_view field) const;

  const TkvDataDictionary& dictionary_;
  std::span<std::byte> record_;
};

// Mapping between the tables' records and the configuration's entries. A
// field that is missing or has another type leaves the target's value as
// it was (for a record entry: the entry's default).
void ReadGeneralRow(const TkvConfigRow& row, TkvGeneralSettings& settings);
void WriteGeneralRow(TkvConfigRow& row, const TkvGeneralSettings& settings);
TkvAliasItem ReadAliasRow(const TkvConfigRow& row);
void WriteAliasRow(TkvConfigRow& row, const TkvAliasItem& alias);
TkvUserItem ReadUserRow(const TkvConfigRow& row);
void WriteUserRow(TkvConfigRow& row, const TkvUserItem& user);
TkvKeyProcItem ReadKeyProcRow(const TkvConfigRow& row);
void WriteKeyProcRow(TkvConfigRow& row, const TkvKeyProcItem& item);

// Takes the records a save writes, one at a time.
class TkvConfigRowSink {
 public:
  virtual ~TkvConfigRowSink() = default;
  // fill sets the fields of a cleared record of the table's layout.
  virtual void Add(const std::function<void(TkvConfigRow&)>& fill) = 0;
};

// Reads and replaces the configuration tables of one folder. The buffer
// manager and file system must outlive it. Not thread-safe: the
// configuration serialises its saves.
class TkvConfigTables {
 public:
  TkvConfigTables(TkvBufferManager& bufferManager, os::TkvFileSystem& fileSystem, std::string folder);
  TkvConfigTables(const TkvConfigTables&) = delete;
  TkvConfigTables& operator=(const TkvConfigTables&) = delete;

  const std::string& Folder() const { return folder_; }

  // Calls onRow for every record of the table, from the first. A missing
  // "KVS" table whose "SAV" copy exists is first restored from it (an
  // interrupted save); a table that exists with group or other permission
  // bits is tightened to 0600. Answers false when there is no table.
  // Raises the storage layers' errors for a table that cannot be read.
  bool Read(TkvConfigTable table, const std::function<void(const TkvConfigRow&)>& onRow);

  // Replaces the table: an interrupted earlier save is first undone as
  // Read does, leftover "SAV" and "XXS" copies are deleted, the "XXS" copy
  // is created (mode 0600, scrambled when encrypted) and filled by fill
  // inside one implicit transaction of txns, committed, and swapped in by
  // the two renames. On failure the previous table stays (renamed back
  // from "SAV" when the first rename was done) and the "XXS" copy is
  // deleted. Answers the result code; never throws.
  std::int32_t Save(TkvConfigTable table, bool encrypted, TkvSrTransactionMgr& txns,
                    const std::function<void(TkvConfigRowSink&)>& fill);

  // Renames "SAV..." back to "KVS..." when only the saved copy exists;
  // answers whether it did.
  bool RestoreFromSaved(TkvConfigTable table);

  // Moves the table's main file (which must exist) aside as
  // "<name>.<n>.BAD" with the smallest n from 1 that names no file of the
  // folder, never over an older copy, and makes the rename durable.
  // Answers the new full name; raises general error 0x112 when the rename
  // fails.
  std::string MoveAside(TkvConfigTable table);

  // Receives a line for the log about what reading repaired.
  void SetNote(std::function<void(const std::string&)> note) { note_ = std::move(note); }

  // The file of a table in the folder as it exists (found without regard
  // to case); nothing when missing.
  std::optional<std::string> ExistingFile(std::string_view tableName);
  // The full name the table's main file is created with.
  std::string FileName(std::string_view tableName) const;

 private:
  void RemoveIfExists(std::string_view tableName);
  void Rename(const std::string& from, std::string_view toTable);

  TkvBufferManager& bm_;
  os::TkvFileSystem& fs_;
  std::string folder_;
  std::function<void(const std::string&)> note_;
};

}  // namespace tabulon
