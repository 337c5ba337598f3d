// TkvSqlJoiner: the join machine of one SELECT, UPDATE or DELETE. It visits
// the combinations of records of its table subsets as nested loops (the
// last subset outermost), tests the condition on each, and hands every
// combination that passes to the emitter. Every 1000 visited rows the
// statement's deadline is checked (server error 190, result 0x3C65).
//
// A subset is one table of the FROM list with the access path chosen for
// it. This build plans no index: every subset is scanned in full along the
// sequential index, and the whole condition is tested at the innermost
// level, which is what a plan would test anyway.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "sql/sql_evaluator.h"
#include "sql/sql_proxies.h"

namespace tabulon {

// How a subset is reached. Only the full scan exists so far; an index and
// key range chosen by a planner would go here.
struct TkvSqlAccessPath {
  std::int32_t index = 0;
};

struct TKVSqlTableProxySubset {
  TKVSqlTableProxy* table = nullptr;
  TkvSqlAccessPath path;
  // The current record's bookmark is collected (UPDATE and DELETE).
  bool wantBookmarks = false;
};

using TKVSqlTableProxySubsetList = std::vector<TKVSqlTableProxySubset>;

class TkvSqlJoiner {
 public:
  // Called for every row that passes, with the row (records of every
  // subset) and, for subsets that want them, the current bookmarks.
  using Emitter = std::function<void(TkvSqlScanRow& row, std::span<const std::span<const std::byte>> bookmarks)>;

  TkvSqlJoiner(TKVSqlDatabaseProxy& database, const TkvSqlScope& scope, TkvSqlEvaluator& evaluator);

  void AddSubset(TKVSqlTableProxySubset subset) { subsets_.push_back(subset); }
  const TKVSqlTableProxySubsetList& Subsets() const { return subsets_; }
  void SetCondition(const TkvSqlCondExp* condition) { condition_ = condition; }

  // Runs the loops; answers the rows emitted.
  std::uint64_t Run(const Emitter& emit);

  // Rows visited so far (for the deadline check and tests).
  std::uint64_t Visited() const { return visited_; }

 private:
  void Level(std::size_t level, TkvSqlScanRow& row, std::vector<std::span<const std::byte>>& marks,
             const Emitter& emit);
  void CountVisit();

  TKVSqlDatabaseProxy& database_;
  const TkvSqlScope& scope_;
  TkvSqlEvaluator& evaluator_;
  TKVSqlTableProxySubsetList subsets_;
  const TkvSqlCondExp* condition_ = nullptr;
  std::uint64_t visited_ = 0;
  std::uint64_t emitted_ = 0;
};

}  // namespace tabulon
