// The thread pool: reuse, the queue at capacity, a raising routine,
// lowering MaxCount, the initial workers, destroy with a worker that will
// not finish, and many producers at capacity.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/capture_log.h"
#include "net/thread_pool.h"
#include "os/clock.h"

namespace tabulon {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A routine that runs a test's function with the record's message number.
class FnRoutine : public TkvRequestRoutine {
 public:
  explicit FnRoutine(std::function<void(std::uint32_t)> fn) : fn_(std::move(fn)) {}
  void RunRequest(TkvRequestPtr record) override { fn_(record->messageNumber); }

 private:
  std::function<void(std::uint32_t)> fn_;
};

TkvRequestPtr Item(std::uint32_t number) {
  auto record = std::make_unique<TkvRequestRecord>();
  record->messageNumber = number;
  return record;
}

// A gate that routines wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitForWaiters(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return waiting_ >= n; });
  }
  int Waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

TEST(ThreadPoolTest, WithMaxCountTwoTheThirdRequestWaitsForAFreeWorker) {
  TkvThreadPool pool;
  pool.SetMaxCount(2);
  Gate gate;
  std::mutex mutex;
  std::vector<std::uint32_t> started;
  std::set<std::thread::id> threads;
  FnRoutine routine([&](std::uint32_t n) {
    {
      std::lock_guard lock(mutex);
      started.push_back(n);
      threads.insert(std::this_thread::get_id());
    }
    if (n != 3) gate.Wait();
  });
  for (std::uint32_t n = 1; n <= 3; ++n) pool.ProcessRequest(Item(n), routine);
  ASSERT_TRUE(gate.WaitForWaiters(2));
  EXPECT_EQ(pool.BusyCount(), 2u);
  EXPECT_EQ(pool.QueuedCount(), 1u);
  EXPECT_EQ(pool.AvailableCapacity(), 0u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(started.size(), 2u);
  }
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return pool.IdleCount() == 2; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(started.size(), 3u);
  EXPECT_EQ(started.back(), 3u);
  EXPECT_EQ(threads.size(), 2u);  // the third ran on one of the two
}

TEST(ThreadPoolTest, IdleWorkersAreReusedMostRecentFirst) {
  TkvThreadPool pool;
  std::mutex mutex;
  std::thread::id last;
  FnRoutine routine([&](std::uint32_t) {
    std::lock_guard lock(mutex);
    last = std::this_thread::get_id();
  });
  for (int i = 0; i < 20; ++i) {
    pool.ProcessRequest(Item(1), routine);
    ASSERT_TRUE(Eventually([&] { return pool.BusyCount() == 0; }));
  }
  // One request at a time never needs a second worker.
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(pool.AvailableCapacity(), TkvThreadPool::kDefaultMaxCount - 1);
}

TEST(ThreadPoolTest, ARaisingRoutineIsLoggedAndItsWorkerGoesOn) {
  test::CaptureLog log(os::TkvClock::Default());
  TkvThreadPool pool;
  pool.SetMaxCount(1);
  pool.SetEventLog(&log);
  pool.SetEventLogEnabled(true);
  std::atomic<int> done{0};
  FnRoutine routine([&](std::uint32_t n) {
    if (n == 1) throw std::runtime_error("broken request");
    done.fetch_add(1);
  });
  pool.ProcessRequest(Item(1), routine);
  pool.ProcessRequest(Item(2), routine);
  ASSERT_TRUE(Eventually([&] { return done.load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return pool.IdleCount() == 1; }));
  EXPECT_EQ(log.Count(" Exception caught in TkvPooledThread.Execute: broken request"), 1);
  // With the pool's logging off the exception is swallowed quietly.
  pool.SetEventLogEnabled(false);
  pool.ProcessRequest(Item(1), routine);
  pool.ProcessRequest(Item(2), routine);
  ASSERT_TRUE(Eventually([&] { return done.load() == 2; }));
  EXPECT_EQ(log.Count("Exception caught"), 1);
  pool.SetEventLog(nullptr);
}

TEST(ThreadPoolTest, LoweringMaxCountStopsOnlyTheIdleWorkersNeeded) {
  TkvThreadPool pool;
  pool.SetMaxCount(256);
  pool.SetInitialCount(10);
  EXPECT_EQ(pool.IdleCount(), 10u);
  pool.SetMaxCount(4);
  EXPECT_EQ(pool.IdleCount(), 4u);
  EXPECT_EQ(pool.AvailableCapacity(), 0u);

  // Busy workers are never stopped: lowering below them leaves them be.
  Gate gate;
  FnRoutine routine([&](std::uint32_t) { gate.Wait(); });
  for (int i = 0; i < 4; ++i) pool.ProcessRequest(Item(1), routine);
  ASSERT_TRUE(gate.WaitForWaiters(4));
  pool.SetMaxCount(1);
  EXPECT_EQ(pool.BusyCount(), 4u);
  EXPECT_EQ(pool.AvailableCapacity(), 0u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return pool.BusyCount() == 0; }));
}

TEST(ThreadPoolTest, InitialCountMakesWorkersOnceAndWithinMaxCount) {
  TkvThreadPool pool;
  EXPECT_EQ(pool.IdleCount(), 0u);  // nothing ahead of demand by default
  pool.SetMaxCount(3);
  pool.SetInitialCount(8);
  EXPECT_EQ(pool.IdleCount(), 3u);
  EXPECT_EQ(pool.InitialCount(), 8u);
  pool.SetMaxCount(10);
  pool.SetInitialCount(10);  // only the first setting makes workers
  EXPECT_EQ(pool.IdleCount(), 3u);
}

TEST(ThreadPoolTest, DestroyLeavesAWorkerThatWillNotFinishToEndOnItsOwn) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto routine = std::make_shared<FnRoutine>([gate, finished](std::uint32_t) {
    gate->Wait();
    finished->store(true);
  });
  auto queuedRan = std::make_shared<std::atomic<int>>(0);
  auto queued = std::make_shared<FnRoutine>([queuedRan](std::uint32_t) { queuedRan->fetch_add(1); });
  {
    TkvThreadPool pool;
    pool.SetMaxCount(1);
    pool.ProcessRequest(Item(1), *routine);
    ASSERT_TRUE(gate->WaitForWaiters(1));
    pool.ProcessRequest(Item(2), *queued);  // waits in the queue
    const auto start = std::chrono::steady_clock::now();
    pool.Destroy();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    pool.ProcessRequest(Item(3), *queued);  // after destroy: dropped
  }
  // The pool is gone; its worker still runs its routine, which ends well.
  EXPECT_FALSE(finished->load());
  gate->Open();
  ASSERT_TRUE(Eventually([&] { return finished->load(); }));
  EXPECT_EQ(queuedRan->load(), 0);
  // Give the worker its moment to leave after its routine.
  std::this_thread::sleep_for(20ms);
}

TEST(ThreadPoolTest, DestroyWaitsForWorkersThatFinishInTime) {
  std::atomic<int> ran{0};
  FnRoutine routine([&](std::uint32_t) {
    std::this_thread::sleep_for(50ms);
    ran.fetch_add(1);
  });
  TkvThreadPool pool;
  for (int i = 0; i < 4; ++i) pool.ProcessRequest(Item(1), routine);
  pool.Destroy();
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(pool.BusyCount() + pool.IdleCount(), 0u);
  pool.Destroy();  // a second time does nothing
}

// Many producers at capacity: a pool that lost a wake-up would strand an
// item in its queue with every worker idle, and the count would never come
// up.
TEST(ThreadPoolTest, ManyProducersAtCapacityLoseNoItem) {
  constexpr int kProducers = 8;
  constexpr int kItems = 4000;
  TkvThreadPool pool;
  pool.SetMaxCount(3);
  std::atomic<int> ran{0};
  FnRoutine routine([&](std::uint32_t n) {
    if (n % 64 == 0) std::this_thread::yield();
    ran.fetch_add(1, std::memory_order_relaxed);
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) pool.ProcessRequest(Item(static_cast<std::uint32_t>(p * kItems + i)), routine);
    });
  }
  for (std::thread& t : producers) t.join();
  ASSERT_TRUE(Eventually([&] { return ran.load() == kProducers * kItems; }, 30s))
      << "ran " << ran.load() << ", queued " << pool.QueuedCount() << ", busy " << pool.BusyCount();
  ASSERT_TRUE(Eventually([&] { return pool.BusyCount() == 0; }));
  EXPECT_EQ(pool.QueuedCount(), 0u);
  EXPECT_LE(pool.IdleCount(), 3u);
}

}  // namespace
}  // namespace tabulon
