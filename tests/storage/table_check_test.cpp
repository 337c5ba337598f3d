/*
 * Builds real tables on disk, damages a copy of their bytes and expects CheckTable to report the
 * damage in words that name it. Both fixtures work alike: SetUp creates a table through
 * TkvTableStore, commits it and keeps its sound bytes, and CheckDamaged writes a changed copy over
 * the file, runs the check and puts the sound bytes back. The first fixture aims at structure:
 * chains, counts, index trees and the index file. The second aims at values inside records and at
 * the dictionary.
 */
#include "storage/table_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "storage/data_dictionary.h"
#include "storage/file_header.h"
#include "storage/table_store.h"
#include "storage_test_util.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

// A songs table with 400 records of which 150 were deleted again, so that
// every chain (free blocks, data blocks, deleted slots) has members.
class TableCheckTest : public ::testing::Test {
 protected:
  // The inner scope ends before the files are read, so the store and the buffer manager are gone
  // by then and the bytes kept are the committed ones.
  void SetUp() override {
    {
      TkvBufferManager bm(dir_.str());
      TkvBlockTransaction txn(1);
      auto store = TkvTableStore::Create(bm, dir_.str(), test::SongDictionary("Songs"), txn);
      std::vector<std::uint64_t> refs;
      for (int i = 0; i < 400; ++i) {
        // 7919 leaves 319 modulo 400, which shares no factor with 400, so all 400 titles differ
        // and arrive out of order: 0, 319, 238 and so on. The title index thus grows by scattered
        // inserts.
        auto record = test::SongRecord(store->Dictionary(), 0, "Title " + std::to_string(i * 7919 % 400), "Artist",
                                       1980 + i % 30);
        refs.push_back(store->InsertRecord(txn, record).reference);
      }
      // The two loops pick different records: 0, 8, 16 up to 392 are 50 even positions, and 1, 3
      // up to 199 are 100 odd ones. No reference is deleted twice.
      for (std::size_t i = 0; i < refs.size(); i += 8) store->DeleteRecord(txn, refs[i]);
      for (std::size_t i = 1; i < 200; i += 2) store->DeleteRecord(txn, refs[i]);
      bm.Commit(txn);
    }
    data_ = dir_.file("Songs.KV2");
    index_ = dir_.file("Songs.IDX");
    good_ = ReadFileBytes(data_);
    goodIndex_ = ReadFileBytes(index_);
  }

  std::uint32_t Field(const std::vector<std::byte>& file, std::size_t offset) { return LoadU32(file.data() + offset); }
  // The 4096 must equal the default block size of SongDictionary. The number is widened before it
  // is multiplied.
  std::size_t Block(std::uint32_t n) { return static_cast<std::size_t>(n) * 4096; }

  // The first leaf of an index tree of a file's bytes.
  std::uint32_t FirstLeaf(const std::vector<std::byte>& file, std::uint32_t index) {
    // The index header holds one 4-byte root number per index, so the root of index 2 is 8 bytes
    // past kIhRoots. From the root the walk takes child 0 until a node's leaf flag is 1.
    const std::uint32_t ih = Field(file, kHdrIndexHeaderBlock);
    std::uint32_t block = Field(file, Block(ih) + kIhRoots + 4 * index);
    while (file[Block(block) + kNdLeaf] != std::byte{1}) block = Field(file, Block(block) + kNdChild0);
    return block;
  }

  // Checks the damaged copy; the original is put back afterwards.
  std::vector<std::string> CheckDamaged(const std::function<void(std::vector<std::byte>&)>& damage,
                                        bool indexFile = false) {
    // The check starts from the data file even when the index file is the damaged one, so
    // CheckTable has to find the index file by itself.
    auto bytes = indexFile ? goodIndex_ : good_;
    damage(bytes);
    WriteFileBytes(indexFile ? index_ : data_, bytes);
    auto findings = CheckTable(data_);
    WriteFileBytes(indexFile ? index_ : data_, indexFile ? goodIndex_ : good_);
    return findings;
  }

  static bool Mentions(const std::vector<std::string>& findings, const std::string& text) {
    for (const auto& f : findings) {
      if (f.find(text) != std::string::npos) return true;
    }
    return false;
  }

  test::TempDir dir_;
  std::string data_;
  std::string index_;
  std::vector<std::byte> good_;
  std::vector<std::byte> goodIndex_;
};

TEST_F(TableCheckTest, SoundTableHasNoFindingsAndIsNotWritten) {
  // Without free blocks and deleted slots an empty result would say little, because the chain
  // checks would have nothing to walk.
  EXPECT_NE(Field(good_, kHdrFreeCount), 0u);
  EXPECT_NE(Field(good_, kHdrDeletedCount), 0u);
  EXPECT_EQ(CheckTable(data_), std::vector<std::string>{});
  EXPECT_EQ(ReadFileBytes(data_), good_);
  EXPECT_EQ(ReadFileBytes(index_), goodIndex_);
}

TEST_F(TableCheckTest, EachDamageIsNamed) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::byte>&)> damage;
    const char* expected;
  };
  const std::uint32_t firstFree = Field(good_, kHdrFirstFree);
  const std::uint32_t firstData = Field(good_, kHdrFirstDataBlock);
  const std::uint64_t firstDeleted = LoadU64(good_.data() + kHdrFirstDeleted);
  const std::uint32_t titleLeaf = FirstLeaf(good_, 2);
  const std::uint32_t refLeaf = FirstLeaf(good_, 0);
  std::uint64_t live = 0;
  // Slots start 32 bytes into a data block, and status byte 0 marks a live record. Offset 0 lies
  // in the file header, so live == 0 can stand for not found yet. The first data block must hold a
  // live record for the loop to end.
  for (std::uint32_t k = 0; live == 0; ++k) {
    if (good_[Block(firstData) + 32 + k * Field(good_, kHdrSlotLength)] == std::byte{0}) {
      live = Block(firstData) + 32 + k * Field(good_, kHdrSlotLength);
    }
  }
  // Counts move by one while their chains stay whole, so the two disagree. Both loops come from
  // pointing the first member's next link at itself. A key count of 5000 cannot be real: that many
  // 8-byte references need 40000 bytes, and a block has 4096.
  const Case cases[] = {
      {"free count", [&](auto& b) { StoreU32(b.data() + kHdrFreeCount, Field(good_, kHdrFreeCount) + 1); },
       "free-block chain holds"},
      {"free chain loop", [&](auto& b) { StoreU32(b.data() + Block(firstFree) + kBlkNext, firstFree); },
       "is reached again"},
      {"free block not dead", [&](auto& b) { std::memcpy(b.data() + Block(firstFree), "XXXX", 4); },
       "not 'DEAD'"},
      {"record count", [&](auto& b) { StoreU32(b.data() + kHdrRecordCount, Field(good_, kHdrRecordCount) + 1); },
       "records, header counts"},
      {"deleted count", [&](auto& b) { StoreU32(b.data() + kHdrDeletedCount, Field(good_, kHdrDeletedCount) - 1); },
       "deleted slots, header counts"},
      {"prior link", [&](auto& b) { StoreU32(b.data() + Block(firstData) + kDataPriorBlock, 5); }, "links back"},
      {"slot status", [&](auto& b) { b[live] = std::byte{7}; }, "has status 7"},
      {"deleted chain into a live record", [&](auto& b) { StoreU64(b.data() + kHdrFirstDeleted, live); },
       "the live record"},
      {"deleted chain loop", [&](auto& b) { StoreU64(b.data() + firstDeleted + 1, firstDeleted); }, "loops back"},
      {"key changed",
       [&](auto& b) {
         // A leaf holds its references first, with room for the full capacity, and the keys after
         // them. With a capacity of 100 the changed byte would be 36 + 800 + 3 = 839 bytes into
         // the block. No title contains '~', so the key surely changes.
         const std::uint32_t capacity = Field(good_, Block(titleLeaf) + kNdCapacity);
         b[Block(titleLeaf) + 36 + 8 * capacity + 3] = std::byte{'~'};
       },
       "index 2: key held for record"},
      {"key count above capacity", [&](auto& b) { StoreU32(b.data() + Block(titleLeaf) + kNdCount, 5000); },
       "more than its capacity"},
      {"index header key count",
       [&](auto& b) {
         const std::size_t at = Block(Field(good_, kHdrIndexHeaderBlock)) + kIhKeyCounts + 4 * 2;
         StoreU32(b.data() + at, LoadU32(b.data() + at) + 1);
       },
       "index header counts"},
      {"reference to a deleted slot", [&](auto& b) { StoreU64(b.data() + Block(refLeaf) + 36, firstDeleted); },
       "not a live record"},
      {"node level", [&](auto& b) { b[Block(titleLeaf) + kNdLevel] = std::byte{3}; }, "leaf flag"},
      {"truncated file", [&](auto& b) { b.erase(b.end() - 4096, b.end()); }, "file holds"},
      {"header signature", [&](auto& b) { std::memcpy(b.data(), "ABCD", 4); }, "file header unreadable"},
      {"stray block",
       [&](auto& b) {
         // The used count and the file length grow together, so the size still agrees and the
         // extra block is wrong only because nothing refers to it.
         StoreU32(b.data() + kHdrUsedBlocks, Field(good_, kHdrUsedBlocks) + 1);
         b.resize(b.size() + 4096, std::byte{0x46});
       },
       "belongs to no structure"},
  };
  for (const Case& c : cases) {
    const auto findings = CheckDamaged(c.damage);
    EXPECT_TRUE(Mentions(findings, c.expected)) << c.what << ": " << ::testing::PrintToString(findings);
  }
  EXPECT_EQ(CheckTable(data_), std::vector<std::string>{});
}

TEST_F(TableCheckTest, IndexFilesAreCheckedToo) {
  const std::uint32_t leaf = FirstLeaf(goodIndex_, 3);
  const auto findings = CheckDamaged(
      [&](auto& b) {
        // Two entries of the leaf change places: order and keys both break.
        std::byte first[8];
        // Only the 8-byte references at offsets 36 and 44 are exchanged; the key bytes further on
        // in the leaf stay where they are.
        std::memcpy(first, b.data() + Block(leaf) + 36, 8);
        std::memcpy(b.data() + Block(leaf) + 36, b.data() + Block(leaf) + 44, 8);
        std::memcpy(b.data() + Block(leaf) + 44, first, 8);
      },
      true);
  EXPECT_TRUE(Mentions(findings, "Songs.IDX: index 3")) << ::testing::PrintToString(findings);
  const auto missing = CheckDamaged([&](auto& b) { b.resize(100); }, true);
  EXPECT_TRUE(Mentions(missing, "Songs.IDX")) << ::testing::PrintToString(missing);
}


// The records themselves against their dictionary: each case damages the
// stored bytes of one record (below the record layer, as damage on disk
// would) and check must name it.
class RecordCheckTest : public ::testing::Test {
 protected:
  // The order must match the AddFieldDesc calls in SetUp, because the values serve as field
  // numbers. kCount is the field named Count, number 9, and not the number of fields, which is 10.
  enum Field : std::int32_t { kId, kFlag, kWhen, kDay, kClock, kTitle, kNote, kWide, kGlyph, kCount };

  // Gives every field but ID a value the check accepts, in 60 records. ID stays unset, so the
  // inserts number the records and the counter ends at 60, the figure a case below relies on.
  void SetUp() override {
    TkvDataDictionary d(4096);
    d.SetTableName("Typed");
    d.AddFieldDesc("ID", "", kvtAutoInc, 0, 0, false);
    d.AddFieldDesc("Flag", "", kvtBoolean, 0, 0, true);
    d.AddFieldDesc("When", "", kvtDateTime, 0, 0, false);
    d.AddFieldDesc("Day", "", kvtStDate, 0, 0, false);
    d.AddFieldDesc("Clock", "", kvtStTime, 0, 0, false);
    d.AddFieldDesc("Title", "", kvtShortString, 20, 0, true);
    d.AddFieldDesc("Note", "", kvtNullString, 10, 0, false);
    d.AddFieldDesc("Wide", "", kvtWideString, 6, 0, false);
    d.AddFieldDesc("Glyph", "", kvtWideChar, 0, 0, false);
    d.AddFieldDesc("Count", "", kvtInt32, 0, 0, false);
    const std::int32_t byTitle[] = {kTitle};
    d.AddCompositeIndex("ByTitle", "", 0, byTitle, {}, true, true, false);
    TkvBufferManager bm(dir_.str());
    TkvBlockTransaction txn(1);
    auto store = TkvTableStore::Create(bm, dir_.str(), d, txn);
    const TkvDataDictionary& dict = store->Dictionary();
    // A copy is kept because the store ends with SetUp, while the cases still need the field
    // offsets and lengths.
    dictionary_ = dict;
    for (int i = 0; i < 60; ++i) {
      std::vector<std::byte> record(store->RecordLength());
      dict.ClearRecord(record);
      auto set = [&](std::int32_t f, std::vector<std::byte> value) { dict.SetField(record, f, value); };
      set(kFlag, {std::byte{static_cast<unsigned char>(i % 2)}});
      set(kWhen, Bytes(693594.0 + i));
      set(kDay, Bytes<std::int32_t>(100 + i));
      set(kClock, Bytes<std::int32_t>(3600 + i));
      const std::string title = "Title " + std::to_string(i);
      std::vector<std::byte> text{static_cast<std::byte>(title.size())};
      for (char c : title) text.push_back(static_cast<std::byte>(c));
      set(kTitle, text);
      set(kNote, {std::byte{'n'}, std::byte{0}});
      set(kWide, {std::byte{'w'}, std::byte{0}, std::byte{0}, std::byte{0}});
      set(kGlyph, {std::byte{'g'}, std::byte{0}});
      set(kCount, Bytes<std::int32_t>(i));
      refs_.push_back(store->InsertRecord(txn, record).reference);
    }
    bm.Commit(txn);
    path_ = dir_.file("Typed.KV2");
    good_ = ReadFileBytes(path_);
  }

  template <typename T>
  static std::vector<std::byte> Bytes(T v) {
    std::vector<std::byte> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  }

  // The record of refs_[n] as the file holds it, to change and put back.
  std::span<std::byte> RecordIn(std::vector<std::byte>& file, std::size_t n) {
    // A reference is used as the file offset of the slot, whose first byte is the status; the
    // record begins one byte later.
    return {file.data() + refs_[n] + 1, static_cast<std::size_t>(dictionary_.RecordLength())};
  }
  // Writes straight into the file bytes, past SetField, so no value is refused. The value is
  // brought to exactly the field's length, with zeros filling a short one, so neighbouring fields
  // are untouched.
  void SetBytes(std::vector<std::byte>& file, std::size_t n, std::int32_t field, std::vector<std::byte> value) {
    const TkvFieldDesc& f = dictionary_.Field(field);
    value.resize(static_cast<std::size_t>(f.length), std::byte{0});
    std::memcpy(RecordIn(file, n).data() + f.offset, value.data(), value.size());
  }

  std::vector<std::string> CheckDamaged(const std::function<void(std::vector<std::byte>&)>& damage) {
    std::vector<std::byte> bytes = good_;
    damage(bytes);
    WriteFileBytes(path_, bytes);
    auto findings = CheckTable(path_);
    WriteFileBytes(path_, good_);
    return findings;
  }

  test::TempDir dir_;
  TkvDataDictionary dictionary_;
  std::vector<std::uint64_t> refs_;
  std::string path_;
  std::vector<std::byte> good_;
};

TEST_F(RecordCheckTest, EveryDamagedValueIsNamedWithItsRecord) {
  EXPECT_EQ(CheckTable(path_), std::vector<std::string>{});
  struct Case {
    const char* what;
    std::function<void(std::vector<std::byte>&)> damage;
    std::string finding;
  };
  const auto record = [](std::uint64_t ref) { return "Typed.KV2: record " + std::to_string(ref) + ": "; };
  // Records 3 to 14 are damaged by one case each, and the expected text carries that record's
  // reference, so a finding about another record does not pass.
  const Case cases[] = {
      {"a required field's null flag",
       [this](std::vector<std::byte>& f) { dictionary_.SetFieldNull(RecordIn(f, 3), kFlag, true); },
       record(refs_[3]) + "the required field \"Flag\" is null"},
      {"a boolean of 7", [this](std::vector<std::byte>& f) { SetBytes(f, 4, kFlag, {std::byte{7}}); },
       record(refs_[4]) + "Field \"Flag\" (kvtBoolean): the stored byte 7 is neither 0 nor 1"},
      {"a date-time before the first",
       [this](std::vector<std::byte>& f) { SetBytes(f, 5, kWhen, Bytes(-5.0)); },
       record(refs_[5]) + "Field \"When\" (kvtDateTime): the stored value -5 is not a date-time"},
      {"a date-time that is no number",
       [this](std::vector<std::byte>& f) { SetBytes(f, 6, kWhen, Bytes(std::nan(""))); },
       record(refs_[6]) + "Field \"When\" (kvtDateTime)"},
      {"a day past 3999",
       [this](std::vector<std::byte>& f) { SetBytes(f, 7, kDay, Bytes<std::int32_t>(9000000)); },
       record(refs_[7]) + "Field \"Day\" (kvtStDate): the stored day number 9000000"},
      {"a time past midnight",
       [this](std::vector<std::byte>& f) { SetBytes(f, 8, kClock, Bytes<std::int32_t>(90000)); },
       record(refs_[8]) + "Field \"Clock\" (kvtStTime): the stored 90000 seconds"},
      {"a text longer than its units",
       [this](std::vector<std::byte>& f) {
         RecordIn(f, 9)[static_cast<std::size_t>(dictionary_.Field(kTitle).offset)] = std::byte{200};
       },
       record(refs_[9]) + "Field \"Title\" (kvtShortString): the stored length 200 is more than the field's 20"},
      {"a zero-terminated text without its zero",
       [this](std::vector<std::byte>& f) {
         // All 11 bytes must be given, ten characters and the place of the zero, since SetBytes
         // pads a shorter value with zeros and that would end the text.
         SetBytes(f, 10, kNote, std::vector<std::byte>(11, std::byte{'x'}));
       },
       record(refs_[10]) + "Field \"Note\" (kvtNullString): the stored text has no terminating zero"},
      {"a lone surrogate in a wide text",
       [this](std::vector<std::byte>& f) {
         // Stored low byte first, this is 0xD800 followed by 'a'. The first half of a surrogate
         // pair needs a second half, 0xDC00 to 0xDFFF, right after it.
         SetBytes(f, 11, kWide, {std::byte{0x00}, std::byte{0xD8}, std::byte{'a'}, std::byte{0}});
       },
       record(refs_[11]) + "Field \"Wide\" (kvtWideString): the stored text has a lone UTF-16 surrogate"},
      {"a lone surrogate as a wide character",
       [this](std::vector<std::byte>& f) {
         SetBytes(f, 12, kGlyph, {std::byte{0x10}, std::byte{0xDC}});
       },
       record(refs_[12]) + "Field \"Glyph\" (kvtWideChar): the stored text has a lone UTF-16 surrogate"},
      {"an auto-increment value above the counter",
       [this](std::vector<std::byte>& f) { SetBytes(f, 13, kId, Bytes<std::uint32_t>(5000)); },
       record(refs_[13]) + "its auto-increment value 5000 is above the table's counter 60"},
      {"a key field that no longer matches its index entry",
       [this](std::vector<std::byte>& f) {
         // The + 1 skips the length byte, so "Title 14" becomes "Xitle 14". That is still a valid
         // text; only the comparison with the index entry can show the change.
         RecordIn(f, 14)[static_cast<std::size_t>(dictionary_.Field(kTitle).offset) + 1] = std::byte{'X'};
       },
       "Typed.KV2: index 1: key held for record " + std::to_string(refs_[14]) + " differs from the key built"},
      {"the header's field count",
       [](std::vector<std::byte>& f) { StoreU32(f.data() + kHdrFieldCount, 3); },
       "Typed.KV2: header counts 3 fields, the dictionary 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto findings = CheckDamaged(c.damage);
    ASSERT_FALSE(findings.empty());
    bool named = false;
    for (const std::string& f : findings) named = named || f.find(c.finding) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(findings);
  }
}

// A name of the dictionary that breaks the naming rules (a control
// character here) is a finding: the dictionary does not load.
TEST_F(RecordCheckTest, ADictionaryNameThatBreaksTheRulesIsAFinding) {
  const auto findings = CheckDamaged([](std::vector<std::byte>& f) {
    const std::uint32_t stream = LoadU32(f.data() + kHdrDictionaryStream);
    const std::string name = "Title";
    const auto begin = f.begin() + static_cast<std::ptrdiff_t>(stream) * 4096;
    auto at = std::search(begin, begin + 4096, name.begin(), name.end(),
                          [](std::byte a, char b) { return a == static_cast<std::byte>(b); });
    // Guards the write below, since the iterator would otherwise be the end of the searched range.
    // The macro returns from the lambda only, not from the test.
    ASSERT_NE(at, begin + 4096);
    // Overwrites the 't' in the middle without changing the length, so only the naming rule is
    // broken.
    at[2] = std::byte{0x1B};
  });
  ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(findings);
  EXPECT_NE(findings[0].find("Typed.KV2: dictionary does not load"), std::string::npos) << findings[0];
}

}  // namespace
}  // namespace tabulon
