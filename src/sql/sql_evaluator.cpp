/*
 * Computes the values and truth of SQL expression trees for a row, and works out the column types
 * of such expressions without one. Value, Term and Factor descend by operator precedence; Factor
 * fetches leaves from the row, the literals, the parameters or a sub-query, and Truth handles
 * conditions in three-valued logic, calling back into Value. Row contexts resolve a field in their
 * own scope and hand bindings of other scopes to the outer row, which is how a sub-query reaches
 * the query around it. The execution object carries the shared state: parameters, current time,
 * random generator, sub-query runner and visit count. TypeInference walks the same tree shapes, so
 * a change in evaluation usually needs its counterpart there.
 */
#include "sql/sql_evaluator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/exceptions.h"
#include "base/operation_deadline.h"
#include "sql/sql_errors.h"
#include "sql/sql_proxies.h"
#include "storage/field_value.h"

namespace tabulon {

namespace {

// Caps the lengths inferred for string literals and concatenations: two operands of 5000
// characters give a column of 8192, not 10000.
constexpr std::int32_t kMaxTextUnits = 8192;

// A field type without a SQL kind answers Null, which Combine lets give way to the other operand.
// A column that is just such a field still keeps its field type, because InferColumnType returns
// before ChooseFieldType.
TkvSqlKind KindOfField(TkvFieldType type) {
  switch (type) {
    case kvtBoolean: return TkvSqlKind::Boolean;
    case kvtByte: case kvtWord16: case kvtWord32: case kvtInt8: case kvtInt16: case kvtInt32: case kvtAutoInc:
    case kvtComp: return TkvSqlKind::Integer;
    case kvtSingle: case kvtDouble: case kvtExtended: case kvtCurrency: return TkvSqlKind::Float;
    case kvtStDate: return TkvSqlKind::Date;
    case kvtStTime: return TkvSqlKind::Time;
    case kvtDateTime: return TkvSqlKind::Timestamp;
    case kvtChar: case kvtWideChar: case kvtShortString: case kvtShortAnsiStr: case kvtNullString:
    case kvtNullAnsiStr: case kvtWideString: return TkvSqlKind::Text;
    default: return TkvSqlKind::Null;
  }
}

// Expects digits only, as any other character would enter the sum as its distance from '0'. A
// minus belongs to the factor and is applied later by Negate. The largest value accepted is
// 9223372036854775807; empty text gives 0.
std::int64_t ParseInteger(const std::string& text) {
  std::int64_t v = 0;
  for (char c : text) {
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) {
      RaiseSqlError(kSqlTextIntegerOverflow);
    }
  }
  return v;
}

// "Y-M" (year-month) or "[D ][H[:M[:S]]]" (day-time) by the literal's units.
TkvSqlValue ParseInterval(const TkvSqlIntervalLiteral& literal) {
  const std::string& text = literal.text;
  const TkvSqlUnit start = literal.startUnit;
  // A literal without an end unit has a single field, so its start is also its end.
  const TkvSqlUnit end = literal.endUnit == suNone ? start : literal.endUnit;
  bool negative = false;
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  // One sign covers the whole literal: '-1-6' as year to month is -(12 + 6), so -18 months. The
  // second '-' is the separator and is read further down.
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  auto number = [&](std::int64_t& out) {
    const std::size_t from = pos;
    out = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      out = out * 10 + (text[pos] - '0');
      // Stops long before a 64-bit overflow: out is at most 100,000,000 when the next digit comes
      // in. The caller gets false both for a number too large and for no digits at all, and raises
      // the same error.
      if (out > 100'000'000) return false;
      ++pos;
    }
    return pos > from;
  };
  auto done = [&] {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    return pos == text.size();
  };
  if (start == suYear || start == suMonth) {
    if (end != suYear && end != suMonth) RaiseSqlError(kSqlTextYearMonthLiteral);
    std::int64_t a = 0;
    if (!number(a)) RaiseSqlError(kSqlTextYearMonthLiteral);
    std::int64_t months = start == suYear ? a * 12 : a;
    if (start == suYear && end == suMonth) {
      if (pos >= text.size() || text[pos] != '-') {
        RaiseSqlError(std::string(kSqlTextYearMonthLiteral) + ": \"-\" expected");
      }
      ++pos;
      std::int64_t m = 0;
      // Months behind a year run from 0 to 11, while a literal of months alone may be larger: '30'
      // gives 30 months.
      if (!number(m) || m > 11) RaiseSqlError(kSqlTextYearMonthLiteral);
      months += m;
    }
    if (!done()) RaiseSqlError(kSqlTextYearMonthLiteral);
    return TkvSqlValue::IntervalMonths(negative ? -months : months);
  }
  // Compares the enum values, so TkvSqlUnit must stay ordered from the largest unit to the
  // smallest. A day-time literal cannot end in years or months.
  if (end == suYear || end == suMonth || end < start) RaiseSqlError(kSqlTextDayTimeLiteral);
  // Seconds per unit, indexed by the enum value of the unit; the table needs day, hour, minute and
  // second to be 3 to 6.
  static constexpr double kScale[] = {0, 0, 0, 86400, 3600, 60, 1};
  double seconds = 0;
  // Reads one number per unit from start to end. '1 02:30' as day to minute gives 86400 + 2 * 3600
  // + 30 * 60 = 95400 seconds.
  for (int unit = start; unit <= end; ++unit) {
    if (unit > start) {
      const char separator = unit == suHour && start == suDay ? ' ' : ':';
      if (pos >= text.size() || text[pos] != separator) {
        RaiseSqlError(std::string(kSqlTextDayTimeLiteral) + (separator == ' ' ? ": \" \" expected" : ": \":\" expected"));
      }
      ++pos;
    }
    std::int64_t v = 0;
    if (!number(v)) RaiseSqlError(kSqlTextDayTimeLiteral);
    seconds += static_cast<double>(v) * kScale[unit];
    // Only the seconds field takes a fraction. Each digit weighs a tenth of the one before, so
    // '1.25' adds 1, then 0.2, then 0.05.
    if (unit == suSecond && pos < text.size() && text[pos] == '.') {
      ++pos;
      double scale = 0.1;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        seconds += (text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
    }
  }
  if (!done()) RaiseSqlError(kSqlTextDayTimeLiteral);
  return TkvSqlValue::IntervalSeconds(negative ? -seconds : seconds);
}

// LIKE with % and _ over bytes; escape (when not -1) makes the next
// pattern character literal. fold maps both sides before comparing.
bool LikeMatch(std::string_view text, std::string_view pattern, int escape, bool fold) {
  auto same = [&](char a, char b) {
    if (!fold) return a == b;
    // Folds one byte at a time, so the two sides need no common length beforehand.
    return UpperText(std::string_view(&a, 1)) == UpperText(std::string_view(&b, 1));
  };
  std::size_t t = 0;
  std::size_t p = 0;
  // Where to resume after a mismatch: starP is the pattern position behind the latest '%', starT
  // the text position that '%' currently reaches. Going back to the latest '%' is enough, since an
  // earlier one could not match more.
  std::size_t starP = std::string_view::npos;
  std::size_t starT = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char c = pattern[p];
      // Tested before the wildcards, so an escaped '%' or '_' is compared as a plain character. An
      // escape that ends the pattern has nothing to make literal and falls to the ordinary rules
      // below.
      if (escape >= 0 && static_cast<unsigned char>(c) == escape && p + 1 < pattern.size()) {
        if (same(pattern[p + 1], text[t])) {
          p += 2;
          ++t;
          continue;
        }
      } else if (c == '%') {
        starP = ++p;
        starT = t;
        continue;
      } else if (c == '_' || same(c, text[t])) {
        ++p;
        ++t;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    // Lets the latest '%' take one more byte and tries again. For 'abcbd' against '%bd', the 'b'
    // at index 1 matches but 'c' is not 'd', so the search restarts at index 2 and succeeds from
    // index 3.
    p = starP;
    t = ++starT;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  // With the text used up, only '%' may remain in the pattern. Empty text therefore matches '%'
  // but not '_'.
  return p == pattern.size();
}

// std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3. Integers come back
// unchanged rather than passing through a double.
TkvSqlValue RoundHalfAway(const TkvSqlValue& v) {
  if (v.kind == TkvSqlKind::Integer) return v;
  return TkvSqlValue::Float(std::round(v.number));
}

}  // namespace

// ---- The execution -----------------------------------------------------------------

void TkvSqlExecution::CountVisit() {
  constexpr std::uint64_t kCheckEvery = 1000;
  constexpr int kAllottedTimeError = 190;
  // Looks at the deadline on each 1000th visit only, so a scan may run up to 999 visits past it
  // before the error is raised. Without a deadline set, counting is all that happens.
  if (++visited % kCheckEvery == 0 && TkvOperationDeadline::IsSet() && TkvOperationDeadline::RemainingMs() == 0) {
    RaiseServerError(kAllottedTimeError);
  }
}

// ---- Rows ------------------------------------------------------------------------------

TkvSqlValue TkvSqlRowContext::BoundField(const TkvSqlFieldBinding& binding) {
  // The end of the chain for correlated fields: each context passes a binding that is not its own
  // to the outer row, and the outermost one raises.
  if (outer_ == nullptr) RaiseSqlError(kSqlTextFieldRefContext);
  return outer_->BoundField(binding);
}

TkvSqlValue TkvSqlRowContext::Aggregate(const TkvSqlAggregate&) {
  RaiseSqlError(kSqlTextInternal, {"aggregate outside a group"});
}

TkvSqlValue TkvSqlNoRow::Field(const TkvSqlFieldRef& ref) {
  // This context has bindings but no record, so even a field found here can only be read from an
  // outer row. Both a missing binding and a missing outer row count as a field used where none is
  // allowed.
  const TkvSqlFieldBinding* binding = bindings_ != nullptr ? bindings_->Find(ref) : nullptr;
  if (binding == nullptr || Outer() == nullptr) RaiseSqlError(kSqlTextFieldRefContext);
  return Outer()->BoundField(*binding);
}

TkvSqlValue TkvSqlScanRow::Field(const TkvSqlFieldRef& ref) {
  const TkvSqlFieldBinding* binding = scope_.Find(ref);
  if (binding == nullptr) RaiseSqlError(kSqlTextFieldRefContext);
  return BoundField(*binding);
}

TkvSqlValue TkvSqlScanRow::BoundField(const TkvSqlFieldBinding& binding) {
  // Scopes are compared by address. A binding from another scope belongs to an enclosing query,
  // and its table number would point at the wrong record here.
  if (binding.scope != &scope_) return TkvSqlRowContext::BoundField(binding);
  // The binding's table number indexes records_, so the records must stand in the order of the
  // scope's tables.
  return LoadFieldValue(*binding.field, records_[static_cast<std::size_t>(binding.table)], *binding.layout);
}

// ---- Shapes ------------------------------------------------------------------------------

const TkvSqlSimpleExpression* BareExpression(const TkvSqlCondExp& condition) {
  // Answers the inner expression when a condition is merely a value in parentheses, without NOT or
  // any predicate. A new kind of predicate in TkvSqlCondPrimary must be added to the test below,
  // or callers would take its left side for the whole condition.
  if (condition.terms.size() != 1 || condition.terms[0]->factors.size() != 1) return nullptr;
  const TkvSqlCondFactor& factor = *condition.terms[0]->factors[0];
  if (factor.negated || factor.primary == nullptr) return nullptr;
  const TkvSqlCondPrimary& p = *factor.primary;
  if (p.left == nullptr || p.relOp != roNone || p.right || p.allOrAny || p.between || p.like || p.in || p.isTest ||
      p.match || p.exists || p.unique) {
    return nullptr;
  }
  return p.left.get();
}

namespace {

const TkvSqlFactor* SoleFactor(const TkvSqlSimpleExpression& expression) {
  if (expression.terms.size() != 1 || expression.terms[0]->factors.size() != 1) return nullptr;
  const TkvSqlFactor* factor = expression.terms[0]->factors[0].get();
  // A sign makes it a computed value, so neither -a nor (-a) counts as bare, while ((a)) does.
  if (factor->negative) return nullptr;
  // A parenthesised bare expression stands for that expression.
  if (factor->condition != nullptr) {
    const TkvSqlSimpleExpression* inner = BareExpression(*factor->condition);
    return inner != nullptr ? SoleFactor(*inner) : nullptr;
  }
  return factor;
}

}  // namespace

// Null also when the sole factor is something else, such as a literal or a function.
const TkvSqlFieldRef* BareFieldRef(const TkvSqlSimpleExpression& expression) {
  const TkvSqlFactor* factor = SoleFactor(expression);
  return factor != nullptr ? factor->fieldRef.get() : nullptr;
}

const TkvSqlAggregate* BareAggregate(const TkvSqlSimpleExpression& expression) {
  const TkvSqlFactor* factor = SoleFactor(expression);
  return factor != nullptr ? factor->aggregate.get() : nullptr;
}

bool ContainsAggregate(const TkvSqlNode& node) {
  bool found = false;
  // Aggregates inside a sub-query belong to that query's own groups and do not make the outer
  // expression an aggregate one.
  ForEachNodeOutsideSubQueries(node, [&](const TkvSqlNode& n) { found = found || dynamic_cast<const TkvSqlAggregate*>(&n) != nullptr; });
  return found;
}

bool ContainsSubQuery(const TkvSqlNode& node) {
  bool found = false;
  ForEachNode(node, [&](const TkvSqlNode& n) {
    // The starting node is left out, so a query asked about itself answers for the queries nested
    // in it.
    found = found || (&n != &node && (dynamic_cast<const TkvSqlSELECT*>(&n) != nullptr ||
                                      dynamic_cast<const TkvSqlTableExp*>(&n) != nullptr));
  });
  return found;
}

// ---- TkvSqlEvaluator -------------------------------------------------------------------------

TkvSqlValue TkvSqlEvaluator::Value(const TkvSqlSimpleExpression& expression, TkvSqlRowContext& row) {
  // Works from left to right, so 10 - 3 - 2 is (10 - 3) - 2 = 5. Each operator is stored with the
  // term on its right; the first term's is ignored. Term has finished its products before anything
  // is added here.
  TkvSqlValue value;
  bool first = true;
  for (const auto& term : expression.terms) {
    TkvSqlValue v = Term(*term, row);
    if (first) {
      value = std::move(v);
      first = false;
      continue;
    }
    // Any operator other than plus and minus is taken as concatenation.
    const char op = term->addOp == aoPlus ? '+' : (term->addOp == aoMinus ? '-' : '|');
    value = Arithmetic(value, op, v);
  }
  return value;
}

TkvSqlValue TkvSqlEvaluator::Term(const TkvSqlTerm& term, TkvSqlRowContext& row) {
  TkvSqlValue value;
  bool first = true;
  for (const auto& factor : term.factors) {
    TkvSqlValue v = Factor(*factor, row);
    if (first) {
      value = std::move(v);
      first = false;
      continue;
    }
    // Any operator other than multiplication is taken as division.
    value = Arithmetic(value, factor->mulOp == moMultiply ? '*' : '/', v);
  }
  return value;
}

TkvSqlValue TkvSqlEvaluator::Factor(const TkvSqlFactor& factor, TkvSqlRowContext& row) {
  TkvSqlValue v;
  // The first part that is set decides, so a factor is expected to carry just one of them. The
  // sign is applied at the end to whatever came out.
  if (factor.fieldRef) {
    v = row.Field(*factor.fieldRef);
  } else if (factor.literal) {
    v = Literal(*factor.literal);
  } else if (factor.condition) {
    // A parenthesised value must not go through Truth: (2 + 3) has to stay 5, whereas Truth would
    // raise a type mismatch for a number.
    if (const TkvSqlSimpleExpression* inner = BareExpression(*factor.condition)) {
      v = Value(*inner, row);
    } else {
      const TkvTruth t = Truth(*factor.condition, row);
      v = t == TkvTruth::Unknown ? TkvSqlValue::Null() : TkvSqlValue::Bool(t == TkvTruth::True);
    }
  } else if (factor.aggregate) {
    v = row.Aggregate(*factor.aggregate);
  } else if (factor.scalarFunc) {
    v = Scalar(*factor.scalarFunc, row);
  } else if (factor.param) {
    const std::size_t n = static_cast<std::size_t>(factor.param->number);
    // Parameters are numbered from 1. Zero, or a number beyond the values supplied, raises before
    // the vector is read.
    if (n == 0 || n > execution_.parameters.size()) RaiseSqlError(kSqlTextNoParameters);
    v = execution_.parameters[n - 1];
  } else if (factor.subQuery) {
    // A sub-query as a value: one column (checked when bound), NULL for no
    // row, an error for more than one.
    TkvSqlKeptResult& result = SubQuery(*factor.subQuery, row);
    if (result.Rows() > 1) RaiseSqlError(kSqlTextScalarSubQueryRows);
    if (result.Rows() == 1) v = result.At(0, 0);
  } else {
    RaiseSqlError(kSqlTextInternal, {"empty factor"});
  }
  return factor.negative ? Negate(v) : v;
}

TkvSqlValue TkvSqlEvaluator::Literal(const TkvSqlLiteral& literal) {
  if (const auto* i = dynamic_cast<const TkvSqlIntegerLiteral*>(&literal)) return TkvSqlValue::Int(ParseInteger(i->text));
  if (const auto* f = dynamic_cast<const TkvSqlFloatLiteral*>(&literal)) return TkvSqlValue::Float(std::strtod(f->text.c_str(), nullptr));
  if (const auto* s = dynamic_cast<const TkvSqlStringLiteral*>(&literal)) return TkvSqlValue::Text(s->value);
  if (const auto* b = dynamic_cast<const TkvSqlBooleanLiteral*>(&literal)) return TkvSqlValue::Bool(b->value);
  if (const auto* d = dynamic_cast<const TkvSqlDateLiteral*>(&literal)) {
    std::int64_t days = 0;
    if (!ParseDateText(d->text, days)) RaiseSqlError(kSqlTextDateLiteral);
    return TkvSqlValue::Date(days);
  }
  if (const auto* t = dynamic_cast<const TkvSqlTimeLiteral*>(&literal)) {
    double seconds = 0;
    if (!ParseTimeText(t->text, seconds)) RaiseSqlError(kSqlTextTimeLiteral);
    // A time value holds whole seconds, so the cast drops any fraction the text had.
    return TkvSqlValue::Time(static_cast<std::int64_t>(seconds));
  }
  if (const auto* ts = dynamic_cast<const TkvSqlTimestampLiteral*>(&literal)) {
    double days = 0;
    if (!ParseTimestampText(ts->text, days)) RaiseSqlError(kSqlTextTimestampLiteral);
    return TkvSqlValue::Timestamp(days);
  }
  if (const auto* iv = dynamic_cast<const TkvSqlIntervalLiteral*>(&literal)) return ParseInterval(*iv);
  RaiseSqlError(kSqlTextInternal, {std::string("literal ") + literal.ClassName()});
}

TkvSqlValue TkvSqlEvaluator::Scalar(const TkvSqlScalarFunc& f, TkvSqlRowContext& row) {
  // An argument that was not given evaluates to NULL. Where absence means something else, as in
  // SUBSTRING and TRIM, the code tests f.args itself.
  auto arg = [&](int i) { return f.args[i] ? Value(*f.args[i], row) : TkvSqlValue::Null(); };
  // NULL passes the type checks here and in text, so that the function can answer NULL instead of
  // a mismatch.
  auto numeric = [&](const TkvSqlValue& v) {
    if (!v.IsNull() && !v.IsNumeric()) RaiseOperandMismatch();
  };
  auto text = [&](const TkvSqlValue& v) {
    if (!v.IsNull() && v.kind != TkvSqlKind::Text) RaiseOperandMismatch();
  };
  switch (f.function) {
    case sfCase: {
      const TkvSqlCaseExpression& c = *f.caseExpression;
      for (const auto& when : c.whenClauses->clauses) {
        // Only True selects a branch; Unknown moves on like False. Later conditions and the
        // unchosen results are not evaluated, so a division by zero in them raises nothing.
        if (Truth(*when->condition, row) == TkvTruth::True) {
          return when->result ? Value(*when->result, row) : TkvSqlValue::Null();
        }
      }
      return c.elseResult ? Value(*c.elseResult, row) : TkvSqlValue::Null();
    }
    case sfCoalesce:
      for (const auto& e : f.coalesceExpression->expressions) {
        TkvSqlValue v = Value(*e, row);
        // Stops at the first value that is not NULL and leaves the remaining expressions
        // unevaluated.
        if (!v.IsNull()) return v;
      }
      return TkvSqlValue::Null();
    case sfCharLength: {
      const TkvSqlValue v = arg(0);
      text(v);
      // Counts the bytes of the text, the same unit that POSITION and SUBSTRING use.
      return v.IsNull() ? v : TkvSqlValue::Int(static_cast<std::int64_t>(v.text.size()));
    }
    // Read from the execution rather than the clock, so rows evaluated with the same stored values
    // agree on the moment.
    case sfCurrentDate: return TkvSqlValue::Date(execution_.currentDate);
    case sfCurrentTime: return TkvSqlValue::Time(execution_.currentTime);
    case sfCurrentTimestamp: return TkvSqlValue::Timestamp(execution_.currentTimestamp);
    case sfCurrentUser:
    case sfSessionUser: return TkvSqlValue::Text(execution_.userId);
    case sfSystemUser: RaiseSqlError(kSqlTextSystemUser);
    case sfLower:
    case sfUpper: {
      TkvSqlValue v = arg(0);
      text(v);
      if (!v.IsNull()) v.text = f.function == sfLower ? LowerText(v.text) : UpperText(v.text);
      return v;
    }
    case sfPosition: {
      const TkvSqlValue needle = arg(0);
      const TkvSqlValue haystack = arg(1);
      text(needle);
      text(haystack);
      if (needle.IsNull() || haystack.IsNull()) return TkvSqlValue::Null();
      const std::size_t at = haystack.text.find(needle.text);
      // Positions count from 1 and 0 means not found. An empty needle is found at once and gives
      // 1.
      return TkvSqlValue::Int(at == std::string::npos ? 0 : static_cast<std::int64_t>(at) + 1);
    }
    case sfSubstring: {
      TkvSqlValue source = arg(0);
      const TkvSqlValue start = arg(1);
      text(source);
      if (!start.IsNull() && start.kind != TkvSqlKind::Integer) RaiseOperandMismatch();
      TkvSqlValue length;
      if (f.args[2]) {
        length = arg(2);
        if (!length.IsNull() && length.kind != TkvSqlKind::Integer) RaiseOperandMismatch();
        // A NULL length makes the result NULL, unlike a missing one, which means up to the end of
        // the text.
        if (length.IsNull()) return length;
      }
      if (source.IsNull() || start.IsNull()) return TkvSqlValue::Null();
      // Characters start .. start + length - 1, counted from 1, within the
      // text.
      const std::int64_t size = static_cast<std::int64_t>(source.text.size());
      std::int64_t from = start.integer;
      std::int64_t to = size;
      if (f.args[2]) {
        if (length.integer < 0) RaiseSqlError(kSqlTextSubstringLength);
        std::int64_t end = 0;
        // A length too large for the sum means no limit, and min below then ends the range at the
        // text's end.
        if (__builtin_add_overflow(from, length.integer, &end)) end = std::numeric_limits<std::int64_t>::max();
        to = std::min(size, end - 1);
      }
      // Raised to 1 only after the end is known, so positions before the text use up length: start
      // 0 with length 3 on 'abcdef' covers 0 to 2 and gives 'ab'. Raising it earlier would give
      // 'abc'.
      from = std::max<std::int64_t>(from, 1);
      // from exceeds to for a length of 0 or a start behind the text; both give an empty text, and
      // substr is not called with a position out of range.
      source.text = from > to ? std::string() : source.text.substr(static_cast<std::size_t>(from - 1),
                                                                   static_cast<std::size_t>(to - from + 1));
      return source;
    }
    case sfTrim: {
      // TRIM([kind] [characters] [FROM source]); with one expression and no
      // FROM that expression is the source.
      TkvSqlValue source = f.args[1] ? arg(1) : arg(0);
      // Spaces are trimmed unless characters were given together with a source.
      TkvSqlValue characters = f.args[1] && f.args[0] ? arg(0) : TkvSqlValue::Text(" ");
      text(source);
      text(characters);
      if (source.IsNull() || characters.IsNull()) return TkvSqlValue::Null();
      std::string& s = source.text;
      const std::string& set = characters.text;
      // Each end is trimmed unless the kind names the other one, so trimming both runs through
      // both blocks. The characters form a set, not a word: 'ab' trimmed from 'abxba' leaves 'x'.
      // Text made up wholly of them ends up empty.
      if (f.trimKind != trTrailing) {
        const std::size_t first = s.find_first_not_of(set);
        s.erase(0, first == std::string::npos ? s.size() : first);
      }
      if (f.trimKind != trLeading) {
        const std::size_t last = s.find_last_not_of(set);
        s.erase(last == std::string::npos ? 0 : last + 1);
      }
      return source;
    }
    case sfExtract: {
      const TkvSqlValue v = arg(0);
      if (v.IsNull()) return v;
      const bool date = v.kind == TkvSqlKind::Date || v.kind == TkvSqlKind::Timestamp;
      const bool time = v.kind == TkvSqlKind::Time || v.kind == TkvSqlKind::Timestamp;
      const TkvSqlUnit part = f.extractPart;
      // Calendar parts need a date and clock parts a time; a timestamp has both. The check must
      // come before the switch, which would otherwise return parts the value does not have.
      if (((part == suYear || part == suMonth || part == suDay) && !date) ||
          ((part == suHour || part == suMinute || part == suSecond) && !time)) {
        RaiseOperandMismatch();
      }
      const TkvSqlCivil c = CivilOf(v);
      switch (part) {
        case suYear: return TkvSqlValue::Int(c.year);
        case suMonth: return TkvSqlValue::Int(c.month);
        case suDay: return TkvSqlValue::Int(c.day);
        case suHour: return TkvSqlValue::Int(c.hour);
        case suMinute: return TkvSqlValue::Int(c.minute);
        default:
          // Whole seconds come out as Integer and others as Float, while TypeInference declares
          // this part as Float in either case.
          if (c.second == std::floor(c.second)) return TkvSqlValue::Int(static_cast<std::int64_t>(c.second));
          return TkvSqlValue::Float(c.second);
      }
    }
    case sfNullIf: {
      TkvSqlValue a = arg(0);
      const TkvSqlValue b = arg(1);
      // Only a comparison that is True gives NULL; False and Unknown both return the first
      // argument.
      return CompareTruth(a, roEqual, b) == TkvTruth::True ? TkvSqlValue::Null() : a;
    }
    case sfAbs: {
      const TkvSqlValue v = arg(0);
      numeric(v);
      if (v.IsNull()) return v;
      // Integers take their own path, because a double could not hold the large ones exactly.
      if (v.kind == TkvSqlKind::Integer) return v.integer < 0 ? Negate(v) : v;
      return TkvSqlValue::Float(std::fabs(v.number));
    }
    case sfCeiling:
    case sfFloor: {
      const TkvSqlValue v = arg(0);
      numeric(v);
      if (v.IsNull() || v.kind == TkvSqlKind::Integer) return v;
      return TkvSqlValue::Float(f.function == sfCeiling ? std::ceil(v.number) : std::floor(v.number));
    }
    case sfExp:
    case sfLog: {
      const TkvSqlValue v = arg(0);
      numeric(v);
      if (v.IsNull()) return v;
      const double x = v.AsDouble();
      if (f.function == sfLog) {
        // Written as a negation so that NaN is refused along with zero and negative numbers.
        if (!(x > 0)) RaiseSqlError(kSqlTextFunctionDomain, {"LOG"});
        return TkvSqlValue::Float(std::log(x));
      }
      const double r = std::exp(x);
      if (!std::isfinite(r)) RaiseSqlError(kSqlTextFunctionDomain, {"EXP"});
      return TkvSqlValue::Float(r);
    }
    case sfPower: {
      const TkvSqlValue a = arg(0);
      const TkvSqlValue b = arg(1);
      numeric(a);
      numeric(b);
      if (a.IsNull() || b.IsNull()) return TkvSqlValue::Null();
      const double r = std::pow(a.AsDouble(), b.AsDouble());
      // Catches both an overflow to infinity and undefined powers: 0 to the power -1 gives
      // infinity, and -8 to the power 0.5 gives NaN.
      if (!std::isfinite(r)) RaiseSqlError(kSqlTextFunctionDomain, {"POWER"});
      return TkvSqlValue::Float(r);
    }
    // Each evaluation draws a new number from 0 up to but not including 1, and advances the
    // execution's generator.
    case sfRand: return TkvSqlValue::Float(std::uniform_real_distribution<double>(0.0, 1.0)(execution_.random));
    case sfRound: {
      const TkvSqlValue v = arg(0);
      numeric(v);
      return v.IsNull() ? v : RoundHalfAway(v);
    }
  }
  RaiseSqlError(kSqlTextInternal, {"scalar function"});
}

TkvTruth TkvSqlEvaluator::Truth(const TkvSqlCondExp& condition, TkvSqlRowContext& row) {
  // The condition is an OR of ANDs, each starting from its neutral value. False ends an AND and
  // True ends the OR, so what follows is not evaluated, sub-queries included. Unknown ends
  // neither, since a later factor may still settle it: Unknown AND False is False.
  TkvTruth any = TkvTruth::False;
  for (const auto& term : condition.terms) {
    TkvTruth all = TkvTruth::True;
    for (const auto& factor : term->factors) {
      TkvTruth t = Truth(*factor->primary, row);
      if (factor->negated) t = TruthNot(t);
      all = TruthAnd(all, t);
      if (all == TkvTruth::False) break;
    }
    any = TruthOr(any, all);
    if (any == TkvTruth::True) break;
  }
  return any;
}

TkvTruth TkvSqlEvaluator::Like(const TkvSqlValue& value, const TkvSqlLikeClause& like, TkvSqlRowContext& row) {
  const TkvSqlValue pattern = Value(*like.pattern, row);
  TkvSqlValue escape;
  if (like.escape) escape = Value(*like.escape, row);
  // Types are checked before NULL is, so a number as the pattern raises even when the value is
  // NULL.
  if ((!value.IsNull() && value.kind != TkvSqlKind::Text) || (!pattern.IsNull() && pattern.kind != TkvSqlKind::Text) ||
      (!escape.IsNull() && escape.kind != TkvSqlKind::Text)) {
    RaiseTypeMismatch();
  }
  if (like.escape && !escape.IsNull() && escape.text.size() != 1) RaiseSqlError(kSqlTextEscape);
  if (value.IsNull() || pattern.IsNull() || (like.escape && escape.IsNull())) return TkvTruth::Unknown;
  // Going through unsigned char keeps the byte 0xFF at 255; as a signed char it would become -1,
  // which means no escape.
  const int escapeChar = like.escape ? static_cast<unsigned char>(escape.text[0]) : -1;
  const bool match = LikeMatch(value.text, pattern.text, escapeChar, like.ignoreCase);
  // NOT LIKE is a plain flip here because the Unknown cases have already returned.
  return match != like.negated ? TkvTruth::True : TkvTruth::False;
}

TkvSqlKeptResult& TkvSqlEvaluator::SubQuery(const TkvSqlNode& query, TkvSqlRowContext& row) {
  if (execution_.subQueries == nullptr) RaiseSqlError(kSqlTextInternal, {"sub-query without a runner"});
  // The current row goes along so that the query can read fields of the rows around it. The result
  // is a reference, and its storage is not the evaluator's.
  return execution_.subQueries->Result(query, row);
}

TkvTruth TkvSqlEvaluator::Truth(const TkvSqlCondPrimary& p, TkvSqlRowContext& row) {
  // EXISTS and UNIQUE have no left operand, so they must be answered before p.left is read below.
  if (p.exists) return SubQuery(*p.exists->subQuery, row).Rows() > 0 ? TkvTruth::True : TkvTruth::False;
  if (p.unique) return SubQuery(*p.unique->tableExp, row).Unique() ? TkvTruth::True : TkvTruth::False;
  const TkvSqlValue left = Value(*p.left, row);
  // A quantified comparison also sets relOp, so it has to come before the plain comparison, which
  // reads p.right.
  if (p.allOrAny) return SubQuery(*p.allOrAny->subQuery, row).AnyOrAll(left, p.relOp, p.allOrAny->all);
  if (p.match) {
    // MATCH is True for NULL without running the sub-query. Otherwise it needs at least one equal
    // row, or exactly one with UNIQUE.
    if (left.IsNull()) return TkvTruth::True;
    const std::size_t equal = SubQuery(*p.match->subQuery, row).CountEqual(left);
    return (p.match->unique ? equal == 1 : equal >= 1) ? TkvTruth::True : TkvTruth::False;
  }
  if (p.in && p.in->subQuery) {
    const TkvTruth t = SubQuery(*p.in->subQuery, row).In(left);
    return p.in->negated ? TruthNot(t) : t;
  }
  if (p.relOp != roNone) return CompareTruth(left, p.relOp, Value(*p.right, row));
  if (p.between) {
    const TkvSqlValue low = Value(*p.between->low, row);
    const TkvSqlValue high = Value(*p.between->high, row);
    // Both bounds belong to the range and are not swapped: 5 between 9 and 1 is False.
    const TkvTruth t = TruthAnd(CompareTruth(left, roGreaterEqual, low), CompareTruth(left, roLessEqual, high));
    return p.between->negated ? TruthNot(t) : t;
  }
  if (p.like) {
    return Like(left, *p.like, row);
  }
  if (p.in) {
    TkvTruth any = TkvTruth::False;
    for (const auto& e : p.in->list->expressions) {
      any = TruthOr(any, CompareTruth(left, roEqual, Value(*e, row)));
      // Only True ends the search. A NULL in the list leaves Unknown, which a later equal entry
      // still turns into True: 1 in (NULL, 1) is True.
      if (any == TkvTruth::True) break;
    }
    return p.in->negated ? TruthNot(any) : any;
  }
  if (p.isTest) {
    bool r = false;
    if (p.isTest->value == ivNull || p.isTest->value == ivUnknown) {
      // For IS UNKNOWN the value must be a truth value or NULL, while IS NULL takes any type.
      if (p.isTest->value == ivUnknown && !left.IsNull() && left.kind != TkvSqlKind::Boolean) RaiseTypeMismatch();
      r = left.IsNull();
    } else {
      if (!left.IsNull() && left.kind != TkvSqlKind::Boolean) RaiseTypeMismatch();
      // NULL is neither true nor false here, so NULL IS FALSE is False and NULL IS NOT FALSE is
      // True. The test itself does not answer Unknown.
      r = !left.IsNull() && left.boolean == (p.isTest->value == ivTrue);
    }
    return r != p.isTest->negated ? TkvTruth::True : TkvTruth::False;
  }
  // A value standing as a condition must be a truth value.
  if (left.IsNull()) return TkvTruth::Unknown;
  if (left.kind != TkvSqlKind::Boolean) RaiseTypeMismatch();
  return left.boolean ? TkvTruth::True : TkvTruth::False;
}

// ---- Column types ------------------------------------------------------------------------------

namespace {

// What is known of an expression's type before a row is read. fromField says that textType comes
// from a real field and takes precedence over the default of a literal; isCount lets
// ChooseFieldType pick the narrower integer for a plain COUNT.
struct TypeInfo {
  TkvSqlKind kind = TkvSqlKind::Null;
  std::int32_t length = 0;       // texts: characters at most
  TkvFieldType textType = kvtShortString;
  bool fromField = false;
  bool isCount = false;
};

// Follows the evaluator's structure but combines types instead of values. Whatever cannot be told
// yet has kind Null and raises nothing here.
class TypeInference {
 public:
  TypeInference(const TkvSqlScope& scope, const TkvSqlExecution& execution) : scope_(scope), execution_(execution) {}

  TypeInfo Expression(const TkvSqlSimpleExpression& e) {
    TypeInfo info;
    bool first = true;
    for (const auto& term : e.terms) {
      const TypeInfo t = Term(*term);
      if (first) {
        info = t;
        first = false;
      } else {
        // Subtraction is passed as '+', since both give the same type.
        info = Combine(info, term->addOp == aoConcat ? '|' : '+', t);
      }
    }
    return info;
  }

 private:
  static TypeInfo Combine(const TypeInfo& a, char op, const TypeInfo& b) {
    TypeInfo r;
    if (op == '|') {
      r.kind = TkvSqlKind::Text;
      r.length = std::min(kMaxTextUnits, a.length + b.length);
      // The left operand's text type wins unless only the right one comes from a field, so a
      // literal joined to a field takes the field's type, and with it the field's text order.
      const bool first = a.fromField || !b.fromField;
      r.textType = first ? a.textType : b.textType;
      r.fromField = a.fromField || b.fromField;
      return r;
    }
    // NULL has no type of its own, so NULL + 1 is inferred as Integer.
    if (a.kind == TkvSqlKind::Null) return b;
    if (b.kind == TkvSqlKind::Null) return a;
    if (a.kind == TkvSqlKind::Integer && b.kind == TkvSqlKind::Integer) {
      // r starts afresh without isCount, so COUNT(*) + 1 gets the type of an ordinary integer.
      r.kind = TkvSqlKind::Integer;
      return r;
    }
    if ((a.kind == TkvSqlKind::Integer || a.kind == TkvSqlKind::Float) &&
        (b.kind == TkvSqlKind::Integer || b.kind == TkvSqlKind::Float)) {
      r.kind = TkvSqlKind::Float;
      return r;
    }
    // An interval added to or taken from a date, time or timestamp leaves that type, whichever
    // side it stands on.
    if (b.kind == TkvSqlKind::Interval) return a;
    if (a.kind == TkvSqlKind::Interval) return b;
    return a;
  }

  TypeInfo Term(const TkvSqlTerm& term) {
    TypeInfo info;
    bool first = true;
    for (const auto& factor : term.factors) {
      const TypeInfo f = Factor(*factor);
      if (first) {
        info = f;
        first = false;
      } else {
        info = Combine(info, '*', f);
      }
    }
    return info;
  }

  TypeInfo Factor(const TkvSqlFactor& f) {
    TypeInfo info;
    if (f.fieldRef) {
      const TkvSqlFieldBinding* b = scope_.Find(*f.fieldRef);
      // A field that is not in the scope leaves the kind Null; the error comes from evaluation,
      // where the row context raises it.
      if (b == nullptr) return info;
      info.kind = KindOfField(b->field->type);
      if (info.kind == TkvSqlKind::Text) {
        // Single-character types count as 1 whatever their units say, and the others as at least
        // 1.
        info.length = b->field->type == kvtChar || b->field->type == kvtWideChar ? 1 : std::max(1, b->field->units);
        info.textType = b->field->type;
        info.fromField = true;
      }
    } else if (f.literal) {
      if (dynamic_cast<const TkvSqlIntegerLiteral*>(f.literal.get())) info.kind = TkvSqlKind::Integer;
      else if (dynamic_cast<const TkvSqlFloatLiteral*>(f.literal.get())) info.kind = TkvSqlKind::Float;
      else if (const auto* s = dynamic_cast<const TkvSqlStringLiteral*>(f.literal.get())) {
        info.kind = TkvSqlKind::Text;
        // The minimum is taken in size_t before narrowing, so a very long literal cannot turn into
        // a wrong 32-bit length.
        info.length = static_cast<std::int32_t>(std::min<std::size_t>(s->value.size(), kMaxTextUnits));
      } else if (dynamic_cast<const TkvSqlBooleanLiteral*>(f.literal.get())) info.kind = TkvSqlKind::Boolean;
      else if (dynamic_cast<const TkvSqlDateLiteral*>(f.literal.get())) info.kind = TkvSqlKind::Date;
      else if (dynamic_cast<const TkvSqlTimeLiteral*>(f.literal.get())) info.kind = TkvSqlKind::Time;
      else if (dynamic_cast<const TkvSqlTimestampLiteral*>(f.literal.get())) info.kind = TkvSqlKind::Timestamp;
      else info.kind = TkvSqlKind::Interval;
    } else if (f.condition) {
      if (const TkvSqlSimpleExpression* inner = BareExpression(*f.condition)) return Expression(*inner);
      info.kind = TkvSqlKind::Boolean;
    } else if (f.aggregate) {
      const TkvSqlAggregate& a = *f.aggregate;
      if (a.function == agCount) {
        info.kind = TkvSqlKind::Integer;
        info.isCount = true;
      } else if (a.function == agAvg) {
        info.kind = TkvSqlKind::Float;
      } else {
        info = Expression(*a.argument);
        // SUM keeps Integer for integers and gives Float for the rest; MIN and MAX keep the type
        // of their argument.
        if (a.function == agSum && info.kind != TkvSqlKind::Integer) info.kind = TkvSqlKind::Float;
      }
    } else if (f.scalarFunc) {
      info = Scalar(*f.scalarFunc);
    } else if (f.subQuery) {
      if (execution_.subQueries != nullptr) {
        const TkvSqlColumnType t = execution_.subQueries->ScalarType(*f.subQuery);
        info.kind = t.kind;
        if (t.kind == TkvSqlKind::Text) {
          info.length = std::max(1, t.units);
          info.textType = t.fieldType;
          info.fromField = true;
        }
      }
    } else if (f.param) {
      const std::size_t n = static_cast<std::size_t>(f.param->number);
      // The type and length come from the value currently supplied, so the column type may change
      // with the parameters. Unlike in Factor of the evaluator, a missing value is no error here.
      if (n >= 1 && n <= execution_.parameters.size()) {
        const TkvSqlValue& v = execution_.parameters[n - 1];
        info.kind = v.kind;
        if (v.kind == TkvSqlKind::Text) info.length = std::max<std::int32_t>(1, static_cast<std::int32_t>(v.text.size()));
      }
    }
    if (f.negative && info.kind != TkvSqlKind::Null) info.isCount = false;
    return info;
  }

  TypeInfo Scalar(const TkvSqlScalarFunc& f) {
    TypeInfo info;
    auto arg = [&](int i) { return f.args[i] ? Expression(*f.args[i]) : TypeInfo{}; };
    auto widest = [&](TypeInfo acc, const TypeInfo& next) {
      if (acc.kind == TkvSqlKind::Null) return next;
      // Alternatives of CASE and COALESCE must share one column, so the longest text counts: 'ab'
      // and a field of 20 characters give 20 and the field's type. Combine with '+' would keep the
      // first length of 2.
      if (acc.kind == TkvSqlKind::Text && next.kind == TkvSqlKind::Text) {
        acc.length = std::max(acc.length, next.length);
        if (!acc.fromField && next.fromField) {
          acc.textType = next.textType;
          acc.fromField = true;
        }
        return acc;
      }
      return Combine(acc, '+', next);
    };
    switch (f.function) {
      case sfCase: {
        for (const auto& w : f.caseExpression->whenClauses->clauses) {
          if (w->result) info = widest(info, Expression(*w->result));
        }
        if (f.caseExpression->elseResult) info = widest(info, Expression(*f.caseExpression->elseResult));
        return info;
      }
      case sfCoalesce:
        for (const auto& e : f.coalesceExpression->expressions) info = widest(info, Expression(*e));
        return info;
      case sfCharLength:
      case sfPosition: info.kind = TkvSqlKind::Integer; return info;
      case sfCurrentDate: info.kind = TkvSqlKind::Date; return info;
      case sfCurrentTime: info.kind = TkvSqlKind::Time; return info;
      case sfCurrentTimestamp: info.kind = TkvSqlKind::Timestamp; return info;
      case sfCurrentUser:
      case sfSessionUser:
      case sfSystemUser:
        info.kind = TkvSqlKind::Text;
        // A fixed length, so the column does not depend on who is connected.
        info.length = 31;
        return info;
      case sfLower:
      case sfUpper:
      // These cannot be inferred as longer than their source, so SUBSTRING takes the full source
      // length even when a shorter piece is asked for.
      case sfSubstring: return arg(0);
      case sfTrim: return f.args[1] ? arg(1) : arg(0);
      case sfExtract:
        info.kind = f.extractPart == suSecond ? TkvSqlKind::Float : TkvSqlKind::Integer;
        return info;
      case sfNullIf: return arg(0);
      case sfAbs:
      case sfCeiling:
      case sfFloor:
      case sfRound: return arg(0);
      // What remains is EXP, LOG, POWER and RAND, which all evaluate to Float.
      default: info.kind = TkvSqlKind::Float; return info;
    }
  }

  const TkvSqlScope& scope_;
  const TkvSqlExecution& execution_;
};

}  // namespace

// Turns a kind into a storable field type. For texts type.fieldType is also an input: its text
// order selects the locale or the plain variant.
void ChooseFieldType(TkvSqlColumnType& type) {
  switch (type.kind) {
    case TkvSqlKind::Boolean: type.fieldType = kvtBoolean; break;
    case TkvSqlKind::Integer: type.fieldType = type.isCount ? kvtInt32 : kvtComp; break;
    case TkvSqlKind::Float: type.fieldType = kvtDouble; break;
    case TkvSqlKind::Date: type.fieldType = kvtStDate; break;
    case TkvSqlKind::Time: type.fieldType = kvtStTime; break;
    case TkvSqlKind::Timestamp: type.fieldType = kvtDateTime; break;
    // A column that is nothing but NULL still needs some type to be stored in.
    case TkvSqlKind::Null: type.fieldType = kvtInt32; break;
    // No field type stands for an interval, so it may occur within an expression but not as a
    // result column.
    case TkvSqlKind::Interval: RaiseOperandMismatch();
    case TkvSqlKind::Text: {
      // Must be read before fieldType is replaced below.
      const bool locale = TextOrderOf(type.fieldType) == TkvTextOrder::Locale;
      const std::int32_t units = std::max(1, type.units);
      // Up to 255 characters fit the short types; a column of 256 moves to the null-terminated
      // ones. The length is at least 1, so an empty literal still gets a usable column.
      if (units <= 255) {
        type.fieldType = locale ? kvtShortAnsiStr : kvtShortString;
      } else {
        type.fieldType = locale ? kvtNullAnsiStr : kvtNullString;
      }
      type.units = units;
      break;
    }
  }
}

TkvSqlColumnType InferColumnType(const TkvSqlSimpleExpression& expression, const TkvSqlScope& scope,
                                 const TkvSqlExecution& execution) {
  TkvSqlColumnType type;
  // A column that is just a field copies the field's exact type, length and decimals, and only
  // this path sets bareField. Inference alone would lose them: a kvtByte field would become
  // kvtComp.
  if (const TkvSqlFieldRef* ref = BareFieldRef(expression)) {
    if (const TkvSqlFieldBinding* binding = scope.Find(*ref)) {
      type.kind = KindOfField(binding->field->type);
      type.fieldType = binding->field->type;
      type.units = binding->field->units;
      type.decimals = binding->field->decimals;
      type.bareField = binding;
      return type;
    }
  }
  // MIN and MAX of a bare field keep the field's type.
  if (const TkvSqlAggregate* aggregate = BareAggregate(expression)) {
    // The result is one of the field's own values, so its type fits. bareField stays unset,
    // because the column is computed and cannot be read straight from a record.
    if ((aggregate->function == agMin || aggregate->function == agMax) && aggregate->argument) {
      if (const TkvSqlFieldRef* ref = BareFieldRef(*aggregate->argument)) {
        if (const TkvSqlFieldBinding* binding = scope.Find(*ref)) {
          type.kind = KindOfField(binding->field->type);
          type.fieldType = binding->field->type;
          type.units = binding->field->units;
          type.decimals = binding->field->decimals;
          return type;
        }
      }
    }
  }
  TypeInference inference(scope, execution);
  const TypeInfo info = inference.Expression(expression);
  type.kind = info.kind;
  type.isCount = info.isCount;
  type.units = info.length;
  // Text without a field behind it starts from kvtShortString, whose text order then decides the
  // variant ChooseFieldType picks.
  type.fieldType = info.fromField ? info.textType : kvtShortString;
  ChooseFieldType(type);
  return type;
}

}  // namespace tabulon
