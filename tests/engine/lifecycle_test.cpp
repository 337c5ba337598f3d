// The engine's life cycle: the steps and their log lines, recovery, the
// shut-down wait on an injected clock, and the clients it forces out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "engine_test_util.h"

namespace tabulon::test {
namespace {

using S = TkvComponentState;

// The members depend on their order: log and engine both use clock, so it is built first and
// destroyed last. The constructor body runs once all three exist.
class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    engine.SetEventLog(&log);
    engine.SetEventLogEnabled(true);
  }
  // Runs Shutdown on another thread; the test drives the clock.
  std::future<void> ShutdownAsync() {
    // Shutdown blocks while clients remain, so it needs its own thread. With launch::async the
    // future's destructor also waits for it, which means a test must let the shutdown finish
    // before it leaves.
    return std::async(std::launch::async, [this] { engine.Shutdown(); });
  }
  static bool Ready(std::future<void>& f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }

  os::TkvManualClock clock{1'000'000, 45000.25};
  CaptureLog log{clock};
  TestEngine engine{Options(&clock)};
};

TEST_F(LifecycleTest, StartingWalksTheStepsWithTheirLogLinesAndRecovery) {
  engine.Startup();
  EXPECT_EQ(engine.State(), S::Started);
  EXPECT_EQ(engine.recoveries.load(), 1);
  // Each search starts at the index the previous one found, so strictly rising indices prove the
  // order of the lines and not merely their presence.
  const int init = log.Find("KV Server initializing...");
  const int version = log.Find("  Version: 4.1300 ", init);
  const int check = log.Find("Performing recovery check...", version);
  const int finished = log.Find("Finished recovery check...", check);
  const int started = log.Find("KV Server started.", finished);
  EXPECT_GE(init, 0);
  EXPECT_GT(version, init);
  EXPECT_GT(check, version);
  EXPECT_GT(finished, check);
  EXPECT_GT(started, finished);

  engine.Shutdown();
  EXPECT_EQ(engine.State(), S::Inactive);
  const int preparing = log.Find("KV Server preparing for shutdown.", started);
  EXPECT_GT(preparing, started);
  EXPECT_GT(log.Find("KV Server shutting down.", preparing), preparing);
}

TEST_F(LifecycleTest, LogLinesNeedLoggingOnAndAWritableServer) {
  engine.SetEventLogEnabled(false);
  engine.Startup();
  EXPECT_FALSE(log.Contains("KV Server started."));
  engine.Shutdown();
  // The log is not cleared between the runs. The first run left no start line, so the same check
  // can serve for the second, where logging is on but the server is read-only.
  engine.SetEventLogEnabled(true);
  engine.SetReadOnly(true);
  engine.Startup();
  EXPECT_FALSE(log.Contains("KV Server started."));
  engine.LogLine("never");
  engine.LogFormattedLine("never %d", {1});
  EXPECT_FALSE(log.Contains("never"));
}

TEST_F(LifecycleTest, OnRecoveryCheckReplacesRecoveryAndItsFailureAbortsTheStart) {
  int called = 0;
  engine.SetOnRecoveryCheck([&](TkvServerEngine& e) {
    EXPECT_EQ(&e, &engine);
    // The handler runs inside the Initializing step, before the engine counts as started.
    EXPECT_EQ(e.State(), S::Initializing);
    ++called;
  });
  engine.Startup();
  EXPECT_EQ(called, 1);
  EXPECT_EQ(engine.recoveries.load(), 0);
  engine.Shutdown();

  // This replaces the counting handler. Its exception passes through Startup to the caller, and
  // the engine falls back to Inactive instead of staying half started.
  engine.SetOnRecoveryCheck([](TkvServerEngine&) { throw std::runtime_error("journal unreadable"); });
  EXPECT_THROW(engine.Startup(), std::runtime_error);
  EXPECT_EQ(engine.State(), S::Inactive);
}

TEST_F(LifecycleTest, ShutdownWaitsForClientsOnTheEngineClockThenForcesThemOut) {
  engine.Startup();
  const std::uint32_t id = AddClient(engine);
  auto done = ShutdownAsync();
  // The wait runs on the engine's clock from the moment it starts: 999 ms
  // are not enough.
  ASSERT_TRUE(Eventually([&] { return engine.IsWaitingForClients(); }));
  clock.Advance(999);
  // These are 30 real milliseconds, giving the shutdown thread time to end too early if it were
  // going to.
  EXPECT_FALSE(done.wait_for(std::chrono::milliseconds(30)) == std::future_status::ready);
  EXPECT_EQ(engine.ClientCount(), 1u);
  // 999 + 1 = 1000 reaches the limit, and the remaining client is forced out.
  clock.Advance(1);
  done.get();
  EXPECT_EQ(engine.State(), S::Inactive);
  EXPECT_EQ(engine.ClientCount(), 0u);
  EXPECT_EQ(engine.SessionListCount(), 0u);
  EXPECT_EQ(engine.ClientRemove(TkvCaller::Client(id), id), result::UnknownClientId);
  EXPECT_GT(log.Find("KV Server shutting down.", log.Find("KV Server preparing for shutdown.")), 0);
}

TEST_F(LifecycleTest, ShutdownEndsWhenTheLastClientGoesWithoutWaitingOut) {
  engine.Startup();
  const std::uint32_t id = AddClient(engine);
  auto done = ShutdownAsync();
  // The state is enough here, as the clock stays still: whether the removal comes just before or
  // during the wait, no client is left to wait for.
  ASSERT_TRUE(Eventually([&] { return engine.State() == S::ShuttingDown; }));
  EXPECT_EQ(engine.ClientRemove(TkvCaller::Client(id), id), result::Success);
  // No clock movement needed.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(engine.State(), S::Inactive);
}

TEST_F(LifecycleTest, ShutdownNeverFreesAClientWhoseOperationStillRuns) {
  engine.Startup();
  const std::uint32_t id = AddClient(engine);
  const TkvCaller caller = TkvCaller::Client(id);
  std::uint32_t session = 0;
  ASSERT_EQ(engine.SessionGetCurrent(caller, id, session), result::Success);
  // Keeps the object itself, so its freed state can still be asked for once its client's id is no
  // longer known.
  auto sessionObject = engine.SessionObject(session);
  Latch latch;
  std::thread worker([&] {
    engine.RunOnClient(caller, id, [&] {
      // Holds the operation open until the Release below, so the check after it runs when the
      // shutdown has already finished.
      latch.Enter();
      // The objects of the client are still whole here.
      EXPECT_FALSE(engine.FreedOf(*sessionObject));
      return 0;
    });
  });
  // Without this wait the shutdown could find the client idle and free it, and the test would miss
  // its case.
  ASSERT_TRUE(latch.WaitEntered());
  auto done = ShutdownAsync();
  ASSERT_TRUE(Eventually([&] { return engine.IsWaitingForClients(); }));
  clock.Advance(1000);
  done.get();
  EXPECT_EQ(engine.State(), S::Inactive);
  // Forced out: unknown to requests, but listed until its operation ends.
  EXPECT_EQ(engine.ClientRemove(caller, id), result::UnknownClientId);
  EXPECT_EQ(engine.ClientCount(), 1u);
  latch.Release();
  // The client is freed as its operation ends on the worker, so the count is checked after the
  // join.
  worker.join();
  EXPECT_EQ(engine.ClientCount(), 0u);
  EXPECT_TRUE(engine.FreedOf(*sessionObject));
}

TEST_F(LifecycleTest, StopAndRestartPassInitializingAgain) {
  engine.Startup();
  // Stop logs the same preparing line as Shutdown but ends in Stopped, not Inactive. The next
  // Startup runs recovery again, hence 1 + 1 = 2.
  engine.Stop();
  EXPECT_EQ(engine.State(), S::Stopped);
  EXPECT_EQ(log.Find("KV Server preparing for shutdown.") >= 0, true);
  engine.Startup();
  EXPECT_EQ(engine.State(), S::Started);
  EXPECT_EQ(engine.recoveries.load(), 2);
}

}  // namespace
}  // namespace tabulon::test
