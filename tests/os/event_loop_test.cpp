// TkvEventLoop: posted items in order from other threads, timers, sources,
// and that waiting blocks instead of polling.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "os/event_loop.h"

namespace tabulon::os {
namespace {

std::unique_ptr<TkvEventLoop> NewLoop() {
  int error = 0;
  auto loop = TkvEventLoop::Create(error);
  EXPECT_EQ(error, 0);
  return loop;
}

TEST(EventLoopTest, PostedItemsAndTasksRunInPostingOrderOnTheLoopsThread) {
  auto loop = NewLoop();
  std::vector<std::uint32_t> seen;
  std::thread::id ranOn;
  // The handler and the posted task both run inside RunOnce on this thread, so seen needs no lock
  // although another thread posts.
  loop->SetPostHandler([&](const TkvPostedItem& item) {
    seen.push_back(item.message);
    ranOn = std::this_thread::get_id();
    if (item.message == 0x13F1) {
      EXPECT_EQ(item.wParam, 77u);
      EXPECT_EQ(item.lParam, -5);
    }
  });
  std::thread poster([&] {
    loop->Post({0x13F1, 77, -5});
    loop->PostTask([&] { seen.push_back(1); });
    // An item of zeros is dispatched like the others and must not be mistaken for an empty queue.
    loop->Post({0, 0, 0});
  });
  poster.join();
  int dispatched = 0;
  // RunOnce returns how many items it dispatched and may need several calls for three. The limit
  // of 10 rounds ends the test if an item is lost.
  for (int i = 0; i < 10 && dispatched < 3; ++i) dispatched += loop->RunOnce(1000);
  EXPECT_EQ(dispatched, 3);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x13F1, 1, 0}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(EventLoopTest, ATaskThatRaisesLeavesTheRestQueued) {
  auto loop = NewLoop();
  int ran = 0;
  loop->PostTask([] { throw std::runtime_error("boom"); });
  loop->PostTask([&] { ++ran; });
  // The exception passes out through RunOnce. The task that threw is gone from the queue, so the
  // next call runs the second one and does not throw again.
  EXPECT_THROW(loop->RunOnce(1000), std::runtime_error);
  EXPECT_EQ(ran, 0);
  loop->RunOnce(1000);
  EXPECT_EQ(ran, 1);
}

TEST(EventLoopTest, ATimerFiresAtItsIntervalAndCanBeChangedOrRemoved) {
  auto loop = NewLoop();
  int ticks = 0;
  TkvEventLoop::SourceId timer = 0;
  ASSERT_EQ(loop->AddTimer(5, [&] { ++ticks; }, timer), 0);
  // The deadline keeps a timer that does not fire from looping forever.
  const auto start = std::chrono::steady_clock::now();
  while (ticks < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) loop->RunOnce(1000);
  EXPECT_GE(ticks, 3);
  // An hour is far beyond the 50 ms wait below, so a tick there would mean the old interval is
  // still in force.
  ASSERT_EQ(loop->SetTimerInterval(timer, 3'600'000), 0);
  const int before = ticks;
  EXPECT_EQ(loop->RunOnce(50), 0);
  EXPECT_EQ(ticks, before);
  loop->RemoveSource(timer);
  EXPECT_NE(loop->SetTimerInterval(timer, 5), 0);
}

TEST(EventLoopTest, ASourceReportsReadabilityUntilRemoved) {
  auto loop = NewLoop();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int reads = 0;
  TkvEventLoop::SourceId id = 0;
  // Reading the byte empties the pipe again; until then the descriptor stays readable.
  ASSERT_EQ(loop->AddSource(fds[0], io_events::Readable, [&](std::uint32_t events) {
              EXPECT_NE(events & io_events::Readable, 0u);
              char c;
              EXPECT_EQ(::read(fds[0], &c, 1), 1);
              ++reads;
            }, id),
            0);
  EXPECT_EQ(loop->RunOnce(20), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(loop->RunOnce(1000), 1);
  EXPECT_EQ(reads, 1);
  loop->RemoveSource(id);
  // The pipe is readable once more, so the 0 from RunOnce comes from the removal and not from a
  // lack of data.
  ASSERT_EQ(::write(fds[1], "y", 1), 1);
  EXPECT_EQ(loop->RunOnce(20), 0);
  EXPECT_EQ(reads, 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EventLoopTest, WaitingSleepsInsteadOfPollingAndQuitWakesIt) {
  auto loop = NewLoop();
  // RUSAGE_THREAD measures the processor time of the calling thread, so other threads do not
  // disturb the figure.
  rusage before{};
  ::getrusage(RUSAGE_THREAD, &before);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loop->RunOnce(300), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  rusage after{};
  ::getrusage(RUSAGE_THREAD, &after);
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  // Adds user and system time in microseconds. The limit below, 30,000, is a tenth of the 300 ms
  // wait.
  const long usedUs = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1'000'000L +
                      (after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                      (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1'000'000L +
                      (after.ru_stime.tv_usec - before.ru_stime.tv_usec);
  // A busy poll would burn the whole 300 ms.
  EXPECT_LT(usedUs, 30'000);

  std::thread quitter([&] {
    // Gives Run time to reach its wait, so that Quit has to wake a blocked loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    loop->Quit();
  });
  const auto runStart = std::chrono::steady_clock::now();
  loop->Run();
  quitter.join();
  EXPECT_TRUE(loop->QuitRequested());
  EXPECT_LT(std::chrono::steady_clock::now() - runStart, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tabulon::os
