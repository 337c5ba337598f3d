// The process's environment hands out the process's parts, starts threads
// and sleeps on its clock; a forwarding environment replaces only what a
// wrapper overrides; the test environment sleeps on a manual clock without
// waiting.
#include "os/environment.h"

#include <gtest/gtest.h>

#include <atomic>

#include "os/forwarding_environment.h"
#include "support/test_environment.h"

namespace tabulon::os {
namespace {

TEST(Environment, TheProcessesPartsThreadsAndSleep) {
  TkvEnvironment& environment = TkvEnvironment::Default();
  EXPECT_EQ(&environment, &TkvEnvironment::Default());
  EXPECT_EQ(&environment.FileSystem(), &TkvFileSystem::Default());
  EXPECT_EQ(&environment.Clock(), &TkvClock::Default());
  std::atomic<int> ran{0};
  // The lambda refers to a local variable, so the thread must be joined before the test leaves
  // this scope.
  std::thread thread = environment.StartThread([&] { ran.store(1); });
  thread.join();
  EXPECT_EQ(ran.load(), 1);
  const std::uint64_t start = environment.Clock().TickMs();
  environment.SleepMs(20);
  EXPECT_GE(environment.Clock().TickMs() - start, 20u);
}

TEST(Environment, AForwardingWrapperReplacesOnlyWhatItOverrides) {
  TkvManualClock clock(500);
  class ClockOnly final : public TkvForwardingEnvironment {
   public:
    // The wrapper keeps a reference and does not own the clock. The clock is declared before the
    // wrapper and so outlives it.
    ClockOnly(TkvEnvironment& base, TkvClock& clock) : TkvForwardingEnvironment(base), clock_(clock) {}
    TkvClock& Clock() override { return clock_; }

   private:
    TkvClock& clock_;
  } wrapper(TkvEnvironment::Default(), clock);
  EXPECT_EQ(&wrapper.Clock(), &clock);
  EXPECT_EQ(&wrapper.FileSystem(), &TkvFileSystem::Default());
}

TEST(TestEnvironment, SleepsOnAManualClockWithoutWaitingAndCountsTheSleeps) {
  TkvManualClock clock(1000);
  // A null file system selects the process's own, as the check two lines below shows.
  TkvTestEnvironment environment(nullptr, &clock);
  EXPECT_EQ(&environment.Clock(), &clock);
  EXPECT_EQ(&environment.FileSystem(), &TkvFileSystem::Default());
  std::uint64_t seen = 0;
  environment.SetOnSleep([&](std::uint64_t sleep) { seen = sleep; });
  const std::uint64_t realStart = TkvClock::Default().TickMs();
  for (int i = 0; i < 100; ++i) environment.SleepMs(1000);
  // The sleeps add up to 100 seconds, so a real elapsed time under 5 seconds shows that none of
  // them waited.
  EXPECT_LT(TkvClock::Default().TickMs() - realStart, 5000u);
  // The clock starts at 1000 and 100 sleeps of 1000 ms advance it to 101,000.
  EXPECT_EQ(clock.TickMs(), 101'000u);
  EXPECT_EQ(environment.Sleeps(), 100u);
  EXPECT_EQ(environment.SleptMs(), 100'000u);
  // The callback receives the running number of the sleep, not its length: the last call passes
  // 100, not 1000.
  EXPECT_EQ(seen, 100u);
}

}  // namespace
}  // namespace tabulon::os
