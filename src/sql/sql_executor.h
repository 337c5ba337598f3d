// TkvSqlExecutor: runs one statement tree against the statement's database.
//
// A table expression (SELECT, TABLE t, a join, VALUES as a derived table)
// yields a result table; INSERT, UPDATE and DELETE yield the number of
// records they changed. Every statement runs in a level of its own: a
// nested level of the client's transaction when one is open (left open for
// the client), else a transaction of its own; a failure rolls back that
// level alone. Result, intermediate and sort tables are simple tables,
// outside every transaction, so a client's rollback never empties a result
// it holds.
//
// Binding comes first and covers the whole tree: the FROM lists (base
// tables opened as the client, derived tables and joins), the field
// references of every level, and every sub-query. Then the statement runs:
//  - A FROM list's inner and cross joins become tables of its level, their
//    ON conditions and the equalities of NATURAL and USING part of its
//    condition, so one joiner plans over all of them. An outer join, and a
//    join or query used as a derived table, is computed into a work table
//    of its own (again for each run of its level when it refers to an
//    enclosing query), which its level then reads as one table. A join's
//    common columns (NATURAL, USING) come first in "*", from the left side
//    (the right for RIGHT, COALESCE of both for FULL).
//  - A sub-query's result is kept for the whole execution, or built again
//    for each use when it refers to an enclosing query's tables; kept
//    results are dropped when the execution ends, so an execution never
//    sees another's data or parameters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sql/sql_evaluator.h"
#include "sql/sql_joiner.h"
#include "sql/sql_kept_result.h"
#include "sql/sql_node.h"
#include "sql/sql_proxies.h"

namespace tabulon {

struct TkvSqlOutcome {
  // The result of a table expression, for the client (null for a write).
  std::unique_ptr<TKVSqlTableProxy> result;
  std::uint32_t affected = 0;
  std::uint32_t recordCount = 0;
};

class TkvSqlExecutor final : private TkvSqlSubQueryRunner {
 public:
  // Tables one statement may name: every one is a cursor, and a level of
  // the loops or of a join's binding.
  static constexpr std::int64_t kMaxTables = 256;
  // The tables a statement names (its table references that are no table
  // expressions).
  static std::int64_t TableCount(const TkvSqlStatement& statement);

  TkvSqlExecutor(TKVSqlDatabaseProxy& database, TkvSqlExecution& execution);
  ~TkvSqlExecutor() override;

  // Raises EkvSqlError (or the engine's exceptions) on failure, after the
  // statement's level was rolled back. tables: TableCount(statement), which
  // must be at most kMaxTables ("The statement refers to more than %d
  // tables" otherwise).
  TkvSqlOutcome Execute(const TkvSqlStatement& statement, std::int64_t tables);

 private:
  struct OutColumn;
  struct Query;
  struct Item;
  struct SubQuery;

  // ---- binding ----
  std::unique_ptr<Query> BindTableExp(const TkvSqlTableExp& expression, TkvSqlScope* parent, TkvSqlScope* container,
                                      std::string label);
  std::unique_ptr<Query> BindPrimary(const TkvSqlNonJoinTablePrimary& primary, TkvSqlScope* parent,
                                     TkvSqlScope* container, std::string label);
  void BindQuery(Query& query);
  void AddFromItem(TkvSqlScope& scope, const TkvSqlTableRef& ref, std::vector<std::unique_ptr<Item>>& items,
                   std::vector<const TkvSqlCondExp*>& conditions);
  void AddJoin(TkvSqlScope& scope, const TkvSqlJoinTableExp& join, std::vector<std::unique_ptr<Item>>& items,
               std::vector<const TkvSqlCondExp*>& conditions);
  // Adds one operand of a join; answers the star columns it brought.
  std::vector<std::size_t> AddOperand(TkvSqlScope& scope, const TkvSqlTableRef& ref, bool flatten,
                                      std::vector<std::unique_ptr<Item>>& items,
                                      std::vector<const TkvSqlCondExp*>& conditions);
  void AddMaterializedJoin(TkvSqlScope& scope, const TkvSqlJoinTableExp& join,
                           std::vector<std::unique_ptr<Item>>& items);
  void AddDerived(TkvSqlScope& scope, const TkvSqlTableRef& ref, std::vector<std::unique_ptr<Item>>& items);
  // The common columns of a join's two operands: pairs of scope columns.
  std::vector<std::pair<std::size_t, std::size_t>> CommonColumns(const TkvSqlScope& scope,
                                                                 const TkvSqlJoinTableExp& join,
                                                                 const std::vector<std::size_t>& left,
                                                                 const std::vector<std::size_t>& right);
  const TkvSqlCondExp* Equality(const TkvSqlScope& scope, std::size_t left, std::size_t right);
  // Binds the field references of node in scope and every sub-query below
  // it (not inside those).
  void BindExpressions(TkvSqlScope& scope, const TkvSqlNode& node);
  void BindSubQuery(const TkvSqlNode& query, TkvSqlScope& scope);
  TKVSqlTableProxy& OpenNamed(const TkvSqlTableRef& ref, bool forWriting);

  // ---- running ----
  std::unique_ptr<TKVSqlTableProxy> Run(Query& query, bool resultSet, TkvSqlRowContext* outer);
  void Fill(Item& item, TkvSqlRowContext* outer);
  std::unique_ptr<TKVSqlTableProxy> RunValues(Query& query, bool resultSet, TkvSqlRowContext* outer);
  std::unique_ptr<TKVSqlTableProxy> PlainSelect(Query& query, bool resultSet, TkvSqlRowContext* outer);
  std::unique_ptr<TKVSqlTableProxy> AggregateSelect(Query& query, bool resultSet, TkvSqlRowContext* outer);
  std::unique_ptr<TKVSqlTableProxy> Distinct(std::unique_ptr<TKVSqlTableProxy> table, bool resultSet);
  void OrderBy(TKVSqlTableProxy& table, const TkvSqlSELECT& select, const std::vector<OutColumn>& columns);
  TkvSqlJoiner& JoinerOf(Query& query);

  std::uint32_t Insert(const TkvSqlINSERT& insert);
  std::uint32_t Update(const TkvSqlUPDATE& update);
  std::uint32_t Delete(const TkvSqlDELETE& del);

  // TkvSqlSubQueryRunner
  TkvSqlKeptResult& Result(const TkvSqlNode& query, TkvSqlRowContext& row) override;
  TkvSqlColumnType ScalarType(const TkvSqlSELECT& query) const override;

  TKVSqlDatabaseProxy& database_;
  TkvSqlExecution& execution_;
  TkvSqlEvaluator evaluator_;
  TkvSqlTempCharge charge_;
  TkvSqlBindings bindings_;
  bool useIndexes_ = true;
  int unnamed_ = 0;
  int subQueryCount_ = 0;
  int derivedCount_ = 0;
  int joinCount_ = 0;
  std::vector<std::unique_ptr<TKVSqlTableProxy>> opened_;
  std::vector<std::unique_ptr<TkvSqlCondExp>> madeConditions_;
  std::map<const TkvSqlNode*, std::unique_ptr<SubQuery>> subQueries_;
};

}  // namespace tabulon
