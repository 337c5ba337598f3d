// Binding and evaluation of expressions and conditions over the statement
// tree.
//
// TkvSqlScope resolves the field references of a statement against the
// tables of its FROM list and remembers each resolution. TkvSqlEvaluator
// computes a simple expression's value or a condition's truth for one row,
// which a TkvSqlRowContext supplies: the records of the tables (a scan), or
// a group's values and aggregates. InferColumnType tells the column a
// selection makes in a result table.
//
// Sub-queries are not evaluated here (the statement refuses them before);
// the evaluator raises internal errors for what binding should have
// refused.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/sql_node.h"
#include "sql/sql_value.h"
#include "storage/data_dictionary.h"

namespace tabulon {

class TKVSqlTableProxy;

// What one execution of a statement knows: its parameter values (by
// number - 1), the date, time and time stamp taken when it started, the
// client's user id.
struct TkvSqlExecution {
  std::vector<TkvSqlValue> parameters;
  std::int64_t currentDate = 0;
  std::int64_t currentTime = 0;
  double currentTimestamp = 0;
  std::string userId;
  std::mt19937_64 random{0x5EED};
};

struct TkvSqlFieldBinding {
  std::int32_t table = -1;                 // index in the scope
  const TkvFieldDesc* field = nullptr;
  const TkvDataDictionary* layout = nullptr;
};

class TkvSqlScope {
 public:
  // Adds a table by its name and alias (the alias must be new: "Duplicate
  // alias definition:").
  void AddTable(TKVSqlTableProxy& table);
  const std::vector<TKVSqlTableProxy*>& Tables() const { return tables_; }

  // Resolves ref (a qualified one against the table of that name or alias,
  // "Table not resolved:"; an unqualified one against every table,
  // "Unknown field:" when none has it, "Invalid field reference:" when
  // several do) and remembers the answer.
  const TkvSqlFieldBinding& Bind(const TkvSqlFieldRef& ref);
  const TkvSqlFieldBinding* Find(const TkvSqlFieldRef& ref) const;
  // The same for a name and qualifier without remembering it.
  TkvSqlFieldBinding Resolve(std::string_view qualifier, std::string_view name) const;
  // The table of a qualifier (name or alias), or -1.
  std::int32_t TableOf(std::string_view qualifier) const;
  // Binds every field reference below node (a selection, a condition, an
  // update item); a star reference is refused ("Invalid field reference:").
  void BindAll(const TkvSqlNode& node);

 private:
  std::vector<TKVSqlTableProxy*> tables_;
  std::unordered_map<const TkvSqlFieldRef*, TkvSqlFieldBinding> bound_;
};

// The row an expression is evaluated for.
class TkvSqlRowContext {
 public:
  virtual ~TkvSqlRowContext() = default;
  virtual TkvSqlValue Field(const TkvSqlFieldRef& ref) = 0;
  // An aggregate's value; rows of a scan have none ("Field references may
  // not occur in this context" for a row without fields is the caller's).
  virtual TkvSqlValue Aggregate(const TkvSqlAggregate& aggregate);
};

// A row without fields (VALUES, defaults): a field reference is refused.
class TkvSqlNoRow final : public TkvSqlRowContext {
 public:
  TkvSqlValue Field(const TkvSqlFieldRef& ref) override;
};

// The records of the scope's tables, one per table.
class TkvSqlScanRow final : public TkvSqlRowContext {
 public:
  explicit TkvSqlScanRow(const TkvSqlScope& scope) : scope_(scope), records_(scope.Tables().size()) {}
  void SetRecord(std::size_t table, std::span<const std::byte> record) { records_[table] = record; }
  std::span<const std::byte> Record(std::size_t table) const { return records_[table]; }
  TkvSqlValue Field(const TkvSqlFieldRef& ref) override;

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
// Calls fn(const TkvSqlNode&) for every node below root in depth-first
// order, root included.
template <class Fn>
void ForEachNode(const TkvSqlNode& root, Fn&& fn);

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

// ---- definitions ----

template <class Fn>
void ForEachNode(const TkvSqlNode& root, Fn&& fn) {
  std::vector<const TkvSqlNode*> stack{&root};
  TkvSqlNodeFields fields;
  while (!stack.empty()) {
    const TkvSqlNode* node = stack.back();
    stack.pop_back();
    fn(*node);
    fields.Clear();
    node->Describe(fields);
    const auto& items = fields.Items();
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (it->isChild && it->child != nullptr) stack.push_back(it->child);
    }
  }
}

}  // namespace tabulon
