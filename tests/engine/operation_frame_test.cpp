// The operation frame: started check, resolution among the caller's own
// objects, activation and its refusals, re-entrancy, deadline, exceptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "base/exceptions.h"
#include "engine_test_util.h"

namespace tabulon::test {
namespace {

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.SetEventLog(&log);
    engine.Startup();
    ASSERT_EQ(engine.State(), TkvComponentState::Started);
    a = AddClient(engine, 0, "A");
    b = AddClient(engine, 0, "B");
    ASSERT_EQ(engine.SessionGetCurrent(TkvCaller::Client(a), a, aSession), result::Success);
    ASSERT_EQ(engine.SessionGetCurrent(TkvCaller::Client(b), b, bSession), result::Success);
    aDatabase = engine.AddDatabase(aSession);
    bDatabase = engine.AddDatabase(bSession);
    aCursor = engine.AddCursor(aDatabase);
    bCursor = engine.AddCursor(bDatabase);
  }

  os::TkvManualClock clock{1000, 45000.0};
  CaptureLog log{clock};
  TestEngine engine{Options(&clock, 0)};
  std::uint32_t a = 0, b = 0, aSession = 0, bSession = 0;
  std::shared_ptr<TestDatabase> aDatabase, bDatabase;
  std::shared_ptr<TestCursor> aCursor, bCursor;
};

// One addressed operation per kind, and the code it gives for an object it
// cannot see.
struct KindCase {
  const char* name;
  std::int32_t unknown;
  // Runs an operation of the kind for caller on the identifier.
  std::function<std::int32_t(TestEngine&, const TkvCaller&, std::uint32_t callerClient, std::uint32_t id)> run;
};

std::vector<KindCase> KindCases() {
  return {
      {"client", result::UnknownClientId,
       [](TestEngine& e, const TkvCaller& c, std::uint32_t, std::uint32_t id) { return e.ClientSetTimeout(c, id, 5); }},
      {"session", result::UnknownSessionId,
       [](TestEngine& e, const TkvCaller& c, std::uint32_t own, std::uint32_t id) {
         return e.SessionSetTimeout(c, own, id, 5);
       }},
      {"database", result::UnknownDatabaseId,
       [](TestEngine& e, const TkvCaller& c, std::uint32_t, std::uint32_t id) { return e.DatabaseSetTimeout(c, id, 5); }},
      {"cursor", result::UnknownCursorId,
       [](TestEngine& e, const TkvCaller& c, std::uint32_t, std::uint32_t id) { return e.CursorSetTimeout(c, id, 5); }},
  };
}

TEST_F(FrameTest, EachKindAnswersItsUnknownCodeForNothingStaleForeignAndOtherKinds) {
  const std::uint32_t ownIds[] = {a, aSession, aDatabase->Id(), aCursor->Id()};
  const std::uint32_t foreignIds[] = {b, bSession, bDatabase->Id(), bCursor->Id()};
  const TkvCaller caller = TkvCaller::Client(a);
  const auto cases = KindCases();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    // The caller's own object works.
    EXPECT_EQ(cases[k].run(engine, caller, a, ownIds[k]), result::Success);
    // Nothing, a value never issued, another client's object.
    EXPECT_EQ(cases[k].run(engine, caller, a, 0), cases[k].unknown);
    EXPECT_EQ(cases[k].run(engine, caller, a, 0x7FFF'FFF0u), cases[k].unknown);
    EXPECT_EQ(cases[k].run(engine, caller, a, foreignIds[k]), cases[k].unknown);
    // An identifier of another kind names nothing of this kind.
    const std::uint32_t otherKind = ownIds[(k + 1) % 4];
    EXPECT_EQ(cases[k].run(engine, caller, a, otherKind), cases[k].unknown);
  }
  // The foreign attempts changed nothing of B's.
  EXPECT_EQ(bDatabase->Timeout(), 0);
  EXPECT_EQ(bCursor->Timeout(), 0);
}

TEST_F(FrameTest, ForeignClientIdentifiersAreRefusedByEveryClientAndSessionOperation) {
  const TkvCaller caller = TkvCaller::Client(a);
  std::uint32_t out = 0;
  EXPECT_EQ(engine.SessionAdd(caller, b, 0, out), result::UnknownClientId);
  EXPECT_EQ(engine.SessionCount(caller, b, out), result::UnknownClientId);
  EXPECT_EQ(engine.SessionGetCurrent(caller, b, out), result::UnknownClientId);
  EXPECT_EQ(engine.SessionSetCurrent(caller, b, bSession), result::UnknownClientId);
  EXPECT_EQ(engine.SessionCloseInactiveTables(caller, b), result::UnknownClientId);
  EXPECT_EQ(engine.ClientRemove(caller, b), result::UnknownClientId);
  // A's own client identifier with B's session.
  EXPECT_EQ(engine.SessionSetCurrent(caller, a, bSession), result::UnknownSessionId);
  EXPECT_EQ(engine.SessionClose(caller, a, bSession), result::UnknownSessionId);
  // B's client identifier given to a closing operation by A.
  EXPECT_EQ(engine.SessionClose(caller, b, bSession), result::UnknownClientId);
  // A caller bound to no client reaches nothing.
  EXPECT_EQ(engine.ClientSetTimeout(TkvCaller::Client(0), a, 1), result::UnknownClientId);
  // B is intact: its client and session still answer for B.
  EXPECT_EQ(engine.ClientCount(), 2u);
  EXPECT_EQ(engine.SessionGetCurrent(TkvCaller::Client(b), b, out), result::Success);
  EXPECT_EQ(out, bSession);
}

TEST_F(FrameTest, InternalCallersAreExemptByTheirFlagOnly) {
  // The internal flag reaches any client's objects, whatever client id it
  // carries.
  EXPECT_EQ(engine.ClientSetTimeout(TkvCaller::Internal(), b, 7), result::Success);
  EXPECT_EQ(engine.DatabaseSetTimeout(TkvCaller::Internal(a), bDatabase->Id(), 7), result::Success);
  EXPECT_EQ(bDatabase->Timeout(), 7);
  // The same client id without the flag does not.
  EXPECT_EQ(engine.DatabaseSetTimeout(TkvCaller::Client(a), bDatabase->Id(), 8), result::UnknownDatabaseId);
  EXPECT_EQ(bDatabase->Timeout(), 7);
}

TEST_F(FrameTest, StoppedEngineAnswers15459ExceptForClosingOperations) {
  engine.Stop();
  ASSERT_EQ(engine.State(), TkvComponentState::Stopped);
  const TkvCaller caller = TkvCaller::Client(a);
  std::uint32_t out = 0;
  // The shut-down forced every client out; a fresh one shows the frame.
  const std::uint32_t c = AddClient(engine);
  const TkvCaller cc = TkvCaller::Client(c);
  EXPECT_EQ(engine.SessionAdd(cc, c, 0, out), result::ServerNotStarted);
  EXPECT_EQ(engine.SessionGetCurrent(cc, c, out), result::ServerNotStarted);
  EXPECT_EQ(engine.ClientSetTimeout(cc, c, 1), result::ServerNotStarted);
  EXPECT_EQ(engine.DatabaseSetTimeout(caller, 12345, 1), result::ServerNotStarted);
  EXPECT_EQ(engine.CursorSetTimeout(caller, 12345, 1), result::ServerNotStarted);
  std::vector<std::byte> reply;
  EXPECT_EQ(engine.SQLExec(cc, 1, 0, reply), result::ServerNotStarted);
  // Closing operations work in any state.
  EXPECT_EQ(engine.DatabaseClose(caller, 12345), result::UnknownDatabaseId);
  EXPECT_EQ(engine.CursorClose(caller, 12345), result::UnknownCursorId);
  EXPECT_EQ(engine.SessionClose(cc, c, 12345), result::UnknownSessionId);
  EXPECT_EQ(engine.ClientRemove(cc, c), result::Success);
  EXPECT_EQ(engine.ClientCount(), 0u);
}

TEST_F(FrameTest, ClosePendingObjectsAnswerTheirUnknownCodeWhileTheyStillExist) {
  Latch latch;
  std::uint32_t secondSession = 0;
  ASSERT_EQ(engine.SessionAdd(TkvCaller::Client(a), a, 0, secondSession), result::Success);  // the first session
  ASSERT_EQ(engine.SessionAdd(TkvCaller::Client(a), a, 0, secondSession), result::Success);
  std::thread worker([&] {
    EXPECT_EQ(engine.RunOnSession(TkvCaller::Client(a), secondSession, [&] {
      latch.Enter();
      return 0;
    }),
              result::Success);
  });
  ASSERT_TRUE(latch.WaitEntered());
  std::shared_ptr<TkvSrSession> session = engine.SessionObject(secondSession);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(engine.SessionClose(TkvCaller::Client(a), a, secondSession), result::Success);
  EXPECT_EQ(engine.StateOf(*session), TkvServerObjectState::ClosePending);
  // Still listed, already unknown.
  EXPECT_EQ(engine.SessionListCount(), 3u);
  EXPECT_EQ(engine.SessionClose(TkvCaller::Client(a), a, secondSession), result::UnknownSessionId);
  latch.Release();
  worker.join();
  // The operation's end froze nothing: the session is gone.
  EXPECT_TRUE(engine.FreedOf(*session));
  EXPECT_EQ(engine.SessionListCount(), 2u);
  EXPECT_EQ(engine.SessionSetCurrent(TkvCaller::Client(a), a, secondSession), result::UnknownSessionId);
}

TEST_F(FrameTest, ActivationIsReentrantOnTheSameThread) {
  const TkvCaller caller = TkvCaller::Client(a);
  std::uint32_t added = 0;
  std::int32_t inner = -1;
  const std::int32_t outer = engine.RunOnClient(caller, a, [&] {
    // Same client, same thread: the padlock and the activation nest.
    inner = engine.RunOnDatabase(caller, aDatabase->Id(), [&] { return engine.SessionAdd(caller, a, 0, added); });
    return engine.ClientSetTimeout(caller, a, 9);
  });
  EXPECT_EQ(outer, result::Success);
  EXPECT_EQ(inner, result::Success);
  EXPECT_NE(added, 0u);
  const TkvSrClient& client = aDatabase->Client();
  EXPECT_EQ(engine.StateOf(client), TkvServerObjectState::Idle);
  EXPECT_EQ(engine.StateOf(*aDatabase), TkvServerObjectState::Idle);
  EXPECT_FALSE(client.Padlock().IsLocked());
  EXPECT_EQ(client.Timeout(), 9);
}

TEST_F(FrameTest, OperationsOfOneClientAreSerialisedByItsPadlock) {
  Latch latch;
  std::thread worker([&] {
    engine.RunOnClient(TkvCaller::Client(a), a, [&] {
      latch.Enter();
      return 0;
    });
  });
  ASSERT_TRUE(latch.WaitEntered());
  // Another client runs meanwhile.
  EXPECT_EQ(engine.ClientSetTimeout(TkvCaller::Client(b), b, 3), result::Success);
  // A's next operation waits for the first to end.
  std::atomic<bool> done{false};
  std::thread second([&] {
    EXPECT_EQ(engine.ClientSetTimeout(TkvCaller::Client(a), a, 4), result::Success);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  latch.Release();
  worker.join();
  second.join();
  EXPECT_TRUE(done.load());
}

TEST_F(FrameTest, DeadlineComesFromTheObjectsTimeout) {
  ASSERT_EQ(engine.ClientSetTimeout(TkvCaller::Client(a), a, 2500), result::Success);
  EXPECT_EQ(engine.DeadlineInside(TkvCaller::Client(a), a), 2500);
  // The thread's deadline is put back after the operation.
  EXPECT_FALSE(TkvOperationDeadline::IsSet());
}

TEST_F(FrameTest, ExceptionsBecomeResultCodesAndAreLoggedUnlessReadOnly) {
  const TkvCaller caller = TkvCaller::Client(a);
  EXPECT_EQ(engine.RunOnClient(caller, a, []() -> std::int32_t { RaiseServerError(173); }), result::AtEndOfTable);
  EXPECT_EQ(engine.RunOnClient(caller, a, []() -> std::int32_t { throw std::runtime_error("plain failure"); }),
            result::UnexpectedException);
  EXPECT_TRUE(log.Contains("plain failure"));
  engine.SetReadOnly(true);
  EXPECT_EQ(engine.RunOnClient(caller, a, []() -> std::int32_t { throw std::runtime_error("quiet failure"); }),
            result::UnexpectedException);
  EXPECT_FALSE(log.Contains("quiet failure"));
  // The object is usable again after each failure.
  EXPECT_EQ(engine.StateOf(aDatabase->Client()), TkvServerObjectState::Idle);
  EXPECT_EQ(engine.ClientSetTimeout(caller, a, 1), result::Success);
}

TEST_F(FrameTest, LaterOperationsRunTheFrameAndAnswerCapabilityNotSupported) {
  const TkvCaller caller = TkvCaller::Client(a);
  std::uint32_t out = 0;
  std::vector<std::byte> bytes;
  // The database operations are complete: an unknown alias is 10014.
  EXPECT_EQ(engine.DatabaseOpen(caller, a, "ALIAS", 1, 1, 0, out), result::UnknownDatabase);
  EXPECT_EQ(engine.DatabaseOpen(caller, b, "ALIAS", 1, 1, 0, out), result::UnknownClientId);
  EXPECT_EQ(engine.RecoveryAliasList(caller, a, bytes), result::Success);
  // A background count needs a cursor over a stored table.
  EXPECT_EQ(engine.GetTableRecCountAsync(caller, aCursor->Id(), out), result::UnknownCursorId);
  EXPECT_EQ(engine.GetTableRecCountAsync(caller, bCursor->Id(), out), result::UnknownCursorId);
  // The BLOB operations are complete: a cursor over no stored table has no
  // BLOBs, another client's cursor is unknown alike.
  std::uint64_t blob = 0;
  EXPECT_EQ(engine.AddFileBLOB(caller, aCursor->Id(), "x", blob), result::UnknownCursorId);
  EXPECT_EQ(engine.AddFileBLOB(caller, bCursor->Id(), "x", blob), result::UnknownCursorId);
  // Packs run through the frame too: a database without files has no
  // table to pack, and another client's database is unknown.
  EXPECT_EQ(engine.PackTable(caller, aDatabase->Id(), "T", out), result::UnknownDatabaseId);
  EXPECT_EQ(engine.PackTable(caller, bDatabase->Id(), "T", out), result::UnknownDatabaseId);
  EXPECT_EQ(out, kNoRebuild);
  out = 0;
  EXPECT_EQ(engine.CreateBLOB(caller, aCursor->Id(), blob), result::UnknownCursorId);
  EXPECT_EQ(blob, 0u);
  EXPECT_EQ(out, 0u);
  EXPECT_TRUE(bytes.empty());
}

TEST_F(FrameTest, SqlOperationsWithoutSqlEngineAnswerError191NamingTheEngine) {
  engine.SetName("MainEngine");
  std::vector<std::byte> reply;
  const TkvCaller caller = TkvCaller::Client(a);
  EXPECT_EQ(engine.SQLExec(caller, 1, 0, reply), result::NoSqlEngine);
  EXPECT_EQ(engine.SQLPrepare(caller, 1, "SELECT 1", reply), result::NoSqlEngine);
  EXPECT_EQ(engine.SQLFree(caller, 1), result::NoSqlEngine);
  EXPECT_EQ(engine.SQLSetParams(caller, 1, 0, {}, reply), result::NoSqlEngine);
  std::uint32_t statement = 0;
  EXPECT_EQ(engine.SQLAlloc(caller, aDatabase->Id(), 0, statement), result::NoSqlEngine);
  EXPECT_EQ(engine.SQLAlloc(caller, bDatabase->Id(), 0, statement), result::UnknownDatabaseId);
  EXPECT_TRUE(log.Contains("Server engine [MainEngine] is not attached to a SQL engine."));
}

}  // namespace
}  // namespace tabulon::test
