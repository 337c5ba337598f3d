/*
 * Checks the time limit that a thread carries for its current operation: how it is set, counts
 * down, ends and nests. Most tests drive a manual clock, so the expected milliseconds are exact
 * and nothing sleeps. The deadline is state of the thread, not of a test object, so it would carry
 * over into the next test on the same thread. Each test therefore ends without one, through Clear,
 * a Start without a limit, or a scope that restores what was there before.
 */
#include "base/operation_deadline.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "os/clock.h"

namespace tabulon {
namespace {

TEST(OperationDeadline, AThreadWithoutADeadlineHasUnlimitedTime) {
  TkvOperationDeadline::Clear();
  EXPECT_FALSE(TkvOperationDeadline::IsSet());
  // No deadline reads as a timeout of 0 but as kUnlimited remaining; a remaining time of 0 means
  // the deadline has expired.
  EXPECT_EQ(TkvOperationDeadline::TimeoutMs(), 0);
  EXPECT_EQ(TkvOperationDeadline::RemainingMs(), TkvOperationDeadline::kUnlimited);
}

TEST(OperationDeadline, CountsDownOnItsClockAndStopsAtZero) {
  os::TkvManualClock clock(1'000'000);
  TkvOperationDeadline::Start(2500, clock);
  EXPECT_TRUE(TkvOperationDeadline::IsSet());
  EXPECT_EQ(TkvOperationDeadline::TimeoutMs(), 2500);
  EXPECT_EQ(TkvOperationDeadline::RemainingMs(), 2500u);
  clock.Advance(2499);
  EXPECT_EQ(TkvOperationDeadline::RemainingMs(), 1u);
  clock.Advance(1);
  EXPECT_EQ(TkvOperationDeadline::RemainingMs(), 0u);
  // Far past the end the answer must stay 0; a bare unsigned subtraction would wrap to a huge
  // remaining time.
  clock.Advance(1'000'000);
  EXPECT_EQ(TkvOperationDeadline::RemainingMs(), 0u);
  TkvOperationDeadline::Clear();
  EXPECT_EQ(TkvOperationDeadline::RemainingMs(), TkvOperationDeadline::kUnlimited);
}

// The 32-bit tick wraps every 49.7 days; the deadline must not notice.
TEST(OperationDeadline, IgnoresTheWrapOfThe32BitTick) {
  // Starts 0x100 ms below 2^32, so advancing 0x200 ends 0x100 beyond it, with 1000 - 512 = 488 ms
  // left.
  os::TkvManualClock clock(0xFFFF'FF00ull);
  TkvOperationDeadline::Start(1000, clock);
  clock.Advance(0x200);  // past 2^32
  EXPECT_EQ(TkvOperationDeadline::RemainingMs(), 1000u - 0x200u);
  TkvOperationDeadline::Clear();
}

TEST(OperationDeadline, ZeroAndNegativeTimeOutsMeanNoLimit) {
  os::TkvManualClock clock(5);
  for (const int timeout : {0, -1, -5000}) {
    // Sets a live deadline first, so the next Start has to remove it and not merely leave the
    // thread unset.
    TkvOperationDeadline::Start(100, clock);
    TkvOperationDeadline::Start(timeout, clock);
    EXPECT_FALSE(TkvOperationDeadline::IsSet()) << timeout;
    EXPECT_EQ(TkvOperationDeadline::RemainingMs(), TkvOperationDeadline::kUnlimited) << timeout;
  }
}

TEST(OperationDeadline, ScopesRestoreTheOuterDeadlineAlsoOnExceptions) {
  os::TkvManualClock clock(0);
  TkvOperationDeadline::Clear();
  {
    TkvOperationDeadlineScope outer(1000, clock);
    // Uses up 100 ms before the inner scope opens: 900 left afterwards shows that the outer
    // deadline resumes and is not started afresh.
    clock.Advance(100);
    try {
      TkvOperationDeadlineScope inner(50, clock);
      EXPECT_EQ(TkvOperationDeadline::RemainingMs(), 50u);
      throw std::runtime_error("request failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(TkvOperationDeadline::TimeoutMs(), 1000);
    EXPECT_EQ(TkvOperationDeadline::RemainingMs(), 900u);
    {
      // A zero timeout lifts the limit inside the scope; the outer 900 ms are not inherited.
      TkvOperationDeadlineScope unlimited(0, clock);
      EXPECT_FALSE(TkvOperationDeadline::IsSet());
    }
    EXPECT_EQ(TkvOperationDeadline::RemainingMs(), 900u);
  }
  // A pool worker leaves the request without a deadline for the next one.
  EXPECT_FALSE(TkvOperationDeadline::IsSet());
}

TEST(OperationDeadline, BelongsToTheCallingThreadOnly) {
  os::TkvManualClock clock(0);
  TkvOperationDeadlineScope scope(300, clock);
  // Starts as true, so only the other thread's answer can make it false; the join makes that write
  // visible before it is read.
  bool otherSet = true;
  std::thread other([&] { otherSet = TkvOperationDeadline::IsSet(); });
  other.join();
  EXPECT_FALSE(otherSet);
  EXPECT_EQ(TkvOperationDeadline::RemainingMs(), 300u);
}

TEST(OperationDeadline, UsesTheProcessClockByDefault) {
  TkvOperationDeadlineScope scope(60'000);
  const std::uint32_t left = TkvOperationDeadline::RemainingMs();
  EXPECT_LE(left, 60'000u);
  EXPECT_GT(left, 30'000u);  // generous: the test machine may be slow
}

}  // namespace
}  // namespace tabulon
