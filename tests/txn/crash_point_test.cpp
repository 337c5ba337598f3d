// Crash safety of journaled commits, proven at every I/O operation of one
// fail-safe transaction: it inserts enough rows to add blocks, updates and
// deletes rows of a table with an index file, and builds a new table.
//
// The oracle for each run: the tables are byte-equal to the state after the
// transaction when the commit returned, or a complete journal existed and
// the policy was commit, or the journal's state-0 rewrite had happened;
// byte-equal to the state before it otherwise; and the checker finds
// nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/result_codes.h"
#include "support/temp_dir.h"
#include "txn_test_util.h"

namespace tabulon::test {
namespace {

using ::testing::IsEmpty;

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
      world.tm.Open();
      world.OpenSongs();
      TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, true, false);
      DoWork(world, txn);
      ASSERT_GT(txn.BytesAdded(), 0u);
      const std::uint64_t base = fault.OperationCount();
      ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
      commitOps_ = fault.OperationCount() - base;
      int stateWrites = 0;
      for (const auto& op : fault.Operations()) {
        if (op.number <= base || op.number > base + commitOps_) continue;
        if (op.kind == "Write" && IsJournalFileName(os::NameOf(op.path)) && op.offset == 4 && op.length == 4) {
          (stateWrites++ == 0 ? state1Op_ : state0Op_) = op.number - base;
        }
      }
      ASSERT_EQ(stateWrites, 2);
    }
    after_ = TakeSnapshot(folder_);
    ASSERT_THAT(CheckFolder(folder_), IsEmpty());
    ASSERT_NE(after_, before_);
    RestoreSnapshot(folder_, initial_);
  }

  // The fail-safe transaction's work.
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
    world.tm.Open();
    world.OpenSongs();
    TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, failSafe, false);
    DoWork(world, txn);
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
    EXPECT_THAT(CheckFolder(folder_), IsEmpty()) << context;
    EXPECT_THAT(JournalsIn(folder_), IsEmpty()) << context;
  }

  static bool HasCompleteJournal(const Snapshot& files) {
    for (const auto& [name, bytes] : files) {
      if (IsJournalFileName(name) && bytes.size() >= 8 && LoadU32(bytes.data() + 4) == kJournalComplete) return true;
    }
    return false;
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

TEST_F(CrashPointTest, KillAtEveryCommitOperationThenRecoverWithEitherPolicy) {
  const auto policies = {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback};
  int recoveryKills = 0;
  for (std::uint64_t n = 1; n <= commitOps_ + 1; ++n) {
    RestoreSnapshot(folder_, initial_);
    bool returned = false;
    {
      os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
      returned = RunCommit(fault, n, os::TkvFault::Kill).result == 0;
    }
    const Snapshot crashed = TakeSnapshot(folder_, false);
    for (TkvRecoveryPolicy policy : policies) {
      const std::string context =
          "kill at commit operation " + std::to_string(n) + ", policy " + std::string(RecoveryPolicyName(policy));
      const bool after = ExpectAfter(n, returned, policy);
      RestoreSnapshot(folder_, crashed);
      const TkvFolderRecovery report = Recover(policy);
      EXPECT_FALSE(report.fenced) << context << ": " << report.fenceReason;
      ExpectState(after, context);

      // Recovery itself dies at each of its operations, then runs again: at
      // three crash points that leave a complete journal (just complete,
      // half the tables written, all of them written).
      if (n != state1Op_ + 1 && n != (state1Op_ + state0Op_) / 2 && n != state0Op_) continue;
      EXPECT_TRUE(HasCompleteJournal(crashed)) << context;
      RestoreSnapshot(folder_, crashed);
      os::TkvFaultFileSystem counter(os::TkvFileSystem::Default());
      Recover(policy, counter);
      const std::uint64_t recoveryOps = counter.OperationCount();
      ASSERT_GT(recoveryOps, 3u);
      for (std::uint64_t m = 1; m <= recoveryOps; ++m) {
        RestoreSnapshot(folder_, crashed);
        {
          os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
          fault.InjectFault(m, os::TkvFault::Kill);
          Recover(policy, fault);
        }
        Recover(policy);
        ExpectState(after, context + ", recovery killed at " + std::to_string(m));
        ++recoveryKills;
      }
    }
    if (HasFailure()) break;
  }
  RecordProperty("commit_operations", static_cast<int>(commitOps_));
  RecordProperty("recovery_kills", recoveryKills);
  EXPECT_GT(recoveryKills, 0);
}

TEST_F(CrashPointTest, PowerLossOnALazyDiskKeepsEveryReturnedCommit) {
  int returnedCount = 0;
  for (std::uint64_t n = 1; n <= commitOps_ + 1; ++n) {
    for (auto mode : {os::TkvPowerLossMode::Drop, os::TkvPowerLossMode::Tear}) {
      RestoreSnapshot(folder_, initial_);
      const std::string context = "power lost at commit operation " + std::to_string(n) +
                                  (mode == os::TkvPowerLossMode::Drop ? " (drop)" : " (tear)");
      bool returned = false;
      os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
      fault.SetLazyDisk(true);
      returned = RunCommit(fault, n, os::TkvFault::Kill).result == 0;
      ASSERT_TRUE(fault.PowerLoss(mode, n * 7919).ok()) << context;
      fault.SetLazyDisk(false);
      const TkvFolderRecovery report = Recover(TkvRecoveryPolicy::Commit);
      EXPECT_FALSE(report.fenced) << context << ": " << report.fenceReason;
      const Snapshot now = TakeSnapshot(folder_);
      if (returned) {
        ++returnedCount;
        EXPECT_TRUE(now == after_) << context << ": a returned commit was lost: " << Difference(now, after_);
      } else {
        EXPECT_TRUE(now == after_ || MatchesBefore(now, before_))
            << context << ": neither state: " << Difference(now, before_);
      }
      EXPECT_THAT(CheckFolder(folder_), IsEmpty()) << context;
      EXPECT_THAT(JournalsIn(folder_), IsEmpty()) << context;
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(returnedCount, 0);
}

TEST_F(CrashPointTest, ShortWriteNoSpaceAndIoErrorAreAnsweredAndARetrySucceeds) {
  for (auto kind : {os::TkvFault::ShortWrite, os::TkvFault::NoSpace, os::TkvFault::IoError}) {
    for (std::uint64_t n = 1; n <= commitOps_; ++n) {
      RestoreSnapshot(folder_, initial_);
      const std::string context = std::string(kind == os::TkvFault::ShortWrite ? "short write"
                                              : kind == os::TkvFault::NoSpace  ? "ENOSPC"
                                                                               : "EIO") +
                                  " at commit operation " + std::to_string(n);
      os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
      {
        TestWorld world(fault, folder_);
        world.tm.Open();
        world.OpenSongs();
        TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, true, false);
        DoWork(world, txn);
        fault.InjectFault(fault.OperationCount() + n, kind);
        const TkvTxnCommitAnswer answer = world.tm.CommitTransaction(txn.Id());
        if (answer.result != 0 && !answer.ended && !world.tm.Fenced()) {
          // Refused before any table write: nothing changed, and the same
          // transaction commits on a second try.
          if (kind != os::TkvFault::IoError) {
            EXPECT_EQ(answer.result, result::DiskFull) << context;
          }
          EXPECT_TRUE(MatchesBefore(TakeSnapshot(folder_), before_)) << context;
          fault.ClearFault();
          EXPECT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0) << context;
        } else if (answer.result != 0) {
          EXPECT_EQ(answer.result, result::WriteFailure) << context;
          EXPECT_TRUE(world.tm.Fenced()) << context;
        }
      }
      const TkvFolderRecovery report = Recover(TkvRecoveryPolicy::Commit);
      EXPECT_FALSE(report.fenced) << context << ": " << report.fenceReason;
      ExpectState(true, context);
      if (HasFailure()) return;
    }
  }
}

TEST_F(CrashPointTest, WithoutAJournalAFailedTableWriteIsPutBackAndAnswered183) {
  TkvTxnSettings settings;
  settings.journalEveryCommit = false;
  std::uint64_t ops = 0;
  {
    os::TkvFaultFileSystem counter(os::TkvFileSystem::Default());
    TestWorld world(counter, folder_, settings);
    world.tm.Open();
    world.OpenSongs();
    TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
    DoWork(world, txn);
    const std::uint64_t base = counter.OperationCount();
    ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
    ops = counter.OperationCount() - base;
    for (const auto& op : counter.Operations()) {
      if (op.number > base) {
        EXPECT_FALSE(IsJournalFileName(os::NameOf(op.path))) << op.path;
      }
    }
  }
  ASSERT_GT(ops, 0u);
  int answered183 = 0;
  for (std::uint64_t n = 1; n <= ops; ++n) {
    RestoreSnapshot(folder_, initial_);
    const std::string context = "short write at operation " + std::to_string(n) + " of an unjournaled commit";
    os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
    TestWorld world(fault, folder_, settings);
    world.tm.Open();
    world.OpenSongs();
    TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
    DoWork(world, txn);
    const std::uint64_t base = fault.OperationCount();
    fault.InjectFault(base + n, os::TkvFault::ShortWrite);
    const TkvTxnCommitAnswer answer = world.tm.CommitTransaction(txn.Id());
    if (answer.result == result::WriteFailure) ++answered183;
    EXPECT_NE(answer.result, 0) << context;
    EXPECT_FALSE(world.tm.Fenced()) << context;
    EXPECT_TRUE(MatchesBefore(TakeSnapshot(folder_), before_)) << context;
    fault.ClearFault();
    EXPECT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0) << context;
    world.fresh.reset();
    world.songs.reset();
    EXPECT_TRUE(TakeSnapshot(folder_) == after_) << context << Difference(TakeSnapshot(folder_), after_);
    if (HasFailure()) return;
  }
  EXPECT_GT(answered183, 0);
}

}  // namespace
}  // namespace tabulon::test
