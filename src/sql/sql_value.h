// TkvSqlValue: one value as SQL statements compute with it, and the rules of
// the dialect for arithmetic, comparison and conversion to and from fields.
//
// The rules (also in the README):
//  - Integers are 64-bit; an overflow and a zero divisor are errors; an
//    integer divided by an integer is an integer (cut toward zero).
//  - Numbers mix as doubles; kvtCurrency reads as a double.
//  - Texts are Windows-1252 bytes. Two texts compare as the index helper of
//    a field orders them: a text carries the field type it came from (a
//    computed text the type of its first text operand); the locale types
//    follow the installation's collation, the others their bytes. A text
//    that came from literals alone compares by its bytes.
//  - Dates (days since 1600-01-01), times (seconds after midnight) and time
//    stamps (days, the time as the fraction) compare among their kind; a
//    date meets a time stamp at its midnight. Intervals are only added to
//    or taken from dates, times and time stamps.
//  - A comparison with NULL is UNKNOWN; arithmetic with NULL is NULL.
//  - Mixing what does not fit raises "Operator/operand mismatch" (arithmetic)
//    or "Type mismatch" (comparison).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "storage/data_dictionary.h"
#include "storage/field_type.h"

namespace tabulon {

enum class TkvSqlKind : std::uint8_t { Null, Boolean, Integer, Float, Text, Date, Time, Timestamp, Interval };

// Three-valued truth.
enum class TkvTruth : std::uint8_t { False, True, Unknown };
inline TkvTruth TruthNot(TkvTruth t) {
  return t == TkvTruth::Unknown ? t : (t == TkvTruth::True ? TkvTruth::False : TkvTruth::True);
}
TkvTruth TruthAnd(TkvTruth a, TkvTruth b);
TkvTruth TruthOr(TkvTruth a, TkvTruth b);

// How a text compares: by its bytes, or by the installation's collation.
enum class TkvTextOrder : std::uint8_t { Bytes, Locale };
TkvTextOrder TextOrderOf(TkvFieldType type);

struct TkvSqlValue {
  TkvSqlKind kind = TkvSqlKind::Null;
  bool boolean = false;
  std::int64_t integer = 0;  // Integer; Date (days); Time (seconds); Interval months
  double number = 0;         // Float; Timestamp; Interval seconds
  std::string text;
  // Texts: the field type whose order applies, and whether any field stood
  // behind the text (false: literals alone, compared by bytes).
  TkvFieldType textType = kvtShortString;
  bool fromField = false;
  // Intervals: year-month (months) or day-time (seconds).
  bool yearMonth = false;

  bool IsNull() const { return kind == TkvSqlKind::Null; }
  static TkvSqlValue Null() { return {}; }
  static TkvSqlValue Bool(bool v);
  static TkvSqlValue Int(std::int64_t v);
  static TkvSqlValue Float(double v);
  static TkvSqlValue Text(std::string v, TkvFieldType type = kvtShortString, bool fromField = false);
  static TkvSqlValue Date(std::int64_t days);
  static TkvSqlValue Time(std::int64_t seconds);
  static TkvSqlValue Timestamp(double days);
  static TkvSqlValue IntervalMonths(std::int64_t months);
  static TkvSqlValue IntervalSeconds(double seconds);

  bool IsNumeric() const { return kind == TkvSqlKind::Integer || kind == TkvSqlKind::Float; }
  double AsDouble() const { return kind == TkvSqlKind::Integer ? static_cast<double>(integer) : number; }
  // The time-stamp scale (days) of a date or time stamp.
  double AsTimestamp() const;
};

// Raises the dialect's text for an error of a statement (result 0x3CA0).
[[noreturn]] void RaiseOperandMismatch();
[[noreturn]] void RaiseTypeMismatch();

// Arithmetic: op is '+', '-', '*', '/'; '|' is concatenation.
TkvSqlValue Arithmetic(const TkvSqlValue& a, char op, const TkvSqlValue& b);
TkvSqlValue Negate(const TkvSqlValue& a);

// Orders two non-null values: -1, 0, 1; raises "Type mismatch" for kinds
// that do not compare.
int CompareValues(const TkvSqlValue& a, const TkvSqlValue& b);
// Three-valued comparison by the relational operator codes of the tree.
TkvTruth CompareTruth(const TkvSqlValue& a, int relOp, const TkvSqlValue& b);
// Two values the same for DISTINCT and grouping (nulls equal each other).
bool SameForGrouping(const TkvSqlValue& a, const TkvSqlValue& b);

// Reads field of layout from record: NULL when the field is null (and for
// "no date" and "no time"). Raises "Type mismatch" for BLOB and byte-array
// fields, which SQL cannot compute with.
TkvSqlValue LoadFieldValue(const TkvFieldDesc& field, std::span<const std::byte> record,
                           const TkvDataDictionary& layout);
// Writes value into field of record (NULL clears it), converting as the
// field's type needs; answers 0 or the conversion's code (0x2712).
std::int32_t StoreFieldValue(const TkvSqlValue& value, const TkvFieldDesc& field, std::span<std::byte> record,
                             const TkvDataDictionary& layout);

// Windows-1252 case mapping of a text.
std::string UpperText(std::string_view text);
std::string LowerText(std::string_view text);

// Calendar helpers for literals and EXTRACT. Texts: "YYYY-MM-DD",
// "HH:MM:SS[.fff]", "YYYY-MM-DD HH:MM:SS[.fff]"; false when malformed.
bool ParseDateText(std::string_view text, std::int64_t& days);
bool ParseTimeText(std::string_view text, double& seconds);
bool ParseTimestampText(std::string_view text, double& days);
struct TkvSqlCivil {
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
};
TkvSqlCivil CivilOf(const TkvSqlValue& value);

}  // namespace tabulon
