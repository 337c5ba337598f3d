// The fixed records the engine's operations exchange, each with one writer
// and one reader: the alias and table list entries, the server and
// transport statistics, the rebuild status, the bookmark header, the server
// system time and the GUID. Layouts are packed and little-endian; short
// strings are a length byte and the characters in a field of fixed size.
//
// The engine writes these records through the writers, and whoever receives
// them (the command handler, the remote engine, the access layer, kvtool)
// reads them back through the readers, so the layout is written down once.
//
// Writers append to the vector they were given (TkvRecordWriter); texts
// longer than their field are cut. Readers are bounds-checked: a buffer too
// short for the record answers nothing, and a list whose length is not a
// whole number of entries is refused. Readers take the record from the
// start of the buffer and ignore bytes after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/api/engine_types.h"
#include "engine/api/record_writer.h"

namespace tabulon {

// ---- Alias list entry (252 bytes) -------------------------------------------------

struct TkvAliasListEntry {
  static constexpr std::size_t kSize = kAliasListEntrySize;
  std::string name;  // up to 31 characters (32-byte field)
  std::string path;  // up to 219 characters (220-byte field)
  bool operator==(const TkvAliasListEntry&) const = default;
};

class TkvAliasListWriter : public TkvRecordWriter {
 public:
  using TkvRecordWriter::TkvRecordWriter;
  void Write(const TkvAliasListEntry& entry);
};

std::optional<TkvAliasListEntry> ReadAliasListEntry(std::span<const std::byte> bytes);
// Every entry of a list; nothing when the length is not a multiple of 252.
std::optional<std::vector<TkvAliasListEntry>> ReadAliasList(std::span<const std::byte> bytes);

// ---- Table list entry (48 bytes) --------------------------------------------------

struct TkvTableListEntry {
  static constexpr std::size_t kSize = kTableListEntrySize;
  std::string name;       // the file name without extension, up to 31 (32-byte field)
  std::string extension;  // up to 3 characters (4-byte field)
  std::uint64_t size = 0; // bytes, as two 32-bit halves, low first
  std::uint32_t lastWrite = 0;  // DOS packed local date (high word) and time (low word)
  bool operator==(const TkvTableListEntry&) const = default;
};

class TkvTableListWriter : public TkvRecordWriter {
 public:
  using TkvRecordWriter::TkvRecordWriter;
  void Write(const TkvTableListEntry& entry);
};

std::optional<TkvTableListEntry> ReadTableListEntry(std::span<const std::byte> bytes);
// Every entry of a list; nothing when the length is not a multiple of 48.
std::optional<std::vector<TkvTableListEntry>> ReadTableList(std::span<const std::byte> bytes);

// ---- Server statistics (328 bytes) ------------------------------------------------

struct TkvServerStatisticsRecord {
  static constexpr std::size_t kSize = kServerStatisticsSize;
  std::string serverName;  // up to 31 (32-byte field)
  std::uint32_t version = 0;
  std::string state;  // the state's display name, up to 255 (256-byte field)
  std::uint32_t clients = 0;
  std::uint32_t sessions = 0;
  std::uint32_t databases = 0;
  std::uint32_t tables = 0;
  std::uint32_t cursors = 0;
  std::uint32_t ramInUseMb = 0;
  std::uint32_t ramLimitMb = 0;
  std::uint32_t uptimeSeconds = 0;
  std::uint32_t commandHandlers = 0;
  bool operator==(const TkvServerStatisticsRecord&) const = default;
};

class TkvServerStatisticsWriter : public TkvRecordWriter {
 public:
  using TkvRecordWriter::TkvRecordWriter;
  void Write(const TkvServerStatisticsRecord& record);
};

std::optional<TkvServerStatisticsRecord> ReadServerStatistics(std::span<const std::byte> bytes);

// ---- Transport statistics (368 bytes) ---------------------------------------------

struct TkvTransportStatisticsRecord {
  static constexpr std::size_t kSize = kTransportStatisticsSize;
  std::string name;     // up to 31 (32-byte field)
  std::string state;    // up to 255 (256-byte field)
  std::string address;  // up to 63 (64-byte field)
  std::uint32_t clientCount = 0;
  std::uint32_t messageCount = 0;
  double messagesPerSecond = 0.0;  // 8-byte float
  bool operator==(const TkvTransportStatisticsRecord&) const = default;
};

class TkvTransportStatisticsWriter : public TkvRecordWriter {
 public:
  using TkvRecordWriter::TkvRecordWriter;
  void Write(const TkvTransportStatisticsRecord& record);
};

std::optional<TkvTransportStatisticsRecord> ReadTransportStatistics(std::span<const std::byte> bytes);

// ---- Rebuild status (30 bytes) ----------------------------------------------------

// Seven 32-bit fields, the finished flag and one reserved zero byte.
struct TkvRebuildStatusRecord {
  static constexpr std::size_t kSize = kRebuildStatusSize;
  std::uint32_t startTime = 0;     // 32-bit tick (ms)
  std::uint32_t snapshotTime = 0;  // 32-bit tick of the last progress update
  std::uint32_t totalRecords = 0;
  std::uint32_t recordsRead = 0;
  std::uint32_t recordsWritten = 0;
  std::uint32_t percentDone = 0;
  std::int32_t errorCode = 0;
  bool finished = false;
  bool operator==(const TkvRebuildStatusRecord&) const = default;
};

class TkvRebuildStatusWriter : public TkvRecordWriter {
 public:
  using TkvRecordWriter::TkvRecordWriter;
  void Write(const TkvRebuildStatusRecord& record);
};

std::optional<TkvRebuildStatusRecord> ReadRebuildStatus(std::span<const std::byte> bytes);

// ---- Bookmark -----------------------------------------------------------------------

// A bookmark is this 24-byte header followed by keyLength bytes of key (the
// current key when keyValid, else zeros). The check value is the ELF hash of
// every byte after it, header and key.
struct TkvBookmarkHeader {
  static constexpr std::size_t kSize = kBookmarkHeaderSize;
  std::uint32_t check = 0;
  std::uint32_t indexNumber = 0;
  std::uint8_t position = 0;  // the cursor's position code
  bool keyValid = false;
  std::uint64_t reference = 0;  // two 32-bit halves, low first
  std::uint32_t keyLength = 0;
  bool operator==(const TkvBookmarkHeader&) const = default;
};

class TkvBookmarkWriter : public TkvRecordWriter {
 public:
  using TkvRecordWriter::TkvRecordWriter;
  // Writes the header (its check and keyLength fields are not used), then
  // key when header.keyValid, zeros of key's length otherwise, and fills in
  // the key length and the check value of the whole.
  void Write(const TkvBookmarkHeader& header, std::span<const std::byte> key);
};

// The header of a bookmark (the reserved bytes are not looked at); nothing
// when fewer than 24 bytes are given.
std::optional<TkvBookmarkHeader> ReadBookmarkHeader(std::span<const std::byte> bytes);
// Whether bookmark is a header and exactly its key length of key, with the
// check value of those bytes.
bool BookmarkIsWhole(std::span<const std::byte> bookmark);
// The key bytes of a bookmark whose header was read (empty when short).
std::span<const std::byte> BookmarkKey(std::span<const std::byte> bookmark);

// ---- Server system time (16 bytes) -------------------------------------------------

struct TkvSystemTimeRecord {
  static constexpr std::size_t kSize = kSystemTimeSize;
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t dayOfWeek = 0;  // 0 = Sunday
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t millisecond = 0;
  bool operator==(const TkvSystemTimeRecord&) const = default;
};

class TkvSystemTimeWriter : public TkvRecordWriter {
 public:
  using TkvRecordWriter::TkvRecordWriter;
  void Write(const TkvSystemTimeRecord& record);
};

std::optional<TkvSystemTimeRecord> ReadSystemTime(std::span<const std::byte> bytes);

// ---- GUID (16 bytes) -----------------------------------------------------------------

// A 32-bit and two 16-bit fields (little-endian), then eight bytes.
struct TkvGuidFields {
  static constexpr std::size_t kSize = 16;
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const TkvGuidFields&) const = default;
};

class TkvGuidWriter : public TkvRecordWriter {
 public:
  using TkvRecordWriter::TkvRecordWriter;
  void Write(const TkvGuidFields& fields);
};

std::optional<TkvGuidFields> ReadGuid(std::span<const std::byte> bytes);
// The GUID's 16 bytes as the messages carry them (through the writer).
TkvGuid GuidOf(const TkvGuidFields& fields);


// ---- The parameter block of "SQLSetParams" ------------------------------------------
//
// statement's "?" marks to the server. The command handler reads it from
// the request, the remote engine writes it, the SQL engine binds it.
//
// Layout (little-endian): count descriptions of 39 bytes, back to back,
// then the data buffer, which runs to the end of the block.
//
//   0  u16      parameter number, 1 to the statement's parameter count
//   2  32 bytes name: a length byte and up to 31 characters (Windows-1252),
//               zeros after; an empty name stands for ":" and the number
//  34  u8       field type (the dictionary's type codes)
//  35  u32      offset of the value in the data buffer; 0xFFFFFFFF: NULL
//
// A value is in the form a record holds a field of its type: fixed-size
// types take their record length (kvtBoolean 1 byte, kvtInt32 4, kvtDouble
// 8, kvtExtended 10, kvtStDate 4 as days since 1600-01-01, kvtDateTime 8,
// and so on); kvtShortString and kvtShortAnsiStr a length byte and that
// many characters; kvtNullString and kvtNullAnsiStr the characters and a
// terminating zero byte; kvtWideString UTF-16 code units and a terminating
// zero unit. BLOB types and kvtByteArray carry no value here.
//
// The block comes from a client: every description, every offset and every
// value (a text's end too) must lie inside it, names must be at most 31
// characters, and every number from 1 to the expected count must appear
// exactly once. Anything else is refused as a whole.
inline constexpr std::size_t kSqlParameterDescriptionSize = 39;
inline constexpr std::size_t kSqlParameterNameField = 32;
inline constexpr std::size_t kSqlParameterMaxName = 31;
inline constexpr std::uint32_t kSqlParameterNullOffset = 0xFFFF'FFFFu;

struct TkvSqlParameter {
  std::uint16_t number = 0;
  std::string name;              // as sent (may be empty)
  std::uint8_t fieldType = 0;
  bool isNull = false;
  // False for a type that carries no value in a block (BLOBs, byte arrays
  // and codes that are no field type); the binder refuses those.
  bool supported = true;
  std::vector<std::byte> value;  // record form; empty for NULL or unsupported
};

// The value size of a fixed-size type code (0 for the texts and every
// type that has no fixed size in a block).
std::size_t SqlParameterFixedSize(std::uint8_t fieldType);

// Reads count descriptions and their values from block. expectedCount is
// the statement's number of parameter marks: every number 1 to
// expectedCount must appear once, and count must equal it. Answers true
// with parameters in number order, else false with error set (a text for
// the client) and parameters untouched.
bool ReadSqlParameterBlock(std::uint16_t count, std::span<const std::byte> block, std::uint16_t expectedCount,
                           std::vector<TkvSqlParameter>& parameters, std::string& error);

// The block for parameters (names cut to 31 characters; values written in
// the order given).
std::vector<std::byte> WriteSqlParameterBlock(std::span<const TkvSqlParameter> parameters);

}  // namespace tabulon
