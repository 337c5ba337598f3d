#include "sql/sql_joiner.h"

#include "base/exceptions.h"
#include "base/operation_deadline.h"
#include "base/result_codes.h"
#include "sql/sql_errors.h"

namespace tabulon {

namespace {

constexpr std::uint32_t kScanBatch = 500;
constexpr std::uint64_t kCheckEvery = 1000;
constexpr int kAllottedTimeError = 190;

}  // namespace

TkvSqlJoiner::TkvSqlJoiner(TKVSqlDatabaseProxy& database, const TkvSqlScope& scope, TkvSqlEvaluator& evaluator)
    : database_(database), scope_(scope), evaluator_(evaluator) {}

void TkvSqlJoiner::CountVisit() {
  if (++visited_ % kCheckEvery == 0 && TkvOperationDeadline::IsSet() && TkvOperationDeadline::RemainingMs() == 0) {
    RaiseServerError(kAllottedTimeError);
  }
}

std::uint64_t TkvSqlJoiner::Run(const Emitter& emit) {
  TkvSqlScanRow row(scope_);
  std::vector<std::span<const std::byte>> marks(subsets_.size());
  emitted_ = 0;
  if (!subsets_.empty()) Level(subsets_.size() - 1, row, marks, emit);
  return emitted_;
}

// One level of the nested loops: every record of the subset, batch by batch;
// the innermost level tests the condition and emits.
void TkvSqlJoiner::Level(std::size_t level, TkvSqlScanRow& row, std::vector<std::span<const std::byte>>& marks,
                         const Emitter& emit) {
  const TKVSqlTableProxySubset& subset = subsets_[level];
  TKVSqlTableProxy& table = *subset.table;
  const std::uint32_t length = static_cast<std::uint32_t>(table.Layout().RecordLength());
  TkvBaseServerEngine& engine = database_.Engine();
  CheckSqlCode(engine.SetToBegin(database_.Caller(), table.CursorId()));
  std::vector<std::byte> records;
  std::vector<std::byte> bookmarks;
  std::uint32_t bookmarkSize = 0;
  for (;;) {
    std::uint32_t got = 0;
    std::int32_t first = 0;
    if (subset.wantBookmarks) {
      CheckSqlCode(database_.Host().RecordGetBatchMarked(database_.Caller(), table.CursorId(), kScanBatch, length,
                                                         records, bookmarks, bookmarkSize, got, first));
    } else {
      CheckSqlCode(engine.RecordGetBatch(database_.Caller(), table.CursorId(), kScanBatch, length, records, got, first));
    }
    for (std::uint32_t i = 0; i < got; ++i) {
      CountVisit();
      row.SetRecord(level, std::span<const std::byte>(records).subspan(std::size_t{i} * length, length));
      if (subset.wantBookmarks) {
        marks[level] = std::span<const std::byte>(bookmarks).subspan(std::size_t{i} * bookmarkSize, bookmarkSize);
      }
      if (level > 0) {
        // The inner level moves its own cursor; this level's batch stays in
        // its own buffers.
        Level(level - 1, row, marks, emit);
        continue;
      }
      if (condition_ == nullptr || evaluator_.Truth(*condition_, row) == TkvTruth::True) {
        ++emitted_;
        emit(row, marks);
      }
    }
    if (first == result::AtEndOfTable) return;
    if (first != result::Success) RaiseSqlCode(first);
    if (got == 0) return;
  }
}

}  // namespace tabulon
