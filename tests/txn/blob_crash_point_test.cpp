// Crash safety of BLOB work, as crash_point_fixture.h proves it for
// records: one fail-safe transaction creates, extends, overwrites,
// truncates and deletes BLOBs, adds a file BLOB and deletes a record with
// BLOBs; its commit is killed at each I/O operation, cut short by a power
// loss on a lazy disk, or refused by a full disk or an I/O error; then the
// folder is recovered with either policy. The oracle: the tables byte-equal
// to the state before or after the transaction, the checker clean, every
// BLOB of that state read back by a reader written from the file layout,
// and BLOBs written after recovery never landing on them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "storage/blob_file_reader.h"
#include "storage/blob_test_util.h"
#include "support/temp_dir.h"
#include "txn_test_util.h"

namespace tabulon::test {
namespace {

using ::testing::IsEmpty;

// BLOB number -> what an ordinary BLOB holds, or a file BLOB's name.
using BlobModel = std::map<std::uint64_t, Bytes>;

// The generator is seeded afresh on every call, so asking again for the same size and seed yields
// the same bytes. BuildClips and DoWork rely on that: they write a BLOB from one call and fill the
// model from another.
Bytes Content(std::size_t n, int seed) {
  std::mt19937 rng(static_cast<unsigned>(seed));
  return RandomBytes(rng, n);
}

// Turns a file BLOB's name into bytes, without a terminating zero, so that one BlobModel can hold
// both kinds and ExpectBlobs can compare them alike.
Bytes NameBytes(const std::string& name) {
  return Bytes(reinterpret_cast<const std::byte*>(name.data()), reinterpret_cast<const std::byte*>(name.data()) + name.size());
}

class BlobCrashPointTest : public ::testing::Test {
 protected:
  // Builds the table, runs the transaction once without a fault to learn the after-state and the
  // commit's operation numbers, then puts the starting folder back. The tests' fault positions
  // hold only because StartWork does the same work over the same files on each run.
  void SetUp() override {
    folder_ = dir_.str();
    BuildClips();
    before_ = TakeSnapshot(folder_);
    // Unlike before_, this snapshot takes every file, not just the tables, because it is what the
    // folder is restored from.
    initial_ = TakeSnapshot(folder_, false);
    {
      os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
      TestWorld world(fault, folder_);
      TkvSrTransaction& txn = StartWork(world);
      // Taken after the work, so operations spent on opening and editing are left out. With a base
      // of 40, operation 43 of the file system is commit operation 3.
      const std::uint64_t base = fault.OperationCount();
      ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
      const CommitOperations ops = CountCommitOperations(fault, base);
      commitOps_ = ops.count;
      state1Op_ = ops.state1;
      state0Op_ = ops.state0;
      // One write of state 1 and one of state 0 are expected; the expected outcome of a kill is
      // worked out from the positions of these two.
      ASSERT_EQ(ops.stateWrites, 2);
    }
    // The world is gone by now, so the snapshot sees the folder as closing the table left it.
    after_ = TakeSnapshot(folder_);
    ASSERT_THAT(CheckFolder(folder_), IsEmpty());
    // If the two states were equal, the later comparisons could not tell a commit from a rollback.
    ASSERT_NE(after_, before_);
    ExpectBlobs(afterModel_, "the clean run");
    RestoreSnapshot(folder_, initial_);
  }

  // "Clips" with four BLOBs, three named by records, committed.
  void BuildClips() {
    TestWorld world(os::TkvFileSystem::Default(), folder_);
    world.tm.Open();
    TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
    auto table = TkvTableStore::Create(world.bm, folder_, BlobDictionary("Clips", true), txn.Block(), false, world.fs);
    TkvBaseBLOBEngine& blobs = table->Blobs();
    // The index in this list is also the content seed and the index in numbers_, so numbers_[2] is
    // the BLOB of 20000 bytes.
    const int sizes[] = {9000, 3000, 20000, 500};
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t number = blobs.CreateBLOB(txn.Block());
      blobs.WriteBLOB(txn.Block(), number, 0, Content(static_cast<std::size_t>(sizes[i]), i));
      numbers_.push_back(number);
      beforeModel_[number] = Content(static_cast<std::size_t>(sizes[i]), i);
      // The fourth BLOB gets no record, which lets DoWork delete it by number without leaving a
      // record that names it. records_ therefore has three entries against four in numbers_.
      if (i < 3) {
        Bytes record = BlobRecord(table->Dictionary(), i + 1, number);
        const TkvChangeResult added = table->InsertRecord(txn.Block(), record);
        ASSERT_TRUE(added.ok());
        records_.push_back(added.reference);
      }
    }
    ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
    // The store was created over world.bm, so it is let go before the manager closes and world is
    // destroyed.
    table.reset();
    world.tm.Close();
  }

  // Does everything up to the commit, so that callers can read the operation count and arm a fault
  // between the two. The table stays open in world.songs, and the returned reference comes from
  // world.tm, so world must outlive its use.
  TkvSrTransaction& StartWork(TestWorld& world) {
    world.tm.Open();
    world.songs = TkvTableStore::Open(world.bm, folder_, "Clips", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive,
                                      world.fs);
    TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, true, false);
    DoWork(*world.songs, txn.Block());
    return txn;
  }

  // The transaction's work; afterModel_ is what it leaves.
  void DoWork(TkvTableStore& table, TkvBlockTransaction& txn) {
    TkvBaseBLOBEngine& blobs = table.Blobs();
    // Works on a copy because this runs again for each fault position, and beforeModel_ must keep
    // describing the starting folder.
    BlobModel model = beforeModel_;
    const std::uint64_t added = blobs.CreateBLOB(txn);
    blobs.WriteBLOB(txn, added, 0, Content(15000, 10));
    model[added] = Content(15000, 10);
    Bytes record = BlobRecord(table.Dictionary(), 9, added);
    ASSERT_TRUE(table.InsertRecord(txn, record).ok());
    // Extended, overwritten and cut, deleted, deleted with its record.
    const Bytes tail = Content(5000, 11);
    // The BLOB is exactly 9000 bytes long, so writing at offset 9000 appends, and it ends at 14000
    // bytes.
    blobs.WriteBLOB(txn, numbers_[0], 9000, tail);
    model[numbers_[0]].insert(model[numbers_[0]].end(), tail.begin(), tail.end());
    const Bytes middle = Content(6000, 12);
    // Replaces bytes 1000 to 6999 of 20000. The cut to 4000 below falls inside that range, leaving
    // 1000 old bytes followed by the first 3000 new ones.
    blobs.WriteBLOB(txn, numbers_[2], 1000, middle);
    std::copy(middle.begin(), middle.end(), model[numbers_[2]].begin() + 1000);
    blobs.TruncateBLOB(txn, numbers_[2], 4000);
    model[numbers_[2]].resize(4000);
    blobs.DeleteBLOB(txn, numbers_[3]);
    model.erase(numbers_[3]);
    // This record names numbers_[1]. No DeleteBLOB is called for it, so the model expects the BLOB
    // to go with its record.
    table.DeleteRecord(txn, records_[1]);
    model.erase(numbers_[1]);
    const std::string outside = folder_ + "/jingle.wav";
    // Only the name is recorded and compared; the test never creates the sound file. The model
    // ends with four BLOBs again: four, plus one added, less two deleted, plus this one.
    model[blobs.CreateFileBLOB(txn, outside)] = NameBytes(outside);
    afterModel_ = model;
  }

  // Arms the fault only after the work, so n counts from the commit's first operation; 0 arms
  // none. The world is destroyed on return, while the caller's fault file system is still in
  // place, so that file system must outlive the call.
  TkvTxnCommitAnswer RunCommit(os::TkvFaultFileSystem& fault, std::uint64_t n, os::TkvFault kind) {
    TestWorld world(fault, folder_);
    TkvSrTransaction& txn = StartWork(world);
    if (n > 0) fault.InjectFault(fault.OperationCount() + n, kind);
    return world.tm.CommitTransaction(txn.Id());
  }

  // Runs on the plain file system, so a fault left armed by the commit cannot reach the recovery.
  TkvFolderRecovery Recover(TkvRecoveryPolicy policy) {
    TkvRecoveryEngine engine(os::TkvFileSystem::Default(), policy, nullptr, false);
    return engine.RecoverFolder({"", folder_});
  }

  // Every BLOB of model read back from the BLOB file by the layout reader.
  void ExpectBlobs(const BlobModel& model, const std::string& context) {
    const BlobFileReader reader(ReadFileBytes(folder_ + "/Clips.BLB"));
    // The loop below finds missing or wrong BLOBs; the count finds surplus ones, such as a deleted
    // BLOB that came back.
    EXPECT_EQ(reader.BlobCount(), model.size()) << context;
    for (const auto& [number, bytes] : model) {
      std::string why;
      const auto blob = reader.Read(number, why);
      ASSERT_TRUE(blob.has_value()) << context << ": BLOB " << number << ": " << why;
      const Bytes found = blob->kind == BlobFileReader::Kind::File ? NameBytes(blob->name) : blob->bytes;
      EXPECT_TRUE(found == bytes) << context << ": BLOB " << number;
    }
  }

  // The recovered folder: one of the two states, clean, its BLOBs as that
  // state has them, and new BLOBs written now leave them alone.
  void ExpectState(bool after, const std::string& context) {
    const Snapshot now = TakeSnapshot(folder_);
    if (after) {
      EXPECT_TRUE(now == after_) << context << ": not the after-state: " << Difference(now, after_);
    } else {
      EXPECT_TRUE(now == before_) << context << ": not the before-state: " << Difference(now, before_);
    }
    EXPECT_THAT(CheckFolder(folder_), IsEmpty()) << context;
    EXPECT_THAT(JournalsIn(folder_), IsEmpty()) << context;
    const BlobModel& model = after ? afterModel_ : beforeModel_;
    ExpectBlobs(model, context);
    {
      TestWorld world(os::TkvFileSystem::Default(), folder_);
      world.tm.Open();
      world.songs =
          TkvTableStore::Open(world.bm, folder_, "Clips", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive, world.fs);
      TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
      // If recovery had left space of a live BLOB marked as free, these 24000 bytes could be
      // written over it, and the comparison below would show it.
      for (int i = 0; i < 6; ++i) {
        const std::uint64_t number = world.songs->Blobs().CreateBLOB(txn.Block());
        world.songs->Blobs().WriteBLOB(txn.Block(), number, 0, Content(4000, 100 + i));
      }
      ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0) << context;
    }
    const BlobFileReader reader(ReadFileBytes(folder_ + "/Clips.BLB"));
    EXPECT_EQ(reader.BlobCount(), model.size() + 6) << context;
    for (const auto& [number, bytes] : model) {
      std::string why;
      const auto blob = reader.Read(number, why);
      ASSERT_TRUE(blob.has_value()) << context << ": after new BLOBs, BLOB " << number << ": " << why;
      // For a file BLOB it is enough here that it can still be read; its name was compared before
      // the new BLOBs were written.
      if (blob->kind == BlobFileReader::Kind::Ordinary) {
        EXPECT_TRUE(blob->bytes == bytes) << context << ": BLOB " << number;
      }
    }
    EXPECT_THAT(CheckFolder(folder_), IsEmpty()) << context << " after new BLOBs";
  }

  TempDir dir_;
  std::string folder_;
  Snapshot initial_;
  Snapshot before_;
  Snapshot after_;
  std::vector<std::uint64_t> numbers_;
  std::vector<std::uint64_t> records_;
  BlobModel beforeModel_;
  BlobModel afterModel_;
  std::uint64_t commitOps_ = 0;
  std::uint64_t state1Op_ = 0;
  std::uint64_t state0Op_ = 0;
};

TEST_F(BlobCrashPointTest, KillAtEveryCommitOperationThenRecoverWithEitherPolicy) {
  // The extra round puts the kill just past the commit's last counted operation, which covers a
  // commit that has returned.
  for (std::uint64_t n = 1; n <= commitOps_ + 1; ++n) {
    RestoreSnapshot(folder_, initial_);
    bool returned = false;
    {
      os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
      returned = RunCommit(fault, n, os::TkvFault::Kill).result == 0;
    }
    // Kept with its journals, because recovery and ExpectState both change the folder and each
    // policy must start from the same crash.
    const Snapshot crashed = TakeSnapshot(folder_, false);
    for (TkvRecoveryPolicy policy : {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback}) {
      const std::string context =
          "kill at commit operation " + std::to_string(n) + ", policy " + std::string(RecoveryPolicyName(policy));
      // A kill at n leaves operation n undone, hence the strict comparisons. With state 1 written
      // at 3 and state 0 at 20, a kill at 3 gives the before-state, one at 4 to 20 follows the
      // policy, and one at 21 gives the after-state under both.
      const bool after =
          returned || (state1Op_ < n && policy == TkvRecoveryPolicy::Commit) || state0Op_ < n;
      RestoreSnapshot(folder_, crashed);
      const TkvFolderRecovery report = Recover(policy);
      EXPECT_FALSE(report.fenced) << context << ": " << report.fenceReason;
      ExpectState(after, context);
    }
    if (HasFailure()) break;
  }
  RecordProperty("commit_operations", static_cast<int>(commitOps_));
}

TEST_F(BlobCrashPointTest, PowerLossOnALazyDiskKeepsEveryReturnedCommit) {
  int returnedCount = 0;
  for (std::uint64_t n = 1; n <= commitOps_ + 1; ++n) {
    for (auto mode : {os::TkvPowerLossMode::Drop, os::TkvPowerLossMode::Tear}) {
      RestoreSnapshot(folder_, initial_);
      const std::string context = "power lost at commit operation " + std::to_string(n) +
                                  (mode == os::TkvPowerLossMode::Drop ? " (drop)" : " (tear)");
      os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
      fault.SetLazyDisk(true);
      const bool returned = RunCommit(fault, n, os::TkvFault::Kill).result == 0;
      // The seed differs for each n but is the same on every run, so a failure can be repeated.
      ASSERT_TRUE(fault.PowerLoss(mode, n * 7919).ok()) << context;
      fault.SetLazyDisk(false);
      const TkvFolderRecovery report = Recover(TkvRecoveryPolicy::Commit);
      EXPECT_FALSE(report.fenced) << context << ": " << report.fenceReason;
      // Read from the folder rather than worked out from n, since a lazy disk may have lost writes
      // that were already counted. Anything but the exact after-state must then pass as the
      // before-state, so a mixture fails.
      const bool after = TakeSnapshot(folder_) == after_;
      if (returned) {
        ++returnedCount;
        EXPECT_TRUE(after) << context << ": a returned commit was lost";
      }
      ExpectState(after, context);
    }
    if (HasFailure()) break;
  }
  // Without one returned commit, the check for lost commits would never have run.
  EXPECT_GT(returnedCount, 0);
}

TEST_F(BlobCrashPointTest, NoSpaceAndIoErrorAreAnsweredAndARetrySucceeds) {
  for (auto kind : {os::TkvFault::NoSpace, os::TkvFault::IoError}) {
    for (std::uint64_t n = 1; n <= commitOps_; ++n) {
      RestoreSnapshot(folder_, initial_);
      const std::string context =
          std::string(kind == os::TkvFault::NoSpace ? "ENOSPC" : "EIO") + " at commit operation " + std::to_string(n);
      // Declared outside the block so that it outlives the world using it, whose closing also runs
      // over it.
      os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
      {
        TestWorld world(fault, folder_);
        TkvSrTransaction& txn = StartWork(world);
        fault.InjectFault(fault.OperationCount() + n, kind);
        const TkvTxnCommitAnswer answer = world.tm.CommitTransaction(txn.Id());
        if (answer.result != 0 && !answer.ended && !world.tm.Fenced()) {
          // Refused before any table write: nothing changed, the same
          // transaction (and its pending BLOB changes) commits on a retry.
          EXPECT_TRUE(TakeSnapshot(folder_) == before_) << context;
          fault.ClearFault();
          EXPECT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0) << context;
        } else if (answer.result != 0) {
          EXPECT_EQ(answer.result, result::WriteFailure) << context;
          EXPECT_TRUE(world.tm.Fenced()) << context;
        }
      }
      const TkvFolderRecovery report = Recover(TkvRecoveryPolicy::Commit);
      EXPECT_FALSE(report.fenced) << context << ": " << report.fenceReason;
      // The after-state is due on each path: the commit succeeded despite the fault, the retry
      // succeeded, or the fenced commit is completed by recovery under the commit policy.
      ExpectState(true, context);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tabulon::test
