// TkvSqlExecutor: runs one statement tree against the statement's database.
//
// A table expression (SELECT, TABLE t) yields a result table; INSERT,
// UPDATE and DELETE yield the number of records they changed. Every
// statement runs in a level of its own: a nested level of the client's
// transaction when one is open (left open for the client), else a
// transaction of its own; a failure rolls back that level alone. Result,
// intermediate and sort tables are simple tables, outside every
// transaction, so a client's rollback never empties a result it holds.
//
// This build runs statements over one table; a join, a derived table or a
// sub-query answers 0x3001.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sql/sql_evaluator.h"
#include "sql/sql_node.h"
#include "sql/sql_proxies.h"

namespace tabulon {

struct TkvSqlOutcome {
  // The result of a table expression, for the client (null for a write).
  std::unique_ptr<TKVSqlTableProxy> result;
  std::uint32_t affected = 0;
  std::uint32_t recordCount = 0;
};

class TkvSqlExecutor {
 public:
  TkvSqlExecutor(TKVSqlDatabaseProxy& database, TkvSqlExecution& execution);
  ~TkvSqlExecutor();

  // Raises EkvSqlError (or the engine's exceptions) on failure, after the
  // statement's level was rolled back.
  TkvSqlOutcome Execute(const TkvSqlStatement& statement);

 private:
  struct OutColumn;
  struct Bound;

  std::unique_ptr<TKVSqlTableProxy> Query(const TkvSqlTableExp& expression, bool resultSet);
  std::unique_ptr<TKVSqlTableProxy> QueryPrimary(const TkvSqlNonJoinTablePrimary& primary, bool resultSet);
  std::unique_ptr<TKVSqlTableProxy> Select(const TkvSqlSELECT* select, const TkvSqlTableRef* tableOnly,
                                           bool resultSet);
  std::unique_ptr<TKVSqlTableProxy> PlainSelect(Bound& bound, const TkvSqlSELECT* select, bool resultSet);
  std::unique_ptr<TKVSqlTableProxy> AggregateSelect(Bound& bound, const TkvSqlSELECT& select, bool resultSet);
  std::unique_ptr<TKVSqlTableProxy> Distinct(std::unique_ptr<TKVSqlTableProxy> table, bool resultSet);
  void OrderBy(TKVSqlTableProxy& table, const TkvSqlSELECT& select, const std::vector<OutColumn>& columns);

  std::uint32_t Insert(const TkvSqlINSERT& insert);
  std::uint32_t Update(const TkvSqlUPDATE& update);
  std::uint32_t Delete(const TkvSqlDELETE& del);

  // Opens a table of a FROM list or a write's target (name rules, the
  // database qualifier) and keeps it until the statement ends.
  TKVSqlTableProxy& OpenNamed(const TkvSqlTableRef& ref, bool forWriting);

  TKVSqlDatabaseProxy& database_;
  TkvSqlExecution& execution_;
  TkvSqlEvaluator evaluator_;
  std::vector<std::unique_ptr<TKVSqlTableProxy>> opened_;
};

}  // namespace tabulon
