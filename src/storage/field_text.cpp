/*
 * Translates between UTF-8 text and the stored bytes of one field inside a record buffer, with a
 * message naming the field when that is impossible. Reading a text builds the complete value in a
 * separate buffer and copies it into the record at the end, so a refused text changes nothing.
 * Printing first runs one function that judges the stored bytes, and the printing code then relies
 * on its verdict for lengths and terminators. Helpers report trouble by throwing a private
 * exception, which the public functions turn into a status. The raw hexadecimal form stands apart
 * and skips these checks.
 */
#include "storage/field_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/format.h"
#include "os/code_page.h"
#include "storage/field_value.h"

namespace tabulon {

// The field name is converted from Windows-1252 and its control characters are escaped, so that it
// can stand inside a UTF-8 message.
std::string FieldTextLabel(const TkvFieldDesc& field) {
  return FormatText("Field \"%s\" (%s)", {os::EscapeControls(os::Cp1252ToUtf8(field.name)), FieldTypeName(field.type)});
}

namespace {


// kvtDateTime values of the years 0000 to 9999.
constexpr double kDateTimeFirst = 0.0;
// An exclusive bound: midnight at the start of 10000-01-01, so any time on the last day of 9999
// lies below it.
constexpr double kDateTimeEnd = static_cast<double>(DaysFromCivil(10000, 1, 1) - kDateTimeEpoch);

// The most fractional digits of a second a date-time text may carry.
constexpr int kMaxSecondDigits = 12;

// A text as it may appear inside a message: escaped and cut.
std::string Quote(std::string_view utf8) {
  // The limit counts UTF-8 bytes, not characters, and the cut comes before escaping so that no
  // escape is split. A 60-byte text shows its first 48 bytes and three dots.
  constexpr std::size_t kMost = 48;
  std::string shown = os::EscapeControls(utf8.substr(0, kMost));
  if (utf8.size() > kMost) shown += "...";
  return "\"" + shown + "\"";
}

// Carries a finished message from the helpers to the public functions. It has no base class, so
// their handlers catch these failures and let others, such as a failed allocation, pass on to the
// caller.
class Failure {
 public:
  explicit Failure(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// Does not return, and the callers depend on that: they use optionals and indexes right after a
// failed test without an else branch.
[[noreturn]] void Fail(const TkvFieldDesc& field, const std::string& what) { throw Failure(FieldTextLabel(field) + ": " + what); }

// 0xFF stands for "not a hexadecimal digit"; the caller tests both halves against 15 before
// combining them.
std::uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return 0xFF;
}

// An empty text counts as not digits. The parsers lean on this to refuse "", "-", "5." and ".5"
// without separate tests.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Exactly n decimal digits as a number.
std::optional<int> Digits(std::string_view s, std::size_t n) {
  // The length test also catches pieces that came out short. The callers ask for at most 4 digits,
  // so the int cannot overflow.
  if (s.size() != n || !AllDigits(s)) return std::nullopt;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Meant for values of 0 or more, as zeros go in front of the whole text, a sign included. 7 at
// width 2 gives "07"; a longer number is not cut.
std::string Pad(std::int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

// --- UTF-8 to and from the stored code pages ---

std::u16string Utf8ToUtf16(const TkvFieldDesc& field, std::string_view utf8) {
  std::u16string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto decoded = os::DecodeUtf8(utf8, pos);
    if (!decoded) Fail(field, FormatText("%s is not valid UTF-8 (byte %d)", {Quote(utf8), pos}));
    const char32_t c = decoded->ch;
    if (c >= 0x10000) {
      // Characters above U+FFFF take two units. U+1F600 leaves 0xF600, whose upper bits give
      // 0xD83D and whose lower ten bits give 0xDE00.
      const char32_t v = c - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    pos += decoded->length;
  }
  return out;
}

std::string Utf16ToUtf8(const TkvFieldDesc& field, std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A high half counts as a pair only when a low half follows, and the bound is tested before
    // looking ahead. 0xD83D and 0xDE00 join to U+1F600, and the index then skips the second unit.
    // Any other surrogate fails, since UTF-8 has no form for it.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      os::AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      Fail(field, FormatText("the stored text has a lone UTF-16 surrogate (0x%X) at character %d",
                             {static_cast<unsigned>(c), i}));
    } else {
      os::AppendUtf8(out, c);
    }
  }
  return out;
}

std::string Utf8ToCp1252(const TkvFieldDesc& field, std::string_view utf8) {
  std::string out;
  const os::TkvCodePageResult r = os::Utf8ToCp1252(utf8, out);
  if (!r.ok) {
    // Decoding again at the reported position separates two causes: bytes that are not UTF-8, and
    // a valid character that the code page lacks.
    const auto decoded = os::DecodeUtf8(utf8, r.position);
    if (!decoded) Fail(field, FormatText("%s is not valid UTF-8 (byte %d)", {Quote(utf8), r.position}));
    std::string ch;
    os::AppendUtf8(ch, decoded->ch);
    Fail(field, FormatText("the character %s (U+%04X) of %s has no Windows-1252 code",
                           {Quote(ch), static_cast<unsigned>(decoded->ch), Quote(utf8)}));
  }
  return out;
}

// --- numbers ---

template <typename T>
T ParseIntegerText(const TkvFieldDesc& field, std::string_view text, std::int64_t low, std::int64_t high) {
  std::string_view s = text;
  // std::from_chars does not take a leading "+", so it is removed first; a minus sign stays for it
  // to read.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const bool negative = !s.empty() && s.front() == '-';
  // Checked before the conversion so that "12x" is reported as no number, while a long run of
  // digits is reported as out of range.
  if (!AllDigits(negative ? s.substr(1) : s)) Fail(field, Quote(text) + " is not a whole number");
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Covers both overflow of the 64-bit parse and the field's own limits: "300" parses, then fails
  // against 0 to 255. The limits must lie within T, because the cast below does not check.
  if (ec != std::errc() || end != s.data() + s.size() || v < low || v > high) {
    Fail(field, FormatText("%s is outside %d to %d", {Quote(text), static_cast<long long>(low),
                                                        static_cast<long long>(high)}));
  }
  return static_cast<T>(v);
}

template <typename T>
T ParseFloatText(const TkvFieldDesc& field, std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Only decimal forms: no hexadecimal floats, no spaces.
  for (char c : s) {
    // The letters i, n, f and a let "inf" and "nan" through in lower case, so the infinities and
    // NaN that FloatText prints can be read again. The full grammar is left to from_chars.
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E' || c == 'i' ||
          c == 'n' || c == 'f' || c == 'a')) {
      Fail(field, Quote(text) + " is not a number");
    }
  }
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A well-formed number that T cannot hold gets its own message: "1e39" is a number but too large
  // for a float.
  if (ec == std::errc::result_out_of_range) Fail(field, Quote(text) + " is out of the type's range");
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) Fail(field, Quote(text) + " is not a number");
  return v;
}

// Without a precision, std::to_chars gives the shortest text that reads back to the same value in
// type T. Passing the stored type matters: a float near 0.1 prints as "0.1", not with the extra
// digits its double form would show.
template <typename T>
std::string FloatText(T v) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

std::int64_t ParseCurrency(const TkvFieldDesc& field, std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  const std::size_t point = s.find('.');
  const std::string_view whole = s.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
  // A point needs digits on both sides, so "5." and ".5" are refused. Grouping characters are not
  // accepted either.
  if (!AllDigits(whole) || (point != std::string_view::npos && !AllDigits(fraction))) {
    Fail(field, Quote(text) + " is not an amount (digits, optionally \".\" and up to four decimals)");
  }
  if (fraction.size() > 4) Fail(field, Quote(text) + " has more than four decimal places");
  // The magnitude in ten-thousandths, in unsigned arithmetic so the most
  // negative amount reads too.
  unsigned long long units = 0;
  const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), units);
  constexpr unsigned long long kMostPositive = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one unit further, as int64 does: 9223372036854775808 ten-thousandths
  // against 9223372036854775807.
  const unsigned long long most = negative ? kMostPositive + 1 : kMostPositive;
  unsigned long long scaled = 0;
  // Comparing with most / 10000 first guarantees that the multiplication below cannot overflow.
  bool fits = ec == std::errc() && units <= most / 10000;
  if (fits) {
    scaled = units * 10000;
    unsigned long long part = 0;
    // Missing decimals count as zeros on the right, so ".5" becomes 5000 and ".05" becomes 500.
    for (std::size_t i = 0; i < 4; ++i) part = part * 10 + (i < fraction.size() ? static_cast<unsigned>(fraction[i] - '0') : 0);
    // Subtracting part from the limit avoids an overflow in the test. The largest amount,
    // 922337203685477.5807, scales to 9223372036854770000 and meets the limit exactly with its
    // 5807.
    fits = scaled <= most - part;
    scaled += part;
  }
  if (!fits) Fail(field, Quote(text) + " is outside the currency range");
  // The lowest value is returned by name, because its magnitude has no positive int64 that could
  // be negated. "-12.5" takes the ordinary way and gives -125000.
  if (negative) return scaled == kMostPositive + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(scaled);
  return static_cast<std::int64_t>(scaled);
}

std::string CurrencyText(std::int64_t v) {
  const bool negative = v < 0;
  // Negating the lowest int64 would overflow, so 1 is added before the negation and again
  // afterwards in unsigned arithmetic.
  const unsigned long long magnitude =
      negative ? static_cast<unsigned long long>(-(v + 1)) + 1 : static_cast<unsigned long long>(v);
  // The sign is written separately because the whole part may be 0: -5000 has to give "-0.5".
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 10000);
  // Padding to four digits comes before the trailing zeros are dropped: 500 becomes "0500" and
  // then "05". Whole amounts lose all four digits and get no point.
  std::string fraction = Pad(static_cast<std::int64_t>(magnitude % 10000), 4);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

// --- dates and times ---

// "YYYY-MM-DD" as days from 1970-01-01, years from firstYear to lastYear.
std::int64_t ParseDate(const TkvFieldDesc& field, std::string_view text, int firstYear, int lastYear) {
  // The length is tested before each cut, since substr throws its own exception when the start
  // lies past the end, and the handlers here do not catch that one.
  const auto year = text.size() == 10 ? Digits(text.substr(0, 4), 4) : std::nullopt;
  const auto month = text.size() == 10 ? Digits(text.substr(5, 2), 2) : std::nullopt;
  const auto day = text.size() == 10 ? Digits(text.substr(8, 2), 2) : std::nullopt;
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') {
    Fail(field, Quote(text) + " is not a date of the form YYYY-MM-DD");
  }
  // The caller sets the years: kvtStDate allows 1600 to 3999, date-times 0 to 9999.
  if (*year < firstYear || *year > lastYear) {
    Fail(field, FormatText("%s is outside the years %d to %d", {Quote(text), firstYear, lastYear}));
  }
  // The month is tested first because DaysInMonth is asked about it next. That call makes
  // 2024-02-29 a day and 2023-02-29 not.
  if (*month < 1 || *month > 12 || *day < 1 ||
      *day > static_cast<int>(DaysInMonth(*year, static_cast<unsigned>(*month)))) {
    Fail(field, Quote(text) + " is not a day of the calendar");
  }
  return DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
}

// Expects days from 1970-01-01, so callers add the epoch of the stored type first. Day 0 gives
// "1970-01-01".
std::string DateText(std::int64_t days) {
  const TkvCivilDate d = CivilFromDays(days);
  return Pad(d.year, 4) + "-" + Pad(d.month, 2) + "-" + Pad(d.day, 2);
}

// "HH:MM:SS" and, when fractionDigits is given, an optional fraction of up
// to kMaxSecondDigits digits: seconds of the day scaled by 10^digits.
struct TkvTimeOfDay {
  // The fraction stays an integer with its digit count, so no precision is lost while reading:
  // "12:00:00.250" gives 43200, 250 and 3.
  std::int64_t seconds = 0;
  std::int64_t fraction = 0;  // in units of 10^-digits seconds
  int digits = 0;
};

TkvTimeOfDay ParseTime(const TkvFieldDesc& field, std::string_view text, bool fractionAllowed) {
  const std::string_view clock = text.substr(0, 8);
  const auto hours = text.size() >= 8 ? Digits(clock.substr(0, 2), 2) : std::nullopt;
  const auto minutes = text.size() >= 8 ? Digits(clock.substr(3, 2), 2) : std::nullopt;
  const auto seconds = text.size() >= 8 ? Digits(clock.substr(6, 2), 2) : std::nullopt;
  if (!hours || !minutes || !seconds || clock[2] != ':' || clock[5] != ':') {
    Fail(field, Quote(text) + " is not a time of the form HH:MM:SS");
  }
  // Neither 24:00:00 nor a leap second of 60 is accepted.
  if (*hours > 23 || *minutes > 59 || *seconds > 59) Fail(field, Quote(text) + " is not a time of the day");
  TkvTimeOfDay t;
  t.seconds = *hours * 3600 + *minutes * 60 + *seconds;
  if (text.size() > 8) {
    // The text has at least 9 characters here, so the cut is valid; a bare point at the end leaves
    // an empty fraction, which AllDigits refuses. The digit limit also keeps the fraction within
    // int64.
    const std::string_view fraction = text.substr(9);
    if (!fractionAllowed || text[8] != '.' || !AllDigits(fraction) ||
        fraction.size() > static_cast<std::size_t>(kMaxSecondDigits)) {
      Fail(field, Quote(text) + (fractionAllowed ? " has a malformed fraction of a second" : " has extra characters"));
    }
    t.digits = static_cast<int>(fraction.size());
    for (char c : fraction) t.fraction = t.fraction * 10 + (c - '0');
  }
  return t;
}

// Expects seconds within one day, from 0 to 86399: 3725 gives "01:02:05".
std::string TimeText(std::int64_t seconds) {
  return Pad(seconds / 3600, 2) + ":" + Pad(seconds / 60 % 60, 2) + ":" + Pad(seconds % 60, 2);
}

// int64 holds powers up to 10^18; the callers stay at kMaxSecondDigits or below.
std::int64_t Pow10(int n) {
  std::int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// The sum is formed in long double and rounded to double at the end, so that on platforms where
// long double is wider the time of day is rounded once. Noon adds 0.5 to the day.
double DateTimeValue(std::int64_t civilDays, const TkvTimeOfDay& t) {
  const long double scale = static_cast<long double>(Pow10(t.digits));
  const long double secs = static_cast<long double>(t.seconds) + static_cast<long double>(t.fraction) / scale;
  return static_cast<double>(static_cast<long double>(civilDays - kDateTimeEpoch) + secs / 86400.0L);
}

double ParseDateTime(const TkvFieldDesc& field, std::string_view text) {
  // ParseDate fails on anything shorter than 10 characters, so past this line a text not exactly
  // 10 long has a character at index 10.
  const std::int64_t days = ParseDate(field, text.substr(0, std::min<std::size_t>(text.size(), 10)), 0, 9999);
  double v = 0;
  // A date alone means midnight of that day.
  if (text.size() == 10) {
    v = DateTimeValue(days, {});
  } else {
    if (text[10] != 'T' && text[10] != ' ') Fail(field, Quote(text) + " is not a date-time of the form YYYY-MM-DDTHH:MM:SS");
    v = DateTimeValue(days, ParseTime(field, text.substr(11), true));
  }
  // Only values that print back are taken: a text of the year 0 before its
  // last day, or one so close to the end of 9999 that the stored number
  // rounds up to 10000-01-01, has no text of its own.
  if (!(v >= kDateTimeFirst && v < kDateTimeEnd)) {
    Fail(field, Quote(text) + " is outside the date-times 0000-12-31T00:00:00 to 9999-12-31T23:59:59.999");
  }
  return v;
}

// The text of a date-time with digits fractional digits of the second,
// rounded to the nearest, or cut when truncate is set (which never moves
// the text into the next day).
std::string DateTimeText(double v, int digits, bool truncate = false) {
  const double dayPart = std::floor(v);
  auto days = static_cast<std::int64_t>(dayPart);
  // At 12 digits a whole day is 86400 * 10^12 units, about 8.6 * 10^16, well inside int64. Raising
  // the digit limit beyond 14 would overflow it.
  const std::int64_t scale = Pow10(digits);
  const long double exact = static_cast<long double>(v - dayPart) * 86400.0L * scale;
  auto units = static_cast<std::int64_t>(truncate ? std::floor(exact) : std::round(exact));
  // Rounding can reach the full day: 23:59:59.9996 with 3 digits gives 86400000 units, which
  // become 00:00:00.000 of the next day.
  if (units >= 86400 * scale) {
    units -= 86400 * scale;
    ++days;
  }
  std::string text = DateText(days + kDateTimeEpoch) + "T" + TimeText(units / scale);
  if (digits > 0) text += "." + Pad(units % scale, digits);
  return text;
}

// --- the field types ---

void CheckRecord(const TkvFieldDesc& field, std::size_t size) {
  // Negative numbers are refused before the casts, which would turn them into huge sizes. The
  // pointers formed from field.offset elsewhere rest on this test.
  if (field.offset < 0 || field.length < 0 ||
      static_cast<std::size_t>(field.offset) + static_cast<std::size_t>(field.length) > size) {
    Fail(field, "the record buffer is shorter than the field");
  }
}

std::vector<std::byte> ParseValue(const TkvFieldDesc& field, std::string_view text) {
  // Starts as zeros, which supply the terminator of texts, the padding of byte arrays and the
  // stored value of "false". The cases take the field's length to be enough for its type, with
  // space for field.units characters and their length byte or terminator.
  std::vector<std::byte> out(static_cast<std::size_t>(field.length), std::byte{0});
  std::byte* p = out.data();
  switch (field.type) {
    case kvtBoolean: {
      if (NamesEqual(text, "true")) {
        p[0] = std::byte{1};
      } else if (!NamesEqual(text, "false")) {
        Fail(field, Quote(text) + " is neither true nor false");
      }
      break;
    }
    case kvtChar: {
      const std::string s = Utf8ToCp1252(field, text);
      if (s.size() > 1) Fail(field, Quote(text) + " is more than one character");
      // The stored character 0 has one spelling, the empty text, and FormatValue prints it the
      // same way.
      if (s.size() == 1 && s[0] == '\0') Fail(field, "the character 0 is written as an empty text");
      if (s.size() == 1) p[0] = static_cast<std::byte>(s[0]);
      break;
    }
    case kvtWideChar: {
      const std::u16string s = Utf8ToUtf16(field, text);
      // The count is in UTF-16 units, so a single character above U+FFFF is already too long.
      if (s.size() > 1) Fail(field, Quote(text) + " is more than one UTF-16 character");
      if (s.size() == 1 && s[0] == 0) Fail(field, "the character 0 is written as an empty text");
      if (s.size() == 1) StoreValue(p, s[0]);
      break;
    }
    case kvtByte: StoreValue(p, ParseIntegerText<std::uint8_t>(field, text, 0, 0xFF)); break;
    case kvtWord16: StoreValue(p, ParseIntegerText<std::uint16_t>(field, text, 0, 0xFFFF)); break;
    case kvtWord32:
    case kvtAutoInc: StoreValue(p, ParseIntegerText<std::uint32_t>(field, text, 0, 0xFFFFFFFFLL)); break;
    case kvtInt8: StoreValue(p, ParseIntegerText<std::int8_t>(field, text, -128, 127)); break;
    case kvtInt16: StoreValue(p, ParseIntegerText<std::int16_t>(field, text, -32768, 32767)); break;
    case kvtInt32:
      StoreValue(p, ParseIntegerText<std::int32_t>(field, text, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max()));
      break;
    case kvtComp:
      StoreValue(p, ParseIntegerText<std::int64_t>(field, text, std::numeric_limits<std::int64_t>::min(),
                                                   std::numeric_limits<std::int64_t>::max()));
      break;
    case kvtSingle: StoreValue(p, ParseFloatText<float>(field, text)); break;
    case kvtDouble: StoreValue(p, ParseFloatText<double>(field, text)); break;
    case kvtExtended: StoreExtended(p, ParseFloatText<long double>(field, text)); break;
    case kvtCurrency: StoreValue(p, ParseCurrency(field, text)); break;
    case kvtStDate:
      // An empty text stands for "no date" and is printed as empty again. Other dates are moved
      // from days since 1970 to the field's own epoch.
      StoreValue(p, text.empty() ? kStDateNone
                                 : static_cast<std::int32_t>(ParseDate(field, text, 1600, 3999) - kStDateEpoch));
      break;
    case kvtStTime:
      StoreValue(p, text.empty() ? kStTimeNone : static_cast<std::int32_t>(ParseTime(field, text, false).seconds));
      break;
    // There is no empty form for this type; an empty text fails in ParseDate.
    case kvtDateTime: StoreValue(p, ParseDateTime(field, text)); break;
    case kvtByteArray: {
      // An even count is what makes reading text[i + 1] below valid. Fewer bytes than the field
      // holds are allowed: "0aff" in a 4-byte field stores 0A FF 00 00.
      if (text.size() % 2 != 0) Fail(field, Quote(text) + " has an odd number of hexadecimal digits");
      if (text.size() / 2 > out.size()) {
        Fail(field, FormatText("%s is %d bytes, more than the field's %d", {Quote(text), text.size() / 2, out.size()}));
      }
      for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::uint8_t hi = HexValue(text[i]);
        const std::uint8_t lo = HexValue(text[i + 1]);
        if (hi > 15 || lo > 15) Fail(field, Quote(text) + " is not hexadecimal");
        p[i / 2] = static_cast<std::byte>(hi << 4 | lo);
      }
      break;
    }
    case kvtShortString:
    case kvtShortAnsiStr:
    case kvtNullString:
    case kvtNullAnsiStr: {
      const std::string s = Utf8ToCp1252(field, text);
      // Counted after conversion, in Windows-1252 bytes: the euro sign takes three bytes in UTF-8
      // but one here.
      if (s.size() > static_cast<std::size_t>(field.units)) {
        Fail(field, FormatText("%s has %d characters, more than the field's %d", {Quote(text), s.size(), field.units}));
      }
      if (IsShortStringType(field.type)) {
        // The length has to fit one byte, so units of such a field must not exceed 255. Since the
        // length is explicit, the character 0 may occur inside this text.
        p[0] = static_cast<std::byte>(s.size());
        std::memcpy(p + 1, s.data(), s.size());
      } else {
        // A zero inside would end the text early when it is read back, so it is refused instead of
        // losing the rest.
        if (s.find('\0') != std::string::npos) Fail(field, "a zero-terminated text cannot hold the character 0");
        std::memcpy(p, s.data(), s.size());
      }
      break;
    }
    case kvtWideString: {
      const std::u16string s = Utf8ToUtf16(field, text);
      if (s.size() > static_cast<std::size_t>(field.units)) {
        Fail(field, FormatText("%s has %d UTF-16 characters, more than the field's %d",
                               {Quote(text), s.size(), field.units}));
      }
      if (s.find(u'\0') != std::u16string::npos) Fail(field, "a zero-terminated text cannot hold the character 0");
      for (std::size_t i = 0; i < s.size(); ++i) StoreValue(p + 2 * i, s[i]);
      break;
    }
    default:
      if (IsBlobType(field.type)) Fail(field, "BLOB contents have no text form here; they are loaded separately");
      Fail(field, "the field type has no text form");
  }
  return out;
}

// The first lone surrogate of UTF-16 units: its position, or npos.
std::size_t LoneSurrogate(const std::byte* p, std::size_t units) {
  for (std::size_t i = 0; i < units; ++i) {
    const auto c = LoadValue<char16_t>(p + 2 * i);
    if (c < 0xD800 || c > 0xDFFF) continue;
    // A high half followed by a low half is skipped as a pair. A low half met on its own, or a
    // high half before anything else or at the end, is the answer: 0xD83D followed by 0x0041 gives
    // its own position.
    if (c <= 0xDBFF && i + 1 < units) {
      const auto next = LoadValue<char16_t>(p + 2 * (i + 1));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        ++i;
        continue;
      }
    }
    return i;
  }
  return std::string::npos;
}

// Why a stored value has no text form, or nothing when it has one. Every
// check that printing a value makes on the stored bytes is made here, and
// only here, without making a text.
std::optional<std::string> StoredValueFault(const TkvFieldDesc& field, const std::byte* p) {
  // The fault is returned, not thrown, so CheckStoredValue can test a value without an exception,
  // and FormatValue throws it with the same wording.
  switch (field.type) {
    case kvtBoolean: {
      const auto b = static_cast<std::uint8_t>(p[0]);
      if (b > 1) return FormatText("the stored byte %d is neither 0 nor 1", {static_cast<int>(b)});
      return std::nullopt;
    }
    case kvtWideChar: {
      const auto c = LoadValue<char16_t>(p);
      if (c >= 0xD800 && c <= 0xDFFF) {
        return FormatText("the stored text has a lone UTF-16 surrogate (0x%X) at character %d",
                          {static_cast<unsigned>(c), 0});
      }
      return std::nullopt;
    }
    case kvtStDate: {
      const auto v = LoadValue<std::int32_t>(p);
      // The "no date" number lies outside the test for real dates and has to be let through by
      // name.
      if (v != kStDateNone && !IsValidStDate(v)) {
        return FormatText("the stored day number %d is not a date of 1600 to 3999", {v});
      }
      return std::nullopt;
    }
    case kvtStTime: {
      const auto v = LoadValue<std::int32_t>(p);
      if (v != kStTimeNone && !IsValidStTime(v)) return FormatText("the stored %d seconds are not a time of the day", {v});
      return std::nullopt;
    }
    case kvtDateTime: {
      const auto v = LoadValue<double>(p);
      // Written as a negated range so that NaN, for which both comparisons are false, counts as a
      // fault too.
      if (!(v >= kDateTimeFirst && v < kDateTimeEnd)) {
        return FormatText("the stored value %g is not a date-time of the years 0 to 9999", {v});
      }
      return std::nullopt;
    }
    case kvtShortString:
    case kvtShortAnsiStr: {
      const auto n = static_cast<std::uint8_t>(p[0]);
      // The length byte itself takes one byte of the field, hence length - 1.
      if (n > field.length - 1) {
        return FormatText("the stored length %d is more than the field's %d", {static_cast<int>(n), field.length - 1});
      }
      return std::nullopt;
    }
    case kvtNullString:
    case kvtNullAnsiStr:
      if (std::memchr(p, 0, static_cast<std::size_t>(field.length)) == nullptr) {
        return std::string("the stored text has no terminating zero within the field");
      }
      return std::nullopt;
    case kvtWideString: {
      const std::size_t units = static_cast<std::size_t>(field.length) / 2;
      std::size_t end = 0;
      while (end < units && LoadValue<char16_t>(p + 2 * end) != 0) ++end;
      if (end == units) return std::string("the stored text has no terminating zero within the field");
      // Units after the terminator are ignored, so leftovers there are no fault.
      if (const std::size_t at = LoneSurrogate(p, end); at != std::string::npos) {
        return FormatText("the stored text has a lone UTF-16 surrogate (0x%X) at character %d",
                          {static_cast<unsigned>(LoadValue<char16_t>(p + 2 * at)), at});
      }
      return std::nullopt;
    }
    default:
      // Types without any text form also end here with no fault; FormatValue refuses them in its
      // own default case.
      return std::nullopt;
  }
}

std::string FormatValue(const TkvFieldDesc& field, const std::byte* p) {
  // Must come first: the text cases below use the length byte and the terminator without testing
  // them again.
  if (std::optional<std::string> fault = StoredValueFault(field, p)) Fail(field, *fault);
  switch (field.type) {
    case kvtBoolean: return p[0] != std::byte{0} ? "true" : "false";
    case kvtChar: return p[0] == std::byte{0} ? std::string() : os::Cp1252ToUtf8(std::string(1, static_cast<char>(p[0])));
    case kvtWideChar: {
      const auto c = LoadValue<char16_t>(p);
      return c == 0 ? std::string() : Utf16ToUtf8(field, std::u16string_view(&c, 1));
    }
    case kvtByte: return std::to_string(LoadValue<std::uint8_t>(p));
    case kvtWord16: return std::to_string(LoadValue<std::uint16_t>(p));
    case kvtWord32:
    case kvtAutoInc: return std::to_string(LoadValue<std::uint32_t>(p));
    case kvtInt8: return std::to_string(LoadValue<std::int8_t>(p));
    case kvtInt16: return std::to_string(LoadValue<std::int16_t>(p));
    case kvtInt32: return std::to_string(LoadValue<std::int32_t>(p));
    case kvtComp: return std::to_string(LoadValue<std::int64_t>(p));
    case kvtSingle: return FloatText(LoadValue<float>(p));
    case kvtDouble: return FloatText(LoadValue<double>(p));
    case kvtExtended: return FloatText(LoadExtended(p));
    case kvtCurrency: return CurrencyText(LoadValue<std::int64_t>(p));
    case kvtStDate: {
      const auto v = LoadValue<std::int32_t>(p);
      if (v == kStDateNone) return {};
      return DateText(v + kStDateEpoch);
    }
    case kvtStTime: {
      const auto v = LoadValue<std::int32_t>(p);
      if (v == kStTimeNone) return {};
      return TimeText(v);
    }
    case kvtDateTime: {
      const auto v = LoadValue<double>(p);
      // The fewest digits of the second that read back to the same value. A
      // text rounded up past the last day of 9999 reads back as nothing and
      // is passed over.
      for (int digits = 0; digits <= kMaxSecondDigits; digits += 3) {
        std::string text = DateTimeText(v, digits);
        try {
          // Exact equality is intended, as the text must restore the same double. A value read
          // from 10:00:00.250 fails with no digits, since "10:00:00" is another number, and is
          // tried again with 3.
          if (ParseDateTime(field, text) == v) return text;
        } catch (const Failure&) {
        }
      }
      // When no text restores the value exactly, it is cut at 12 digits, so the printed time is
      // not later than the stored one and stays on its day.
      return DateTimeText(v, kMaxSecondDigits, true);
    }
    case kvtByteArray: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string text;
      for (std::int32_t i = 0; i < field.length; ++i) {
        const auto b = static_cast<std::uint8_t>(p[i]);
        // The high half comes first, the order in which ParseValue reads the digits.
        text += kHex[b >> 4];
        text += kHex[b & 15];
      }
      return text;
    }
    case kvtShortString:
    case kvtShortAnsiStr: {
      const auto n = static_cast<std::uint8_t>(p[0]);
      return os::Cp1252ToUtf8(std::string_view(reinterpret_cast<const char*>(p + 1), n));
    }
    case kvtNullString:
    case kvtNullAnsiStr: {
      // A zero is certain to be found, because StoredValueFault has refused texts without one;
      // otherwise the subtraction below would start from null.
      const void* zero = std::memchr(p, 0, static_cast<std::size_t>(field.length));
      return os::Cp1252ToUtf8(
          std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(static_cast<const std::byte*>(zero) - p)));
    }
    case kvtWideString: {
      std::u16string s;
      const std::size_t units = static_cast<std::size_t>(field.length) / 2;
      std::size_t i = 0;
      for (; i < units; ++i) {
        const auto c = LoadValue<char16_t>(p + 2 * i);
        if (c == 0) break;
        s.push_back(c);
      }
      return Utf16ToUtf8(field, s);
    }
    default:
      if (IsBlobType(field.type)) Fail(field, "BLOB contents have no text form here; they are dumped separately");
      Fail(field, "the field type has no text form");
  }
}

}  // namespace

TkvFieldTextStatus ParseFieldText(const TkvFieldDesc& field, std::string_view utf8, std::span<std::byte> record) {
  try {
    CheckRecord(field, record.size());
    const std::vector<std::byte> value = ParseValue(field, utf8);
    // The value is as long as the field, so the whole field is replaced and nothing of a longer
    // earlier text remains.
    std::memcpy(record.data() + field.offset, value.data(), value.size());
    return {};
  } catch (const Failure& f) {
    return {false, f.Message()};
  }
}

TkvFieldTextStatus CheckStoredValue(const TkvFieldDesc& field, std::span<const std::byte> record) {
  try {
    CheckRecord(field, record.size());
    if (std::optional<std::string> fault = StoredValueFault(field, record.data() + field.offset)) {
      // The label is added here because the fault comes without one; the message then equals the
      // one FormatFieldText gives for the same fault.
      return {false, FieldTextLabel(field) + ": " + *fault};
    }
    return {};
  } catch (const Failure& f) {
    return {false, f.Message()};
  }
}

TkvFieldText FormatFieldText(const TkvFieldDesc& field, std::span<const std::byte> record) {
  try {
    CheckRecord(field, record.size());
    return {true, FormatValue(field, record.data() + field.offset), {}};
  } catch (const Failure& f) {
    return {false, {}, f.Message()};
  }
}

std::string RawFieldText(const TkvFieldDesc& field, std::span<const std::byte> record) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(kRawFieldTextMark);
  // Start and end are clamped to the record instead of being refused, so a field that runs past
  // the end still shows the bytes present: offset 8 and length 4 in a 10-byte record give 2 bytes,
  // or four digits. A field wholly outside gives the mark alone.
  const std::size_t begin = std::min<std::size_t>(static_cast<std::size_t>(field.offset), record.size());
  const std::size_t end = std::min<std::size_t>(begin + static_cast<std::size_t>(field.length), record.size());
  for (std::size_t i = begin; i < end; ++i) {
    const auto b = std::to_integer<std::uint8_t>(record[i]);
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

}  // namespace tabulon
