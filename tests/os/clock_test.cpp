/*
 * Checks the conversions between calendar parts, day-number doubles and text, the comparison of
 * 32-bit ticks that wrap, and the manual and system clocks. A date-time is a double that counts
 * days from 1899-12-30, with the time of day as its fraction. Encoding, decoding and parsing
 * return an optional that is empty when the input is refused. The table of literal values comes
 * first because the later tests build their expected values with the same functions.
 */
#include "os/clock.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace tabulon::os {
namespace {

TEST(DateTime, KnownValues) {
  struct Case {
    TkvDateTimeParts parts;
    double value;
  };
  // The fraction counts forward from midnight even when the day is negative: -2.75 is day -2,
  // 1899-12-28, plus 0.75 of a day, so 18:00.
  const Case cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1899, 12, 31, 0, 0, 0, 0}, 1.0},
      {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
      {{2000, 1, 1, 0, 0, 0, 0}, 36526.0},
      {{2000, 1, 1, 12, 0, 0, 0}, 36526.5},
      {{1899, 12, 30, 6, 0, 0, 0}, 0.25},
      {{1899, 12, 29, 0, 0, 0, 0}, -1.0},
      {{1899, 12, 29, 6, 0, 0, 0}, -1.25},  // negative day, positive time
      {{1899, 12, 28, 18, 0, 0, 0}, -2.75},
      {{1, 1, 1, 0, 0, 0, 0}, -693593.0},
      {{9999, 12, 31, 0, 0, 0, 0}, 2958465.0},
  };
  for (const auto& c : cases) {
    auto v = EncodeDateTime(c.parts);
    ASSERT_TRUE(v.has_value());
    EXPECT_DOUBLE_EQ(*v, c.value) << c.value;
    auto p = DecodeDateTime(c.value);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, c.parts) << c.value;
  }
}

TEST(DateTime, RoundTripsExactToTheMillisecond) {
  // A fixed seed repeats the same dates on each run, so a failure can be reproduced.
  std::mt19937 random(12345);
  for (int i = 0; i < 20000; ++i) {
    TkvDateTimeParts p;
    p.year = std::uniform_int_distribution<int>(1, 9999)(random);
    p.month = std::uniform_int_distribution<int>(1, 12)(random);
    // Stops at 28 so that the day exists in every month.
    p.day = std::uniform_int_distribution<int>(1, 28)(random);
    p.hour = std::uniform_int_distribution<int>(0, 23)(random);
    p.minute = std::uniform_int_distribution<int>(0, 59)(random);
    p.second = std::uniform_int_distribution<int>(0, 59)(random);
    p.millisecond = std::uniform_int_distribution<int>(0, 999)(random);
    auto v = EncodeDateTime(p);
    ASSERT_TRUE(v.has_value());
    auto back = DecodeDateTime(*v);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, p) << *v;
    // The text must give back exactly the same double, not merely one close to it.
    ASSERT_EQ(ParseIsoDateTime(FormatIsoDateTime(*v)), v) << FormatIsoDateTime(*v);
  }
  // The last millisecond of a day stays in that day.
  auto v = EncodeDateTime({2024, 2, 29, 23, 59, 59, 999});
  ASSERT_TRUE(v);
  EXPECT_EQ(DecodeDateTime(*v), (TkvDateTimeParts{2024, 2, 29, 23, 59, 59, 999}));
}

TEST(DateTime, OutOfRangePartsAndValuesAreRefused) {
  // 2023 is no leap year, 2000 is one because 400 divides it, and 1900 is not because only 100
  // does.
  EXPECT_FALSE(EncodeDateTime({2023, 2, 29, 0, 0, 0, 0}));
  EXPECT_TRUE(EncodeDateTime({2000, 2, 29, 0, 0, 0, 0}));
  EXPECT_FALSE(EncodeDateTime({1900, 2, 29, 0, 0, 0, 0}));
  EXPECT_FALSE(EncodeDateTime({0, 1, 1, 0, 0, 0, 0}));
  EXPECT_FALSE(EncodeDateTime({10000, 1, 1, 0, 0, 0, 0}));
  EXPECT_FALSE(EncodeDateTime({2000, 13, 1, 0, 0, 0, 0}));
  EXPECT_FALSE(EncodeDateTime({2000, 1, 1, 24, 0, 0, 0}));
  EXPECT_FALSE(EncodeDateTime({2000, 1, 1, 0, 60, 0, 0}));
  EXPECT_FALSE(EncodeDateTime({2000, 1, 1, 0, 0, 0, 1000}));
  EXPECT_FALSE(DecodeDateTime(1e300));
  // Lies before -693593, the value of the first day of year 1.
  EXPECT_FALSE(DecodeDateTime(-1e7));
  EXPECT_FALSE(DecodeDateTime(std::numeric_limits<double>::quiet_NaN()));
  // Formatting has no optional to return, so a value that cannot be decoded comes out as question
  // marks. The backslashes keep pairs of them from being read as trigraphs.
  EXPECT_EQ(FormatLogDateTime(1e300), "\?\?\?\?-\?\?-\?\? \?\?:\?\?:\?\?");
}

TEST(DateTime, TextForms) {
  const double v = *EncodeDateTime({2024, 3, 7, 9, 5, 3, 42});
  EXPECT_EQ(FormatLogDateTime(v), "2024-03-07 09:05:03");
  EXPECT_EQ(FormatIsoDate(v), "2024-03-07");
  EXPECT_EQ(FormatIsoTime(v), "09:05:03.042");
  EXPECT_EQ(FormatIsoDateTime(v), "2024-03-07T09:05:03.042");
  // The fraction is written only when the milliseconds are not zero.
  EXPECT_EQ(FormatIsoDateTime(36526.0), "2000-01-01T00:00:00");
  EXPECT_EQ(FormatIsoTime(0.5), "12:00:00");

  EXPECT_EQ(ParseIsoDate("2000-01-01"), 36526.0);
  EXPECT_EQ(ParseIsoTime("12:00"), 0.5);
  EXPECT_EQ(ParseIsoTime("06:00:00.0000001"), 0.25);
  EXPECT_EQ(ParseIsoDateTime("2024-03-07 09:05:03.042"), v);
  // A comma works as the decimal mark, and .0415 rounds to 42 milliseconds.
  EXPECT_EQ(ParseIsoDateTime("2024-03-07T09:05:03,0415"), v);
  EXPECT_EQ(ParseIsoDateTime("1899-12-29T06:00"), -1.25);
  // Among these, 23:59:59.9999 would round up into the next day, and ten fraction digits are too
  // many although seven are accepted above.
  for (const char* bad : {"", "2024-3-07", "2024-02-30", "2024-03-07T", "2024-03-07T24:00:00",
                          "2024-03-07T10:00:00Z", "2024-03-07T10:00:00+01:00", "2024-03-07T10:00:60",
                          "2024-03-07T10:00:00.", "2024-03-07T10:00:00.1234567890", "2024-03-07x10:00",
                          "2024-03-07T23:59:59.9999", "20240307"}) {
    EXPECT_FALSE(ParseIsoDateTime(bad)) << bad;
  }
  EXPECT_FALSE(ParseIsoDate("2024-03-07 "));
  EXPECT_FALSE(ParseIsoTime("7:00"));
}

TEST(Tick, WrapSafeComparison) {
  EXPECT_EQ(Tick32(0x1'0000'0005ULL), 5u);
  EXPECT_EQ(CompareTick32(5, 5), 0);
  EXPECT_EQ(CompareTick32(6, 5), 1);
  EXPECT_EQ(CompareTick32(5, 6), -1);
  // 0xFFFFFFF0 is just before 0x10 once the counter has wrapped.
  EXPECT_EQ(CompareTick32(0xFFFFFFF0u, 0x10u), -1);
  EXPECT_EQ(CompareTick32(0x10u, 0xFFFFFFF0u), 1);
  EXPECT_TRUE(TickReached(0x10u, 0xFFFFFFF0u));
  EXPECT_FALSE(TickReached(0xFFFFFFF0u, 0x10u));
  const std::uint64_t start = 0xFFFF'FF00ULL;
  // The sum passes 32 bits: 0xFFFFFF00 + 1000 wraps to 744. The tick at start + 999 is 743, one
  // short of the deadline.
  const std::uint32_t deadline = Tick32(start + 1000);
  EXPECT_FALSE(TickReached(Tick32(start + 999), deadline));
  EXPECT_TRUE(TickReached(Tick32(start + 1000), deadline));
  EXPECT_TRUE(TickReached(Tick32(start + 5000), deadline));
}

TEST(Clock, ManualClockMovesTickAndDateTimeTogether) {
  TkvManualClock clock(1000, *EncodeDateTime({2024, 12, 31, 23, 59, 59, 500}));
  // 59.500 seconds plus 700 ms crosses into the new year at 0.200.
  clock.Advance(700);
  EXPECT_EQ(clock.TickMs(), 1700u);
  EXPECT_EQ(DecodeDateTime(clock.Now()), (TkvDateTimeParts{2025, 1, 1, 0, 0, 0, 200}));
  clock.SetNow(-1.25);
  clock.Advance(24 * 3600 * 1000);
  EXPECT_EQ(clock.Now(), 0.25);  // 1899-12-30 06:00
  clock.SetNow(-2.75);
  // Plain addition fails below zero: -2.75 + 0.5 is -2.25, which reads as 06:00 on 1899-12-28. The
  // right answer is 06:00 on the 29th, or -1.25.
  clock.Advance(12 * 3600 * 1000);
  EXPECT_EQ(DecodeDateTime(clock.Now()), (TkvDateTimeParts{1899, 12, 29, 6, 0, 0, 0}));

  std::vector<std::thread> threads;
  // Four threads advance 1000 times by 1 ms each, so a lost update would leave the total short of
  // 4000.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&clock] {
      for (int i = 0; i < 1000; ++i) clock.Advance(1);
    });
  }
  for (auto& t : threads) t.join();
  // SetNow moves only the date-time, so the tick is the plain sum of the advances on top of the
  // starting 1000.
  EXPECT_EQ(clock.TickMs(), 1700u + 24 * 3600 * 1000 + 12 * 3600 * 1000 + 4000);
}

TEST(Clock, SystemClockIsMonotonicAndLocal) {
  auto& clock = TkvClock::Default();
  const std::uint64_t a = clock.TickMs();
  const std::uint64_t b = clock.TickMs();
  // Equality is allowed because both reads may fall in the same millisecond.
  EXPECT_LE(a, b);
  const double now = clock.Now();
  EXPECT_GT(now, *EncodeDate(2020, 1, 1));
  EXPECT_LT(now, *EncodeDate(2200, 1, 1));
}

}  // namespace
}  // namespace tabulon::os
