// Cursors and records through the engine: walking along an index and at
// its ends, reading the current record, inserts, changes and deletes with
// their keys, the crack a delete leaves (for the deleting cursor and the
// other cursors of its database), implicit and client transactions, record
// locks, record counts and the auto-increment value.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "songs_fixture.h"

namespace tabulon {
namespace {

using test::SongsFixture;

// The class body is empty: the engine, the caller, the default database and helpers such as
// Cursor, Insert, Walk and Count come from the base. The tests share one output buffer, record,
// which a successful read fills, so IdOf(record) and TitleOf(record) must come right after the
// read they check. ASSERT_EQ guards the steps that later ones build on, and EXPECT_EQ the outcomes
// that may fail without stopping the test.
class CursorTest : public test::TkvBound<test::SongsFixture> {};

// The records go in as 30, 10, 20, so the order of insertion differs from the order by ID. With
// ascending inserts, a walk that ignored the index would give the same list and go unnoticed.
TEST_P(CursorTest, WalksAlongTheIndexAndStopsAtBothEnds) {
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(Insert(byId, 30, "Gamma"), result::Success);
  ASSERT_EQ(Insert(byId, 10, "Alpha"), result::Success);
  ASSERT_EQ(Insert(byId, 20, "Beta"), result::Success);

  // Walk starts from the first record even though the last insert left the cursor on 20, and it
  // leaves the cursor behind the last record. The checks that follow rely on that end position.
  EXPECT_EQ(Walk(byId), (std::vector<std::uint32_t>{10, 20, 30}));
  // At the end: the current record is gone, the previous one is the last.
  EXPECT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::AtEndOfTable);
  // A further step at the end fails without moving on, so the single step back that follows lands
  // on 30.
  EXPECT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::AtEndOfTable);
  ASSERT_EQ(engine.RecordGetPrev(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 30u);
  // RecordGet reads in place: it returns the record that the step back reached and does not move
  // the cursor.
  ASSERT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(TitleOf(record), "Gamma");

  // Before the first record the current record is "no current record".
  ASSERT_EQ(engine.SetToBegin(caller, byId), result::Success);
  EXPECT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::NoCurrentRecord);
  EXPECT_EQ(engine.RecordGetPrev(caller, byId, kLockNone, record), result::AtBeginningOfTable);
  // SetToEnd must give the same state as walking off the end: no current record, and 30 as the
  // first record backwards.
  ASSERT_EQ(engine.SetToEnd(caller, byId), result::Success);
  EXPECT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::AtEndOfTable);
  // The loop stops at the first result other than Success, so an early error shows up as a list
  // that is too short.
  std::vector<std::uint32_t> backwards;
  while (engine.RecordGetPrev(caller, byId, kLockNone, record) == result::Success) backwards.push_back(IdOf(record));
  EXPECT_EQ(backwards, (std::vector<std::uint32_t>{30, 20, 10}));

  // The sequential index follows the order of insertion; the title index
  // orders by title.
  EXPECT_EQ(Walk(Cursor("")), (std::vector<std::uint32_t>{30, 10, 20}));
  EXPECT_EQ(Walk(Cursor("ByTitle")), (std::vector<std::uint32_t>{10, 20, 30}));
  EXPECT_EQ(Count(byId), 3u);
}

// A successful insert moves the cursor to the new record, while a refused one must leave no trace
// in the record count or in the other indexes.
TEST_P(CursorTest, InsertStandsOnTheNewRecordAndAKeyViolationLeavesNothing) {
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(Insert(byId, 10, "Alpha"), result::Success);
  ASSERT_EQ(Insert(byId, 20, "Beta"), result::Success);
  ASSERT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 20u);
  // Stepping back from 20 reaches 10, so after the insert the cursor has a real place in the index
  // and not only a copy of the record.
  ASSERT_EQ(engine.RecordGetPrev(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 10u);

  // Only the ID collides here; the title is new. A title key left behind would sort before "Alpha"
  // and appear as an extra first entry in the walk along ByTitle.
  EXPECT_EQ(Insert(byId, 10, "Again"), result::KeyViolation);
  EXPECT_EQ(Count(byId), 2u);
  // Neither the sequential index nor the title index kept a key of it.
  EXPECT_EQ(Walk(Cursor("")), (std::vector<std::uint32_t>{10, 20}));
  EXPECT_EQ(Walk(Cursor("ByTitle")), (std::vector<std::uint32_t>{10, 20}));
  // A record of the wrong length is refused before anything is written.
  EXPECT_EQ(engine.RecordInsert(caller, byId, kLockNone, std::vector<std::byte>(3)), result::InvalidParameter);
}

// An ID of 0 in the inserted record asks the engine for a value. The test reads the record back
// through the cursor, which stands on it after the insert, to learn which ID was stored.
TEST_P(CursorTest, AutoIncrementFillsZeroAndKeepsOtherValues) {
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(Insert(byId, 0, "First"), result::Success);
  ASSERT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::Success);
  const std::uint32_t first = IdOf(record);
  // Just the fact that zero was replaced is checked, so the test does not depend on the first
  // number handed out.
  EXPECT_NE(first, 0u);
  ASSERT_EQ(Insert(byId, 500, "Given"), result::Success);
  ASSERT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 500u);

  // The value set is treated as already used: after 1000 the next generated ID must be greater
  // than 1000, not equal to it.
  ASSERT_EQ(engine.SetTableAutoIncValue(caller, byId, 1000), result::Success);
  std::uint32_t value = 0;
  ASSERT_EQ(engine.GetTableAutoIncValue(caller, byId, value), result::Success);
  EXPECT_EQ(value, 1000u);
  ASSERT_EQ(Insert(byId, 0, "Next"), result::Success);
  ASSERT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::Success);
  EXPECT_GT(IdOf(record), 1000u);
}

// Modifying needs a current record, checks unique keys before changing anything, and takes the
// cursor along when the key of its index changes.
TEST_P(CursorTest, ModifyReplacesTheRecordAndTheCursorFollowsItsKey) {
  const std::uint32_t byId = Cursor("ByID");
  for (std::uint32_t id : {10u, 20u, 30u}) ASSERT_EQ(Insert(byId, id, "T" + std::to_string(id)), result::Success);
  ASSERT_EQ(engine.SetToBegin(caller, byId), result::Success);
  // Before the first record a modify answers AtBeginningOfTable, whereas RecordGet in the same
  // place answers NoCurrentRecord.
  EXPECT_EQ(engine.RecordModify(caller, byId, Song(10, "x"), false), result::AtBeginningOfTable);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);  // 10

  // A key that another record holds is refused and changes nothing.
  EXPECT_EQ(engine.RecordModify(caller, byId, Song(20, "Clash"), false), result::KeyViolation);
  // This walk uses a cursor of its own, so byId stays on record 10 for the modify that follows.
  EXPECT_EQ(Walk(Cursor("")), (std::vector<std::uint32_t>{10, 20, 30}));

  // Moving the record behind the last one: the cursor goes with it.
  ASSERT_EQ(engine.RecordModify(caller, byId, Song(40, "Moved"), false), result::Success);
  ASSERT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 40u);
  EXPECT_EQ(TitleOf(record), "Moved");
  // After the change from 10 to 40 the index reads 20, 30, 40, and the cursor is on the last
  // entry. Had it stayed at the old place of 10, this step would have returned 20.
  EXPECT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::AtEndOfTable);
  EXPECT_EQ(Walk(byId), (std::vector<std::uint32_t>{20, 30, 40}));
  // "Moved" sorts before "T20" and "T30", so the changed record comes first by title although it
  // is last by ID.
  EXPECT_EQ(Walk(Cursor("ByTitle")), (std::vector<std::uint32_t>{40, 20, 30}));
}

// Both cursors are parked on 20 before one of them deletes it. Each must then refuse to read,
// modify or delete, yet still know where its neighbours are.
TEST_P(CursorTest, DeleteLeavesACrackForThisAndTheOtherCursorsOfTheDatabase) {
  const std::uint32_t byId = Cursor("ByID");
  const std::uint32_t other = Cursor("ByID");
  for (std::uint32_t id : {10u, 20u, 30u}) ASSERT_EQ(Insert(byId, id, "T"), result::Success);
  ASSERT_EQ(engine.SetToBegin(caller, byId), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);  // 20
  ASSERT_EQ(engine.SetToBegin(caller, other), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, other, kLockNone, record), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, other, kLockNone, record), result::Success);  // 20

  std::vector<std::byte> deleted;
  // Passing the full record length asks for the deleted record's content, which is then checked to
  // be that of 20.
  ASSERT_EQ(engine.RecordDelete(caller, byId, static_cast<std::uint32_t>(layout.RecordLength()), deleted),
            result::Success);
  EXPECT_EQ(IdOf(deleted), 20u);
  EXPECT_EQ(Count(byId), 2u);

  for (std::uint32_t cursor : {byId, other}) {
    EXPECT_EQ(engine.RecordGet(caller, cursor, kLockNone, record), result::RecordDeleted);
    // ID 21 is free, so the refusal comes from the deleted position and not from a key clash.
    EXPECT_EQ(engine.RecordModify(caller, cursor, Song(21, "x"), false), result::RecordDeleted);
    EXPECT_EQ(engine.RecordDelete(caller, cursor, 0, deleted), result::RecordDeleted);
  }
  // The walk goes on from the crack, in either direction.
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 30u);
  // The refused calls did not move either cursor. One leaves the gap forwards to 30 and the other
  // backwards to 10, so each direction starts from an untouched crack.
  ASSERT_EQ(engine.RecordGetPrev(caller, other, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 10u);
  EXPECT_EQ(Walk(Cursor("")), (std::vector<std::uint32_t>{10, 30}));
}

// A cursor of another database on the record another database deleted is
// not told of the delete: reading it answers "record accessed is deleted"
// (15411), where a cursor of the deleting database answers 8708 above; the
// walk still goes on past it.
TEST_P(CursorTest, ARecordDeletedThroughAnotherDatabaseAnswers15411) {
  const std::uint32_t mine = Cursor("ByID");
  for (std::uint32_t id : {10u, 20u, 30u}) ASSERT_EQ(Insert(mine, id, "T"), result::Success);
  // The second database is opened by the same caller, so what separates the two cursors is the
  // database and not the client.
  const std::uint32_t otherDb = Open("DB1");
  const std::uint32_t theirs = Cursor("ByID", otherDb);
  ASSERT_EQ(engine.SetToBegin(caller, theirs), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, theirs, kLockNone, record), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, theirs, kLockNone, record), result::Success);
  // The cursor of the other database must be on 20 before the delete; otherwise the later reads
  // would not be about a deleted record.
  ASSERT_EQ(IdOf(record), 20u);
  ASSERT_EQ(engine.SetToBegin(caller, mine), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, mine, kLockNone, record), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, mine, kLockNone, record), result::Success);
  std::vector<std::byte> deleted;
  ASSERT_EQ(engine.RecordDelete(caller, mine, static_cast<std::uint32_t>(layout.RecordLength()), deleted),
            result::Success);

  EXPECT_EQ(engine.RecordGet(caller, mine, kLockNone, record), result::RecordDeleted);
  // The same missing record gives two answers: RecordDeleted for the database that deleted it,
  // RecordAccessedDeleted for the one that finds it gone when reading.
  EXPECT_EQ(engine.RecordGet(caller, theirs, kLockNone, record), result::RecordAccessedDeleted);
  EXPECT_EQ(engine.RecordModify(caller, theirs, Song(20, "x"), false), result::RecordAccessedDeleted);
  // The failed read and modify kept the position at the old key, so the next step finds 30 and
  // does not start over at 10.
  ASSERT_EQ(engine.RecordGetNext(caller, theirs, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 30u);
  EXPECT_EQ(Walk(theirs), (std::vector<std::uint32_t>{10, 30}));
}

// Each end of a transaction is tried with none open, then a rollback and a commit are compared by
// the records that remain. Record 10 is inserted outside a client transaction and must survive the
// rollback.
TEST_P(CursorTest, ClientTransactionsCommitAndRollBack) {
  const std::uint32_t byId = Cursor("ByID");
  EXPECT_EQ(engine.EndTransactionCommit(caller, db), result::NoTransaction);
  EXPECT_EQ(engine.EndTransactionRollback(caller, db), result::NoTransaction);
  ASSERT_EQ(Insert(byId, 10, "Kept"), result::Success);

  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  ASSERT_EQ(Insert(byId, 20, "Undone"), result::Success);
  // The transaction sees its own insert before it ends, so the count goes to 2 and falls back to 1
  // after the rollback.
  EXPECT_EQ(Count(byId), 2u);
  ASSERT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
  EXPECT_EQ(Count(byId), 1u);
  EXPECT_EQ(Walk(byId), (std::vector<std::uint32_t>{10}));

  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  ASSERT_EQ(Insert(byId, 30, "Committed"), result::Success);
  ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  // The second commit shows that the first one really closed the transaction.
  EXPECT_EQ(engine.EndTransactionCommit(caller, db), result::NoTransaction);
  EXPECT_EQ(Walk(byId), (std::vector<std::uint32_t>{10, 30}));
}

// The cursor's ID stops working at once, but the insert made through it still belongs to the open
// transaction and must be committed.
TEST_P(CursorTest, ACursorClosedInsideATransactionGoesWhenItEnds) {
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  ASSERT_EQ(Insert(byId, 10, "A"), result::Success);
  ASSERT_EQ(engine.CursorClose(caller, byId), result::Success);
  EXPECT_EQ(engine.SetToBegin(caller, byId), result::UnknownCursorId);
  ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  // A new cursor has to do the counting because the old ID is unknown. A count of 1 shows that
  // closing the cursor did not drop its pending insert.
  EXPECT_EQ(Count(Cursor("ByID")), 1u);
}

// One failed delete inside a client transaction makes the whole transaction uncommittable, so an
// earlier insert that succeeded is lost too. The rest of the test checks how record locks are
// reported and released.
TEST_P(CursorTest, AFailedDeleteSpoilsTheClientTransaction) {
  const std::uint32_t mine = Cursor("ByID", 0, kOpenReadWrite, 200);
  ASSERT_EQ(Insert(mine, 10, "Locked"), result::Success);
  // A second database locks record 10.
  const std::uint32_t theirDb = Open("DB1");
  const std::uint32_t theirs = Cursor("ByID", theirDb);
  // A newly opened cursor stands before the first record, so one step reads record 10 and takes
  // the write lock on it. The lock stays while the cursor remains there.
  ASSERT_EQ(engine.RecordGetNext(caller, theirs, kLockWrite, record), result::Success);
  bool locked = false;
  ASSERT_EQ(engine.RecordIsLocked(caller, mine, kLockWrite, locked), result::Success);
  EXPECT_TRUE(locked);
  // Asking with kLockNone answers false even though the record is write-locked: the answer depends
  // on the kind of lock asked about.
  ASSERT_EQ(engine.RecordIsLocked(caller, mine, kLockNone, locked), result::Success);
  EXPECT_FALSE(locked);

  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  // This insert succeeds and is the work that must vanish: the final walk finds 10 but not 20.
  ASSERT_EQ(Insert(mine, 20, "Lost"), result::Success);
  ASSERT_EQ(engine.SetToBegin(caller, mine), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, mine, kLockNone, record), result::Success);
  std::vector<std::byte> deleted;
  // The delete fails because the other database holds the lock on 10. Just the failure is checked,
  // not its code.
  EXPECT_NE(engine.RecordDelete(caller, mine, 0, deleted), result::Success);
  // The commit reports TransactionCorrupt and also ends the transaction, so the next commit
  // answers NoTransaction and no separate rollback is needed.
  EXPECT_EQ(engine.EndTransactionCommit(caller, db), result::TransactionCorrupt);
  EXPECT_EQ(engine.EndTransactionCommit(caller, db), result::NoTransaction);
  EXPECT_EQ(Walk(mine), (std::vector<std::uint32_t>{10}));

  // Releasing every lock of a cursor is not offered and changes nothing.
  EXPECT_EQ(engine.RecordRelLock(caller, theirs, true), result::UnexpectedException);
  EXPECT_TRUE(log.Contains("Unsupported: Release all record locks for a cursor"));
  // Walk left this cursor at the end, so it must be put back on 10 before the lock can be asked
  // about again.
  ASSERT_EQ(engine.SetToBegin(caller, mine), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, mine, kLockNone, record), result::Success);
  ASSERT_EQ(engine.RecordIsLocked(caller, mine, kLockWrite, locked), result::Success);
  EXPECT_TRUE(locked);
  // With false, the call releases the lock on the record the cursor stands on, which is still 10.
  ASSERT_EQ(engine.RecordRelLock(caller, theirs, false), result::Success);
  ASSERT_EQ(engine.RecordIsLocked(caller, mine, kLockWrite, locked), result::Success);
  EXPECT_FALSE(locked);
}

// Each kind of write is tried through a read-only cursor on a table that a second cursor can write
// to. Reading and counting must still work.
TEST_P(CursorTest, ReadOnlyCursorsRefuseWrites) {
  const std::uint32_t writer = Cursor("ByID");
  ASSERT_EQ(Insert(writer, 10, "A"), result::Success);
  const std::uint32_t reader = Cursor("ByID", 0, kOpenReadOnly);
  EXPECT_EQ(Insert(reader, 20, "B"), result::TableReadOnly);
  // The reader is put on a real record first, so the refused modify and delete cannot be blamed on
  // a missing current record.
  ASSERT_EQ(engine.RecordGetNext(caller, reader, kLockNone, record), result::Success);
  EXPECT_EQ(engine.RecordModify(caller, reader, Song(10, "C"), false), result::TableReadOnly);
  std::vector<std::byte> deleted;
  EXPECT_EQ(engine.RecordDelete(caller, reader, 0, deleted), result::TableReadOnly);
  EXPECT_EQ(engine.SetTableAutoIncValue(caller, reader, 5), result::TableReadOnly);
  EXPECT_EQ(Count(reader), 1u);
}

// A bookmark holds a position as bytes that the client keeps. It has to bring back a record, the
// place before the first record and the place of a deleted record, and must be refused when it
// does not fit the cursor.
TEST_P(CursorTest, BookmarksReturnToTheirPositionAndRefuseForeignOnes) {
  const std::uint32_t byId = Cursor("ByID");
  for (std::uint32_t id : {10u, 20u, 30u}) ASSERT_EQ(Insert(byId, id, "T" + std::to_string(id)), result::Success);
  std::uint32_t size = 0;
  ASSERT_EQ(engine.GetBookmarkSize(caller, byId, size), result::Success);
  // The key part takes 4 + 1 = 5 bytes, which with the other 24 gives 29. The bookmark on 20 is
  // later checked to have exactly this size.
  EXPECT_EQ(size, 4u + 1u + 24u);  // the key: ID and its null-flag byte

  ASSERT_EQ(engine.SetToBegin(caller, byId), result::Success);
  std::vector<std::byte> atBegin;
  ASSERT_EQ(engine.GetBookmark(caller, byId, atBegin), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);  // 20
  std::vector<std::byte> on20;
  ASSERT_EQ(engine.GetBookmark(caller, byId, on20), result::Success);
  ASSERT_EQ(on20.size(), size);

  // Moving to the end first makes sure that reading 20 afterwards is the work of the bookmark and
  // not of a cursor that never moved.
  ASSERT_EQ(engine.SetToEnd(caller, byId), result::Success);
  ASSERT_EQ(engine.SetToBookmark(caller, byId, on20), result::Success);
  ASSERT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 20u);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 30u);
  ASSERT_EQ(engine.SetToBookmark(caller, byId, atBegin), result::Success);
  EXPECT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::NoCurrentRecord);

  // Another index, a changed byte, a wrong length: refused, position kept.
  const std::uint32_t byTitle = Cursor("ByTitle");
  std::vector<std::byte> foreign;
  ASSERT_EQ(engine.GetBookmark(caller, byTitle, foreign), result::Success);
  std::vector<std::byte> corrupt = on20;
  // Flipping one bit keeps the length at 29, so this case can be refused only by a check of the
  // content; the shortened copy covers the length.
  corrupt[12] ^= std::byte{1};
  std::vector<std::byte> shortened(on20.begin(), on20.end() - 1);
  // The cursor is put on 20 before the bad bookmarks are tried, so reading 20 after them proves
  // that a refusal does not move it.
  ASSERT_EQ(engine.SetToBookmark(caller, byId, on20), result::Success);
  for (const auto& bad : {foreign, corrupt, shortened}) {
    EXPECT_EQ(engine.SetToBookmark(caller, byId, bad), result::BookmarkMismatch);
  }
  EXPECT_EQ(engine.SetToBookmark(caller, byTitle, on20), result::BookmarkMismatch);
  ASSERT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 20u);

  // A bookmarked record that is gone: the crack where it was.
  std::vector<std::byte> deleted;
  ASSERT_EQ(engine.RecordDelete(caller, byId, 0, deleted), result::Success);
  // The delete itself left the cursor on the crack. Moving away first shows that the bookmark
  // alone can lead back there.
  ASSERT_EQ(engine.SetToBegin(caller, byId), result::Success);
  // Setting the bookmark succeeds although its record is gone; the loss shows only on reading. The
  // next step then goes on to 30.
  ASSERT_EQ(engine.SetToBookmark(caller, byId, on20), result::Success);
  EXPECT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::RecordDeleted);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 30u);
}

// By title the records run 20 (Alpha), 30 (Mike), 10 (Zulu). Record 10 is thus first by ID and
// last by title, which shows which index a cursor follows after taking over the position.
TEST_P(CursorTest, SetToCursorTakesThePositionOfACursorOnTheSameTable) {
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(Insert(byId, 10, "Zulu"), result::Success);
  ASSERT_EQ(Insert(byId, 20, "Alpha"), result::Success);
  ASSERT_EQ(Insert(byId, 30, "Mike"), result::Success);
  ASSERT_EQ(engine.SetToBegin(caller, byId), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);  // 10

  // The same index: the very position.
  const std::uint32_t same = Cursor("ByID");
  ASSERT_EQ(engine.SetToCursor(caller, same, byId), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, same, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 20u);
  // Another index: the same record, walked on along that index.
  const std::uint32_t byTitle = Cursor("ByTitle");
  ASSERT_EQ(engine.SetToCursor(caller, byTitle, byId), result::Success);
  ASSERT_EQ(engine.RecordGet(caller, byTitle, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 10u);
  EXPECT_EQ(engine.RecordGetNext(caller, byTitle, kLockNone, record), result::AtEndOfTable);
  // The failed step moved the cursor off the record to the end, so the position is taken over
  // again before stepping back.
  ASSERT_EQ(engine.SetToCursor(caller, byTitle, byId), result::Success);
  ASSERT_EQ(engine.RecordGetPrev(caller, byTitle, kLockNone, record), result::Success);
  EXPECT_EQ(TitleOf(record), "Mike");
  // The source stays where it was.
  ASSERT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 10u);

  ASSERT_EQ(engine.SetToBegin(caller, byId), result::Success);
  // Before the first record the source has no record that could be looked up in the other index,
  // so the call is refused.
  EXPECT_EQ(engine.SetToCursor(caller, byTitle, byId), result::NoCurrentRecord);
  ASSERT_EQ(engine.BuildTable(caller, db, false, test::SmallStream("OTHER"), "OTHER"), result::Success);
  std::uint32_t other = 0;
  std::vector<std::byte> dictionary;
  std::uint32_t number = 0;
  ASSERT_EQ(engine.OpenTable(caller, db, "OTHER", "", 0, kOpenReadWrite, kShareShared, 0, other, dictionary, number),
            result::Success);
  // The source cursor is valid but belongs to a different table, which is told apart from an ID
  // that names no open cursor.
  EXPECT_EQ(engine.SetToCursor(caller, other, byId), result::CursorOfAnotherTable);
  EXPECT_EQ(engine.SetToCursor(caller, other, 999999), result::UnknownCursorId);
}

// The start takes a list of cursors whose tables must be locked at once. If that fails, no
// transaction may be left open; once the other side commits, the same call succeeds.
TEST_P(CursorTest, StartTransactionWithLocksEveryTableOrAnswersRecordLocked) {
  const std::uint32_t mine = Cursor("ByID");
  // Another database keeps the table's content in a transaction of its own.
  const std::uint32_t theirDb = Open("DB1");
  const std::uint32_t theirs = Cursor("ByID", theirDb);
  ASSERT_EQ(engine.StartTransaction(caller, theirDb, false), result::Success);
  ASSERT_EQ(Insert(theirs, 10, "Theirs"), result::Success);

  // The timeout is set on the database whose start is about to meet the lock.
  ASSERT_EQ(engine.DatabaseSetTimeout(caller, db, 100), result::Success);
  const std::uint32_t list[] = {mine};
  EXPECT_EQ(engine.StartTransactionWith(caller, db, false, list), result::RecordLocked);
  EXPECT_EQ(engine.EndTransactionCommit(caller, db), result::NoTransaction);
  const std::uint32_t unknown[] = {mine, 999999};
  // The list holds a locked table and an unknown cursor ID, and the answer is RecordLocked rather
  // than UnknownCursorId.
  EXPECT_EQ(engine.StartTransactionWith(caller, db, false, unknown), result::RecordLocked);
  EXPECT_EQ(engine.EndTransactionRollback(caller, db), result::NoTransaction);

  ASSERT_EQ(engine.EndTransactionCommit(caller, theirDb), result::Success);
  ASSERT_EQ(engine.StartTransactionWith(caller, db, false, list), result::Success);
  ASSERT_EQ(Insert(mine, 20, "Mine"), result::Success);
  ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  // Record 10 from the other database and 20 from this one are both there, so neither transaction
  // overwrote the other's work.
  EXPECT_EQ(Walk(mine), (std::vector<std::uint32_t>{10, 20}));
}

// Each test above runs once per value from EngineBindings, and BindingParamName supplies the
// suffix that tells the runs apart in the test output.
INSTANTIATE_TEST_SUITE_P(Engines, CursorTest, ::testing::ValuesIn(test::EngineBindings()), test::BindingParamName);

}  // namespace
}  // namespace tabulon
