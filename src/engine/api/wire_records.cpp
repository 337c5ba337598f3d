/*
 * Turns the engine's fixed records into packed bytes and back, and does the same for the SQL
 * parameter block. Each writer's call order is the layout, and its reader repeats that order field
 * by field, so the two must change together. Readers compare the buffer with the record size
 * first, then read through a TkvRecordReader and let Whole decide whether the result counts.
 * Bookmarks add a hash over their own bytes, and the parameter block adds offsets into a data
 * area, so both need more checks than a size test.
 */
#include "engine/api/wire_records.h"

#include <algorithm>

#include "base/elf_hash.h"
#include "engine/api/record_reader.h"

namespace tabulon {

namespace {

// Reads a list of fixed entries with read(entry bytes).
template <class Entry, class Read>
std::optional<std::vector<Entry>> ReadList(std::span<const std::byte> bytes, Read&& read) {
  // An empty buffer passes, since 0 % kSize is 0, and gives an empty list rather than nothing.
  if (bytes.size() % Entry::kSize != 0) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(bytes.size() / Entry::kSize);
  for (std::size_t at = 0; at < bytes.size(); at += Entry::kSize) {
    std::optional<Entry> entry = read(bytes.subspan(at, Entry::kSize));
    // One unreadable entry drops the whole list, so a caller does not get a partial one.
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// A record read whole, or nothing.
template <class Record>
std::optional<Record> Whole(const TkvRecordReader& reader, Record&& record) {
  // The readers here do not test their single reads; this one look at ok() after the last field
  // stands for them all.
  if (!reader.ok()) return std::nullopt;
  // Callers pass std::move(record), which makes Record a plain type. With an lvalue it would
  // deduce to a reference and ask for an optional of a reference.
  return std::move(record);
}

}  // namespace

// ---- Alias list entry ---------------------------------------------------------------

void TkvAliasListWriter::Write(const TkvAliasListEntry& entry) {
  // The second argument is the whole field, length byte included: 32 + 220 gives the 252 bytes of
  // an entry.
  ShortString(entry.name, 32);
  ShortString(entry.path, 220);
}

std::optional<TkvAliasListEntry> ReadAliasListEntry(std::span<const std::byte> bytes) {
  // Just a lower bound: a longer buffer is accepted here. An exact multiple of the entry size is
  // demanded by ReadList, which hands over slices of exactly kSize.
  if (bytes.size() < TkvAliasListEntry::kSize) return std::nullopt;
  TkvRecordReader reader(bytes);
  TkvAliasListEntry entry;
  reader.ShortString(32, entry.name);
  reader.ShortString(220, entry.path);
  return Whole(reader, std::move(entry));
}

std::optional<std::vector<TkvAliasListEntry>> ReadAliasList(std::span<const std::byte> bytes) {
  return ReadList<TkvAliasListEntry>(bytes, ReadAliasListEntry);
}

// ---- Table list entry ---------------------------------------------------------------

void TkvTableListWriter::Write(const TkvTableListEntry& entry) {
  ShortString(entry.name, 32);
  ShortString(entry.extension, 4);
  // Fields follow each other without padding: 32 + 4 + 8 + 4 = 48 bytes, the step ReadList takes
  // from entry to entry.
  UInt64(entry.size);
  UInt32(entry.lastWrite);
}

std::optional<TkvTableListEntry> ReadTableListEntry(std::span<const std::byte> bytes) {
  if (bytes.size() < TkvTableListEntry::kSize) return std::nullopt;
  TkvRecordReader reader(bytes);
  TkvTableListEntry entry;
  reader.ShortString(32, entry.name);
  reader.ShortString(4, entry.extension);
  reader.UInt64(entry.size);
  reader.UInt32(entry.lastWrite);
  return Whole(reader, std::move(entry));
}

std::optional<std::vector<TkvTableListEntry>> ReadTableList(std::span<const std::byte> bytes) {
  return ReadList<TkvTableListEntry>(bytes, ReadTableListEntry);
}

// ---- Server statistics ----------------------------------------------------------------

void TkvServerStatisticsWriter::Write(const TkvServerStatisticsRecord& record) {
  // The sum must stay at kSize: 32 + 4 + 256 and nine 32-bit counters make 328 bytes. A field
  // added here needs the same place in ReadServerStatistics and a new size.
  ShortString(record.serverName, 32);
  UInt32(record.version);
  ShortString(record.state, 256);
  UInt32(record.clients);
  UInt32(record.sessions);
  UInt32(record.databases);
  UInt32(record.tables);
  UInt32(record.cursors);
  UInt32(record.ramInUseMb);
  UInt32(record.ramLimitMb);
  UInt32(record.uptimeSeconds);
  UInt32(record.commandHandlers);
}

std::optional<TkvServerStatisticsRecord> ReadServerStatistics(std::span<const std::byte> bytes) {
  if (bytes.size() < TkvServerStatisticsRecord::kSize) return std::nullopt;
  TkvRecordReader reader(bytes);
  TkvServerStatisticsRecord record;
  reader.ShortString(32, record.serverName);
  reader.UInt32(record.version);
  reader.ShortString(256, record.state);
  reader.UInt32(record.clients);
  reader.UInt32(record.sessions);
  reader.UInt32(record.databases);
  reader.UInt32(record.tables);
  reader.UInt32(record.cursors);
  reader.UInt32(record.ramInUseMb);
  reader.UInt32(record.ramLimitMb);
  reader.UInt32(record.uptimeSeconds);
  reader.UInt32(record.commandHandlers);
  return Whole(reader, std::move(record));
}

// ---- Transport statistics ---------------------------------------------------------------

void TkvTransportStatisticsWriter::Write(const TkvTransportStatisticsRecord& record) {
  // Three text fields of 32, 256 and 64 bytes, two 32-bit counts and an 8-byte float make 368
  // bytes.
  ShortString(record.name, 32);
  ShortString(record.state, 256);
  ShortString(record.address, 64);
  UInt32(record.clientCount);
  UInt32(record.messageCount);
  Float64(record.messagesPerSecond);
}

std::optional<TkvTransportStatisticsRecord> ReadTransportStatistics(std::span<const std::byte> bytes) {
  if (bytes.size() < TkvTransportStatisticsRecord::kSize) return std::nullopt;
  TkvRecordReader reader(bytes);
  TkvTransportStatisticsRecord record;
  reader.ShortString(32, record.name);
  reader.ShortString(256, record.state);
  reader.ShortString(64, record.address);
  reader.UInt32(record.clientCount);
  reader.UInt32(record.messageCount);
  reader.Float64(record.messagesPerSecond);
  return Whole(reader, std::move(record));
}

// ---- Rebuild status -------------------------------------------------------------------------

void TkvRebuildStatusWriter::Write(const TkvRebuildStatusRecord& record) {
  UInt32(record.startTime);
  UInt32(record.snapshotTime);
  UInt32(record.totalRecords);
  UInt32(record.recordsRead);
  UInt32(record.recordsWritten);
  UInt32(record.percentDone);
  Int32(record.errorCode);
  UInt8(record.finished ? 1 : 0);
  // The reserved byte rounds the record up to 30: seven 4-byte fields are 28, and the flag is the
  // 29th.
  UInt8(0);
}

std::optional<TkvRebuildStatusRecord> ReadRebuildStatus(std::span<const std::byte> bytes) {
  if (bytes.size() < TkvRebuildStatusRecord::kSize) return std::nullopt;
  TkvRecordReader reader(bytes);
  TkvRebuildStatusRecord record;
  reader.UInt32(record.startTime);
  reader.UInt32(record.snapshotTime);
  reader.UInt32(record.totalRecords);
  reader.UInt32(record.recordsRead);
  reader.UInt32(record.recordsWritten);
  reader.UInt32(record.percentDone);
  reader.Int32(record.errorCode);
  std::uint8_t finished = 0;
  reader.UInt8(finished);
  // Any nonzero byte counts as finished, though the writer puts 1. The reserved byte after it is
  // left unread; the size test has already made sure it is there.
  record.finished = finished != 0;
  return Whole(reader, std::move(record));
}

// ---- Bookmark ---------------------------------------------------------------------------------

void TkvBookmarkWriter::Write(const TkvBookmarkHeader& header, std::span<const std::byte> key) {
  std::vector<std::byte>& out = Out();
  // The vector may already hold earlier output, so positions inside this bookmark are counted from
  // start, not from 0.
  const std::size_t start = out.size();
  out.reserve(start + TkvBookmarkHeader::kSize + key.size());
  // The hash covers bytes that are not written yet, so its four bytes are reserved now to keep the
  // later fields at their offsets.
  UInt32(0);  // the check value, filled in below
  UInt32(header.indexNumber);
  UInt8(header.position);
  UInt8(header.keyValid ? 1 : 0);
  // Reserved bytes that bring the header to 24: 4 + 4 + 1 + 1 + 2 + 8 + 4. ReadBookmarkHeader
  // skips the same two.
  UInt16(0);
  UInt64(header.reference);
  // The length comes from key itself, also when the key is not valid, so bookmarks made with equal
  // key sizes have equal lengths.
  UInt32(static_cast<std::uint32_t>(key.size()));
  if (header.keyValid) {
    Bytes(key);
  } else {
    out.insert(out.end(), key.size(), std::byte{0});
  }
  // Must follow the last append: the hash takes in header and key, and a span taken earlier could
  // dangle if the vector grew. The + 4 leaves out the check field, which cannot be part of its own
  // hash.
  const std::uint32_t check = ElfHash(std::span<const std::byte>(out).subspan(start + 4));
  // Stored low byte first to match the other fields: 0x01234567 becomes 67 45 23 01.
  for (std::size_t i = 0; i < 4; ++i) out[start + i] = static_cast<std::byte>((check >> (8 * i)) & 0xFF);
}

// Decodes without judging: the check value and key length are returned as stored. BookmarkIsWhole
// is where they are compared with the actual bytes.
std::optional<TkvBookmarkHeader> ReadBookmarkHeader(std::span<const std::byte> bytes) {
  if (bytes.size() < TkvBookmarkHeader::kSize) return std::nullopt;
  TkvRecordReader reader(bytes);
  TkvBookmarkHeader header;
  reader.UInt32(header.check);
  reader.UInt32(header.indexNumber);
  reader.UInt8(header.position);
  std::uint8_t keyValid = 0;
  reader.UInt8(keyValid);
  header.keyValid = keyValid != 0;
  // Ignored as values, but still inside the hashed range, so they count towards the check value.
  reader.Skip(2);
  reader.UInt64(header.reference);
  reader.UInt32(header.keyLength);
  return Whole(reader, std::move(header));
}

bool BookmarkIsWhole(std::span<const std::byte> bookmark) {
  const std::optional<TkvBookmarkHeader> header = ReadBookmarkHeader(bookmark);
  // The subtraction cannot wrap, because a header is returned only for 24 bytes or more. The size
  // must match exactly: 30 bytes with a key length of 6 go on to the hash, while a key length of 5
  // is refused.
  if (!header || bookmark.size() - TkvBookmarkHeader::kSize != header->keyLength) return false;
  // The same range the writer hashed: everything after the 4-byte check field.
  return header->check == ElfHash(bookmark.subspan(4));
}

std::span<const std::byte> BookmarkKey(std::span<const std::byte> bookmark) {
  const std::optional<TkvBookmarkHeader> header = ReadBookmarkHeader(bookmark);
  // Looser than BookmarkIsWhole: bytes after the key are tolerated and the check value is not
  // compared. A caller that needs those guarantees has to call BookmarkIsWhole as well.
  if (!header || bookmark.size() - TkvBookmarkHeader::kSize < header->keyLength) return {};
  // A view into the caller's buffer, not a copy, so it lives no longer than those bytes. A key
  // length of 0 also gives an empty span, the same answer as a short bookmark.
  return bookmark.subspan(TkvBookmarkHeader::kSize, header->keyLength);
}

// ---- Server system time ------------------------------------------------------------------------

void TkvSystemTimeWriter::Write(const TkvSystemTimeRecord& record) {
  // Eight 16-bit fields make 16 bytes. The day of the week stands between month and day, and
  // ReadSystemTime depends on that order.
  UInt16(record.year);
  UInt16(record.month);
  UInt16(record.dayOfWeek);
  UInt16(record.day);
  UInt16(record.hour);
  UInt16(record.minute);
  UInt16(record.second);
  UInt16(record.millisecond);
}

std::optional<TkvSystemTimeRecord> ReadSystemTime(std::span<const std::byte> bytes) {
  if (bytes.size() < TkvSystemTimeRecord::kSize) return std::nullopt;
  TkvRecordReader reader(bytes);
  TkvSystemTimeRecord record;
  reader.UInt16(record.year);
  reader.UInt16(record.month);
  reader.UInt16(record.dayOfWeek);
  reader.UInt16(record.day);
  reader.UInt16(record.hour);
  reader.UInt16(record.minute);
  reader.UInt16(record.second);
  reader.UInt16(record.millisecond);
  return Whole(reader, std::move(record));
}

// ---- GUID ----------------------------------------------------------------------------------------

void TkvGuidWriter::Write(const TkvGuidFields& fields) {
  UInt32(fields.data1);
  UInt16(fields.data2);
  UInt16(fields.data3);
  // These eight are single bytes, so they keep their order, while the three fields before them go
  // out low byte first.
  for (const std::uint8_t b : fields.data4) UInt8(b);
}

std::optional<TkvGuidFields> ReadGuid(std::span<const std::byte> bytes) {
  if (bytes.size() < TkvGuidFields::kSize) return std::nullopt;
  TkvRecordReader reader(bytes);
  TkvGuidFields fields;
  reader.UInt32(fields.data1);
  reader.UInt16(fields.data2);
  reader.UInt16(fields.data3);
  for (std::uint8_t& b : fields.data4) reader.UInt8(b);
  return Whole(reader, std::move(fields));
}

TkvGuid GuidOf(const TkvGuidFields& fields) {
  std::vector<std::byte> out;
  out.reserve(TkvGuidFields::kSize);
  // Going through the writer fixes the byte order whatever the machine: a data1 of 0x01020304
  // gives 04 03 02 01 at the front.
  TkvGuidWriter(out).Write(fields);
  TkvGuid guid{};
  std::copy(out.begin(), out.end(), guid.begin());
  return guid;
}

// ---- The parameter block ----------------------------------------------------------------
namespace {
namespace parameter_block {

// Type codes of the dictionary (kept here as the block's own vocabulary:
// this layer stands below the storage layer that defines them).
enum : std::uint8_t {
  // These numbers travel in the block, so they cannot be renumbered freely. The five text codes
  // must also stay consecutive, because Supported tests them as a range from kShortString to
  // kWideString.
  kBoolean = 0, kChar = 1, kWideChar = 2, kByte = 3, kWord16 = 4, kWord32 = 5, kInt8 = 6, kInt16 = 7,
  kInt32 = 8, kAutoInc = 9, kSingle = 10, kDouble = 11, kExtended = 12, kComp = 13, kCurrency = 14,
  kStDate = 15, kStTime = 16, kDateTime = 17, kShortString = 46, kShortAnsiStr = 47, kNullString = 48,
  kNullAnsiStr = 49, kWideString = 50,
};

std::uint16_t GetU16(const std::byte* p) {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(p[0]) | (static_cast<std::uint16_t>(p[1]) << 8));
}

std::uint32_t GetU32(const std::byte* p) {
  std::uint32_t v = 0;
  // The cast comes before the shift so that the top byte moves by 24 bits in unsigned arithmetic.
  // Bytes 78 56 34 12 give 0x12345678.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

void PutU16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v & 0xFF));
  out.push_back(static_cast<std::byte>(v >> 8));
}

void PutU32(std::vector<std::byte>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
}

// The value's length at data[offset...], or 0 when it does not end inside
// data (a value of a supported type is never empty).
std::size_t ValueLength(std::uint8_t type, std::span<const std::byte> data, std::size_t offset) {
  // Needs offset to be at most data.size(), or the subtraction wraps to a huge length.
  // ReadSqlParameterBlock tests that before it calls.
  const std::size_t left = data.size() - offset;
  if (const std::size_t fixed = SqlParameterFixedSize(type); fixed != 0) return fixed <= left ? fixed : 0;
  switch (type) {
    case kShortString:
    case kShortAnsiStr: {
      if (left < 1) return 0;
      // The length byte is counted too, so an empty text has length 1 and stays distinct from the
      // failure answer 0. A length byte of 3 gives 4.
      const std::size_t n = 1 + static_cast<std::size_t>(data[offset]);
      return n <= left ? n : 0;
    }
    case kNullString:
    case kNullAnsiStr:
      for (std::size_t i = 0; i < left; ++i) {
        // The terminator belongs to the value, hence i + 1. Without a zero byte before the end of
        // the data the text is refused.
        if (data[offset + i] == std::byte{0}) return i + 1;
      }
      return 0;
    case kWideString:
      // Steps by whole code units, so zero bytes from two neighbouring units are not taken for the
      // end: 41 00 00 01 00 00 ends at i = 4 and gives 6. The test on i + 1 keeps an odd last byte
      // from being read as half a unit.
      for (std::size_t i = 0; i + 1 < left; i += 2) {
        if (data[offset + i] == std::byte{0} && data[offset + i + 1] == std::byte{0}) return i + 2;
      }
      return 0;
    default: return 0;
  }
}

bool Supported(std::uint8_t type) {
  // Fixed-size types are recognised by their nonzero size, so a new one needs just its case in
  // SqlParameterFixedSize. A new text type needs a branch in ValueLength and a place in this
  // range.
  return SqlParameterFixedSize(type) != 0 || (type >= kShortString && type <= kWideString);
}

}  // namespace parameter_block
}  // namespace

// The answer 0 steers two callers: ValueLength then measures the value from its bytes, and
// Supported then accepts just the text codes.
std::size_t SqlParameterFixedSize(std::uint8_t fieldType) {
  using namespace parameter_block;
  switch (fieldType) {
    case kBoolean: case kChar: case kByte: case kInt8: return 1;
    case kWideChar: case kWord16: case kInt16: return 2;
    case kWord32: case kInt32: case kAutoInc: case kSingle: case kStDate: case kStTime: return 4;
    case kDouble: case kComp: case kCurrency: case kDateTime: return 8;
    case kExtended: return 10;
    default: return 0;
  }
}

bool ReadSqlParameterBlock(std::uint16_t count, std::span<const std::byte> block, std::uint16_t expectedCount,
                           std::vector<TkvSqlParameter>& parameters, std::string& error) {
  if (count != expectedCount) {
    error = "The parameter block holds " + std::to_string(count) + " parameters; the statement has " +
            std::to_string(expectedCount) + ".";
    return false;
  }
  // Widened to size_t before multiplying; the largest count gives 65535 * 39 = 2555865 bytes.
  const std::size_t descriptions = std::size_t{count} * kSqlParameterDescriptionSize;
  if (block.size() < descriptions) {
    error = "The parameter block is shorter than its descriptions.";
    return false;
  }
  // Value offsets count from here, not from the block's start: with two descriptions, offset 0 is
  // block byte 78.
  const std::span<const std::byte> data = block.subspan(descriptions);
  // Results are collected in a local vector, so a refusal halfway through leaves the caller's list
  // as it was.
  std::vector<TkvSqlParameter> read(count);
  // One slot more than count, so that a parameter number can be the index directly; slot 0 stays
  // unused.
  std::vector<bool> seen(std::size_t{count} + 1, false);
  for (std::size_t i = 0; i < count; ++i) {
    const std::byte* d = block.data() + i * kSqlParameterDescriptionSize;
    TkvSqlParameter p;
    p.number = parameter_block::GetU16(d);
    // The range tests come first because they guard the index into seen. With count descriptions,
    // all in range and none repeated, no number from 1 to count can be missing, so no later check
    // is needed.
    if (p.number == 0 || p.number > count || seen[p.number]) {
      error = "Parameter description " + std::to_string(i + 1) + " has number " + std::to_string(p.number) +
              ", which is not a new number from 1 to " + std::to_string(count) + ".";
      return false;
    }
    seen[p.number] = true;
    const std::size_t nameLength = static_cast<std::size_t>(d[2]);
    // Also keeps the copy below inside the field: it starts at byte 3, and 31 characters end just
    // before the type at byte 34.
    if (nameLength > kSqlParameterMaxName) {
      error = "The name of parameter " + std::to_string(p.number) + " is longer than 31 characters.";
      return false;
    }
    p.name.assign(reinterpret_cast<const char*>(d + 3), nameLength);
    p.fieldType = static_cast<std::uint8_t>(d[34]);
    const std::uint32_t offset = parameter_block::GetU32(d + 35);
    // Tested before the type, so a NULL of a type without block values is accepted as NULL and
    // keeps supported true.
    if (offset == kSqlParameterNullOffset) {
      p.isNull = true;
    } else if (!parameter_block::Supported(p.fieldType)) {
      // Not an error here: the offset goes unused, value stays empty, and the parameter is passed
      // on with the flag cleared.
      p.supported = false;
    } else {
      // An offset equal to the data size is refused too, since a supported value takes at least
      // one byte. Offsets need not rise or differ, so two parameters may point at the same bytes.
      const std::size_t length = offset < data.size() ? parameter_block::ValueLength(p.fieldType, data, offset) : 0;
      if (length == 0) {
        error = "The value of parameter " + std::to_string(p.number) + " does not lie inside the block.";
        return false;
      }
      // The copy keeps the length byte or terminator, as the record form demands, and does not
      // depend on the block afterwards.
      p.value.assign(data.begin() + offset, data.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
    // Placed by number, not by position: descriptions numbered 2, 1 still come out as 1, 2.
    read[p.number - 1] = std::move(p);
  }
  parameters = std::move(read);
  return true;
}

std::vector<std::byte> WriteSqlParameterBlock(std::span<const TkvSqlParameter> parameters) {
  std::vector<std::byte> out;
  // Values gather apart from the descriptions, because the data area can start only after the last
  // description.
  std::vector<std::byte> data;
  for (const TkvSqlParameter& p : parameters) {
    parameter_block::PutU16(out, p.number);
    const std::size_t n = std::min(p.name.size(), kSqlParameterMaxName);
    out.push_back(static_cast<std::byte>(n));
    // Writes 31 bytes whatever the name's length, so that with the length byte the field is 32 and
    // the type lands at byte 34.
    for (std::size_t i = 0; i < kSqlParameterNameField - 1; ++i) {
      out.push_back(i < n ? static_cast<std::byte>(p.name[i]) : std::byte{0});
    }
    out.push_back(static_cast<std::byte>(p.fieldType));
    if (p.isNull) {
      parameter_block::PutU32(out, kSqlParameterNullOffset);
    } else {
      // The offset is the data size before this value is added: a 4-byte value followed by an
      // 8-byte one get offsets 0 and 4.
      parameter_block::PutU32(out, static_cast<std::uint32_t>(data.size()));
      data.insert(data.end(), p.value.begin(), p.value.end());
    }
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace tabulon
