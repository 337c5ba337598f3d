// A run of commits to one table through the folder's journal slots in turn,
// killed at each of its I/O operations and recovered with each policy:
//   A   a commit to another table, held inside its table syncs (its slot
//       stays in use), on a thread of its own;
//   S1  a journaled commit to Songs: a second slot is made;
//   S2  another: a third slot (the oldest is still in use);
//   A   is let go;
//   S3  a commit larger than a slot: the oldest slot is reused and grows;
//   S4  an unjournaled commit to Songs: every slot naming it is
//       neutralised first;
//   S5  a journaled commit after it;
//   and the close, which neutralises and deletes the slots.
// The oracle: Songs is byte-equal to its state after the last step that
// returned, or after the one in flight; the other table to its state before
// or after A (after when A returned); never an older journal applied over a
// newer commit; the checker clean; no journal left. Kills inside S4's own
// table writes leave a mix by design (it has no journal) and are only
// recovered without a fence.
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

constexpr int kSteps = 5;  // S1 to S5
constexpr int kShards = 8;

Snapshot Files(const Snapshot& all, const std::string& table) {
  Snapshot files;
  for (const auto& [name, bytes] : all) {
    if (name.rfind(table + ".", 0) == 0) files[name] = bytes;
  }
  return files;
}

class SlotSequenceTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    folder_ = dir_.str();
    BuildSongs(folder_, 40);
    BuildSongs(folder_, 10, false, "Other");
    initial_ = TakeSnapshot(folder_, false);
    songs_.push_back(Files(TakeSnapshot(folder_), "Songs"));
    otherBefore_ = Files(TakeSnapshot(folder_), "Other");
    os::TkvFaultFileSystem counter(os::TkvFileSystem::Default());
    const Outcome clean = Run(counter, 0, true);
    ops_ = counter.OperationCount() - clean.base;
    ASSERT_EQ(clean.returned, kSteps);
    ASSERT_TRUE(clean.otherReturned);
    for (const auto& op : counter.Operations()) {
      if (op.number > clean.s4Begin && op.number <= clean.s4End && op.kind == "Write" &&
          IsTableFile(os::NameOf(op.path)) && s4FirstWrite_ == 0) {
        s4FirstWrite_ = op.number - clean.base;
      }
    }
    s4End_ = clean.s4End - clean.base;
    ASSERT_GT(s4FirstWrite_, 0u);
    // Slots in turn: three made while the first is held, the oldest grown
    // and reused, every one naming Songs neutralised before S4 wrote.
    EXPECT_EQ(clean.stats.slotsMade, 3u);
    EXPECT_GE(clean.stats.grown, 1u);
    EXPECT_GE(clean.stats.neutralised, 3u);
    otherAfter_ = Files(TakeSnapshot(folder_), "Other");
    ASSERT_THAT(CheckFolder(folder_), IsEmpty());
    ASSERT_THAT(JournalsIn(folder_), IsEmpty());
    RestoreSnapshot(folder_, initial_);
  }

  struct Outcome {
    int returned = 0;  // steps of Songs that returned, in order
    bool otherReturned = false;
    TkvJournalStats stats;
    std::uint64_t base = 0;    // counted operations before the first commit
    std::uint64_t s4Begin = 0;  // and around S4's commit
    std::uint64_t s4End = 0;
  };

  Outcome Run(os::TkvFaultFileSystem& fault, std::uint64_t killAt, bool recordStates = false) {
    Outcome outcome;
    GateFileSystem gate(fault, "Other.KV2");
    TkvTxnSettings settings;
    settings.journalEveryCommit = false;  // the steps say which are journaled
    TkvTxnManagerOptions options;
    options.journalSlotBytes = 64 * 1024;
    TestWorld world(gate, folder_, settings, options);
    world.tm.Open();
    world.OpenSongs();
    auto other = TkvTableStore::Open(world.bm, folder_, "Other", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive, gate);
    int otherDatabase = 0;
    TkvSrTransaction& a = world.tm.StartTransaction(&otherDatabase, true, false);
    InsertSongs(*other, a.Block(), 500, 5, "Held");
    gate.Arm();
    outcome.base = fault.OperationCount();
    if (killAt > 0) fault.InjectFault(outcome.base + killAt, os::TkvFault::Kill);
    std::atomic<bool> aDone{false};
    std::thread holder([&] {
      const TkvTxnCommitAnswer answer = world.tm.CommitTransaction(a.Id());
      outcome.otherReturned = answer.result == 0;
      if (!answer.ended) world.tm.RollbackTransaction(a.Id());
      aDone = true;
    });
    gate.WaitUntilHeld([&] { return aDone.load(); });

    int databases[kSteps] = {};
    const auto step = [&](int k, bool journaled, const std::function<void(TkvBlockTransaction&)>& work) {
      if (outcome.returned != k - 1) return;
      TkvSrTransaction& txn = world.tm.StartTransaction(&databases[k - 1], journaled, false);
      work(txn.Block());
      if (k == 4) outcome.s4Begin = fault.OperationCount();
      const TkvTxnCommitAnswer answer = world.tm.CommitTransaction(txn.Id());
      if (k == 4) outcome.s4End = fault.OperationCount();
      if (!answer.ended) world.tm.RollbackTransaction(txn.Id());
      if (answer.result != 0) return;
      outcome.returned = k;
      if (recordStates) songs_.push_back(Files(TakeSnapshot(folder_), "Songs"));
    };
    step(1, true, [&](TkvBlockTransaction& txn) { InsertSongs(*world.songs, txn, 1000, 5, "First"); });
    step(2, true, [&](TkvBlockTransaction& txn) { InsertSongs(*world.songs, txn, 1100, 5, "Second"); });
    gate.Resume();
    holder.join();
    step(3, true, [&](TkvBlockTransaction& txn) { InsertSongs(*world.songs, txn, 2000, 400, "Large"); });
    step(4, false, [&](TkvBlockTransaction& txn) {
      const std::vector<std::uint64_t> refs = References(*world.songs, &txn);
      const TkvDataDictionary& d = world.songs->Dictionary();
      Bytes record(world.songs->RecordLength());
      for (std::size_t i = 3; i < 13; ++i) {
        world.songs->ReadRecord(&txn, refs[i], record);
        Bytes changed = SongRecord(d, SongId(d, record), "Unjournaled " + std::to_string(i), "Nobody", 1999);
        ASSERT_TRUE(world.songs->UpdateRecord(txn, refs[i], changed).ok());
      }
      for (std::size_t i = 20; i < 25; ++i) world.songs->DeleteRecord(txn, refs[i]);
    });
    step(5, true, [&](TkvBlockTransaction& txn) { InsertSongs(*world.songs, txn, 3000, 5, "After"); });
    outcome.stats = world.tm.JournalStats();
    other.reset();
    return outcome;
  }

  TkvFolderRecovery Recover(TkvRecoveryPolicy policy) {
    TkvRecoveryEngine engine(os::TkvFileSystem::Default(), policy, nullptr, false);
    return engine.RecoverFolder({"", folder_});
  }

  TempDir dir_;
  std::string folder_;
  Snapshot initial_;
  std::vector<Snapshot> songs_;  // Songs before S1 and after each step
  Snapshot otherBefore_;
  Snapshot otherAfter_;
  std::uint64_t ops_ = 0;
  std::uint64_t s4FirstWrite_ = 0;  // S4's first table write, and its last operation
  std::uint64_t s4End_ = 0;
};

TEST_P(SlotSequenceTest, KilledAtEachOperationNoOlderJournalIsAppliedOverANewerCommit) {
  int checked = 0;
  for (std::uint64_t n = 1 + static_cast<std::uint64_t>(GetParam()); n <= ops_ + 1; n += kShards) {
    RestoreSnapshot(folder_, initial_);
    Outcome outcome;
    {
      os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
      outcome = Run(fault, n);
    }
    const Snapshot crashed = TakeSnapshot(folder_, false);
    const bool mixed = n >= s4FirstWrite_ && n <= s4End_ && outcome.returned == 3;
    for (TkvRecoveryPolicy policy : {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback, TkvRecoveryPolicy::Keep}) {
      const std::string context = "kill at operation " + std::to_string(n) + " (" + std::to_string(outcome.returned) +
                                  " steps returned), policy " + std::string(RecoveryPolicyName(policy));
      RestoreSnapshot(folder_, crashed);
      TkvFolderRecovery report = Recover(policy);
      if (policy == TkvRecoveryPolicy::Keep && report.fenced) {
        // Nothing applied and every valid journal kept (neutral ones may go).
        Snapshot now = TakeSnapshot(folder_, false);
        for (const auto& [name, bytes] : crashed) {
          if (!IsJournalFileName(name) || JournalState(bytes) != kJournalIncomplete) {
            EXPECT_TRUE(now.count(name) == 1 && now[name] == bytes) << context << ": " << name << " changed";
          }
        }
        report = Recover(TkvRecoveryPolicy::Rollback);
      }
      EXPECT_FALSE(report.fenced) << context << ": " << report.fenceReason;
      EXPECT_THAT(JournalsIn(folder_), IsEmpty()) << context;
      const Snapshot now = TakeSnapshot(folder_);
      const Snapshot other = Files(now, "Other");
      if (outcome.otherReturned) {
        EXPECT_TRUE(other == otherAfter_) << context << ": A was lost: " << Difference(other, otherAfter_);
      } else {
        EXPECT_TRUE(other == otherAfter_ || other == otherBefore_) << context << ": " << Difference(other, otherBefore_);
      }
      if (mixed) continue;  // S4 has no journal: its kills leave a mix
      const Snapshot songs = Files(now, "Songs");
      const std::size_t r = static_cast<std::size_t>(outcome.returned);
      const bool matches = songs == songs_[r] || (r + 1 < songs_.size() && songs == songs_[r + 1]);
      EXPECT_TRUE(matches) << context << ": Songs is not the state after step " << r << " or the next: "
                           << Difference(songs, songs_[r]);
      EXPECT_THAT(CheckFolder(folder_), IsEmpty()) << context;
      ++checked;
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, SlotSequenceTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace tabulon::test
