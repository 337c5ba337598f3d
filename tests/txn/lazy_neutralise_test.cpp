// Lazy neutralisation of journal slots: which journals a write that
// bypasses the journal, or a change of a file's name, neutralises (those
// naming its files, the older ones leaning on them, and no other); the
// journaled subset commit; and what readers that may not recover make of
// slots (neutral ones and finished ones do not count).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/result_codes.h"
#include "gate_file_system.h"
#include "support/temp_dir.h"
#include "txn_test_util.h"

namespace tabulon::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class LazyNeutraliseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.str();
    for (const char* name : {"Songs", "Other", "Third", "Held"}) BuildSongs(folder_, 10, false, name);
  }
  std::unique_ptr<TkvTableStore> Open(TestWorld& world, const std::string& name) {
    return TkvTableStore::Open(world.bm, folder_, name, TkvOpenMode::ReadWrite, TkvShareMode::Exclusive, world.fs);
  }
  // The slots that hold a valid journal naming file.
  std::vector<std::string> SlotsNaming(const std::string& file) {
    std::vector<std::string> slots;
    for (const std::string& name : ValidJournalsIn(folder_)) {
      os::TkvBytesFile journal(ReadFileBytes(folder_ + "/" + name), name);
      TkvJournalContent content;
      std::string error;
      ReadJournal(journal, content, error);
      for (const TkvJournalBlock& block : content.blocks) {
        if (block.name == file) {
          slots.push_back(name);
          break;
        }
      }
    }
    return slots;
  }

  TempDir dir_;
  std::string folder_;
};

// A commit of "Held" on a thread of its own, held inside its first sync of
// Held.KV2 (its journal slot stays in use) until Release.
class HeldCommit {
 public:
  HeldCommit(TestWorld& world, GateFileSystem& gate, TkvTableStore& held) : world_(world), gate_(gate) {
    TkvSrTransaction& txn = world.tm.StartTransaction(&database_, true, false);
    InsertSongs(held, txn.Block(), 100, 3, "Held");
    gate.Arm();
    thread_ = std::thread([this, id = txn.Id()] {
      EXPECT_EQ(world_.tm.CommitTransaction(id).result, 0);
      done_ = true;
    });
    EXPECT_TRUE(gate.WaitUntilHeld([this] { return done_.load(); }));
  }
  ~HeldCommit() { Release(); }
  void Release() {
    gate_.Resume();
    if (thread_.joinable()) thread_.join();
  }

 private:
  TestWorld& world_;
  GateFileSystem& gate_;
  int database_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(LazyNeutraliseTest, AnUnjournaledWriteNeutralisesTheJournalsNamingItsFilesAndTheOlderOnesLeaningOnThem) {
  os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
  GateFileSystem gate(fault, "Held.KV2");
  Snapshot expected;
  {
    TkvTxnSettings settings;
    settings.journalEveryCommit = false;
    TestWorld world(gate, folder_, settings);
    world.tm.Open();
    auto songs = Open(world, "Songs");
    auto other = Open(world, "Other");
    auto third = Open(world, "Third");
    auto held = Open(world, "Held");
    // A commit held inside its table syncs keeps the first slot in use, so
    // the next journals take slots of their own.
    HeldCommit a(world, gate, *held);
    // Y writes Songs and Other; X, later, Other and Third.
    int y = 0;
    TkvSrTransaction& ty = world.tm.StartTransaction(&y, true, false);
    InsertSongs(*songs, ty.Block(), 200, 3, "Y");
    InsertSongs(*other, ty.Block(), 200, 3, "Y");
    ASSERT_EQ(world.tm.CommitTransaction(ty.Id()).result, 0);
    int x = 0;
    TkvSrTransaction& tx = world.tm.StartTransaction(&x, true, false);
    InsertSongs(*other, tx.Block(), 300, 3, "X");
    InsertSongs(*third, tx.Block(), 300, 3, "X");
    ASSERT_EQ(world.tm.CommitTransaction(tx.Id()).result, 0);
    EXPECT_THAT(SlotsNaming("Songs.KV2"), ElementsAre("J2.KV$"));
    EXPECT_THAT(SlotsNaming("Third.KV2"), ElementsAre("J3.KV$"));
    // An unjournaled write of Third: X's journal goes, and Y's with it (Y
    // counts as finished only while X names Other, which X rewrote).
    // Songs' and Held's other journals are none of its business.
    int u = 0;
    TkvSrTransaction& tu = world.tm.StartTransaction(&u, false, false);
    InsertSongs(*third, tu.Block(), 400, 3, "U");
    ASSERT_EQ(world.tm.CommitTransaction(tu.Id()).result, 0);
    EXPECT_THAT(ValidJournalsIn(folder_), ElementsAre("J1.KV$"));
    a.Release();
    songs.reset();
    other.reset();
    third.reset();
    held.reset();
    expected = TakeSnapshot(folder_);
    // The process dies before it can clear its slots.
    fault.InjectFault(fault.OperationCount() + 1, os::TkvFault::Kill);
  }
  ASSERT_FALSE(JournalsIn(folder_).empty());
  for (TkvRecoveryPolicy policy : {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback, TkvRecoveryPolicy::Keep}) {
    const Snapshot crashed = TakeSnapshot(folder_, false);
    TkvRecoveryEngine engine(os::TkvFileSystem::Default(), policy, nullptr, false);
    const TkvFolderRecovery report = engine.RecoverFolder({"", folder_});
    EXPECT_FALSE(report.fenced) << RecoveryPolicyName(policy) << ": " << report.fenceReason;
    EXPECT_TRUE(TakeSnapshot(folder_) == expected) << RecoveryPolicyName(policy) << ": "
                                                   << Difference(TakeSnapshot(folder_), expected);
    RestoreSnapshot(folder_, crashed);
  }
  EXPECT_THAT(CheckFolder(folder_), IsEmpty());
}

TEST_F(LazyNeutraliseTest, OnlyTheSlotOfTheOldestJournalIsReusedSoNoOlderJournalLosesTheOneItLeansOn) {
  os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
  GateFileSystem gate(fault, "Held.KV2");
  Snapshot expected;
  {
    TestWorld world(gate, folder_);
    world.tm.Open();
    auto songs = Open(world, "Songs");
    auto other = Open(world, "Other");
    auto third = Open(world, "Third");
    auto held = Open(world, "Held");
    HeldCommit a(world, gate, *held);
    const auto commit = [&](std::vector<TkvTableStore*> tables, const std::string& prefix) {
      int db = 0;
      TkvSrTransaction& txn = world.tm.StartTransaction(&db, true, false);
      for (TkvTableStore* table : tables) InsertSongs(*table, txn.Block(), 500, 3, prefix);
      ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
    };
    // Y writes Songs and Other; X rewrites Other: Y is finished only
    // because X's journal names Other.
    commit({songs.get(), other.get()}, "Y");
    commit({other.get()}, "X");
    a.Release();
    // Two more commits, of Third alone: they take the slots of A, then of
    // Y, never X's while Y's journal stays.
    commit({third.get()}, "Z");
    EXPECT_THAT(SlotsNaming("Other.KV2"), UnorderedElementsAre("J2.KV$", "J3.KV$"));
    commit({third.get()}, "W");
    EXPECT_THAT(SlotsNaming("Other.KV2"), ElementsAre("J3.KV$"));
    EXPECT_EQ(world.tm.JournalStats().slotsMade, 3u);
    songs.reset();
    other.reset();
    third.reset();
    held.reset();
    expected = TakeSnapshot(folder_);
    fault.InjectFault(fault.OperationCount() + 1, os::TkvFault::Kill);
  }
  for (TkvRecoveryPolicy policy : {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback}) {
    const Snapshot crashed = TakeSnapshot(folder_, false);
    TkvRecoveryEngine engine(os::TkvFileSystem::Default(), policy, nullptr, false);
    const TkvFolderRecovery report = engine.RecoverFolder({"", folder_});
    EXPECT_FALSE(report.fenced) << report.fenceReason;
    for (const TkvJournalReport& journal : report.journals) {
      for (const TkvTransactionReport& txn : journal.transactions) {
        EXPECT_EQ(txn.action, TkvJournalAction::Finished) << journal.file << " transaction " << txn.number;
      }
    }
    EXPECT_TRUE(TakeSnapshot(folder_) == expected) << Difference(TakeSnapshot(folder_), expected);
    RestoreSnapshot(folder_, crashed);
  }
}

TEST_F(LazyNeutraliseTest, SubsetCommitsAndFileFlushesNeutraliseOnlyTheJournalsOfTheirFiles) {
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  auto songs = Open(world, "Songs");
  auto other = Open(world, "Other");
  int a = 0;
  TkvSrTransaction& first = world.tm.StartTransaction(&a, true, false);
  InsertSongs(*songs, first.Block(), 100, 3, "First");
  ASSERT_EQ(world.tm.CommitTransaction(first.Id()).result, 0);
  // The slot holds the oldest journal and its commit is durable: the next
  // commit reuses it.
  int b = 0;
  TkvSrTransaction& second = world.tm.StartTransaction(&b, true, false);
  InsertSongs(*other, second.Block(), 100, 3, "Second");
  ASSERT_EQ(world.tm.CommitTransaction(second.Id()).result, 0);
  EXPECT_THAT(SlotsNaming("Other.KV2"), ElementsAre("J1.KV$"));
  // A subset commit of Songs, without a journal, leaves the journal of
  // Other alone.
  int c = 0;
  TkvSrTransaction& bulk = world.tm.StartTransaction(&c, false, false);
  InsertSongs(*songs, bulk.Block(), 200, 3, "Bulk");
  EXPECT_EQ(world.tm.SubsetCommit(bulk.Id()), 0);
  EXPECT_THAT(SlotsNaming("Other.KV2"), ElementsAre("J1.KV$"));
  // Flushing Other's blocks does not.
  InsertSongs(*other, bulk.Block(), 200, 3, "Bulk");
  EXPECT_EQ(world.tm.FlushFile(bulk, other->File(0)), 0);
  EXPECT_THAT(ValidJournalsIn(folder_), IsEmpty());
  // A journaled subset commit goes through a slot, and the transaction's
  // next journal has the higher sequence.
  InsertSongs(*songs, bulk.Block(), 300, 3, "Journaled");
  EXPECT_EQ(world.tm.SubsetCommit(bulk.Id(), true), 0);
  EXPECT_THAT(SlotsNaming("Songs.KV2"), ElementsAre("J1.KV$"));
  const std::uint64_t writes = world.tm.JournalStats().writes;
  InsertSongs(*songs, bulk.Block(), 400, 3, "Last");
  ASSERT_EQ(world.tm.CommitTransaction(bulk.Id()).result, 0);
  EXPECT_EQ(world.tm.JournalStats().writes, writes + 1);
  songs.reset();
  other.reset();
  world.tm.Close();
  EXPECT_THAT(JournalsIn(folder_), IsEmpty());
  EXPECT_THAT(CheckFolder(folder_), IsEmpty());
}

TEST_F(LazyNeutraliseTest, AFencedFolderRefusesToNeutraliseAndSoToDeleteOrRenameATable) {
  const std::string slot = CrashWithCompleteJournal(folder_);
  TkvTxnSettings keep;
  keep.recoveryPolicy = TkvRecoveryPolicy::Keep;
  TestWorld world(os::TkvFileSystem::Default(), folder_, keep);
  world.tm.Open();
  ASSERT_TRUE(world.tm.Fenced());
  const std::vector<std::string> files = {folder_ + "/Songs.KV2"};
  EXPECT_EQ(ErrorOf([&] { world.tm.NeutraliseJournalsNaming(files); }), 183);
}

TEST_F(LazyNeutraliseTest, ReadersThatMayNotRecoverIgnoreNeutralSlotsAndFinishedJournals) {
  // A finished journal: the commit's tables are all written, the process
  // died before its manager closed.
  {
    os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
    TestWorld world(fault, folder_);
    world.tm.Open();
    world.OpenSongs();
    TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, true, false);
    InsertSongs(*world.songs, txn.Block(), 100, 3, "Done");
    ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
    fault.InjectFault(fault.OperationCount() + 1, os::TkvFault::Kill);
  }
  ASSERT_THAT(ValidJournalsIn(folder_), ElementsAre("J1.KV$"));
  EXPECT_FALSE(TkvRecoveryEngine::NeedsRecovery(os::TkvFileSystem::Default(), folder_));
  TkvTxnManagerOptions readOnly;
  readOnly.readOnly = true;
  {
    TestWorld reader(os::TkvFileSystem::Default(), folder_, {}, readOnly);
    reader.tm.Open();
    EXPECT_FALSE(reader.tm.Fenced());
  }
  // Neutral, the same.
  Bytes bytes = ReadFileBytes(folder_ + "/J1.KV$");
  StoreU32(bytes.data() + 4, kJournalIncomplete);
  WriteFileBytes(folder_ + "/J1.KV$", bytes);
  EXPECT_FALSE(TkvRecoveryEngine::NeedsRecovery(os::TkvFileSystem::Default(), folder_));
  // One with something to apply fences the reader.
  std::filesystem::remove(folder_ + "/J1.KV$");
  CrashWithCompleteJournal(folder_);
  std::string reason;
  EXPECT_TRUE(TkvRecoveryEngine::NeedsRecovery(os::TkvFileSystem::Default(), folder_, &reason));
  EXPECT_THAT(reason, ::testing::HasSubstr("J1.KV$"));
  TestWorld reader(os::TkvFileSystem::Default(), folder_, {}, readOnly);
  reader.tm.Open();
  EXPECT_TRUE(reader.tm.Fenced());
}

}  // namespace
}  // namespace tabulon::test
