// The batch forms of get, insert and delete, the bulk operations that walk
// a cursor ("CopyRecords", "DeleteRecords"), and what "RecordRelLock"
// gives back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "songs_fixture.h"

namespace tabulon {
namespace {

class CursorBatchTest : public test::TkvBound<test::SongsFixture> {
 protected:
  // Every id along ByID and along ByTitle, which must agree as sets.
  std::vector<std::uint32_t> CheckedIds() {
    std::vector<std::uint32_t> byId = Walk(Cursor("ByID"));
    std::vector<std::uint32_t> byTitle = Walk(Cursor("ByTitle"));
    std::vector<std::uint32_t> sequential = Walk(Cursor(""));
    std::sort(byTitle.begin(), byTitle.end());
    std::sort(sequential.begin(), sequential.end());
    EXPECT_EQ(byId, byTitle);
    EXPECT_EQ(byId, sequential);
    return byId;
  }
  std::vector<std::byte> Songs(std::initializer_list<std::pair<std::uint32_t, std::string>> songs) const {
    std::vector<std::byte> out;
    for (const auto& [id, title] : songs) {
      const std::vector<std::byte> one = Song(id, title);
      out.insert(out.end(), one.begin(), one.end());
    }
    return out;
  }
  std::uint32_t RecordLength() const { return static_cast<std::uint32_t>(layout.RecordLength()); }
  std::vector<std::byte> BookmarkOf(std::uint32_t cursor) {
    std::vector<std::byte> mark;
    EXPECT_EQ(engine.GetBookmark(caller, cursor, mark), result::Success);
    return mark;
  }
};

TEST_P(CursorBatchTest, GetBatchFillsSlotsUntilTheEndAndChecksTheRecordLength) {
  const std::uint32_t byId = Cursor("ByID");
  for (std::uint32_t id = 1; id <= 5; ++id) ASSERT_EQ(Insert(byId, id * 10, "T" + std::to_string(id)), 0);
  ASSERT_EQ(engine.SetToBegin(caller, byId), result::Success);

  std::vector<std::byte> records;
  std::uint32_t got = 0;
  std::int32_t firstError = -1;
  ASSERT_EQ(engine.RecordGetBatch(caller, byId, 3, RecordLength(), records, got, firstError), result::Success);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(firstError, result::Success);
  ASSERT_EQ(records.size(), 3u * RecordLength());
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::vector<std::byte> slot(records.begin() + i * RecordLength(), records.begin() + (i + 1) * RecordLength());
    EXPECT_EQ(IdOf(slot), (i + 1) * 10);
  }
  // A count far beyond the table stops at the end, with the end's code.
  ASSERT_EQ(engine.RecordGetBatch(caller, byId, 0xFFFFFFFFu, RecordLength(), records, got, firstError),
            result::Success);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(firstError, result::AtEndOfTable);
  EXPECT_EQ(IdOf(std::vector<std::byte>(records.end() - RecordLength(), records.end())), 50u);
  // Nothing more: the batch itself succeeds with nothing got.
  ASSERT_EQ(engine.RecordGetBatch(caller, byId, 4, RecordLength(), records, got, firstError), result::Success);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(firstError, result::AtEndOfTable);
  EXPECT_TRUE(records.empty());

  // Slots of another length than the table's records are refused before
  // anything is read.
  ASSERT_EQ(engine.SetToBegin(caller, byId), result::Success);
  for (std::uint32_t length : {0u, RecordLength() - 1, RecordLength() + 1}) {
    EXPECT_EQ(engine.RecordGetBatch(caller, byId, 2, length, records, got, firstError), result::InvalidParameter);
    EXPECT_EQ(got, 0u);
  }
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 10u);
}

TEST_P(CursorBatchTest, InsertBatchKeepsEachGoodRecordAndAnswersPerRecord) {
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(Insert(byId, 20, "Existing"), result::Success);
  const std::vector<std::byte> batch = Songs({{10, "A"}, {20, "Duplicate"}, {30, "C"}, {30, "Again"}, {40, "D"}});
  std::vector<std::int32_t> results;
  ASSERT_EQ(engine.RecordInsertBatch(caller, byId, 5, batch, RecordLength(), results), result::Success);
  EXPECT_EQ(results, (std::vector<std::int32_t>{0, result::KeyViolation, 0, result::KeyViolation, 0}));
  // Refused records left no key in any index.
  EXPECT_EQ(CheckedIds(), (std::vector<std::uint32_t>{10, 20, 30, 40}));
  EXPECT_EQ(Count(byId), 4u);

  // Sizes that do not fit the records handed over are refused whole.
  EXPECT_EQ(engine.RecordInsertBatch(caller, byId, 6, batch, RecordLength(), results), result::InvalidParameter);
  EXPECT_EQ(engine.RecordInsertBatch(caller, byId, 1, batch, RecordLength() + 1, results),
            result::InvalidParameter);
  EXPECT_EQ(engine.RecordInsertBatch(caller, byId, 0x40000000u, batch, 8, results), result::InvalidParameter);
  EXPECT_EQ(Count(byId), 4u);

  // Inside a client transaction the batch is undone with it.
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  ASSERT_EQ(engine.RecordInsertBatch(caller, byId, 2, Songs({{50, "E"}, {60, "F"}}), RecordLength(), results),
            result::Success);
  EXPECT_EQ(results, (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(Count(byId), 6u);
  ASSERT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
  EXPECT_EQ(CheckedIds(), (std::vector<std::uint32_t>{10, 20, 30, 40}));

  const std::uint32_t reader = Cursor("ByID", 0, kOpenReadOnly);
  EXPECT_EQ(engine.RecordInsertBatch(caller, reader, 1, Songs({{70, "G"}}), RecordLength(), results),
            result::TableReadOnly);
}

TEST_P(CursorBatchTest, DeleteBatchDeletesByBookmarkAndAnswersPerBookmark) {
  const std::uint32_t byId = Cursor("ByID");
  for (std::uint32_t id : {10u, 20u, 30u, 40u}) ASSERT_EQ(Insert(byId, id, "T"), result::Success);
  ASSERT_EQ(engine.SetToBegin(caller, byId), result::Success);
  std::vector<std::vector<std::byte>> marks;
  while (engine.RecordGetNext(caller, byId, kLockNone, record) == result::Success) marks.push_back(BookmarkOf(byId));
  ASSERT_EQ(marks.size(), 4u);

  std::vector<std::byte> corrupt = marks[1];
  corrupt.back() ^= std::byte{1};  // the check value no longer matches
  std::vector<std::byte> bookmarks;
  for (const auto& mark : {marks[0], corrupt, marks[2], marks[0]}) bookmarks.insert(bookmarks.end(), mark.begin(), mark.end());
  const auto size = static_cast<std::uint32_t>(marks[0].size());
  std::vector<std::int32_t> results;
  ASSERT_EQ(engine.RecordDeleteBatch(caller, byId, 4, bookmarks, size, results), result::Success);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], result::Success);
  EXPECT_EQ(results[1], result::BookmarkMismatch);
  EXPECT_EQ(results[2], result::Success);
  // The record of the first bookmark is gone by now.
  EXPECT_NE(results[3], result::Success);
  EXPECT_EQ(CheckedIds(), (std::vector<std::uint32_t>{20, 40}));

  // A bookmark size that is not the cursor's, or more bookmarks than bytes.
  EXPECT_EQ(engine.RecordDeleteBatch(caller, byId, 1, bookmarks, size - 1, results), result::BookmarkMismatch);
  EXPECT_EQ(engine.RecordDeleteBatch(caller, byId, 5, bookmarks, size, results), result::InvalidParameter);
  EXPECT_EQ(CheckedIds(), (std::vector<std::uint32_t>{20, 40}));
}

TEST_P(CursorBatchTest, DeleteRecordsEmptiesTheTableInOneLevel) {
  const std::uint32_t byTitle = Cursor("ByTitle");
  for (std::uint32_t id = 1; id <= 50; ++id) ASSERT_EQ(Insert(byTitle, id, "S" + std::to_string(id % 7)), 0);

  // Inside a client transaction a rollback brings everything back.
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  ASSERT_EQ(engine.DeleteRecords(caller, byTitle), result::Success);
  EXPECT_EQ(Count(byTitle), 0u);
  ASSERT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
  EXPECT_EQ(CheckedIds().size(), 50u);

  // A record locked by another database stops the walk: nothing is deleted.
  const std::uint32_t theirDb = Open("DB1");
  const std::uint32_t theirs = Cursor("ByID", theirDb);
  ASSERT_EQ(engine.SetToEnd(caller, theirs), result::Success);
  ASSERT_EQ(engine.RecordGetPrev(caller, theirs, kLockWrite, record), result::Success);
  EXPECT_NE(engine.DeleteRecords(caller, Cursor("ByID", 0, kOpenReadWrite, 100)), result::Success);
  EXPECT_EQ(CheckedIds().size(), 50u);
  ASSERT_EQ(engine.RecordRelLock(caller, theirs, false), result::Success);

  ASSERT_EQ(engine.DeleteRecords(caller, byTitle), result::Success);
  EXPECT_EQ(CheckedIds().size(), 0u);
  EXPECT_EQ(Count(byTitle), 0u);
  EXPECT_EQ(engine.DeleteRecords(caller, Cursor("ByID", 0, kOpenReadOnly)), result::TableReadOnly);
}

TEST_P(CursorBatchTest, EmptyTableThroughACursorDeletesEveryRecordInTheTransaction) {
  const std::uint32_t byId = Cursor("ByID");
  for (std::uint32_t id = 1; id <= 30; ++id) ASSERT_EQ(Insert(byId, id, "E"), result::Success);
  const std::uint32_t watcher = Cursor("ByTitle");
  ASSERT_EQ(engine.RecordGetNext(caller, watcher, kLockNone, record), result::Success);

  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  ASSERT_EQ(engine.EmptyTable(caller, 0, byId, "SONGS"), result::Success);
  EXPECT_EQ(Count(byId), 0u);
  // Another cursor of the database that stood on a record hears of it.
  EXPECT_EQ(engine.RecordGet(caller, watcher, kLockNone, record), result::RecordDeleted);
  ASSERT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
  EXPECT_EQ(CheckedIds().size(), 30u);

  ASSERT_EQ(engine.EmptyTable(caller, 0, byId, "SONGS"), result::Success);
  EXPECT_EQ(CheckedIds().size(), 0u);
  EXPECT_EQ(engine.EmptyTable(caller, 0, Cursor("ByID", 0, kOpenReadOnly), "SONGS"), result::TableReadOnly);
}

TEST_P(CursorBatchTest, CopyRecordsCopiesAllOrNothingAndRestoresPositions) {
  ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(layout), "COPY"), result::Success);
  std::uint32_t target = 0;
  std::vector<std::byte> dictionary;
  std::uint32_t number = 0;
  ASSERT_EQ(engine.OpenTable(caller, db, "COPY", "ByID", 0, kOpenReadWrite, kShareShared, 0, target, dictionary,
                             number),
            result::Success);
  const std::uint32_t source = Cursor("ByID");
  for (std::uint32_t id : {3u, 1u, 2u}) ASSERT_EQ(Insert(source, id, "Song"), result::Success);
  ASSERT_EQ(engine.RecordInsert(caller, target, kLockNone, Song(100, "Kept")), result::Success);
  ASSERT_EQ(engine.SetTableAutoIncValue(caller, target, 500), result::Success);

  // Within one table: refused, nothing copied.
  EXPECT_EQ(engine.CopyRecords(caller, source, Cursor("ByTitle"), false), result::SameTableCursors);
  EXPECT_EQ(Count(source), 3u);

  // Positions before the copy: the source on record 2, the target on 100.
  ASSERT_EQ(engine.SetToBegin(caller, source), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, source, kLockNone, record), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, source, kLockNone, record), result::Success);
  ASSERT_EQ(engine.CopyRecords(caller, source, target, false), result::Success);
  ASSERT_EQ(engine.RecordGet(caller, source, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 2u);
  ASSERT_EQ(engine.RecordGet(caller, target, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 100u);
  EXPECT_EQ(Walk(target), (std::vector<std::uint32_t>{1, 2, 3, 100}));
  // The counter was above every copied number and stays there.
  std::uint32_t counter = 0;
  ASSERT_EQ(engine.GetTableAutoIncValue(caller, target, counter), result::Success);
  EXPECT_EQ(counter, 500u);

  // A second copy collides on the unique index: nothing of it stays.
  ASSERT_EQ(Insert(source, 4, "New"), result::Success);
  EXPECT_EQ(engine.CopyRecords(caller, source, target, false), result::KeyViolation);
  EXPECT_EQ(Walk(target), (std::vector<std::uint32_t>{1, 2, 3, 100}));

  // A table of another layout is refused.
  ASSERT_EQ(engine.BuildTable(caller, db, false, test::SmallStream("OTHER"), "OTHER"), result::Success);
  std::uint32_t other = 0;
  ASSERT_EQ(engine.OpenTable(caller, db, "OTHER", "", 0, kOpenReadWrite, kShareShared, 0, other, dictionary, number),
            result::Success);
  EXPECT_EQ(engine.CopyRecords(caller, source, other, false), result::CursorDictionariesIncompatible);
}

TEST_P(CursorBatchTest, RelLockKeepsTheLockAPendingChangeNeeds) {
  const std::uint32_t mine = Cursor("ByID");
  ASSERT_EQ(Insert(mine, 10, "Ten"), result::Success);
  ASSERT_EQ(Insert(mine, 20, "Twenty"), result::Success);
  const std::uint32_t theirDb = Open("DB1");
  const std::uint32_t theirs = Cursor("ByID", theirDb, kOpenReadWrite, 50);
  const auto lockedByOthers = [&](std::uint32_t id) {
    EXPECT_EQ(engine.SetToBegin(caller, theirs), result::Success);
    std::vector<std::byte> seen;
    while (engine.RecordGetNext(caller, theirs, kLockNone, seen) == result::Success && IdOf(seen) != id) {
    }
    bool locked = false;
    EXPECT_EQ(engine.RecordIsLocked(caller, theirs, kLockWrite, locked), result::Success);
    return locked;
  };

  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  // Record 10: read with a write lock, then changed; the change needs the
  // lock until the transaction ends, so the release keeps it.
  ASSERT_EQ(engine.SetToBegin(caller, mine), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, mine, kLockWrite, record), result::Success);
  ASSERT_EQ(engine.RecordGet(caller, mine, kLockWrite, record), result::Success);
  ASSERT_EQ(engine.RecordModify(caller, mine, Song(10, "Changed"), false), result::Success);
  EXPECT_EQ(engine.RecordRelLock(caller, mine, false), result::Success);
  EXPECT_TRUE(lockedByOthers(10));
  // A second release finds nothing of the cursor's own left to release.
  EXPECT_EQ(engine.RecordRelLock(caller, mine, false), result::Success);
  EXPECT_TRUE(lockedByOthers(10));

  // Record 20: only read with a write lock; the release gives it back.
  ASSERT_EQ(engine.RecordGetNext(caller, mine, kLockWrite, record), result::Success);
  ASSERT_EQ(IdOf(record), 20u);
  EXPECT_TRUE(lockedByOthers(20));
  EXPECT_EQ(engine.RecordRelLock(caller, mine, false), result::Success);
  EXPECT_FALSE(lockedByOthers(20));

  ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  EXPECT_FALSE(lockedByOthers(10));
}

TEST_P(CursorBatchTest, ClientTableLocksLeaveWritesToTheirExclusiveHolder) {
  const std::uint32_t mine = Cursor("ByID", 0, kOpenReadWrite, 100);
  const std::uint32_t other = Cursor("ByID", 0, kOpenReadWrite, 100);
  ASSERT_EQ(Insert(other, 1, "Before"), result::Success);

  // A read lock: nobody writes, its holder neither.
  ASSERT_EQ(engine.AcqTableLock(caller, mine, kLockRead), result::Success);
  EXPECT_EQ(Insert(other, 2, "Other"), result::FileLocked);
  EXPECT_EQ(Insert(mine, 3, "Mine"), result::FileLocked);
  ASSERT_EQ(engine.SetToBegin(caller, other), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, other, kLockNone, record), result::Success);
  EXPECT_EQ(engine.RecordGet(caller, other, kLockWrite, record), result::FileLocked);
  std::vector<std::byte> unused;
  EXPECT_EQ(engine.RecordDelete(caller, other, 0, unused), result::FileLocked);
  EXPECT_EQ(engine.SetTableAutoIncValue(caller, other, 50), result::FileLocked);
  ASSERT_EQ(engine.RelTableLock(caller, mine, false, kLockRead), result::Success);
  EXPECT_EQ(Insert(other, 2, "Other"), result::Success);

  // Closing the holder ends its locks too.
  ASSERT_EQ(engine.AcqTableLock(caller, other, kLockRead), result::Success);
  EXPECT_EQ(Insert(mine, 3, "Mine"), result::FileLocked);
  ASSERT_EQ(engine.CursorClose(caller, other), result::Success);
  EXPECT_EQ(Insert(mine, 3, "Mine"), result::Success);

  // The sole cursor with a write lock writes.
  ASSERT_EQ(engine.AcqTableLock(caller, mine, kLockWrite), result::Success);
  EXPECT_EQ(Insert(mine, 4, "Locked"), result::Success);
  ASSERT_EQ(engine.RelTableLock(caller, mine, true, kLockWrite), result::Success);
  EXPECT_EQ(Walk(mine), (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(Engines, CursorBatchTest, ::testing::ValuesIn(test::EngineBindings()), test::BindingParamName);

}  // namespace
}  // namespace tabulon
