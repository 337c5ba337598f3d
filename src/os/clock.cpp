/*
 * Converts between calendar parts, ISO text and a double that counts days from 1899-12-30 with the
 * time of day as its fraction, and supplies a system clock and a settable one. DaysFromCivil and
 * CivilFromDays do the calendar arithmetic; Combine and Split join and separate day and
 * milliseconds, and the encoders, decoders and parsers build on them. Dates outside the years 1 to
 * 9999 are refused. Before day 0 the value does not run evenly with time, so arithmetic on it has
 * to go through Split and Combine, as Advance does.
 */
#include "os/clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tabulon::os {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// 1899-12-30 counted from 1970-01-01.
constexpr std::int64_t kEpochOffsetDays = -25'569;

// Days from 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year starts in March here, which puts the leap day at its end; January and February count
  // to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative years are
  // shifted first to round down: -1 gives -400 / 400 = -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before a month. For
  // 1899-12-30 that is 275, so doy is 304 and doe 109511, and 4 * 146097 + 109511 - 719468 =
  // -25569, the value of kEpochOffsetDays.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before the division. On an era's last day, 146096, they
  // give 146096 - 100 + 4 - 1 = 145999, hence year 399; without the last term it would be 146000 /
  // 365 = 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Months 10 and 11 of the March year are January and February, which belong to the next calendar
  // year; the line below adds it.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

constexpr bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int DaysInMonth(int y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// In day numbers the range runs from -693593 (0001-01-01) to 2958465 (9999-12-31).
constexpr std::int64_t kMinDay = DaysFromCivil(1, 1, 1) - kEpochOffsetDays;
constexpr std::int64_t kMaxDay = DaysFromCivil(9999, 12, 31) - kEpochOffsetDays;

bool ValidDate(int y, int m, int d) { return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m); }

bool ValidTime(int h, int mi, int s, int ms) {
  return h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60 && ms >= 0 && ms < 1000;
}

// On negative days the fraction is subtracted, so it still tells the time since midnight: day -1
// at 06:00 is -1.25, not -0.75.
double Combine(std::int64_t day, std::int64_t ms) {
  const double fraction = static_cast<double>(ms) / static_cast<double>(kMsPerDay);
  return day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
}

// Reads exactly n digits at text[pos].
bool Digits(std::string_view text, std::size_t& pos, std::size_t n, int& value) {
  // Testing pos first keeps the unsigned subtraction from wrapping.
  if (pos > text.size() || text.size() - pos < n) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // On failure pos stays put, but value may hold the digits read so far.
  pos += n;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool ParseDatePart(std::string_view text, std::size_t& pos, int& y, int& m, int& d) {
  return Digits(text, pos, 4, y) && Expect(text, pos, '-') && Digits(text, pos, 2, m) &&
         Expect(text, pos, '-') && Digits(text, pos, 2, d) && ValidDate(y, m, d);
}

// Milliseconds of the day, or nothing.
std::optional<std::int64_t> ParseTimePart(std::string_view text, std::size_t& pos) {
  int h = 0, mi = 0, s = 0;
  if (!Digits(text, pos, 2, h) || !Expect(text, pos, ':') || !Digits(text, pos, 2, mi)) return std::nullopt;
  std::int64_t nanos = 0;
  // Seconds are optional: "12:30" is accepted and means 12:30:00.
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!Digits(text, pos, 2, s)) return std::nullopt;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
      ++pos;
      std::size_t digits = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (++digits > 9) return std::nullopt;
        nanos = nanos * 10 + (text[pos] - '0');
        ++pos;
      }
      if (digits == 0) return std::nullopt;
      // Pads the fraction to nanoseconds: ".25" reads as 25 and becomes 250000000, or 250 ms.
      for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }
  }
  if (!ValidTime(h, mi, s, 0)) return std::nullopt;
  const std::int64_t ms = ((h * 60 + mi) * 60 + s) * std::int64_t{1000} + (nanos + 500'000) / 1'000'000;
  // Rounding can reach midnight: 23:59:59.9995 gives 86400000 ms and is refused, since a time
  // alone has no next day to move to.
  if (ms >= kMsPerDay) return std::nullopt;
  return ms;
}

// Day number and milliseconds of the day of a value, rounded to the ms.
bool Split(double value, std::int64_t& day, std::int64_t& ms) {
  if (!std::isfinite(value)) return false;
  const double whole = std::trunc(value);
  // The range test comes before the cast, which is undefined for a double too large for the
  // integer.
  if (whole < static_cast<double>(kMinDay) || whole > static_cast<double>(kMaxDay)) return false;
  day = static_cast<std::int64_t>(whole);
  // Undoes Combine: -1.25 gives day -1 and 21600000 ms. Values between -1 and 0 fall on day 0, so
  // -0.5 reads like 0.5.
  ms = std::llround(std::fabs(value - whole) * static_cast<double>(kMsPerDay));
  // A fraction just short of 1 can round up to a full day, which is carried into the day number.
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    ++day;
    if (day > kMaxDay) return false;
  }
  return true;
}

// Arguments beyond those the format uses are ignored, so callers with fewer fields pass zeros.
// Output is cut at 31 characters.
std::string Format(const char* format, int a, int b, int c) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, a, b, c);
  return buffer;
}

std::string FormatTimeOfDay(const TkvDateTimeParts& p) {
  std::string out = Format("%02d:%02d:%02d", p.hour, p.minute, p.second);
  if (p.millisecond != 0) out += Format(".%03d", p.millisecond, 0, 0);
  return out;
}

class SystemClock final : public TkvClock {
 public:
  // The monotonic clock does not jump when the wall clock is set, so differences between ticks are
  // usable as elapsed time.
  std::uint64_t TickMs() override {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
  }

  double Now() override {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local {};
    ::localtime_r(&ts.tv_sec, &local);
    // A leap second arrives as 60, which ValidTime refuses; capped at 59 it does not turn the
    // whole result into 0.0.
    TkvDateTimeParts p{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, std::min(local.tm_sec, 59), static_cast<int>(ts.tv_nsec / 1'000'000)};
    return EncodeDateTime(p).value_or(0.0);
  }
};

}  // namespace

std::optional<TkvDateTimeParts> LocalPartsOfUnixTime(std::int64_t unixSeconds) {
  const auto seconds = static_cast<time_t>(unixSeconds);
  // The cast changes the value where time_t is narrower than 64 bits; such times are refused.
  if (static_cast<std::int64_t>(seconds) != unixSeconds) return std::nullopt;
  struct tm local {};
  if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  return TkvDateTimeParts{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, std::min(local.tm_sec, 59), 0};
}

TkvClock& TkvClock::Default() {
  static SystemClock clock;
  return clock;
}

double TkvManualClock::Now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void TkvManualClock::SetNow(double now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}

void TkvManualClock::Advance(std::uint64_t ms) {
  std::lock_guard lock(mutex_);
  tick_.fetch_add(ms);
  std::int64_t day = 0, msOfDay = 0;
  // Going through milliseconds is needed before day 0: -1.25 plus 18 hours must give 0.0, while
  // adding 0.75 would give -0.5.
  if (Split(now_, day, msOfDay)) {
    const std::int64_t total = day * kMsPerDay + msOfDay + static_cast<std::int64_t>(ms);
    // Rounds down for negative totals: -1 ms becomes day -1 with 86399999 ms left over.
    const std::int64_t newDay = total >= 0 ? total / kMsPerDay : (total - kMsPerDay + 1) / kMsPerDay;
    now_ = Combine(newDay, total - newDay * kMsPerDay);
  } else {
    // A value Split refuses, out of range or not finite, gets plain addition.
    now_ += static_cast<double>(ms) / static_cast<double>(kMsPerDay);
  }
}

std::optional<double> EncodeDate(int year, int month, int day) {
  // Must come before the casts below, which would turn a negative month or day into a huge
  // unsigned number.
  if (!ValidDate(year, month, day)) return std::nullopt;
  return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                             kEpochOffsetDays);
}

std::optional<double> EncodeTime(int hour, int minute, int second, int millisecond) {
  if (!ValidTime(hour, minute, second, millisecond)) return std::nullopt;
  return Combine(0, ((hour * 60 + minute) * 60 + second) * std::int64_t{1000} + millisecond);
}

std::optional<double> EncodeDateTime(const TkvDateTimeParts& p) {
  if (!ValidDate(p.year, p.month, p.day) || !ValidTime(p.hour, p.minute, p.second, p.millisecond)) {
    return std::nullopt;
  }
  const std::int64_t day =
      DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) - kEpochOffsetDays;
  return Combine(day, ((p.hour * 60 + p.minute) * 60 + p.second) * std::int64_t{1000} + p.millisecond);
}

std::optional<TkvDateTimeParts> DecodeDateTime(double value) {
  std::int64_t day = 0, ms = 0;
  if (!Split(value, day, ms)) return std::nullopt;
  TkvDateTimeParts p;
  // Adding the offset turns the day number back into a count from 1970-01-01.
  CivilFromDays(day + kEpochOffsetDays, p.year, p.month, p.day);
  p.millisecond = static_cast<int>(ms % 1000);
  const std::int64_t seconds = ms / 1000;
  p.second = static_cast<int>(seconds % 60);
  p.minute = static_cast<int>(seconds / 60 % 60);
  p.hour = static_cast<int>(seconds / 3600);
  return p;
}

std::string FormatLogDateTime(double value) {
  auto p = DecodeDateTime(value);
  // Same 19 characters as a real stamp. The question marks are escaped because two of them before
  // a dash form a trigraph.
  if (!p) return "\?\?\?\?-\?\?-\?\? \?\?:\?\?:\?\?";
  return Format("%04d-%02d-%02d ", p->year, p->month, p->day) + Format("%02d:%02d:%02d", p->hour, p->minute, p->second);
}

std::string FormatIsoDate(double value) {
  auto p = DecodeDateTime(value);
  if (!p) return "";
  return Format("%04d-%02d-%02d", p->year, p->month, p->day);
}

std::string FormatIsoTime(double value) {
  auto p = DecodeDateTime(value);
  if (!p) return "";
  return FormatTimeOfDay(*p);
}

// ParseIsoDateTime reads this text back; the milliseconds are written when they are not 0.
std::string FormatIsoDateTime(double value) {
  auto p = DecodeDateTime(value);
  if (!p) return "";
  return Format("%04d-%02d-%02d", p->year, p->month, p->day) + "T" + FormatTimeOfDay(*p);
}

std::optional<double> ParseIsoDate(std::string_view text) {
  std::size_t pos = 0;
  int y = 0, m = 0, d = 0;
  // Text left over after the date makes the whole parse fail.
  if (!ParseDatePart(text, pos, y, m, d) || pos != text.size()) return std::nullopt;
  return EncodeDate(y, m, d);
}

std::optional<double> ParseIsoTime(std::string_view text) {
  std::size_t pos = 0;
  auto ms = ParseTimePart(text, pos);
  if (!ms || pos != text.size()) return std::nullopt;
  return Combine(0, *ms);
}

std::optional<double> ParseIsoDateTime(std::string_view text) {
  std::size_t pos = 0;
  int y = 0, m = 0, d = 0;
  if (!ParseDatePart(text, pos, y, m, d)) return std::nullopt;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  auto ms = ParseTimePart(text, pos);
  if (!ms || pos != text.size()) return std::nullopt;
  const std::int64_t day = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) - kEpochOffsetDays;
  return Combine(day, *ms);
}

}  // namespace tabulon::os
