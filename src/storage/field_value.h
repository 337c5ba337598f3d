// Reading and writing field values inside record and key bytes, and the
// calendar arithmetic of the date and time types. Values are little-endian
// and unaligned, so every access goes through memcpy.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tabulon {

static_assert(std::endian::native == std::endian::little, "stored values are little-endian");
// kvtExtended values are the 10-byte x87 format, which is long double here.
static_assert(std::numeric_limits<long double>::digits == 64 && sizeof(long double) >= 10,
              "kvtExtended needs the 80-bit extended long double");

template <typename T>
T LoadValue(const std::byte* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void StoreValue(std::byte* p, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &v, sizeof v);
}

inline long double LoadExtended(const std::byte* p) {
  long double v = 0;
  std::memset(&v, 0, sizeof v);
  std::memcpy(&v, p, 10);
  return v;
}

inline void StoreExtended(std::byte* p, long double v) { std::memcpy(p, &v, 10); }

// Days from 1970-01-01 of a proleptic Gregorian date (any year).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct TkvCivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr TkvCivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr bool IsLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
constexpr unsigned DaysInMonth(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// kvtStDate: days since 1600-01-01, valid for the years 1600 to 3999; -1 is
// "no date".
constexpr std::int64_t kStDateEpoch = DaysFromCivil(1600, 1, 1);
constexpr std::int32_t kStDateNone = -1;
constexpr std::int32_t kStDateMax = static_cast<std::int32_t>(DaysFromCivil(3999, 12, 31) - kStDateEpoch);
constexpr bool IsValidStDate(std::int32_t v) { return v >= 0 && v <= kStDateMax; }

// kvtStTime: seconds since midnight; -1 is "no time".
constexpr std::int32_t kStTimeNone = -1;
constexpr bool IsValidStTime(std::int32_t v) { return v >= 0 && v < 86400; }

// kvtDateTime: a double of days where 0001-01-01 is 1 (the platform's
// date-time, days since 1899-12-30, plus 693594), the time of day as the
// fraction.
constexpr std::int64_t kDateTimeEpoch = DaysFromCivil(1, 1, 1) - 1;
constexpr double kDateTimeDelta = 693594.0;
static_assert(DaysFromCivil(1899, 12, 30) - kDateTimeEpoch == 693594);

// Day number of an kvtStDate in kvtDateTime's count.
constexpr std::int64_t StDateToDateTimeDays(std::int32_t stDate) { return stDate + kStDateEpoch - kDateTimeEpoch; }

}  // namespace tabulon
