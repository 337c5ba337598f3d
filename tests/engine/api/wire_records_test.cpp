// The fixed records through their writers and readers: every record comes
// back field by field, the alias and table entries also match bytes laid out
// by hand, texts are cut to their fields, and every reader refuses a buffer
// too short for its record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/elf_hash.h"
#include "engine/api/record_reader.h"
#include "engine/api/wire_records.h"

namespace tabulon {
namespace {

// A short string laid out by hand: the length byte, the characters, zeros.
void PutShort(std::vector<std::byte>& out, std::size_t at, std::string_view text) {
  // Nothing is checked against the field. The caller sizes and zeroes the buffer, and keeps the
  // text below 256 characters so that its length fits the one byte.
  out[at] = static_cast<std::byte>(text.size());
  std::memcpy(out.data() + at + 1, text.data(), text.size());
}

// The lowest byte goes first: 0x23456789 is stored as 89 67 45 23.
void PutU32(std::vector<std::byte>& out, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

// Writer cannot be deduced from the argument and stands after Record, so callers name both types.
// The writer appends to the vector it was given, and the vector outlives it.
template <class Record, class Writer>
std::vector<std::byte> Written(const Record& record) {
  std::vector<std::byte> out;
  Writer(out).Write(record);
  return out;
}

TEST(WireRecords, AliasEntryMatchesItsLayoutAndComesBack) {
  const TkvAliasListEntry entry{"STANDATA", "/srv/tabulon/home/Station Data"};
  const std::vector<std::byte> bytes = Written<TkvAliasListEntry, TkvAliasListWriter>(entry);
  // name (short text, 32 bytes), then path (short text, 220 bytes).
  std::vector<std::byte> byHand(252);
  // The vector starts out zeroed, so comparing whole buffers also demands that the writer fills
  // the unused tail of each field with zeros.
  PutShort(byHand, 0, "STANDATA");
  PutShort(byHand, 32, "/srv/tabulon/home/Station Data");
  EXPECT_EQ(bytes, byHand);
  EXPECT_EQ(ReadAliasListEntry(byHand), entry);

  // A list of two, and texts too long for their fields.
  std::vector<std::byte> list;
  // One writer takes several records and appends them back to back with no count or separator,
  // which is why the list is exactly two times 252 bytes.
  TkvAliasListWriter writer(list);
  writer.Write(entry);
  writer.Write({std::string(40, 'N'), std::string(300, 'p')});
  ASSERT_EQ(list.size(), 2 * 252u);
  const auto read = ReadAliasList(list);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], entry);
  // One byte of each field goes to the length. The 32-byte name therefore keeps 31 of its 40
  // characters, and the 220-byte path keeps 219 of 300.
  EXPECT_EQ((*read)[1].name, std::string(31, 'N'));
  EXPECT_EQ((*read)[1].path, std::string(219, 'p'));
  // No bytes at all is a valid list with no entries, which differs from a refused one.
  EXPECT_EQ(ReadAliasList({}), std::vector<TkvAliasListEntry>{});
  // 253 bytes are one whole entry and one byte more. The list is refused altogether; the entry
  // that could be read is not returned.
  EXPECT_FALSE(ReadAliasList(std::span(list).first(253)));
}

TEST(WireRecords, TableEntryMatchesItsLayoutAndComesBack) {
  const TkvTableListEntry entry{"SONGS", "KV2", 0x1'2345'6789ull, 0x5A6B'7C8Du};
  const std::vector<std::byte> bytes = Written<TkvTableListEntry, TkvTableListWriter>(entry);
  // name (32), extension (4), size low, size high, DOS date and time.
  std::vector<std::byte> byHand(48);
  PutShort(byHand, 0, "SONGS");
  PutShort(byHand, 32, "KV2");
  // The 64-bit size is stored as two 32-bit halves, low half first: 0x1'2345'6789 gives 0x23456789
  // at offset 36 and 1 at offset 40.
  PutU32(byHand, 36, 0x2345'6789u);
  PutU32(byHand, 40, 0x1u);
  PutU32(byHand, 44, 0x5A6B'7C8Du);
  EXPECT_EQ(bytes, byHand);
  EXPECT_EQ(ReadTableListEntry(byHand), entry);

  std::vector<std::byte> list = bytes;
  list.insert(list.end(), bytes.begin(), bytes.end());
  const auto read = ReadTableList(list);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
  EXPECT_FALSE(ReadTableList(std::span(list).first(47)));
}

TEST(WireRecords, StatisticsStatusTimeAndGuidComeBackFieldByField) {
  // The numbers all differ, so two fields swapped on one side would show. The round trip proves
  // that writer and reader agree with each other, and the fixed size ties the record to its
  // layout.
  TkvServerStatisticsRecord server{"TABULON", 41300, "Started", 1, 2, 3, 4, 5, 6, 50, 7, 8};
  auto bytes = Written<TkvServerStatisticsRecord, TkvServerStatisticsWriter>(server);
  EXPECT_EQ(bytes.size(), 328u);
  EXPECT_EQ(ReadServerStatistics(bytes), server);

  TkvTransportStatisticsRecord transport{"TCP/IP", "Started", "127.0.0.1:25445", 3, 1000, 12.5};
  bytes = Written<TkvTransportStatisticsRecord, TkvTransportStatisticsWriter>(transport);
  EXPECT_EQ(bytes.size(), 368u);
  EXPECT_EQ(ReadTransportStatistics(bytes), transport);

  // The values probe the types: 0xFFFFFF00 needs all 32 bits of an unsigned field, and -10024 must
  // come back with its sign.
  TkvRebuildStatusRecord status{0xFFFF'FF00u, 12, 1000, 500, 499, 50, -10024, true};
  bytes = Written<TkvRebuildStatusRecord, TkvRebuildStatusWriter>(status);
  ASSERT_EQ(bytes.size(), 30u);
  EXPECT_EQ(bytes[28], std::byte{1});  // the finished flag
  EXPECT_EQ(bytes[29], std::byte{0});  // reserved
  EXPECT_EQ(ReadRebuildStatus(bytes), status);

  TkvSystemTimeRecord time{2024, 3, 2, 5, 13, 7, 9, 345};
  bytes = Written<TkvSystemTimeRecord, TkvSystemTimeWriter>(time);
  EXPECT_EQ(bytes.size(), 16u);
  EXPECT_EQ(ReadSystemTime(bytes), time);

  TkvGuidFields guid{0x0123'4567u, 0x89AB, 0x4CDE, {0x81, 2, 3, 4, 5, 6, 7, 8}};
  bytes = Written<TkvGuidFields, TkvGuidWriter>(guid);
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes[0], std::byte{0x67});  // little-endian first field
  // The third field starts after four and two bytes, at offset 6, and 0x4CDE has its low byte DE
  // first.
  EXPECT_EQ(bytes[6], std::byte{0xDE});
  EXPECT_EQ(ReadGuid(bytes), guid);
  // GuidOf and the writer are two ways to the same 16 bytes and have to agree on the byte order.
  const TkvGuid asBytes = GuidOf(guid);
  EXPECT_TRUE(std::equal(asBytes.begin(), asBytes.end(), bytes.begin()));
}

TEST(WireRecords, BookmarkCarriesItsCheckValueAndKey) {
  const std::vector<std::byte> key = {std::byte{'A'}, std::byte{'B'}, std::byte{'C'}};
  TkvBookmarkHeader header;
  header.indexNumber = 2;
  header.position = 4;
  header.keyValid = true;
  header.reference = 0x0000'0007'0000'1000ull;
  std::vector<std::byte> bookmark;
  // The check value and the key length are not set in the header above. The writer works them out,
  // the length from the key it is passed.
  TkvBookmarkWriter(bookmark).Write(header, key);
  ASSERT_EQ(bookmark.size(), 24u + key.size());
  EXPECT_TRUE(BookmarkIsWhole(bookmark));
  const auto read = ReadBookmarkHeader(bookmark);
  ASSERT_TRUE(read);
  // The hash covers everything from offset 4 on, which leaves out the four bytes that hold the
  // check itself. Whoever changes a later byte of a bookmark has to compute the check again.
  EXPECT_EQ(read->check, ElfHash(std::span(bookmark).subspan(4)));
  EXPECT_EQ(read->indexNumber, 2u);
  EXPECT_EQ(read->position, 4u);
  EXPECT_TRUE(read->keyValid);
  EXPECT_EQ(read->reference, header.reference);
  EXPECT_EQ(read->keyLength, 3u);
  EXPECT_TRUE(std::ranges::equal(BookmarkKey(bookmark), key));
  // Low word of the reference first, reserved bytes zero.
  EXPECT_EQ(bookmark[12], std::byte{0x00});
  // The low word 0x1000 is stored as 00 10 00 00 from offset 12, and the high word 7 begins at
  // offset 16.
  EXPECT_EQ(bookmark[13], std::byte{0x10});
  EXPECT_EQ(bookmark[16], std::byte{0x07});
  EXPECT_EQ(bookmark[10], std::byte{0});
  EXPECT_EQ(bookmark[11], std::byte{0});

  // Any changed byte, a missing or an extra byte breaks it.
  for (std::size_t at = 0; at < bookmark.size(); ++at) {
    std::vector<std::byte> changed = bookmark;
    // A flipped bit in bytes 0 to 3 alters the stored check, and one further on alters what the
    // check was computed from. Both must be noticed.
    changed[at] ^= std::byte{0x01};
    EXPECT_FALSE(BookmarkIsWhole(changed)) << "byte " << at;
  }
  EXPECT_FALSE(BookmarkIsWhole(std::span(bookmark).first(bookmark.size() - 1)));
  std::vector<std::byte> longer = bookmark;
  longer.push_back(std::byte{0});
  EXPECT_FALSE(BookmarkIsWhole(longer));

  // Without a valid key the key bytes are zeros.
  header.keyValid = false;
  std::vector<std::byte> noKey;
  TkvBookmarkWriter(noKey).Write(header, key);
  EXPECT_TRUE(BookmarkIsWhole(noKey));
  // The length stays 3 although the key is not valid, so the size of a bookmark does not depend on
  // keyValid and the check still holds over the zeroed key.
  EXPECT_EQ(ReadBookmarkHeader(noKey)->keyLength, 3u);
  for (std::size_t at = 24; at < noKey.size(); ++at) EXPECT_EQ(noKey[at], std::byte{0});
}

TEST(WireRecords, EveryReaderRefusesAShortBuffer) {
  // 400 bytes are more than the largest record needs, which is 368, so each case can cut its own
  // buffer from this one.
  const std::vector<std::byte> plenty(400, std::byte{1});
  struct Case {
    const char* name;
    std::size_t size;
    // The readers return different optional types. Reducing each to has_value gives them one
    // signature, so they fit in one table.
    std::function<bool(std::span<const std::byte>)> reads;
  };
  const Case cases[] = {
      {"alias entry", 252, [](auto b) { return ReadAliasListEntry(b).has_value(); }},
      {"table entry", 48, [](auto b) { return ReadTableListEntry(b).has_value(); }},
      {"server statistics", 328, [](auto b) { return ReadServerStatistics(b).has_value(); }},
      {"transport statistics", 368, [](auto b) { return ReadTransportStatistics(b).has_value(); }},
      {"rebuild status", 30, [](auto b) { return ReadRebuildStatus(b).has_value(); }},
      {"bookmark header", 24, [](auto b) { return ReadBookmarkHeader(b).has_value(); }},
      {"system time", 16, [](auto b) { return ReadSystemTime(b).has_value(); }},
      {"GUID", 16, [](auto b) { return ReadGuid(b).has_value(); }},
  };
  const std::span<const std::byte> all(plenty);
  for (const Case& c : cases) {
    EXPECT_TRUE(c.reads(all.first(c.size))) << c.name;
    // A record reader takes its bytes from the front and accepts more behind them, unlike
    // BookmarkIsWhole, which refuses an extra byte.
    EXPECT_TRUE(c.reads(all)) << c.name << " with bytes after it";
    EXPECT_FALSE(c.reads(all.first(c.size - 1))) << c.name;
    EXPECT_FALSE(c.reads(all.first(0))) << c.name;
  }
  // A bookmark shorter than its key length is not whole and has no key.
  EXPECT_FALSE(BookmarkIsWhole(all.first(23)));
  // 30 bytes leave six after the 24-byte header, fewer than the key length read from a buffer
  // filled with ones. The answer is an empty key and not a partial one.
  EXPECT_TRUE(BookmarkKey(all.first(30)).empty());
}

TEST(RecordReader, StopsAtTheEndAndCutsAnOverlongLengthByte) {
  std::vector<std::byte> bytes(6, std::byte{0});
  bytes[0] = std::byte{200};  // more than a 4-byte field holds
  bytes[1] = std::byte{'a'};
  bytes[2] = std::byte{'b'};
  bytes[3] = std::byte{'c'};
  TkvRecordReader reader(bytes);
  std::string text;
  ASSERT_TRUE(reader.ShortString(4, text));
  // The length byte claims 200, but a 4-byte field has room for three characters, so the text is
  // cut to those. The reader still moves past the whole field, leaving two bytes.
  EXPECT_EQ(text, "abc");
  std::uint32_t value = 99;
  EXPECT_FALSE(reader.UInt32(value));  // two bytes left
  // A failed read leaves its target as it was.
  EXPECT_EQ(value, 99u);
  EXPECT_FALSE(reader.ok());
  std::uint8_t small = 7;
  // One byte would fit in the two that are left, but an earlier failure sticks. A caller can
  // therefore make a run of reads and ask ok() once at the end.
  EXPECT_FALSE(reader.UInt8(small));  // failed for good
  EXPECT_EQ(small, 7);
}

}  // namespace
}  // namespace tabulon
