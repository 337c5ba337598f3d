// The transaction manager: nesting, numbering and its file, commit and
// rollback through the buffer and lock managers, subset commits, the BLOB
// pending hook, and the mends of the commit path that the crash-point tests
// do not already prove.
//
// The lock manager's grant that races its time-out, and the conversion that
// times out, are proven in lock_manager_test.cpp
// (AGrantThatRacesTheTimeOutIsHonoured, AConversionThatTimesOutKeepsTheOldLock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>

#include "base/ini_file.h"
#include "base/result_codes.h"
#include "support/temp_dir.h"
#include "txn_test_util.h"

namespace tabulon::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The next transaction number is the first four bytes of the file; a file with fewer bytes than
// that reads as 0 instead of running past the buffer.
std::uint32_t ConfigNext(const std::string& folder) {
  const Bytes bytes = ReadFileBytes((std::filesystem::path(folder) / "KVSTRAN.CFG").string());
  return bytes.size() >= 4 ? LoadU32(bytes.data()) : 0;
}

// Lays out twelve bytes: the next number at offset 0 and the bits of the double at offset 4. The
// double goes through memcpy so that its bit pattern is stored unchanged, not converted to an
// integer.
void WriteConfig(const std::string& folder, std::uint32_t next, double renumbered) {
  Bytes bytes(12);
  StoreU32(bytes.data(), next);
  std::uint64_t raw = 0;
  std::memcpy(&raw, &renumbered, sizeof raw);
  StoreU64(bytes.data() + 4, raw);
  WriteFileBytes((std::filesystem::path(folder) / "KVSTRAN.CFG").string(), bytes);
}

// Header stamp of a table file.
std::uint32_t HeaderStamp(const std::string& path) {
  // The stamp is taken from block 0 straight off the disk, so it shows what has been written and
  // not what the buffer manager holds in its cache.
  const Bytes bytes = ReadFileBytes(path);
  return LoadU32(bytes.data() + kBlkLsn);
}

// Every test gets its own folder with a table of 20 songs, which is the base for the record counts
// expected below. The TestWorld is left to each test, because many need their own file system,
// settings or several worlds in a row.
class TransactionMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.str();
    BuildSongs(folder_, 20);
  }

  TempDir dir_;
  std::string folder_;
};

// Levels count from 0, so the nested start brings the one shared transaction to level 1 and the
// first commit takes it back to 0. The second commit finds level 0 and ends it. Both inserts then
// stand: 20 + 1 + 1 = 22 records.
TEST_F(TransactionMgrTest, ANestedStartAddsALevelAndOnlyTheOutermostCommitEndsIt) {
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  world.OpenSongs();
  TkvLockFile lockFile(world.lm, "Songs.KV2");
  TkvLockTable lockTable(world.lm, "Songs", &lockFile);

  // The address of the owner identifies who is starting. A second start with the same address
  // nests in the running transaction, while another address gets a transaction of its own.
  TkvSrTransaction& outer = world.tm.StartTransaction(&world.database, false, false);
  world.lm.AcquireContentLockOrRaise(lockTable, outer.Locks(), TkvLockType::Exclusive);
  InsertSongs(*world.songs, outer.Block(), 100, 1, "Outer");
  TkvSrTransaction& inner = world.tm.StartTransaction(&world.database, false, true);
  EXPECT_EQ(&inner, &outer);
  EXPECT_EQ(inner.Level(), 1);
  InsertSongs(*world.songs, inner.Block(), 200, 1, "Inner");

  const TkvTxnCommitAnswer nested = world.tm.CommitTransaction(inner.Id());
  EXPECT_EQ(nested.result, 0);
  EXPECT_FALSE(nested.ended);
  EXPECT_EQ(outer.Level(), 0);
  // A nested commit must leave the content lock alone, since the outer level still has uncommitted
  // changes under it.
  EXPECT_EQ(world.lm.ContentLockOf(lockTable, outer.Locks()), TkvLockType::Exclusive);
  EXPECT_EQ(world.tm.TransactionOf(&world.database), &outer);

  // The identity is read out first, because the checks after the commit go through the manager and
  // no longer through the transaction.
  const std::uint32_t id = outer.Id();
  const TkvTxnCommitAnswer done = world.tm.CommitTransaction(id);
  EXPECT_EQ(done.result, 0);
  EXPECT_TRUE(done.ended);
  EXPECT_EQ(world.tm.TransactionOf(&world.database), nullptr);
  EXPECT_EQ(world.tm.TransactionCount(), 0u);
  EXPECT_EQ(world.lm.TransactionContainerCount(), 0u);
  EXPECT_EQ(world.songs->RecordCount(nullptr), 22u);
}

// Both levels write through the same block handle, so the rollback has to tell the changes apart
// by level: song 200 was added at level 1 and goes, song 100 was added at level 0 and is still
// there to be committed.
TEST_F(TransactionMgrTest, ANestedRollbackDropsOnlyItsLevel) {
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  world.OpenSongs();
  TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
  InsertSongs(*world.songs, txn.Block(), 100, 1, "Kept");
  // The returned reference is not needed: it would be the same object as txn, now at level 1.
  world.tm.StartTransaction(&world.database, false, false);
  InsertSongs(*world.songs, txn.Block(), 200, 1, "Dropped");
  world.tm.RollbackTransaction(txn.Id());
  EXPECT_EQ(txn.Level(), 0);
  ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
  const std::vector<std::string> titles = Titles(*world.songs, nullptr);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Kept 100"), 1);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Dropped 200"), 0);
}

// One transaction is running, so its identity plus 1000 belongs to none. Both kinds of commit
// report this by their result, whereas the rollback returns nothing, so its lack of effect is
// shown by the transaction still being in the list.
TEST_F(TransactionMgrTest, AnUnknownIdentityAnswers0x2706AndAnUnknownRollbackDoesNothing) {
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
  const TkvTxnCommitAnswer answer = world.tm.CommitTransaction(txn.Id() + 1000);
  EXPECT_EQ(answer.result, 0x2706);
  EXPECT_FALSE(answer.ended);
  EXPECT_EQ(world.tm.SubsetCommit(txn.Id() + 1000), 0x2706);
  world.tm.RollbackTransaction(txn.Id() + 1000);
  EXPECT_EQ(world.tm.TransactionCount(), 1u);
  EXPECT_EQ(world.tm.TransactionAt(0), &txn);
  // An index past the end answers null, so a caller can walk the list until it meets null.
  EXPECT_EQ(world.tm.TransactionAt(1), nullptr);
}

// Once a transaction is marked failed, its changes may not reach the tables even in part. The
// subset commit therefore ends it, unlike a successful one, and the caller has no transaction left
// to roll back.
TEST_F(TransactionMgrTest, ASubsetCommitOfAFailedTransactionRollsItBackAndAnswers15443) {
  const Snapshot before = TakeSnapshot(folder_);
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  world.OpenSongs();
  TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
  InsertSongs(*world.songs, txn.Block(), 100, 5, "Doomed");
  txn.MarkFailed();
  EXPECT_EQ(world.tm.SubsetCommit(txn.Id()), 15443);
  EXPECT_EQ(world.tm.TransactionCount(), 0u);
  EXPECT_EQ(world.songs->RecordCount(nullptr), 20u);
  world.songs.reset();
  // Comparing the folder's snapshots proves more than the record count does: the five inserts left
  // no trace in the files either.
  EXPECT_EQ(TakeSnapshot(folder_), before);
}

// The transaction is started fail-safe, and still the one-argument subset commit uses no journal.
// Its record locks go, but its number and content locks stay, because the same transaction carries
// on. The final count is 20 + 30 + 1 = 51.
TEST_F(TransactionMgrTest, ASubsetCommitWritesWithoutAJournalAndKeepsTheTransactionAndItsContentLocks) {
  os::TkvFaultFileSystem counter(os::TkvFileSystem::Default());
  TestWorld world(counter, folder_);
  world.tm.Open();
  world.OpenSongs();
  TkvLockFile lockFile(world.lm, "Songs.KV2");
  TkvLockTable lockTable(world.lm, "Songs", &lockFile);
  TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, true, false);
  world.lm.AcquireContentLockOrRaise(lockTable, txn.Locks(), TkvLockType::Exclusive);
  world.lm.AcquireRecordLockOrRaise(lockFile, 64, &world.database, nullptr, &txn.Locks(), TkvLockType::Exclusive);
  InsertSongs(*world.songs, txn.Block(), 100, 30, "Bulk");
  const std::uint32_t number = txn.Number();
  // The counter has been running since the folder was opened, so the count at this point separates
  // the earlier operations from those of the subset commit.
  const std::uint64_t base = counter.OperationCount();
  const Bytes oldData = ReadFileBytes(world.folder + "/Songs.KV2");

  EXPECT_EQ(world.tm.SubsetCommit(txn.Id()), 0);
  // The write has to be seen in the file itself; a record count could be answered from the cache.
  EXPECT_NE(ReadFileBytes(world.folder + "/Songs.KV2"), oldData);
  for (const auto& op : counter.Operations()) {
    if (op.number > base) {
      EXPECT_FALSE(IsJournalFileName(os::NameOf(op.path))) << op.kind << " " << op.path;
    }
  }
  EXPECT_EQ(world.tm.TransactionOf(&world.database), &txn);
  EXPECT_EQ(txn.Number(), number);
  EXPECT_EQ(world.lm.ContentLockOf(lockTable, txn.Locks()), TkvLockType::Exclusive);
  EXPECT_FALSE(world.lm.IsRecordLocked(lockFile, 64));

  // The rest of the transaction still commits, with its journal.
  InsertSongs(*world.songs, txn.Block(), 200, 1, "Late");
  EXPECT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
  EXPECT_EQ(world.songs->RecordCount(nullptr), 51u);
}

TEST_F(TransactionMgrTest, AJournaledSubsetCommitWritesItsJournalFirstAndKeepsTheTransaction) {
  os::TkvFaultFileSystem counter(os::TkvFileSystem::Default());
  {
    // This world lives in an inner block so that it is closed before another one opens the same
    // folder further down; a second manager is refused while the first holds the folder.
    TestWorld world(counter, folder_);
    world.tm.Open();
    world.OpenSongs();
    // Not fail-safe: the settings' journal_every_commit (on by default)
    // decides, as for the transaction's own commit.
    TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
    ASSERT_EQ(txn.JournalMode(), 2);
    // Two rounds show that the transaction can go through a journaled subset commit again after
    // the first. They add songs 100 to 129 and 200 to 229, which gives 20 + 60 = 80 records.
    for (int round = 0; round < 2; ++round) {
      InsertSongs(*world.songs, txn.Block(), 100 + 100 * round, 30, "Bulk");
      const std::uint64_t base = counter.OperationCount();
      ASSERT_EQ(world.tm.SubsetCommit(txn.Id(), true), 0);
      // The journal's images are durable (state 1 written and synced) before
      // the first table write, and the journal is gone afterwards.
      std::uint64_t stateOne = 0;
      std::uint64_t firstTableWrite = 0;
      for (const auto& op : counter.Operations()) {
        if (op.number <= base) continue;
        const bool journal = IsJournalFileName(os::NameOf(op.path));
        // The journal's state is the word at offset 4, so a write there is a change of state. The
        // first one of the round is remembered.
        if (journal && op.kind == "Write" && op.offset == 4 && stateOne == 0) stateOne = op.number;
        if (!journal && op.kind == "Write" && firstTableWrite == 0) firstTableWrite = op.number;
      }
      // Without this check a journal that was never written would pass unnoticed: stateOne would
      // stay 0, and 0 is less than the number of any table write.
      EXPECT_GT(stateOne, 0u) << round;
      EXPECT_LT(stateOne, firstTableWrite) << round;
      EXPECT_THAT(JournalsIn(world.folder), IsEmpty()) << round;
      EXPECT_EQ(world.tm.TransactionOf(&world.database), &txn);
  }
  // The count is taken without a transaction and before the final commit, so it shows that the
  // subset commits have already published their records to other readers.
  EXPECT_EQ(world.songs->RecordCount(nullptr), 80u);
  EXPECT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
  }
  EXPECT_THAT(CheckFolder(folder_), IsEmpty());

  // With journal_every_commit off the same call writes without a journal.
  TkvTxnSettings settings;
  settings.journalEveryCommit = false;
  TestWorld plain(counter, folder_, settings);
  plain.tm.Open();
  plain.OpenSongs();
  TkvSrTransaction& unjournaled = plain.tm.StartTransaction(&plain.database, false, false);
  InsertSongs(*plain.songs, unjournaled.Block(), 900, 5, "Plain");
  const std::uint64_t base = counter.OperationCount();
  ASSERT_EQ(plain.tm.SubsetCommit(unjournaled.Id(), true), 0);
  for (const auto& op : counter.Operations()) {
    if (op.number > base) {
      EXPECT_FALSE(IsJournalFileName(os::NameOf(op.path))) << op.kind << " " << op.path;
    }
  }
  plain.tm.RollbackTransaction(unjournaled.Id());
}

// Records the order of the commit's steps as the hook sees them.
class RecordingBlobHandler final : public TkvBlobPendingHandler {
 public:
  // The handler keeps references to the lock manager and the file, so both must outlive it. The
  // test declares it after them for that reason.
  RecordingBlobHandler(TkvLockManager& lm, TkvLockFile& file) : lm_(lm), file_(file) {}
  void CommitPending(TkvLockTable& table, const TkvSrTransaction& txn) override {
    events.push_back("commit " + table.Name() + " " + Held(table, txn));
  }
  void RollbackPending(TkvLockTable& table, const TkvSrTransaction& txn) override {
    events.push_back("rollback " + table.Name() + " " + Held(table, txn));
  }
  std::vector<std::string> events;

 private:
  // Asks the lock manager at the moment of the call, which turns the order of the commit's steps
  // into text: had the locks been released before the hook ran, the event would read
  // "content-free" or "record-free". Record 64 is the one the test locks.
  std::string Held(TkvLockTable& table, const TkvSrTransaction& txn) {
    const bool content = lm_.ContentLockOf(table, txn.Locks()) == TkvLockType::Exclusive;
    const bool record = lm_.IsRecordLocked(file_, 64);
    return std::string(content ? "content-held" : "content-free") + (record ? " record-held" : " record-free");
  }
  TkvLockManager& lm_;
  TkvLockFile& file_;
};

TEST_F(TransactionMgrTest, BlobPendingChangesAreAppliedBeforeTheLocksAreReleased) {
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  TkvLockFile lockFile(world.lm, "Songs.KV2");
  TkvLockTable songs(world.lm, "Songs", &lockFile);
  // This table is held with a share lock only. It is there to show that the hook is not called for
  // it, since none of the expected events names "Other".
  TkvLockTable shared(world.lm, "Other", nullptr);
  RecordingBlobHandler handler(world.lm, lockFile);
  world.tm.SetBlobPendingHandler(&handler);

  // Each use begins a fresh transaction with the same three locks. That works because the commit
  // and the rollback before the next call have ended the previous transaction; otherwise the start
  // would nest.
  const auto start = [&]() -> TkvSrTransaction& {
    TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
    world.lm.AcquireContentLockOrRaise(songs, txn.Locks(), TkvLockType::Exclusive);
    world.lm.AcquireContentLockOrRaise(shared, txn.Locks(), TkvLockType::Share);
    world.lm.AcquireRecordLockOrRaise(lockFile, 64, &world.database, nullptr, &txn.Locks(), TkvLockType::Exclusive);
    return txn;
  };
  TkvSrTransaction& committed = start();
  ASSERT_EQ(world.tm.CommitTransaction(committed.Id()).result, 0);
  TkvSrTransaction& rolledBack = start();
  world.tm.RollbackTransaction(rolledBack.Id());
  TkvSrTransaction& subset = start();
  ASSERT_EQ(world.tm.SubsetCommit(subset.Id()), 0);
  // Only tables held "Exclusive" are named; each call comes while the
  // transaction still holds its locks (a subset commit lets records go after).
  EXPECT_THAT(handler.events, ElementsAre("commit Songs content-held record-held",
                                          "rollback Songs content-held record-held",
                                          "commit Songs content-held record-held"));
  // The event was recorded while record 64 was still locked, and now it is free, so the release
  // falls between the hook and the return of the subset commit.
  EXPECT_FALSE(world.lm.IsRecordLocked(lockFile, 64));
  world.tm.RollbackTransaction(subset.Id());
  EXPECT_EQ(world.lm.ContentLockOf(songs, subset.Locks()), TkvLockType::None);
}

// A number is used up by starting, whatever becomes of the transaction: three starts that are all
// rolled back take first, first + 1 and first + 2, and first + 3 is written to the file.
TEST_F(TransactionMgrTest, NumbersFollowKvstranCfgAndAreWrittenBackAtClose) {
  const std::uint32_t first = ConfigNext(folder_);
  {
    TestWorld world(os::TkvFileSystem::Default(), folder_);
    world.tm.Open();
    EXPECT_EQ(world.tm.NextNumber(), first);
    for (int i = 0; i < 3; ++i) {
      TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
      EXPECT_EQ(txn.Number(), first + static_cast<std::uint32_t>(i));
      // Each transaction is rolled back before the next one starts, so the one running is also the
      // lowest.
      EXPECT_EQ(world.tm.LowestActiveNumber(), txn.Number());
      world.tm.RollbackTransaction(txn.Id());
    }
    EXPECT_EQ(world.tm.LowestActiveNumber(), TkvSrTransactionMgr::kNoActiveNumber);
  }
  // The file is read after the inner block has destroyed the world, since the number is written
  // back on closing and not with each start.
  EXPECT_EQ(ConfigNext(folder_), first + 3);
}

// The number in the file is checked against the highest stamp in the tables. Reusing a stamped
// number would make a new change look like an old one to whatever compares stamps, so the manager
// starts at stamped + 1 unless a later renumbering accounts for the difference.
TEST_F(TransactionMgrTest, AStaleKvstranCfgNeverHandsOutANumberStampedInATable) {
  const std::uint32_t stamped = HeaderStamp(folder_ + "/Songs.KV2");
  // A stamp of 0 would make the first case meaningless, as the 1 in the file would then already be
  // the right answer.
  ASSERT_GT(stamped, 0u);
  // A crash lost the write-back: the file says 1 though the tables carry more.
  WriteConfig(folder_, 1, 0.0);
  {
    TestWorld world(os::TkvFileSystem::Default(), folder_);
    world.tm.Open();
    EXPECT_EQ(world.tm.NextNumber(), stamped + 1);
  }
  // A renumbering recorded after the tables were written explains the
  // higher stamps: the lower numbering stands.
  WriteConfig(folder_, 7, 45000.5);
  {
    TestWorld world(os::TkvFileSystem::Default(), folder_);
    world.tm.Open();
    EXPECT_EQ(world.tm.NextNumber(), 7u);
    EXPECT_EQ(world.tm.LastRenumbering(), 45000.5);
  }
  // Without the file the numbering starts after the highest stamp.
  std::filesystem::remove(folder_ + "/KVSTRAN.CFG");
  {
    TestWorld world(os::TkvFileSystem::Default(), folder_);
    world.tm.Open();
    EXPECT_EQ(world.tm.NextNumber(), stamped + 1);
  }
  // The last world had no file to start from and began no transaction, yet closing it created the
  // file with the number it had worked out.
  EXPECT_EQ(ConfigNext(folder_), stamped + 1);
}

// With journals at next and next + 2, the first start passes over next and takes next + 1, and the
// second passes over next + 2 and takes next + 3. The search is made at each start, not once at
// opening.
TEST_F(TransactionMgrTest, NumbersWhoseJournalFileExistsAreSkipped) {
  const std::uint32_t next = ConfigNext(folder_);
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  // Journals left behind under numbers still to come (after a renumbering,
  // say) are never overwritten: their numbers are skipped.
  WriteFileBytes(folder_ + "/" + JournalFileName(next), Bytes(8));
  // The journals are put in place after Open, because opening the folder runs the recovery, which
  // deals with the journals it finds and would remove what this test relies on.
  WriteFileBytes(folder_ + "/" + JournalFileName(next + 2), Bytes(8));
  // The two integers serve only as owners: their addresses differ, so the second start makes a
  // second transaction instead of nesting in the first.
  int a = 0;
  int b = 0;
  EXPECT_EQ(world.tm.StartTransaction(&a, false, false).Number(), next + 1);
  EXPECT_EQ(world.tm.StartTransaction(&b, false, false).Number(), next + 3);
}

// The first transaction takes 0xFFFFFFFE, so the next number would have all bits set. The second
// start therefore renumbers first: the running transaction becomes 2, the new one 3, and 4 is
// next. Counting begins at 2 because 1 is given to unmodified blocks in the cache.
TEST_F(TransactionMgrTest, ReachingAllBitsSetRenumbersTheRunningTransactionsFromTwo) {
  WriteConfig(folder_, 0xFFFF'FFFEu, 0.0);
  // The numbering file is newer than the tables, so their stamps stand below it.
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  int a = 0;
  int b = 0;
  TkvSrTransaction& first = world.tm.StartTransaction(&a, false, false);
  EXPECT_EQ(first.Number(), 0xFFFF'FFFEu);
  TkvSrTransaction& second = world.tm.StartTransaction(&b, false, false);
  EXPECT_EQ(first.Number(), 2u);
  // The lock container carries its own copy of the number, which has to change together with the
  // transaction's.
  EXPECT_EQ(first.Locks().Number(), 2);
  EXPECT_EQ(second.Number(), 3u);
  EXPECT_EQ(world.tm.NextNumber(), 4u);
  EXPECT_EQ(world.tm.LowestActiveNumber(), 2u);
  EXPECT_NE(world.tm.LastRenumbering(), 0.0);
}

// The titles of the ByTitle index (index 2) in order, walked outside any
// transaction.
std::vector<std::string> TitlesInOrder(TkvTableStore& table) {
  // An empty path makes the first NextKey start at the beginning of the index, and each later call
  // moves it on by one key. The null transaction restricts the walk to committed records, so
  // uncommitted songs do not turn up in the list.
  std::vector<std::string> titles;
  TkvKeyPath path;
  Bytes record(table.RecordLength());
  while (table.NextKey(nullptr, 2, path)) {
    table.ReadRecord(nullptr, path.reference, record);
    titles.push_back(SongTitle(table.Dictionary(), record));
  }
  return titles;
}

// Starts one number lower than the test above, so that a commit can stamp the header with
// 0xFFFFFFFD before the numbering turns over. Cached blocks must not keep such a high stamp, as it
// would look newer than anything written under the small numbers that follow.
TEST_F(TransactionMgrTest, RenumberingGivesCachedUnmodifiedBlocksNumberOneAndLaterCommitsRestampThem) {
  WriteConfig(folder_, 0xFFFF'FFFDu, 0.0);
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  world.OpenSongs();
  TkvFileRecord& file = world.songs->File(0);
  int a = 0;
  int b = 0;
  {
    TkvSrTransaction& txn = world.tm.StartTransaction(&a, false, false);
    ASSERT_EQ(txn.Number(), 0xFFFF'FFFDu);
    InsertSongs(*world.songs, txn.Block(), 100, 1, "High");
    ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
  }
  EXPECT_EQ(world.bm.BlockLSN(file, 0, nullptr), 0xFFFF'FFFDu);

  // A reader's path, stamped before the renumbering.
  TkvKeyPath before;
  // The path now stands on the first title and remembers the state of the tree before the
  // renumbering.
  ASSERT_TRUE(world.songs->NextKey(nullptr, 2, before));

  TkvSrTransaction& held = world.tm.StartTransaction(&a, false, false);  // takes 0xFFFFFFFE
  // The held transaction has taken 0xFFFFFFFE, so this start triggers the renumbering: held
  // becomes 2, this one 3, and block 0 in the cache drops from 0xFFFFFFFD to 1.
  TkvSrTransaction& renumbered = world.tm.StartTransaction(&b, false, false);
  ASSERT_EQ(held.Number(), 2u);
  ASSERT_EQ(renumbered.Number(), 3u);
  EXPECT_EQ(world.bm.BlockLSN(file, 0, nullptr), 1u);

  // A commit under the new, lower numbers stamps the header again, and the
  // path stamped before is rebuilt: the walk goes on after its record.
  InsertSongs(*world.songs, renumbered.Block(), 200, 1, "Aaa");
  ASSERT_EQ(world.tm.CommitTransaction(renumbered.Id()).result, 0);
  EXPECT_EQ(world.bm.BlockLSN(file, 0, nullptr), 3u);
  EXPECT_EQ(HeaderStamp(folder_ + "/Songs.KV2"), 3u);
  const std::vector<std::string> titles = TitlesInOrder(*world.songs);
  ASSERT_GE(titles.size(), 3u);
  // The path stood on the title that was first. "Aaa 200" has been inserted in front of it, so
  // that title is now titles[1], and the next key has to be titles[2]. Going on from the old
  // position would miss by one.
  ASSERT_TRUE(world.songs->NextKey(nullptr, 2, before));
  Bytes record(world.songs->RecordLength());
  world.songs->ReadRecord(nullptr, before.reference, record);
  EXPECT_EQ(SongTitle(world.songs->Dictionary(), record), titles[2]);
  world.tm.RollbackTransaction(held.Id());
}

// Commits need not come in the order of the numbers. If the older transaction has 10 and the
// younger 11, the stamp goes to 11 and then back to 10. A path built at 11 is out of date although
// its stamp is the higher one, so stamps must be compared for difference, not for which is
// greater.
TEST_F(TransactionMgrTest, AnOlderTransactionCommittingLastStillMakesEarlierPathsStale) {
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  world.OpenSongs();
  int a = 0;
  int b = 0;
  TkvSrTransaction& older = world.tm.StartTransaction(&a, false, false);
  TkvSrTransaction& younger = world.tm.StartTransaction(&b, false, false);
  InsertSongs(*world.songs, younger.Block(), 300, 1, "Zzz");
  ASSERT_EQ(world.tm.CommitTransaction(younger.Id()).result, 0);

  // The older transaction adds the first title in order; a reader outside
  // any transaction stands on the first committed title meanwhile.
  InsertSongs(*world.songs, older.Block(), 301, 1, "Aaa");
  TkvKeyPath path;
  ASSERT_TRUE(world.songs->NextKey(nullptr, 2, path));
  Bytes record(world.songs->RecordLength());
  world.songs->ReadRecord(nullptr, path.reference, record);
  const std::string first = SongTitle(world.songs->Dictionary(), record);
  const std::uint32_t olderNumber = older.Number();
  ASSERT_EQ(world.tm.CommitTransaction(older.Id()).result, 0);
  // The header takes the number of whoever committed last, even when that lowers it.
  EXPECT_EQ(world.bm.BlockLSN(world.songs->File(0), 0, nullptr), olderNumber);

  const std::vector<std::string> titles = TitlesInOrder(*world.songs);
  ASSERT_GE(titles.size(), 3u);
  // These two assertions fix the ground for the last check: the new title went in ahead of the one
  // the path stands on, so the next key has to be titles[2].
  ASSERT_EQ(titles[0], "Aaa 301");
  ASSERT_EQ(titles[1], first);
  ASSERT_TRUE(world.songs->NextKey(nullptr, 2, path));
  world.songs->ReadRecord(nullptr, path.reference, record);
  EXPECT_EQ(SongTitle(world.songs->Dictionary(), record), titles[2]);
}

// Holds the first write to a file whose name ends in suffix, once armed,
// until Resume() or for at most 20 s.
class PausingFileSystem final : public ForwardingFileSystem {
 public:
  PausingFileSystem(os::TkvFileSystem& base, std::string suffix)
      : ForwardingFileSystem(base), suffix_(std::move(suffix)) {}

  // Matching files are wrapped whether or not the pause is armed, so a file opened beforehand can
  // still be stopped later. A failed open is passed on as null and not wrapped.
  std::unique_ptr<os::TkvFile> Open(const std::string& path, const os::TkvOpenOptions& options,
                                    os::TkvIoStatus& status) override {
    std::unique_ptr<os::TkvFile> file = ForwardingFileSystem::Open(path, options, status);
    if (file == nullptr || !path.ends_with(suffix_)) return file;
    return std::make_unique<PausingFile>(*this, std::move(file));
  }

  // To be called once the setup is done, as the next write to a matching file is the one that
  // stops, whoever makes it.
  void Arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // Waits on a flag and not on the signal alone, so a pause that began before this call is noticed
  // too. It answers false when no write arrived within 20 s.
  bool WaitUntilPaused() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return paused_; });
  }
  // The flag stays set for good, so one object serves for a single pause.
  void Resume() {
    std::lock_guard lock(mutex_);
    resumed_ = true;
    changed_.notify_all();
  }

 private:
  class PausingFile final : public os::TkvForwardingFile {
   public:
    PausingFile(PausingFileSystem& owner, std::unique_ptr<os::TkvFile> file)
        : TkvForwardingFile(std::move(file)), owner_(owner) {}
    os::TkvIoStatus Write(std::uint64_t offset, std::span<const std::byte> data) override {
      // The pause comes before the data is passed on, so the file has not yet received this write
      // while the test looks at it.
      owner_.PauseIfArmed();
      return TkvForwardingFile::Write(offset, data);
    }

   private:
    PausingFileSystem& owner_;
  };

  void PauseIfArmed() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    // Disarmed under the mutex, so exactly one write is held and those after it go straight
    // through.
    armed_ = false;
    paused_ = true;
    // Both sides share one condition variable: this call wakes the test in WaitUntilPaused, and
    // the wait below releases the mutex so that Resume can get in. The time limit lets the write
    // go on even if Resume is not called.
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return resumed_; });
  }

  std::string suffix_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool paused_ = false;
  bool resumed_ = false;
};

TEST_F(TransactionMgrTest, ReadersGoOnWhileACommitWritesItsTablesAndSeeNoneOfItUntilItIsPublished) {
  PausingFileSystem fs(os::TkvFileSystem::Default(), "Songs.KV2");
  TestWorld world(fs, folder_);
  world.tm.Open();
  world.OpenSongs();
  const std::vector<std::string> before = TitlesInOrder(*world.songs);
  const std::uint32_t count = world.songs->RecordCount(nullptr);
  int a = 0;
  TkvSrTransaction& txn = world.tm.StartTransaction(&a, true, false);
  InsertSongs(*world.songs, txn.Block(), 400, 30, "Aaa");
  const std::uint32_t id = txn.Id();
  // Armed after the tables are open and the songs inserted, so the write that gets stopped belongs
  // to the commit.
  fs.Arm();
  // Begins at -1 so that a commit that did not run cannot pass for a successful one. The other
  // thread writes it, and it is read after the join.
  std::int32_t result = -1;
  std::thread committer([&] { result = world.tm.CommitTransaction(id).result; });
  ASSERT_TRUE(fs.WaitUntilPaused());
  // The commit stands inside its table writes. Readers outside any
  // transaction are not held up by it and see the tables as they were.
  EXPECT_EQ(TitlesInOrder(*world.songs), before);
  EXPECT_EQ(world.songs->RecordCount(nullptr), count);
  fs.Resume();
  committer.join();
  ASSERT_EQ(result, 0);
  // The same queries that saw nothing during the pause now see all 30 songs, with "Aaa 400" in
  // front, so the commit was published after its writes and as a whole.
  EXPECT_EQ(world.songs->RecordCount(nullptr), count + 30);
  EXPECT_EQ(TitlesInOrder(*world.songs).front(), "Aaa 400");
}

// Refuses to delete journals while armed.
class JournalDeleteFailing final : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // Reports an I/O error without touching the journal, so the file stays behind as it would after
  // a real failure. Other files are deleted as usual.
  os::TkvIoStatus Remove(const std::string& path) override {
    if (armed && IsJournalFileName(os::NameOf(path))) return os::TkvIoStatus::Fail(EIO);
    return ForwardingFileSystem::Remove(path);
  }
  bool armed = false;
};

// Once the tables are written the commit has succeeded, and a journal that cannot be deleted must
// not turn that into an error. What matters is that it is set to state 0 first: left complete, it
// could be applied at the next start over blocks that a later transaction has changed.
TEST_F(TransactionMgrTest, AFailedJournalDeleteAfterCommitLeavesLaterTransactionsIntact) {
  JournalDeleteFailing failing(os::TkvFileSystem::Default());
  {
    TestWorld world(failing, folder_);
    world.tm.Open();
    world.OpenSongs();
    TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
    InsertSongs(*world.songs, txn.Block(), 100, 5, "First");
    failing.armed = true;
    ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
    // The later transaction must be able to delete its own journal, so that the recovery below
    // finds exactly the one that was left behind.
    failing.armed = false;
    EXPECT_FALSE(world.tm.Fenced());
    const std::vector<std::string> left = JournalsIn(folder_);
    ASSERT_EQ(left.size(), 1u);
    const Bytes journal = ReadFileBytes(folder_ + "/" + left[0]);
    EXPECT_EQ(LoadU32(journal.data() + 4), kJournalIncomplete) << "state 0 was written before the delete";

    TkvSrTransaction& later = world.tm.StartTransaction(&world.database, false, false);
    InsertSongs(*world.songs, later.Block(), 200, 5, "Later");
    EXPECT_EQ(world.tm.CommitTransaction(later.Id()).result, 0);
  }
  // Taken after the first world is closed, so that the numbering file has been written back and
  // the next opening has nothing of its own to change.
  const Snapshot committed = TakeSnapshot(folder_);
  // The next start finds the old journal; it must not touch the newer blocks.
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  ASSERT_EQ(world.tm.Recovery().journals.size(), 1u);
  EXPECT_EQ(world.tm.Recovery().journals[0].action, TkvJournalAction::Discarded);
  EXPECT_FALSE(world.tm.Fenced());
  EXPECT_THAT(JournalsIn(folder_), IsEmpty());
  EXPECT_EQ(TakeSnapshot(folder_), committed);
  world.OpenSongs();
  // Both commits survived the recovery: 20 + 5 + 5 = 30.
  EXPECT_EQ(world.songs->RecordCount(nullptr), 30u);
  world.songs.reset();
  EXPECT_THAT(CheckFolder(folder_), IsEmpty());
}

// Answers free space for the folder itself (what the journal asks) and,
// when set, for the table files (what the buffer manager asks).
class SpaceFileSystem final : public ForwardingFileSystem {
 public:
  SpaceFileSystem(os::TkvFileSystem& base, std::string folder) : ForwardingFileSystem(base), folder_(std::move(folder)) {}
  // The largest 64-bit value means that no limit is set and the real file system is asked. The
  // folder is recognised by comparing the path as text, so every other path, or another spelling
  // of the same folder, gets the limit for the table files.
  os::TkvIoStatus FreeSpace(const std::string& path, std::uint64_t& bytes) override {
    const bool isFolder = path == folder_;
    const std::uint64_t set = isFolder ? folderFree : fileFree;
    if (set == std::numeric_limits<std::uint64_t>::max()) return ForwardingFileSystem::FreeSpace(path, bytes);
    bytes = set;
    return os::TkvIoStatus::Ok();
  }
  std::uint64_t folderFree = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t fileFree = std::numeric_limits<std::uint64_t>::max();

 private:
  std::string folder_;
};

// Tries the same transaction three times: refused by the journal's check, refused by the table
// files' check, then let through. This works because a refusal leaves the transaction running with
// its changes still in memory, which the answer reports as not ended.
TEST_F(TransactionMgrTest, ShortFreeSpaceIsAnsweredBeforeTheJournalIsCompleteAndTheCommitMayBeRetried) {
  SpaceFileSystem space(os::TkvFileSystem::Default(), folder_);
  const Snapshot before = TakeSnapshot(folder_);
  TestWorld world(space, folder_);
  world.tm.Open();
  world.OpenSongs();
  TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
  InsertSongs(*world.songs, txn.Block(), 100, 200, "Growing");
  // The 200 songs have to make the files grow. With nothing added, the subtraction below would
  // wrap round to a huge value and the commit would not be refused.
  ASSERT_GT(txn.BytesAdded(), 0u);

  // Space runs short once the journal is written: the journal's own check
  // refuses before state 1, and the journal is emptied back to state 0.
  space.folderFree = txn.BytesAdded() - 1;
  TkvTxnCommitAnswer refused = world.tm.CommitTransaction(txn.Id());
  EXPECT_EQ(refused.result, result::DiskFull);
  EXPECT_FALSE(refused.ended);
  EXPECT_FALSE(world.tm.Fenced());
  // A journal is lying in the folder at this point, as the next check shows, so the snapshots are
  // equal because they do not take journals into account.
  EXPECT_EQ(TakeSnapshot(folder_), before);
  std::vector<std::string> journals = JournalsIn(folder_);
  ASSERT_EQ(journals.size(), 1u);
  const Bytes emptied = ReadFileBytes(folder_ + "/" + journals[0]);
  // Eight bytes end right after the state word, so the emptied journal holds no block images that
  // a recovery could use.
  ASSERT_EQ(emptied.size(), 8u);
  EXPECT_EQ(LoadU32(emptied.data() + 4), kJournalIncomplete);

  // The table files' own check refuses before the journal is written.
  space.folderFree = std::numeric_limits<std::uint64_t>::max();
  // One byte less than needed is enough for a refusal. The limit on the folder was lifted first,
  // so it is the other check that answers here.
  space.fileFree = txn.BytesAdded() - 1;
  refused = world.tm.CommitTransaction(txn.Id());
  EXPECT_EQ(refused.result, result::DiskFull);
  EXPECT_EQ(TakeSnapshot(folder_), before);

  space.fileFree = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
  // The successful commit also cleared away the journal that the first refusal had left.
  EXPECT_THAT(JournalsIn(folder_), IsEmpty());
  EXPECT_EQ(world.songs->RecordCount(nullptr), 220u);
}

TEST_F(TransactionMgrTest, ARollbackDeletesTheFilesTheTransactionCreated) {
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
  const TkvDataDictionary fresh = SongDictionary("Fresh", true);
  world.fresh = TkvTableStore::Create(world.bm, folder_, fresh, txn.Block(), false, world.fs);
  // Creating the table does not by itself tell the transaction about the files. Each name is noted
  // here so that the rollback knows what to delete.
  for (const std::string& name : TkvTableStore::FileNames(folder_, fresh)) txn.NoteCreatedFile(name);
  InsertSongs(*world.fresh, txn.Block(), 0, 3, "Fresh");
  // Shows that the file was really on the disk before the rollback; otherwise its absence
  // afterwards would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(folder_ + "/Fresh.KV2"));
  world.tm.RollbackTransaction(txn.Id());
  world.fresh.reset();
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/Fresh.KV2"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/Fresh.IDX"));
}

// Both files are removed first, so finding them missing at the end proves that the read-only
// manager did not create them. The counter covers the whole life of the manager, from opening
// through an empty commit to closing.
TEST_F(TransactionMgrTest, ReadOnlyManagersUseNoNumberingFileLockOrJournal) {
  std::filesystem::remove(folder_ + "/KVSTRAN.CFG");
  std::filesystem::remove(folder_ + "/tabulon.lock");
  os::TkvFaultFileSystem counter(os::TkvFileSystem::Default());
  TkvTxnManagerOptions options;
  options.readOnly = true;
  TestWorld world(counter, folder_, {}, options);
  world.tm.Open();
  TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, true, false);
  // The transaction asks to be fail-safe, but a read-only manager answers mode 1 where the
  // journaled transaction in the test further up has mode 2.
  EXPECT_EQ(txn.JournalMode(), 1);
  EXPECT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
  world.tm.Close();
  EXPECT_EQ(counter.OperationCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/KVSTRAN.CFG"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/tabulon.lock"));
}

TEST_F(TransactionMgrTest, ASecondManagerOfTheFolderIsRefusedWhileTheFirstHoldsIt) {
  TestWorld first(os::TkvFileSystem::Default(), folder_);
  first.tm.Open();
  TestWorld second(os::TkvFileSystem::Default(), folder_);
  EXPECT_EQ(ErrorOf([&] { second.tm.Open(); }), 160);
  first.tm.Close();
  // ErrorOf answers -1 when nothing was raised. The refused manager is used again here, so a
  // failed Open leaves it able to try once more after the folder is free.
  EXPECT_EQ(ErrorOf([&] { second.tm.Open(); }), -1);
}

TEST_F(TransactionMgrTest, AKeyPathIsRebuiltWhenTheNumberItWasBuiltOnDiffersEvenUpward) {
  TestWorld world(os::TkvFileSystem::Default(), folder_);
  world.tm.Open();
  world.OpenSongs();
  TkvKeyPath walk;
  std::vector<std::uint64_t> refs;
  while (world.songs->NextKey(nullptr, 0, walk)) refs.push_back(walk.reference);
  // The test stands on the third key and expects the fourth, so the index must have enough keys
  // for the answer to be distinct.
  ASSERT_GE(refs.size(), 5u);
  TkvKeyPath path;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(world.songs->NextKey(nullptr, 0, path));
  ASSERT_EQ(path.reference, refs[2]);
  // A path stamped with a higher number than the tree's now: were it taken
  // as current, its wrong position would be followed.
  path.levels[static_cast<std::size_t>(path.depth - 1)].position = 0;
  // The path now has a wrong position at its deepest level and a stamp one above the tree's. If
  // just lower stamps counted as stale, the walk would go on from position 0; since any difference
  // does, the place is found again from the path's key and refs[3] follows refs[2].
  path.lsn += 1;
  ASSERT_TRUE(world.songs->NextKey(nullptr, 0, path));
  EXPECT_EQ(path.reference, refs[3]);
}

TEST(TxnSettingsTest, TheJournalSectionOfTabulonIniIsReadWithDefaults) {
  struct Case {
    const char* text;
    bool journalEveryCommit;
    TkvRecoveryPolicy policy;
    std::size_t problems;
  };
  // The rows cover, in order: an empty file, plain values, other spellings of names and values
  // with blanks around them, values that are not understood, and a key in the wrong section. A bad
  // value keeps its default and adds one problem each, hence 2 in the fourth row; a foreign
  // section is passed over without a problem.
  const Case cases[] = {
      {"", true, TkvRecoveryPolicy::Commit, 0},
      {"[journal]\njournal_every_commit = false\nrecovery_policy = rollback\n", false, TkvRecoveryPolicy::Rollback, 0},
      {"[Journal]\nJOURNAL_EVERY_COMMIT=off\nrecovery_policy= Keep \n", false, TkvRecoveryPolicy::Keep, 0},
      {"[journal]\njournal_every_commit = maybe\nrecovery_policy = undo\n", true, TkvRecoveryPolicy::Commit, 2},
      {"[other]\nrecovery_policy = keep\n", true, TkvRecoveryPolicy::Commit, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    const TkvTxnSettings settings = ReadTxnSettings(TkvIniFile::Parse(c.text), &problems);
    EXPECT_EQ(settings.journalEveryCommit, c.journalEveryCommit) << c.text;
    EXPECT_EQ(settings.recoveryPolicy, c.policy) << c.text;
    EXPECT_EQ(problems.size(), c.problems) << c.text;
  }
  EXPECT_EQ(ParseRecoveryPolicy("ROLLBACK"), TkvRecoveryPolicy::Rollback);
  // Letter case is ignored, but a blank inside the word is not, so this is no policy and the
  // answer is empty instead of a default.
  EXPECT_EQ(ParseRecoveryPolicy("roll back"), std::nullopt);
  EXPECT_EQ(JournalFileName(42), "42.KV$");
  // The ending is recognised in lower case too, although JournalFileName writes it in capitals.
  EXPECT_TRUE(IsJournalFileName("7.kv$"));
  EXPECT_FALSE(IsJournalFileName("Songs.KV2"));
}

}  // namespace
}  // namespace tabulon::test
