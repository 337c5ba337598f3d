/*
 * Checks the scrambling of table blocks. A pad is built from four seeds, the block's byte offset
 * in the file picks where in the pad to start, and applying the same step twice gives the data
 * back, so one operation both scrambles and restores. The last test writes a scrambled table
 * through the store, inspects the raw file and reads the records back.
 */
#include "storage/scramble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "storage/file_header.h"
#include "storage/record_store.h"
#include "storage/storage_settings.h"
#include "storage_test_util.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

TEST(ScrambleTest, PadsComeFromTheSeedsAndDiffer) {
  const auto a = BuildScramblePad({1, 2, 3, 4});
  EXPECT_EQ(a, BuildScramblePad({1, 2, 3, 4}));
  EXPECT_NE(a, BuildScramblePad({1, 2, 3, 5}));
  EXPECT_NE(ScramblePad(false), ScramblePad(true));
  EXPECT_EQ(ScramblePad(false), BuildScramblePad(StorageSettings().firstPadSeeds));
  // Not a degenerate pad: every byte value shows up.
  std::vector<int> seen(256, 0);
  for (std::byte b : a) seen[std::to_integer<int>(b)]++;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);
}

TEST(ScrambleTest, PadPositionFollowsTheBlockOffset) {
  const auto& pad = ScramblePad(false);
  struct Case {
    std::uint64_t offset;
    std::size_t start;
  };
  // (4096 - ((offset / 256) & 0xFF0)) mod 4096
  const Case cases[] = {{0, 0}, {4096, 4080}, {8192, 4064}, {65536, 3840}, {1048576, 0}, {1ull << 32 | 4096, 4080}, {16384 * 3, 4096 - 192}};
  // Only bits 12 to 19 of the offset count, so the start repeats every 1 MiB: 8192 / 256 is 32,
  // giving 4064, while 1048576 / 256 is 4096, which the mask turns into 0. A block of zeros comes
  // out as the pad itself, which shows the start directly.
  for (const Case& c : cases) {
    std::vector<std::byte> block(4096, std::byte{0});
    ScrambleBlock(block, c.offset, false);
    for (std::size_t i = 0; i < block.size(); ++i) {
      ASSERT_EQ(block[i], pad[(c.start + i) % 4096]) << "offset " << c.offset << " byte " << i;
    }
  }
  std::vector<std::byte> data(8192);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7);
  auto copy = data;
  ScrambleBlock(copy, 8192 * 5, true);
  EXPECT_NE(copy, data);
  std::vector<std::byte> back(copy.size());
  ScrambleCopy(copy, back, 8192 * 5, true);
  EXPECT_EQ(back, data);
}

TEST(ScrambleTest, ScrambledFileKeepsBlockZeroPlainAndReadsBack) {
  test::TempDir dir;
  const std::string path = dir.file("S.KV2");
  std::vector<std::byte> record(50);
  std::vector<std::uint64_t> refs;
  {
    TkvBufferManager bm(dir.str());
    TkvFileRecord file(path);
    test::CreateRawTable(bm, file, 1, 4096, 50, true);
    TkvRecordStore store(bm, file, "S");
    TkvBlockTransaction txn(2);
    for (int i = 0; i < 100; ++i) {
      std::memset(record.data(), 'a' + i % 26, record.size());
      refs.push_back(store.AddRecord(txn, record));
    }
    bm.Commit(txn);
  }
  const auto bytes = test::ReadFileBytes(path);
  // The hex escape ends at H, which is no hex digit, so four bytes are compared: K, V, 2 and H.
  EXPECT_EQ(std::memcmp(bytes.data(), "KV\x02H", 4), 0);
  EXPECT_EQ(LoadU32(bytes.data() + kHdrEncrypted), 1u);
  // On disk, block 2 (the first data block) is not readable as such.
  EXPECT_NE(std::memcmp(bytes.data() + 2 * 4096, "KVDH", 4), 0);
  std::vector<std::byte> plain(bytes.begin() + 2 * 4096, bytes.begin() + 3 * 4096);
  // This takes the byte offset; block number 2 would start the pad at 0 instead of 4064.
  ScrambleBlock(plain, 2 * 4096, false);
  EXPECT_EQ(std::memcmp(plain.data(), "KVDH", 4), 0);

  TkvBufferManager bm(dir.str());
  TkvFileRecord file(path);
  file.Open(TkvOpenMode::ReadOnly, TkvShareMode::Shared);
  EXPECT_TRUE(file.ReadHeader().encrypted);
  TkvRecordStore store(bm, file, "S");
  // At 51 bytes a slot, a block takes 79 records, so the 100 span two blocks with different pad
  // starts.
  for (int i = 0; i < 100; ++i) {
    store.ReadRecord(nullptr, refs[static_cast<std::size_t>(i)], record);
    ASSERT_EQ(record[0], static_cast<std::byte>('a' + i % 26));
  }
}

}  // namespace
}  // namespace tabulon
