// The operation catalogue records how the local engine answers a mode byte
// outside the values the protocol defines; the command handler and the
// remote engine rely on that record. Each rule is checked here against the
// engine itself, with several out-of-range bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api/base_sql_engine.h"
#include "engine/api/operation_catalogue.h"
#include "songs_fixture.h"

namespace tabulon {
namespace {

using Op = TkvEngineOperation;

// Remembers the open mode the engine hands on.
class RecordingSqlEngine final : public TkvBaseSqlEngine {
 public:
  std::int32_t Allocate(TkvBaseServerEngine&, const TkvCaller&, std::uint32_t, std::uint32_t, std::int32_t,
                        std::uint32_t& statementId) override {
    statementId = 77;
    return result::Success;
  }
  std::int32_t Prepare(const TkvCaller&, std::uint32_t, std::string_view, std::vector<std::byte>&) override {
    return result::Success;
  }
  std::int32_t SetParams(const TkvCaller&, std::uint32_t, std::uint16_t, std::span<const std::byte>,
                         std::vector<std::byte>&) override {
    return result::Success;
  }
  std::int32_t Execute(const TkvCaller&, std::uint32_t, std::uint8_t openMode, std::vector<std::byte>&) override {
    seenOpenMode = openMode;
    return result::Success;
  }
  std::int32_t ExecuteDirect(TkvBaseServerEngine&, const TkvCaller&, std::uint32_t, std::uint32_t, std::string_view,
                             std::uint8_t openMode, std::vector<std::byte>&) override {
    seenOpenMode = openMode;
    return result::Success;
  }
  std::int32_t Free(const TkvCaller&, std::uint32_t) override { return result::Success; }
  std::uint32_t CountForClient(std::uint32_t) override { return 0; }
  void RemoveForClient(std::uint32_t) override {}
  bool DatabaseStatementsMayClose(std::uint32_t, bool) override { return true; }
  void FreeDatabaseStatements(std::uint32_t) override {}
  void CollectGarbage() override {}
  void Shutdown() override {}
  void EngineDetached(TkvBaseServerEngine&) override {}

  int seenOpenMode = -1;
};

class ModeRulesTest : public test::SongsFixture {
 protected:
  void SetUp() override {
    SongsFixture::SetUp();
    const std::uint32_t cursor = Timed();
    for (std::uint32_t id : {10u, 20u, 30u}) ASSERT_EQ(Insert(cursor, id, "Song"), result::Success);
    ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  }
  void TearDown() override {
    engine.SetSQLEngine(nullptr);
    SongsFixture::TearDown();
  }

  // A cursor whose lock waits end after 5 s, so that a lock left in the way
  // fails the test instead of stopping it.
  std::uint32_t Timed() { return Cursor("ByID", 0, kOpenReadWrite, 5000); }
  // Whether the cursor's current record carries a record lock.
  bool CurrentLocked(std::uint32_t cursor) {
    bool locked = false;
    EXPECT_EQ(engine.RecordIsLocked(caller, cursor, kLockWrite, locked), result::Success);
    return locked;
  }
  // Reads a record with the lock byte through op and answers whether it
  // ended up locked (the lock, when taken, is released again).
  bool ReadLocks(Op op, std::uint8_t lockType) {
    const std::uint32_t cursor = Timed();
    std::vector<std::byte> got;
    switch (op) {
      case Op::RecordGet:
        EXPECT_EQ(engine.RecordGetNext(caller, cursor, kLockNone, got), result::Success);
        EXPECT_EQ(engine.RecordGet(caller, cursor, lockType, got), result::Success);
        break;
      case Op::RecordGetNext:
        EXPECT_EQ(engine.RecordGetNext(caller, cursor, lockType, got), result::Success);
        break;
      case Op::RecordGetPrev:
        EXPECT_EQ(engine.SetToEnd(caller, cursor), result::Success);
        EXPECT_EQ(engine.RecordGetPrev(caller, cursor, lockType, got), result::Success);
        break;
      case Op::RecordGetForKey: {
        std::vector<std::byte> key;
        EXPECT_EQ(engine.RecordExtractKey(caller, cursor, false, Song(20, "Song"), key), result::Success);
        EXPECT_EQ(engine.RecordGetForKey(caller, cursor, true, 1, 0, key, true, lockType, got), result::Success);
        break;
      }
      case Op::RecordInsert:
        // The lock of an insert outlives the insert only inside a
        // transaction.
        EXPECT_EQ(engine.StartTransaction(caller, db, false), result::Success);
        EXPECT_EQ(engine.RecordInsert(caller, cursor, lockType, Song(nextId_++, "New")), result::Success);
        break;
      default:
        ADD_FAILURE() << "no read for " << OperationInfo(op).name;
    }
    const bool locked = CurrentLocked(cursor);
    if (op == Op::RecordInsert) {
      EXPECT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
    }
    EXPECT_EQ(engine.CursorClose(caller, cursor), result::Success);
    return locked;
  }
  // work(cursor) on a cursor of its own, closed afterwards so that its open
  // lock stands in the way of no later table lock.
  template <class Work>
  std::int32_t ThroughCursor(Work&& work) {
    const std::uint32_t cursor = Timed();
    const std::int32_t code = work(cursor);
    EXPECT_EQ(engine.CursorClose(caller, cursor), result::Success);
    return code;
  }
  // The result of op with raw in the place of the byte; every other
  // argument is valid.
  std::int32_t Refusal(Op op, TkvModeByte byte, std::uint8_t raw) {
    const std::uint8_t open = byte == TkvModeByte::OpenMode ? raw : kOpenReadWrite;
    const std::uint8_t share = byte == TkvModeByte::ShareMode ? raw : kShareShared;
    std::uint32_t id = 0;
    switch (op) {
      case Op::DatabaseOpen:
        return engine.DatabaseOpen(caller, client, "DB1", open, share, 0, id);
      case Op::DatabaseOpenNoAlias:
        return engine.DatabaseOpenNoAlias(caller, client, Folder("db1"), open, share, 0, id);
      case Op::OpenTable: {
        std::vector<std::byte> dictionary;
        std::uint32_t index = 0;
        return engine.OpenTable(caller, db, "SONGS", "ByID", 0, open, share, 0, id, dictionary, index);
      }
      case Op::IsTableLocked: {
        bool locked = false;
        return ThroughCursor([&](std::uint32_t cursor) { return engine.IsTableLocked(caller, cursor, raw, locked); });
      }
      case Op::AcqTableLock:
        return ThroughCursor([&](std::uint32_t cursor) { return engine.AcqTableLock(caller, cursor, raw); });
      case Op::SetToKey:
        return ThroughCursor([&](std::uint32_t cursor) {
          std::vector<std::byte> key;
          EXPECT_EQ(engine.RecordExtractKey(caller, cursor, false, Song(20, "Song"), key), result::Success);
          return engine.SetToKey(caller, cursor, raw, true, 1, 0, key);
        });
      default:
        ADD_FAILURE() << "no call for " << OperationInfo(op).name;
        return result::Success;
    }
  }

  RecordingSqlEngine sql;
  std::uint32_t nextId_ = 1000;
};

// Bytes beyond every enum, and for the search action the hole in its values.
std::vector<std::uint8_t> OutOfRange(TkvModeByte byte) {
  if (byte == TkvModeByte::SearchAction) return {1, 4, 7, 255};
  return {3, 7, 255};
}

TEST_F(ModeRulesTest, EveryRecordedAnswerIsTheLocalEnginesAnswer) {
  engine.SetSQLEngine(&sql);
  for (const TkvModeRule& rule : ModeRules()) {
    const std::string_view name = OperationInfo(rule.operation).name;
    for (const std::uint8_t raw : OutOfRange(rule.byte)) {
      SCOPED_TRACE(std::string(name) + " with " + std::to_string(raw) + ": " + std::string(rule.note));
      switch (rule.handling) {
        case TkvOutOfRangeHandling::Refused:
          EXPECT_EQ(Refusal(rule.operation, rule.byte, raw), rule.code);
          break;
        case TkvOutOfRangeHandling::TakenAs:
          if (rule.operation == Op::CursorClone) {
            // A clone counted read-only refuses a write as a read-only one does.
            const auto insertThroughClone = [&](std::uint8_t mode) {
              return ThroughCursor([&](std::uint32_t cursor) {
                std::uint32_t clone = 0;
                EXPECT_EQ(engine.CursorClone(caller, cursor, mode, clone), result::Success);
                const std::int32_t code = engine.RecordInsert(caller, clone, kLockNone, Song(nextId_++, "Clone"));
                EXPECT_EQ(engine.CursorClose(caller, clone), result::Success);
                return code;
              });
            };
            const std::int32_t readOnly = insertThroughClone(rule.takenAs);
            EXPECT_NE(readOnly, result::Success);
            EXPECT_EQ(insertThroughClone(raw), readOnly);
          } else if (rule.operation == Op::RecordIsLocked) {
            const std::uint32_t locker = Timed();
            std::vector<std::byte> got;
            ASSERT_EQ(engine.RecordGetNext(caller, locker, kLockWrite, got), result::Success);
            bool asRaw = false;
            bool asTaken = false;
            EXPECT_EQ(engine.RecordIsLocked(caller, locker, raw, asRaw), result::Success);
            EXPECT_EQ(engine.RecordIsLocked(caller, locker, rule.takenAs, asTaken), result::Success);
            EXPECT_TRUE(asTaken);
            EXPECT_EQ(asRaw, asTaken);
            EXPECT_EQ(engine.CursorClose(caller, locker), result::Success);
          } else {
            // The reads and the insert: an out-of-range byte locks as the
            // value it is taken as, and a write lock shows that a lock is
            // seen at all.
            ASSERT_TRUE(ReadLocks(rule.operation, kLockWrite));
            EXPECT_EQ(ReadLocks(rule.operation, raw), ReadLocks(rule.operation, rule.takenAs));
          }
          break;
        case TkvOutOfRangeHandling::Ignored: {
          ASSERT_EQ(rule.operation, Op::RelTableLock);
          // A read-write cursor's open lock has the read lock's mode, so the
          // write lock is the one that shows.
          const std::uint32_t cursor = Timed();
          ASSERT_EQ(engine.AcqTableLock(caller, cursor, kLockWrite), result::Success);
          bool locked = false;
          EXPECT_EQ(engine.IsTableLocked(caller, cursor, kLockWrite, locked), result::Success);
          EXPECT_TRUE(locked);
          EXPECT_EQ(engine.RelTableLock(caller, cursor, false, raw), result::Success);
          EXPECT_EQ(engine.IsTableLocked(caller, cursor, kLockWrite, locked), result::Success);
          EXPECT_FALSE(locked);
          EXPECT_EQ(engine.CursorClose(caller, cursor), result::Success);
          break;
        }
        case TkvOutOfRangeHandling::Forwarded: {
          sql.seenOpenMode = -1;
          std::vector<std::byte> reply;
          if (rule.operation == Op::SQLExec) {
            EXPECT_EQ(engine.SQLExec(caller, 77, raw, reply), result::Success);
          } else {
            ASSERT_EQ(rule.operation, Op::SQLExecDirect);
            EXPECT_EQ(engine.SQLExecDirect(caller, db, 0, raw, "SELECT * FROM SONGS", reply), result::Success);
          }
          EXPECT_EQ(sql.seenOpenMode, raw);
          break;
        }
      }
    }
  }
}

// Every operation that takes a mode byte has its rule, so a command handler
// never meets a byte whose local answer nobody recorded.
TEST(ModeRules, EveryOperationTakingAModeByteHasARule) {
  const std::pair<Op, TkvModeByte> taking[] = {
      {Op::DatabaseOpen, TkvModeByte::OpenMode},       {Op::DatabaseOpen, TkvModeByte::ShareMode},
      {Op::DatabaseOpenNoAlias, TkvModeByte::OpenMode}, {Op::DatabaseOpenNoAlias, TkvModeByte::ShareMode},
      {Op::OpenTable, TkvModeByte::OpenMode},           {Op::OpenTable, TkvModeByte::ShareMode},
      {Op::IsTableLocked, TkvModeByte::LockType},       {Op::AcqTableLock, TkvModeByte::LockType},
      {Op::RelTableLock, TkvModeByte::LockType},        {Op::CursorClone, TkvModeByte::OpenMode},
      {Op::SetToKey, TkvModeByte::SearchAction},        {Op::RecordGet, TkvModeByte::LockType},
      {Op::RecordGetForKey, TkvModeByte::LockType},     {Op::RecordGetNext, TkvModeByte::LockType},
      {Op::RecordGetPrev, TkvModeByte::LockType},       {Op::RecordInsert, TkvModeByte::LockType},
      {Op::RecordIsLocked, TkvModeByte::LockType},      {Op::SQLExec, TkvModeByte::OpenMode},
      {Op::SQLExecDirect, TkvModeByte::OpenMode},
  };
  for (const auto& [op, byte] : taking) {
    EXPECT_NE(ModeRuleOf(op, byte), nullptr) << OperationInfo(op).name;
  }
  EXPECT_EQ(ModeRules().size(), std::size(taking));
}

}  // namespace
}  // namespace tabulon
