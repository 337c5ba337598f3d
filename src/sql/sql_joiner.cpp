/*
 * Produces the rows of a join by nested loops over batches of records. Run plans once, resets the
 * state of the run and calls Loop for each OR-term; Loop reads a table through BuildRange's key
 * range or a scan, filters with Passes and calls itself for the next table until Emit hands the
 * row out. The current row, marks_ and refs_ are shared by the levels, each level overwriting just
 * its own table's entry. For outer joins Emit records matched references, which ExtendPreserved
 * consults after the last loop.
 */
#include "sql/sql_joiner.h"

#include <algorithm>
#include <cstring>

#include "base/result_codes.h"
#include "engine/api/wire_records.h"
#include "sql/sql_errors.h"

namespace tabulon {

namespace {

constexpr std::uint32_t kScanBatch = 500;
constexpr std::uint32_t kKeyBatch = 64;

}  // namespace

// The buffers of one level of the loops: the batch read last, its
// bookmarks, and the record images the range's ends are built from.
struct TkvSqlJoiner::Level {
  std::vector<std::byte> records;
  std::vector<std::byte> bookmarks;
  std::uint32_t bookmarkSize = 0;
  std::vector<std::byte> start;
  std::vector<std::byte> end;
  TkvKeyRangeEnd startEnd;
  TkvKeyRangeEnd endEnd;
  // The range is one key of a unique index: at most one record.
  bool point = false;
};

TkvSqlJoiner::TkvSqlJoiner(TKVSqlDatabaseProxy& database, const TkvSqlScope& scope, TkvSqlEvaluator& evaluator,
                           TkvSqlExecution& execution)
    : database_(database), scope_(scope), evaluator_(evaluator), execution_(execution) {
  for (TKVSqlTableProxy* t : scope.Tables()) subsets_.push_back({t, false});
}

TkvSqlJoiner::~TkvSqlJoiner() = default;

std::uint64_t TkvSqlJoiner::ReferenceOf(std::span<const std::byte> bookmark) {
  const std::optional<TkvBookmarkHeader> header = ReadBookmarkHeader(bookmark);
  return header ? header->reference : 0;
}

std::uint64_t TkvSqlJoiner::Run(const Emitter& emit, TkvSqlRowContext* outer) {
  const std::size_t n = subsets_.size();
  if (n == 0) return 0;
  if (kind_ != TkvSqlJoinKind::Inner && n != 2) RaiseSqlError(kSqlTextInternal, {"outer join of other than two tables"});
  // Kind, conditions, index use and wanted bookmarks are settled here once, so they must be set
  // before the first Run; changing them later leaves the plan and needMarks_ as they were.
  if (!planned_) {
    std::vector<std::uint64_t> records;
    for (const TKVSqlTableProxySubset& s : subsets_) records.push_back(s.table->CachedRecordCount());
    TkvSqlPlanner planner(scope_, records, useIndexes_);
    plan_ = planner.Plan(conditions_);
    for (std::string& line : planner.Lines(plan_, label_)) execution_.plan.push_back(std::move(line));
    planned_ = true;
    levels_.clear();
    for (std::size_t i = 0; i < n; ++i) levels_.push_back(std::make_unique<Level>());
    needMarks_.assign(n, false);
    const bool dedup = plan_.loops.size() > 1;
    for (std::size_t i = 0; i < n; ++i) {
      // References are needed for every table when OR-terms are deduplicated, otherwise just on a
      // preserved side: with one loop a Left join marks table 0, a Right join table 1, a Full join
      // both.
      needMarks_[i] = dedup || subsets_[i].wantBookmarks || (i == 0 && kind_ != TkvSqlJoinKind::Inner && kind_ != TkvSqlJoinKind::Right) ||
                      (i == 1 && (kind_ == TkvSqlJoinKind::Right || kind_ == TkvSqlJoinKind::Full));
    }
    nullRecords_.assign(n, {});
    for (std::size_t i = 0; i < n; ++i) {
      const TkvDataDictionary& layout = subsets_[i].table->Layout();
      nullRecords_[i].resize(static_cast<std::size_t>(layout.RecordLength()));
      layout.ClearRecord(nullRecords_[i]);
    }
  }
  // From here on the state belongs to one run: a correlated sub-query runs again for each outer
  // row and must not see combinations or matches of the run before.
  count_ = 0;
  marks_.assign(n, {});
  refs_.assign(n, 0);
  const bool dedup = plan_.loops.size() > 1;
  if (dedup) {
    emitted_ = std::make_unique<TkvNRecordHash>(n);
  } else {
    emitted_.reset();
  }
  for (auto& m : matched_) m.reset();
  if (kind_ == TkvSqlJoinKind::Left || kind_ == TkvSqlJoinKind::Full) matched_[0] = std::make_unique<TkvNRecordHash>(1);
  if (kind_ == TkvSqlJoinKind::Right || kind_ == TkvSqlJoinKind::Full) matched_[1] = std::make_unique<TkvNRecordHash>(1);

  TkvSqlScanRow row(scope_, outer);
  for (std::size_t l = 0; l < plan_.loops.size(); ++l) {
    Loop(plan_.loops[l], 0, row, emit, dedup, l + 1 == plan_.loops.size());
  }
  // Which records lack a partner is known once every OR-term has run; extending earlier could emit
  // a NULL row for a record that a later term matches.
  if (matched_[0]) ExtendPreserved(0, row, emit);
  if (matched_[1]) ExtendPreserved(1, row, emit);
  emitted_.reset();
  for (auto& m : matched_) m.reset();
  return count_;
}

bool TkvSqlJoiner::Passes(const std::vector<TkvSqlConjunct>& tests, TkvSqlScanRow& row) {
  for (const TkvSqlConjunct& c : tests) {
    TkvTruth t;
    if (c.whole != nullptr) {
      t = evaluator_.Truth(*c.whole, row);
    } else {
      t = evaluator_.Truth(*c.factor->primary, row);
      if (c.factor->negated) t = TruthNot(t);
    }
    // Unknown rejects the row as False does. Negation is applied before this test because NOT
    // Unknown is still Unknown, while negating the outcome would let the row pass.
    if (t != TkvTruth::True) return false;
  }
  return true;
}

void TkvSqlJoiner::Emit(TkvSqlScanRow& row, const Emitter& emit, bool dedup, bool lastLoop) {
  if (dedup) {
    // Insert answers false for a combination already present. For A = 1 OR B = 2 planned as two
    // loops, a row meeting both is inserted by the first and skipped by the second. The last loop
    // just looks up, as no later loop would need its entries.
    if (lastLoop ? emitted_->Contains(refs_) : !emitted_->Insert(refs_)) return;
  }
  if (matched_[0]) matched_[0]->Insert(std::span<const std::uint64_t>(&refs_[0], 1));
  if (matched_[1]) matched_[1]->Insert(std::span<const std::uint64_t>(&refs_[1], 1));
  ++count_;
  emit(row, marks_);
}

// A key range from the values the outer levels give now. A NULL value
// leaves the level empty; a value that does not convert exactly to its key
// field ends the narrowing there.
TkvSqlJoiner::RangeState TkvSqlJoiner::BuildRange(const TkvSqlPlanStep& step, TkvSqlScanRow& row, Level& level) {
  const TkvSqlIndexMatch& m = step.match;
  const TKVSqlTableProxy& table = *subsets_[step.table].table;
  const TkvDataDictionary& layout = table.Layout();
  const TkvIndexDesc& desc = layout.Index(m.index);
  const std::size_t length = static_cast<std::size_t>(layout.RecordLength());
  level.start.resize(length);
  level.end.resize(length);
  layout.ClearRecord(level.start);
  layout.ClearRecord(level.end);
  level.point = false;
  auto fieldOf = [&](std::size_t keyField) -> const TkvFieldDesc& { return layout.Field(desc.keyFields[keyField]); };
  // Stores the bound's value in record; false when it is not the same value
  // there (or does not compare as the key does).
  bool null = false;
  auto store = [&](const TkvSqlKeyBound& b, const TkvFieldDesc& field, std::span<std::byte> record) {
    const TkvSqlValue v = evaluator_.Value(*b.value, row);
    if (v.IsNull()) {
      null = true;
      return false;
    }
    try {
      // A comparison of two text fields follows the order of the one on the left; when that
      // differs from the key's, the index would narrow by the wrong order.
      if (v.kind == TkvSqlKind::Text && !b.fieldOnLeft && v.fromField && TextOrderOf(v.textType) != TextOrderOf(field.type)) {
        return false;
      }
      if (StoreFieldValue(v, field, record, layout) != 0) return false;
      // Reading the value back shows whether the key field holds it exactly. If 2.5 became 2 in an
      // integer key, x < 2.5 would end before 2 and lose that record, so such a bound is given up.
      const TkvSqlValue back = LoadFieldValue(field, record, layout);
      return !back.IsNull() && CompareValues(v, back) == 0;
    } catch (const std::exception&) {
      return false;
    }
  };
  std::size_t equal = 0;
  for (; equal < m.equal.size(); ++equal) {
    const TkvFieldDesc& field = fieldOf(equal);
    // An index is ordered field by field, so nothing after the first unusable equality can narrow
    // the range.
    if (!store(m.equal[equal], field, level.start)) break;
  }
  if (null) return RangeState::Empty;
  std::memcpy(level.end.data(), level.start.data(), length);
  bool lower = false;
  bool upper = false;
  bool lowerInclusive = true;
  bool upperInclusive = true;
  // A bound applies to the key field right after the equalities, so it is usable if all of them
  // were stored.
  if (equal == m.equal.size() && (m.lower || m.upper)) {
    const TkvFieldDesc& field = fieldOf(equal);
    std::vector<std::byte> low(level.start);
    std::vector<std::byte> high(level.start);
    if (m.lower) {
      lower = store(*m.lower, field, low);
      lowerInclusive = m.lower->op == roGreaterEqual;
    }
    if (null) return RangeState::Empty;
    if (m.upper) {
      upper = store(*m.upper, field, high);
      upperInclusive = m.upper->op == roLessEqual;
    }
    if (null) return RangeState::Empty;
    // Value order runs against the key order on a descending index.
    if (!desc.ascending) {
      // With x > 5 on a descending index the keys run 9, 8, 7, 6, 5: the lower value 5 becomes the
      // end of the range, still exclusive.
      std::swap(low, high);
      std::swap(lower, upper);
      std::swap(lowerInclusive, upperInclusive);
    }
    const bool ranged = lower || upper;
    if (ranged) {
      const auto fields = static_cast<std::uint32_t>(equal + 1);
      // The start: the lower value, or past the NULL keys (no comparison
      // selects a NULL).
      std::memcpy(level.start.data(), low.data(), length);
      if (!lower) layout.SetFieldNull(level.start, field.number, true);
      // A case-insensitive index may hold a value that differs from the bound in case alone under
      // an equal key, so an exclusive end could skip records the exact test accepts; the ends stay
      // inclusive and Passes decides.
      level.startEnd = TkvKeyRangeEnd{level.start, fields, 0, lower ? (lowerInclusive || desc.caseInsensitive) : false};
      if (upper) {
        std::memcpy(level.end.data(), high.data(), length);
        level.endEnd = TkvKeyRangeEnd{level.end, fields, 0, upperInclusive || desc.caseInsensitive};
      } else if (equal > 0) {
        // For a = 3 AND b > 5 on an ascending index the start is (3, 5) exclusive over two fields
        // and the end is (3) inclusive over one, which stops the read where a changes.
        level.endEnd = TkvKeyRangeEnd{level.end, static_cast<std::uint32_t>(equal), 0, true};
      } else {
        level.endEnd = TkvKeyRangeEnd{};
      }
      return RangeState::Narrowed;
    }
  }
  if (equal == 0) return RangeState::Whole;
  // If an equality was given up, the shorter prefix can cover many records, so all of them must be
  // in place.
  level.point = m.allEqual && m.unique && equal == m.equal.size() && !desc.caseInsensitive;
  level.startEnd = TkvKeyRangeEnd{level.start, static_cast<std::uint32_t>(equal), 0, true};
  level.endEnd = TkvKeyRangeEnd{level.end, static_cast<std::uint32_t>(equal), 0, true};
  return RangeState::Narrowed;
}

void TkvSqlJoiner::Loop(const TkvSqlLoopPlan& loop, std::size_t stepIndex, TkvSqlScanRow& row, const Emitter& emit,
                        bool dedup, bool lastLoop) {
  const TkvSqlPlanStep& step = loop.steps[stepIndex];
  const std::size_t t = step.table;
  TKVSqlTableProxy& table = *subsets_[t].table;
  Level& level = *levels_[stepIndex];
  const bool marks = needMarks_[t];
  const std::size_t length = static_cast<std::size_t>(table.Layout().RecordLength());
  const bool innermost = stepIndex + 1 == loop.steps.size();
  RangeState state = RangeState::Whole;
  if (step.match.UsesIndex()) state = BuildRange(step, row, level);
  if (state == RangeState::Empty) return;
  bool more = true;
  std::uint32_t got = 0;
  if (state == RangeState::Narrowed) {
    more = table.ReadRange(step.match.index, level.startEnd, level.endEnd, level.point ? 1 : kKeyBatch, marks,
                           level.records, level.bookmarks, level.bookmarkSize, got);
    // A key of a unique index has no second record to look for.
    if (level.point) more = false;
  } else {
    table.StartScan();
    more = marks ? table.ReadBatchMarked(kScanBatch, level.records, level.bookmarks, level.bookmarkSize, got)
                 : table.ReadBatch(kScanBatch, level.records, got);
  }
  for (;;) {
    for (std::uint32_t i = 0; i < got; ++i) {
      execution_.CountVisit();
      row.SetRecord(t, std::span<const std::byte>(level.records).subspan(std::size_t{i} * length, length));
      if (marks) {
        // marks_ holds views into the batch, which the next read replaces, so an emitter that
        // needs a bookmark beyond its call must copy it.
        marks_[t] = std::span<const std::byte>(level.bookmarks).subspan(std::size_t{i} * level.bookmarkSize,
                                                                       level.bookmarkSize);
        refs_[t] = ReferenceOf(marks_[t]);
      }
      // A failed test here saves every combination of the tables further in.
      if (!Passes(step.tests, row)) continue;
      if (innermost) {
        Emit(row, emit, dedup, lastLoop);
      } else {
        // The inner level moves its own cursor; this level's batch stays in
        // its own buffers.
        Loop(loop, stepIndex + 1, row, emit, dedup, lastLoop);
      }
    }
    if (!more || got == 0) return;
    // Later batches of a range continue the cursor ReadRange left, now with up to 500 records
    // instead of 64.
    more = marks ? table.ReadBatchMarked(kScanBatch, level.records, level.bookmarks, level.bookmarkSize, got)
                 : table.ReadBatch(kScanBatch, level.records, got);
  }
}

void TkvSqlJoiner::ExtendPreserved(std::size_t preserved, TkvSqlScanRow& row, const Emitter& emit) {
  const std::size_t other = 1 - preserved;
  TKVSqlTableProxy& table = *subsets_[preserved].table;
  const std::size_t length = static_cast<std::size_t>(table.Layout().RecordLength());
  Level& level = *levels_[0];
  std::uint32_t got = 0;
  table.StartScan();
  bool more = table.ReadBatchMarked(kScanBatch, level.records, level.bookmarks, level.bookmarkSize, got);
  row.SetRecord(other, nullRecords_[other]);
  marks_[other] = {};
  for (;;) {
    for (std::uint32_t i = 0; i < got; ++i) {
      execution_.CountVisit();
      const std::span<const std::byte> mark =
          std::span<const std::byte>(level.bookmarks).subspan(std::size_t{i} * level.bookmarkSize, level.bookmarkSize);
      const std::uint64_t ref = ReferenceOf(mark);
      // The reference, not the record's content, decides, so two identical records are matched or
      // extended separately.
      if (matched_[preserved]->Contains(std::span<const std::uint64_t>(&ref, 1))) continue;
      row.SetRecord(preserved, std::span<const std::byte>(level.records).subspan(std::size_t{i} * length, length));
      marks_[preserved] = mark;
      ++count_;
      emit(row, marks_);
    }
    if (!more || got == 0) return;
    more = table.ReadBatchMarked(kScanBatch, level.records, level.bookmarks, level.bookmarkSize, got);
  }
}

}  // namespace tabulon
