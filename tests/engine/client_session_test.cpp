// Clients and sessions: adding, removing (also while an operation runs),
// the session rules, and users on a secure server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/server_object_list.h"
#include "engine_test_util.h"

namespace tabulon::test {
namespace {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is taken before Startup. Tests compare with it while the engine is still running,
    // so a started engine without clients must hold no counted objects.
    baseline = TkvServerObject::LiveCount();
    engine.Startup();
  }
  os::TkvManualClock clock{1000, 45000.0};
  // The engine gets the address of clock, so clock has to be declared before it: members are built
  // in this order and destroyed in reverse.
  TestEngine engine{Options(&clock, 0)};
  std::int64_t baseline = 0;
};

TEST_F(ClientTest, RemovalWhileAnOperationRunsFreesTheClientWhenThatOperationEnds) {
  const std::uint32_t id = AddClient(engine);
  const TkvCaller caller = TkvCaller::Client(id);
  std::uint32_t session = 0;
  ASSERT_EQ(engine.SessionAdd(caller, id, 0, session), result::Success);
  // The latch keeps the worker inside its operation until Release, so everything between
  // WaitEntered and Release meets a client that is in use.
  Latch latch;
  std::thread worker([&] {
    EXPECT_EQ(engine.RunOnClient(caller, id, [&] {
      latch.Enter();
      return 0;
    }),
              result::Success);
  });
  ASSERT_TRUE(latch.WaitEntered());
  // Holding the object lets the test ask about it after the engine has dropped it. FreedOf tells
  // whether the engine has freed it, not whether its memory is gone.
  std::shared_ptr<TkvSrSession> sessionObject = engine.SessionObject(session);
  ASSERT_NE(sessionObject, nullptr);

  EXPECT_EQ(engine.ClientRemove(caller, id), result::Success);
  // Not freed yet, but unknown to every new request.
  EXPECT_EQ(engine.ClientCount(), 1u);
  EXPECT_FALSE(engine.FreedOf(*sessionObject));
  std::uint32_t out = 0;
  EXPECT_EQ(engine.SessionAdd(caller, id, 0, out), result::UnknownClientId);
  EXPECT_EQ(engine.ClientRemove(caller, id), result::UnknownClientId);
  // The removal marks the client's sessions too, so closing one now fails on the session and not
  // on the client.
  EXPECT_EQ(engine.SessionClose(caller, id, session), result::UnknownSessionId);

  latch.Release();
  // The client is freed on the worker's thread as its operation ends, so the counts can be relied
  // on once that thread is joined.
  worker.join();
  EXPECT_EQ(engine.ClientCount(), 0u);
  EXPECT_EQ(engine.SessionListCount(), 0u);
  EXPECT_TRUE(engine.FreedOf(*sessionObject));
  // LiveCount also counts objects that a test still holds, so the pointer is let go before
  // comparing with the baseline.
  sessionObject.reset();
  EXPECT_EQ(TkvServerObject::LiveCount(), baseline);
}

TEST_F(ClientTest, RemovalOfAnIdleClientFreesItAndEverythingItOwnsAtOnce) {
  const std::uint32_t id = AddClient(engine);
  const TkvCaller caller = TkvCaller::Client(id);
  std::uint32_t session = 0;
  ASSERT_EQ(engine.SessionAdd(caller, id, 0, session), result::Success);
  // The first SessionAdd hands out the session the client already has and the second makes a new
  // one. The database and cursor below therefore hang on the second session.
  ASSERT_EQ(engine.SessionAdd(caller, id, 0, session), result::Success);
  auto database = engine.AddDatabase(session);
  auto cursor = engine.AddCursor(database);
  EXPECT_EQ(engine.DatabaseCount(), 1u);
  EXPECT_EQ(engine.CursorCount(), 1u);
  // No operation is running, so the client, both sessions, the database and the cursor are gone by
  // the time this call returns.
  EXPECT_EQ(engine.ClientRemove(caller, id), result::Success);
  EXPECT_EQ(engine.ClientCount(), 0u);
  EXPECT_EQ(engine.SessionListCount(), 0u);
  EXPECT_EQ(engine.DatabaseCount(), 0u);
  EXPECT_EQ(engine.CursorCount(), 0u);
  EXPECT_TRUE(engine.FreedOf(*cursor));
  database.reset();
  cursor.reset();
  EXPECT_EQ(TkvServerObject::LiveCount(), baseline);
}

TEST_F(ClientTest, ClosingProtocolWaitsForACursorHeldByATransaction) {
  const std::uint32_t id = AddClient(engine);
  const TkvCaller caller = TkvCaller::Client(id);
  std::uint32_t session = 0;
  ASSERT_EQ(engine.SessionGetCurrent(caller, id, session), result::Success);
  auto database = engine.AddDatabase(session);
  auto cursor = engine.AddCursor(database);
  // Setting this flag is all the test needs to make the cursor refuse to close.
  database->openTransaction = true;
  // The cursor may not close inside the transaction: the client is only
  // marked, and stays listed, unknown to requests.
  EXPECT_EQ(engine.ClientRemove(caller, id), result::Success);
  EXPECT_EQ(engine.ClientCount(), 1u);
  EXPECT_TRUE(cursor->CloseAfterTransaction());
  EXPECT_EQ(engine.StateOf(*cursor), TkvServerObjectState::Closing);
  // An object in the Closing state still exists, but a request that names its number gets the same
  // answer as for an unknown one.
  EXPECT_EQ(engine.CursorSetTimeout(caller, cursor->Id(), 1), result::UnknownCursorId);
  // Garbage collection frees what is left Closing (the database rolls its
  // transaction back when it is freed).
  engine.CollectGarbage();
  EXPECT_EQ(engine.ClientCount(), 0u);
  EXPECT_EQ(engine.DatabaseCount(), 0u);
  EXPECT_EQ(engine.CursorCount(), 0u);
}

TEST_F(ClientTest, FirstSessionAddHandsOutTheClientsSessionWithTheClientsTimeout) {
  const std::uint32_t id = AddClient(engine, 4000);
  const TkvCaller caller = TkvCaller::Client(id);
  std::uint32_t current = 0;
  ASSERT_EQ(engine.SessionGetCurrent(caller, id, current), result::Success);
  std::uint32_t first = 0, second = 0;
  ASSERT_EQ(engine.SessionAdd(caller, id, 7000, first), result::Success);
  EXPECT_EQ(first, current);
  // The 7000 asked for in the first SessionAdd has no effect: that session came with the client
  // and keeps the client's 4000. The second call makes a session, and there 7000 counts.
  EXPECT_EQ(engine.SessionObject(first)->Timeout(), 4000);
  EXPECT_TRUE(engine.SessionObject(first)->IsDefault());
  ASSERT_EQ(engine.SessionAdd(caller, id, 7000, second), result::Success);
  EXPECT_NE(second, first);
  EXPECT_EQ(engine.SessionObject(second)->Timeout(), 7000);
  std::uint32_t count = 0;
  ASSERT_EQ(engine.SessionCount(caller, id, count), result::Success);
  // Two adds give two sessions, not three, because the first one created nothing.
  EXPECT_EQ(count, 2u);
}

TEST_F(ClientTest, SessionRules) {
  const std::uint32_t id = AddClient(engine);
  const TkvCaller caller = TkvCaller::Client(id);
  std::uint32_t home = 0, other = 0, current = 0, count = 0;
  ASSERT_EQ(engine.SessionAdd(caller, id, 0, home), result::Success);
  ASSERT_EQ(engine.SessionAdd(caller, id, 0, other), result::Success);

  // 0 names no session; it is not a way to ask for the default one.
  EXPECT_EQ(engine.SessionSetCurrent(caller, id, 0), result::UnknownSessionId);
  ASSERT_EQ(engine.SessionSetCurrent(caller, id, other), result::Success);
  ASSERT_EQ(engine.SessionGetCurrent(caller, id, current), result::Success);
  EXPECT_EQ(current, other);
  EXPECT_EQ(engine.SessionSetTimeout(caller, id, other, 1234), result::Success);
  EXPECT_EQ(engine.SessionObject(other)->Timeout(), 1234);

  // Closing the current session makes the default one current.
  ASSERT_EQ(engine.SessionClose(caller, id, other), result::Success);
  ASSERT_EQ(engine.SessionGetCurrent(caller, id, current), result::Success);
  EXPECT_EQ(current, home);
  EXPECT_EQ(engine.SessionSetCurrent(caller, id, other), result::UnknownSessionId);
  EXPECT_EQ(engine.SessionSetTimeout(caller, id, other, 1), result::UnknownSessionId);

  // The default session closes only with its client.
  EXPECT_EQ(engine.SessionClose(caller, id, home), result::Success);
  ASSERT_EQ(engine.SessionCount(caller, id, count), result::Success);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(engine.SessionGetCurrent(caller, id, current), result::Success);
  EXPECT_EQ(current, home);
  EXPECT_EQ(engine.SessionSetCurrent(caller, id, home), result::Success);
}

TEST_F(ClientTest, SessionCloseLeavesASessionInUseUntilItsWorkEnds) {
  const std::uint32_t id = AddClient(engine);
  const TkvCaller caller = TkvCaller::Client(id);
  std::uint32_t home = 0, other = 0;
  ASSERT_EQ(engine.SessionAdd(caller, id, 0, home), result::Success);
  ASSERT_EQ(engine.SessionAdd(caller, id, 0, other), result::Success);
  auto database = engine.AddDatabase(other);
  Latch latch;
  std::thread worker([&] {
    // The operation runs on the database and not on the session itself. Closing the session has to
    // take into account that something it owns is in use.
    engine.RunOnDatabase(caller, database->Id(), [&] {
      latch.Enter();
      return 0;
    });
  });
  ASSERT_TRUE(latch.WaitEntered());
  auto session = engine.SessionObject(other);
  EXPECT_EQ(engine.SessionClose(caller, id, other), result::Success);
  // The database in use keeps its session; both are marked.
  EXPECT_FALSE(engine.FreedOf(*session));
  EXPECT_EQ(engine.StateOf(*database), TkvServerObjectState::ClosePending);
  latch.Release();
  worker.join();
  // The end of the operation frees the database, and with it goes the session that was waiting for
  // it. Just the default session is left in the list.
  EXPECT_TRUE(engine.FreedOf(*database));
  EXPECT_TRUE(engine.FreedOf(*session));
  EXPECT_EQ(engine.SessionListCount(), 1u);
  EXPECT_EQ(engine.DatabaseCount(), 0u);
}

TEST_F(ClientTest, SecureServerChecksTheUserAndAnswersItsHash) {
  engine.users = {{"ADMIN", "Administrator", "", 0xABCD1234u, 31}};
  engine.secure = true;
  // The id starts at 99 so that the 0 checked after the refusal must have been written by
  // ClientAdd. Further down, hash starts at 5 for the same reason.
  std::uint32_t id = 99, hash = 0;
  EXPECT_EQ(engine.ClientAdd("c", "nobody", 0, id, hash), result::UnknownUserOrPassword);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(engine.ClientCount(), 0u);
  ASSERT_EQ(engine.ClientAdd("c", "ADMIN", 0, id, hash), result::Success);
  EXPECT_EQ(hash, 0xABCD1234u);
  // Not secure: any user, hash 0.
  engine.secure = false;
  std::uint32_t other = 0;
  hash = 5;
  ASSERT_EQ(engine.ClientAdd("c", "nobody", 0, other, hash), result::Success);
  EXPECT_EQ(hash, 0u);
}

// An empty user list on a secure server is not taken to mean that there is nothing to check: every
// name is refused, and no client stays behind.
TEST_F(ClientTest, SecureServerWithoutUsersLetsNobodyIn) {
  engine.secure = true;
  std::uint32_t id = 0, hash = 1;
  EXPECT_EQ(engine.ClientAdd("c", "anyone", 0, id, hash), result::UnknownUserOrPassword);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(engine.ClientCount(), 0u);
}

TEST_F(ClientTest, ClientAddIsRefusedWhileShuttingDown) {
  std::uint32_t id = 0, hash = 0;
  // The start value shows whether the callback ran: if ShuttingDown were not reported, during
  // would stay -1 and the test would fail.
  std::int32_t during = -1;
  engine.SetOnStateChange([&](TkvStateComponent& sender) {
    // Shutdown calls this from within, which lets the test add a client in the middle of the
    // shutdown. Other state changes come here as well, so the state is checked first.
    if (sender.State() == TkvComponentState::ShuttingDown) during = engine.ClientAdd("late", "u", 0, id, hash);
  });
  engine.Shutdown();
  EXPECT_EQ(during, result::ServerNotStarted);
  EXPECT_EQ(engine.ClientCount(), 0u);
}

TEST_F(ClientTest, IdentifiersAreNeverReusedWhileTheirObjectLives) {
  // Client and session numbers go into one set, so a client may not share a number with a session
  // either. The 50 clients stay connected, which makes 100 numbers in use at once.
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 50; ++i) {
    const std::uint32_t id = AddClient(engine);
    std::uint32_t session = 0;
    ASSERT_EQ(engine.SessionGetCurrent(TkvCaller::Client(id), id, session), result::Success);
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_TRUE(seen.insert(session).second);
  }
}

// The transports number connections above kLastEngineId; the issuer wraps
// below that range and still skips values in use.
TEST(IdIssuerTest, NeverIssuesAValueOfTheConnectionsRange) {
  // The constructor takes the number before the first one to issue. Starting at kLastEngineId - 2
  // gives the last two numbers of the range and then wraps to 1, leaving out 0.
  TkvIdIssuer issuer(kLastEngineId - 2);
  EXPECT_EQ(issuer.Issue(), kLastEngineId - 1);
  EXPECT_EQ(issuer.Issue(), kLastEngineId);
  EXPECT_EQ(issuer.Issue(), 1u);
  issuer.Release(kLastEngineId);
  TkvIdIssuer busy(kLastEngineId - 1);
  EXPECT_EQ(busy.Issue(), kLastEngineId);
  EXPECT_EQ(busy.Issue(), 1u);
  EXPECT_EQ(busy.Issue(), 2u);
  // These starts lie at the end of the range or beyond it. Adding one to 0xFFFFFFFF overflows to
  // 0, which is no valid number, and the others would step into the connections' range.
  for (std::uint32_t start : {kLastEngineId, kFirstConnectionLocalId, 0xFFFF'FFFEu, 0xFFFF'FFFFu}) {
    TkvIdIssuer from(start);
    const std::uint32_t id = from.Issue();
    EXPECT_GE(id, 1u);
    EXPECT_LE(id, kLastEngineId) << start;
  }
}

}  // namespace
}  // namespace tabulon::test
