// The errors of SQL statements: the dialect's texts and the exception that
// carries them. A statement error answers result 0x3CA0 and its text goes to
// the client in the reply; a result code met below (a table operation
// refused with 10498, say) keeps its own code and brings its text along.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/format.h"

namespace tabulon {

// A statement error: a text, and the result code it answers.
class EkvSqlError : public std::runtime_error {
 public:
  EkvSqlError(std::int32_t code, const std::string& text) : std::runtime_error(text), code_(code) {}
  std::int32_t Code() const { return code_; }

 private:
  std::int32_t code_;
};

// The dialect's texts. Those with %s or %d are filled by RaiseSqlError.
inline constexpr std::string_view kSqlTextSyntaxPrepare = "SQL syntax error";
inline constexpr std::string_view kSqlTextSyntaxDirect = "SQL Syntax error";
inline constexpr std::string_view kSqlTextEmpty = "Statement is empty";
inline constexpr std::string_view kSqlTextNotImplemented = "Not yet implemented";
inline constexpr std::string_view kSqlTextUnableToOpen = "Unable to open table: %s";
inline constexpr std::string_view kSqlTextDatabaseMismatch =
    "The referenced database name %s does not match the current database, %s.";
inline constexpr std::string_view kSqlTextDuplicateAlias = "Duplicate alias definition: %s";
inline constexpr std::string_view kSqlTextUnknownField = "Unknown field: %s";
inline constexpr std::string_view kSqlTextInvalidFieldReference = "Invalid field reference: %s";
inline constexpr std::string_view kSqlTextTableNotResolved = "Table not resolved: %s";
inline constexpr std::string_view kSqlTextNoNodeResolves = "No node could resolve the field %s.%s";
inline constexpr std::string_view kSqlTextFieldRefContext = "Field references may not occur in this context";
inline constexpr std::string_view kSqlTextDistinctType = "%s has a type, which is incompatible with DISTINCT";
inline constexpr std::string_view kSqlTextOrderByColumn = "Unknown column specified in ORDER BY clause: %s";
inline constexpr std::string_view kSqlTextNonAggregateGroupBy = "Non-aggregate column \"%s\" must appear in GROUP BY";
inline constexpr std::string_view kSqlTextNonAggregateBefore =
    "Non-aggregate column \"%s\" must appear before aggregate columns in the selection list.";
inline constexpr std::string_view kSqlTextNumericAggregate = "The %s aggregate function requires a numeric field.";
inline constexpr std::string_view kSqlTextHavingMatch = "Expression in HAVING clause doesn't match any columns";
inline constexpr std::string_view kSqlTextHavingClause = "%s not supported in a HAVING clause";
inline constexpr std::string_view kSqlTextOneColumnSubQuery = "Sub-query was expected to have exactly one column";
inline constexpr std::string_view kSqlTextUnionJoin = "UNION JOIN is not currently supported by Korvid SQL";
inline constexpr std::string_view kSqlTextNaturalOn = "NATURAL joins do not accept an ON clause";
inline constexpr std::string_view kSqlTextNaturalUsing = "NATURAL joins do not accept a USING clause";
inline constexpr std::string_view kSqlTextJoinCondition = "The join must have either an ON or a USING clause";
inline constexpr std::string_view kSqlTextUsingField = "Field %s does not exist in table %s.";
inline constexpr std::string_view kSqlTextInsertColumnCount =
    "The number of columns in the source clause must match the number of columns in the INSERT statement.";
inline constexpr std::string_view kSqlTextInsertColumnType =
    "The type for source column %d (column name \"%s\") is incompatible with the type for target column %d "
    "(column name \"%s\")";
inline constexpr std::string_view kSqlTextChangeFieldType =
    "Changing fields of this type is not currently supported through SQL: %s";
inline constexpr std::string_view kSqlTextOperandMismatch = "Operator/operand mismatch";
inline constexpr std::string_view kSqlTextTypeMismatch = "Type mismatch";
inline constexpr std::string_view kSqlTextLikeField = "The LIKE operator may not be applied to %s fields";
inline constexpr std::string_view kSqlTextSystemUser = "SYSTEM_USER is not supported at this time";
inline constexpr std::string_view kSqlTextDateLiteral = "Syntax error in date literal";
inline constexpr std::string_view kSqlTextTimeLiteral = "Syntax error in time literal";
inline constexpr std::string_view kSqlTextTimestampLiteral = "Syntax error in time stamp literal";
inline constexpr std::string_view kSqlTextYearMonthLiteral = "Syntax error in year-month interval literal";
inline constexpr std::string_view kSqlTextDayTimeLiteral = "Syntax error in date-time interval literal";
inline constexpr std::string_view kSqlTextUnsupportedParameter = "Unsupported parameter type: %d";
inline constexpr std::string_view kSqlTextNoParameters =
    "No parameter values specified for query. Verify the parameters listed in the TkvQuery.Params property "
    "matches the parameters specified in the TkvQuery.SQL property.";
inline constexpr std::string_view kSqlTextNotParameterized =
    "Error: Attempt to set parameter on non-parameterized query";
inline constexpr std::string_view kSqlTextProxyClose = "Exception when closing TkvSqlTableProxy: %s";
inline constexpr std::string_view kSqlTextNotACursor = "%d is not a cursor";
inline constexpr std::string_view kSqlTextInternal = "Internal error:%s";
// Texts of this build for the open points the dialect settles.
inline constexpr std::string_view kSqlTextIntegerOverflow = "Integer overflow";
inline constexpr std::string_view kSqlTextDivisionByZero = "Division by zero";
inline constexpr std::string_view kSqlTextEscape = "The ESCAPE character must be exactly one character";
inline constexpr std::string_view kSqlTextFunctionDomain = "Argument out of range for %s";
inline constexpr std::string_view kSqlTextSubstringLength = "Negative length in SUBSTRING";
inline constexpr std::string_view kSqlTextTooWide = "The result row is too long";
inline constexpr std::string_view kSqlTextTooManyTables = "The statement refers to more than %d tables";
inline constexpr std::string_view kSqlTextScalarSubQueryRows = "A sub-query used as a value gave more than one row";
inline constexpr std::string_view kSqlTextDerivedColumns =
    "The column list of %s names %d columns, but its table expression gives %d";

// Raises EkvSqlError with result 0x3CA0 and format filled with args
// (format is always one of the texts above).
[[noreturn]] void RaiseSqlError(std::string_view format, std::initializer_list<TkvFormatArg> args = {});
// Raises EkvSqlError for a result code met below; its text is the code's.
[[noreturn]] void RaiseSqlCode(std::int32_t code);
// Raises for a failed result code, does nothing for 0.
inline void CheckSqlCode(std::int32_t code) {
  if (code != 0) RaiseSqlCode(code);
}

// The result code and text of the exception being handled (call only in a
// catch block): statement errors keep theirs, engine exceptions convert by
// the engine's rule.
struct TkvSqlFailure {
  std::int32_t code = 0;
  std::string text;
};
TkvSqlFailure CurrentSqlFailure();

}  // namespace tabulon
