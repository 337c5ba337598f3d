// The fixture of the crash-point tests: one fail-safe transaction that
// inserts enough rows to add blocks, updates and deletes rows of a table
// with an index file, and builds a new table; its commit killed at any of
// its I/O operations; and recovery run, or killed and run again, over the
// folder the crash left.
//
// The oracle: the tables are byte-equal to the state after the transaction
// when the commit returned, or a complete journal existed and the policy
// was commit, or the journal's state-0 rewrite had happened; byte-equal to
// the state before it otherwise; and the checker finds nothing.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "txn_test_util.h"

namespace tabulon::test {

class CrashPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.str();
    BuildSongs(folder_, 150);
    before_ = TakeSnapshot(folder_);
    initial_ = TakeSnapshot(folder_, false);

    // A clean run gives the after-state and the commit's operations.
    os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
    {
      TestWorld world(fault, folder_);
      TkvSrTransaction& txn = StartWork(world, true);
      ASSERT_GT(txn.BytesAdded(), 0u);
      const std::uint64_t base = fault.OperationCount();
      ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
      const CommitOperations ops = CountCommitOperations(fault, base);
      commitOps_ = ops.count;
      state1Op_ = ops.state1;
      state0Op_ = ops.state0;
      ASSERT_EQ(ops.stateWrites, 2);
    }
    after_ = TakeSnapshot(folder_);
    ASSERT_THAT(CheckFolder(folder_), ::testing::IsEmpty());
    ASSERT_NE(after_, before_);
    RestoreSnapshot(folder_, initial_);
  }

  // Opens the world, starts the transaction and does its work.
  static TkvSrTransaction& StartWork(TestWorld& world, bool failSafe) {
    world.tm.Open();
    world.OpenSongs();
    TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, failSafe, false);
    DoWork(world, txn);
    return txn;
  }

  // The transaction's work.
  static void DoWork(TestWorld& world, TkvSrTransaction& t) {
    TkvBlockTransaction& txn = t.Block();
    InsertSongs(*world.songs, txn, 1000, 120, "New");
    const std::vector<std::uint64_t> refs = References(*world.songs, &txn);
    const TkvDataDictionary& d = world.songs->Dictionary();
    Bytes record(world.songs->RecordLength());
    for (int i = 5; i < 15; ++i) {
      world.songs->ReadRecord(&txn, refs[static_cast<std::size_t>(i)], record);
      Bytes changed = SongRecord(d, SongId(d, record), "Changed " + std::to_string(i), "Someone", 2024);
      ASSERT_TRUE(world.songs->UpdateRecord(txn, refs[static_cast<std::size_t>(i)], changed).ok());
    }
    for (int i = 20; i < 30; ++i) world.songs->DeleteRecord(txn, refs[static_cast<std::size_t>(i)]);
    const TkvDataDictionary fresh = SongDictionary("Fresh", true);
    world.fresh = TkvTableStore::Create(world.bm, world.folder, fresh, txn, false, world.fs);
    for (const std::string& name : TkvTableStore::FileNames(world.folder, fresh)) t.NoteCreatedFile(name);
    InsertSongs(*world.fresh, txn, 0, 5, "Fresh");
  }

  // Runs the transaction over fs with fault armed at commit operation n
  // (0: none); answers the commit's answer.
  TkvTxnCommitAnswer RunCommit(os::TkvFaultFileSystem& fault, std::uint64_t n, os::TkvFault kind,
                               TkvTxnSettings settings = {}, bool failSafe = true) {
    TestWorld world(fault, folder_, settings);
    TkvSrTransaction& txn = StartWork(world, failSafe);
    if (n > 0) fault.InjectFault(fault.OperationCount() + n, kind);
    return world.tm.CommitTransaction(txn.Id());
  }

  TkvFolderRecovery Recover(TkvRecoveryPolicy policy, os::TkvFileSystem& fs = os::TkvFileSystem::Default()) {
    TkvRecoveryEngine engine(fs, policy, nullptr, false);
    return engine.RecoverFolder({"", folder_});
  }

  bool ExpectAfter(std::uint64_t killAt, bool returned, TkvRecoveryPolicy policy) const {
    return returned || (state1Op_ < killAt && policy == TkvRecoveryPolicy::Commit) || state0Op_ < killAt;
  }

  void ExpectState(bool after, const std::string& context) {
    const Snapshot now = TakeSnapshot(folder_);
    if (after) {
      EXPECT_TRUE(now == after_) << context << ": not the after-state: " << Difference(now, after_);
    } else {
      EXPECT_TRUE(MatchesBefore(now, before_)) << context << ": not the before-state: " << Difference(now, before_);
    }
    EXPECT_THAT(CheckFolder(folder_), ::testing::IsEmpty()) << context;
    EXPECT_THAT(JournalsIn(folder_), ::testing::IsEmpty()) << context;
  }

  static bool HasCompleteJournal(const Snapshot& files) {
    for (const auto& [name, bytes] : files) {
      if (IsJournalFileName(name) && bytes.size() >= 8 && LoadU32(bytes.data() + 4) == kJournalComplete) return true;
    }
    return false;
  }

  // The crashed folder (every file) left by killing the transaction's commit
  // at operation n, and whether the commit had returned.
  Snapshot CrashCommitAt(std::uint64_t n, bool& returned) {
    RestoreSnapshot(folder_, initial_);
    {
      os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
      returned = RunCommit(fault, n, os::TkvFault::Kill).result == 0;
    }
    return TakeSnapshot(folder_, false);
  }

  // Counted operations of one recovery of the folder as it is now.
  std::uint64_t RecoveryOperations(TkvRecoveryPolicy policy) {
    os::TkvFaultFileSystem counter(os::TkvFileSystem::Default());
    Recover(policy, counter);
    return counter.OperationCount();
  }

  // Puts the folder to start, runs recovery killed at its operation m and
  // answers the folder it leaves (every file).
  Snapshot RecoveryKilledAt(const Snapshot& start, TkvRecoveryPolicy policy, std::uint64_t m) {
    RestoreSnapshot(folder_, start);
    {
      os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
      fault.InjectFault(m, os::TkvFault::Kill);
      Recover(policy, fault);
    }
    return TakeSnapshot(folder_, false);
  }

  // From the crashed folder, recovery dies at each of its operations in
  // turn and then runs again to the end; every run must reach the expected
  // state, clean and without a journal. Answers the number of kills.
  int KillRecoveryAtEveryOperation(const Snapshot& crashed, TkvRecoveryPolicy policy, bool after,
                                   const std::string& context) {
    RestoreSnapshot(folder_, crashed);
    const std::uint64_t ops = RecoveryOperations(policy);
    EXPECT_GT(ops, 0u) << context;
    int kills = 0;
    for (std::uint64_t m = 1; m <= ops; ++m) {
      RecoveryKilledAt(crashed, policy, m);
      const TkvFolderRecovery report = Recover(policy);
      const std::string where = context + ", recovery killed at " + std::to_string(m) + " of " + std::to_string(ops);
      EXPECT_FALSE(report.fenced) << where << ": " << report.fenceReason;
      ExpectState(after, where);
      ++kills;
      if (::testing::Test::HasFailure()) break;
    }
    return kills;
  }

  TempDir dir_;
  std::string folder_;
  Snapshot initial_;  // every file before the transaction
  Snapshot before_;   // the tables before it
  Snapshot after_;    // the tables after it
  std::uint64_t commitOps_ = 0;
  std::uint64_t state1Op_ = 0;  // the commit operation writing state 1, and state 0
  std::uint64_t state0Op_ = 0;
};

}  // namespace tabulon::test
