// TkvSqlJoiner: the join machine of one query level (a SELECT, a join, an
// UPDATE or DELETE). Its subsets are the tables of the level's scope; its
// condition the AND of the conditions it is given. On its first run it asks
// TkvSqlPlanner for a plan (sql_planner.h) and notes the plan's lines in
// the execution; later runs (of a correlated sub-query) reuse it.
//
// Each loop of the plan visits the tables as nested loops, outermost
// first: a table with an index match reads the key range its match builds
// from the values of that moment (constants, parameters, the enclosing
// queries and the outer levels), every other table is scanned. A range is a
// superset of what its factors select: a value that is NULL makes the
// level empty (the factor cannot be TRUE), a value that does not convert
// exactly to the key field gives no narrower range from there on, a case-
// insensitive index is read with inclusive ends; and every factor is
// tested on every row, at the outermost level where its tables are known,
// so the rows never depend on the plan. When OR-terms are planned apart, a
// TkvNRecordHash of the combinations of source records drops the rows an
// earlier OR-term emitted.
//
// Outer joins (a scope of two tables, the left one first): the records of
// the preserved side that found a partner go into a record hash; after the
// last loop of every OR-term each record of that side not in it is emitted
// once with NULLs for the other side (both sides for FULL).
//
// Every visited row counts toward the execution's check of its deadline
// every 1000 rows (server error 190, result 0x3C65).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sql/sql_evaluator.h"
#include "sql/sql_planner.h"
#include "sql/sql_proxies.h"
#include "sql/sql_record_hash.h"

namespace tabulon {

// How a joiner's two tables are joined: inner (every combination that
// passes), or preserving the left, the right or both.
enum class TkvSqlJoinKind : std::uint8_t { Inner, Left, Right, Full };

struct TKVSqlTableProxySubset {
  TKVSqlTableProxy* table = nullptr;
  // The current record's bookmark is handed to the emitter (UPDATE and
  // DELETE), with the index it belongs to.
  bool wantBookmarks = false;
};

using TKVSqlTableProxySubsetList = std::vector<TKVSqlTableProxySubset>;

class TkvSqlJoiner {
 public:
  // Called for every row that passes (or is NULL-extended), with the row
  // and, for subsets that want them, the current bookmarks (empty for a
  // NULL side).
  using Emitter = std::function<void(TkvSqlScanRow& row, std::span<const std::span<const std::byte>> bookmarks)>;

  // The subsets are the scope's tables, in its order.
  TkvSqlJoiner(TKVSqlDatabaseProxy& database, const TkvSqlScope& scope, TkvSqlEvaluator& evaluator,
               TkvSqlExecution& execution);
  ~TkvSqlJoiner();

  void AddCondition(const TkvSqlCondExp* condition) {
    if (condition != nullptr) conditions_.push_back(condition);
  }
  void SetKind(TkvSqlJoinKind kind) { kind_ = kind; }
  void SetUseIndexes(bool use) { useIndexes_ = use; }
  void WantBookmarks(std::size_t table) { subsets_[table].wantBookmarks = true; }
  // The label of the plan's lines ("query", "sub-query 2", ...).
  void SetLabel(std::string label) { label_ = std::move(label); }
  const TKVSqlTableProxySubsetList& Subsets() const { return subsets_; }

  // Runs the loops (planning on the first run); outer is the row of the
  // enclosing query, if any. Answers the rows emitted.
  std::uint64_t Run(const Emitter& emit, TkvSqlRowContext* outer = nullptr);

  const TkvSqlPlan& Plan() const { return plan_; }
  bool Planned() const { return planned_; }

 private:
  struct Level;
  enum class RangeState : std::uint8_t { Empty, Narrowed, Whole };

  void Loop(const TkvSqlLoopPlan& loop, std::size_t step, TkvSqlScanRow& row, const Emitter& emit, bool dedup,
            bool lastLoop);
  RangeState BuildRange(const TkvSqlPlanStep& step, TkvSqlScanRow& row, Level& level);
  bool Passes(const std::vector<TkvSqlConjunct>& tests, TkvSqlScanRow& row);
  void Emit(TkvSqlScanRow& row, const Emitter& emit, bool dedup, bool lastLoop);
  void ExtendPreserved(std::size_t preserved, TkvSqlScanRow& row, const Emitter& emit);
  static std::uint64_t ReferenceOf(std::span<const std::byte> bookmark);

  TKVSqlDatabaseProxy& database_;
  const TkvSqlScope& scope_;
  TkvSqlEvaluator& evaluator_;
  TkvSqlExecution& execution_;
  TKVSqlTableProxySubsetList subsets_;
  std::vector<const TkvSqlCondExp*> conditions_;
  TkvSqlJoinKind kind_ = TkvSqlJoinKind::Inner;
  bool useIndexes_ = true;
  std::string label_ = "query";
  bool planned_ = false;
  TkvSqlPlan plan_;
  std::vector<bool> needMarks_;
  std::vector<std::unique_ptr<Level>> levels_;
  std::vector<std::span<const std::byte>> marks_;
  std::vector<std::uint64_t> refs_;
  std::unique_ptr<TkvNRecordHash> emitted_;
  std::unique_ptr<TkvNRecordHash> matched_[2];
  std::vector<std::vector<std::byte>> nullRecords_;
  std::uint64_t count_ = 0;
};

}  // namespace tabulon
