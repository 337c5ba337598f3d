// The no-content-locking file attribute: cursors on a table whose files
// carry it take no content locks, so a transaction holding the table's
// content does not keep another database's transaction from reading it.
// (Such a table has one writer: the engine's work tables and the
// destinations of pack and restructure.)
#include <gtest/gtest.h>

#include "songs_fixture.h"

namespace tabulon::test {
namespace {

class ContentLockingTest : public SongsFixture {
 protected:
  // A second database on DB1 with a short time-out, and a cursor of each
  // database; the first database's transaction inserts a record.
  void HoldContentInFirstDatabase() {
    ASSERT_EQ(engine.DatabaseOpen(caller, client, "DB1", kOpenReadWrite, kShareShared, 200, other), result::Success);
    mine = Cursor("ByID");
    theirs = Cursor("ByID", other, kOpenReadWrite, 200);
    ASSERT_EQ(Insert(mine, 1, "Committed"), result::Success);
    ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
    ASSERT_EQ(Insert(mine, 2, "Pending"), result::Success);
    ASSERT_EQ(engine.StartTransaction(caller, other, false), result::Success);
  }

  std::uint32_t other = 0;
  std::uint32_t mine = 0;
  std::uint32_t theirs = 0;
};

TEST_F(ContentLockingTest, WithoutTheAttributeAReadWaitsForTheWritersContentLock) {
  HoldContentInFirstDatabase();
  ASSERT_FALSE(engine.TableOfCursor(mine)->NoContentLocking());
  EXPECT_NE(engine.RecordGetNext(caller, theirs, kLockNone, record), result::Success);
  EXPECT_EQ(engine.EndTransactionRollback(caller, other), result::Success);
  EXPECT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
}

TEST_F(ContentLockingTest, WithTheAttributeCursorsTakeNoContentLocks) {
  HoldContentInFirstDatabase();
  const std::shared_ptr<TkvSrTable> table = engine.TableOfCursor(mine);
  table->SetNoContentLocking(true);
  EXPECT_TRUE(table->NoContentLocking());
  // The read goes through at once and sees the committed record.
  ASSERT_EQ(engine.RecordGetNext(caller, theirs, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 1u);
  EXPECT_EQ(engine.EndTransactionCommit(caller, other), result::Success);
  EXPECT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  table->SetNoContentLocking(false);
  EXPECT_EQ(Walk(mine), (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace tabulon::test
