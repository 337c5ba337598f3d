// Crash safety of journaled commits, proven at every I/O operation of one
// fail-safe transaction and of the close after it (the fixture's, see
// crash_point_fixture.h): killed, cut short by a power loss on a lazy disk,
// or refused by a short write, a full disk or an I/O error; then recovered
// with each policy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/result_codes.h"
#include "crash_point_fixture.h"

namespace tabulon::test {
namespace {

using ::testing::IsEmpty;

TEST_F(CrashPointTest, KillAtEveryCommitAndCloseOperationThenRecoverWithEachPolicy) {
  const auto policies = {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback, TkvRecoveryPolicy::Keep};
  int recoveryKills = 0;
  int kept = 0;
  // The range runs on through the operations of the close, which happen when RunCommit destroys
  // its world, and one round beyond them.
  for (std::uint64_t n = 1; n <= commitOps_ + closeOps_ + 1; ++n) {
    RestoreSnapshot(folder_, initial_);
    bool returned = false;
    {
      os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
      returned = RunCommit(fault, n, os::TkvFault::Kill).result == 0;
    }
    // A kill inside the commit must not be answered with success, while one that falls in the
    // close comes after the answer was given.
    EXPECT_EQ(returned, n > commitOps_) << n;
    const Snapshot crashed = TakeSnapshot(folder_, false);
    for (TkvRecoveryPolicy policy : policies) {
      const std::string context =
          "kill at operation " + std::to_string(n) + ", policy " + std::string(RecoveryPolicyName(policy));
      RestoreSnapshot(folder_, crashed);
      const TkvFolderRecovery report = Recover(policy);
      // Where KeepKeeps is false, the Keep policy goes through the same checks as the other two.
      if (policy == TkvRecoveryPolicy::Keep && KeepKeeps(n, returned)) {
        // Kept: nothing applied, the folder refuses writes, and a later
        // recovery with another policy settles it.
        ++kept;
        EXPECT_TRUE(report.fenced) << context;
        // Compares every file, journals included, so this recovery must have written nothing at
        // all.
        EXPECT_TRUE(TakeSnapshot(folder_, false) == crashed) << context;
        // Runs on the kept folder without restoring it, which shows that refusing to decide did
        // not spoil the journal for a later decision.
        const TkvFolderRecovery later = Recover(TkvRecoveryPolicy::Rollback);
        EXPECT_FALSE(later.fenced) << context << ": " << later.fenceReason;
        ExpectState(false, context + ", then rolled back");
        continue;
      }
      EXPECT_FALSE(report.fenced) << context << ": " << report.fenceReason;
      ExpectState(ExpectAfter(n, returned, policy), context);
      if (policy == TkvRecoveryPolicy::Keep) continue;

      // Recovery itself dies at each of its operations, then runs again: at
      // three crash points that leave a valid journal (just written, half
      // the tables written, all of them written).
      if (n != journalWriteOp_ + 1 && n != (firstTableWriteOp_ + lastTableWriteOp_) / 2 &&
          n != lastTableWriteOp_ + 1) {
        continue;
      }
      // Reached for three values of n only, and only under Commit and Rollback. If the first table
      // write is operation 10 and the last is 21, the middle point is 31 / 2 = 15.
      RestoreSnapshot(folder_, crashed);
      EXPECT_TRUE(HasValidJournal()) << context;
      os::TkvFaultFileSystem counter(os::TkvFileSystem::Default());
      // A full recovery run just to count its operations. It settles the folder, so the loop below
      // restores the crash each time.
      Recover(policy, counter);
      const std::uint64_t recoveryOps = counter.OperationCount();
      ASSERT_GT(recoveryOps, 2u);
      for (std::uint64_t m = 1; m <= recoveryOps; ++m) {
        RestoreSnapshot(folder_, crashed);
        {
          os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
          fault.InjectFault(m, os::TkvFault::Kill);
          Recover(policy, fault);
        }
        // The second recovery finds whatever the killed one left behind, and must reach the same
        // state as a recovery that was never interrupted.
        Recover(policy);
        ExpectState(ExpectAfter(n, returned, policy), context + ", recovery killed at " + std::to_string(m));
        ++recoveryKills;
      }
    }
    if (HasFailure()) break;
  }
  RecordProperty("commit_operations", static_cast<int>(commitOps_));
  RecordProperty("recovery_kills", recoveryKills);
  // Both counters guard against a pass in which the inner checks were never reached.
  EXPECT_GT(recoveryKills, 0);
  EXPECT_GT(kept, 0);
}

TEST_F(CrashPointTest, PowerLossOnALazyDiskKeepsEveryReturnedCommit) {
  int returnedCount = 0;
  for (std::uint64_t n = 1; n <= commitOps_ + closeOps_ + 1; ++n) {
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
        // Without an answer the commit may have happened or not, so either state will do, but
        // nothing in between.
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

TEST_F(CrashPointTest, AJournalWriteTornByAPowerLossIsNeverApplied) {
  // The power goes while the journal's sync is under way: its one write is
  // not durable, and the lazy disk keeps a random part of its sectors.
  int torn = 0;
  // Each seed keeps a different part of the unsynced sectors, so one seed may lose the whole
  // write, another tear it and another keep it whole.
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    RestoreSnapshot(folder_, initial_);
    const std::string context = "seed " + std::to_string(seed);
    os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
    fault.SetLazyDisk(true);
    // The operation after the journal write is its sync. Killed there, the commit must not report
    // success.
    EXPECT_NE(RunCommit(fault, journalWriteOp_ + 1, os::TkvFault::Kill).result, 0) << context;
    ASSERT_TRUE(fault.PowerLoss(os::TkvPowerLossMode::Tear, seed).ok()) << context;
    fault.SetLazyDisk(false);
    const std::vector<std::string> journals = JournalsIn(folder_);
    ASSERT_EQ(journals.size(), 1u) << context;
    // Held in memory because recovery removes the journal, and the second policy needs the same
    // bytes again.
    const Bytes journal = ReadFileBytes(folder_ + "/" + journals[0]);
    const bool valid = JournalIsValid(folder_ + "/" + journals[0]);
    // Torn means that the state field claims a checksummed journal but the validity check fails. A
    // journal whose state field itself was lost is not counted as torn.
    const bool isTorn = JournalState(journal) == kJournalChecksummed && !valid;
    for (TkvRecoveryPolicy policy : {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback}) {
      // Only the journal is put back, not the tables. After a valid journal was redone under
      // Commit, the Rollback round therefore starts from the after-state and has to undo it.
      WriteFileBytes(folder_ + "/" + journals[0], journal);
      const TkvFolderRecovery report = Recover(policy);
      EXPECT_FALSE(report.fenced) << context << ": " << report.fenceReason;
      ASSERT_EQ(report.journals.size(), 1u) << context;
      if (isTorn) {
        EXPECT_EQ(report.journals[0].action, TkvJournalAction::Discarded) << context;
        EXPECT_EQ(report.journals[0].blocks, 0u) << context;
      }
      // Torn, nothing of it counts; whole, the commit may be redone.
      ExpectState(valid && policy == TkvRecoveryPolicy::Commit, context);
    }
    if (isTorn) ++torn;
    if (HasFailure()) break;
  }
  // At least one seed must give a real tear, or the discard checks above prove nothing.
  EXPECT_GT(torn, 0);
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
        TkvSrTransaction& txn = StartWork(world, true);
        fault.InjectFault(fault.OperationCount() + n, kind);
        const TkvTxnCommitAnswer answer = world.tm.CommitTransaction(txn.Id());
        // Three outcomes are possible: the commit succeeds despite the fault, it is refused with
        // the transaction still open, or it fails and fences the folder. Only the second can be
        // retried here; the third is left to recovery.
        if (answer.result != 0 && !answer.ended && !world.tm.Fenced()) {
          // Refused before any table write: nothing changed, and the same
          // transaction commits on a second try.
          if (kind != os::TkvFault::IoError) {
            // A short write is answered like a full disk. An I/O error may carry another code, so
            // it is left out.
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
      // No outcome may lose the transaction: it was committed at once, committed on the retry, or
      // is completed from the journal by this recovery.
      ExpectState(true, context);
      if (HasFailure()) return;
    }
  }
}

TEST_F(CrashPointTest, WithoutAJournalAFailedTableWriteIsPutBackAndAnswered183) {
  TkvTxnSettings settings;
  // Goes together with a transaction that is not fail-safe, so that the commit writes no journal;
  // the loop over the operations below checks this.
  settings.journalEveryCommit = false;
  std::uint64_t ops = 0;
  {
    os::TkvFaultFileSystem counter(os::TkvFileSystem::Default());
    TestWorld world(counter, folder_, settings);
    TkvSrTransaction& txn = StartWork(world, false);
    const std::uint64_t base = counter.OperationCount();
    ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
    // Taken before the world closes, so that operations of the close are not counted as places for
    // a fault.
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
    TkvSrTransaction& txn = StartWork(world, false);
    const std::uint64_t base = fault.OperationCount();
    fault.InjectFault(base + n, os::TkvFault::ShortWrite);
    const TkvTxnCommitAnswer answer = world.tm.CommitTransaction(txn.Id());
    if (answer.result == result::WriteFailure) ++answered183;
    EXPECT_NE(answer.result, 0) << context;
    // With no journal to recover from, the commit has to restore the tables itself, and having
    // done so it leaves the folder open for writing.
    EXPECT_FALSE(world.tm.Fenced()) << context;
    // Checked with the world still open and no recovery run, so the tables must have been put back
    // before the commit answered.
    EXPECT_TRUE(MatchesBefore(TakeSnapshot(folder_), before_)) << context;
    fault.ClearFault();
    EXPECT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0) << context;
    // Both tables are closed before the comparison because after_ was also taken from a folder
    // with its tables closed.
    world.fresh.reset();
    world.songs.reset();
    EXPECT_TRUE(TakeSnapshot(folder_) == after_) << context << Difference(TakeSnapshot(folder_), after_);
    if (HasFailure()) return;
  }
  // Failures may carry other codes depending on the operation hit, so only one WriteFailure among
  // them is required.
  EXPECT_GT(answered183, 0);
}

}  // namespace
}  // namespace tabulon::test
