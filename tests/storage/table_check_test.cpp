#include "storage/table_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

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
  void SetUp() override {
    {
      TkvBufferManager bm(dir_.str());
      TkvBlockTransaction txn(1);
      auto store = TkvTableStore::Create(bm, dir_.str(), test::SongDictionary("Songs"), txn);
      std::vector<std::uint64_t> refs;
      for (int i = 0; i < 400; ++i) {
        auto record = test::SongRecord(store->Dictionary(), 0, "Title " + std::to_string(i * 7919 % 400), "Artist",
                                       1980 + i % 30);
        refs.push_back(store->InsertRecord(txn, record).reference);
      }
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
  std::size_t Block(std::uint32_t n) { return static_cast<std::size_t>(n) * 4096; }

  // The first leaf of an index tree of a file's bytes.
  std::uint32_t FirstLeaf(const std::vector<std::byte>& file, std::uint32_t index) {
    const std::uint32_t ih = Field(file, kHdrIndexHeaderBlock);
    std::uint32_t block = Field(file, Block(ih) + kIhRoots + 4 * index);
    while (file[Block(block) + kNdLeaf] != std::byte{1}) block = Field(file, Block(block) + kNdChild0);
    return block;
  }

  // Checks the damaged copy; the original is put back afterwards.
  std::vector<std::string> CheckDamaged(const std::function<void(std::vector<std::byte>&)>& damage,
                                        bool indexFile = false) {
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
  for (std::uint32_t k = 0; live == 0; ++k) {
    if (good_[Block(firstData) + 32 + k * Field(good_, kHdrSlotLength)] == std::byte{0}) {
      live = Block(firstData) + 32 + k * Field(good_, kHdrSlotLength);
    }
  }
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
        std::memcpy(first, b.data() + Block(leaf) + 36, 8);
        std::memcpy(b.data() + Block(leaf) + 36, b.data() + Block(leaf) + 44, 8);
        std::memcpy(b.data() + Block(leaf) + 44, first, 8);
      },
      true);
  EXPECT_TRUE(Mentions(findings, "Songs.IDX: index 3")) << ::testing::PrintToString(findings);
  const auto missing = CheckDamaged([&](auto& b) { b.resize(100); }, true);
  EXPECT_TRUE(Mentions(missing, "Songs.IDX")) << ::testing::PrintToString(missing);
}

}  // namespace
}  // namespace tabulon
