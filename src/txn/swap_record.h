// The run record of a table swap: a small checksummed file that names the
// tables a pack, restructure or overwriting build is about to exchange,
// every file of each, and how far the exchange has come, so that a crash at
// any moment leaves a folder that recovery can finish (see table_swap.h).
//
// The record of a run whose temporary table is "<T>" is the file
// "<T>.RUN.KVR" in the table's folder. Table names hold no full stop and
// neither do file extensions, so no file of any table can have that name.
// It is replaced atomically: the new content goes to "<T>.RUN.KVR.NEW",
// which is synced and then renamed over the record, and the folder synced.
//
// Layout (little-endian):
//   0   4  signature "KVRR"
//   4   2  version (1)
//   6   1  kind: 1 pack, 2 restructure, 3 build with overwrite
//   7   1  phase: 1 copying, 2 moving aside, 3 moving in, 4 cleaning
//   8   4  length of the whole record in bytes
//   12  4  CRC-32C of the whole record, computed with this field 0
//   16     source, temporary and saved table names, each a length byte
//          then the name's bytes
//          then four name lists, each a 16-bit count then names as above:
//          the source's files, the saved names they take (same count, in
//          the same order), the temporary table's files, and the names
//          they take under the source's name (same count, same order)
// Every file name is a plain name of the folder: "<table>.<extension>" of
// the table its list belongs to, the extension kept between a name and the
// name it takes. A record that breaks any of this is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_system.h"

namespace tabulon {

enum class TkvSwapKind : std::uint8_t { Pack = 1, Restructure = 2, Build = 3 };

enum class TkvSwapPhase : std::uint8_t {
  Copying = 1,      // the temporary table is being made; the source is whole
  MovingAside = 2,  // the source's files take the saved names
  MovingIn = 3,     // the temporary table's files take the source's names
  Cleaning = 4,     // the new table is in place; the saved files go
};

std::string_view SwapPhaseName(TkvSwapPhase phase);

struct TkvSwapRecord {
  TkvSwapKind kind = TkvSwapKind::Pack;
  TkvSwapPhase phase = TkvSwapPhase::Copying;
  std::string sourceTable;
  std::string temporaryTable;
  std::string savedTable;
  std::vector<std::string> sourceFiles;     // as stored in the folder
  std::vector<std::string> savedFiles;      // sourceFiles[i] becomes savedFiles[i]
  std::vector<std::string> temporaryFiles;  // as created
  std::vector<std::string> targetFiles;     // temporaryFiles[i] becomes targetFiles[i]

  bool operator==(const TkvSwapRecord&) const = default;
};

inline constexpr std::size_t kSwapRecordHeaderSize = 16;
inline constexpr std::uint16_t kSwapRecordVersion = 1;
// Files per list: a table has at most 256.
inline constexpr std::size_t kSwapRecordMaxFiles = 256;

// "<temporary>.RUN.KVR", and the name its replacement is written under.
std::string SwapRecordFileName(std::string_view temporaryTable);
std::string SwapRecordPendingName(std::string_view temporaryTable);
// Whether name is a record's name (any case), giving its temporary table.
bool IsSwapRecordFileName(std::string_view name, std::string* temporaryTable = nullptr);
bool IsSwapRecordPendingName(std::string_view name);

// Whether record is one the layout above can hold and that names only its
// own tables' files; why tells the first fault.
bool CheckSwapRecord(const TkvSwapRecord& record, std::string& why);
// The record's bytes. Raises an internal error for a record that fails
// CheckSwapRecord.
std::vector<std::byte> EncodeSwapRecord(const TkvSwapRecord& record);
// Reads a record from bytes: false (why set, record untouched) for
// anything but a whole, valid record. Never reads past bytes.
bool DecodeSwapRecord(std::span<const std::byte> bytes, TkvSwapRecord& record, std::string& why);

// Writes record as the folder's record of its temporary table, durably and
// atomically (see above). Raises the file layer's server errors (1, 6, 9)
// and the rename's general error 0x112.
void WriteSwapRecord(os::TkvFileSystem& fileSystem, const std::string& folder, const TkvSwapRecord& record);
// Reads the record file at path; false with why when it cannot be read or
// is not valid.
bool ReadSwapRecord(os::TkvFileSystem& fileSystem, const std::string& path, TkvSwapRecord& record, std::string& why);
// Deletes the record of temporaryTable (and a replacement left half-made)
// and syncs the folder. Raises general error 0x111 when the record stays.
void RemoveSwapRecord(os::TkvFileSystem& fileSystem, const std::string& folder, std::string_view temporaryTable);

}  // namespace tabulon
