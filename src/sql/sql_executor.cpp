/*
 * Runs one parsed SQL statement in two stages: binding ties names and sub-queries to tables, then
 * running computes rows into work tables or changes records of a target. Execute opens a level,
 * picks the path, and commits or rolls back. BindTableExp and BindQuery build a Query from its
 * scope, FROM items, conditions and output columns; Run fills the items, joins and selects or
 * aggregates, then applies DISTINCT and ORDER BY. Sub-queries are bound ahead and computed on
 * demand by Result, which the evaluator reaches through execution_.subQueries. Insert, Update and
 * Delete gather their input before they change the target.
 */
#include "sql/sql_executor.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "base/result_codes.h"
#include "base/texts.h"
#include "engine/api/sql_host.h"
#include "engine/api/wire_records.h"
#include "sql/sql_errors.h"
#include "sql/sql_field_copier.h"
#include "storage/field_conversion.h"

namespace tabulon {

namespace {

// Records gathered before an append. Delete also uses it as the upper bound of one batch of
// bookmarks.
constexpr std::size_t kFlushRecords = 512;
constexpr std::uint32_t kReadBatch = 512;
// How many key fields AggregateSelect and Distinct hand to a sort. Distinct compares the columns
// beyond this number itself.
constexpr std::size_t kMaxSortFields = 16;

[[noreturn]] void NotSupportedYet() { RaiseSqlCode(result::CapabilityNotSupported); }

// The kind of value a field type holds, for the pairing of INSERT columns.
int KindGroup(TkvFieldType t) {
  if (t == kvtBoolean) return 0;
  if (IsIntegerType(t) || IsFloatType(t) || t == kvtComp || t == kvtCurrency) return 1;
  if (IsStringType(t) || t == kvtChar || t == kvtWideChar) return 2;
  if (t == kvtStDate || t == kvtDateTime) return 3;
  if (t == kvtStTime) return 4;
  // A type outside the groups above gets a number of its own, from 5 up. KindsFit refuses these
  // numbers, so such a type does not even pair with itself.
  return 5 + static_cast<int>(t);
}

bool KindsFit(TkvFieldType source, TkvFieldType target) { return KindGroup(source) == KindGroup(target) && KindGroup(source) < 5; }

// Records of a work table gathered before they are appended in batches.
class RecordSink {
 public:
  explicit RecordSink(TKVSqlTableProxy& table)
      : table_(table), length_(static_cast<std::size_t>(table.Layout().RecordLength())) {}
  // Adds one cleared record to the buffer and returns it for filling. The span points into
  // buffer_, so it is good until the next call of Next or Flush: growing the vector may move its
  // bytes. The record belongs to the batch from here on, whether or not Commit follows.
  std::span<std::byte> Next() {
    buffer_.resize(buffer_.size() + length_);
    std::span<std::byte> record(buffer_.data() + buffer_.size() - length_, length_);
    table_.Layout().ClearRecord(record);
    return record;
  }
  // Called once a record is filled; appends when 512 are gathered. Nothing appends the rest on
  // destruction, so a user must end with Flush: of 1300 rows, 512 go out twice through Commit and
  // the last 276 through Flush.
  void Commit() {
    if (buffer_.size() >= kFlushRecords * length_) Flush();
  }
  void Flush() {
    if (!buffer_.empty()) table_.Append(buffer_);
    buffer_.clear();
  }

 private:
  TKVSqlTableProxy& table_;
  std::size_t length_;
  std::vector<std::byte> buffer_;
};

// Walks every record of a table from the start.
template <class Fn>
void ForEachRecord(TKVSqlTableProxy& table, Fn&& fn) {
  // Moves the table's own cursor, so fn must not move it too. The span fn gets points into a
  // buffer that the next batch overwrites; a caller that keeps values has to copy them.
  table.SetToBegin();
  const std::size_t length = static_cast<std::size_t>(table.Layout().RecordLength());
  std::vector<std::byte> records;
  for (;;) {
    std::uint32_t got = 0;
    const bool more = table.ReadBatch(kReadBatch, records, got);
    for (std::uint32_t i = 0; i < got; ++i) fn(std::span<const std::byte>(records).subspan(i * length, length));
    // Tested after the records are handed on, because the last batch may hold records and still
    // report that no more follow.
    if (!more || got == 0) return;
  }
}

std::string ColumnText(const TkvSqlSimpleExpression& expression) { return expression.AsSql(); }

bool IsStar(const TkvSqlSimpleExpression& expression) {
  // A star is a field reference without a field name. A table name may stand with it, as in T.*,
  // and BindQuery then expands that table's columns alone.
  const TkvSqlFieldRef* ref = BareFieldRef(expression);
  return ref != nullptr && ref->fieldName.empty();
}

// Values of a record's fields by column.
TkvSqlValue ColumnValue(const TKVSqlTableProxy& table, std::span<const std::byte> record, std::size_t column) {
  const TkvDataDictionary& layout = table.Layout();
  return LoadFieldValue(layout.Field(static_cast<std::int32_t>(column)), record, layout);
}

void StoreOrRaise(const TkvSqlValue& value, const TkvDataDictionary& layout, std::int32_t field,
                  std::span<std::byte> record) {
  CheckSqlCode(StoreFieldValue(value, layout.Field(field), record, layout));
}

// The refusals of HAVING: the predicates it may not hold (its sub-queries
// are queries of their own).
void CheckHaving(const TkvSqlCondExp& having) {
  ForEachNodeOutsideSubQueries(having, [](const TkvSqlNode& node) {
    const auto* p = dynamic_cast<const TkvSqlCondPrimary*>(&node);
    if (p == nullptr) return;
    const char* refused = p->between ? "BETWEEN"
                          : p->like  ? "LIKE"
                          : p->in    ? "IN"
                          : p->match ? "MATCH"
                          : p->unique ? "UNIQUE"
                          : p->exists ? "EXISTS"
                                      : nullptr;
    if (refused != nullptr) RaiseSqlError(kSqlTextHavingClause, {refused});
  });
}

// LIKE on a field that holds no text is refused by the field's type.
void CheckLikeFields(const TkvSqlNode& root, const TkvSqlScope& scope) {
  ForEachNodeOutsideSubQueries(root, [&](const TkvSqlNode& node) {
    const auto* p = dynamic_cast<const TkvSqlCondPrimary*>(&node);
    if (p == nullptr || !p->like || !p->left) return;
    // Only a bare field on the left is judged, and at binding, so the refusal does not depend on
    // there being rows. Computed operands and references without a binding pass here.
    const TkvSqlFieldRef* ref = BareFieldRef(*p->left);
    if (ref == nullptr) return;
    const TkvSqlFieldBinding* binding = scope.Find(*ref);
    if (binding != nullptr && !IsStringType(binding->field->type) && binding->field->type != kvtChar &&
        binding->field->type != kvtWideChar) {
      RaiseSqlError(kSqlTextLikeField, {FieldTypeName(binding->field->type)});
    }
  });
}

const TkvSqlTableExp& Unwrapped(const TkvSqlTableExp& e) {
  const TkvSqlTableExp* at = &e;
  while (at->nested) at = at->nested.get();
  return *at;
}

// A join that a FROM list takes in as it is (no alias, no column list).
const TkvSqlJoinTableExp* BareJoin(const TkvSqlTableRef& ref) {
  // An alias or a column list gives the join's columns new names, so such a join is handled by
  // AddDerived as a query and is not taken apart.
  if (!ref.tableExp || !ref.alias.empty() || !ref.columns.empty()) return nullptr;
  return Unwrapped(*ref.tableExp).join.get();
}

bool IsInnerJoin(const TkvSqlJoinTableExp& join) { return join.joinType == jtInner || join.joinType == jtCross; }

// The forms of a join the dialect refuses, UNION first.
void CheckJoinForm(const TkvSqlJoinTableExp& join) {
  // Called before the operands are opened, so a refused form raises its own error ahead of one
  // about a missing table. A cross join needs no condition; another join without NATURAL needs ON
  // or USING.
  if (join.joinType == jtUnion) RaiseSqlError(kSqlTextUnionJoin);
  if (join.natural) {
    if (join.on) RaiseSqlError(kSqlTextNaturalOn);
    if (!join.usingItems.empty()) RaiseSqlError(kSqlTextNaturalUsing);
  } else if (join.joinType != jtCross && !join.on && join.usingItems.empty()) {
    RaiseSqlError(kSqlTextJoinCondition);
  }
}

// The name a join operand goes by in texts.
std::string OperandName(const TkvSqlTableRef& ref) {
  if (!ref.alias.empty()) return ref.alias;
  if (!ref.tableName.empty()) return ref.tableName;
  return ref.AsSql();
}

// A simple expression made of one field reference.
std::unique_ptr<TkvSqlSimpleExpression> FieldExpression(TkvSqlNode* parent, const std::string& qualifier,
                                                        const std::string& name, TkvSqlFieldRef*& ref) {
  // Builds the nodes that a lone field has in the statement tree: expression, term, factor,
  // reference. ref returns the innermost node so the caller can bind it; the returned expression
  // owns it.
  auto expression = NewSqlNode<TkvSqlSimpleExpression>(parent);
  auto term = NewSqlNode<TkvSqlTerm>(expression.get());
  auto factor = NewSqlNode<TkvSqlFactor>(term.get());
  factor->fieldRef = NewSqlNode<TkvSqlFieldRef>(factor.get());
  factor->fieldRef->tableName = qualifier;
  factor->fieldRef->fieldName = name;
  ref = factor->fieldRef.get();
  term->factors.push_back(std::move(factor));
  expression->terms.push_back(std::move(term));
  return expression;
}

TkvSqlFieldDef DefOf(const TkvSqlFieldBinding& b, std::size_t column) {
  // Work table fields are named by position, C1, C2 and so on, since joined tables may repeat a
  // name such as ID. The names a query uses are kept apart, in the scope's columns.
  return {"C" + std::to_string(column + 1), b.field->type, b.field->units, b.field->decimals};
}

// The column of COALESCE(a, b) for two fields: their type when they agree,
// else one that holds values of both.
TkvSqlFieldDef CoalesceDef(const TkvFieldDesc& a, const TkvFieldDesc& b, std::size_t column) {
  // Differing integer types become kvtComp, and integers mixed with floating point or currency
  // become kvtDouble. Text takes the greater length: 20 and 300 units give 300, which is over 255
  // and selects one of the kvtNull string types, with the text order of a. Pairs of other kinds
  // keep the definition of a.
  TkvSqlFieldDef def{"C" + std::to_string(column + 1), a.type, a.units, a.decimals};
  if (a.type == b.type && a.units == b.units && a.decimals == b.decimals) return def;
  auto integer = [](TkvFieldType t) { return IsIntegerType(t) || t == kvtComp; };
  auto number = [&](TkvFieldType t) { return integer(t) || IsFloatType(t) || t == kvtCurrency; };
  auto text = [](TkvFieldType t) { return IsStringType(t) || t == kvtChar || t == kvtWideChar; };
  if (integer(a.type) && integer(b.type)) {
    def = {def.name, kvtComp, 0, 0};
  } else if (number(a.type) && number(b.type)) {
    def = {def.name, kvtDouble, 0, 0};
  } else if (text(a.type) && text(b.type)) {
    const bool locale = TextOrderOf(a.type) == TkvTextOrder::Locale;
    const std::int32_t units = std::max({a.units, b.units, 1});
    def = {def.name, units <= 255 ? (locale ? kvtShortAnsiStr : kvtShortString) : (locale ? kvtNullAnsiStr : kvtNullString),
           units, 0};
  }
  return def;
}

}  // namespace

// One output column of a SELECT: a selection's expression, or a field of a
// star.
struct TkvSqlExecutor::OutColumn {
  const TkvSqlSimpleExpression* expression = nullptr;
  TkvSqlFieldBinding star;
  std::string name;
  TkvSqlColumnType type;
  bool aggregate = false;

  // The field this column takes over unchanged, or null for a computed value. The address may lie
  // inside this object, so it does not survive a move of the column.
  const TkvSqlFieldBinding* Field() const { return expression == nullptr ? &star : type.bareField; }
};

// A bound table expression: a SELECT, TABLE t, a join read as a query, or
// VALUES; its level's scope, the FROM items computed into work tables, its
// condition (the AND of those listed) and output columns.
struct TkvSqlExecutor::Query {
  // One of these four is set and tells the form of the query. They point into the statement tree,
  // which has to outlive the Query.
  const TkvSqlSELECT* select = nullptr;
  const TkvSqlTableRef* tableOnly = nullptr;
  const TkvSqlJoinTableExp* joinOnly = nullptr;
  const TkvSqlNonJoinTablePrimary* values = nullptr;
  std::unique_ptr<TkvSqlScope> scope;
  std::vector<std::unique_ptr<Item>> items;
  // Not owned: the nodes belong to the statement tree or to madeConditions_.
  std::vector<const TkvSqlCondExp*> conditions;
  std::vector<OutColumn> columns;
  // Parallel to columns: entry i defines the result field of column i.
  TkvSqlFieldDefList defs;
  bool aggregate = false;
  std::string label;
  std::unique_ptr<TkvSqlJoiner> joiner;
};

// A FROM item computed into a work table of its level: a derived table
// (its query) or a join (its own scope of tables and condition).
struct TkvSqlExecutor::Item {
  // How a column of the work table is filled: a field of the join's
  // tables, or the first non-null of two (a FULL join's common column).
  struct Source {
    // Indexes into the tables of the join's scope and their fields. An otherTable of -1 means a
    // plain copy; otherwise the second field supplies the value when the first is null.
    std::int32_t table = -1;
    std::int32_t field = -1;
    std::int32_t otherTable = -1;
    std::int32_t otherField = -1;
  };

  std::unique_ptr<TKVSqlTableProxy> table;
  TkvSqlFieldDefList defs;
  bool filled = false;
  std::string label;
  std::unique_ptr<Query> query;
  std::unique_ptr<TkvSqlScope> scope;
  std::vector<std::unique_ptr<Item>> items;
  std::vector<const TkvSqlCondExp*> conditions;
  TkvSqlJoinKind kind = TkvSqlJoinKind::Inner;
  // sources, copiers and defs run in parallel: entry i belongs to column i of the work table. The
  // copier is inactive where two sources are merged.
  std::vector<Source> sources;
  std::vector<TKVFieldCopier> copiers;
  std::unique_ptr<TkvSqlJoiner> joiner;

  // Whether the rows depend on the row of an enclosing query. Fill then has to compute them again
  // for each run of its level.
  bool Correlated() const { return query ? query->scope->RefersOutside() : scope->RefersOutside(); }
};

// A bound sub-query and the rows of its latest run. built is set once kept is complete; a query
// that refers outside is computed again whatever built says.
struct TkvSqlExecutor::SubQuery {
  std::unique_ptr<Query> query;
  std::unique_ptr<TkvSqlKeptResult> kept;
  bool built = false;
};

TkvSqlExecutor::TkvSqlExecutor(TKVSqlDatabaseProxy& database, TkvSqlExecution& execution)
    : database_(database), execution_(execution), evaluator_(execution), charge_(database.Host()) {
  // The evaluator and InferColumnType get at sub-queries through this link, so it has to be in
  // place before binding starts.
  execution_.subQueries = this;
}

TkvSqlExecutor::~TkvSqlExecutor() {
  // Cleared only while it still names this object, so that a link set by another executor
  // survives.
  if (execution_.subQueries == this) execution_.subQueries = nullptr;
}

std::int64_t TkvSqlExecutor::TableCount(const TkvSqlStatement& statement) {
  std::int64_t tables = 0;
  // Counts named tables at every depth, sub-queries included. A reference that holds a table
  // expression is not counted itself, the names inside it are: FROM A, (SELECT * FROM A, B) X
  // gives 3.
  ForEachNode(statement, [&](const TkvSqlNode& n) {
    const auto* ref = dynamic_cast<const TkvSqlTableRef*>(&n);
    if (ref != nullptr && !ref->tableExp) ++tables;
  });
  return tables;
}

TkvSqlOutcome TkvSqlExecutor::Execute(const TkvSqlStatement& statement, std::int64_t tables) {
  if (!statement.tableExp && !statement.insert && !statement.update && !statement.deleteStmt) {
    RaiseSqlError(kSqlTextEmpty);
  }
  if (tables > kMaxTables) RaiseSqlError(kSqlTextTooManyTables, {kMaxTables});
  useIndexes_ = statement.useIndexes;
  TkvSqlOutcome outcome;
  // Binding, evaluation and writes all happen inside this level. An exception from one of them
  // leads to RollbackLevel and is passed on, so records written earlier by the same statement are
  // not committed.
  database_.StartLevel();
  try {
    if (statement.tableExp) {
      // VALUES is no query of its own.
      const TkvSqlTableExp& e = Unwrapped(*statement.tableExp);
      // Parentheses are looked through, so VALUES is refused here however deeply it is nested.
      // Inside a FROM list it arrives by way of BindPrimary and is accepted.
      const TkvSqlNonJoinTablePrimary* primary =
          e.nonJoin && e.nonJoin->term ? e.nonJoin->term->primary.get() : nullptr;
      while (primary != nullptr && primary->nested && primary->nested->term) primary = primary->nested->term->primary.get();
      if (primary != nullptr && primary->isValues) RaiseSqlError(kSqlTextNotImplemented);
      std::unique_ptr<Query> query = BindTableExp(*statement.tableExp, nullptr, nullptr, "query");
      // true marks the table that is handed to the client. Derived tables, sub-queries and the
      // source of an INSERT run with false.
      outcome.result = Run(*query, true, nullptr);
      outcome.recordCount = outcome.result->RecordCount();
      // The client's cursor stands before the first record.
      outcome.result->SetToBegin();
    } else if (statement.insert) {
      outcome.affected = Insert(*statement.insert);
    } else if (statement.update) {
      outcome.affected = Update(*statement.update);
    } else {
      outcome.affected = Delete(*statement.deleteStmt);
    }
    database_.CommitLevel();
  } catch (...) {
    database_.RollbackLevel();
    throw;
  }
  if (!outcome.result) outcome.recordCount = outcome.affected;
  // The sub-queries go first, because their scopes refer to tables that opened_ owns. The result
  // is a table of its own, held by outcome, and stays.
  subQueries_.clear();
  opened_.clear();
  return outcome;
}

TKVSqlTableProxy& TkvSqlExecutor::OpenNamed(const TkvSqlTableRef& ref, bool forWriting) {
  if (ref.tableExp) NotSupportedYet();
  // Binding goes as deep as the tables it opens: the bound keeps it short.
  if (static_cast<std::int64_t>(opened_.size()) >= kMaxTables) RaiseSqlError(kSqlTextTooManyTables, {kMaxTables});
  if (!ref.databaseName.empty() && !NamesEqual(ref.databaseName, database_.Info().name)) {
    RaiseSqlError(kSqlTextDatabaseMismatch, {ref.databaseName, database_.Info().name});
  }
  std::unique_ptr<TKVSqlTableProxy> table;
  try {
    table = database_.OpenTable(ref.tableName, forWriting);
  } catch (const EkvSqlError& e) {
    // The text gains the table's name while the code is kept, because Insert still tells a lock
    // refusal by its code.
    throw EkvSqlError(e.Code(), FormatText(kSqlTextUnableToOpen, {ref.tableName}) + " (" + e.what() + ")");
  }
  if (!ref.alias.empty()) table->SetAlias(ref.alias);
  // Scopes keep references to these proxies. The vector stores pointers, so the references stay
  // good when it grows, until Execute clears it.
  opened_.push_back(std::move(table));
  return *opened_.back();
}

// ---- Binding ----------------------------------------------------------------------------

std::unique_ptr<TkvSqlExecutor::Query> TkvSqlExecutor::BindTableExp(const TkvSqlTableExp& expression,
                                                                    TkvSqlScope* parent, TkvSqlScope* container,
                                                                    std::string label) {
  // parent is the enclosing query's scope, where names unknown here may resolve; container is the
  // scope this expression stands in. A sub-query gets the same scope for both, a derived table two
  // different ones (see AddDerived), and an outermost query gets null for both.
  const TkvSqlTableExp& e = Unwrapped(expression);
  if (e.join) {
    auto query = std::make_unique<Query>();
    query->joinOnly = e.join.get();
    query->label = std::move(label);
    query->scope = std::make_unique<TkvSqlScope>(bindings_, parent, container);
    BindQuery(*query);
    return query;
  }
  if (!e.nonJoin || !e.nonJoin->term || !e.nonJoin->term->primary) RaiseSqlError(kSqlTextEmpty);
  return BindPrimary(*e.nonJoin->term->primary, parent, container, std::move(label));
}

std::unique_ptr<TkvSqlExecutor::Query> TkvSqlExecutor::BindPrimary(const TkvSqlNonJoinTablePrimary& primary,
                                                                  TkvSqlScope* parent, TkvSqlScope* container,
                                                                  std::string label) {
  if (primary.nested) {
    const TkvSqlNonJoinTableExp& nested = *primary.nested;
    if (!nested.term || !nested.term->primary) RaiseSqlError(kSqlTextEmpty);
    return BindPrimary(*nested.term->primary, parent, container, std::move(label));
  }
  auto query = std::make_unique<Query>();
  query->label = std::move(label);
  if (primary.select) {
    query->select = primary.select.get();
  } else if (primary.tableRef) {
    query->tableOnly = primary.tableRef.get();
  } else if (primary.isValues) {
    query->values = &primary;
  } else {
    RaiseSqlError(kSqlTextEmpty);
  }
  query->scope = std::make_unique<TkvSqlScope>(bindings_, parent, container);
  BindQuery(*query);
  return query;
}

void TkvSqlExecutor::BindExpressions(TkvSqlScope& scope, const TkvSqlNode& node) {
  // Resolves the references of this level first, then binds the sub-queries found below node with
  // this scope as their parent. The walk stops at a sub-query, whose inner ones are bound by its
  // own BindQuery.
  scope.BindAll(node);
  ForEachNodeOutsideSubQueries(node, [&](const TkvSqlNode& n) {
    if (&n == &node) return;
    if (dynamic_cast<const TkvSqlSELECT*>(&n) != nullptr || dynamic_cast<const TkvSqlTableExp*>(&n) != nullptr) {
      BindSubQuery(n, scope);
    }
  });
}

void TkvSqlExecutor::BindSubQuery(const TkvSqlNode& node, TkvSqlScope& scope) {
  // The node's address is the key under which Result finds the sub-query later. A node met a
  // second time is already bound and keeps its entry.
  if (subQueries_.count(&node) != 0) return;
  auto sub = std::make_unique<SubQuery>();
  std::string label = "sub-query " + std::to_string(++subQueryCount_);
  if (const auto* select = dynamic_cast<const TkvSqlSELECT*>(&node)) {
    sub->query = std::make_unique<Query>();
    sub->query->select = select;
    sub->query->label = std::move(label);
    sub->query->scope = std::make_unique<TkvSqlScope>(bindings_, &scope, &scope);
    BindQuery(*sub->query);
  } else {
    sub->query = BindTableExp(dynamic_cast<const TkvSqlTableExp&>(node), &scope, &scope, std::move(label));
  }
  // A sub-query that stands for a value, or whose values are compared,
  // gives one column.
  const TkvSqlNode* use = node.Parent();
  // The parent node tells how the sub-query is used. As a factor, or in IN, ALL, ANY or MATCH, a
  // query such as SELECT A, B is refused; under EXISTS or UNIQUE several columns are accepted.
  const bool oneColumn = dynamic_cast<const TkvSqlFactor*>(use) != nullptr ||
                         dynamic_cast<const TkvSqlInClause*>(use) != nullptr ||
                         dynamic_cast<const TkvSqlAllOrAnyClause*>(use) != nullptr ||
                         dynamic_cast<const TkvSqlMatchClause*>(use) != nullptr;
  if (oneColumn && sub->query->columns.size() != 1) RaiseSqlError(kSqlTextOneColumnSubQuery);
  sub->kept = std::make_unique<TkvSqlKeptResult>(charge_);
  sub->kept->SetColumns(sub->query->columns.size());
  // Entered after its own nested sub-queries, and before the enclosing query infers its column
  // types, since ScalarType reads the type from this entry.
  subQueries_.emplace(&node, std::move(sub));
}

void TkvSqlExecutor::BindQuery(Query& query) {
  TkvSqlScope& scope = *query.scope;
  const TkvSqlSELECT* select = query.select;
  // HAVING's refusals come first: a refused predicate may hold a sub-query.
  if (select != nullptr && select->having) CheckHaving(*select->having);

  if (query.values != nullptr) {
    // VALUES as a table: one row of its values; field references have no
    // row to come from.
    for (const auto& item : query.values->values) {
      OutColumn c;
      c.name = "$$UNNAMED";
      if (item->expression && !item->isDefault) {
        ForEachNodeOutsideSubQueries(*item->expression, [&](const TkvSqlNode& n) {
          if (&n != item->expression.get() &&
              (dynamic_cast<const TkvSqlSELECT*>(&n) != nullptr || dynamic_cast<const TkvSqlTableExp*>(&n) != nullptr)) {
            BindSubQuery(n, scope);
          }
        });
        c.expression = item->expression.get();
        c.type = InferColumnType(*item->expression, scope, execution_);
      } else {
        c.type.fieldType = kvtInt32;
      }
      query.columns.push_back(std::move(c));
    }
  } else {
    // FROM comes first, because it fills the scope in which the other clauses look up their names.
    // An inner join spreads its tables over this level, while an outer join enters it as one work
    // table.
    if (select != nullptr) {
      for (const auto& ref : select->from) AddFromItem(scope, *ref, query.items, query.conditions);
    } else if (query.tableOnly != nullptr) {
      AddFromItem(scope, *query.tableOnly, query.items, query.conditions);
    } else {
      CheckJoinForm(*query.joinOnly);
      if (IsInnerJoin(*query.joinOnly)) {
        AddJoin(scope, *query.joinOnly, query.items, query.conditions);
      } else {
        AddMaterializedJoin(scope, *query.joinOnly, query.items);
      }
    }
    // Sub-queries are bound before the columns, whose types they may give.
    if (select != nullptr) {
      for (const auto& selection : select->selections) {
        // A star names no field, so there is nothing to bind; it is expanded to columns further
        // down.
        if (!IsStar(*selection->expression)) BindExpressions(scope, *selection->expression);
      }
      if (select->where) {
        BindExpressions(scope, *select->where);
        CheckLikeFields(*select->where, scope);
        // WHERE joins the conditions that inner joins left here, and the level keeps a row when
        // all of them hold: A JOIN B ON c1 WHERE c2 gives the list c1, c2.
        query.conditions.push_back(select->where.get());
      }
      if (select->having) {
        // References in HAVING name output columns, not fields of the scope, so they are not bound
        // here. AggregateSelect checks them and HavingRow answers them; only the sub-queries need
        // binding.
        ForEachNodeOutsideSubQueries(*select->having, [&](const TkvSqlNode& n) {
          if (&n != select->having.get() &&
              (dynamic_cast<const TkvSqlSELECT*>(&n) != nullptr || dynamic_cast<const TkvSqlTableExp*>(&n) != nullptr)) {
            BindSubQuery(n, scope);
          }
        });
      }
    }
    // The output columns, a star expanded to the columns it stands for.
    auto addColumns = [&](const std::vector<std::size_t>& list) {
      // An expanded column has a binding and no expression, and Field() then answers with that
      // binding.
      for (const std::size_t column : list) {
        OutColumn c;
        c.star = scope.ColumnBinding(column);
        c.name = scope.Columns()[column].name;
        c.type.fieldType = c.star.field->type;
        c.type.units = c.star.field->units;
        c.type.decimals = c.star.field->decimals;
        query.columns.push_back(std::move(c));
      }
    };
    if (select == nullptr) {
      addColumns(scope.StarColumns());
    } else {
      for (const auto& selection : select->selections) {
        const TkvSqlSimpleExpression& e = *selection->expression;
        if (IsStar(e)) {
          const std::string& qualifier = BareFieldRef(e)->tableName;
          addColumns(qualifier.empty() ? scope.StarColumns() : scope.QualifiedColumns(qualifier));
          continue;
        }
        OutColumn c;
        c.expression = &e;
        c.aggregate = ContainsAggregate(e);
        c.type = InferColumnType(e, scope, execution_);
        // This is the name that ORDER BY, HAVING and an enclosing query look up: the one given in
        // the selection, else the field's own, else COUNT(*), else a fixed name that computed
        // columns share.
        if (selection->column && !selection->column->name.empty()) {
          c.name = selection->column->name;
        } else if (const TkvSqlFieldRef* ref = BareFieldRef(e)) {
          c.name = ref->fieldName;
        } else if (const TkvSqlAggregate* a = BareAggregate(e); a != nullptr && a->function == agCount && !a->argument) {
          c.name = "COUNT(*)";
        } else {
          c.name = "$$UNNAMED";
        }
        query.columns.push_back(std::move(c));
      }
    }
  }
  for (const OutColumn& c : query.columns) {
    const TkvSqlFieldBinding* f = c.Field();
    if (f != nullptr && IsBlobType(f->field->type)) {
      // A bare BLOB field becomes a link to the base table's BLOB once BLOBs
      // are stored; until then such a result cannot be made.
      NotSupportedYet();
    }
    query.aggregate = query.aggregate || c.aggregate;
  }
  // GROUP BY or HAVING makes this an aggregate query even if no column holds an aggregate. Without
  // GROUP BY, HAVING then judges all rows as one group.
  if (select != nullptr && (!select->groupBy.empty() || select->having)) query.aggregate = true;
  if (select != nullptr && select->distinct) {
    // Refused at binding, before a row is read: Distinct sorts by these columns and compares their
    // values.
    for (const OutColumn& c : query.columns) {
      const TkvFieldType t = c.type.bareField ? c.type.bareField->field->type : c.type.fieldType;
      if (IsBlobType(t) || t == kvtByteArray) RaiseSqlError(kSqlTextDistinctType, {c.name});
    }
  }
  // A bare field or star column takes the exact type, units and decimals of its source, which lets
  // a copier fill it. A computed column takes the inferred type.
  for (const OutColumn& c : query.columns) {
    if (const TkvSqlFieldBinding* f = c.Field()) {
      query.defs.Add({c.name, f->field->type, f->field->units, f->field->decimals});
    } else {
      query.defs.Add({c.name, c.type.fieldType, c.type.units, c.type.decimals});
    }
  }
}

void TkvSqlExecutor::AddFromItem(TkvSqlScope& scope, const TkvSqlTableRef& ref,
                                 std::vector<std::unique_ptr<Item>>& items,
                                 std::vector<const TkvSqlCondExp*>& conditions) {
  AddOperand(scope, ref, true, items, conditions);
}

std::vector<std::size_t> TkvSqlExecutor::AddOperand(TkvSqlScope& scope, const TkvSqlTableRef& ref, bool flatten,
                                                    std::vector<std::unique_ptr<Item>>& items,
                                                    std::vector<const TkvSqlCondExp*>& conditions) {
  // Marks the end of the star list so that the columns this operand adds can be returned. With 2
  // present and an operand of 3, the result is the entries at 2, 3 and 4.
  const std::size_t before = scope.StarColumns().size();
  if (!ref.tableExp) {
    scope.AddTable(OpenNamed(ref, false));
  } else if (const TkvSqlJoinTableExp* join = BareJoin(ref)) {
    CheckJoinForm(*join);
    // flatten lets an inner join put its tables straight into this scope. The operands of an outer
    // join are added without it, so that each stays one table.
    if (flatten && IsInnerJoin(*join)) {
      AddJoin(scope, *join, items, conditions);
    } else {
      AddMaterializedJoin(scope, *join, items);
    }
  } else {
    AddDerived(scope, ref, items);
  }
  const std::vector<std::size_t>& star = scope.StarColumns();
  return std::vector<std::size_t>(star.begin() + static_cast<std::ptrdiff_t>(before), star.end());
}

std::vector<std::pair<std::size_t, std::size_t>> TkvSqlExecutor::CommonColumns(const TkvSqlScope& scope,
                                                                               const TkvSqlJoinTableExp& join,
                                                                               const std::vector<std::size_t>& left,
                                                                               const std::vector<std::size_t>& right) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  const auto& columns = scope.Columns();
  // The one column of a side with the name (npos: none).
  auto find = [&](const std::vector<std::size_t>& side, const std::string& name) {
    std::size_t found = std::string::npos;
    // The whole side is searched even after a match, because a second column with the name makes
    // the reference ambiguous and must raise an error.
    for (const std::size_t c : side) {
      if (!NamesEqual(columns[c].name, name)) continue;
      if (found != std::string::npos) RaiseSqlError(kSqlTextInvalidFieldReference, {name});
      found = c;
    }
    return found;
  };
  if (join.natural) {
    // NATURAL pairs the names both sides have, in the order of the left side. With ID, A on the
    // left as columns 0 and 1, and B, ID on the right as 2 and 3, the result is the pair (0, 3).
    // Without a common name there are no pairs, and so no equality.
    for (const std::size_t l : left) {
      const std::string& name = columns[l].name;
      const std::size_t r = find(right, name);
      if (r == std::string::npos) continue;
      bool known = false;
      for (const auto& p : pairs) known = known || NamesEqual(columns[p.first].name, name);
      if (known) RaiseSqlError(kSqlTextInvalidFieldReference, {name});
      // The name is looked up on the left as well, although l is known, so that a name occurring
      // twice there is refused just as it is on the right.
      pairs.emplace_back(find(left, name), r);
    }
  }
  // A USING name must be on both sides. The order of the list becomes the order of the pairs, and
  // with it that of the common columns under a star.
  for (const auto& item : join.usingItems) {
    const std::size_t l = find(left, item->columnName);
    if (l == std::string::npos) RaiseSqlError(kSqlTextUsingField, {item->columnName, OperandName(*join.left)});
    const std::size_t r = find(right, item->columnName);
    if (r == std::string::npos) RaiseSqlError(kSqlTextUsingField, {item->columnName, OperandName(*join.right)});
    pairs.emplace_back(l, r);
  }
  return pairs;
}

const TkvSqlCondExp* TkvSqlExecutor::Equality(const TkvSqlScope& scope, std::size_t left, std::size_t right) {
  // Builds the tree of left = right as if it stood in the statement, so a joiner takes it like an
  // ON condition. The two references are bound directly to the given columns, without a lookup by
  // name.
  auto condition = NewSqlNode<TkvSqlCondExp>(nullptr);
  auto term = NewSqlNode<TkvSqlCondTerm>(condition.get());
  auto factor = NewSqlNode<TkvSqlCondFactor>(term.get());
  factor->primary = NewSqlNode<TkvSqlCondPrimary>(factor.get());
  TkvSqlCondPrimary& p = *factor->primary;
  const TkvSqlScopeColumn& l = scope.Columns()[left];
  const TkvSqlScopeColumn& r = scope.Columns()[right];
  TkvSqlFieldRef* leftRef = nullptr;
  TkvSqlFieldRef* rightRef = nullptr;
  p.left = FieldExpression(&p, l.qualifier, l.name, leftRef);
  p.relOp = roEqual;
  p.right = FieldExpression(&p, r.qualifier, r.name, rightRef);
  bindings_.Set(*leftRef, scope.ColumnBinding(left));
  bindings_.Set(*rightRef, scope.ColumnBinding(right));
  term->factors.push_back(std::move(factor));
  condition->terms.push_back(std::move(term));
  // The condition lists hold raw pointers, so this list owns the tree and must keep it for as long
  // as the queries that use it run.
  madeConditions_.push_back(std::move(condition));
  return madeConditions_.back().get();
}

// An inner or cross join becomes tables of the level: its equalities and
// ON condition join the level's condition, its common columns take the
// left side's values.
void TkvSqlExecutor::AddJoin(TkvSqlScope& scope, const TkvSqlJoinTableExp& join,
                             std::vector<std::unique_ptr<Item>>& items,
                             std::vector<const TkvSqlCondExp*>& conditions) {
  CheckJoinForm(join);
  const std::size_t starStart = scope.StarColumns().size();
  const std::vector<std::size_t> left = AddOperand(scope, *join.left, true, items, conditions);
  const std::vector<std::size_t> right = AddOperand(scope, *join.right, true, items, conditions);
  const auto common = CommonColumns(scope, join, left, right);
  std::vector<std::size_t> star;
  std::set<std::size_t> merged;
  for (const auto& [l, r] : common) {
    // A copy, because AddCommonColumn adds to the very list this element lives in, and a reference
    // might not survive that.
    const TkvSqlScopeColumn source = scope.Columns()[l];
    const std::size_t pair[] = {l, r};
    scope.AddCommonColumn(source.name, source.table, source.field, pair);
    star.push_back(scope.Columns().size() - 1);
    merged.insert(l);
    merged.insert(r);
    conditions.push_back(Equality(scope, l, r));
  }
  for (const std::size_t c : left) {
    if (merged.count(c) == 0) star.push_back(c);
  }
  for (const std::size_t c : right) {
    if (merged.count(c) == 0) star.push_back(c);
  }
  // Replaces what the operands put on the star list by the joined order: common columns, rest of
  // the left, rest of the right. For A(ID, X) JOIN B(ID, Y) USING (ID) in an empty scope, the
  // columns are 0 to 3, the common one is 4, and the star list becomes 4, 1, 3.
  scope.StarColumns().resize(starStart);
  scope.StarColumns().insert(scope.StarColumns().end(), star.begin(), star.end());
  if (join.on) {
    // Bound after both operands have entered the scope, so that ON can name columns of either
    // side.
    BindExpressions(scope, *join.on);
    CheckLikeFields(*join.on, scope);
    conditions.push_back(join.on.get());
  }
}

// A join computed into a work table: an outer join over its two operands,
// or an inner join that must be one table (an operand of an outer join).
void TkvSqlExecutor::AddMaterializedJoin(TkvSqlScope& scope, const TkvSqlJoinTableExp& join,
                                         std::vector<std::unique_ptr<Item>>& items) {
  CheckJoinForm(join);
  auto item = std::make_unique<Item>();
  item->label = "join " + std::to_string(++joinCount_);
  // The join has a scope with just its own tables. The parent is that of the surrounding scope, so
  // ON may refer to an enclosing query but does not find the other tables of the same FROM list.
  item->scope = std::make_unique<TkvSqlScope>(bindings_, scope.Parent(), &scope);
  TkvSqlScope& inner = *item->scope;
  std::vector<std::pair<std::size_t, std::size_t>> common;
  if (IsInnerJoin(join)) {
    AddJoin(inner, join, item->items, item->conditions);
  } else {
    item->kind = join.joinType == jtLeft ? TkvSqlJoinKind::Left
                 : join.joinType == jtRight ? TkvSqlJoinKind::Right
                                            : TkvSqlJoinKind::Full;
    // Not flattened, so each operand enters as one table and the inner scope holds exactly two,
    // left then right.
    const std::vector<std::size_t> left = AddOperand(inner, *join.left, false, item->items, item->conditions);
    const std::vector<std::size_t> right = AddOperand(inner, *join.right, false, item->items, item->conditions);
    common = CommonColumns(inner, join, left, right);
    // The equalities belong to the join's own condition, not to the level's. In an outer join they
    // decide which rows match; as a filter on the level they would remove the unmatched rows the
    // join has to keep.
    for (const auto& [l, r] : common) item->conditions.push_back(Equality(inner, l, r));
    if (join.on) {
      BindExpressions(inner, *join.on);
      CheckLikeFields(*join.on, inner);
      item->conditions.push_back(join.on.get());
    }
  }
  // The work table: the common columns of an outer join first, then every
  // column of the join's tables.
  std::vector<TkvSqlScopeColumn> columns;
  std::vector<std::size_t> star;
  std::map<std::size_t, std::size_t> at;  // inner column -> work table column
  std::set<std::size_t> merged;
  for (const auto& [l, r] : common) {
    // The common column must come from the side whose rows are all kept: the right one for RIGHT,
    // the left one for LEFT. In a FULL join a row may lack either side, so both are recorded.
    const std::size_t source = item->kind == TkvSqlJoinKind::Right ? r : l;
    const std::size_t other = item->kind == TkvSqlJoinKind::Right ? l : r;
    const TkvSqlFieldBinding b = inner.ColumnBinding(source);
    Item::Source s{b.table, b.field->number, -1, -1};
    TkvSqlFieldDef def = DefOf(b, item->defs.Count());
    if (item->kind == TkvSqlJoinKind::Full) {
      const TkvSqlFieldBinding o = inner.ColumnBinding(other);
      s.otherTable = o.table;
      s.otherField = o.field->number;
      def = CoalesceDef(*b.field, *o.field, item->defs.Count());
    }
    const std::size_t column = item->defs.Add(def);
    item->sources.push_back(s);
    star.push_back(columns.size());
    columns.push_back({"", inner.Columns()[l].name, -1, static_cast<std::int32_t>(column), false});
    merged.insert(l);
    merged.insert(r);
  }
  // For A(ID, X) LEFT JOIN B(ID, Y) USING (ID) the work table holds 0 common ID, 1 A.ID, 2 X, 3
  // B.ID and 4 Y. The two merged IDs are marked for qualified use, so plain ID means column 0, and
  // the star list comes out as 0, 2, 4.
  for (std::size_t c = 0; c < inner.Columns().size(); ++c) {
    const TkvSqlScopeColumn& ic = inner.Columns()[c];
    const TkvSqlFieldBinding b = inner.ColumnBinding(c);
    const std::size_t column = item->defs.Add(DefOf(b, item->defs.Count()));
    item->sources.push_back({b.table, b.field->number, -1, -1});
    at[c] = columns.size();
    columns.push_back({ic.qualifier, ic.name, -1, static_cast<std::int32_t>(column),
                       ic.qualifiedOnly || merged.count(c) != 0});
  }
  for (const std::size_t c : inner.StarColumns()) {
    if (merged.count(c) == 0) star.push_back(at.at(c));
  }
  item->table = database_.CreateTable(item->defs, false);
  item->table->SetAlias(item->label);
  for (const Item::Source& s : item->sources) {
    // Copier i writes field i, so the number of copiers made so far is the next target.
    const std::int32_t target = static_cast<std::int32_t>(item->copiers.size());
    const TkvDataDictionary& from = inner.Tables()[static_cast<std::size_t>(s.table)]->Layout();
    // COALESCE goes by values, the rest by copies.
    item->copiers.push_back(s.otherTable >= 0 ? TKVFieldCopier()
                                              : TKVFieldCopier(from, s.field, s.table, item->table->Layout(), target));
  }
  // The star list is passed on separately, because the work table has more columns than a star
  // should show.
  scope.AddTable(*item->table, std::move(columns), &star);
  items.push_back(std::move(item));
}

// A table expression in a FROM list with a name (its alias, else
// "$$UNNAMED" and a number) and its columns (its column list, else its
// query's names).
void TkvSqlExecutor::AddDerived(TkvSqlScope& scope, const TkvSqlTableRef& ref,
                                std::vector<std::unique_ptr<Item>>& items) {
  auto item = std::make_unique<Item>();
  item->label = "derived " + std::to_string(++derivedCount_);
  const std::string name = ref.alias.empty() ? "$$UNNAMED" + std::to_string(++unnamed_) : ref.alias;
  // The parent is that of the surrounding scope, so the query does not see its neighbours in the
  // FROM list. It is bound before its own table enters the scope, and thus cannot refer to itself
  // either.
  item->query = BindTableExp(*ref.tableExp, scope.Parent(), &scope, item->label);
  const Query& q = *item->query;
  // A column list has to name each column: X (A, B) over a query of three columns is refused.
  if (!ref.columns.empty() && ref.columns.size() != q.columns.size()) {
    RaiseSqlError(kSqlTextDerivedColumns, {name, static_cast<std::int64_t>(ref.columns.size()),
                                           static_cast<std::int64_t>(q.columns.size())});
  }
  std::vector<TkvSqlScopeColumn> columns;
  for (std::size_t i = 0; i < q.columns.size(); ++i) {
    const TkvSqlFieldDef& d = q.defs.Defs()[i];
    // Same types in the same order as the query's own result, which is what allows Fill to take
    // over that result's cursor.
    item->defs.Add({"C" + std::to_string(i + 1), d.type, d.units, d.decimals});
    const std::string& column = ref.columns.empty() ? q.columns[i].name : ref.columns[i]->columnName;
    columns.push_back({name, column, -1, static_cast<std::int32_t>(i), false});
  }
  item->table = database_.CreateTable(item->defs, false);
  item->table->SetAlias(name);
  scope.AddTable(*item->table, std::move(columns));
  items.push_back(std::move(item));
}

// ---- Running ----------------------------------------------------------------------------

TkvSqlJoiner& TkvSqlExecutor::JoinerOf(Query& query) {
  // Made at the first run and used again by later ones, for example of a sub-query that is
  // computed for each outer row. The conditions are therefore added once.
  if (!query.joiner) {
    query.joiner = std::make_unique<TkvSqlJoiner>(database_, *query.scope, evaluator_, execution_);
    for (const TkvSqlCondExp* c : query.conditions) query.joiner->AddCondition(c);
    query.joiner->SetUseIndexes(useIndexes_);
    query.joiner->SetLabel(query.label);
  }
  return *query.joiner;
}

std::unique_ptr<TKVSqlTableProxy> TkvSqlExecutor::Run(Query& query, bool resultSet, TkvSqlRowContext* outer) {
  // The items come first, because the joiner and the COUNT(*) shortcut read them as ordinary
  // tables. outer is the row of the enclosing query, or null for the outermost one.
  for (const auto& item : query.items) Fill(*item, outer);
  if (query.values != nullptr) return RunValues(query, resultSet, outer);
  std::unique_ptr<TKVSqlTableProxy> result =
      query.aggregate ? AggregateSelect(query, resultSet, outer) : PlainSelect(query, resultSet, outer);
  // DISTINCT goes before ORDER BY: it sorts by keys of its own and writes a new table, so an order
  // made earlier would be lost.
  if (query.select != nullptr && query.select->distinct) result = Distinct(std::move(result), resultSet);
  if (query.select != nullptr && !query.select->orderBy.empty()) OrderBy(*result, *query.select, query.columns);
  return result;
}

// Computes a FROM item into its work table: once per execution, or again
// for each run of its level when it refers to an enclosing query.
void TkvSqlExecutor::Fill(Item& item, TkvSqlRowContext* outer) {
  if (item.filled && !item.Correlated()) return;
  if (item.query) {
    std::unique_ptr<TKVSqlTableProxy> rows = Run(*item.query, false, outer);
    // The proxy stays the same object and takes over the new rows' cursor. The scope and the
    // copiers were built on this object, so putting another in its place would leave them
    // referring to a destroyed one.
    item.table->TakeCursor(*rows);
    item.filled = true;
    return;
  }
  // The join reads its nested items as tables, so they have to be current first. Each of them
  // decides by the same test whether its rows still hold.
  for (const auto& sub : item.items) Fill(*sub, outer);
  // The sink appends, so the rows of an earlier run have to go. The cursor of an empty table with
  // the same fields takes their place.
  if (item.filled) {
    std::unique_ptr<TKVSqlTableProxy> fresh = database_.CreateTable(item.defs, false);
    item.table->TakeCursor(*fresh);
  }
  if (!item.joiner) {
    item.joiner = std::make_unique<TkvSqlJoiner>(database_, *item.scope, evaluator_, execution_);
    for (const TkvSqlCondExp* c : item.conditions) item.joiner->AddCondition(c);
    item.joiner->SetKind(item.kind);
    item.joiner->SetUseIndexes(useIndexes_);
    item.joiner->SetLabel(item.label);
  }
  const TkvSqlScope& scope = *item.scope;
  RecordSink sink(*item.table);
  item.joiner->Run(
      [&](TkvSqlScanRow& row, std::span<const std::span<const std::byte>>) {
        std::span<std::byte> record = sink.Next();
        for (std::size_t i = 0; i < item.sources.size(); ++i) {
          const Item::Source& s = item.sources[i];
          const std::span<const std::byte> from = row.Record(static_cast<std::size_t>(s.table));
          if (s.otherTable < 0) {
            item.copiers[i].Copy(from, record);
            continue;
          }
          const TkvDataDictionary& layout = scope.Tables()[static_cast<std::size_t>(s.table)]->Layout();
          TkvSqlValue v = LoadFieldValue(layout.Field(s.field), from, layout);
          // The common column of a FULL join: if the first side's field is null, the other side's
          // value is taken, so a row with only the right-hand ID 7 still shows 7. The value is
          // stored by conversion, as CoalesceDef may have chosen a type different from both.
          if (v.IsNull()) {
            const TkvDataDictionary& other = scope.Tables()[static_cast<std::size_t>(s.otherTable)]->Layout();
            v = LoadFieldValue(other.Field(s.otherField), row.Record(static_cast<std::size_t>(s.otherTable)), other);
          }
          StoreOrRaise(v, item.table->Layout(), static_cast<std::int32_t>(i), record);
        }
        sink.Commit();
      },
      outer);
  sink.Flush();
  item.filled = true;
}

std::unique_ptr<TKVSqlTableProxy> TkvSqlExecutor::RunValues(Query& query, bool resultSet, TkvSqlRowContext* outer) {
  std::unique_ptr<TKVSqlTableProxy> result = database_.CreateTable(query.defs, resultSet);
  RecordSink sink(*result);
  std::span<std::byte> record = sink.Next();
  // The values have no table behind them, so they are evaluated for a row without fields.
  // References that resolved in an enclosing query are answered through outer.
  TkvSqlNoRow none(&bindings_, outer);
  for (std::size_t i = 0; i < query.columns.size(); ++i) {
    if (query.columns[i].expression == nullptr) continue;
    StoreOrRaise(evaluator_.Value(*query.columns[i].expression, none), result->Layout(), static_cast<std::int32_t>(i),
                 record);
  }
  sink.Flush();
  return result;
}

std::unique_ptr<TKVSqlTableProxy> TkvSqlExecutor::PlainSelect(Query& query, bool resultSet, TkvSqlRowContext* outer) {
  std::unique_ptr<TKVSqlTableProxy> result = database_.CreateTable(query.defs, resultSet);
  const TkvDataDictionary& target = result->Layout();
  // Made anew for each run, since they refer to the layout of this run's result table.
  std::vector<TKVFieldCopier> copiers;
  for (std::size_t i = 0; i < query.columns.size(); ++i) {
    const TkvSqlFieldBinding* f = query.columns[i].Field();
    // A field of an enclosing query is a value here, not a copy.
    const bool local = f != nullptr && f->scope == query.scope.get();
    copiers.push_back(local ? TKVFieldCopier(*f->layout, f->field->number, f->table, target, static_cast<std::int32_t>(i))
                            : TKVFieldCopier());
  }
  RecordSink sink(*result);
  // The joiner calls back for each row that meets the conditions. Each makes one record, copied or
  // computed column by column, in the order in which the joiner finds the rows.
  JoinerOf(query).Run(
      [&](TkvSqlScanRow& row, std::span<const std::span<const std::byte>>) {
        std::span<std::byte> record = sink.Next();
        for (std::size_t i = 0; i < query.columns.size(); ++i) {
          if (copiers[i].Active()) {
            copiers[i].Copy(row.Record(static_cast<std::size_t>(copiers[i].SourceTable())), record);
          } else if (query.columns[i].expression != nullptr) {
            StoreOrRaise(evaluator_.Value(*query.columns[i].expression, row), target, static_cast<std::int32_t>(i),
                         record);
          }
        }
        sink.Commit();
      },
      outer);
  sink.Flush();
  return result;
}

namespace {

// The running value of one aggregate over a group.
struct Accumulator {
  // The order of the DISTINCT set. Two values that compare as 0 are one value to it.
  struct Less {
    bool operator()(const TkvSqlValue& a, const TkvSqlValue& b) const { return CompareValues(a, b) < 0; }
  };
  const TkvSqlAggregate* aggregate = nullptr;
  std::int64_t count = 0;
  bool any = false;
  TkvSqlValue best;
  // Tells which of the two running sums is the answer. integerTotal is exact but ends with the
  // first value that is not an integer; total follows along in floating point from the start.
  bool integerSum = true;
  std::int64_t integerTotal = 0;
  double total = 0;
  std::set<TkvSqlValue, Less> seen;

  void Reset() {
    count = 0;
    any = false;
    best = {};
    integerSum = true;
    integerTotal = 0;
    total = 0;
    seen.clear();
  }

  void Add(const TkvSqlValue& v) {
    // COUNT(*) counts rows, not values, so it returns before the null test; it is called with a
    // null value.
    if (aggregate->function == agCount && !aggregate->argument) {
      ++count;
      return;
    }
    // Nulls take no part: AVG over 2, null, 4 has a count of 2 and gives 6 / 2 = 3. With DISTINCT,
    // a value already in seen is dropped before it is counted.
    if (v.IsNull()) return;
    if (aggregate->distinct && !seen.insert(v).second) return;
    ++count;
    switch (aggregate->function) {
      case agCount: break;
      case agMin:
        if (!any || CompareValues(v, best) < 0) best = v;
        break;
      case agMax:
        if (!any || CompareValues(v, best) > 0) best = v;
        break;
      case agSum:
      case agAvg:
        if (!v.IsNumeric()) RaiseOperandMismatch();
        // For 1, 2, 2.5 the third value clears the flag: integerTotal stays at 3, while total,
        // which received all three, gives 5.5. An integer after that goes to total alone. A sum
        // that leaves the 64-bit range raises an error and does not wrap.
        if (v.kind == TkvSqlKind::Integer && integerSum) {
          if (__builtin_add_overflow(integerTotal, v.integer, &integerTotal)) RaiseSqlError(kSqlTextIntegerOverflow);
        } else {
          integerSum = false;
        }
        total += v.AsDouble();
        break;
    }
    any = true;
  }

  TkvSqlValue Result() const {
    // When no value was added, COUNT gives 0 and the other functions give null.
    switch (aggregate->function) {
      case agCount: return TkvSqlValue::Int(count);
      case agMin:
      case agMax: return any ? best : TkvSqlValue::Null();
      case agSum:
        if (!any) return TkvSqlValue::Null();
        return integerSum ? TkvSqlValue::Int(integerTotal) : TkvSqlValue::Float(total);
      case agAvg: return any ? TkvSqlValue::Float(total / static_cast<double>(count)) : TkvSqlValue::Null();
    }
    return {};
  }
};

// A group's row: its group values and its aggregates.
class GroupRow final : public TkvSqlRowContext {
 public:
  // Keeps references only, so it has to be used while the group's values and accumulators are
  // still those of the finished group.
  GroupRow(const TkvSqlScope& scope, const std::vector<TkvSqlFieldBinding>& groups, const std::vector<TkvSqlValue>& values,
           const std::map<const TkvSqlAggregate*, std::size_t>& aggregates, const std::vector<Accumulator>& accumulators,
           TkvSqlRowContext* outer)
      : TkvSqlRowContext(outer),
        scope_(scope),
        groups_(groups),
        values_(values),
        aggregates_(aggregates),
        accumulators_(accumulators) {}
  TkvSqlValue Field(const TkvSqlFieldRef& ref) override {
    const TkvSqlFieldBinding* b = scope_.Find(ref);
    if (b == nullptr) RaiseSqlError(kSqlTextNonAggregateGroupBy, {ref.fieldName});
    // A field of an enclosing query is no part of this group and is asked of the outer row. A
    // field of this scope has to be a GROUP BY field, since only those have one value for the
    // whole group.
    if (b->scope != &scope_) return TkvSqlRowContext::BoundField(*b);
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      if (SameBinding(groups_[i], *b)) return values_[i];
    }
    RaiseSqlError(kSqlTextNonAggregateGroupBy, {ref.fieldName});
  }
  TkvSqlValue BoundField(const TkvSqlFieldBinding& binding) override {
    if (binding.scope != &scope_) return TkvSqlRowContext::BoundField(binding);
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      if (SameBinding(groups_[i], binding)) return values_[i];
    }
    RaiseSqlError(kSqlTextNonAggregateGroupBy, {binding.field->name});
  }
  TkvSqlValue Aggregate(const TkvSqlAggregate& aggregate) override {
    // Found by the node's address, so this answers the aggregates that AggregateSelect collected
    // from the selection. Those in HAVING are other nodes and are answered by HavingRow.
    return accumulators_[aggregates_.at(&aggregate)].Result();
  }

 private:
  const TkvSqlScope& scope_;
  const std::vector<TkvSqlFieldBinding>& groups_;
  const std::vector<TkvSqlValue>& values_;
  const std::map<const TkvSqlAggregate*, std::size_t>& aggregates_;
  const std::vector<Accumulator>& accumulators_;
};

// The row HAVING sees: the result row, by column name or by the aggregate a
// column is; its sub-queries see the group.
class HavingRow final : public TkvSqlRowContext {
 public:
  HavingRow(const std::vector<std::string>& names, const std::map<std::string, std::size_t>& aggregateColumns,
            const std::vector<TkvSqlValue>& values, GroupRow& group)
      : TkvSqlRowContext(&group), names_(names), aggregateColumns_(aggregateColumns), values_(values) {}
  TkvSqlValue Field(const TkvSqlFieldRef& ref) override {
    // A table name before the field is not looked at, and the first column with a matching name
    // wins.
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (NamesEqual(names_[i], ref.fieldName)) return values_[i];
    }
    RaiseSqlError(kSqlTextHavingMatch);
  }
  TkvSqlValue Aggregate(const TkvSqlAggregate& aggregate) override {
    // Matched by SQL text, because the aggregate in HAVING is another node than the one in the
    // selection: HAVING COUNT(*) > 1 reads the value of the column that is COUNT(*).
    auto found = aggregateColumns_.find(aggregate.AsSql());
    if (found == aggregateColumns_.end()) RaiseSqlError(kSqlTextHavingMatch);
    return values_[found->second];
  }

 private:
  const std::vector<std::string>& names_;
  const std::map<std::string, std::size_t>& aggregateColumns_;
  const std::vector<TkvSqlValue>& values_;
};

}  // namespace

std::unique_ptr<TKVSqlTableProxy> TkvSqlExecutor::AggregateSelect(Query& query, bool resultSet,
                                                                 TkvSqlRowContext* outer) {
  TkvSqlScope& scope = *query.scope;
  std::vector<OutColumn>& columns = query.columns;
  // Set whenever this method is called: BindQuery raises the aggregate flag for a SELECT alone.
  const TkvSqlSELECT& select = *query.select;

  // The fast path: COUNT(*) alone over one table, nothing else asked.
  if (query.conditions.empty() && scope.Tables().size() == 1 && select.groupBy.empty() && !select.having &&
      columns.size() == 1 && columns[0].expression) {
    // The table's own record count answers without a row being read. Run has already filled work
    // tables, so this holds for a derived table as well. With a condition, or a join of several
    // tables, the rows must be counted one by one.
    const TkvSqlAggregate* a = BareAggregate(*columns[0].expression);
    if (a != nullptr && a->function == agCount && !a->argument && !a->distinct) {
      const std::uint32_t count = scope.Tables()[0]->RecordCount();
      TkvSqlFieldDefList defs;
      defs.Add({columns[0].name, kvtInt32, 0, 0});
      std::unique_ptr<TKVSqlTableProxy> result = database_.CreateTable(defs, resultSet);
      RecordSink sink(*result);
      StoreOrRaise(TkvSqlValue::Int(count), result->Layout(), 0, sink.Next());
      sink.Flush();
      return result;
    }
  }

  // Group columns, then the checks of the selection.
  std::vector<TkvSqlFieldBinding> groups;
  for (const auto& g : select.groupBy) groups.push_back(scope.Resolve(g->tableName, g->columnName));
  bool seenAggregate = false;
  // A column without an aggregate has to be a bare GROUP BY field and has to stand before the
  // aggregates. With GROUP BY CITY, the list CITY, COUNT(*) passes, COUNT(*), CITY is refused for
  // its order, and a constant is refused as not grouped.
  for (const OutColumn& c : columns) {
    if (c.aggregate) {
      seenAggregate = true;
      continue;
    }
    const TkvSqlFieldBinding* f = c.Field();
    const std::string name = c.expression ? ColumnText(*c.expression) : c.name;
    bool grouped = false;
    for (const TkvSqlFieldBinding& g : groups) grouped = grouped || (f != nullptr && SameBinding(g, *f));
    if (!grouped) RaiseSqlError(kSqlTextNonAggregateGroupBy, {name});
    if (seenAggregate) RaiseSqlError(kSqlTextNonAggregateBefore, {name});
  }
  std::vector<const TkvSqlAggregate*> aggregates;
  // The index of an aggregate is shared by aggregates, argumentColumn, argumentCopier and
  // accumulators; this map gives it for a node.
  std::map<const TkvSqlAggregate*, std::size_t> aggregateIndex;
  for (const OutColumn& c : columns) {
    if (!c.aggregate) continue;
    ForEachNodeOutsideSubQueries(*c.expression, [&](const TkvSqlNode& n) {
      const auto* a = dynamic_cast<const TkvSqlAggregate*>(&n);
      if (a == nullptr) return;
      if ((a->function == agSum || a->function == agAvg) && a->argument) {
        const TkvSqlColumnType t = InferColumnType(*a->argument, scope, execution_);
        // An inferred kind of Null is let through, as it does not rule out a number.
        // Accumulator::Add tests the actual values again.
        if (t.kind != TkvSqlKind::Integer && t.kind != TkvSqlKind::Float && t.kind != TkvSqlKind::Null) {
          RaiseSqlError(kSqlTextNumericAggregate, {a->function == agSum ? "SUM" : "AVG"});
        }
      }
      aggregateIndex.emplace(a, aggregates.size());
      aggregates.push_back(a);
    });
  }
  // HAVING sees the result columns: by name, or by the aggregate a column
  // is made of.
  std::map<std::string, std::size_t> aggregateColumns;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names.push_back(columns[i].name);
    if (columns[i].expression != nullptr) {
      // If two columns are the same aggregate, emplace keeps the first, which holds the same
      // value.
      if (const TkvSqlAggregate* a = BareAggregate(*columns[i].expression)) aggregateColumns.emplace(a->AsSql(), i);
    }
  }
  if (select.having) {
    CheckHaving(*select.having);
    // Field references inside an aggregate belong to that aggregate.
    std::set<const TkvSqlNode*> insideAggregates;
    ForEachNodeOutsideSubQueries(*select.having, [&](const TkvSqlNode& n) {
      if (dynamic_cast<const TkvSqlAggregate*>(&n) == nullptr) return;
      // In HAVING SUM(A) > 10, A need not be an output column; SUM(A) as a whole has to be one.
      ForEachNodeOutsideSubQueries(n, [&](const TkvSqlNode& inner) {
        if (&inner != &n) insideAggregates.insert(&inner);
      });
    });
    // Checked before a row is read, so that a HAVING that matches no column is refused even when
    // the tables are empty.
    ForEachNodeOutsideSubQueries(*select.having, [&](const TkvSqlNode& n) {
      if (insideAggregates.count(&n) != 0) return;
      if (const auto* a = dynamic_cast<const TkvSqlAggregate*>(&n)) {
        if (aggregateColumns.find(a->AsSql()) == aggregateColumns.end()) RaiseSqlError(kSqlTextHavingMatch);
      } else if (const auto* ref = dynamic_cast<const TkvSqlFieldRef*>(&n)) {
        bool found = false;
        for (const std::string& name : names) found = found || NamesEqual(name, ref->fieldName);
        if (!found) RaiseSqlError(kSqlTextHavingMatch);
      }
    });
  }

  // The intermediate table: group columns, then one column per aggregate
  // argument.
  TkvSqlFieldDefList middleDefs;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const TkvFieldDesc& f = *groups[i].field;
    if (IsBlobType(f.type)) NotSupportedYet();
    middleDefs.Add({"G" + std::to_string(i), f.type, f.units, f.decimals});
  }
  // -1 marks an aggregate without an argument, COUNT(*), which stores nothing in the intermediate
  // table.
  std::vector<std::int32_t> argumentColumn(aggregates.size(), -1);
  std::vector<TKVFieldCopier> argumentCopier(aggregates.size());
  for (std::size_t i = 0; i < aggregates.size(); ++i) {
    if (!aggregates[i]->argument) continue;
    const TkvSqlColumnType t = InferColumnType(*aggregates[i]->argument, scope, execution_);
    if (t.bareField != nullptr) {
      const TkvFieldDesc& f = *t.bareField->field;
      if (IsBlobType(f.type)) RaiseOperandMismatch();
      argumentColumn[i] = static_cast<std::int32_t>(middleDefs.Add({"A" + std::to_string(i), f.type, f.units, f.decimals}));
    } else {
      argumentColumn[i] = static_cast<std::int32_t>(
          middleDefs.Add({"A" + std::to_string(i), t.fieldType, t.units, t.decimals}));
    }
  }
  // A COUNT(*) with a condition and no groups has neither group columns nor arguments, yet each
  // row has to leave a record to be counted. This column exists to give that record a layout.
  if (middleDefs.Count() == 0) middleDefs.Add({"ONE", kvtBoolean, 0, 0});
  std::unique_ptr<TKVSqlTableProxy> middle = database_.CreateTable(middleDefs, false);
  const TkvDataDictionary& middleLayout = middle->Layout();
  std::vector<TKVFieldCopier> groupCopier;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groupCopier.emplace_back(*groups[i].layout, groups[i].field->number, groups[i].table, middleLayout,
                             static_cast<std::int32_t>(i));
  }
  for (std::size_t i = 0; i < aggregates.size(); ++i) {
    if (argumentColumn[i] < 0) continue;
    if (const TkvSqlFieldRef* ref = BareFieldRef(*aggregates[i]->argument)) {
      const TkvSqlFieldBinding* b = scope.Find(*ref);
      if (b != nullptr && b->scope == &scope) {
        argumentCopier[i] = TKVFieldCopier(*b->layout, b->field->number, b->table, middleLayout, argumentColumn[i]);
      }
    }
  }
  {
    // The block ends the sink's life before the sort. The Flush inside matters: records still in
    // the buffer would miss both the sort and the pass below.
    RecordSink sink(*middle);
    JoinerOf(query).Run(
        [&](TkvSqlScanRow& row, std::span<const std::span<const std::byte>>) {
          std::span<std::byte> record = sink.Next();
          for (const TKVFieldCopier& copier : groupCopier) {
            copier.Copy(row.Record(static_cast<std::size_t>(copier.SourceTable())), record);
          }
          for (std::size_t i = 0; i < aggregates.size(); ++i) {
            if (argumentColumn[i] < 0) continue;
            if (argumentCopier[i].Active()) {
              argumentCopier[i].Copy(row.Record(static_cast<std::size_t>(argumentCopier[i].SourceTable())), record);
            } else {
              StoreOrRaise(evaluator_.Value(*aggregates[i]->argument, row), middleLayout, argumentColumn[i], record);
            }
          }
          sink.Commit();
        },
        outer);
    sink.Flush();
  }
  if (!groups.empty()) {
    std::vector<TkvSqlSortField> sortFields;
    for (std::size_t i = 0; i < groups.size() && i < kMaxSortFields; ++i) {
      sortFields.push_back({static_cast<std::uint32_t>(i), 0});
    }
    CheckSqlCode(database_.Host().SortRecords(database_.Caller(), middle->CursorId(), sortFields));
  }

  // The result table.
  std::unique_ptr<TKVSqlTableProxy> result = database_.CreateTable(query.defs, resultSet);
  const TkvDataDictionary& target = result->Layout();
  RecordSink sink(*result);

  std::vector<Accumulator> accumulators(aggregates.size());
  for (std::size_t i = 0; i < aggregates.size(); ++i) accumulators[i].aggregate = aggregates[i];
  std::vector<TkvSqlValue> groupValues(groups.size());
  std::vector<TkvSqlValue> rowValues(columns.size());
  bool open = false;
  // Turns the finished group into an output row, lets HAVING judge it and stores it. It reads
  // groupValues and accumulators, so it has to run before either moves on to the next group.
  auto finish = [&] {
    GroupRow group(scope, groups, groupValues, aggregateIndex, accumulators, outer);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const OutColumn& c = columns[i];
      // A plain column is one of the GROUP BY fields, as checked above, so its value is taken
      // over. The other columns are evaluated with the group as their row, which supplies their
      // aggregates.
      if (c.expression == nullptr || (c.type.bareField != nullptr && c.type.bareField->scope == &scope)) {
        const TkvSqlFieldBinding* f = c.Field();
        for (std::size_t g = 0; g < groups.size(); ++g) {
          if (SameBinding(groups[g], *f)) rowValues[i] = groupValues[g];
        }
      } else {
        rowValues[i] = evaluator_.Value(*c.expression, group);
      }
    }
    if (select.having) {
      HavingRow having(names, aggregateColumns, rowValues, group);
      // A truth of Unknown, as from a comparison with null, drops the group just as False does.
      if (evaluator_.Truth(*select.having, having) != TkvTruth::True) return;
    }
    std::span<std::byte> record = sink.Next();
    for (std::size_t i = 0; i < columns.size(); ++i) StoreOrRaise(rowValues[i], target, static_cast<std::int32_t>(i), record);
    sink.Commit();
  };
  std::vector<TkvSqlValue> values(groups.size());
  ForEachRecord(*middle, [&](std::span<const std::byte> record) {
    execution_.CountVisit();
    // A group is a run of neighbouring records with the same group values. open is false at first,
    // so the first record starts a group. For the values A, A, B the second record stays in the
    // group, the third finishes A with a count of 2, and the call after the loop finishes B.
    // Without GROUP BY, all records form one group.
    bool same = open;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      values[g] = ColumnValue(*middle, record, g);
      same = same && SameForGrouping(values[g], groupValues[g]);
    }
    if (!same) {
      // groupValues still hold the finished group's values.
      if (open) finish();
      groupValues.swap(values);
      for (Accumulator& a : accumulators) a.Reset();
      open = true;
    }
    for (std::size_t i = 0; i < aggregates.size(); ++i) {
      const TkvSqlValue v = argumentColumn[i] >= 0 ? ColumnValue(*middle, record, static_cast<std::size_t>(argumentColumn[i]))
                                                   : TkvSqlValue::Null();
      accumulators[i].Add(v);
    }
  });
  // Finishes the last group. Without GROUP BY there is a row even for empty input, with COUNT 0
  // and SUM null; with GROUP BY, empty input gives no row.
  if (open || groups.empty()) finish();
  sink.Flush();
  return result;
}

std::unique_ptr<TKVSqlTableProxy> TkvSqlExecutor::Distinct(std::unique_ptr<TKVSqlTableProxy> table, bool resultSet) {
  const TkvDataDictionary& layout = table->Layout();
  const std::size_t count = static_cast<std::size_t>(layout.FieldCount());
  std::vector<TkvSqlSortField> fields;
  for (std::size_t i = 0; i < count && i < kMaxSortFields; ++i) fields.push_back({static_cast<std::uint32_t>(i), 0});
  CheckSqlCode(database_.Host().SortRecords(database_.Caller(), table->CursorId(), fields));
  // The same fields in the same order give the same record layout, so that a kept record can be
  // copied below as raw bytes.
  TkvSqlFieldDefList defs;
  for (const TkvFieldDesc& f : layout.Fields()) defs.Add({f.name, f.type, f.units, f.decimals});
  std::unique_ptr<TKVSqlTableProxy> unique = database_.CreateTable(defs, resultSet);
  RecordSink sink(*unique);
  // Rows equal on the sorted columns lie together; past 16 columns the
  // rest is compared with every row kept from the same run.
  std::vector<std::vector<TkvSqlValue>> run;
  auto same = [&](const std::vector<TkvSqlValue>& a, const std::vector<TkvSqlValue>& b, std::size_t upTo) {
    for (std::size_t i = 0; i < upTo; ++i) {
      if (!SameForGrouping(a[i], b[i])) return false;
    }
    return true;
  };
  ForEachRecord(*table, [&](std::span<const std::byte> record) {
    std::vector<TkvSqlValue> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = ColumnValue(*table, record, i);
    // Up to 16 columns, a run holds a single row, and a record equal to it is dropped. With more,
    // rows that agree on the first 16 but differ later collect in run until one of the first 16
    // changes.
    if (!run.empty() && !same(run.front(), values, std::min(count, kMaxSortFields))) run.clear();
    for (const auto& kept : run) {
      if (same(kept, values, count)) return;
    }
    run.push_back(std::move(values));
    std::span<std::byte> out = sink.Next();
    std::memcpy(out.data(), record.data(), record.size());
    sink.Commit();
  });
  sink.Flush();
  return unique;
}

void TkvSqlExecutor::OrderBy(TKVSqlTableProxy& table, const TkvSqlSELECT& select,
                             const std::vector<OutColumn>& columns) {
  std::vector<TkvSqlSortField> fields;
  for (const auto& item : select.orderBy) {
    std::int64_t column = -1;
    std::string text;
    if (item->column) {
      text = item->column->tableName.empty() ? item->column->columnName
                                             : item->column->tableName + "." + item->column->columnName;
      // The name is searched among the output columns and the first match wins. A table name
      // before it serves only the text of the error.
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (NamesEqual(columns[i].name, item->column->columnName)) {
          column = static_cast<std::int64_t>(i);
          break;
        }
      }
    } else {
      text = item->columnNumber;
      std::int64_t n = 0;
      // The number counts from 1: "12" goes from 1 to 12 and selects index 11. The cap keeps a
      // long row of digits from overflowing: once at 1,000,000 it stays there. A number of 0, or
      // one past the last column, leaves column at -1 and is refused.
      for (char c : item->columnNumber) n = std::min<std::int64_t>(n * 10 + (c - '0'), 1'000'000);
      if (n >= 1 && n <= static_cast<std::int64_t>(columns.size())) column = n - 1;
    }
    if (column < 0) RaiseSqlError(kSqlTextOrderByColumn, {text});
    // The second member is the direction: 1 sorts descending, 0 ascending. The order of the ORDER
    // BY items is the order of the keys.
    fields.push_back({static_cast<std::uint32_t>(column), static_cast<std::uint8_t>(item->descending ? 1 : 0)});
  }
  CheckSqlCode(database_.Host().SortRecords(database_.Caller(), table.CursorId(), fields));
}

// ---- Sub-queries --------------------------------------------------------------------------

TkvSqlKeptResult& TkvSqlExecutor::Result(const TkvSqlNode& query, TkvSqlRowContext& row) {
  auto found = subQueries_.find(&query);
  if (found == subQueries_.end()) RaiseSqlError(kSqlTextInternal, {"sub-query not bound"});
  SubQuery& sub = *found->second;
  // Rows that do not depend on an outer row are computed once and serve the whole execution. A
  // query that refers outside is run again for each use, as row may have changed.
  if (sub.built && !sub.query->scope->RefersOutside()) return *sub.kept;
  sub.kept->Clear();
  // Reset before the run and set after the last row, so that an error on the way does not leave a
  // partial result marked as complete.
  sub.built = false;
  std::unique_ptr<TKVSqlTableProxy> rows = Run(*sub.query, false, &row);
  const std::size_t columns = static_cast<std::size_t>(rows->Layout().FieldCount());
  ForEachRecord(*rows, [&](std::span<const std::byte> record) {
    // The values are loaded out of the table, because rows is destroyed at the end of this call
    // while kept lives on.
    std::vector<TkvSqlValue> values(columns);
    for (std::size_t c = 0; c < columns; ++c) values[c] = ColumnValue(*rows, record, c);
    sub.kept->AddRow(std::move(values));
  });
  sub.built = true;
  return *sub.kept;
}

TkvSqlColumnType TkvSqlExecutor::ScalarType(const TkvSqlSELECT& query) const {
  auto found = subQueries_.find(&query);
  // A query that is not bound gives the default type, whose kind is Null, instead of an error.
  if (found == subQueries_.end() || found->second->query->columns.empty()) return {};
  TkvSqlColumnType type = found->second->query->columns[0].type;
  // The binding belongs to the sub-query's scope. If it stayed, the enclosing query would take its
  // column for a bare field and try to copy it from a record instead of evaluating the sub-query.
  type.bareField = nullptr;
  return type;
}

// ---- Writes ---------------------------------------------------------------------------------

std::uint32_t TkvSqlExecutor::Insert(const TkvSqlINSERT& insert) {
  // INSERT names its table as plain text, so a reference is made up for OpenNamed, which reads it
  // during the call and does not keep it.
  TkvSqlTableRef ref(nullptr);
  ref.tableName = insert.tableName;
  TKVSqlTableProxy* target = nullptr;
  try {
    target = &OpenNamed(ref, true);
  } catch (const EkvSqlError& e) {
    // A table another client holds exclusively: the lock refusal's text,
    // with all three of its arguments.
    if (e.Code() == result::RecordLocked || e.Code() == result::FileLocked) {
      throw EkvSqlError(result::RecordLocked,
                        FormatText(GetText(TkvTextTable::Server, 188), {"Exclusive", "table " + insert.tableName, ""}));
    }
    throw;
  }
  const TkvDataDictionary& layout = target->Layout();
  // Entry i is the target field that receives value i: the listed columns in the order given, or
  // every field in table order. With fields A, B, C and INSERT (C, A), it is 2, 0.
  std::vector<std::int32_t> fields;
  if (!insert.columns.empty()) {
    for (const auto& c : insert.columns) {
      const std::int32_t f = layout.FindField(c->columnName);
      if (f < 0) RaiseSqlError(kSqlTextUnknownField, {c->columnName});
      fields.push_back(f);
    }
  } else {
    for (const TkvFieldDesc& f : layout.Fields()) fields.push_back(f.number);
  }
  const std::size_t length = static_cast<std::size_t>(layout.RecordLength());
  std::vector<std::byte> records;
  // Works like RecordSink::Next, and the span again lasts only until the next newRecord or flush.
  // Fields that no value reaches keep the state ClearRecord gives them.
  auto newRecord = [&]() -> std::span<std::byte> {
    records.resize(records.size() + length);
    std::span<std::byte> r(records.data() + records.size() - length, length);
    layout.ClearRecord(r);
    return r;
  };
  std::uint32_t count = 0;
  auto flush = [&] {
    if (records.empty()) return;
    target->Append(records);
    count += static_cast<std::uint32_t>(records.size() / length);
    records.clear();
  };

  if (insert.defaultValues) {
    // The cleared record is appended as it is.
    newRecord();
    flush();
    return count;
  }
  const TkvSqlTableExp* source = insert.source.get();
  // VALUES (...) gives one row of values computed without a table.
  const TkvSqlNonJoinTablePrimary* primary = nullptr;
  if (source != nullptr && source->nonJoin && source->nonJoin->term) primary = source->nonJoin->term->primary.get();
  if (primary != nullptr && primary->isValues) {
    if (primary->values.size() != fields.size()) RaiseSqlError(kSqlTextInsertColumnCount);
    // An empty scope stands as the parent of the sub-queries in the values, because INSERT has no
    // tables whose fields they could refer to.
    TkvSqlScope none(bindings_, nullptr, nullptr);
    for (const auto& item : primary->values) {
      if (!item->expression) continue;
      ForEachNodeOutsideSubQueries(*item->expression, [&](const TkvSqlNode& n) {
        if (&n != item->expression.get() &&
            (dynamic_cast<const TkvSqlSELECT*>(&n) != nullptr || dynamic_cast<const TkvSqlTableExp*>(&n) != nullptr)) {
          BindSubQuery(n, none);
        }
      });
    }
    TkvSqlNoRow row;
    std::span<std::byte> record = newRecord();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const TkvSqlValueItem& item = *primary->values[i];
      if (item.isDefault || !item.expression) continue;  // NULL and DEFAULT leave the field to its default
      const TkvSqlValue v = evaluator_.Value(*item.expression, row);
      const std::int32_t code = StoreFieldValue(v, layout.Field(fields[i]), record, layout);
      if (code != 0) RaiseSqlCode(code);
    }
    flush();
    return count;
  }
  if (source == nullptr) RaiseSqlError(kSqlTextEmpty);
  std::unique_ptr<Query> query = BindTableExp(*source, nullptr, nullptr, "query");
  // The source is computed completely into a work table before the first append. An INSERT that
  // selects from its own target therefore does not read the rows it adds.
  std::unique_ptr<TKVSqlTableProxy> rows = Run(*query, false, nullptr);
  const TkvDataDictionary& from = rows->Layout();
  if (static_cast<std::size_t>(from.FieldCount()) != fields.size()) RaiseSqlError(kSqlTextInsertColumnCount);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TkvFieldDesc& s = from.Field(static_cast<std::int32_t>(i));
    const TkvFieldDesc& t = layout.Field(fields[i]);
    // The columns are paired by position and judged by type before a row is written: a number fits
    // another number type but not a text field. The positions in the error count from 1.
    if (!KindsFit(s.type, t.type)) {
      RaiseSqlError(kSqlTextInsertColumnType,
                    {static_cast<std::int64_t>(i + 1), s.name, static_cast<std::int64_t>(fields[i] + 1), t.name});
    }
  }
  ForEachRecord(*rows, [&](std::span<const std::byte> row) {
    std::span<std::byte> record = newRecord();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const TkvFieldDesc& s = from.Field(static_cast<std::int32_t>(i));
      // A null is not stored, so the field keeps what ClearRecord gave it.
      if (from.IsFieldNull(row, s.number)) continue;
      const std::int32_t code = StoreFieldValue(LoadFieldValue(s, row, from), layout.Field(fields[i]), record, layout);
      if (code != 0) RaiseSqlCode(code);
    }
    if (records.size() >= kFlushRecords * length) flush();
  });
  flush();
  return count;
}

namespace {

// The bookmarks of the records a write found, each with the index it was
// taken on (OR-terms planned apart may walk different indexes, whose
// bookmarks differ in length).
class Marks {
 public:
  void Add(std::span<const std::byte> mark) {
    // The index number comes from the bookmark's own header, with 0 if the header cannot be read.
    // The offset is taken before the bytes are added, so it is where this mark starts.
    const std::optional<TkvBookmarkHeader> header = ReadBookmarkHeader(mark);
    entries_.push_back({bytes_.size(), mark.size(), header ? header->indexNumber : 0});
    bytes_.insert(bytes_.end(), mark.begin(), mark.end());
  }
  std::size_t Count() const { return entries_.size(); }
  std::uint32_t Index(std::size_t i) const { return entries_[i].index; }
  std::span<const std::byte> Mark(std::size_t i) const {
    return std::span<const std::byte>(bytes_).subspan(entries_[i].offset, entries_[i].size);
  }
  // n marks from i on, of one index (so of one length), back to back.
  std::span<const std::byte> Run(std::size_t i, std::size_t n) const {
    // The marks lie in the order they were added, so neighbours of equal length form one block:
    // with 20 bytes each, Run(2, 3) is 60 bytes from offset 40. The caller makes sure that all n
    // share one index.
    return std::span<const std::byte>(bytes_).subspan(entries_[i].offset, n * entries_[i].size);
  }

 private:
  struct Entry {
    std::size_t offset;
    std::size_t size;
    std::uint32_t index;
  };
  std::vector<std::byte> bytes_;
  std::vector<Entry> entries_;
};

}  // namespace

std::uint32_t TkvSqlExecutor::Update(const TkvSqlUPDATE& update) {
  TkvSqlScope scope(bindings_, nullptr, nullptr);
  TKVSqlTableProxy& target = OpenNamed(*update.tableRef, true);
  scope.AddTable(target);
  const TkvDataDictionary& layout = target.Layout();
  // One assignment of the SET list. This local type hides the executor's Item within this method.
  struct Item {
    std::int32_t field;
    const TkvSqlUpdateItem* item;
  };
  std::vector<Item> items;
  for (const auto& u : update.items) {
    const std::int32_t f = layout.FindField(u->columnName);
    if (f < 0) RaiseSqlError(kSqlTextUnknownField, {u->columnName});
    // These types cannot be assigned, and the refusal comes before the table is walked.
    const TkvFieldType type = layout.FieldTypeOf(f);
    if (IsBlobType(type) || type == kvtByteArray || type == kvtAutoInc) {
      RaiseSqlError(kSqlTextChangeFieldType, {layout.FieldName(f)});
    }
    if (u->expression) BindExpressions(scope, *u->expression);
    items.push_back({f, u.get()});
  }
  if (update.where) {
    BindExpressions(scope, *update.where);
    CheckLikeFields(*update.where, scope);
  }

  // Every qualifying record is found and its new values computed first,
  // against the table as it was; the changes come after, so a change that
  // moves a record along the walk never meets it twice.
  const std::size_t length = static_cast<std::size_t>(layout.RecordLength());
  Marks marks;
  std::vector<std::byte> changes;
  TkvSqlJoiner joiner(database_, scope, evaluator_, execution_);
  joiner.AddCondition(update.where.get());
  // Asks for the bookmarks of table 0, the target, which the callback then finds in bookmarks[0].
  joiner.WantBookmarks(0);
  joiner.SetUseIndexes(useIndexes_);
  joiner.SetLabel("UPDATE");
  joiner.Run([&](TkvSqlScanRow& row, std::span<const std::span<const std::byte>> bookmarks) {
    // Mark i and the record at i * length in changes belong together, so both are added in the
    // same call.
    marks.Add(bookmarks[0]);
    const std::span<const std::byte> old = row.Record(0);
    changes.insert(changes.end(), old.begin(), old.end());
    const std::span<std::byte> changed(changes.data() + changes.size() - length, length);
    for (const Item& it : items) {
      if (it.item->isDefault) {
        layout.ApplyDefault(changed, it.field);
      } else if (!it.item->expression) {
        layout.SetFieldNull(changed, it.field, true);
      } else {
        // Evaluated for row, which still shows the old record, while the result goes into the
        // copy. Assignments do not see each other: with A = 1 and B = 2, SET A = B, B = A gives A
        // = 2 and B = 1.
        const TkvSqlValue v = evaluator_.Value(*it.item->expression, row);
        const std::int32_t code = StoreFieldValue(v, layout.Field(it.field), changed, layout);
        if (code != 0) RaiseSqlCode(code);
      }
    }
  });
  TkvBaseServerEngine& engine = database_.Engine();
  // The changed records are written one at a time, in the order they were found. An error ends the
  // loop, and Execute rolls back those already written.
  for (std::size_t i = 0; i < marks.Count(); ++i) {
    // A bookmark is a position on the index it was taken on, so the cursor has to follow that
    // index before it is set.
    target.FollowIndex(static_cast<std::int32_t>(marks.Index(i)));
    CheckSqlCode(engine.SetToBookmark(database_.Caller(), target.CursorId(), marks.Mark(i)));
    CheckSqlCode(engine.RecordModify(database_.Caller(), target.CursorId(),
                                     std::span<const std::byte>(changes.data() + i * length, length), false));
  }
  return static_cast<std::uint32_t>(marks.Count());
}

std::uint32_t TkvSqlExecutor::Delete(const TkvSqlDELETE& del) {
  TkvSqlScope scope(bindings_, nullptr, nullptr);
  TKVSqlTableProxy& target = OpenNamed(*del.tableRef, true);
  scope.AddTable(target);
  if (del.where) {
    BindExpressions(scope, *del.where);
    CheckLikeFields(*del.where, scope);
  }
  Marks marks;
  TkvSqlJoiner joiner(database_, scope, evaluator_, execution_);
  joiner.AddCondition(del.where.get());
  joiner.WantBookmarks(0);
  joiner.SetUseIndexes(useIndexes_);
  joiner.SetLabel("DELETE");
  // The walk only collects bookmarks. Deleting starts after it has ended, so the joiner never
  // reads a table that is losing records.
  joiner.Run([&](TkvSqlScanRow&, std::span<const std::span<const std::byte>> bookmarks) { marks.Add(bookmarks[0]); });
  std::vector<std::int32_t> results;
  const std::size_t count = marks.Count();
  for (std::size_t done = 0; done < count;) {
    // A batch holds bookmarks of one index, the one the cursor follows.
    const std::uint32_t index = marks.Index(done);
    // The batch grows until it has 512 marks, the list ends or the index changes. 1000 marks of
    // index 0 followed by 10 of index 2 go out as 512, 488 and 10. The change of index has to end
    // it, since Run needs marks of equal length.
    std::size_t n = 1;
    while (n < kFlushRecords && done + n < count && marks.Index(done + n) == index) ++n;
    target.FollowIndex(static_cast<std::int32_t>(index));
    CheckSqlCode(database_.Engine().RecordDeleteBatch(database_.Caller(), target.CursorId(),
                                                      static_cast<std::uint32_t>(n), marks.Run(done, n),
                                                      static_cast<std::uint32_t>(marks.Mark(done).size()), results));
    // The call can succeed as a whole while a single record is refused, so each record's code is
    // checked as well. A refusal raises, and Execute undoes the earlier batches too.
    for (const std::int32_t r : results) CheckSqlCode(r);
    done += n;
  }
  return static_cast<std::uint32_t>(count);
}

}  // namespace tabulon
