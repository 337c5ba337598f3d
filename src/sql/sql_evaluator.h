// Evaluation of expressions and conditions over the statement tree.
//
// TkvSqlEvaluator computes a simple expression's value or a condition's
// truth for one row, which a TkvSqlRowContext supplies: the records of the
// tables (a scan), or a group's values and aggregates. A row may stand
// inside the row of an enclosing query, which answers the references that
// resolved there. Sub-queries are evaluated through the execution's
// TkvSqlSubQueryRunner. InferColumnType tells the column a selection makes
// in a result table.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/sql_kept_result.h"
#include "sql/sql_node.h"
#include "sql/sql_scope.h"
#include "sql/sql_value.h"
#include "storage/data_dictionary.h"

namespace tabulon {

struct TkvSqlColumnType;
class TkvSqlRowContext;

// How an execution reaches its sub-queries' results.
class TkvSqlSubQueryRunner {
 public:
  virtual ~TkvSqlSubQueryRunner() = default;
  // The result of query (a SELECT, or the table expression of UNIQUE) for
  // row: kept for the whole execution, or built again for each use when
  // the query refers to the tables of an enclosing query. The reference
  // stays good until the next call for the same query.
  virtual TkvSqlKeptResult& Result(const TkvSqlNode& query, TkvSqlRowContext& row) = 0;
  // The column a scalar sub-query gives.
  virtual TkvSqlColumnType ScalarType(const TkvSqlSELECT& query) const = 0;
};

// What one execution of a statement knows: its parameter values (by
// number - 1), the date, time and time stamp taken when it started, the
// client's user id, its sub-queries, the rows its loops visited (the
// deadline is checked every 1000), and the plans its joiners chose.
struct TkvSqlExecution {
  std::vector<TkvSqlValue> parameters;
  std::int64_t currentDate = 0;
  std::int64_t currentTime = 0;
  double currentTimestamp = 0;
  std::string userId;
  std::mt19937_64 random{0x5EED};
  TkvSqlSubQueryRunner* subQueries = nullptr;
  std::uint64_t visited = 0;
  std::vector<std::string> plan;

  // Counts one visited row; every 1000th checks the statement's deadline
  // (server error 190, result 0x3C65, when it has passed).
  void CountVisit();
};

// The row an expression is evaluated for. A reference that resolved in an
// enclosing query is answered by the row of that query (outer).
class TkvSqlRowContext {
 public:
  explicit TkvSqlRowContext(TkvSqlRowContext* outer = nullptr) : outer_(outer) {}
  virtual ~TkvSqlRowContext() = default;
  virtual TkvSqlValue Field(const TkvSqlFieldRef& ref) = 0;
  // The value of a field a reference resolved to ("Field references may not
  // occur in this context" when no row holds it).
  virtual TkvSqlValue BoundField(const TkvSqlFieldBinding& binding);
  // An aggregate's value; rows of a scan have none.
  virtual TkvSqlValue Aggregate(const TkvSqlAggregate& aggregate);
  TkvSqlRowContext* Outer() const { return outer_; }

 private:
  TkvSqlRowContext* outer_;
};

// A row without fields (VALUES, defaults): a field reference is refused,
// unless it resolved in an enclosing query.
class TkvSqlNoRow final : public TkvSqlRowContext {
 public:
  TkvSqlNoRow(const TkvSqlBindings* bindings = nullptr, TkvSqlRowContext* outer = nullptr)
      : TkvSqlRowContext(outer), bindings_(bindings) {}
  TkvSqlValue Field(const TkvSqlFieldRef& ref) override;

 private:
  const TkvSqlBindings* bindings_;
};

// The records of the scope's tables, one per table.
class TkvSqlScanRow final : public TkvSqlRowContext {
 public:
  TkvSqlScanRow(const TkvSqlScope& scope, TkvSqlRowContext* outer = nullptr)
      : TkvSqlRowContext(outer), scope_(scope), records_(scope.Tables().size()) {}
  void SetRecord(std::size_t table, std::span<const std::byte> record) { records_[table] = record; }
  std::span<const std::byte> Record(std::size_t table) const { return records_[table]; }
  const TkvSqlScope& Scope() const { return scope_; }
  TkvSqlValue Field(const TkvSqlFieldRef& ref) override;
  TkvSqlValue BoundField(const TkvSqlFieldBinding& binding) override;

 private:
  const TkvSqlScope& scope_;
  std::vector<std::span<const std::byte>> records_;
};

class TkvSqlEvaluator {
 public:
  explicit TkvSqlEvaluator(TkvSqlExecution& execution) : execution_(execution) {}

  TkvSqlValue Value(const TkvSqlSimpleExpression& expression, TkvSqlRowContext& row);
  TkvTruth Truth(const TkvSqlCondExp& condition, TkvSqlRowContext& row);
  TkvTruth Truth(const TkvSqlCondPrimary& primary, TkvSqlRowContext& row);

 private:
  TkvSqlValue Term(const TkvSqlTerm& term, TkvSqlRowContext& row);
  TkvSqlValue Factor(const TkvSqlFactor& factor, TkvSqlRowContext& row);
  TkvSqlValue Literal(const TkvSqlLiteral& literal);
  TkvSqlValue Scalar(const TkvSqlScalarFunc& function, TkvSqlRowContext& row);
  TkvTruth Like(const TkvSqlValue& value, const TkvSqlLikeClause& like, TkvSqlRowContext& row);
  TkvSqlKeptResult& SubQuery(const TkvSqlNode& query, TkvSqlRowContext& row);

  TkvSqlExecution& execution_;
};

// A parenthesised condition standing for a value: its expression when it is
// a single bare expression, else null.
const TkvSqlSimpleExpression* BareExpression(const TkvSqlCondExp& condition);
// The field reference an expression is made of alone (no sign, no
// operator), else null.
const TkvSqlFieldRef* BareFieldRef(const TkvSqlSimpleExpression& expression);
// The aggregate an expression is made of alone, else null.
const TkvSqlAggregate* BareAggregate(const TkvSqlSimpleExpression& expression);
// Whether an aggregate occurs below node (not inside sub-queries).
bool ContainsAggregate(const TkvSqlNode& node);
// Whether a sub-query occurs below node.
bool ContainsSubQuery(const TkvSqlNode& node);

// The column a value makes in a result table.
struct TkvSqlColumnType {
  TkvSqlKind kind = TkvSqlKind::Null;
  TkvFieldType fieldType = kvtComp;
  std::int32_t units = 0;
  std::int32_t decimals = 0;
  // The field an expression is made of alone (its type is the column's).
  const TkvSqlFieldBinding* bareField = nullptr;
  bool isCount = false;
};
TkvSqlColumnType InferColumnType(const TkvSqlSimpleExpression& expression, const TkvSqlScope& scope,
                                 const TkvSqlExecution& execution);
// The field type that holds values of a column type.
void ChooseFieldType(TkvSqlColumnType& type);

}  // namespace tabulon
