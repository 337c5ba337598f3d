#include "base/timeout.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "os/clock.h"

namespace tabulon {
namespace {

TEST(Timeout, ZeroNeverExpires) {
  os::TkvManualClock clock(1000);
  TkvTimeout timeout(clock);
  timeout.Start(0);
  EXPECT_TRUE(timeout.NeverExpires());
  for (const std::uint64_t tick : {1000ull, 5'000'000ull, 0xFFFFFFFFull, 0x1'0000'0005ull}) {
    clock.SetTick(tick);
    EXPECT_FALSE(timeout.Expired()) << tick;
  }
  EXPECT_EQ(timeout.RemainingMs(), UINT32_MAX);
}

TEST(Timeout, LongTimesAreCutToOneHour) {
  os::TkvManualClock clock(10'000);
  TkvTimeout timeout(clock);
  timeout.Start(5'000'000);
  EXPECT_FALSE(timeout.NeverExpires());
  EXPECT_EQ(timeout.ExpiryTick() - timeout.StartTick(), 3'600'000u);
  clock.Advance(3'599'999);
  EXPECT_FALSE(timeout.Expired());
  EXPECT_EQ(timeout.RemainingMs(), 1u);
  clock.Advance(1);
  EXPECT_TRUE(timeout.Expired());
  EXPECT_EQ(timeout.RemainingMs(), 0u);
}

// Starts at several distances before the 32-bit tick wraps: the expiry may
// wrap, the current tick may wrap during the wait, or both; the wait ends
// exactly on time in every case.
TEST(Timeout, EndsOnTimeAcrossTheWrapOfThe32BitTick) {
  constexpr std::uint64_t kWrap = 0x1'0000'0000ull;
  for (const std::uint64_t before : {1ull, 500ull, 4'999ull, 5'000ull, 5'001ull}) {
    os::TkvManualClock clock(kWrap - before);
    TkvTimeout timeout(clock);
    timeout.Start(5'000);
    clock.Advance(4'999);
    EXPECT_FALSE(timeout.Expired()) << "started " << before << " ms before the wrap";
    clock.Advance(1);
    EXPECT_TRUE(timeout.Expired()) << "started " << before << " ms before the wrap";
    clock.Advance(100'000);
    EXPECT_TRUE(timeout.Expired()) << "stays expired, " << before;
  }
}

TEST(Timeout, ShortTimesAndTheDefaultClock) {
  os::TkvManualClock clock(42);
  TkvTimeout timeout(clock);
  timeout.Start(1);
  EXPECT_FALSE(timeout.Expired());
  clock.Advance(1);
  EXPECT_TRUE(timeout.Expired());

  TkvTimeout real;  // the process clock: an hour cannot pass during a test
  real.Start(3'600'000);
  EXPECT_FALSE(real.Expired());
}

}  // namespace
}  // namespace tabulon
