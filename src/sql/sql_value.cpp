/*
 * Implements the values that SQL expressions work with: building them, arithmetic, comparison,
 * three-valued logic, and conversion from and to record fields and text. A value's kind decides
 * which member holds its content, and each operation first sorts out NULL and then dispatches on
 * the kinds. Operand combinations without a meaning raise an error, whereas StoreFieldValue
 * returns a code and the text parsers return false. Dates count days from kStDateEpoch and
 * timestamps from kDateTimeEpoch, so moving between them shifts by the difference.
 */
#include "sql/sql_value.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/result_codes.h"
#include "os/code_page.h"
#include "os/collation.h"
#include "sql/sql_errors.h"
#include "storage/field_conversion.h"
#include "storage/field_value.h"
#include "storage/storage_settings.h"

namespace tabulon {

namespace {

constexpr double kSecondsPerDay = 86400.0;

int Three(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }
// The integer overload keeps 64-bit values exact; going through double would make large neighbours
// look equal.
int Three(std::int64_t a, std::int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// These three return true on overflow, and out is then the wrapped result, which must not be used.
bool AddOverflows(std::int64_t a, std::int64_t b, std::int64_t& out) { return __builtin_add_overflow(a, b, &out); }
bool SubOverflows(std::int64_t a, std::int64_t b, std::int64_t& out) { return __builtin_sub_overflow(a, b, &out); }
bool MulOverflows(std::int64_t a, std::int64_t b, std::int64_t& out) { return __builtin_mul_overflow(a, b, &out); }

[[noreturn]] void RaiseOverflow() { RaiseSqlError(kSqlTextIntegerOverflow); }

// A text's order when two meet: the first that came from a field decides;
// texts of literals alone compare by their bytes.
TkvTextOrder OrderOfPair(const TkvSqlValue& a, const TkvSqlValue& b) {
  if (a.fromField) return TextOrderOf(a.textType);
  if (b.fromField) return TextOrderOf(b.textType);
  return TkvTextOrder::Bytes;
}

int CompareTexts(const TkvSqlValue& a, const TkvSqlValue& b) {
  if (OrderOfPair(a, b) == TkvTextOrder::Locale) return StorageCollator(false).Compare(a.text, b.text);
  // compare may return any positive or negative number, so it is reduced to -1, 0 or 1. Bytes
  // compare as unsigned, which puts accented letters after the ASCII ones.
  const int c = a.text.compare(b.text);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Adds months to a day number, keeping the day of month where the month
// has it and taking the month's last day otherwise.
std::int64_t AddMonthsToDays(std::int64_t stDays, std::int64_t months) {
  const TkvCivilDate d = CivilFromDays(stDays + kStDateEpoch);
  // Months are counted from year 0. For 31 January 2023 plus one month the total is 2023 * 12 + 0
  // + 1 = 24277, which gives year 2023, month 2, and the day is cut to 28.
  std::int64_t total = d.year * 12 + (static_cast<std::int64_t>(d.month) - 1) + months;
  // Division truncates toward zero, so negative totals are shifted to round down: -1 gives (-1 -
  // 11) / 12 = -1, and the month becomes 12.
  const std::int64_t year = total >= 0 ? total / 12 : (total - 11) / 12;
  const unsigned month = static_cast<unsigned>(total - year * 12 + 1);
  const unsigned day = std::min(d.day, DaysInMonth(year, month));
  return DaysFromCivil(year, month, day) - kStDateEpoch;
}

TkvSqlValue AddInterval(const TkvSqlValue& base, const TkvSqlValue& interval, bool subtract) {
  const double sign = subtract ? -1.0 : 1.0;
  switch (base.kind) {
    case TkvSqlKind::Date:
      if (interval.yearMonth) return TkvSqlValue::Date(AddMonthsToDays(base.integer, subtract ? -interval.integer : interval.integer));
      // A day-time interval moves a date by whole days.
      return TkvSqlValue::Date(base.integer + static_cast<std::int64_t>(std::floor(sign * interval.number / kSecondsPerDay)));
    case TkvSqlKind::Time: {
      // A number of months has no length in seconds that could move a time of day.
      if (interval.yearMonth) RaiseOperandMismatch();
      // The time wraps around midnight: 23:00 plus two hours is 90000 seconds, and the remainder
      // 3600 is 01:00.
      double s = std::fmod(static_cast<double>(base.integer) + sign * interval.number, kSecondsPerDay);
      // fmod keeps the sign of its first argument: 01:00 minus two hours is -3600, which becomes
      // 82800, or 23:00.
      if (s < 0) s += kSecondsPerDay;
      return TkvSqlValue::Time(static_cast<std::int64_t>(std::floor(s)));
    }
    case TkvSqlKind::Timestamp: {
      if (interval.yearMonth) {
        // Month arithmetic works on whole days, so the time of day is split off and added back
        // unchanged. floor keeps the fraction at zero or above for negative day numbers too.
        const double day = std::floor(base.number);
        const double fraction = base.number - day;
        const std::int64_t stDays = static_cast<std::int64_t>(day) + kDateTimeEpoch - kStDateEpoch;
        const std::int64_t moved = AddMonthsToDays(stDays, subtract ? -interval.integer : interval.integer);
        return TkvSqlValue::Timestamp(static_cast<double>(moved + kStDateEpoch - kDateTimeEpoch) + fraction);
      }
      return TkvSqlValue::Timestamp(base.number + sign * interval.number / kSecondsPerDay);
    }
    default: RaiseOperandMismatch();
  }
}

std::string FieldText(const std::byte* p, const TkvFieldDesc& field) {
  switch (field.type) {
    case kvtShortString:
    case kvtShortAnsiStr: {
      // The length byte is limited to the room behind it, so a damaged record cannot make the copy
      // run past the field: with a length of 11, a byte of 200 yields 10 characters.
      const std::size_t n = std::min<std::size_t>(static_cast<std::uint8_t>(p[0]), static_cast<std::size_t>(field.length - 1));
      return std::string(reinterpret_cast<const char*>(p + 1), n);
    }
    case kvtNullString:
    case kvtNullAnsiStr: {
      const auto* c = reinterpret_cast<const char*>(p);
      // A text that fills the field completely has no terminator, so the search is bounded by the
      // field length.
      return std::string(c, strnlen(c, static_cast<std::size_t>(field.length)));
    }
    case kvtWideString: {
      std::u16string wide;
      // Steps by two bytes and stops at a zero unit or when no whole unit is left.
      for (std::int32_t i = 0; i + 1 < field.length; i += 2) {
        const char16_t unit = LoadValue<char16_t>(p + i);
        if (unit == 0) break;
        wide.push_back(unit);
      }
      std::string out;
      os::Utf16ToCp1252(wide, out);
      return out;
    }
    // A zero character stands for the empty text, not for a text of one zero byte.
    case kvtChar: return p[0] == std::byte{0} ? std::string() : std::string(1, static_cast<char>(p[0]));
    case kvtWideChar: {
      const char16_t unit = LoadValue<char16_t>(p);
      std::string out;
      if (unit != 0) os::Utf16ToCp1252(std::u16string(1, unit), out);
      return out;
    }
    default: return {};
  }
}

}  // namespace

TkvTruth TruthAnd(TkvTruth a, TkvTruth b) {
  // False is tested before Unknown because it settles the result alone: False AND Unknown is
  // False.
  if (a == TkvTruth::False || b == TkvTruth::False) return TkvTruth::False;
  if (a == TkvTruth::Unknown || b == TkvTruth::Unknown) return TkvTruth::Unknown;
  return TkvTruth::True;
}

TkvTruth TruthOr(TkvTruth a, TkvTruth b) {
  // True settles an OR in the same way, even against Unknown.
  if (a == TkvTruth::True || b == TkvTruth::True) return TkvTruth::True;
  if (a == TkvTruth::Unknown || b == TkvTruth::Unknown) return TkvTruth::Unknown;
  return TkvTruth::False;
}

TkvTextOrder TextOrderOf(TkvFieldType type) {
  return IsLocaleTextType(type) ? TkvTextOrder::Locale : TkvTextOrder::Bytes;
}

// The builders from here on set the kind and the member that goes with it. integer carries
// integers, dates, times and month intervals; number carries floats, timestamps and second
// intervals.
TkvSqlValue TkvSqlValue::Bool(bool v) {
  TkvSqlValue r;
  r.kind = TkvSqlKind::Boolean;
  r.boolean = v;
  return r;
}
TkvSqlValue TkvSqlValue::Int(std::int64_t v) {
  TkvSqlValue r;
  r.kind = TkvSqlKind::Integer;
  r.integer = v;
  return r;
}
TkvSqlValue TkvSqlValue::Float(double v) {
  TkvSqlValue r;
  r.kind = TkvSqlKind::Float;
  r.number = v;
  return r;
}
TkvSqlValue TkvSqlValue::Text(std::string v, TkvFieldType type, bool fromField) {
  TkvSqlValue r;
  r.kind = TkvSqlKind::Text;
  r.text = std::move(v);
  r.textType = type;
  r.fromField = fromField;
  return r;
}
TkvSqlValue TkvSqlValue::Date(std::int64_t days) {
  TkvSqlValue r;
  r.kind = TkvSqlKind::Date;
  r.integer = days;
  return r;
}
TkvSqlValue TkvSqlValue::Time(std::int64_t seconds) {
  TkvSqlValue r;
  r.kind = TkvSqlKind::Time;
  r.integer = seconds;
  return r;
}
TkvSqlValue TkvSqlValue::Timestamp(double days) {
  TkvSqlValue r;
  r.kind = TkvSqlKind::Timestamp;
  r.number = days;
  return r;
}
TkvSqlValue TkvSqlValue::IntervalMonths(std::int64_t months) {
  TkvSqlValue r;
  r.kind = TkvSqlKind::Interval;
  // This flag separates the two sorts of interval, which share a kind but keep their amounts in
  // different members.
  r.yearMonth = true;
  r.integer = months;
  return r;
}
TkvSqlValue TkvSqlValue::IntervalSeconds(double seconds) {
  TkvSqlValue r;
  r.kind = TkvSqlKind::Interval;
  r.number = seconds;
  return r;
}

double TkvSqlValue::AsTimestamp() const {
  // A date becomes the timestamp of its midnight. Any other kind just gives its number, so the
  // result has a meaning only for dates and timestamps.
  if (kind == TkvSqlKind::Date) return static_cast<double>(integer + kStDateEpoch - kDateTimeEpoch);
  return number;
}

void RaiseOperandMismatch() { RaiseSqlError(kSqlTextOperandMismatch); }
void RaiseTypeMismatch() { RaiseSqlError(kSqlTextTypeMismatch); }

// The order of the tests matters: NULL first, then concatenation, then pure integers so that they
// stay exact, then mixed numbers as doubles, and last the date and time kinds with intervals.
TkvSqlValue Arithmetic(const TkvSqlValue& a, char op, const TkvSqlValue& b) {
  if (a.IsNull() || b.IsNull()) {
    // NULL still must be of a kind the operator takes.
    return TkvSqlValue::Null();
  }
  if (op == '|') {
    if (a.kind != TkvSqlKind::Text || b.kind != TkvSqlKind::Text) RaiseOperandMismatch();
    // The result takes the type of the first operand that came from a field, or of the left one
    // when neither did. A literal joined to a field therefore has the field's type, and later
    // comparisons use that field's order.
    const bool first = a.fromField || !b.fromField;
    return TkvSqlValue::Text(a.text + b.text, first ? a.textType : b.textType, a.fromField || b.fromField);
  }
  if (a.kind == TkvSqlKind::Integer && b.kind == TkvSqlKind::Integer) {
    std::int64_t r = 0;
    switch (op) {
      case '+':
        if (AddOverflows(a.integer, b.integer, r)) RaiseOverflow();
        return TkvSqlValue::Int(r);
      case '-':
        if (SubOverflows(a.integer, b.integer, r)) RaiseOverflow();
        return TkvSqlValue::Int(r);
      case '*':
        if (MulOverflows(a.integer, b.integer, r)) RaiseOverflow();
        return TkvSqlValue::Int(r);
      case '/':
        if (b.integer == 0) RaiseSqlError(kSqlTextDivisionByZero);
        // The quotient would be 2^63, one more than the type holds, and the division itself would
        // be undefined.
        if (a.integer == std::numeric_limits<std::int64_t>::min() && b.integer == -1) RaiseOverflow();
        // Integer division drops the fraction toward zero: 7 / 2 is 3 and -7 / 2 is -3.
        return TkvSqlValue::Int(a.integer / b.integer);
      default: RaiseOperandMismatch();
    }
  }
  if (a.IsNumeric() && b.IsNumeric()) {
    const double x = a.AsDouble();
    const double y = b.AsDouble();
    switch (op) {
      case '+': return TkvSqlValue::Float(x + y);
      case '-': return TkvSqlValue::Float(x - y);
      case '*': return TkvSqlValue::Float(x * y);
      case '/':
        if (y == 0) RaiseSqlError(kSqlTextDivisionByZero);
        return TkvSqlValue::Float(x / y);
      default: RaiseOperandMismatch();
    }
  }
  if (op == '+' || op == '-') {
    // Two intervals are not handled here and end in the operand error below.
    if (b.kind == TkvSqlKind::Interval && a.kind != TkvSqlKind::Interval) return AddInterval(a, b, op == '-');
    // Addition may have the interval on the left, and the operands are swapped for it; an interval
    // minus a date has no meaning.
    if (op == '+' && a.kind == TkvSqlKind::Interval && b.kind != TkvSqlKind::Interval) return AddInterval(b, a, false);
  }
  RaiseOperandMismatch();
}

TkvSqlValue Negate(const TkvSqlValue& a) {
  switch (a.kind) {
    case TkvSqlKind::Null: return a;
    case TkvSqlKind::Integer:
      // The smallest integer has no positive counterpart.
      if (a.integer == std::numeric_limits<std::int64_t>::min()) RaiseOverflow();
      return TkvSqlValue::Int(-a.integer);
    case TkvSqlKind::Float: return TkvSqlValue::Float(-a.number);
    case TkvSqlKind::Interval: {
      TkvSqlValue r = a;
      // Both members are negated, so month and second intervals need no separate case.
      r.integer = -a.integer;
      r.number = -a.number;
      return r;
    }
    default: RaiseOperandMismatch();
  }
}

// Returns -1, 0 or 1. NULL has no order here and raises a type mismatch, so callers test for it
// first, as CompareTruth and SameForGrouping do.
int CompareValues(const TkvSqlValue& a, const TkvSqlValue& b) {
  if (a.kind == TkvSqlKind::Integer && b.kind == TkvSqlKind::Integer) return Three(a.integer, b.integer);
  if (a.IsNumeric() && b.IsNumeric()) {
    // An integer beyond a double's exact range still orders by its value.
    if (a.kind == TkvSqlKind::Integer && b.kind == TkvSqlKind::Float) {
      const double x = static_cast<double>(a.integer);
      if (x != b.number) return Three(x, b.number);
      return 0;
    }
    return Three(a.AsDouble(), b.AsDouble());
  }
  if (a.kind != b.kind) {
    // Dates and timestamps are the only different non-numeric kinds that compare. The date counts
    // as its midnight, so it is less than 06:00 on the same day.
    const bool stamps = (a.kind == TkvSqlKind::Date || a.kind == TkvSqlKind::Timestamp) &&
                        (b.kind == TkvSqlKind::Date || b.kind == TkvSqlKind::Timestamp);
    if (!stamps) RaiseTypeMismatch();
    return Three(a.AsTimestamp(), b.AsTimestamp());
  }
  switch (a.kind) {
    case TkvSqlKind::Boolean: return Three(std::int64_t{a.boolean}, std::int64_t{b.boolean});
    case TkvSqlKind::Text: return CompareTexts(a, b);
    case TkvSqlKind::Date:
    case TkvSqlKind::Time: return Three(a.integer, b.integer);
    case TkvSqlKind::Timestamp: return Three(a.number, b.number);
    case TkvSqlKind::Interval:
      // A month has no fixed number of seconds, so the two sorts of interval cannot be ordered
      // against each other.
      if (a.yearMonth != b.yearMonth) RaiseTypeMismatch();
      return a.yearMonth ? Three(a.integer, b.integer) : Three(a.number, b.number);
    default: RaiseTypeMismatch();
  }
}

TkvTruth CompareTruth(const TkvSqlValue& a, int relOp, const TkvSqlValue& b) {
  // NULL is settled before relOp is looked at, so an operator number outside 1 to 6 raises only
  // for two non-null values.
  if (a.IsNull() || b.IsNull()) return TkvTruth::Unknown;
  const int c = CompareValues(a, b);
  bool r = false;
  switch (relOp) {
    case 1: r = c == 0; break;
    case 2: r = c <= 0; break;
    case 3: r = c < 0; break;
    case 4: r = c > 0; break;
    case 5: r = c >= 0; break;
    case 6: r = c != 0; break;
    default: RaiseTypeMismatch();
  }
  return r ? TkvTruth::True : TkvTruth::False;
}

bool SameForGrouping(const TkvSqlValue& a, const TkvSqlValue& b) {
  // Two NULLs fall into the same group, although CompareTruth calls their equality Unknown.
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  return CompareValues(a, b) == 0;
}

TkvSqlValue LoadFieldValue(const TkvFieldDesc& field, std::span<const std::byte> record,
                           const TkvDataDictionary& layout) {
  const std::int32_t nullArea = layout.LogicalRecordLength();
  // The null bits follow the logical record, one per field, lowest bit first. Field 10 is in byte
  // 10 / 8 = 1 under the mask 1 << 2.
  if ((static_cast<std::uint8_t>(record[static_cast<std::size_t>(nullArea + field.number / 8)]) &
       (1u << (field.number % 8))) != 0) {
    return TkvSqlValue::Null();
  }
  const std::byte* p = record.data() + field.offset;
  switch (field.type) {
    case kvtBoolean: return TkvSqlValue::Bool(p[0] != std::byte{0});
    case kvtByte: return TkvSqlValue::Int(LoadValue<std::uint8_t>(p));
    case kvtWord16: return TkvSqlValue::Int(LoadValue<std::uint16_t>(p));
    case kvtWord32:
    // Read as unsigned, so values above 2147483647 stay positive in the 64-bit integer.
    case kvtAutoInc: return TkvSqlValue::Int(LoadValue<std::uint32_t>(p));
    case kvtInt8: return TkvSqlValue::Int(LoadValue<std::int8_t>(p));
    case kvtInt16: return TkvSqlValue::Int(LoadValue<std::int16_t>(p));
    case kvtInt32: return TkvSqlValue::Int(LoadValue<std::int32_t>(p));
    case kvtComp: return TkvSqlValue::Int(LoadValue<std::int64_t>(p));
    case kvtSingle: return TkvSqlValue::Float(LoadValue<float>(p));
    case kvtDouble: return TkvSqlValue::Float(LoadValue<double>(p));
    case kvtExtended: return TkvSqlValue::Float(static_cast<double>(LoadExtended(p)));
    // Currency is kept as an integer count of ten-thousandths: 12345 is 1.2345.
    case kvtCurrency: return TkvSqlValue::Float(static_cast<double>(LoadValue<std::int64_t>(p)) / 10000.0);
    case kvtStDate: {
      const std::int32_t v = LoadValue<std::int32_t>(p);
      // A date can be absent without its null bit being set; the reserved value then reads as
      // NULL, and times work the same way.
      return v == kStDateNone ? TkvSqlValue::Null() : TkvSqlValue::Date(v);
    }
    case kvtStTime: {
      const std::int32_t v = LoadValue<std::int32_t>(p);
      return v == kStTimeNone ? TkvSqlValue::Null() : TkvSqlValue::Time(v);
    }
    case kvtDateTime: return TkvSqlValue::Timestamp(LoadValue<double>(p));
    case kvtChar:
    case kvtWideChar:
    case kvtShortString:
    case kvtShortAnsiStr:
    case kvtNullString:
    case kvtNullAnsiStr:
    // Marking the text as coming from a field lets its type choose the order in comparisons.
    case kvtWideString: return TkvSqlValue::Text(FieldText(p, field), field.type, true);
    default: RaiseTypeMismatch();
  }
}

// Returns 0 when the value was stored and a result code when it was not. The value is built in a
// separate buffer and reaches the record only at the end, so a refusal leaves the record as it
// was.
std::int32_t StoreFieldValue(const TkvSqlValue& value, const TkvFieldDesc& field, std::span<std::byte> record,
                             const TkvDataDictionary& layout) {
  constexpr std::int32_t kRefused = result::InvalidFieldTransformation;
  if (value.IsNull()) {
    layout.SetFieldNull(record, field.number, true);
    return 0;
  }
  std::vector<std::byte> bytes(static_cast<std::size_t>(field.length));
  std::byte* p = bytes.data();
  // An integer from an integer, or from a floating value without fraction.
  auto integer = [&](std::int64_t low, std::int64_t high, std::int64_t& out) {
    if (value.kind == TkvSqlKind::Integer) {
      // Floating values are accepted only when whole, so 3.0 is stored as 3 and 3.5 is refused.
      // The bound of 9.2e18 lies just below 2^63, which keeps the cast defined.
      out = value.integer;
    } else if (value.kind == TkvSqlKind::Float && std::isfinite(value.number) &&
               value.number == std::floor(value.number) && std::fabs(value.number) < 9.2e18) {
      out = static_cast<std::int64_t>(value.number);
    } else {
      return false;
    }
    // The range is checked before the caller narrows the value; otherwise 256 would end up in a
    // byte field as 0.
    return out >= low && out <= high;
  };
  std::int64_t i = 0;
  switch (field.type) {
    case kvtBoolean:
      // Numbers are not taken as truth values.
      if (value.kind != TkvSqlKind::Boolean) return kRefused;
      p[0] = value.boolean ? std::byte{1} : std::byte{0};
      break;
    case kvtByte:
      if (!integer(0, 255, i)) return kRefused;
      StoreValue(p, static_cast<std::uint8_t>(i));
      break;
    case kvtWord16:
      if (!integer(0, 65535, i)) return kRefused;
      StoreValue(p, static_cast<std::uint16_t>(i));
      break;
    case kvtWord32:
    case kvtAutoInc:
      if (!integer(0, 0xFFFF'FFFFll, i)) return kRefused;
      StoreValue(p, static_cast<std::uint32_t>(i));
      break;
    case kvtInt8:
      if (!integer(-128, 127, i)) return kRefused;
      StoreValue(p, static_cast<std::int8_t>(i));
      break;
    case kvtInt16:
      if (!integer(-32768, 32767, i)) return kRefused;
      StoreValue(p, static_cast<std::int16_t>(i));
      break;
    case kvtInt32:
      if (!integer(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), i)) return kRefused;
      StoreValue(p, static_cast<std::int32_t>(i));
      break;
    case kvtComp:
      if (!integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), i)) return kRefused;
      StoreValue(p, i);
      break;
    case kvtSingle:
    case kvtDouble:
    case kvtExtended:
    case kvtCurrency: {
      if (!value.IsNumeric()) return kRefused;
      const double d = value.AsDouble();
      // Infinities and NaN are refused for all four types, so the range checks below deal with
      // finite numbers.
      if (!std::isfinite(d)) return kRefused;
      if (field.type == kvtSingle) {
        // A double beyond the float range has no defined conversion, so it is refused first; lost
        // precision is accepted.
        if (std::fabs(d) > std::numeric_limits<float>::max()) return kRefused;
        StoreValue(p, static_cast<float>(d));
      } else if (field.type == kvtDouble) {
        StoreValue(p, d);
      } else if (field.type == kvtExtended) {
        StoreExtended(p, static_cast<long double>(d));
      } else {
        // Rounds to four decimals: 1.23456 is scaled to 12345.6 and stored as 12346, which reads
        // back as 1.2346.
        const double scaled = std::round(d * 10000.0);
        if (std::fabs(scaled) >= 9.2e18) return kRefused;
        StoreValue(p, static_cast<std::int64_t>(scaled));
      }
      break;
    }
    case kvtStDate: {
      std::int64_t days = 0;
      if (value.kind == TkvSqlKind::Date) {
        days = value.integer;
      } else if (value.kind == TkvSqlKind::Timestamp) {
        // The time of day is dropped by rounding down to the day, before the shift from the
        // timestamp epoch to the date epoch.
        days = static_cast<std::int64_t>(std::floor(value.number)) + kDateTimeEpoch - kStDateEpoch;
      } else {
        return kRefused;
      }
      // Checked while still 64 bits wide, so a distant day cannot wrap into the valid range.
      if (days < 0 || days > kStDateMax) return kRefused;
      StoreValue(p, static_cast<std::int32_t>(days));
      break;
    }
    case kvtStTime:
      if (value.kind != TkvSqlKind::Time || !IsValidStTime(static_cast<std::int32_t>(value.integer))) return kRefused;
      StoreValue(p, static_cast<std::int32_t>(value.integer));
      break;
    case kvtDateTime:
      if (value.kind != TkvSqlKind::Timestamp && value.kind != TkvSqlKind::Date) return kRefused;
      // AsTimestamp lets a plain date be stored as its midnight.
      StoreValue(p, value.AsTimestamp());
      break;
    case kvtChar:
    case kvtWideChar:
    case kvtShortString:
    case kvtShortAnsiStr:
    case kvtNullString:
    case kvtNullAnsiStr:
    case kvtWideString: {
      if (value.kind != TkvSqlKind::Text) return kRefused;
      // Single-character fields take one character; the others take as many as their declared
      // units.
      const std::size_t room = field.type == kvtChar || field.type == kvtWideChar ? 1 : static_cast<std::size_t>(field.units);
      // A text longer than the field is refused rather than cut.
      if (value.text.size() > room) return kRefused;
      std::vector<std::byte> source(reinterpret_cast<const std::byte*>(value.text.data()),
                                    reinterpret_cast<const std::byte*>(value.text.data()) + value.text.size());
      // The text is handed over as a null-terminated field, so it needs the terminator, and the
      // size passed on includes it.
      source.push_back(std::byte{0});
      const std::int32_t code = ConvertFieldValue(source.data(), kvtNullString, static_cast<std::int32_t>(source.size()),
                                                  p, field.type, field.length);
      // A failed conversion reports its own code and stops before the record is written.
      if (code != 0) return code;
      break;
    }
    default: return kRefused;
  }
  layout.SetField(record, field.number, bytes);
  return 0;
}

std::string UpperText(std::string_view text) {
  std::string out(text);
  // The cast to unsigned comes first because char may be signed, and letters above 127 would turn
  // into negative numbers.
  for (char& c : out) c = static_cast<char>(os::Cp1252Upper(static_cast<std::uint8_t>(c)));
  return out;
}

std::string LowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(os::Cp1252Lower(static_cast<std::uint8_t>(c)));
  return out;
}

namespace {

// Reads exactly the given number of digits, or one to nine when digits is 0, and leaves pos behind
// them. pos may have moved even when the answer is false.
bool ReadNumber(std::string_view text, std::size_t& pos, std::size_t digits, std::int64_t& out) {
  out = 0;
  std::size_t n = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && (digits == 0 || n < digits)) {
    out = out * 10 + (text[pos] - '0');
    ++pos;
    ++n;
    // Stopping at the tenth digit keeps out far from overflowing.
    if (n > 9) return false;
  }
  return n > 0 && (digits == 0 || n == digits);
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool ParseDateAt(std::string_view text, std::size_t& pos, std::int64_t& days) {
  std::int64_t y = 0, m = 0, d = 0;
  // The year needs four digits, while month and day may be short, as in 2024-3-5. The end of the
  // text is tested before pos++ reads the separator.
  if (!ReadNumber(text, pos, 4, y) || pos >= text.size() || text[pos++] != '-') return false;
  if (!ReadNumber(text, pos, 0, m) || pos >= text.size() || text[pos++] != '-') return false;
  if (!ReadNumber(text, pos, 0, d)) return false;
  // The month is tested first because DaysInMonth needs a valid one. 29 February 2023 fails here,
  // as that month has 28 days.
  if (m < 1 || m > 12 || d < 1 || d > static_cast<std::int64_t>(DaysInMonth(y, static_cast<unsigned>(m)))) return false;
  if (y < 1600 || y > 3999) return false;
  days = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) - kStDateEpoch;
  return true;
}

bool ParseTimeAt(std::string_view text, std::size_t& pos, double& seconds) {
  std::int64_t h = 0, mi = 0, s = 0;
  if (!ReadNumber(text, pos, 0, h) || pos >= text.size() || text[pos++] != ':') return false;
  if (!ReadNumber(text, pos, 0, mi) || pos >= text.size() || text[pos++] != ':') return false;
  if (!ReadNumber(text, pos, 0, s)) return false;
  double fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    double scale = 0.1;
    std::size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Each digit counts a tenth of the one before: .25 adds 2 * 0.1 and 5 * 0.01.
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++n;
    }
    // A point must be followed by at least one digit.
    if (n == 0) return false;
  }
  // Neither 24:00:00 nor a sixtieth second is accepted.
  if (h > 23 || mi > 59 || s > 59) return false;
  seconds = static_cast<double>(h * 3600 + mi * 60 + s) + fraction;
  return true;
}

}  // namespace

bool ParseDateText(std::string_view text, std::int64_t& days) {
  text = Trimmed(text);
  std::size_t pos = 0;
  // Anything left after the date, apart from the trimmed spaces, makes the text invalid;
  // ParseTimeText applies the same rule.
  return ParseDateAt(text, pos, days) && pos == text.size();
}

bool ParseTimeText(std::string_view text, double& seconds) {
  text = Trimmed(text);
  std::size_t pos = 0;
  return ParseTimeAt(text, pos, seconds) && pos == text.size();
}

bool ParseTimestampText(std::string_view text, double& days) {
  text = Trimmed(text);
  std::size_t pos = 0;
  std::int64_t date = 0;
  if (!ParseDateAt(text, pos, date)) return false;
  double seconds = 0;
  // A date alone is accepted and means midnight; otherwise a space or T and a complete time must
  // follow.
  if (pos < text.size()) {
    if (text[pos] != ' ' && text[pos] != 'T') return false;
    ++pos;
    if (!ParseTimeAt(text, pos, seconds) || pos != text.size()) return false;
  }
  // The time becomes a fraction of the day, so 12:00:00 adds 0.5.
  days = static_cast<double>(date + kStDateEpoch - kDateTimeEpoch) + seconds / kSecondsPerDay;
  return true;
}

// Splits a date, time or timestamp into calendar parts. A time fills only the clock members and a
// date gets a clock of zero; other kinds raise an operand error.
TkvSqlCivil CivilOf(const TkvSqlValue& value) {
  TkvSqlCivil c;
  double seconds = 0;
  std::int64_t stDays = 0;
  bool hasDate = false;
  switch (value.kind) {
    case TkvSqlKind::Date:
      stDays = value.integer;
      hasDate = true;
      break;
    case TkvSqlKind::Time: seconds = static_cast<double>(value.integer); break;
    case TkvSqlKind::Timestamp: {
      const double day = std::floor(value.number);
      stDays = static_cast<std::int64_t>(day) + kDateTimeEpoch - kStDateEpoch;
      // Rounded to the millisecond, so that 0.999999 of a second is not cut.
      seconds = std::round((value.number - day) * kSecondsPerDay * 1000.0) / 1000.0;
      // Rounding can reach a full day: 23:59:59.9996 becomes 86400 seconds, which is turned into
      // 00:00:00 of the next day.
      if (seconds >= kSecondsPerDay) {
        seconds -= kSecondsPerDay;
        ++stDays;
      }
      hasDate = true;
      break;
    }
    default: RaiseOperandMismatch();
  }
  if (hasDate) {
    const TkvCivilDate d = CivilFromDays(stDays + kStDateEpoch);
    c.year = d.year;
    c.month = d.month;
    c.day = d.day;
  }
  const auto whole = static_cast<std::int64_t>(std::floor(seconds));
  c.hour = whole / 3600;
  c.minute = whole / 60 % 60;
  // Taking off the whole minutes keeps the fraction. For 3725.5 seconds the hour is 1, the minute
  // 62 % 60 = 2, and the second 3725.5 - 3720 = 5.5.
  c.second = seconds - static_cast<double>(whole - whole % 60);
  return c;
}

}  // namespace tabulon
