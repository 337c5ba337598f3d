// Which page gives way when the buffer manager's memory is full, and what a
// page request costs while one transaction holds many modified pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "base/read_write_portal.h"
#include "os/clock.h"
#include "storage/block_ops.h"
#include "storage/file_header.h"
#include "storage/buffer_manager.h"
#include "storage/table_file.h"
#include "storage_test_util.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

constexpr std::uint32_t kBlocks = 40;  // blocks 2 .. 41 hold their number at offset 100

// A disk table of kBlocks blocks, served by a manager on a manual clock.
class BufferEvictionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("E.KV2");
    TkvBufferManager bm(dir_.str());
    TkvFileRecord file(path_);
    test::CreateRawTable(bm, file, 1, 4096, 20);
    TkvBlockTransaction txn(2);
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
      TkvBlockHandle block = NewBlock(bm, file, txn);
      block.data()[100] = static_cast<std::byte>(block.Block());
    }
    bm.Commit(txn);
  }

  // A new manager with an empty cache; the header is read.
  void Open(std::uint32_t tempStorageMB = 0) {
    file_.reset();
    bm_ = std::make_unique<TkvBufferManager>(dir_.str(), os::TkvFileSystem::Default(), clock_);
    if (tempStorageMB > 0) bm_->SetTempStorageSize(tempStorageMB);
    file_ = std::make_unique<TkvFileRecord>(path_);
    file_->Open(TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
    file_->ReadHeader();
    bm_->GetHeaderBlock(*file_, nullptr, false);
  }

  std::byte ByteAt(TkvBlockTransaction* txn, std::uint32_t block) {
    return bm_->GetBlock(*file_, block, txn, false).data()[100];
  }

  // Memory is full: the next block not cached must take another's place.
  void FillUp() { bm_->SetMaxRAMBytes(bm_->RAMInUse()); }

  test::TempDir dir_;
  std::string path_;
  os::TkvManualClock clock_{1'000};
  std::unique_ptr<TkvBufferManager> bm_;
  std::unique_ptr<TkvFileRecord> file_;
};

// One row per kind of page: the page is made the oldest candidate, memory
// is full, a block not cached is requested at once and again at `at` ms
// after the page was first handed out, and the page has or has not given
// way.
TEST_F(BufferEvictionTest, WhichPageGivesWay) {
  enum class Kind { Clean, Header, Modified, Held, HeldAndHandedOutAgain, TempClean, TempModified, TempNoStorage, TempHeld };
  struct Case {
    const char* name;
    Kind kind;
    std::uint64_t at;
    bool givesWay;
  };
  const Case cases[] = {
      {"a clean page", Kind::Clean, 0, true},
      {"block 0", Kind::Header, 0, false},
      {"block 0, long after", Kind::Header, 400'000, false},
      {"a page with modified images", Kind::Modified, 0, false},
      {"a page with modified images, long after", Kind::Modified, 400'000, false},
      {"a held page, 299 999 ms", Kind::Held, 299'999, false},
      {"a held page, 300 000 ms", Kind::Held, 300'000, true},
      {"a held page handed out again 200 000 ms in, 300 000 ms", Kind::HeldAndHandedOutAgain, 300'000, false},
      {"a held page handed out again 200 000 ms in, 500 000 ms", Kind::HeldAndHandedOutAgain, 500'000, true},
      {"a memory-only page", Kind::TempClean, 0, true},
      {"a memory-only page with modified images", Kind::TempModified, 0, true},
      {"a memory-only page, no temporary storage", Kind::TempNoStorage, 0, false},
      {"a memory-only page held 400 000 ms", Kind::TempHeld, 400'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool temp = c.kind == Kind::TempClean || c.kind == Kind::TempModified || c.kind == Kind::TempHeld ||
                      c.kind == Kind::TempNoStorage;
    clock_.SetTick(1'000);
    Open(temp && c.kind != Kind::TempNoStorage ? 8 : 0);
    std::unique_ptr<TkvFileRecord> tempFile;
    std::uint32_t tempBlock = 0;
    // The memory-only file's index header is held, so that the page under
    // test is the only candidate of that file.
    TkvBlockHandle tempIndexHeader;
    if (temp) {
      tempFile = TkvFileRecord::MakeTemporary("_EVICT");
      test::CreateRawTable(*bm_, *tempFile, 3, 65536, 20);
      TkvBlockTransaction fill(4);
      TkvBlockHandle block = NewBlock(*bm_, *tempFile, fill);
      block.data()[100] = std::byte{0x77};
      tempBlock = block.Block();
      block.Release();
      bm_->Commit(fill);
      tempIndexHeader = bm_->GetBlock(*tempFile, 1, nullptr, false);
    }
    TkvBlockTransaction txn(9);
    TkvBlockTransaction tempTxn(10);
    TkvBlockHandle held;
    std::uint32_t block = 2;
    switch (c.kind) {
      case Kind::Clean: ByteAt(nullptr, 2); break;
      case Kind::Header: block = 0; break;
      case Kind::Modified: bm_->GetBlock(*file_, 2, &txn, true).data()[100] = std::byte{0xEE}; break;
      case Kind::Held:
      case Kind::HeldAndHandedOutAgain: held = bm_->GetBlock(*file_, 2, nullptr, false); break;
      case Kind::TempClean:
      case Kind::TempNoStorage: break;
      case Kind::TempModified: bm_->GetBlock(*tempFile, tempBlock, &tempTxn, true).data()[100] = std::byte{0xEE}; break;
      case Kind::TempHeld: held = bm_->GetBlock(*tempFile, tempBlock, nullptr, false); break;
    }
    FillUp();
    const std::uint64_t movedOut = bm_->Stats().movedOut;
    std::uint32_t next = 10;
    ByteAt(nullptr, next++);  // meets the page at 0 ms
    if (c.kind == Kind::HeldAndHandedOutAgain) {
      clock_.SetTick(1'000 + 200'000);
      TkvBlockHandle again = bm_->GetBlock(*file_, 2, nullptr, false);
      ByteAt(nullptr, next++);
    }
    if (c.at > 0) {
      clock_.SetTick(1'000 + c.at);
      ByteAt(nullptr, next++);
    }
    if (temp) {
      // A memory-only page gives way by moving to temporary storage; it
      // stays bound and reads back as it was.
      EXPECT_EQ(bm_->Stats().movedOut > movedOut, c.givesWay);
      if (held) held.Release();
      EXPECT_EQ(bm_->GetBlock(*tempFile, tempBlock, nullptr, false).data()[100], std::byte{0x77});
      if (c.kind == Kind::TempModified) {
        EXPECT_EQ(bm_->GetBlock(*tempFile, tempBlock, &tempTxn, false).data()[100], std::byte{0xEE});
        bm_->Rollback(tempTxn);
      }
      continue;
    }
    EXPECT_EQ(!bm_->IsCached(*file_, block), c.givesWay);
    if (held) {
      // The late holder still reads the image it was given.
      EXPECT_EQ(held.data()[100], std::byte{2});
      held.Release();
    }
    if (c.kind == Kind::Modified) {
      EXPECT_EQ(ByteAt(&txn, 2), std::byte{0xEE});
      EXPECT_EQ(ByteAt(nullptr, 2), std::byte{2});
      bm_->Rollback(txn);
    }
    EXPECT_EQ(ByteAt(nullptr, 2), std::byte{2});
    if (txn.Active()) bm_->Commit(txn);  // nothing changed; trims
    EXPECT_LE(bm_->RAMInUse(), bm_->MaxRAMBytes());
  }
}

// A hit marks its page instead of moving it; the walk moves a marked page
// to the newest end when it reaches it, so the page gives way after the
// pages not used since, as with a move on every hit.
TEST_F(BufferEvictionTest, APageHitSinceTheWalkCameByGivesWayAfterTheOthers) {
  Open();
  for (std::uint32_t block = 2; block < 6; ++block) ByteAt(nullptr, block);
  FillUp();
  ByteAt(nullptr, 2);  // hit: 2 is now the most recently used
  ByteAt(nullptr, 10);
  EXPECT_TRUE(bm_->IsCached(*file_, 2));
  EXPECT_FALSE(bm_->IsCached(*file_, 3));
  ByteAt(nullptr, 11);
  ByteAt(nullptr, 12);
  EXPECT_TRUE(bm_->IsCached(*file_, 2));
  EXPECT_FALSE(bm_->IsCached(*file_, 5));
  ByteAt(nullptr, 13);  // 2 is the oldest left that was not used since
  EXPECT_FALSE(bm_->IsCached(*file_, 2));
  EXPECT_TRUE(bm_->IsCached(*file_, 10));
}

// The cliff of a large one-transaction load, counted: with room for a few
// pages only, every request of a page walks the eviction order, and the
// pages it looks at stay few however many modified pages the transaction
// holds (they are not in the order at all).
TEST_F(BufferEvictionTest, APageRequestLooksAtFewPagesHoweverLargeTheTransaction) {
  Open();
  for (std::uint32_t block = 2; block < 10; ++block) ByteAt(nullptr, block);
  FillUp();
  // Two pages held for the whole load: the walk passes them every time.
  TkvBlockHandle held1 = bm_->GetBlock(*file_, 3, nullptr, false);
  TkvBlockHandle held2 = bm_->GetBlock(*file_, 4, nullptr, false);
  TkvBlockTransaction txn(20);
  std::uint64_t requests = 0;
  std::uint64_t mostPerRequest = 0;
  for (std::uint32_t i = 0; i < 6'000; ++i) {
    const std::uint64_t before = bm_->Stats().examined;
    TkvBlockHandle block = NewBlock(*bm_, *file_, txn);
    block.data()[100] = std::byte{0x55};
    block.Release();
    // A committed block read between the additions, as an index lookup of
    // the load would.
    ByteAt(nullptr, 2 + i % kBlocks);
    mostPerRequest = std::max(mostPerRequest, bm_->Stats().examined - before);
    ++requests;
    if (i == 100) {
      EXPECT_LE(mostPerRequest, 8u);
    }
  }
  EXPECT_GE(txn.PageCount(), 6'000u);
  EXPECT_LE(mostPerRequest, 8u) << "over " << requests << " requests";
  EXPECT_GT(bm_->RAMInUse(), 6'000u * 4096);  // the transaction's images stay in memory
  held1.Release();
  held2.Release();
  bm_->Commit(txn);
  // The committed pages rejoin the eviction order, and the trim after the
  // commit brings memory back within the limit.
  EXPECT_LE(bm_->RAMInUse(), bm_->MaxRAMBytes());
  Open();
  EXPECT_EQ(ByteAt(nullptr, 2 + kBlocks + 5'999), std::byte{0x55});
}

// Trim after commit and after rollback stays within the limit, also when a
// reader held a block the commit replaced (its old image retired until the
// release) and the committed pages went back into the eviction order.
TEST_F(BufferEvictionTest, TrimAfterCommitAndRollbackStaysWithinTheLimit) {
  Open();
  bm_->SetMaxRAMBytes(12 * 4096);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TkvBlockHandle reader = bm_->GetBlock(*file_, 5, nullptr, false);
    const std::byte seen = reader.data()[100];
    {
      TkvBlockTransaction txn(30 + 2 * round);
      for (std::uint32_t block = 2; block < 2 + kBlocks; ++block) {
        bm_->GetBlock(*file_, block, &txn, true).data()[100] = static_cast<std::byte>(block + round + 1);
      }
      EXPECT_GT(bm_->RAMInUse(), 12u * 4096);
      bm_->Commit(txn);
    }
    EXPECT_EQ(reader.data()[100], seen);  // the retired image, until the release
    reader.Release();
    {
      TkvBlockTransaction txn(31 + 2 * round);
      for (std::uint32_t block = 2; block < 2 + kBlocks; ++block) {
        bm_->GetBlock(*file_, block, &txn, true).data()[100] = std::byte{0};
      }
      bm_->Rollback(txn);
    }
    EXPECT_LE(bm_->RAMInUse(), 12u * 4096);
    for (std::uint32_t block = 2; block < 2 + kBlocks; ++block) {
      ASSERT_EQ(ByteAt(nullptr, block), static_cast<std::byte>(block + round + 1));
    }
  }
}

}  // namespace
}  // namespace tabulon

namespace tabulon {
namespace {

// Readers of committed blocks, which take no lock on a hit, against a
// writer that commits new images and a cache so small that pages give way
// and are reused all the time: every image a reader gets is one committed
// image of its block, whole (a page reused under a reader, or an image
// freed under it, would show another block's bytes or the fill), and two
// blocks read in one step under the commit portal answer one commit.
TEST_F(BufferEvictionTest, LookupsWithoutThePadlockRaceEvictionAndCommits) {
  Open();
  bm_->SetMaxRAMBytes(12 * 4096);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<int> failures{0};
  auto reader = [&](unsigned seed) {
    std::uint32_t x = seed;
    while (!stop.load()) {
      x = x * 1103515245u + 12345u;
      const std::uint32_t block = 2 + (x >> 8) % kBlocks;
      TkvBlockHandle handle = bm_->GetBlock(*file_, block, nullptr, false);
      TkvBlockHandle other = bm_->GetBlock(*file_, 2 + (block + 7) % kBlocks, nullptr, false);
      const std::byte* image = handle.data();
      // Offset 100 holds the block number; bytes 101 to 300 hold the
      // writer's round, all alike.
      bool whole = image[100] == static_cast<std::byte>(block) && handle.Block() == block;
      for (int pass = 0; pass < 3 && whole; ++pass) {
        // Read again a little later: the image must not change under its holder.
        for (int i = 102; i <= 300 && whole; ++i) whole = image[i] == image[101];
        std::this_thread::yield();
      }
      // The block's number as BlockLSN answers it only grows (each commit
      // stamps a higher one) and is never below the image already held.
      const std::uint32_t lsn = bm_->BlockLSN(*file_, block, nullptr);
      if (handle.Lsn() != LoadU32(image + kBlkLsn) || lsn < handle.Lsn()) whole = false;
      if (!whole) failures.fetch_add(1);
      handle.Release();
      other.Release();
      {
        // One step under the commit portal: blocks b and b + 20, which
        // every commit changes together, answer the same commit.
        TkvPortalReadLock step(bm_->CommitPortal());
        const std::uint32_t low = 2 + (x >> 4) % (kBlocks / 2);
        TkvBlockHandle first = bm_->GetBlock(*file_, low, nullptr, false);
        TkvBlockHandle second = bm_->GetBlock(*file_, low + kBlocks / 2, nullptr, false);
        if (first.data()[101] != second.data()[101] || first.Lsn() != second.Lsn()) failures.fetch_add(1);
      }
      reads.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back(reader, 17 + t);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  std::uint32_t round = 0;
  while (std::chrono::steady_clock::now() < deadline && round < 3'000) {
    ++round;
    TkvBlockTransaction txn(100 + round);
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::uint32_t low = 2 + (round * 7 + k * 5) % (kBlocks / 2);
      for (const std::uint32_t block : {low, low + kBlocks / 2}) {
        TkvBlockHandle handle = bm_->GetBlock(*file_, block, &txn, true);
        std::memset(handle.data() + 101, static_cast<int>(round & 0xFF), 200);
      }
    }
    bm_->Commit(txn);
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_GT(round, 10u);
  EXPECT_GT(bm_->Stats().evictions, 0u);
  TkvBlockTransaction last(1);
  bm_->Commit(last);  // trims, with nothing held any more
  EXPECT_LE(bm_->RAMInUse(), 12u * 4096);
}

}  // namespace
}  // namespace tabulon
