// Rebuild runs followed through a probe that holds a run at a chosen
// record (no timing): progress, cancelling, shutting down and destroying
// the engine mid-run, the starting client working meanwhile, a client whose
// open waits through the swap, and the key procedure entries of the
// temporary tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/server_configuration.h"
#include "txn/lock_manager.h"
#include "rebuild_test_util.h"

namespace tabulon::test {
namespace {

using ::testing::IsEmpty;

// The tests here share one order of calls: the probe is armed before the run starts, WaitHeld
// confirms that the run stands at the chosen point, the engine is then examined or used, and
// Release, a cancel or the engine's end sets the run free. Arming after the start would let a fast
// run pass the record before the hold exists.
class RebuildRunTest : public RebuildFixture {
 protected:
  // Asks as the client that started the run and expects a status to be there. A finished status is
  // handed out once, so calling this on a run that has ended would take away the status a later
  // WaitFinished needs; use it while the run is held.
  TkvRebuildStatusRecord StatusNow(std::uint32_t id) {
    std::vector<std::byte> bytes;
    bool present = false;
    EXPECT_EQ(engine.GetRebuildStatus(caller, id, client, bytes, present), result::Success);
    EXPECT_TRUE(present);
    return ParseStatus(bytes);
  }
};

TEST_F(RebuildRunTest, ProgressIsMonotoneAndTheRunFinishesOnce) {
  Fill(200);
  // The points lie below the 200 records, so the run is still unfinished at every stop.
  probe.HoldAt({20, 50, 150});
  const std::uint32_t id = Pack();
  std::uint32_t previous = 0;
  for (const std::uint32_t point : {20u, 50u, 150u}) {
    // An assertion rather than an expectation, because without a held run the exact counts below
    // would depend on timing.
    ASSERT_TRUE(probe.WaitHeld()) << point;
    const TkvRebuildStatusRecord status = StatusNow(id);
    EXPECT_FALSE(status.finished) << point;
    EXPECT_EQ(status.totalRecords, 200u);
    // The record at which the run is held is already counted as read and written, so the numbers
    // match the point exactly instead of lagging by one.
    EXPECT_EQ(status.recordsRead, point);
    EXPECT_EQ(status.recordsWritten, point);
    // Whole-number division: 20, 50 and 150 of 200 records give 10, 25 and 75 percent.
    EXPECT_EQ(status.percentDone, point * 100 / 200);
    EXPECT_GE(status.recordsRead, previous);
    // Equal times are allowed, since a run can reach the hold within one tick of its start.
    EXPECT_GE(status.snapshotTime, status.startTime);
    previous = status.recordsRead;
    // Lets the run go on to the next point of the list, where the following WaitHeld meets it.
    probe.Release();
  }
  // Fetching the final status also uses it up, which is why the second request below succeeds but
  // finds nothing.
  const TkvRebuildStatusRecord last = WaitFinished(id);
  EXPECT_EQ(last.errorCode, result::Success);
  EXPECT_EQ(last.recordsRead, 200u);
  EXPECT_EQ(last.percentDone, 100u);
  std::vector<std::byte> bytes;
  // Starts as true so that the expectation holds only if the engine itself clears it.
  bool present = true;
  EXPECT_EQ(engine.GetRebuildStatus(caller, id, client, bytes, present), result::Success);
  EXPECT_FALSE(present);
  // The probe saw every record once, in order.
  const std::vector<std::uint32_t> reads = probe.Reads();
  // Has to stop the test on a mismatch, as the loop compares by position. The probe numbers
  // records from one, so element 0 holds 1.
  ASSERT_EQ(reads.size(), 200u);
  for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i], i + 1);
}

TEST_F(RebuildRunTest, TwoRunsAtOnceNeverShareATemporaryName) {
  ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(RebuildSongsLayout("OTHER")), "OTHER"),
            result::Success);
  Fill(50);
  Fill(30, "OTHER");
  // Each run is held at its fifth record: the first, then the second.
  probe.HoldAt({5, 5});
  const std::uint32_t first = Pack();
  ASSERT_TRUE(probe.WaitHeld());
  const std::uint32_t second = Pack("OTHER");
  ASSERT_NE(second, kNoRebuild);
  // WaitHeld cannot tell the runs apart while the first is still held, so the second run's arrival
  // is recognised by a second 5 among the records the probe has seen.
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::uint32_t> reads = probe.Reads();
    return std::count(reads.begin(), reads.end(), 5u) == 2;
  }));
  // Both temporary tables stand side by side, each under its own number.
  const std::vector<std::string> both = Leftovers();
  EXPECT_THAT(both, ::testing::Contains("_PACK1.KV2"));
  EXPECT_THAT(both, ::testing::Contains("_PACK2.KV2"));
  // One release frees both runs; each is then followed to its own final status.
  probe.Release();
  EXPECT_EQ(WaitFinished(first).errorCode, result::Success);
  EXPECT_EQ(WaitFinished(second).errorCode, result::Success);
  EXPECT_EQ(Ids().size(), 50u);
  EXPECT_EQ(Ids("ByID", "OTHER").size(), 30u);
  // Polled, because a readable final status does not by itself prove that the run has already left
  // the engine's count.
  EXPECT_TRUE(Eventually([&] { return engine.RebuildRunCount() == 0; }));
  EXPECT_THAT(Leftovers(), IsEmpty());
  EXPECT_THAT(CheckFolder(), IsEmpty());
}

TEST_F(RebuildRunTest, ACancelledPackLeavesTheSourceByteIdentical) {
  Fill(200);
  // Leaves 100 live records among deleted ones, so a pack that went through would change the files
  // and the comparison below would notice it.
  DeleteWhere([](std::uint32_t id) { return id % 2 == 0; });
  // Taken after the deletes and before the run, so any difference later can only come from the
  // cancelled pack.
  const auto before = FolderFiles(folder);
  probe.HoldAt({30});
  const std::uint32_t id = Pack();
  ASSERT_TRUE(probe.WaitHeld());
  // Only the run's own client may cancel it.
  const std::uint32_t other = AddClient(engine);
  EXPECT_EQ(engine.CancelRebuild(TkvCaller::Client(other), id), result::InvalidHandle);
  // No Release follows. The cancel must wake the held run by itself, otherwise WaitFinished would
  // not see an end.
  EXPECT_EQ(engine.CancelRebuild(caller, id), result::Success);
  const TkvRebuildStatusRecord status = WaitFinished(id);
  EXPECT_EQ(status.errorCode, result::OperationCancelled);
  // Once the run is over and its status fetched, the id answers the same code that the foreign
  // client received.
  EXPECT_EQ(engine.CancelRebuild(caller, id), result::InvalidHandle);
  EXPECT_EQ(FolderFiles(folder), before);
  EXPECT_THAT(Leftovers(), IsEmpty());
  // The table goes on as it was; the next pack succeeds.
  EXPECT_EQ(Ids().size(), 100u);
  EXPECT_EQ(WaitFinished(Pack()).errorCode, result::Success);
}

TEST_F(RebuildRunTest, ACancelledReindexEndsWith3301) {
  Fill(100);
  probe.HoldAt({10});
  std::uint32_t id = 0;
  ASSERT_EQ(engine.ReindexTable(caller, db, "SONGS", "ByTitle", 0, id), result::Success);
  ASSERT_TRUE(probe.WaitHeld());
  // The internal caller may cancel a client's run, unlike another ordinary client, which is
  // refused in the pack test.
  EXPECT_EQ(engine.CancelRebuild(TkvCaller::Internal(), id), result::Success);
  EXPECT_EQ(WaitFinished(id).errorCode, result::OperationCancelled);
  // A reindex that ended early leaves the index partly built; the next one
  // mends it.
  ASSERT_EQ(engine.ReindexTable(caller, db, "SONGS", "ByTitle", 0, id), result::Success);
  EXPECT_EQ(WaitFinished(id).errorCode, result::Success);
  // Checked after the second reindex and not after the cancelled one, since an index that is
  // partly built would not pass.
  EXPECT_THAT(CheckFolder(), IsEmpty());
}

TEST_F(RebuildRunTest, ShuttingDownMidRunCancelsAndJoinsTheRunFirst) {
  Fill(200);
  const auto before = FolderFiles(folder);
  probe.HoldAt({30});
  Pack();
  ASSERT_TRUE(probe.WaitHeld());
  // Shutdown has to end the held run without a Release and return after it is joined. The checks
  // that follow therefore need no polling.
  engine.Shutdown();
  EXPECT_EQ(probe.Cancels(), 1);
  EXPECT_EQ(engine.RebuildRunCount(), 0u);
  EXPECT_EQ(FolderFiles(folder), before);
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(RebuildRunTest, DestroyingTheEngineMidRunCancelsAndJoinsTheRunFirst) {
  // Declared outside the inner block because the second engine works with a pointer to it: the
  // probe must outlive that engine, and its cancel count is read after the engine is gone.
  HoldingProbe own;
  const std::string other = Folder("db2");
  std::map<std::string, std::vector<char>> before;
  {
    TestEngine second(ProbeOptions(&own));
    second.Startup();
    const std::uint32_t secondClient = AddClient(second);
    const TkvCaller secondCaller = TkvCaller::Client(secondClient);
    ASSERT_EQ(second.DatabaseAddAlias(TkvCaller::Internal(), secondClient, "DB2", other, false), result::Success);
    std::uint32_t database = 0;
    ASSERT_EQ(second.DatabaseOpen(secondCaller, secondClient, "DB2", kOpenReadWrite, kShareShared, 0, database),
              result::Success);
    ASSERT_EQ(second.BuildTable(secondCaller, database, false, SaveDictionary(layout), "SONGS"), result::Success);
    std::uint32_t cursor = 0;
    std::vector<std::byte> dictionary;
    std::uint32_t number = 0;
    ASSERT_EQ(second.OpenTable(secondCaller, database, "SONGS", "", 0, kOpenReadWrite, kShareShared, 0, cursor,
                               dictionary, number),
              result::Success);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(second.RecordInsert(secondCaller, cursor, kLockNone, Song(0, "S", 1)), 0);
    ASSERT_EQ(second.CursorClose(secondCaller, cursor), result::Success);
    // The cursor is closed by now, so the copy shows the files at rest just before the pack
    // begins.
    before = FolderFiles(other);
    own.HoldAt({10});
    std::uint32_t id = 0;
    ASSERT_EQ(second.PackTable(secondCaller, database, "SONGS", id), result::Success);
    // The block ends here with the run still held. No Shutdown is called, so the destructor alone
    // has to cancel and join the run.
    ASSERT_TRUE(own.WaitHeld());
  }
  EXPECT_EQ(own.Cancels(), 1);
  EXPECT_EQ(FolderFiles(other), before);
}

TEST_F(RebuildRunTest, TheStartingClientKeepsWorkingDuringTheRun) {
  Fill(50);
  ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(RebuildSongsLayout("OTHER")), "OTHER"),
            result::Success);
  probe.HoldAt({10});
  const std::uint32_t id = Pack();
  ASSERT_TRUE(probe.WaitHeld());
  // The run holds no padlock of the client: its other work goes on.
  const std::uint32_t cursor = Cursor("OTHER");
  // The transaction uses the same database handle that started the pack, so a lock kept in the
  // client's name would show up here.
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  EXPECT_EQ(engine.RecordInsert(caller, cursor, kLockNone, Song(0, "While", 2000)), result::Success);
  EXPECT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  // Proves that the insert and the commit happened while the pack was still held, not after it had
  // ended.
  EXPECT_FALSE(StatusNow(id).finished);
  std::uint32_t second = 0;
  EXPECT_EQ(engine.DatabaseOpen(caller, client, "DB1", kOpenReadWrite, kShareShared, 0, second), result::Success);
  probe.Release();
  EXPECT_EQ(WaitFinished(id).errorCode, result::Success);
  EXPECT_EQ(Ids("ByID", "OTHER").size(), 1u);
}

TEST_F(RebuildRunTest, AClientWaitingThroughTheSwapSeesTheNewTable) {
  Fill(50);
  // Another table of the folder gives the test the folder's lock manager.
  ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(RebuildSongsLayout("OTHER")), "OTHER"),
            result::Success);
  const std::uint32_t lookout = Cursor("OTHER");
  TkvLockManager& locks = engine.TableOfCursor(lookout)->Folder().LockManager();
  TkvDataDictionary wider = RebuildSongsLayout();
  wider.AddFieldDesc("Rating", "", kvtInt16, 0, 0, false);
  // Holds the run while the old table is still in place, so the open further down has to queue
  // behind the run's lock.
  probe.HoldBeforeSwap();
  std::uint32_t id = 0;
  // Three of the four new fields are mapped. Rating is left out and therefore comes out null in
  // the copied records.
  const std::vector<std::string> map = {"ID=", "Title=", "Year="};
  ASSERT_EQ(engine.RestructureTable(caller, db, "SONGS", SaveDictionary(wider), map, id), result::Success);
  ASSERT_TRUE(probe.WaitHeld());

  const std::uint32_t other = AddClient(engine);
  const TkvCaller otherCaller = TkvCaller::Client(other);
  std::uint32_t otherDb = 0;
  ASSERT_EQ(engine.DatabaseOpen(otherCaller, other, "DB1", kOpenReadWrite, kShareShared, 0, otherDb),
            result::Success);
  std::int32_t opened = -1;
  std::vector<std::byte> seen;
  std::uint32_t cursor = 0;
  // The open blocks until the run gives up the table, and the main thread is the one that releases
  // the run, so the open needs a thread of its own.
  std::thread waiter([&] {
    std::uint32_t number = 0;
    opened = engine.OpenTable(otherCaller, otherDb, "SONGS", "ByID", 0, kOpenReadWrite, kShareShared, 0, cursor,
                              seen, number);
  });
  // Releasing before the waiter is queued could let it open the table after the swap without
  // having waited at all.
  ASSERT_TRUE(Eventually([&] { return locks.WaitCount() > 0; }));
  probe.Release();
  // The thread writes the result, the dictionary and the cursor, so none of them may be read
  // before the join.
  waiter.join();
  ASSERT_EQ(opened, result::Success);
  TkvDataDictionary got;
  LoadDictionary(got, seen);
  // Four fields show that the dictionary was taken after the wait; one read before it would still
  // have three.
  EXPECT_EQ(got.FieldCount(), 4);
  EXPECT_EQ(WaitFinished(id).errorCode, result::Success);
  // The waiter reads the new table's records.
  std::vector<std::byte> record;
  std::uint32_t count = 0;
  while (engine.RecordGetNext(otherCaller, cursor, kLockNone, record) == result::Success) {
    EXPECT_EQ(record.size(), static_cast<std::size_t>(wider.RecordLength()));
    EXPECT_TRUE(wider.IsFieldNull(record, 3));
    ++count;
  }
  EXPECT_EQ(count, 50u);
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// ---- key procedure entries ----------------------------------------------------------------

class KeyProcRebuildTest : public RebuildFixture {
 protected:
  static TkvDataDictionary UserLayout() {
    TkvDataDictionary d(4096);
    d.SetTableName("UTAB");
    d.AddFieldDesc("Id", "", kvtInt32, 0, 0, false);
    d.AddFieldDesc("Title", "", kvtShortString, 20, 0, false);
    // Becomes index 1, as number 0 belongs to the sequential index. The key procedure entry added
    // in SetUp names the same number.
    d.AddUserIndex("ByIdDown", "highest first", 0, 4, true, true, false);
    return d;
  }

  void SetUp() override {
    RebuildFixture::SetUp();
    // The entry is found by folder, table and index number. It is added before the table is built
    // and opened, since the user-defined index depends on these routines for its keys.
    engine.Configuration().KeyProcs().Add(
        {folder, "UTAB", 1, TABULON_TEST_USER_KEYS_LIBRARY, "TestBuildKey", "TestCompareKey"});
    ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(UserLayout()), "UTAB"), result::Success);
    const std::uint32_t cursor = Cursor("UTAB");
    const TkvDataDictionary d = UserLayout();
    // Six records, two with negative ids. The test routines build no key for those two, so the
    // index holds four entries: 9, 7, 5 and 2.
    for (const std::int32_t id : {5, -1, 9, 2, -7, 7}) {
      std::vector<std::byte> record(static_cast<std::size_t>(d.RecordLength()));
      d.ClearRecord(record);
      std::byte bytes[4];
      std::memcpy(bytes, &id, 4);
      d.SetField(record, 0, bytes);
      ASSERT_EQ(engine.RecordInsert(caller, cursor, kLockNone, record), result::Success);
    }
    ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  }

  // The ids along the user-defined index.
  std::vector<std::int32_t> Down() {
    const std::uint32_t cursor = Cursor("UTAB", "ByIdDown");
    std::vector<std::int32_t> ids;
    std::vector<std::byte> record;
    while (engine.RecordGetNext(caller, cursor, kLockNone, record) == result::Success) {
      std::int32_t id = 0;
      // Id is the first field of the layout, so its four bytes stand at the front of the record.
      std::memcpy(&id, record.data(), 4);
      ids.push_back(id);
    }
    EXPECT_EQ(engine.CursorClose(caller, cursor), result::Success);
    return ids;
  }

  // Picks the configured entries whose table name looks like a temporary one. An empty result
  // after a run means that it took its own entries away again.
  std::vector<std::string> TemporaryEntries() const {
    std::vector<std::string> found;
    for (const TkvKeyProcItem& item : engine.Configuration().KeyProcs().Items()) {
      if (Leftover(item.table)) found.push_back(item.table);
    }
    return found;
  }
};

TEST_F(KeyProcRebuildTest, NoEntryOfATemporaryNameRemainsAndAStaleOneIsReplaced) {
  // An entry left under the name the pack will use, naming routines that
  // do not exist: the run replaces it rather than binding it.
  engine.Configuration().KeyProcs().Add({folder, "_PACK1", 1, TABULON_TEST_USER_KEYS_LIBRARY, "NoSuchBuild", "None"});
  const std::vector<std::int32_t> before = Down();
  ASSERT_EQ(before, (std::vector<std::int32_t>{9, 7, 5, 2}));
  std::uint32_t id = 0;
  ASSERT_EQ(engine.PackTable(caller, db, "UTAB", id), result::Success);
  EXPECT_EQ(WaitFinished(id).errorCode, result::Success);
  EXPECT_THAT(TemporaryEntries(), IsEmpty());
  EXPECT_EQ(Down(), before);

  const std::vector<std::string> map = {"Id=", "Title="};
  // The layout is unchanged, so a restructure must give the same walk as before. It checks the
  // clean-up of entries for a second kind of run.
  ASSERT_EQ(engine.RestructureTable(caller, db, "UTAB", SaveDictionary(UserLayout()), map, id), result::Success);
  EXPECT_EQ(WaitFinished(id).errorCode, result::Success);
  EXPECT_THAT(TemporaryEntries(), IsEmpty());
  EXPECT_EQ(Down(), before);

  // A reindex of the user-defined index skips the records it builds no key
  // for, as inserts do.
  ASSERT_EQ(engine.ReindexTable(caller, db, "UTAB", "ByIdDown", 0, id), result::Success);
  const TkvRebuildStatusRecord status = WaitFinished(id);
  EXPECT_EQ(status.errorCode, result::Success);
  // Read and written differ here: all six records are visited, but the two negative ids add no
  // key.
  EXPECT_EQ(status.recordsRead, 6u);
  EXPECT_EQ(status.recordsWritten, 4u);
  EXPECT_EQ(Down(), before);
}

TEST_F(KeyProcRebuildTest, AFailedStartRemovesItsEntriesToo) {
  // The new layout's user-defined index lies beyond the old index count
  // while the table has records: 10012, and nothing of the run remains.
  TkvDataDictionary wider = UserLayout();
  // Takes number 2, while the existing table has indexes 0 and 1.
  wider.AddUserIndex("Again", "", 0, 4, true, true, false);
  std::uint32_t id = 0;
  const std::vector<std::string> map = {"Id="};
  // The refusal comes from the start itself, so there is no run to wait for and the clean-up can
  // be checked at once.
  EXPECT_EQ(engine.RestructureTable(caller, db, "UTAB", SaveDictionary(wider), map, id),
            result::InvalidRestructureOperation);
  EXPECT_EQ(id, kNoRebuild);
  EXPECT_THAT(TemporaryEntries(), IsEmpty());
  EXPECT_THAT(Leftovers(), IsEmpty());
}

}  // namespace
}  // namespace tabulon::test
