#include "engine/api/wire_records.h"

#include <algorithm>

#include "base/elf_hash.h"
#include "engine/api/record_reader.h"

namespace tabulon {

namespace {

// Reads a list of fixed entries with read(entry bytes).
template <class Entry, class Read>
std::optional<std::vector<Entry>> ReadList(std::span<const std::byte> bytes, Read&& read) {
  if (bytes.size() % Entry::kSize != 0) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(bytes.size() / Entry::kSize);
  for (std::size_t at = 0; at < bytes.size(); at += Entry::kSize) {
    std::optional<Entry> entry = read(bytes.subspan(at, Entry::kSize));
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// A record read whole, or nothing.
template <class Record>
std::optional<Record> Whole(const TkvRecordReader& reader, Record&& record) {
  if (!reader.ok()) return std::nullopt;
  return std::move(record);
}

}  // namespace

// ---- Alias list entry ---------------------------------------------------------------

void TkvAliasListWriter::Write(const TkvAliasListEntry& entry) {
  ShortString(entry.name, 32);
  ShortString(entry.path, 220);
}

std::optional<TkvAliasListEntry> ReadAliasListEntry(std::span<const std::byte> bytes) {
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
  record.finished = finished != 0;
  return Whole(reader, std::move(record));
}

// ---- Bookmark ---------------------------------------------------------------------------------

void TkvBookmarkWriter::Write(const TkvBookmarkHeader& header, std::span<const std::byte> key) {
  std::vector<std::byte>& out = Out();
  const std::size_t start = out.size();
  out.reserve(start + TkvBookmarkHeader::kSize + key.size());
  UInt32(0);  // the check value, filled in below
  UInt32(header.indexNumber);
  UInt8(header.position);
  UInt8(header.keyValid ? 1 : 0);
  UInt16(0);
  UInt64(header.reference);
  UInt32(static_cast<std::uint32_t>(key.size()));
  if (header.keyValid) {
    Bytes(key);
  } else {
    out.insert(out.end(), key.size(), std::byte{0});
  }
  const std::uint32_t check = ElfHash(std::span<const std::byte>(out).subspan(start + 4));
  for (std::size_t i = 0; i < 4; ++i) out[start + i] = static_cast<std::byte>((check >> (8 * i)) & 0xFF);
}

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
  reader.Skip(2);
  reader.UInt64(header.reference);
  reader.UInt32(header.keyLength);
  return Whole(reader, std::move(header));
}

bool BookmarkIsWhole(std::span<const std::byte> bookmark) {
  const std::optional<TkvBookmarkHeader> header = ReadBookmarkHeader(bookmark);
  if (!header || bookmark.size() - TkvBookmarkHeader::kSize != header->keyLength) return false;
  return header->check == ElfHash(bookmark.subspan(4));
}

std::span<const std::byte> BookmarkKey(std::span<const std::byte> bookmark) {
  const std::optional<TkvBookmarkHeader> header = ReadBookmarkHeader(bookmark);
  if (!header || bookmark.size() - TkvBookmarkHeader::kSize < header->keyLength) return {};
  return bookmark.subspan(TkvBookmarkHeader::kSize, header->keyLength);
}

// ---- Server system time ------------------------------------------------------------------------

void TkvSystemTimeWriter::Write(const TkvSystemTimeRecord& record) {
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
  TkvGuidWriter(out).Write(fields);
  TkvGuid guid{};
  std::copy(out.begin(), out.end(), guid.begin());
  return guid;
}

}  // namespace tabulon
