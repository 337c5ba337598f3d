#include "storage/buffer_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "support/fault_file_system.h"
#include "storage/block_ops.h"
#include "storage/file_header.h"
#include "storage/table_file.h"
#include "storage_test_util.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

using test::ErrorOf;
using test::ReadFileBytes;

// A table file with n blocks after the two of a raw table, block b holding
// the byte b at offset 100.
class BufferManagerTest : public ::testing::Test {
 protected:
  void Build(std::uint32_t blocks) {
    path_ = dir_.file("M.KV2");
    {
      TkvBufferManager bm(dir_.str());
      TkvFileRecord file(path_);
      test::CreateRawTable(bm, file, 1, 4096, 20);
      TkvBlockTransaction txn(2);
      for (std::uint32_t i = 0; i < blocks; ++i) {
        TkvBlockHandle block = NewBlock(bm, file, txn);
        block.data()[100] = static_cast<std::byte>(block.Block());
      }
      bm.Commit(txn);
    }
    Open(os::TkvFileSystem::Default());
  }

  void Open(os::TkvFileSystem& fs) {
    file_.reset();
    bm_ = std::make_unique<TkvBufferManager>(dir_.str());
    file_ = std::make_unique<TkvFileRecord>(path_, fs);
    file_->Open(TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
    file_->ReadHeader();
  }

  std::byte ByteAt(TkvBlockTransaction* txn, std::uint32_t block) {
    TkvBlockHandle handle = bm_->GetBlock(*file_, block, txn, false);
    return handle.data()[100];
  }

  void SetByte(TkvBlockTransaction& txn, std::uint32_t block, std::byte value) {
    TkvBlockHandle handle = bm_->GetBlock(*file_, block, &txn, true);
    handle.data()[100] = value;
  }

  test::TempDir dir_;
  std::string path_;
  std::unique_ptr<TkvBufferManager> bm_;
  std::unique_ptr<TkvFileRecord> file_;
};

TEST_F(BufferManagerTest, OtherReadersSeeTheCommittedImageUntilCommit) {
  Build(4);
  TkvBlockTransaction writer(10);
  TkvBlockTransaction other(11);
  SetByte(writer, 3, std::byte{0xAB});
  EXPECT_EQ(ByteAt(&writer, 3), std::byte{0xAB});
  EXPECT_EQ(ByteAt(nullptr, 3), std::byte{3});
  EXPECT_EQ(ByteAt(&other, 3), std::byte{3});
  // The writer sees its own number; everybody else the committed one.
  EXPECT_EQ(bm_->BlockLSN(*file_, 3, &writer), 10u);
  const std::uint32_t committedLsn = bm_->BlockLSN(*file_, 3, nullptr);
  EXPECT_NE(committedLsn, 10u);
  EXPECT_EQ(bm_->BlockLSN(*file_, 3, &other), committedLsn);
  // Another transaction may not change a block this one holds.
  EXPECT_ANY_THROW(bm_->GetBlock(*file_, 3, &other, true));
  bm_->Commit(writer);
  EXPECT_EQ(ByteAt(nullptr, 3), std::byte{0xAB});
  EXPECT_EQ(ByteAt(&other, 3), std::byte{0xAB});
  EXPECT_EQ(bm_->BlockLSN(*file_, 3, nullptr), 10u);
  const auto bytes = ReadFileBytes(path_);
  EXPECT_EQ(bytes[3 * 4096 + 100], std::byte{0xAB});
  EXPECT_EQ(LoadU32(bytes.data() + 3 * 4096 + kBlkLsn), 10u);
  EXPECT_EQ(LoadU32(bytes.data() + kBlkLsn), 10u);  // the header is stamped too
}

TEST_F(BufferManagerTest, NestedLevelsCommitAndRollBackTheirImages) {
  Build(4);
  TkvBlockTransaction txn(10);
  SetByte(txn, 2, std::byte{0x10});
  txn.StartLevel();
  SetByte(txn, 2, std::byte{0x11});
  SetByte(txn, 3, std::byte{0x31});
  txn.StartLevel();
  SetByte(txn, 2, std::byte{0x12});
  SetByte(txn, 4, std::byte{0x42});
  EXPECT_EQ(ByteAt(&txn, 2), std::byte{0x12});
  bm_->Rollback(txn);  // level 2: back to what level 1 had
  EXPECT_EQ(txn.Level(), 1);
  EXPECT_EQ(ByteAt(&txn, 2), std::byte{0x11});
  EXPECT_EQ(ByteAt(&txn, 4), std::byte{4});
  bm_->Commit(txn);  // level 1 hands its images to level 0
  EXPECT_EQ(txn.Level(), 0);
  EXPECT_EQ(ByteAt(&txn, 2), std::byte{0x11});
  EXPECT_EQ(ByteAt(&txn, 3), std::byte{0x31});
  txn.StartLevel();
  SetByte(txn, 3, std::byte{0x33});
  bm_->Rollback(txn);
  EXPECT_EQ(ByteAt(&txn, 3), std::byte{0x31});
  EXPECT_EQ(ByteAt(nullptr, 3), std::byte{3});
  bm_->Commit(txn);
  EXPECT_FALSE(txn.Active());
  Open(os::TkvFileSystem::Default());
  EXPECT_EQ(ByteAt(nullptr, 2), std::byte{0x11});
  EXPECT_EQ(ByteAt(nullptr, 3), std::byte{0x31});
  EXPECT_EQ(ByteAt(nullptr, 4), std::byte{4});
}

TEST_F(BufferManagerTest, RollbackForgetsBlocksAddedInTheTransaction) {
  Build(2);
  const auto before = ReadFileBytes(path_);
  {
    TkvBlockTransaction txn(10);
    TkvBlockHandle added = NewBlock(*bm_, *file_, txn);
    EXPECT_EQ(added.Block(), 4u);
    added.Release();
    txn.StartLevel();
    EXPECT_EQ(NewBlock(*bm_, *file_, txn).Block(), 5u);
    bm_->Rollback(txn);
    EXPECT_FALSE(bm_->IsCached(*file_, 5));
    EXPECT_TRUE(bm_->IsCached(*file_, 4));
    bm_->Rollback(txn);
    EXPECT_FALSE(bm_->IsCached(*file_, 4));
  }
  EXPECT_EQ(ErrorOf([&] { bm_->GetBlock(*file_, 4, nullptr, false); }), 33);
  EXPECT_EQ(ReadFileBytes(path_), before);
}

TEST_F(BufferManagerTest, CommitWritesBlocksZeroToTwoAfterTheOthers) {
  Build(8);
  os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
  Open(fault);
  TkvBlockTransaction txn(10);
  for (std::uint32_t block : {2u, 7u, 1u, 5u, 9u}) SetByte(txn, block, std::byte{0x77});
  NewBlock(*bm_, *file_, txn);  // grows the header too
  const std::uint64_t start = fault.OperationCount();
  bm_->Commit(txn);
  std::vector<std::uint64_t> order;
  for (const auto& op : fault.Operations()) {
    if (op.number > start && op.kind == "Write") order.push_back(op.offset / 4096);
  }
  ASSERT_EQ(order.size(), 7u);
  const auto firstLow = std::find_if(order.begin(), order.end(), [](std::uint64_t b) { return b <= 2; });
  EXPECT_EQ(firstLow - order.begin(), 4);
  for (auto it = firstLow; it != order.end(); ++it) EXPECT_LE(*it, 2u);
}

TEST_F(BufferManagerTest, RamLimitHoldsWhileReadingTenTimesMoreBlocks) {
  Build(400);
  bm_->SetMaxRAMBytes(40 * 4096);
  // A block handed out stays cached and valid however much is read after.
  TkvBlockHandle held = bm_->GetBlock(*file_, 7, nullptr, false);
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t block = 2; block < 402; ++block) {
      ASSERT_EQ(ByteAt(nullptr, block), static_cast<std::byte>(block));
      ASSERT_LE(bm_->RAMInUse(), 40u * 4096);
    }
  }
  EXPECT_TRUE(bm_->IsCached(*file_, 7));
  EXPECT_TRUE(bm_->IsCached(*file_, 0));
  EXPECT_EQ(held.data()[100], std::byte{7});
  EXPECT_GT(bm_->Stats().evictions, 700u);
}

TEST_F(BufferManagerTest, ModifiedPagesStayWhileTheCacheTurnsOver) {
  Build(200);
  bm_->SetMaxRAMBytes(16 * 4096);
  TkvBlockTransaction txn(10);
  for (std::uint32_t block = 2; block < 12; ++block) SetByte(txn, block, std::byte{0xEE});
  for (std::uint32_t block = 12; block < 202; ++block) ASSERT_EQ(ByteAt(nullptr, block), static_cast<std::byte>(block));
  for (std::uint32_t block = 2; block < 12; ++block) {
    EXPECT_EQ(ByteAt(&txn, block), std::byte{0xEE});
    EXPECT_EQ(ByteAt(nullptr, block), static_cast<std::byte>(block));
  }
  bm_->Commit(txn);
  EXPECT_LE(bm_->RAMInUse(), 16u * 4096);
  Open(os::TkvFileSystem::Default());
  for (std::uint32_t block = 2; block < 12; ++block) EXPECT_EQ(ByteAt(nullptr, block), std::byte{0xEE});
}

// A write failing at any point of a commit leaves the file as it was and
// the transaction able to roll back (or to commit again).
TEST_F(BufferManagerTest, FailedCommitPutsBackWhatItWrote) {
  Build(6);
  const auto before = ReadFileBytes(path_);
  for (std::uint64_t failAt = 1; failAt <= 5; ++failAt) {
    for (os::TkvFault kind : {os::TkvFault::NoSpace, os::TkvFault::IoError}) {
      os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
      Open(fault);
      TkvBlockTransaction txn(10);
      for (std::uint32_t block : {3u, 5u, 2u}) SetByte(txn, block, std::byte{0x99});
      NewBlock(*bm_, *file_, txn);
      fault.InjectFault(fault.OperationCount() + failAt, kind);
      const int error = ErrorOf([&] { bm_->Commit(txn); });
      EXPECT_EQ(error, kind == os::TkvFault::NoSpace ? 199 : 6) << failAt;
      ASSERT_TRUE(txn.Active());
      EXPECT_EQ(ReadFileBytes(path_), before) << failAt;
      EXPECT_EQ(ByteAt(nullptr, 3), std::byte{3});
      EXPECT_EQ(ByteAt(&txn, 3), std::byte{0x99});
      if (failAt % 2 == 0) {
        bm_->Rollback(txn);
        EXPECT_EQ(ReadFileBytes(path_), before) << failAt;
        EXPECT_EQ(ByteAt(nullptr, 3), std::byte{3});
      } else {
        fault.ClearFault();
        bm_->Commit(txn);
        EXPECT_EQ(ByteAt(nullptr, 3), std::byte{0x99});
        test::WriteFileBytes(path_, before);
      }
    }
  }
}

class RecordingJournal final : public TkvCommitJournal {
 public:
  explicit RecordingJournal(os::TkvFaultFileSystem& fs) : fs_(fs) {}
  void AddImages(const std::string& name, std::uint32_t block, std::uint32_t size, std::span<const std::byte> before,
                 std::span<const std::byte> after) override {
    events.push_back("add " + std::to_string(block) + " @" + std::to_string(fs_.OperationCount()));
    EXPECT_NE(name.find("M.KV2"), std::string::npos);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(LoadU32(after.data() + kBlkLsn), 10u);
    if (block == 3) {
      EXPECT_EQ(before[100], std::byte{3});
      EXPECT_EQ(after[100], std::byte{0x55});
    }
  }
  void MarkComplete() override { events.push_back("complete @" + std::to_string(fs_.OperationCount())); }
  void Finish() noexcept override { events.push_back("finish @" + std::to_string(fs_.OperationCount())); }
  void Abandon() noexcept override { events.push_back("abandon"); }
  std::vector<std::string> events;

 private:
  os::TkvFaultFileSystem& fs_;
};

TEST_F(BufferManagerTest, JournalGetsEveryImageBeforeAnyTableWrite) {
  Build(4);
  os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
  Open(fault);
  RecordingJournal journal(fault);
  {
    TkvBlockTransaction txn(10, &journal);
    SetByte(txn, 3, std::byte{0x55});
    SetByte(txn, 4, std::byte{0x56});
    const std::string start = "@" + std::to_string(fault.OperationCount());
    bm_->Commit(txn);
    // Blocks 3, 4 and the stamped header, then complete, all before a write;
    // finish after the writes and the sync.
    ASSERT_EQ(journal.events.size(), 5u);
    EXPECT_EQ(journal.events[0], "add 3 " + start);
    EXPECT_EQ(journal.events[1], "add 4 " + start);
    EXPECT_EQ(journal.events[2], "add 0 " + start);
    EXPECT_EQ(journal.events[3], "complete " + start);
    EXPECT_EQ(journal.events[4], "finish @" + std::to_string(fault.OperationCount()));
    EXPECT_NE(journal.events[4], "finish " + start);
  }
  journal.events.clear();
  {
    TkvBlockTransaction txn(11, &journal);
    SetByte(txn, 3, std::byte{0x57});
    bm_->Rollback(txn);
  }
  EXPECT_EQ(journal.events, std::vector<std::string>{"abandon"});
}

// A block added past the committed end costs one image, not a committed one
// beside the transaction's: nobody else can read it before the commit, the
// journal gets the fill of a new block as what it held before, and the commit
// makes the written image the one every reader sees.
TEST_F(BufferManagerTest, AnAddedBlockHasOneImageUntilItsCommit) {
  Build(2);
  os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
  Open(fault);
  struct BeforeImages final : TkvCommitJournal {
    void AddImages(const std::string&, std::uint32_t block, std::uint32_t, std::span<const std::byte> before,
                   std::span<const std::byte> after) override {
      images[block] = {std::vector<std::byte>(before.begin(), before.end()), after[100]};
    }
    void MarkComplete() override {}
    void Finish() noexcept override {}
    void Abandon() noexcept override {}
    std::map<std::uint32_t, std::pair<std::vector<std::byte>, std::byte>> images;
  } journal;
  TkvBlockTransaction txn(10, &journal);
  SetByte(txn, 3, std::byte{0x31});
  bm_->GetHeaderBlock(*file_, &txn, true);  // the header has its transaction image before the count
  const std::uint64_t before = bm_->RAMInUse();
  {
    TkvBlockHandle added = NewBlock(*bm_, *file_, txn);
    ASSERT_EQ(added.Block(), 4u);
    added.data()[100] = std::byte{0x61};
  }
  EXPECT_EQ(bm_->RAMInUse(), before + 4096);
  EXPECT_EQ(ErrorOf([&] { bm_->GetBlock(*file_, 4, nullptr, false); }), 33);
  // A nested level over the added block copies and rolls back as any other.
  txn.StartLevel();
  SetByte(txn, 4, std::byte{0x62});
  EXPECT_EQ(ByteAt(&txn, 4), std::byte{0x62});
  bm_->Rollback(txn);
  EXPECT_EQ(ByteAt(&txn, 4), std::byte{0x61});
  bm_->Commit(txn);
  ASSERT_TRUE(journal.images.contains(4));
  EXPECT_EQ(journal.images[4].first, std::vector<std::byte>(4096, kFreshFill));
  EXPECT_EQ(journal.images[4].second, std::byte{0x61});
  EXPECT_EQ(ByteAt(nullptr, 4), std::byte{0x61});
  EXPECT_EQ(ReadFileBytes(path_)[4 * 4096 + 100], std::byte{0x61});
  // Changed again in a later transaction, it keeps its committed image for
  // readers like any other block.
  TkvBlockTransaction later(11);
  SetByte(later, 4, std::byte{0x63});
  EXPECT_EQ(ByteAt(nullptr, 4), std::byte{0x61});
  bm_->Rollback(later);
  EXPECT_EQ(ByteAt(nullptr, 4), std::byte{0x61});
}

TEST_F(BufferManagerTest, CommitAndDropPagesKeepsTheTransactionOpen) {
  Build(4);
  TkvBlockTransaction txn(10);
  SetByte(txn, 3, std::byte{0x21});
  bm_->CommitAndDropPages(txn);
  EXPECT_TRUE(txn.Active());
  EXPECT_FALSE(bm_->IsCached(*file_, 3));
  EXPECT_EQ(ReadFileBytes(path_)[3 * 4096 + 100], std::byte{0x21});
  SetByte(txn, 4, std::byte{0x41});
  bm_->Rollback(txn);
  EXPECT_EQ(ByteAt(nullptr, 3), std::byte{0x21});
  EXPECT_EQ(ByteAt(nullptr, 4), std::byte{4});
}

// Pages of memory-only files move to temporary storage when memory is short
// and come back intact, committed or still modified.
TEST(BufferManagerTempTest, MemoryOnlyPagesSpillToTemporaryStorage) {
  test::TempDir dir;
  TkvBufferManager bm(dir.str());
  bm.SetTempStorageSize(8);
  bm.SetMaxRAMBytes(6 * 65536);
  auto file = TkvFileRecord::MakeTemporary("_SORT1");
  test::CreateRawTable(bm, *file, 1, 65536, 20);
  std::vector<std::uint32_t> blocks;
  {
    TkvBlockTransaction txn(2);
    for (int i = 0; i < 30; ++i) {
      TkvBlockHandle block = NewBlock(bm, *file, txn);
      block.data()[100] = static_cast<std::byte>(i);
      blocks.push_back(block.Block());
    }
    bm.Commit(txn);
  }
  EXPECT_GT(bm.Stats().movedOut, 0u);
  TkvBlockTransaction txn(3);
  for (int i = 0; i < 30; i += 3) {
    TkvBlockHandle block = bm.GetBlock(*file, blocks[static_cast<std::size_t>(i)], &txn, true);
    block.data()[100] = std::byte{0xCC};
  }
  for (int i = 0; i < 30; ++i) {
    TkvBlockHandle committed = bm.GetBlock(*file, blocks[static_cast<std::size_t>(i)], nullptr, false);
    ASSERT_EQ(committed.data()[100], static_cast<std::byte>(i));
  }
  for (int i = 0; i < 30; ++i) {
    TkvBlockHandle mine = bm.GetBlock(*file, blocks[static_cast<std::size_t>(i)], &txn, false);
    ASSERT_EQ(mine.data()[100], i % 3 == 0 ? std::byte{0xCC} : static_cast<std::byte>(i));
  }
  bm.Rollback(txn);
  for (int i = 0; i < 30; ++i) {
    TkvBlockHandle committed = bm.GetBlock(*file, blocks[static_cast<std::size_t>(i)], nullptr, false);
    ASSERT_EQ(committed.data()[100], static_cast<std::byte>(i));
  }
}

}  // namespace
}  // namespace tabulon

namespace tabulon {
namespace {

// Pages reused for new blocks (recycled, or evicted from another file)
// start filled with 0x46: no byte of the other file reaches this one.
TEST_F(BufferManagerTest, AddedBlocksNeverCarryAnotherFilesBytes) {
  Build(60);
  bm_->SetMaxRAMBytes(8 * 4096);
  {
    // Fill the cache with this file's blocks, marked all over.
    TkvBlockTransaction txn(10);
    for (std::uint32_t block = 2; block < 62; ++block) {
      TkvBlockHandle handle = bm_->GetBlock(*file_, block, &txn, true);
      std::memset(handle.data() + 16, 0xA5, 4096 - 16);
    }
    bm_->Commit(txn);
  }
  TkvFileRecord other(dir_.file("Other.KV2"));
  test::CreateRawTable(*bm_, other, 11, 4096, 20);
  TkvBlockTransaction txn(12);
  for (int i = 0; i < 20; ++i) {
    TkvBlockHandle block = NewBlock(*bm_, other, txn);
    for (std::size_t k = 16; k < 4096; ++k) ASSERT_EQ(block.data()[k], std::byte{0x46}) << i << " byte " << k;
  }
  bm_->Rollback(txn);
  // Rolled-back blocks are recycled; the next file's new blocks are clean too.
  TkvBlockTransaction again(13);
  for (int i = 0; i < 20; ++i) {
    TkvBlockHandle block = NewBlock(*bm_, *file_, again);
    for (std::size_t k = 16; k < 4096; ++k) ASSERT_EQ(block.data()[k], std::byte{0x46}) << i << " byte " << k;
  }
  bm_->Rollback(again);
}

TEST_F(BufferManagerTest, FlushFileWritesOneFilesBlocksAtOnce) {
  Build(4);
  TkvFileRecord other(dir_.file("Other.KV2"));
  test::CreateRawTable(*bm_, other, 9, 4096, 20);
  TkvBlockTransaction txn(10);
  SetByte(txn, 3, std::byte{0x31});
  {
    TkvBlockHandle block = NewBlock(*bm_, other, txn);
    block.data()[100] = std::byte{0x32};
  }
  bm_->FlushFile(*file_, txn);
  EXPECT_EQ(ReadFileBytes(path_)[3 * 4096 + 100], std::byte{0x31});
  EXPECT_EQ(ReadFileBytes(dir_.file("Other.KV2")).size(), 2u * 4096);
  EXPECT_EQ(txn.PageCount(), 2u);  // the other file's header and new block
  bm_->Rollback(txn);
  EXPECT_EQ(ByteAt(nullptr, 3), std::byte{0x31});
  EXPECT_EQ(ReadFileBytes(dir_.file("Other.KV2")).size(), 2u * 4096);
}


// An image replaced while a handle still points at it (a level rolled back
// or committed over it) stays readable until the last release, and is then
// freed: the cache's memory returns to what the live images need.
TEST_F(BufferManagerTest, ImagesReplacedWhileHandedOutAreFreedAtTheLastRelease) {
  Build(4);
  TkvBlockTransaction txn(10);
  SetByte(txn, 2, std::byte{0x10});
  const std::uint64_t levelZero = bm_->RAMInUse();
  for (bool commitLevel : {false, true}) {
    txn.StartLevel();
    TkvBlockHandle first = bm_->GetBlock(*file_, 2, &txn, true);
    TkvBlockHandle second = bm_->GetBlock(*file_, 2, &txn, false);
    first.data()[100] = std::byte{0x11};
    // The level's image, or the level-0 image it replaces, goes while both
    // handles point at it.
    if (commitLevel) {
      bm_->Commit(txn);
    } else {
      bm_->Rollback(txn);
    }
    EXPECT_EQ(first.data()[100], std::byte{0x11});
    first.Release();
    EXPECT_GT(bm_->RAMInUse(), levelZero);
    EXPECT_EQ(second.data()[100], std::byte{0x11});
    second.Release();
    EXPECT_EQ(bm_->RAMInUse(), levelZero);
    EXPECT_EQ(ByteAt(&txn, 2), commitLevel ? std::byte{0x11} : std::byte{0x10});
  }
  bm_->Commit(txn);
  Open(os::TkvFileSystem::Default());
  EXPECT_EQ(ByteAt(nullptr, 2), std::byte{0x11});
}

// A page whose file leaves the cache while it is handed out is reused only
// after its last release.
TEST_F(BufferManagerTest, PagesOfARemovedFileAreReusedAfterTheirLastRelease) {
  Build(4);
  TkvBlockHandle held = bm_->GetBlock(*file_, 3, nullptr, false);
  TkvBlockHandle twice = bm_->GetBlock(*file_, 3, nullptr, false);
  const std::uint64_t recycled = bm_->Stats().recycled;
  bm_->RemoveFile(*file_);
  EXPECT_EQ(bm_->Stats().recycled, recycled + 1);  // the header page went at once
  EXPECT_EQ(held.data()[100], std::byte{3});
  held.Release();
  EXPECT_EQ(bm_->Stats().recycled, recycled + 1);
  twice.Release();
  EXPECT_EQ(bm_->Stats().recycled, recycled + 2);
  // The file is served again from disk, into the reused pages.
  EXPECT_EQ(ByteAt(nullptr, 3), std::byte{3});
  EXPECT_EQ(bm_->Stats().recycled, recycled);
}

TEST_F(BufferManagerTest, AHandleTakenForUpdateBecomesTheLevelsImage) {
  Build(4);
  TkvBlockTransaction txn(10);
  TkvBlockTransaction other(11);
  const std::uint32_t committedLsn = bm_->BlockLSN(*file_, 3, nullptr);
  TkvBlockHandle handle = bm_->GetBlock(*file_, 3, &txn, false);
  EXPECT_EQ(handle.Lsn(), committedLsn);
  bm_->TakeHandleForUpdate(handle, txn);
  EXPECT_EQ(handle.Lsn(), 10u);
  EXPECT_EQ(handle.Lsn(), bm_->BlockLSN(*file_, 3, &txn));
  handle.data()[100] = std::byte{0x55};
  handle.Release();
  EXPECT_EQ(ByteAt(nullptr, 3), std::byte{3});
  EXPECT_EQ(ByteAt(&txn, 3), std::byte{0x55});
  // Another reader's handle keeps the committed number and image.
  TkvBlockHandle foreign = bm_->GetBlock(*file_, 3, &other, false);
  EXPECT_EQ(foreign.Lsn(), committedLsn);
  EXPECT_EQ(foreign.data()[100], std::byte{3});
  EXPECT_ANY_THROW(bm_->TakeHandleForUpdate(foreign, other));
  foreign.Release();
  // In a nested level the upgrade copies the level below, which a rollback
  // gives back exactly.
  for (bool keep : {false, true}) {
    txn.StartLevel();
    TkvBlockHandle nested = bm_->GetBlock(*file_, 3, &txn, false);
    bm_->TakeHandleForUpdate(nested, txn);
    EXPECT_EQ(nested.data()[100], std::byte{0x55});
    nested.data()[100] = std::byte{0x66};
    nested.Release();
    if (keep) {
      bm_->Commit(txn);
    } else {
      bm_->Rollback(txn);
      EXPECT_EQ(ByteAt(&txn, 3), std::byte{0x55});
    }
  }
  EXPECT_EQ(ByteAt(&txn, 3), std::byte{0x66});
  // A handle whose page left the cache cannot be taken for update.
  TkvBlockHandle stale = bm_->GetBlock(*file_, 2, nullptr, false);
  bm_->Commit(txn);
  bm_->RemoveFile(*file_);
  TkvBlockTransaction late(12);
  EXPECT_ANY_THROW(bm_->TakeHandleForUpdate(stale, late));
  stale.Release();
  Open(os::TkvFileSystem::Default());
  EXPECT_EQ(ByteAt(nullptr, 3), std::byte{0x66});
}

// Random changes in up to 12 nested levels, each level committed or rolled
// back at random, with a cache small enough that unchanged pages keep
// giving way: every block reads as a model of the levels says, during the
// transaction and after its commit.
TEST_F(BufferManagerTest, ManyNestedLevelsUnderEvictionFollowAModel) {
  constexpr std::uint32_t kBlocks = 60;
  Build(kBlocks);
  bm_->SetMaxRAMBytes(24 * 4096);
  std::mt19937 random(4242);
  std::vector<std::map<std::uint32_t, std::byte>> levels(1);
  auto expected = [&](std::uint32_t block) {
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
      if (auto found = it->find(block); found != it->end()) return found->second;
    }
    return static_cast<std::byte>(block);
  };
  TkvBlockTransaction txn(10);
  for (int step = 0; step < 3000; ++step) {
    const std::uint32_t choice = random() % 100;
    if (choice < 10 && levels.size() < 12) {
      txn.StartLevel();
      levels.emplace_back();
    } else if (choice < 18 && levels.size() > 1) {
      if (random() % 2 == 0) {
        bm_->Rollback(txn);
        levels.pop_back();
      } else {
        bm_->Commit(txn);
        for (const auto& [block, value] : levels.back()) levels[levels.size() - 2][block] = value;
        levels.pop_back();
      }
    } else if (choice < 60) {
      // Only a few blocks change, so the cache has room for their images.
      const std::uint32_t block = 2 + random() % 8;
      const auto value = static_cast<std::byte>(random() % 256);
      SetByte(txn, block, value);
      levels.back()[block] = value;
    } else {
      const std::uint32_t block = 2 + random() % kBlocks;
      ASSERT_EQ(ByteAt(&txn, block), expected(block)) << "step " << step << " block " << block;
      ASSERT_EQ(ByteAt(nullptr, block), static_cast<std::byte>(block)) << "step " << step;
    }
    ASSERT_EQ(txn.Level() + 1, static_cast<int>(levels.size()));
  }
  while (levels.size() > 1) {
    bm_->Commit(txn);
    for (const auto& [block, value] : levels.back()) levels[levels.size() - 2][block] = value;
    levels.pop_back();
  }
  bm_->Commit(txn);
  Open(os::TkvFileSystem::Default());
  for (std::uint32_t block = 2; block < 2 + kBlocks; ++block) EXPECT_EQ(ByteAt(nullptr, block), expected(block));
}

// Nested levels that keep declared ranges (changed bytes and moves up) must
// roll back and commit exactly as levels with whole copies do, also when
// both kinds meet on one block.
TEST_F(BufferManagerTest, LevelsKeepingRangesOrWholeCopiesFollowAModel) {
  constexpr std::uint32_t kBlocks = 8;
  constexpr std::uint32_t kFrom = 64;  // the block header and the stamped number stay out of it
  Build(kBlocks);
  using Image = std::vector<std::byte>;
  auto read = [&](TkvBlockTransaction* txn, std::uint32_t block) {
    TkvBlockHandle handle = bm_->GetBlock(*file_, block, txn, false);
    return Image(handle.data() + kFrom, handle.data() + handle.size());
  };
  std::map<std::uint32_t, Image> committed;
  for (std::uint32_t block = 2; block < 2 + kBlocks; ++block) committed[block] = read(nullptr, block);
  std::vector<std::map<std::uint32_t, Image>> levels(1);
  auto expected = [&](std::uint32_t block) -> const Image& {
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
      if (auto found = it->find(block); found != it->end()) return found->second;
    }
    return committed[block];
  };
  std::mt19937 random(777);
  TkvBlockTransaction txn(10);
  int rangesTaken = 0;
  for (int step = 0; step < 4000; ++step) {
    const std::uint32_t choice = random() % 100;
    if (choice < 12 && levels.size() < 10) {
      txn.StartLevel();
      levels.emplace_back();
    } else if (choice < 24 && levels.size() > 1) {
      if (random() % 2 == 0) {
        bm_->Rollback(txn);
      } else {
        bm_->Commit(txn);
        for (auto& [block, image] : levels.back()) levels[levels.size() - 2][block] = image;
      }
      levels.pop_back();
    } else if (choice < 75) {
      const std::uint32_t block = 2 + random() % kBlocks;
      const bool ranges = random() % 4 != 0;
      Image image = expected(block);
      TkvBlockHandle handle = bm_->GetBlock(*file_, block, &txn, true,
                                            ranges ? TkvUndoMode::DeclaredRanges : TkvUndoMode::WholeImage);
      rangesTaken += ranges ? 1 : 0;
      const int changes = 1 + static_cast<int>(random() % 3);
      for (int c = 0; c < changes; ++c) {
        if (ranges && random() % 3 == 0) {
          // A move up, as a node makes room for an entry, and the room filled.
          const std::uint32_t distance = 1 + random() % 40;
          const std::uint32_t length = random() % 600;
          const std::uint32_t offset = kFrom + random() % (handle.size() - kFrom - length - distance);
          handle.ShiftingUp(offset, length, distance);
          std::memmove(handle.data() + offset + distance, handle.data() + offset, length);
          std::memmove(image.data() + offset + distance - kFrom, image.data() + offset - kFrom, length);
          for (std::uint32_t i = 0; i < std::min(distance, length); ++i) {
            const auto value = static_cast<std::byte>(random() % 256);
            handle.data()[offset + i] = value;
            image[offset + i - kFrom] = value;
          }
          continue;
        }
        const std::uint32_t length = 1 + random() % 200;
        const std::uint32_t offset = kFrom + random() % (handle.size() - kFrom - length);
        if (ranges) {
          // Declared whole, or in two overlapping parts.
          if (length > 4 && random() % 2 == 0) {
            handle.Changing(offset, length / 2 + 1);
            handle.Changing(offset + length / 2, length - length / 2);
          } else {
            handle.Changing(offset, length);
          }
        }
        for (std::uint32_t i = 0; i < length; ++i) {
          const auto value = static_cast<std::byte>(random() % 256);
          handle.data()[offset + i] = value;
          image[offset + i - kFrom] = value;
        }
      }
      levels.back()[block] = std::move(image);
    } else {
      const std::uint32_t block = 2 + random() % kBlocks;
      ASSERT_EQ(read(&txn, block), expected(block)) << "step " << step << " block " << block;
      ASSERT_EQ(read(nullptr, block), committed[block]) << "step " << step << " block " << block;
    }
    ASSERT_EQ(txn.Level() + 1, static_cast<int>(levels.size()));
  }
  EXPECT_GT(rangesTaken, 1000);
  for (std::uint32_t block = 2; block < 2 + kBlocks; ++block) ASSERT_EQ(read(&txn, block), expected(block));
  while (levels.size() > 1) {
    bm_->Commit(txn);
    for (auto& [block, image] : levels.back()) levels[levels.size() - 2][block] = image;
    levels.pop_back();
  }
  bm_->Commit(txn);
  Open(os::TkvFileSystem::Default());
  for (std::uint32_t block = 2; block < 2 + kBlocks; ++block) EXPECT_EQ(read(nullptr, block), expected(block));
}


// A level that many short levels commit onto gathers their logs; past a
// block's worth it keeps a whole copy instead, and it still rolls back and
// commits exactly.
TEST_F(BufferManagerTest, ALongLevelUnderManyRangedCommitsRollsBackAndCommitsExactly) {
  Build(2);
  using Image = std::vector<std::byte>;
  auto read = [&](TkvBlockTransaction* txn) {
    TkvBlockHandle handle = bm_->GetBlock(*file_, 2, txn, false);
    return Image(handle.data() + 64, handle.data() + handle.size());
  };
  for (const bool rollback : {true, false}) {
    TkvBlockTransaction txn(10);
    SetByte(txn, 2, std::byte{1});
    const Image before = read(&txn);
    Image model = before;
    txn.StartLevel();
    std::mt19937 random(rollback ? 5 : 6);
    for (int i = 0; i < 300; ++i) {
      txn.StartLevel();
      {
        TkvBlockHandle handle = bm_->GetBlock(*file_, 2, &txn, true, TkvUndoMode::DeclaredRanges);
        const std::uint32_t offset = 64 + random() % 3000;
        handle.Changing(offset, 50);
        for (std::uint32_t k = 0; k < 50; ++k) {
          const auto value = static_cast<std::byte>(random() % 256);
          handle.data()[offset + k] = value;
          model[offset + k - 64] = value;
        }
      }
      bm_->Commit(txn);
      if (i % 25 == 0) {
        ASSERT_EQ(read(&txn), model) << i;
      }
    }
    ASSERT_EQ(read(&txn), model);
    if (rollback) {
      bm_->Rollback(txn);
      EXPECT_EQ(read(&txn), before);
      bm_->Rollback(txn);
      EXPECT_EQ(read(nullptr)[100 - 64], std::byte{2});
    } else {
      bm_->Commit(txn);
      EXPECT_EQ(read(&txn), model);
      bm_->Commit(txn);
      Open(os::TkvFileSystem::Default());
      EXPECT_EQ(read(nullptr), model);
    }
  }
}
// The debug build checks every level that keeps ranges: a change made
// without declaring it is reported, not silently kept by a rollback.
TEST_F(BufferManagerTest, AChangeOutsideTheDeclaredRangesIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#else
  Build(2);
  for (const bool rollback : {true, false}) {
    TkvBlockTransaction txn(10);
    SetByte(txn, 2, std::byte{1});
    txn.StartLevel();
    {
      TkvBlockHandle handle = bm_->GetBlock(*file_, 2, &txn, true, TkvUndoMode::DeclaredRanges);
      handle.Changing(200, 4);
      handle.data()[200] = std::byte{7};
      handle.data()[300] = std::byte{9};  // not declared
    }
    if (rollback) {
      EXPECT_THROW(bm_->Rollback(txn), EkvInternalError);
    } else {
      EXPECT_THROW(bm_->Commit(txn), EkvInternalError);
    }
    while (txn.Active()) bm_->Rollback(txn);
  }
#endif
}

}  // namespace
}  // namespace tabulon
