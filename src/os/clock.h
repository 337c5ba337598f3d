// Time: the millisecond tick, the local date and time, and the date-time
// value of the stored formats (a double counting days since 1899-12-30,
// the fraction being the time of day).
//
// Code that waits or stamps asks a TkvClock, so tests can hand it a
// TkvManualClock and never depend on the wall clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tabulon::os {

class TkvClock {
 public:
  TkvClock() = default;
  TkvClock(const TkvClock&) = delete;
  TkvClock& operator=(const TkvClock&) = delete;
  virtual ~TkvClock() = default;

  // Milliseconds from a fixed point (CLOCK_MONOTONIC); never goes back.
  virtual std::uint64_t TickMs() = 0;
  // The local date and time as a date-time value.
  virtual double Now() = 0;

  // The system clock. Never null; lives for the process. Thread-safe.
  static TkvClock& Default();
};

// A clock that moves only when told. Thread-safe.
class TkvManualClock final : public TkvClock {
 public:
  explicit TkvManualClock(std::uint64_t tick = 0, double now = 0.0) : tick_(tick), now_(now) {}

  std::uint64_t TickMs() override { return tick_.load(); }
  double Now() override;

  void SetTick(std::uint64_t tick) { tick_.store(tick); }
  void SetNow(double now);
  // Moves the tick and the date-time forward together.
  void Advance(std::uint64_t ms);

 private:
  std::atomic<std::uint64_t> tick_;
  std::mutex mutex_;
  double now_;
};

// The 32-bit tick a format or message carries: the low half, wrapping
// every 49.7 days.
constexpr std::uint32_t Tick32(std::uint64_t tick) { return static_cast<std::uint32_t>(tick); }
// Compares two 32-bit ticks less than 2^31 ms apart across a wrap: -1 when
// a is before b, 0 when equal, 1 when after.
constexpr int CompareTick32(std::uint32_t a, std::uint32_t b) {
  const auto d = static_cast<std::int32_t>(a - b);
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}
// True once now has reached or passed deadline (wrap-safe as above).
constexpr bool TickReached(std::uint32_t now, std::uint32_t deadline) { return CompareTick32(now, deadline) >= 0; }

struct TkvDateTimeParts {
  int year = 1899;  // 1 to 9999
  int month = 12;   // 1 to 12
  int day = 30;     // 1 to the month's length
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  bool operator==(const TkvDateTimeParts&) const = default;
};

// Date-time value of the parts; nothing when a part is out of range. Days
// before 1899-12-30 give a negative whole part with the time added as a
// positive fraction of the magnitude (1899-12-29 06:00 is -1.25).
std::optional<double> EncodeDateTime(const TkvDateTimeParts& parts);
// The parts of a date-time value, rounded to the millisecond; nothing when
// the value is not finite or outside years 1 to 9999.
std::optional<TkvDateTimeParts> DecodeDateTime(double value);
// The date and time of day of the date-time value alone.
std::optional<double> EncodeDate(int year, int month, int day);
std::optional<double> EncodeTime(int hour, int minute, int second, int millisecond);

// The local date and time of a moment given in seconds since the Unix
// epoch (a file's modification time); nothing when it cannot be converted.
std::optional<TkvDateTimeParts> LocalPartsOfUnixTime(std::int64_t unixSeconds);

// "YYYY-MM-DD HH:MM:SS", the form of log lines ("????-??-?? ??:??:??" for a
// value that does not decode).
std::string FormatLogDateTime(double value);

// ISO 8601 extended forms. Formatting writes "YYYY-MM-DD", "HH:MM:SS" and
// "YYYY-MM-DDTHH:MM:SS", with ".mmm" added when the milliseconds are not
// zero. Parsing accepts those forms with "HH:MM" or 1 to 9 fraction digits
// (rounded to the millisecond; a round-up past 23:59:59.999 is refused) and
// a space in place of the "T"; zone designators are refused, the values
// being local times. A time is a fraction of a day (0 <= t < 1).
std::string FormatIsoDate(double value);
std::string FormatIsoTime(double value);
std::string FormatIsoDateTime(double value);
std::optional<double> ParseIsoDate(std::string_view text);
std::optional<double> ParseIsoTime(std::string_view text);
std::optional<double> ParseIsoDateTime(std::string_view text);

}  // namespace tabulon::os
