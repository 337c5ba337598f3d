// Garbage collection on its timer thread, the notice carried to the main
// thread, and the timer thread itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/exceptions.h"
#include "engine_test_util.h"

namespace tabulon::test {
namespace {

// The engine's timer thread collects, while the handler runs on the thread that drains the main
// thread queue. The test thread plays that part here, so handlerThreads needs no lock.
TEST(GarbageCollectionTest, TimerCollectsAndTheNoticeRunsOnTheMainThread) {
  TestEngine engine{Options(nullptr, 0)};
  const std::thread::id mainThread = std::this_thread::get_id();
  std::vector<std::thread::id> handlerThreads;
  engine.SetOnCollectGarbage([&](TkvServerEngine& sender) {
    EXPECT_EQ(&sender, &engine);
    handlerThreads.push_back(std::this_thread::get_id());
    // The throw shows that a failing handler harms neither side: the drain below still returns its
    // count and the later checks still run.
    throw std::runtime_error("ignored by the engine");
  });
  engine.SetCollectGarbage(true);
  engine.SetCollectFrequency(20);
  engine.Startup();
  ASSERT_TRUE(engine.CollectTimerActive());

  // A client left Closing while its transaction held a cursor: the timer's
  // collection frees it.
  const std::uint32_t id = AddClient(engine);
  std::uint32_t session = 0;
  ASSERT_EQ(engine.SessionGetCurrent(TkvCaller::Client(id), id, session), result::Success);
  auto database = engine.AddDatabase(session);
  engine.AddCursor(database);
  database->openTransaction = true;
  // The removal succeeds at once, yet the open transaction with its cursor keeps the client
  // listed, so the count reaches 0 through a later collection and has to be polled for.
  ASSERT_EQ(engine.ClientRemove(TkvCaller::Client(id), id), result::Success);
  ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 0; }));

  // The notice waits for the main thread; the handler never ran elsewhere.
  ASSERT_TRUE(engine.MainThreadQueue().WaitForTask(std::chrono::seconds(30)));
  EXPECT_TRUE(handlerThreads.empty());
  // At least one, not exactly one: the timer keeps firing, so how many notices have been queued by
  // now depends on timing.
  EXPECT_GE(engine.MainThreadQueue().Drain(), 1u);
  ASSERT_FALSE(handlerThreads.empty());
  for (const auto& thread : handlerThreads) EXPECT_EQ(thread, mainThread);
  EXPECT_GE(engine.GarbageCollections(), 1u);

  engine.Shutdown();
  EXPECT_FALSE(engine.CollectTimerActive());
}

TEST(GarbageCollectionTest, WithoutCollectGarbageNoTimerRuns) {
  TestEngine engine{Options(nullptr, 0)};
  // A frequency alone starts nothing; the timer also needs SetCollectGarbage(true), before or
  // after Startup.
  engine.SetCollectFrequency(20);
  engine.Startup();
  EXPECT_FALSE(engine.CollectTimerActive());
  EXPECT_EQ(engine.GarbageCollections(), 0u);
  // Switching it on while running starts the timer, off stops it.
  engine.SetCollectGarbage(true);
  EXPECT_TRUE(engine.CollectTimerActive());
  engine.SetCollectGarbage(false);
  EXPECT_FALSE(engine.CollectTimerActive());
}

TEST(GarbageCollectionTest, NoticeDrainedAfterTheEngineIsGoneDoesNothing) {
  // Declared outside the inner block so that the queue outlives the engine and still holds its
  // notice.
  TkvMainThreadQueue queue;
  int calls = 0;
  {
    TestEngine engine{Options(nullptr, 0)};
    engine.SetMainThreadQueue(&queue);
    engine.SetOnCollectGarbage([&](TkvServerEngine&) { ++calls; });
    // Called directly on an engine that was never started, so exactly one notice is queued and no
    // timer can add another.
    engine.CollectGarbage();
    EXPECT_EQ(queue.Pending(), 1u);
  }
  // The orphaned notice still counts as a drained task, 1, although it finds no engine and leaves
  // calls at 0.
  EXPECT_EQ(queue.Drain(), 1u);
  EXPECT_EQ(calls, 0);
}

TEST(TimerThreadTest, CallsItsRoutineUntilStopped) {
  // Atomic because the routine increments it on the timer thread while the test thread polls it.
  std::atomic<int> calls{0};
  TkvTimerThread timer(os::TkvEnvironment::Default(), 5, false, 42, [&](std::uint32_t value) {
    EXPECT_EQ(value, 42u);
    ++calls;
  });
  ASSERT_TRUE(Eventually([&] { return calls.load() >= 3; }));
  timer.Stop();
  // Read after Stop has returned: from then on no further call may arrive, which the sleep gives a
  // late one the chance to disprove.
  const int stopped = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), stopped);
}

TEST(TimerThreadTest, SuspendedTimerWaitsForResume) {
  std::atomic<int> calls{0};
  // The fourth argument, true, creates the timer suspended, so the count must stay 0 until Resume.
  TkvTimerThread timer(os::TkvEnvironment::Default(), 1, true, 0, [&](std::uint32_t) { ++calls; });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 0);
  timer.Resume();
  EXPECT_TRUE(Eventually([&] { return calls.load() >= 1; }));
}

TEST(TimerThreadTest, MissingRoutineIsComponentError1290) {
  try {
    TkvTimerThread timer(os::TkvEnvironment::Default(), 10, false, 0, nullptr);
    // Reached when the constructor accepts the null routine; the expected path leaves through the
    // catch.
    FAIL() << "no error";
  } catch (const EkvServerComponentError& e) {
    EXPECT_EQ(e.ErrorNumber(), 1290);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("aTimerEvent"));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("TkvTimerThread.constructor"));
  }
}

TEST(MainThreadQueueTest, DrainRunsTasksInOrderAndSurvivesFailures) {
  TkvMainThreadQueue queue;
  int wakes = 0;
  queue.SetWakeHandler([&] { ++wakes; });
  std::vector<int> ran;
  queue.Post([&] { ran.push_back(1); });
  queue.Post([] { throw std::runtime_error("bad task"); });
  std::thread poster([&] { queue.Post([&] { ran.push_back(3); }); });
  // Joining before the drain fixes the order, with the poster's task third, and lets wakes be read
  // without a race.
  poster.join();
  EXPECT_EQ(wakes, 3);
  // The throwing task is counted too: three are drained, but just 1 and 3 leave a mark in ran.
  EXPECT_EQ(queue.Drain(), 3u);
  EXPECT_THAT(ran, ::testing::ElementsAre(1, 3));
  EXPECT_EQ(queue.Pending(), 0u);
  EXPECT_FALSE(queue.WaitForTask(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace tabulon::test
