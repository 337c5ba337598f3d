// Group commit: journaled commits of one folder that arrive while a journal
// write is in flight share the next write and sync. Each committer inserts
// rows into its own table of the folder; the first journal sync is held
// until every committer waits, so they form one group. Killed at each I/O
// operation (the commits and the close after them) and recovered with each
// policy, or cut short by a power loss on a lazy disk: every table is
// byte-equal to its state before or after its transaction, after it when
// its commit returned, and the checker is clean.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gate_file_system.h"
#include "support/temp_dir.h"
#include "txn_test_util.h"

namespace tabulon::test {
namespace {

using ::testing::IsEmpty;

std::string TableName(int i) { return "Group" + std::to_string(i); }

// The files of table i in a snapshot.
Snapshot TableFiles(const Snapshot& all, int i) {
  Snapshot files;
  for (const auto& [name, bytes] : all) {
    if (name.rfind(TableName(i) + ".", 0) == 0) files[name] = bytes;
  }
  return files;
}

// Committers, and the share of the crash points a test takes: point n
// belongs to shard (n - 1) mod shards, so that ctest spreads the eight
// committers' sweep over the cores.
struct GroupCase {
  int committers;
  int shard;
  int shards;
};

std::ostream& operator<<(std::ostream& out, const GroupCase& c) {
  return out << c.committers << " committers, shard " << c.shard << " of " << c.shards;
}

class GroupCommitTest : public ::testing::TestWithParam<GroupCase> {
 protected:
  void SetUp() override {
    committers_ = GetParam().committers;
    shard_ = static_cast<std::uint64_t>(GetParam().shard);
    shards_ = static_cast<std::uint64_t>(GetParam().shards);
    folder_ = dir_.str();
    for (int i = 0; i < committers_; ++i) BuildSongs(folder_, 20, false, TableName(i));
    initial_ = TakeSnapshot(folder_, false);
    before_ = TakeSnapshot(folder_);
    ASSERT_THAT(CheckFolder(folder_), IsEmpty());
    os::TkvFaultFileSystem counter(os::TkvFileSystem::Default());
    const Outcome clean = Run(counter, 0);
    ops_ = counter.OperationCount() - clean.base;
    for (int i = 0; i < committers_; ++i) ASSERT_TRUE(clean.returned[static_cast<std::size_t>(i)]) << i;
    // One journal write made every commit durable.
    ASSERT_EQ(clean.stats.commits, static_cast<std::uint64_t>(committers_));
    ASSERT_EQ(clean.stats.writes, 1u);
    after_ = TakeSnapshot(folder_);
    ASSERT_THAT(CheckFolder(folder_), IsEmpty());
    ASSERT_THAT(JournalsIn(folder_), IsEmpty());
    RestoreSnapshot(folder_, initial_);
  }

  struct Outcome {
    // One element per committer, each written by its own thread (not a
    // vector<bool>, whose bits share words).
    std::vector<char> returned;
    TkvJournalStats stats;
    std::uint64_t base = 0;  // counted operations before the commits
  };

  // Every committer inserts rows into its table and commits at once; with
  // killAt the disk dies at that counted operation (from the commits on).
  Outcome Run(os::TkvFaultFileSystem& fault, std::uint64_t killAt) {
    Outcome outcome;
    outcome.returned.assign(static_cast<std::size_t>(committers_), false);
    GateFileSystem gate(fault, ".KV$");
    TestWorld world(gate, folder_);
    world.tm.Open();
    std::vector<std::unique_ptr<TkvTableStore>> tables;
    for (int i = 0; i < committers_; ++i) {
      tables.push_back(TkvTableStore::Open(world.bm, folder_, TableName(i), TkvOpenMode::ReadWrite,
                                           TkvShareMode::Exclusive, gate));
    }
    std::vector<int> databases(static_cast<std::size_t>(committers_));
    std::vector<TkvSrTransaction*> txns;
    for (int i = 0; i < committers_; ++i) {
      TkvSrTransaction& txn = world.tm.StartTransaction(&databases[static_cast<std::size_t>(i)], true, false);
      InsertSongs(*tables[static_cast<std::size_t>(i)], txn.Block(), 1000, 5, "Grouped");
      txns.push_back(&txn);
    }
    gate.Arm();
    outcome.base = fault.OperationCount();
    if (killAt > 0) fault.InjectFault(outcome.base + killAt, os::TkvFault::Kill);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < committers_; ++i) {
      threads.emplace_back([&, i] {
        const std::uint32_t id = txns[static_cast<std::size_t>(i)]->Id();
        const TkvTxnCommitAnswer answer = world.tm.CommitTransaction(id);
        outcome.returned[static_cast<std::size_t>(i)] = answer.result == 0;
        if (!answer.ended) world.tm.RollbackTransaction(id);
        ++done;
      });
    }
    // The first journal sync waits until every committer waits for the
    // journal write (or nothing will reach it).
    if (gate.WaitUntilHeld([&] { return done.load() == committers_; })) {
      const auto limit = std::chrono::steady_clock::now() + GateFileSystem::kLongest;
      while (world.tm.JournalStats().queued < static_cast<std::uint64_t>(committers_) &&
             done.load() < committers_ - 1 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    gate.Resume();
    for (std::thread& thread : threads) thread.join();
    outcome.stats = world.tm.JournalStats();
    tables.clear();
    return outcome;
  }

  TkvFolderRecovery Recover(TkvRecoveryPolicy policy) {
    TkvRecoveryEngine engine(os::TkvFileSystem::Default(), policy, nullptr, false);
    return engine.RecoverFolder({"", folder_});
  }

  // Every table before or after its transaction (after when it returned),
  // no journal left. Both states were checked clean, so a table byte-equal
  // to one of them is clean; the checker runs again only to explain a
  // difference.
  void ExpectEachBeforeOrAfter(const std::vector<char>& returned, const std::string& context) {
    const Snapshot now = TakeSnapshot(folder_);
    const bool failedBefore = HasFailure();
    for (int i = 0; i < committers_; ++i) {
      const Snapshot mine = TableFiles(now, i);
      const Snapshot after = TableFiles(after_, i);
      const Snapshot before = TableFiles(before_, i);
      if (returned[static_cast<std::size_t>(i)]) {
        EXPECT_TRUE(mine == after) << context << ", table " << i << ": a returned commit was lost: "
                                   << Difference(mine, after);
      } else {
        EXPECT_TRUE(mine == after || mine == before)
            << context << ", table " << i << ": neither state: " << Difference(mine, before);
      }
    }
    if (!failedBefore && HasFailure()) {
      EXPECT_THAT(CheckFolder(folder_), IsEmpty()) << context;
    }
    EXPECT_THAT(JournalsIn(folder_), IsEmpty()) << context;
  }

  int committers_ = 0;
  std::uint64_t shard_ = 0;
  std::uint64_t shards_ = 1;
  TempDir dir_;
  std::string folder_;
  Snapshot initial_;
  Snapshot before_;
  Snapshot after_;
  std::uint64_t ops_ = 0;
};

TEST_P(GroupCommitTest, KilledAtEachOperationEveryTableIsBeforeOrAfterUnderEachPolicy) {
  int kept = 0;
  for (std::uint64_t n = 1 + shard_; n <= ops_ + 1; n += shards_) {
    RestoreSnapshot(folder_, initial_);
    std::vector<char> returned;
    {
      os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
      returned = Run(fault, n).returned;
    }
    const Snapshot crashed = TakeSnapshot(folder_, false);
    for (TkvRecoveryPolicy policy : {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback, TkvRecoveryPolicy::Keep}) {
      const std::string context =
          "kill at operation " + std::to_string(n) + ", policy " + std::string(RecoveryPolicyName(policy));
      RestoreSnapshot(folder_, crashed);
      TkvFolderRecovery report = Recover(policy);
      if (policy == TkvRecoveryPolicy::Keep && report.fenced) {
        // Something to apply: kept untouched until another policy runs.
        ++kept;
        EXPECT_TRUE(TakeSnapshot(folder_, false) == crashed) << context;
        report = Recover(TkvRecoveryPolicy::Rollback);
      }
      EXPECT_FALSE(report.fenced) << context << ": " << report.fenceReason;
      ExpectEachBeforeOrAfter(returned, context);
    }
    if (HasFailure()) break;
  }
  if (shards_ == 1) {
    EXPECT_GT(kept, 0);
  }
}

TEST_P(GroupCommitTest, APowerLossOnALazyDiskKeepsEveryReturnedCommit) {
  int returnedCount = 0;
  for (std::uint64_t n = 1 + shard_; n <= ops_ + 1; n += shards_) {
    for (auto mode : {os::TkvPowerLossMode::Drop, os::TkvPowerLossMode::Tear}) {
      RestoreSnapshot(folder_, initial_);
      const std::string context = "power lost at operation " + std::to_string(n) +
                                  (mode == os::TkvPowerLossMode::Drop ? " (drop)" : " (tear)");
      os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
      fault.SetLazyDisk(true);
      const std::vector<char> returned = Run(fault, n).returned;
      ASSERT_TRUE(fault.PowerLoss(mode, n * 7919).ok()) << context;
      fault.SetLazyDisk(false);
      for (bool r : returned) returnedCount += r ? 1 : 0;
      const TkvFolderRecovery report = Recover(TkvRecoveryPolicy::Commit);
      EXPECT_FALSE(report.fenced) << context << ": " << report.fenceReason;
      ExpectEachBeforeOrAfter(returned, context);
    }
    if (HasFailure()) break;
  }
  if (shards_ == 1) {
    EXPECT_GT(returnedCount, 0);
  }
}

// Commits write their table blocks without the buffer manager's padlock,
// several at once, and scrambled tables are scrambled block by block on the
// way: what one commit scrambles must never reach another commit's file.
// Threads commit rows into scrambled tables of their own, some commits
// journaled (grouped), most not; reopened from disk, every table holds all
// its rows and the checker is clean.
TEST(ConcurrentCommitTest, CommitsToScrambledTablesAtOnceReachTheDiskIntact) {
  constexpr int kTables = 8;
  constexpr int kCommits = 60;
  constexpr int kRows = 3;
  TempDir dir;
  const std::string folder = dir.str();
  for (int i = 0; i < kTables; ++i) BuildSongs(folder, 5, true, TableName(i));
  {
    TkvTxnSettings settings;
    settings.journalEveryCommit = false;
    TestWorld world(os::TkvFileSystem::Default(), folder, settings);
    world.tm.Open();
    std::vector<std::unique_ptr<TkvTableStore>> tables;
    for (int i = 0; i < kTables; ++i) {
      tables.push_back(TkvTableStore::Open(world.bm, folder, TableName(i), TkvOpenMode::ReadWrite,
                                           TkvShareMode::Exclusive, world.fs));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kTables; ++i) {
      threads.emplace_back([&, i] {
        TkvTableStore& table = *tables[static_cast<std::size_t>(i)];
        int database = 0;
        for (int c = 0; c < kCommits; ++c) {
          TkvSrTransaction& txn = world.tm.StartTransaction(&database, c % 4 == 0, false);
          for (int r = 0; r < kRows; ++r) {
            Bytes record = SongRecord(table.Dictionary(), 0, "Row " + std::to_string(c * kRows + r),
                                            "Artist " + std::to_string(i), 1990 + r);
            if (!table.InsertRecord(txn.Block(), record).ok()) ++failures;
          }
          if (world.tm.CommitTransaction(txn.Id()).result != 0) ++failures;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(world.tm.JournalStats().writes, 0u);
    tables.clear();
    world.tm.Close();
  }
  EXPECT_THAT(CheckFolder(folder), IsEmpty());
  TestWorld reopened(os::TkvFileSystem::Default(), folder);
  reopened.tm.Open();
  for (int i = 0; i < kTables; ++i) {
    auto table = TkvTableStore::Open(reopened.bm, folder, TableName(i), TkvOpenMode::ReadOnly,
                                     TkvShareMode::Shared, reopened.fs);
    EXPECT_EQ(table->RecordCount(nullptr), static_cast<std::uint32_t>(5 + kCommits * kRows)) << TableName(i);
  }
}

INSTANTIATE_TEST_SUITE_P(Committers, GroupCommitTest,
                         ::testing::Values(GroupCase{2, 0, 1}, GroupCase{8, 0, 8}, GroupCase{8, 1, 8},
                                           GroupCase{8, 2, 8}, GroupCase{8, 3, 8}, GroupCase{8, 4, 8},
                                           GroupCase{8, 5, 8}, GroupCase{8, 6, 8}, GroupCase{8, 7, 8}),
                         [](const ::testing::TestParamInfo<GroupCase>& info) {
                           return std::to_string(info.param.committers) + "Committers" +
                                  (info.param.shards > 1 ? "Shard" + std::to_string(info.param.shard) : "");
                         });

}  // namespace
}  // namespace tabulon::test
