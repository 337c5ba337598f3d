// The data access layer on the local and on the remote binding: one
// fixture, both answer alike.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "access/access_fixture.h"
#include "base/texts.h"
#include "engine/api/wire_records.h"

namespace tabulon::test {
namespace {

// Gives these tests a suite name of their own; the behaviour comes from the fixture.
class AccessLayer : public AccessFixture {};

// On an empty table both ends are true at once. With records, an end flag goes up when a step
// finds nothing further, while the record reached last stays current.
TEST_P(AccessLayer, NavigationAtTheEdges) {
  table.Open();
  EXPECT_EQ(table.State(), TkvDataSetState::Browse);
  EXPECT_TRUE(table.Eof());
  EXPECT_TRUE(table.Bof());
  AddSong(1, "One");
  AddSong(2, "Two");
  AddSong(3, "Three");
  table.First();
  EXPECT_EQ(Id(), 1);
  // Standing on the first record is not yet Bof; the Prior below, which finds nothing before it,
  // raises the flag.
  EXPECT_FALSE(table.Bof());
  table.Prior();
  EXPECT_TRUE(table.Bof());
  EXPECT_EQ(Id(), 1);
  table.Next();
  table.Next();
  EXPECT_EQ(Id(), 3);
  table.Next();
  EXPECT_TRUE(table.Eof());
  EXPECT_EQ(Id(), 3);  // the last record stays readable
  // Stepping back from Eof counts from the last record, so it lands on 2 and not on 3 again.
  table.Prior();
  EXPECT_FALSE(table.Eof());
  EXPECT_EQ(Id(), 2);
  table.Last();
  EXPECT_EQ(Id(), 3);
  EXPECT_EQ(Ids(), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_P(AccessLayer, EditingStatesAndARefusedPost) {
  table.Open();
  AddSong(1, "One");
  AddSong(2, "Two");
  // A duplicate of the unique index is refused; the table stays inserting.
  table.Append();
  // ID 1 is already taken in ByID, the one index of the layout that allows no duplicates.
  table.SetFieldValue("ID", TkvValue::Integer(1));
  EXPECT_EQ(RaisedCode([&] { table.Post(); }), result::KeyViolation);
  EXPECT_EQ(table.State(), TkvDataSetState::Insert);
  table.Cancel();
  EXPECT_EQ(table.State(), TkvDataSetState::Browse);
  // Cancel returns to the record that was current before Append, which is the last one added.
  EXPECT_EQ(Id(), 2);
  EXPECT_EQ(Ids(), (std::vector<std::int64_t>{1, 2}));

  table.First();
  table.Edit();
  EXPECT_EQ(table.State(), TkvDataSetState::Edit);
  table.SetFieldValue("Title", TkvValue::Text("Uno"));
  table.Next();  // posts first
  EXPECT_EQ(table.State(), TkvDataSetState::Browse);
  EXPECT_EQ(Id(), 2);
  table.First();
  EXPECT_EQ(table.FieldValue("Title").AsText(), "Uno");
  // Writing while browsing is refused.
  EXPECT_EQ(RaisedCode([&] { table.SetFieldValue("Title", TkvValue::Text("x")); }), 0xD526);
  // Cancel after Edit releases the lock and keeps the old values.
  table.Edit();
  table.SetFieldValue("Title", TkvValue::Text("Changed"));
  table.Cancel();
  EXPECT_EQ(table.FieldValue("Title").AsText(), "Uno");
  // Delete moves on to the following record, here from 1 to 2. Deleting that one as well leaves
  // nothing to stand on, so both end flags are true.
  table.Delete();
  EXPECT_EQ(Id(), 2);
  table.Delete();
  EXPECT_TRUE(table.Eof() && table.Bof());
}

TEST_P(AccessLayer, LocateAndLookupThroughTheOwnIndexACloneAndAWalk) {
  table.Open();
  AddSong(1, "Blue", "Ann", 1990);
  AddSong(2, "Green", "Bob", 1991);
  AddSong(3, "Red", "Ann", 1992);
  AddSong(4, "green", "Cid", 1993);
  table.First();
  // Own index.
  EXPECT_TRUE(table.Locate("ID", {TkvValue::Integer(3)}));
  EXPECT_EQ(table.FieldValue("Title").AsText(), "Red");
  // A failed Locate must leave the cursor where the previous one put it, on record 3.
  EXPECT_FALSE(table.Locate("ID", {TkvValue::Integer(9)}));
  EXPECT_EQ(Id(), 3);
  // Another index through a clone; the find becomes the table's position.
  EXPECT_TRUE(table.Locate("Artist;Title", {TkvValue::Text("Bob"), TkvValue::Text("Green")}));
  EXPECT_EQ(Id(), 2);
  // Shows that the table still walks by ByID after the find through another index: the next record
  // is 3. In ByArtistTitle order the record after Bob's would be Cid's, number 4.
  table.Next();
  EXPECT_EQ(Id(), 3);
  EXPECT_TRUE(table.Locate("Title", {TkvValue::Text("GREEN")}, {.caseInsensitive = true}));
  // "Green" and "green" are equal without regard to case, so either record is a correct answer.
  EXPECT_TRUE(Id() == 2 || Id() == 4);
  // The partial key still respects case: "gre" begins "green" (4) but not "Green" (2).
  EXPECT_TRUE(table.Locate("Title", {TkvValue::Text("gre")}, {.partialKey = true}));
  EXPECT_EQ(Id(), 4);
  // No index leads with Year: a walk.
  EXPECT_TRUE(table.Locate("Year", {TkvValue::Integer(1992)}));
  EXPECT_EQ(Id(), 3);
  EXPECT_FALSE(table.Locate("Year", {TkvValue::Integer(1800)}));
  // The same kind of walk with the filter evaluated on the client must find the same record. The
  // setting is put back below so that the lookups run as before.
  table.SetFilterEval(TkvFilterEval::Client);
  EXPECT_TRUE(table.Locate("Year", {TkvValue::Integer(1991)}));
  EXPECT_EQ(Id(), 2);
  table.SetFilterEval(TkvFilterEval::Server);

  // Lookup never moves.
  table.First();
  // The answer holds one value for each field named in the last argument, in that order.
  auto found = table.Lookup("Title", {TkvValue::Text("Red")}, "ID;Artist");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].AsInteger(), 3);
  EXPECT_EQ(found[1].AsText(), "Ann");
  EXPECT_EQ(Id(), 1);
  found = table.Lookup("Year", {TkvValue::Integer(1993)}, "Title");
  EXPECT_EQ(found[0].AsText(), "green");
  EXPECT_EQ(Id(), 1);
  found = table.Lookup("ID", {TkvValue::Integer(42)}, "Title");
  // A lookup without a match still answers an element for the requested field, holding null, so
  // indexing it is valid.
  EXPECT_TRUE(found[0].IsNull());
  EXPECT_EQ(Id(), 1);
  // Id() alone reads the current record; stepping from 1 to 2 shows that the cursor underneath did
  // not move either.
  table.Next();
  EXPECT_EQ(Id(), 2);
}

TEST_P(AccessLayer, RangesEqualEndsOpenEndsNothingResentCancelKeepsTheRecord) {
  table.Open();
  AddSong(1, "Blue");
  AddSong(2, "Green");
  AddSong(3, "Green");
  AddSong(4, "Red");
  table.SetIndexName("ByTitle");
  // With equal ends both bounds are inclusive, so the two "Green" records are in the range.
  table.SetRange({TkvValue::Text("Green")}, {TkvValue::Text("Green")});
  EXPECT_EQ(Ids(), (std::vector<std::int64_t>{2, 3}));
  table.First();
  table.Next();
  EXPECT_EQ(Id(), 3);
  // The same range again: nothing is sent and the position stays.
  if (send) send->ClearSent();
  table.SetRange({TkvValue::Text("Green")}, {TkvValue::Text("Green")});
  EXPECT_EQ(Id(), 3);
  // Only the Remote binding has the transport that records messages; elsewhere the unchanged
  // position is the whole check.
  if (send) {
    EXPECT_TRUE(send->SentNumbers().empty());
  }
  // An open end.
  table.SetRangeStart({TkvValue::Text("Green")});
  // No values for the end means no upper bound, which adds "Red" (4) to the two "Green" records.
  table.SetRangeEnd({});
  EXPECT_TRUE(table.ApplyRange());
  EXPECT_EQ(Ids(), (std::vector<std::int64_t>{2, 3, 4}));
  // The flag excludes records equal to the start value: 2 and 3 drop out and 4 remains.
  table.SetRangeStart({TkvValue::Text("Green")}, true);
  EXPECT_TRUE(table.ApplyRange());
  EXPECT_EQ(Ids(), (std::vector<std::int64_t>{4}));
  // Cancel keeps the current record.
  table.First();
  table.CancelRange();
  EXPECT_EQ(Id(), 4);
  EXPECT_FALSE(table.RangeSet());
  // Record 3 was outside the cancelled range, so reaching it shows that the limit is really gone.
  table.Prior();
  EXPECT_EQ(Id(), 3);
  // Setting range values on the sequential index has no fields.
  table.SetIndexName("");
  EXPECT_EQ(RaisedCode([&] { table.SetRangeStart({TkvValue::Integer(1)}); }), 0xD52E);
}

TEST_P(AccessLayer, AnIndexSwitchKeepsTheRecordAndDropsTheRange) {
  table.Open();
  AddSong(1, "Cyan");
  AddSong(2, "Amber");
  AddSong(3, "Blue");
  // The starting record matters: 3 is "Blue", in the middle by title but last by ID, so the Next
  // below tells the two orders apart.
  table.Locate("ID", {TkvValue::Integer(3)});
  table.SetIndexName("ByTitle");
  EXPECT_EQ(Id(), 3);
  table.Next();
  EXPECT_EQ(Id(), 1);  // Blue, then Cyan
  EXPECT_EQ(Ids(), (std::vector<std::int64_t>{2, 3, 1}));
  table.SetRange({TkvValue::Text("Blue")}, {TkvValue::Text("Cyan")});
  EXPECT_EQ(Ids(), (std::vector<std::int64_t>{3, 1}));
  table.SetIndexName("ByID");
  // The range was made of titles and means nothing to ByID, so all three records are visible
  // again.
  EXPECT_FALSE(table.RangeSet());
  EXPECT_EQ(Ids(), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_P(AccessLayer, DeleteRecordsEmptyTableAndBatches) {
  table.Open();
  // IDs 1, 3 and 5 get "Odd"; 2, 4 and 6 get "Even".
  for (int id = 1; id <= 6; ++id) AddSong(id, id % 2 ? "Odd" : "Even");
  std::vector<std::byte> buffer;
  std::uint32_t got = 0;
  table.First();
  // The batch starts after the cursor's position.
  EXPECT_EQ(table.GetRecordBatch(4, buffer, got), 0);
  // With the cursor on 1, the first batch holds 2 to 5. The second asks for four again and gets
  // just record 6: a short batch is a success, and the count tells how many records came.
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(buffer.size(), 4u * table.RecordLength());
  EXPECT_EQ(table.GetRecordBatch(4, buffer, got), 0);
  EXPECT_EQ(got, 1u);
  table.SetIndexName("ByTitle");
  table.SetRange({TkvValue::Text("Odd")}, {TkvValue::Text("Odd")});
  // Deletes only what the range shows, the three "Odd" records; the others must survive once the
  // range is cancelled.
  table.DeleteRecords();
  EXPECT_TRUE(table.Eof() && table.Bof());
  table.CancelRange();
  table.SetIndexName("ByID");
  EXPECT_EQ(Ids(), (std::vector<std::int64_t>{2, 4, 6}));
  table.EmptyTable();
  // Emptying keeps the table open and usable, now with both end flags true.
  EXPECT_TRUE(table.Active());
  EXPECT_TRUE(table.Eof() && table.Bof());
}

TEST_P(AccessLayer, TransactionsAndTheFlagAfterTheEngineEndedThem) {
  table.SetTimeout(200);
  table.Open();
  AddSong(1, "One");
  db.StartTransaction();
  // The refused second start must not disturb the transaction already running: song 2 is still
  // added in it and rolled back with it.
  EXPECT_EQ(RaisedCode([&] { db.StartTransaction(); }), 10256);
  AddSong(2, "Two");
  db.Rollback();
  EXPECT_FALSE(db.InTransaction());
  EXPECT_EQ(Ids(), (std::vector<std::int64_t>{1}));
  db.StartTransaction();
  AddSong(3, "Three");
  db.Commit();
  EXPECT_EQ(Ids(), (std::vector<std::int64_t>{1, 3}));

  // The engine ended the transaction behind the object's back: the commit
  // raises 10257, and the flag no longer blocks a new transaction.
  db.StartTransaction();
  // Calls the engine under the object's own caller and database number, so the transaction ends
  // while the object's flag still says it runs.
  ASSERT_EQ(db.Engine().EndTransactionRollback(db.Caller(), db.DatabaseId()), 0);
  EXPECT_EQ(RaisedCode([&] { db.Commit(); }), 10257);
  EXPECT_FALSE(db.InTransaction());
  db.StartTransaction();
  EXPECT_EQ(RaisedCode([&] { db.Rollback(); }), 0);

  // A failed delete spoils the transaction: the commit answers 15443
  // (rolled back), and the flag is cleared too.
  TkvDatabase other;
  // A second database object on the same folder. Its name differs from the alias, so the alias is
  // set separately.
  other.SetDatabaseName("DB1b");
  other.SetAliasName("DB1");
  other.SetSessionName("Session1");
  other.Open();
  std::uint32_t theirs = 0;
  std::vector<std::byte> dictionary;
  std::uint32_t index = 0;
  ASSERT_EQ(other.Engine().OpenTable(other.Caller(), other.DatabaseId(), "SONGS", "ByID", 0, kOpenReadWrite,
                                     kShareShared, 200, theirs, dictionary, index),
            0);
  std::vector<std::byte> record;
  // The first read on a fresh ByID cursor takes record 1 with a write lock, the very record that
  // table.Delete() tries to remove below.
  ASSERT_EQ(other.Engine().RecordGetNext(other.Caller(), theirs, kLockWrite, record), 0);
  db.StartTransaction();
  // This insert succeeds by itself; it must still vanish, because the failed delete makes the
  // commit roll back everything. The last check therefore finds 1 and 3 without 4.
  AddSong(4, "Four");
  table.First();
  EXPECT_NE(RaisedCode([&] { table.Delete(); }), 0);
  EXPECT_EQ(RaisedCode([&] { db.Commit(); }), result::TransactionCorrupt);
  EXPECT_FALSE(db.InTransaction());
  other.Close();
  db.StartTransaction();
  db.Commit();
  EXPECT_EQ(Ids(), (std::vector<std::int64_t>{1, 3}));
}

TEST_P(AccessLayer, PackTableAndTaskStatus) {
  db.Open();
  // Refused before any engine call.
  if (send) send->ClearSent();
  EXPECT_THROW(db.PackTable(""), EkvException);
  if (send) {
    EXPECT_TRUE(send->SentNumbers().empty());
  }
  // This is the number PackTable answers when no rebuild was started. Its status reads as finished
  // without an error, so a polling loop ends at once.
  const TkvTaskStatus none = session.GetTaskStatus(0xFFFF'FFFFu);
  EXPECT_EQ(none.result, 0);
  EXPECT_TRUE(none.finished);
  EXPECT_EQ(none.status.size(), 30u);
  // An unknown table starts nothing: the code and no rebuild.
  const TkvPackAnswer missing = db.PackTable("NOSUCH");
  EXPECT_NE(missing.result, 0);
  EXPECT_EQ(missing.rebuildId, 0xFFFF'FFFFu);

  table.Open();
  for (std::int32_t id = 1; id <= 300; ++id) AddSong(id, "Song " + std::to_string(id));
  table.First();
  // Delete already moves to the following record, so Next is called only after a record that
  // stays; calling both would skip one. IDs 1 and 2 go, 3 stays, and so on up to 300, which leaves
  // 100 records.
  while (!table.Eof()) {
    if (Id() % 3 != 0) {
      table.Delete();
    } else {
      table.Next();
    }
  }
  const std::vector<std::int64_t> kept = Ids();
  ASSERT_EQ(kept.size(), 100u);
  table.Close();
  const std::string dataFile = server.Folder("db1") + "/SONGS.KV2";
  // Measured after the deletes and with the table closed, so that the later comparison shows what
  // packing gained.
  const auto sizeBefore = std::filesystem::file_size(dataFile);

  // Packing as the maintenance pass does: start, then poll the status
  // until it says finished (bounded here by count, not by time).
  const TkvPackAnswer answer = db.PackTable("SONGS");
  ASSERT_EQ(answer.result, 0);
  ASSERT_NE(answer.rebuildId, 0xFFFF'FFFFu);

  // Another client never sees the run's status, so it cannot consume it.
  TkvClient otherClient;
  otherClient.SetClientName("Client2");
  otherClient.SetServerEngine(Engine());
  TkvSession otherSession;
  otherSession.SetSessionName("Session2");
  otherSession.SetClientName("Client2");
  otherSession.Open();
  // Asked before the owner polls: a finished status is handed over once, and a foreign request
  // that took it would leave the loop below without an answer.
  EXPECT_EQ(otherSession.GetTaskStatus(answer.rebuildId).result, result::ObjectNotFound);
  otherSession.Close();
  otherClient.Close();
  otherClient.SetServerEngine(nullptr);

  TkvTaskStatus status;
  // At most 4000 polls with 5 ms pauses, about 20 seconds of sleeping, so a run that never
  // finishes fails the assertion after the loop instead of hanging the suite.
  for (int poll = 0; poll < 4000 && !status.finished; ++poll) {
    status = session.GetTaskStatus(answer.rebuildId);
    ASSERT_EQ(status.result, 0);
    if (!status.finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(status.finished);
  // Decodes the reply that ended the loop, which has to be kept because it cannot be fetched a
  // second time.
  const auto values = ReadRebuildStatus(status.status);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->errorCode, 0);
  EXPECT_EQ(values->recordsWritten, 100u);
  EXPECT_EQ(values->percentDone, 100u);
  // A finished status is handed over once.
  EXPECT_EQ(session.GetTaskStatus(answer.rebuildId).result, result::ObjectNotFound);

  EXPECT_LT(std::filesystem::file_size(dataFile), sizeBefore);
  table.Open();
  EXPECT_EQ(Ids(), kept);
}

TEST_P(AccessLayer, TheLayersErrorTexts) {
  // Has its database and session set but no table name; orphan below has a table name but no
  // database. The two gaps must give different texts.
  TkvTable unnamed;
  unnamed.SetDatabaseName("DB1");
  unnamed.SetSessionName("Session1");
  try {
    unnamed.Open();
    // Reached only if Open() raised nothing, which would otherwise pass unnoticed.
    FAIL();
  } catch (const EkvDataAccessError& e) {
    EXPECT_STREQ(e.what(), "TkvTable.tcCreateHandle: no table name specified");
  }
  TkvTable orphan;
  orphan.SetTableName("SONGS");
  try {
    orphan.Open();
    FAIL();
  } catch (const EkvDataAccessError& e) {
    EXPECT_STREQ(e.what(), "Table cannot open its database: the database name is not set or doesn't exist");
  }
  // All the names are set here but the table doesn't exist, so the failure is told by its code.
  TkvTable missing;
  missing.SetTableName("NOPE");
  missing.SetDatabaseName("DB1");
  missing.SetSessionName("Session1");
  EXPECT_EQ(RaisedCode([&] { missing.Open(); }), 10024);
  TkvSession twin;
  // Clashes with the fixture's "Session1": session names must be unique without regard to case.
  EXPECT_EQ(RaisedCode([&] { twin.SetSessionName("SESSION1"); }), 0xD516);
}

// Runs every test above once per binding; BindingName makes the suffix readable, as in
// "NavigationAtTheEdges/Local". A new binding must be listed here too, or nothing runs on it.
INSTANTIATE_TEST_SUITE_P(Bindings, AccessLayer, ::testing::Values(TkvBinding::Local, TkvBinding::Remote, TkvBinding::SingleUser,
                                           TkvBinding::TcpIp),
                         BindingName);

}  // namespace
}  // namespace tabulon::test
