// Simple tables and their cursors as clients meet them: the walk in record
// order, the refusals of key and range operations, 24-byte bookmarks,
// closing inside a transaction, and "SortRecords" where it is allowed.
#include <gtest/gtest.h>

#include "songs_fixture.h"
#include "storage/dictionary_stream.h"

namespace tabulon::test {
namespace {

// Has the fields of SongsLayout in the same order but no index, because a simple table with a key
// index is refused. Insert, IdOf and the other SongsFixture helpers build and read records with
// the SONGS layout, so the two record forms must keep matching.
TkvDataDictionary ResultLayout() {
  TkvDataDictionary d(4096);
  d.AddFieldDesc("ID", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("Title", "", kvtShortString, 20, 0, false);
  return d;
}

class SimpleCursorTest : public SongsFixture {
 protected:
  std::uint32_t Simple(bool resultSet = true) {
    std::uint32_t cursor = 0;
    EXPECT_EQ(engine.CreateSimpleTable(caller, db, SaveDictionary(ResultLayout()), resultSet, cursor), result::Success);
    return cursor;
  }
};

TEST_F(SimpleCursorTest, WalksInRecordOrderBothWaysAndCounts) {
  const std::uint32_t cursor = Simple();
  // The ids go in out of numeric order, so the walk 30, 10, 20 can only be record order and not a
  // sort by ID.
  for (std::uint32_t id : {30u, 10u, 20u}) ASSERT_EQ(Insert(cursor, id, "t"), result::Success);
  EXPECT_EQ(Walk(cursor), (std::vector<std::uint32_t>{30, 10, 20}));
  EXPECT_EQ(Count(cursor), 3u);
  // The cursor now stands after the last record, so the first RecordGetPrev returns 20. The loop
  // ends on any code but Success; the repeated call below shows that the reason was the beginning
  // of the table.
  ASSERT_EQ(engine.SetToEnd(caller, cursor), result::Success);
  std::vector<std::uint32_t> back;
  while (engine.RecordGetPrev(caller, cursor, kLockNone, record) == result::Success) back.push_back(IdOf(record));
  EXPECT_EQ(back, (std::vector<std::uint32_t>{20, 10, 30}));
  EXPECT_EQ(engine.RecordGetPrev(caller, cursor, kLockNone, record), result::AtBeginningOfTable);
}

TEST_F(SimpleCursorTest, DeleteLeavesTheCrackAndModifyReplaces) {
  const std::uint32_t cursor = Simple();
  for (std::uint32_t id : {1u, 2u, 3u}) ASSERT_EQ(Insert(cursor, id, "t"), result::Success);
  ASSERT_EQ(engine.SetToBegin(caller, cursor), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, cursor, kLockNone, record), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, cursor, kLockNone, record), result::Success);
  // The cursor is on record 2. After the delete it stays in the gap between 1 and 3, so reading or
  // modifying there gives RecordDeleted, and RecordGetNext goes on to 3 without skipping it.
  ASSERT_EQ(engine.RecordDelete(caller, cursor, 0, record), result::Success);
  EXPECT_EQ(engine.RecordGet(caller, cursor, kLockNone, record), result::RecordDeleted);
  EXPECT_EQ(engine.RecordModify(caller, cursor, Song(9, "x"), false), result::RecordDeleted);
  ASSERT_EQ(engine.RecordGetNext(caller, cursor, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 3u);
  ASSERT_EQ(engine.RecordModify(caller, cursor, Song(33, "x"), false), result::Success);
  EXPECT_EQ(Walk(cursor), (std::vector<std::uint32_t>{1, 33}));
  EXPECT_EQ(Count(cursor), 2u);
}

TEST_F(SimpleCursorTest, KeyAndRangeOperationsAreRefusedWithTheirTexts) {
  const std::uint32_t cursor = Simple();
  ASSERT_EQ(Insert(cursor, 1, "t"), result::Success);
  const std::vector<std::byte> key = Song(1, "t");
  const TkvKeyRangeEnd open{};
  struct Case {
    const char* what;
    std::int32_t got;
    std::int32_t expected;
  };
  std::vector<std::byte> out;
  // The calls run here, in the order written, while the array is being filled. The loop below just
  // compares the codes they left behind.
  const Case cases[] = {
      {"SetToKey", engine.SetToKey(caller, cursor, kSearchEqual, false, 0, 0, key), result::IndexesNotSupported},
      {"RecordGetForKey", engine.RecordGetForKey(caller, cursor, false, 0, 0, key, true, kLockNone, out),
       result::IndexesNotSupported},
      {"RecordExtractKey", engine.RecordExtractKey(caller, cursor, false, key, out), result::IndexesNotSupported},
      {"SwitchToIndex", engine.SwitchToIndex(caller, cursor, "", 1, false), result::IndexesNotSupported},
      {"SetRange", engine.SetRange(caller, cursor, false, open, open), result::RangesNotSupported},
      {"ResetRange", engine.ResetRange(caller, cursor), result::RangesNotSupported},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  bool found = false;
  for (const std::string& text : log.Texts()) {
    found = found || text.find("Ranges are not supported by this table [table $SQL") != std::string::npos;
  }
  EXPECT_TRUE(found) << "the range refusal's text names the table and its class";
  // A table built with a key index is refused as a simple table.
  std::uint32_t other = 0;
  EXPECT_EQ(engine.CreateSimpleTable(caller, db, SaveDictionary(SongsLayout()), true, other),
            result::IndexesNotSupported);
}

TEST_F(SimpleCursorTest, BookmarksAreTheHeaderAlone) {
  const std::uint32_t cursor = Simple();
  for (std::uint32_t id : {1u, 2u, 3u}) ASSERT_EQ(Insert(cursor, id, "t"), result::Success);
  std::uint32_t size = 0;
  ASSERT_EQ(engine.GetBookmarkSize(caller, cursor, size), result::Success);
  EXPECT_EQ(size, 24u);
  ASSERT_EQ(engine.SetToBegin(caller, cursor), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, cursor, kLockNone, record), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, cursor, kLockNone, record), result::Success);
  std::vector<std::byte> second;
  ASSERT_EQ(engine.GetBookmark(caller, cursor, second), result::Success);
  ASSERT_EQ(second.size(), 24u);
  ASSERT_EQ(engine.SetToEnd(caller, cursor), result::Success);
  std::vector<std::byte> end;
  ASSERT_EQ(engine.GetBookmark(caller, cursor, end), result::Success);
  // Record 2 lies before the end position, so comparing second with end must give -1.
  std::int32_t order = 0;
  ASSERT_EQ(engine.CompareBookmarks(caller, cursor, second, end, order), result::Success);
  EXPECT_EQ(order, -1);
  // The cursor stands at the end, so reading record 2 next shows that the bookmark moved it.
  ASSERT_EQ(engine.SetToBookmark(caller, cursor, second), result::Success);
  ASSERT_EQ(engine.RecordGet(caller, cursor, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 2u);
  std::vector<std::byte> bad = second;
  // One flipped bit leaves the size at 24, so the refusal must come from a check of the contents.
  // The byte added afterwards makes 25, one more than the header.
  bad[13] ^= std::byte{1};
  EXPECT_EQ(engine.SetToBookmark(caller, cursor, bad), result::BookmarkMismatch);
  bad.push_back(std::byte{0});
  EXPECT_EQ(engine.SetToBookmark(caller, cursor, bad), result::BookmarkMismatch);
}

TEST_F(SimpleCursorTest, ClosesInsideATransactionAndKeepsWhatARollbackUndoes) {
  const std::uint32_t stored = Cursor("ByID");
  const std::uint32_t simple = Simple();
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  ASSERT_EQ(Insert(simple, 5, "kept"), result::Success);
  ASSERT_EQ(Insert(stored, 5, "undone"), result::Success);
  ASSERT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
  // The simple table's writes belong to no transaction.
  EXPECT_EQ(Walk(simple), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(Walk(stored), (std::vector<std::uint32_t>{}));

  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  // With before at 2, closing the simple cursor gives 1, closing the stored one still gives 1, and
  // the commit gives 0. The stored cursor's close reports success at once, but the cursor is
  // counted until the transaction ends.
  const std::uint32_t before = engine.CursorCount();
  ASSERT_EQ(engine.CursorClose(caller, simple), result::Success);
  EXPECT_EQ(engine.CursorCount(), before - 1) << "a simple cursor closes at once";
  ASSERT_EQ(engine.CursorClose(caller, stored), result::Success);
  EXPECT_EQ(engine.CursorCount(), before - 1) << "a stored cursor waits for the transaction";
  ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  EXPECT_EQ(engine.CursorCount(), before - 2);
}

TEST_F(SimpleCursorTest, SortRecordsOrdersASimpleTableInPlace) {
  const std::uint32_t cursor = Simple(false);
  for (std::uint32_t id : {4u, 1u, 3u, 5u, 2u}) ASSERT_EQ(Insert(cursor, id, "t"), result::Success);
  // Field 0 with a second value of 1 sorts the ID downwards: 4, 1, 3, 5, 2 becomes 5, 4, 3, 2, 1.
  const TkvSqlSortField descending[] = {{0, 1}};
  ASSERT_EQ(engine.SortRecords(caller, cursor, descending), result::Success);
  EXPECT_EQ(Walk(cursor), (std::vector<std::uint32_t>{5, 4, 3, 2, 1}));
  // The table has fields 0 and 1, so 9 names none. The test asks for a refusal, not for a
  // particular code.
  const TkvSqlSortField bad[] = {{9, 0}};
  EXPECT_NE(engine.SortRecords(caller, cursor, bad), result::Success);
}

TEST_F(SimpleCursorTest, SortRecordsOnASecondaryIndexIsRefusedAndChangesNothing) {
  const std::uint32_t byTitle = Cursor("ByTitle");
  ASSERT_EQ(Insert(byTitle, 1, "c"), result::Success);
  ASSERT_EQ(Insert(byTitle, 2, "a"), result::Success);
  ASSERT_EQ(Insert(byTitle, 3, "b"), result::Success);
  const TkvSqlSortField byId[] = {{0, 1}};
  EXPECT_EQ(engine.SortRecords(caller, byTitle, byId), result::CapabilityNotSupported);
  // Title order is a, b, c, which belong to the ids 2, 3 and 1. The refused sort by ID must leave
  // this walk as it was.
  EXPECT_EQ(Walk(byTitle), (std::vector<std::uint32_t>{2, 3, 1}));
}

TEST_F(SimpleCursorTest, SortRecordsOnTheSequentialIndexNeedsTheTableExclusively) {
  {
    const std::uint32_t shared = Cursor("");
    ASSERT_EQ(Insert(shared, 1, "c"), result::Success);
    ASSERT_EQ(Insert(shared, 2, "a"), result::Success);
    ASSERT_EQ(Insert(shared, 3, "b"), result::Success);
    const TkvSqlSortField byTitle[] = {{1, 0}};
    // This is the one cursor the test has on the table, and the sort is still refused: what counts
    // is the share mode it was opened with, not whether someone else is there.
    EXPECT_EQ(engine.SortRecords(caller, shared, byTitle), result::FileLocked);
    // Closed before the exclusive open below, since a shared cursor left open would stand in its
    // way.
    ASSERT_EQ(engine.CursorClose(caller, shared), result::Success);
  }
  // Opens with the empty index name, which gives the sequential order, and asks for sole use of
  // the table.
  auto exclusive = [&](const std::string& table) {
    std::uint32_t cursor = 0;
    std::vector<std::byte> dictionary;
    std::uint32_t index = 0;
    EXPECT_EQ(engine.OpenTable(caller, db, table, "", 0, kOpenReadWrite, kShareExclusive, 0, cursor, dictionary,
                               index),
              result::Success);
    return cursor;
  };
  auto titles = [&](std::uint32_t cursor) {
    std::vector<std::string> out;
    EXPECT_EQ(engine.SetToBegin(caller, cursor), result::Success);
    while (engine.RecordGetNext(caller, cursor, kLockNone, record) == result::Success) out.push_back(TitleOf(record));
    return out;
  };
  const TkvSqlSortField byTitle[] = {{1, 0}};
  // Overwriting SONGS in title order would give two records the same ID in
  // its unique index on the way: the pass is rolled back whole.
  const std::uint32_t songs = exclusive("SONGS");
  // The records lie as c(1), a(2), b(3). Writing a(2) over the first puts ID 2 there while the
  // second record still has it, so ByID refuses. The titles then read c, a, b as before, so
  // nothing of the pass stayed.
  EXPECT_EQ(engine.SortRecords(caller, songs, byTitle), result::KeyViolation);
  EXPECT_EQ(titles(songs), (std::vector<std::string>{"c", "a", "b"}));
  ASSERT_EQ(engine.CursorClose(caller, songs), result::Success);

  TkvDataDictionary plain = ResultLayout();
  plain.SetTableName("PLAIN");
  ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(plain), "PLAIN"), result::Success);
  const std::uint32_t cursor = exclusive("PLAIN");
  // All three records have ID 1. PLAIN has no index, so the repeated ids break nothing and the
  // same sort goes through.
  for (const char* title : {"c", "a", "b"}) ASSERT_EQ(Insert(cursor, 1, title), result::Success);
  ASSERT_EQ(engine.SortRecords(caller, cursor, byTitle), result::Success);
  EXPECT_EQ(titles(cursor), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace tabulon::test
