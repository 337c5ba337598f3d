/*
 * Tests how blocks are taken, freed and chained into streams, using a real table file in a
 * temporary folder. The tests make changes inside numbered transactions, commit or roll them back,
 * and compare header fields, returned data or the bytes on disk with values worked out by hand.
 * Reopen replaces both the buffer manager and the file record, so what is read afterwards comes
 * from the file and not from memory. Error cases compare the number of the raised error.
 */
#include "storage/block_ops.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/fault_file_system.h"
#include "storage/file_header.h"
#include "storage/table_file.h"
#include "storage_test_util.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

using test::ErrorOf;
using test::ReadFileBytes;

// Every test starts from a raw table of 4096-byte blocks with blocks 0 and 1 in use, so the first
// new block is 2.
class BlockOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("B.KV2");
    bm_ = std::make_unique<TkvBufferManager>(dir_.str());
    file_ = std::make_unique<TkvFileRecord>(path_);
    test::CreateRawTable(*bm_, *file_, 1, 4096, 20);
  }

  // The old file record goes first, because the new one opens the same file exclusively. The
  // header must be read before blocks are used.
  void Reopen(os::TkvFileSystem& fs = os::TkvFileSystem::Default()) {
    file_.reset();
    bm_ = std::make_unique<TkvBufferManager>(dir_.str());
    file_ = std::make_unique<TkvFileRecord>(path_, fs);
    file_->Open(TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
    file_->ReadHeader();
  }

  std::uint32_t HeaderField(std::size_t offset) {
    TkvBlockHandle header = bm_->GetHeaderBlock(*file_, nullptr, false);
    return LoadU32(header.data() + offset);
  }

  // Members are destroyed in reverse order: the file record before its buffer manager, and the
  // folder after both.
  test::TempDir dir_;
  std::string path_;
  std::unique_ptr<TkvBufferManager> bm_;
  std::unique_ptr<TkvFileRecord> file_;
  std::uint32_t txnNumber_ = 2;
};

TEST_F(BlockOpsTest, FreedBlocksAreReusedBeforeTheFileGrows) {
  std::vector<std::uint32_t> blocks;
  {
    TkvBlockTransaction txn(txnNumber_++);
    for (int i = 0; i < 6; ++i) {
      // The six blocks are 2 to 7, which makes eight used blocks and a file of 32768 bytes.
      TkvBlockHandle block = NewBlock(*bm_, *file_, txn);
      EXPECT_EQ(LoadU32(block.data() + kBlkNumber), block.Block());
      blocks.push_back(block.Block());
    }
    bm_->Commit(txn);
  }
  EXPECT_EQ(blocks.front(), 2u);
  EXPECT_EQ(HeaderField(kHdrUsedBlocks), 8u);
  const auto size = ReadFileBytes(path_).size();
  EXPECT_EQ(size, 8u * 4096);
  {
    TkvBlockTransaction txn(txnNumber_++);
    // Blocks 3 and 6 are freed in this order. The free list works as a stack: the header names 6,
    // block 6 links to 3, and they are handed out again as 6, then 3.
    FreeBlock(*bm_, *file_, txn, blocks[1]);
    FreeBlock(*bm_, *file_, txn, blocks[4]);
    bm_->Commit(txn);
  }
  EXPECT_EQ(HeaderField(kHdrFreeCount), 2u);
  EXPECT_EQ(HeaderField(kHdrFirstFree), blocks[4]);
  const auto onDisk = ReadFileBytes(path_);
  EXPECT_EQ(std::memcmp(onDisk.data() + blocks[4] * 4096, "DEAD", 4), 0);
  EXPECT_EQ(LoadU32(onDisk.data() + blocks[4] * 4096 + kBlkNext), blocks[1]);

  Reopen();
  {
    TkvBlockTransaction txn(txnNumber_++);
    EXPECT_EQ(NewBlock(*bm_, *file_, txn).Block(), blocks[4]);
    TkvBlockHandle again = NewBlock(*bm_, *file_, txn);
    EXPECT_EQ(again.Block(), blocks[1]);
    // A reused block starts as a fresh one: no stale bytes of its past.
    EXPECT_EQ(again.data()[0], std::byte{0x46});
    again.Release();
    bm_->Commit(txn);
  }
  EXPECT_EQ(HeaderField(kHdrFreeCount), 0u);
  EXPECT_EQ(HeaderField(kHdrFirstFree), kNoBlock);
  // Both blocks came from the free list, so the file did not grow.
  EXPECT_EQ(ReadFileBytes(path_).size(), size);
}

TEST_F(BlockOpsTest, StreamsSpanBlocksAndReplaceInPlace) {
  std::vector<std::byte> data(10000);
  // The pattern repeats every 256 bytes and 4064 is no multiple of that, so neighbouring blocks of
  // the stream differ and a swap would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 31 + 7);
  std::uint32_t first = 0;
  {
    TkvBlockTransaction txn(txnNumber_++);
    // A first block of 0 asks for a new stream. 10000 bytes at 4064 a block take three blocks.
    first = WriteStream(*bm_, *file_, txn, 0, kStreamTypeDictionary, data);
    bm_->Commit(txn);
  }
  EXPECT_EQ(HeaderField(kHdrUsedBlocks), 2u + 3u);  // 4064 bytes a block
  Reopen();
  EXPECT_EQ(ReadStream(*bm_, *file_, nullptr, first), data);

  std::vector<std::byte> shorter(data.begin(), data.begin() + 100);
  {
    TkvBlockTransaction txn(txnNumber_++);
    // The stream keeps its first block when it is replaced, so a stored reference to it stays
    // valid. 100 bytes need one block, and the other two go to the free list.
    EXPECT_EQ(WriteStream(*bm_, *file_, txn, first, kStreamTypeDictionary, shorter), first);
    bm_->Commit(txn);
  }
  EXPECT_EQ(HeaderField(kHdrFreeCount), 2u);
  EXPECT_EQ(ReadStream(*bm_, *file_, nullptr, first), shorter);
  {
    TkvBlockTransaction txn(txnNumber_++);
    // Growing back takes the two freed blocks, so the used count stays at 5.
    WriteStream(*bm_, *file_, txn, first, kStreamTypeDictionary, data);
    bm_->Commit(txn);
  }
  EXPECT_EQ(HeaderField(kHdrFreeCount), 0u);
  EXPECT_EQ(HeaderField(kHdrUsedBlocks), 5u);
  EXPECT_EQ(ReadStream(*bm_, *file_, nullptr, first), data);
  std::vector<std::byte> empty;
  {
    TkvBlockTransaction txn(txnNumber_++);
    // An empty stream still keeps its first block and reads back as no bytes.
    WriteStream(*bm_, *file_, txn, first, kStreamTypeDictionary, empty);
    bm_->Commit(txn);
  }
  EXPECT_TRUE(ReadStream(*bm_, *file_, nullptr, first).empty());
}

TEST_F(BlockOpsTest, DamagedStreamsAnswerErrorsNotCrashes) {
  std::vector<std::byte> data(9000, std::byte{0x55});
  std::uint32_t first = 0;
  {
    TkvBlockTransaction txn(txnNumber_++);
    first = WriteStream(*bm_, *file_, txn, 0, kStreamTypeDictionary, data);
    bm_->Commit(txn);
  }
  // Both are dropped so that the file can be read and rewritten directly.
  file_.reset();
  bm_.reset();
  const auto good = ReadFileBytes(path_);
  const std::size_t f = first * 4096;
  struct Damage {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
    int error;
  };
  // The stream fills blocks 2 to 4, so f + 4096 is its second block. Its three blocks hold at most
  // 12192 bytes, less than the 50000 claimed. Links to block 0 or past the used blocks give 33; a
  // chain that contradicts itself gives 64.
  const Damage cases[] = {
      {"second block links back to the first", f + 4096 + kStrNext, first, 64},
      {"length beyond its blocks", f + kStrLength, 50000, 64},
      {"length far beyond the file", f + kStrLength, 0xFFFFFFF0u, 64},
      {"link past the used blocks", f + kStrNext, 900, 33},
      {"link to block 0", f + kStrNext, 0, 33},
      {"not a stream block", f + 4096, 0x41414141, 64},
      {"another stream's block", f + 4096 + kStrFirst, 1, 64},
  };
  for (const Damage& d : cases) {
    // Each case starts from the good bytes, so damages do not add up.
    auto bytes = good;
    StoreU32(bytes.data() + d.offset, d.value);
    test::WriteFileBytes(path_, bytes);
    Reopen();
    EXPECT_EQ(ErrorOf([&] { ReadStream(*bm_, *file_, nullptr, first); }), d.error) << d.what;
    TkvBlockTransaction txn(txnNumber_++);
    // Freeing walks the same chain and must find the same damage; the rollback discards whatever
    // it changed before that.
    EXPECT_EQ(ErrorOf([&] { FreeStream(*bm_, *file_, txn, first, false); }), d.error) << d.what;
    bm_->Rollback(txn);
  }
  EXPECT_EQ(ErrorOf([&] { ReadStream(*bm_, *file_, nullptr, 0); }), 33);
}

TEST_F(BlockOpsTest, DictionaryStreamIsRecordedAtOffset116) {
  // No dictionary has been saved yet, so loading must fail with an error rather than return
  // nothing.
  EXPECT_EQ(ErrorOf([&] { LoadDictionaryStream(*bm_, *file_, nullptr, "B"); }), 0x149);
  std::vector<std::byte> dict(5000, std::byte{9});
  {
    TkvBlockTransaction txn(txnNumber_++);
    SaveDictionaryStream(*bm_, *file_, txn, dict);
    bm_->Commit(txn);
  }
  EXPECT_EQ(HeaderField(kHdrDictionaryStream), 2u);
  Reopen();
  EXPECT_EQ(LoadDictionaryStream(*bm_, *file_, nullptr, "B"), dict);
}

TEST_F(BlockOpsTest, FullTableAnswers184) {
  // Two blocks are already in use, so two more fill the table and the third is refused.
  file_->SetMaxBlockCount(4);
  TkvBlockTransaction txn(txnNumber_++);
  NewBlock(*bm_, *file_, txn);
  NewBlock(*bm_, *file_, txn);
  EXPECT_EQ(ErrorOf([&] { NewBlock(*bm_, *file_, txn); }), 184);
  bm_->Rollback(txn);
}

// With the database's disk-space check on, a full disk is found when the
// block is taken; without it, at the commit. Either way a rollback leaves
// the file exactly as it was.
TEST_F(BlockOpsTest, NoDiskSpaceAnswers199AndRollbackLeavesTheFileAlone) {
  test::TkvLowSpaceFileSystem lowSpace(os::TkvFileSystem::Default());
  Reopen(lowSpace);
  const auto before = ReadFileBytes(path_);
  // One byte short of a block.
  lowSpace.SetFreeSpace(4095);
  file_->SetDiskSpaceCheck(true);
  {
    TkvBlockTransaction txn(txnNumber_++);
    EXPECT_EQ(ErrorOf([&] { NewBlock(*bm_, *file_, txn); }), 199);
    bm_->Rollback(txn);
  }
  EXPECT_EQ(ReadFileBytes(path_), before);

  file_->SetDiskSpaceCheck(false);
  {
    TkvBlockTransaction txn(txnNumber_++);
    NewBlock(*bm_, *file_, txn);
    NewBlock(*bm_, *file_, txn);
    EXPECT_EQ(ErrorOf([&] { bm_->Commit(txn); }), 199);
    // A failed commit does not end the transaction; it must still be rolled back.
    EXPECT_TRUE(txn.Active());
    EXPECT_EQ(ReadFileBytes(path_), before);
    bm_->Rollback(txn);
  }
  EXPECT_EQ(ReadFileBytes(path_), before);
  EXPECT_EQ(HeaderField(kHdrUsedBlocks), 2u);
  lowSpace.SetFreeSpace(1 << 20);
  {
    TkvBlockTransaction txn(txnNumber_++);
    // The failed attempts used up no block numbers, so block 2 is handed out again.
    EXPECT_EQ(NewBlock(*bm_, *file_, txn).Block(), 2u);
    bm_->Commit(txn);
  }
  EXPECT_EQ(ReadFileBytes(path_).size(), 3u * 4096);
}

}  // namespace
}  // namespace tabulon
