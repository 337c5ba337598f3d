#include "sql/sql_executor.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "base/result_codes.h"
#include "base/texts.h"
#include "engine/api/sql_host.h"
#include "sql/sql_errors.h"
#include "sql/sql_field_copier.h"
#include "sql/sql_joiner.h"
#include "storage/field_conversion.h"

namespace tabulon {

namespace {

constexpr std::size_t kFlushRecords = 512;
constexpr std::uint32_t kReadBatch = 512;
constexpr std::size_t kMaxSortFields = 16;

[[noreturn]] void NotSupportedYet() { RaiseSqlCode(result::CapabilityNotSupported); }

// The kind of value a field type holds, for the pairing of INSERT columns.
int KindGroup(TkvFieldType t) {
  if (t == kvtBoolean) return 0;
  if (IsIntegerType(t) || IsFloatType(t) || t == kvtComp || t == kvtCurrency) return 1;
  if (IsStringType(t) || t == kvtChar || t == kvtWideChar) return 2;
  if (t == kvtStDate || t == kvtDateTime) return 3;
  if (t == kvtStTime) return 4;
  return 5 + static_cast<int>(t);
}

bool KindsFit(TkvFieldType source, TkvFieldType target) { return KindGroup(source) == KindGroup(target) && KindGroup(source) < 5; }

// Records of a work table gathered before they are appended in batches.
class RecordSink {
 public:
  RecordSink(TKVSqlTableProxy& table) : table_(table), length_(static_cast<std::size_t>(table.Layout().RecordLength())) {}
  std::span<std::byte> Next() {
    buffer_.resize(buffer_.size() + length_);
    std::span<std::byte> record(buffer_.data() + buffer_.size() - length_, length_);
    table_.Layout().ClearRecord(record);
    return record;
  }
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
  table.SetToBegin();
  const std::size_t length = static_cast<std::size_t>(table.Layout().RecordLength());
  std::vector<std::byte> records;
  for (;;) {
    std::uint32_t got = 0;
    const bool more = table.ReadBatch(kReadBatch, records, got);
    for (std::uint32_t i = 0; i < got; ++i) fn(std::span<const std::byte>(records).subspan(i * length, length));
    if (!more || got == 0) return;
  }
}

std::string ColumnText(const TkvSqlSimpleExpression& expression) { return expression.AsSql(); }

bool IsStar(const TkvSqlSimpleExpression& expression) {
  const TkvSqlFieldRef* ref = BareFieldRef(expression);
  return ref != nullptr && ref->fieldName.empty();
}

bool SameBinding(const TkvSqlFieldBinding& a, const TkvSqlFieldBinding& b) {
  return a.table == b.table && a.field == b.field;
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

// The refusals of HAVING: the predicates it may not hold.
void CheckHaving(const TkvSqlCondExp& having) {
  ForEachNode(having, [](const TkvSqlNode& node) {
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
  ForEachNode(root, [&](const TkvSqlNode& node) {
    const auto* p = dynamic_cast<const TkvSqlCondPrimary*>(&node);
    if (p == nullptr || !p->like || !p->left) return;
    const TkvSqlFieldRef* ref = BareFieldRef(*p->left);
    if (ref == nullptr) return;
    const TkvSqlFieldBinding* binding = scope.Find(*ref);
    if (binding != nullptr && !IsStringType(binding->field->type) && binding->field->type != kvtChar &&
        binding->field->type != kvtWideChar) {
      RaiseSqlError(kSqlTextLikeField, {FieldTypeName(binding->field->type)});
    }
  });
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

  const TkvSqlFieldBinding* Field() const { return expression == nullptr ? &star : type.bareField; }
};

// A SELECT bound to its table.
struct TkvSqlExecutor::Bound {
  TkvSqlScope scope;
  std::vector<OutColumn> columns;
  const TkvSqlCondExp* where = nullptr;
};

TkvSqlExecutor::TkvSqlExecutor(TKVSqlDatabaseProxy& database, TkvSqlExecution& execution)
    : database_(database), execution_(execution), evaluator_(execution) {}

TkvSqlExecutor::~TkvSqlExecutor() = default;

TkvSqlOutcome TkvSqlExecutor::Execute(const TkvSqlStatement& statement) {
  if (!statement.tableExp && !statement.insert && !statement.update && !statement.deleteStmt) {
    RaiseSqlError(kSqlTextEmpty);
  }
  TkvSqlOutcome outcome;
  database_.StartLevel();
  try {
    if (statement.tableExp) {
      outcome.result = Query(*statement.tableExp, true);
      outcome.recordCount = outcome.result->RecordCount();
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
  opened_.clear();
  return outcome;
}

TKVSqlTableProxy& TkvSqlExecutor::OpenNamed(const TkvSqlTableRef& ref, bool forWriting) {
  if (ref.tableExp) NotSupportedYet();
  if (!ref.databaseName.empty() && !NamesEqual(ref.databaseName, database_.Info().name)) {
    RaiseSqlError(kSqlTextDatabaseMismatch, {ref.databaseName, database_.Info().name});
  }
  std::unique_ptr<TKVSqlTableProxy> table;
  try {
    table = database_.OpenTable(ref.tableName, forWriting);
  } catch (const EkvSqlError& e) {
    throw EkvSqlError(e.Code(), FormatText(kSqlTextUnableToOpen, {ref.tableName}) + " (" + e.what() + ")");
  }
  if (!ref.alias.empty()) table->SetAlias(ref.alias);
  opened_.push_back(std::move(table));
  return *opened_.back();
}

std::unique_ptr<TKVSqlTableProxy> TkvSqlExecutor::Query(const TkvSqlTableExp& expression, bool resultSet) {
  if (expression.join) NotSupportedYet();
  if (expression.nested) return Query(*expression.nested, resultSet);
  const TkvSqlNonJoinTableExp* nonJoin = expression.nonJoin.get();
  if (nonJoin == nullptr || !nonJoin->term || !nonJoin->term->primary) RaiseSqlError(kSqlTextEmpty);
  return QueryPrimary(*nonJoin->term->primary, resultSet);
}

std::unique_ptr<TKVSqlTableProxy> TkvSqlExecutor::QueryPrimary(const TkvSqlNonJoinTablePrimary& primary,
                                                              bool resultSet) {
  if (primary.isValues) RaiseSqlError(kSqlTextNotImplemented);
  if (primary.nested) {
    const TkvSqlNonJoinTableExp& nested = *primary.nested;
    if (!nested.term || !nested.term->primary) RaiseSqlError(kSqlTextEmpty);
    return QueryPrimary(*nested.term->primary, resultSet);
  }
  if (primary.select) return Select(primary.select.get(), nullptr, resultSet);
  if (primary.tableRef) return Select(nullptr, primary.tableRef.get(), resultSet);
  RaiseSqlError(kSqlTextEmpty);
}

// SELECT, or TABLE t (all fields of t, as SELECT * FROM t).
std::unique_ptr<TKVSqlTableProxy> TkvSqlExecutor::Select(const TkvSqlSELECT* select, const TkvSqlTableRef* tableOnly,
                                                        bool resultSet) {
  Bound bound;
  if (select != nullptr) {
    // HAVING's refusals come first: a refused predicate may hold a sub-query.
    if (select->having) CheckHaving(*select->having);
    if (select->from.size() != 1) NotSupportedYet();
    for (const auto& s : select->selections) {
      if (ContainsSubQuery(*s)) NotSupportedYet();
    }
    if ((select->where && ContainsSubQuery(*select->where)) || (select->having && ContainsSubQuery(*select->having))) {
      NotSupportedYet();
    }
    bound.scope.AddTable(OpenNamed(*select->from[0], false));
  } else {
    bound.scope.AddTable(OpenNamed(*tableOnly, false));
  }

  // The output columns, a star expanded to the fields of its tables.
  auto addStar = [&](const std::string& qualifier) {
    std::vector<std::int32_t> tables;
    if (qualifier.empty()) {
      for (std::size_t i = 0; i < bound.scope.Tables().size(); ++i) tables.push_back(static_cast<std::int32_t>(i));
    } else {
      const std::int32_t t = bound.scope.TableOf(qualifier);
      if (t < 0) RaiseSqlError(kSqlTextTableNotResolved, {qualifier});
      tables.push_back(t);
    }
    for (const std::int32_t t : tables) {
      const TkvDataDictionary& layout = bound.scope.Tables()[static_cast<std::size_t>(t)]->Layout();
      for (const TkvFieldDesc& f : layout.Fields()) {
        OutColumn c;
        c.star = TkvSqlFieldBinding{t, &f, &layout};
        c.name = f.name;
        c.type.fieldType = f.type;
        c.type.units = f.units;
        c.type.decimals = f.decimals;
        bound.columns.push_back(std::move(c));
      }
    }
  };
  if (select == nullptr) {
    addStar("");
  } else {
    for (const auto& selection : select->selections) {
      const TkvSqlSimpleExpression& e = *selection->expression;
      if (IsStar(e)) {
        addStar(BareFieldRef(e)->tableName);
        continue;
      }
      bound.scope.BindAll(e);
      OutColumn c;
      c.expression = &e;
      c.aggregate = ContainsAggregate(e);
      c.type = InferColumnType(e, bound.scope, execution_);
      if (selection->column && !selection->column->name.empty()) {
        c.name = selection->column->name;
      } else if (const TkvSqlFieldRef* ref = BareFieldRef(e)) {
        c.name = ref->fieldName;
      } else if (const TkvSqlAggregate* a = BareAggregate(e); a != nullptr && a->function == agCount && !a->argument) {
        c.name = "COUNT(*)";
      } else {
        c.name = "$$UNNAMED";
      }
      bound.columns.push_back(std::move(c));
    }
    if (select->where) {
      bound.scope.BindAll(*select->where);
      CheckLikeFields(*select->where, bound.scope);
      bound.where = select->where.get();
    }
  }
  for (const OutColumn& c : bound.columns) {
    const TkvSqlFieldBinding* f = c.Field();
    if (f != nullptr && IsBlobType(f->field->type)) {
      // A bare BLOB field becomes a link to the base table's BLOB once BLOBs
      // are stored; until then such a result cannot be made.
      NotSupportedYet();
    }
  }

  std::unique_ptr<TKVSqlTableProxy> result;
  bool aggregate = select != nullptr && !select->groupBy.empty();
  for (const OutColumn& c : bound.columns) aggregate = aggregate || c.aggregate;
  if (select != nullptr && select->having) aggregate = true;
  if (aggregate) {
    result = AggregateSelect(bound, *select, resultSet);
  } else {
    result = PlainSelect(bound, select, resultSet);
  }
  if (select != nullptr && select->distinct) {
    for (const OutColumn& c : bound.columns) {
      const TkvFieldType t = c.type.bareField ? c.type.bareField->field->type : c.type.fieldType;
      if (IsBlobType(t) || t == kvtByteArray) RaiseSqlError(kSqlTextDistinctType, {c.name});
    }
    result = Distinct(std::move(result), resultSet);
  }
  if (select != nullptr && !select->orderBy.empty()) OrderBy(*result, *select, bound.columns);
  return result;
}

std::unique_ptr<TKVSqlTableProxy> TkvSqlExecutor::PlainSelect(Bound& bound, const TkvSqlSELECT*, bool resultSet) {
  TkvSqlFieldDefList defs;
  for (const OutColumn& c : bound.columns) {
    if (const TkvSqlFieldBinding* f = c.Field()) {
      defs.Add({c.name, f->field->type, f->field->units, f->field->decimals});
    } else {
      defs.Add({c.name, c.type.fieldType, c.type.units, c.type.decimals});
    }
  }
  std::unique_ptr<TKVSqlTableProxy> result = database_.CreateTable(defs, resultSet);
  const TkvDataDictionary& target = result->Layout();
  std::vector<TKVFieldCopier> copiers;
  for (std::size_t i = 0; i < bound.columns.size(); ++i) {
    const TkvSqlFieldBinding* f = bound.columns[i].Field();
    copiers.push_back(f != nullptr ? TKVFieldCopier(*f->layout, f->field->number, f->table, target,
                                                    static_cast<std::int32_t>(i))
                                   : TKVFieldCopier());
  }
  RecordSink sink(*result);
  TkvSqlJoiner joiner(database_, bound.scope, evaluator_);
  joiner.AddSubset({bound.scope.Tables()[0], {}, false});
  joiner.SetCondition(bound.where);
  joiner.Run([&](TkvSqlScanRow& row, std::span<const std::span<const std::byte>>) {
    std::span<std::byte> record = sink.Next();
    for (std::size_t i = 0; i < bound.columns.size(); ++i) {
      if (copiers[i].Active()) {
        copiers[i].Copy(row.Record(static_cast<std::size_t>(copiers[i].SourceTable())), record);
      } else {
        StoreOrRaise(evaluator_.Value(*bound.columns[i].expression, row), target, static_cast<std::int32_t>(i), record);
      }
    }
    sink.Commit();
  });
  sink.Flush();
  return result;
}

namespace {

// The running value of one aggregate over a group.
struct Accumulator {
  struct Less {
    bool operator()(const TkvSqlValue& a, const TkvSqlValue& b) const { return CompareValues(a, b) < 0; }
  };
  const TkvSqlAggregate* aggregate = nullptr;
  std::int64_t count = 0;
  bool any = false;
  TkvSqlValue best;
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
    if (aggregate->function == agCount && !aggregate->argument) {
      ++count;
      return;
    }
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
  GroupRow(const TkvSqlScope& scope, const std::vector<TkvSqlFieldBinding>& groups, const std::vector<TkvSqlValue>& values,
           const std::map<const TkvSqlAggregate*, std::size_t>& aggregates, const std::vector<Accumulator>& accumulators)
      : scope_(scope), groups_(groups), values_(values), aggregates_(aggregates), accumulators_(accumulators) {}
  TkvSqlValue Field(const TkvSqlFieldRef& ref) override {
    const TkvSqlFieldBinding* b = scope_.Find(ref);
    for (std::size_t i = 0; b != nullptr && i < groups_.size(); ++i) {
      if (SameBinding(groups_[i], *b)) return values_[i];
    }
    RaiseSqlError(kSqlTextNonAggregateGroupBy, {ref.fieldName});
  }
  TkvSqlValue Aggregate(const TkvSqlAggregate& aggregate) override {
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
// column is.
class HavingRow final : public TkvSqlRowContext {
 public:
  HavingRow(const std::vector<std::string>& names, const std::map<std::string, std::size_t>& aggregateColumns,
            const std::vector<TkvSqlValue>& values)
      : names_(names), aggregateColumns_(aggregateColumns), values_(values) {}
  TkvSqlValue Field(const TkvSqlFieldRef& ref) override {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (NamesEqual(names_[i], ref.fieldName)) return values_[i];
    }
    RaiseSqlError(kSqlTextHavingMatch);
  }
  TkvSqlValue Aggregate(const TkvSqlAggregate& aggregate) override {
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

std::unique_ptr<TKVSqlTableProxy> TkvSqlExecutor::AggregateSelect(Bound& bound, const TkvSqlSELECT& select,
                                                                 bool resultSet) {
  TkvSqlScope& scope = bound.scope;
  std::vector<OutColumn>& columns = bound.columns;

  // The fast path: COUNT(*) alone over one table, nothing else asked.
  if (!select.where && select.groupBy.empty() && !select.having && columns.size() == 1 && columns[0].expression) {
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
  std::map<const TkvSqlAggregate*, std::size_t> aggregateIndex;
  for (const OutColumn& c : columns) {
    if (!c.aggregate) continue;
    ForEachNode(*c.expression, [&](const TkvSqlNode& n) {
      const auto* a = dynamic_cast<const TkvSqlAggregate*>(&n);
      if (a == nullptr) return;
      if ((a->function == agSum || a->function == agAvg) && a->argument) {
        const TkvSqlColumnType t = InferColumnType(*a->argument, scope, execution_);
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
      if (const TkvSqlAggregate* a = BareAggregate(*columns[i].expression)) aggregateColumns.emplace(a->AsSql(), i);
    }
  }
  if (select.having) {
    CheckHaving(*select.having);
    // Field references inside an aggregate belong to that aggregate.
    std::set<const TkvSqlNode*> insideAggregates;
    ForEachNode(*select.having, [&](const TkvSqlNode& n) {
      if (dynamic_cast<const TkvSqlAggregate*>(&n) == nullptr) return;
      ForEachNode(n, [&](const TkvSqlNode& inner) {
        if (&inner != &n) insideAggregates.insert(&inner);
      });
    });
    ForEachNode(*select.having, [&](const TkvSqlNode& n) {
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
      argumentCopier[i] = TKVFieldCopier(*b->layout, b->field->number, b->table, middleLayout, argumentColumn[i]);
    }
  }
  {
    RecordSink sink(*middle);
    TkvSqlJoiner joiner(database_, scope, evaluator_);
    joiner.AddSubset({scope.Tables()[0], {}, false});
    joiner.SetCondition(bound.where);
    joiner.Run([&](TkvSqlScanRow& row, std::span<const std::span<const std::byte>>) {
      std::span<std::byte> record = sink.Next();
      for (const TKVFieldCopier& copier : groupCopier) copier.Copy(row.Record(static_cast<std::size_t>(copier.SourceTable())), record);
      for (std::size_t i = 0; i < aggregates.size(); ++i) {
        if (argumentColumn[i] < 0) continue;
        if (argumentCopier[i].Active()) {
          argumentCopier[i].Copy(row.Record(static_cast<std::size_t>(argumentCopier[i].SourceTable())), record);
        } else {
          StoreOrRaise(evaluator_.Value(*aggregates[i]->argument, row), middleLayout, argumentColumn[i], record);
        }
      }
      sink.Commit();
    });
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
  TkvSqlFieldDefList defs;
  for (const OutColumn& c : columns) {
    if (const TkvSqlFieldBinding* f = c.Field()) {
      defs.Add({c.name, f->field->type, f->field->units, f->field->decimals});
    } else {
      defs.Add({c.name, c.type.fieldType, c.type.units, c.type.decimals});
    }
  }
  std::unique_ptr<TKVSqlTableProxy> result = database_.CreateTable(defs, resultSet);
  const TkvDataDictionary& target = result->Layout();
  RecordSink sink(*result);

  std::vector<Accumulator> accumulators(aggregates.size());
  for (std::size_t i = 0; i < aggregates.size(); ++i) accumulators[i].aggregate = aggregates[i];
  std::vector<TkvSqlValue> groupValues(groups.size());
  std::vector<TkvSqlValue> rowValues(columns.size());
  bool open = false;
  auto finish = [&] {
    GroupRow group(scope, groups, groupValues, aggregateIndex, accumulators);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const OutColumn& c = columns[i];
      if (c.expression == nullptr || c.type.bareField != nullptr) {
        const TkvSqlFieldBinding* f = c.Field();
        for (std::size_t g = 0; g < groups.size(); ++g) {
          if (SameBinding(groups[g], *f)) rowValues[i] = groupValues[g];
        }
      } else {
        rowValues[i] = evaluator_.Value(*c.expression, group);
      }
    }
    if (select.having) {
      HavingRow having(names, aggregateColumns, rowValues);
      if (evaluator_.Truth(*select.having, having) != TkvTruth::True) return;
    }
    std::span<std::byte> record = sink.Next();
    for (std::size_t i = 0; i < columns.size(); ++i) StoreOrRaise(rowValues[i], target, static_cast<std::int32_t>(i), record);
    sink.Commit();
  };
  std::vector<TkvSqlValue> values(groups.size());
  ForEachRecord(*middle, [&](std::span<const std::byte> record) {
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
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (NamesEqual(columns[i].name, item->column->columnName)) {
          column = static_cast<std::int64_t>(i);
          break;
        }
      }
    } else {
      text = item->columnNumber;
      std::int64_t n = 0;
      for (char c : item->columnNumber) n = std::min<std::int64_t>(n * 10 + (c - '0'), 1'000'000);
      if (n >= 1 && n <= static_cast<std::int64_t>(columns.size())) column = n - 1;
    }
    if (column < 0) RaiseSqlError(kSqlTextOrderByColumn, {text});
    fields.push_back({static_cast<std::uint32_t>(column), static_cast<std::uint8_t>(item->descending ? 1 : 0)});
  }
  CheckSqlCode(database_.Host().SortRecords(database_.Caller(), table.CursorId(), fields));
}

// ---- Writes ---------------------------------------------------------------------------------

std::uint32_t TkvSqlExecutor::Insert(const TkvSqlINSERT& insert) {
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
    TkvSqlNoRow none;
    std::span<std::byte> record = newRecord();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const TkvSqlValueItem& item = *primary->values[i];
      if (item.isDefault || !item.expression) continue;  // NULL and DEFAULT leave the field to its default
      if (ContainsSubQuery(*item.expression)) NotSupportedYet();
      const TkvSqlValue v = evaluator_.Value(*item.expression, none);
      const std::int32_t code = StoreFieldValue(v, layout.Field(fields[i]), record, layout);
      if (code != 0) RaiseSqlCode(code);
    }
    flush();
    return count;
  }
  if (source == nullptr) RaiseSqlError(kSqlTextEmpty);
  std::unique_ptr<TKVSqlTableProxy> rows = Query(*source, false);
  const TkvDataDictionary& from = rows->Layout();
  if (static_cast<std::size_t>(from.FieldCount()) != fields.size()) RaiseSqlError(kSqlTextInsertColumnCount);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TkvFieldDesc& s = from.Field(static_cast<std::int32_t>(i));
    const TkvFieldDesc& t = layout.Field(fields[i]);
    if (!KindsFit(s.type, t.type)) {
      RaiseSqlError(kSqlTextInsertColumnType,
                    {static_cast<std::int64_t>(i + 1), s.name, static_cast<std::int64_t>(fields[i] + 1), t.name});
    }
  }
  ForEachRecord(*rows, [&](std::span<const std::byte> row) {
    std::span<std::byte> record = newRecord();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const TkvFieldDesc& s = from.Field(static_cast<std::int32_t>(i));
      if (from.IsFieldNull(row, s.number)) continue;
      const std::int32_t code = StoreFieldValue(LoadFieldValue(s, row, from), layout.Field(fields[i]), record, layout);
      if (code != 0) RaiseSqlCode(code);
    }
    if (records.size() >= kFlushRecords * length) flush();
  });
  flush();
  return count;
}

std::uint32_t TkvSqlExecutor::Update(const TkvSqlUPDATE& update) {
  TkvSqlScope scope;
  TKVSqlTableProxy& target = OpenNamed(*update.tableRef, true);
  scope.AddTable(target);
  const TkvDataDictionary& layout = target.Layout();
  struct Item {
    std::int32_t field;
    const TkvSqlUpdateItem* item;
  };
  std::vector<Item> items;
  for (const auto& u : update.items) {
    const std::int32_t f = layout.FindField(u->columnName);
    if (f < 0) RaiseSqlError(kSqlTextUnknownField, {u->columnName});
    const TkvFieldType type = layout.FieldTypeOf(f);
    if (IsBlobType(type) || type == kvtByteArray || type == kvtAutoInc) {
      RaiseSqlError(kSqlTextChangeFieldType, {layout.FieldName(f)});
    }
    if (u->expression) {
      if (ContainsSubQuery(*u->expression)) NotSupportedYet();
      scope.BindAll(*u->expression);
    }
    items.push_back({f, u.get()});
  }
  if (update.where) {
    if (ContainsSubQuery(*update.where)) NotSupportedYet();
    scope.BindAll(*update.where);
    CheckLikeFields(*update.where, scope);
  }

  // Every qualifying record is found first and changed after, so a change
  // that moves a record along the walk never meets it twice.
  const std::size_t length = static_cast<std::size_t>(layout.RecordLength());
  std::vector<std::byte> marks;
  std::vector<std::byte> olds;
  std::size_t markSize = 0;
  TkvSqlJoiner joiner(database_, scope, evaluator_);
  joiner.AddSubset({&target, {}, true});
  joiner.SetCondition(update.where.get());
  joiner.Run([&](TkvSqlScanRow& row, std::span<const std::span<const std::byte>> bookmarks) {
    markSize = bookmarks[0].size();
    marks.insert(marks.end(), bookmarks[0].begin(), bookmarks[0].end());
    const std::span<const std::byte> record = row.Record(0);
    olds.insert(olds.end(), record.begin(), record.end());
  });
  const std::size_t count = markSize == 0 ? 0 : marks.size() / markSize;
  TkvBaseServerEngine& engine = database_.Engine();
  std::vector<std::byte> changed(length);
  TkvSqlScanRow row(scope);
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const std::byte> old(olds.data() + i * length, length);
    std::memcpy(changed.data(), old.data(), length);
    row.SetRecord(0, old);
    for (const Item& it : items) {
      if (it.item->isDefault) {
        layout.ApplyDefault(changed, it.field);
      } else if (!it.item->expression) {
        layout.SetFieldNull(changed, it.field, true);
      } else {
        const TkvSqlValue v = evaluator_.Value(*it.item->expression, row);
        const std::int32_t code = StoreFieldValue(v, layout.Field(it.field), changed, layout);
        if (code != 0) RaiseSqlCode(code);
      }
    }
    CheckSqlCode(engine.SetToBookmark(database_.Caller(), target.CursorId(),
                                      std::span<const std::byte>(marks.data() + i * markSize, markSize)));
    CheckSqlCode(engine.RecordModify(database_.Caller(), target.CursorId(), changed, false));
  }
  return static_cast<std::uint32_t>(count);
}

std::uint32_t TkvSqlExecutor::Delete(const TkvSqlDELETE& del) {
  TkvSqlScope scope;
  TKVSqlTableProxy& target = OpenNamed(*del.tableRef, true);
  scope.AddTable(target);
  if (del.where) {
    if (ContainsSubQuery(*del.where)) NotSupportedYet();
    scope.BindAll(*del.where);
    CheckLikeFields(*del.where, scope);
  }
  std::vector<std::byte> marks;
  std::size_t markSize = 0;
  TkvSqlJoiner joiner(database_, scope, evaluator_);
  joiner.AddSubset({&target, {}, true});
  joiner.SetCondition(del.where.get());
  joiner.Run([&](TkvSqlScanRow&, std::span<const std::span<const std::byte>> bookmarks) {
    markSize = bookmarks[0].size();
    marks.insert(marks.end(), bookmarks[0].begin(), bookmarks[0].end());
  });
  const std::size_t count = markSize == 0 ? 0 : marks.size() / markSize;
  std::vector<std::int32_t> results;
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min<std::size_t>(kFlushRecords, count - done);
    CheckSqlCode(database_.Engine().RecordDeleteBatch(
        database_.Caller(), target.CursorId(), static_cast<std::uint32_t>(n),
        std::span<const std::byte>(marks.data() + done * markSize, n * markSize), static_cast<std::uint32_t>(markSize),
        results));
    for (const std::int32_t r : results) CheckSqlCode(r);
    done += n;
  }
  return static_cast<std::uint32_t>(count);
}

}  // namespace tabulon
