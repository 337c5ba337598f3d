/*
 * Keeps rows of values in memory, charging their size to the host, and answers counts, IN, ANY/ALL
 * and uniqueness tests on them. AddRow makes the sorted keys stale; the next CountEqual or In that
 * needs them rebuilds them through BuildKeys, while AnyOrAll and Unique read the rows directly.
 * The tests look at the first column, except Unique, which compares whole rows.
 */
#include "sql/sql_kept_result.h"

#include <algorithm>

#include "engine/api/sql_host.h"
#include "sql/sql_errors.h"

namespace tabulon {

// ---- TkvSqlTempCharge -----------------------------------------------------------------

TkvSqlTempCharge::~TkvSqlTempCharge() {
  if (held_ > 0) host_.ReleaseTemporary(held_);
}

void TkvSqlTempCharge::Add(std::uint64_t bytes) {
  if (bytes == 0) return;
  // A refused reservation raises before held_ grows, so the destructor gives back just what was
  // granted.
  CheckSqlCode(host_.ReserveTemporary(bytes));
  held_ += bytes;
}

void TkvSqlTempCharge::Remove(std::uint64_t bytes) {
  bytes = std::min(bytes, held_);
  if (bytes == 0) return;
  host_.ReleaseTemporary(bytes);
  held_ -= bytes;
}

// ---- TkvSqlKeptResult ------------------------------------------------------------------

namespace {

std::uint64_t BytesOf(const TkvSqlValue& v) { return sizeof(TkvSqlValue) + v.text.capacity(); }

}  // namespace

void TkvSqlKeptResult::Clear() {
  values_.clear();
  values_.shrink_to_fit();
  keys_.clear();
  keys_.shrink_to_fit();
  keyed_ = false;
  hasNull_ = false;
  charge_.Remove(charged_);
  charged_ = 0;
}

void TkvSqlKeptResult::AddRow(std::vector<TkvSqlValue> row) {
  std::uint64_t bytes = 0;
  for (const TkvSqlValue& v : row) bytes += BytesOf(v);
  try {
    charge_.Add(bytes);
  } catch (...) {
    // The charge comes before the row is stored; when it is refused, everything kept so far is
    // dropped too, so the caller is left with an empty result.
    Clear();
    throw;
  }
  charged_ += bytes;
  for (TkvSqlValue& v : row) values_.push_back(std::move(v));
  keyed_ = false;
}

void TkvSqlKeptResult::BuildKeys() {
  keys_.clear();
  hasNull_ = false;
  for (std::size_t r = 0; r < Rows(); ++r) {
    if (At(r, 0).IsNull()) {
      hasNull_ = true;
    } else {
      // Keys are row numbers, so sorting moves no values. NULLs stay out and leave hasNull_ behind
      // for In.
      keys_.push_back(r);
    }
  }
  // The keys cost room as the rows do.
  const std::uint64_t bytes = keys_.size() * sizeof(std::size_t);
  charge_.Add(bytes);
  charged_ += bytes;
  std::stable_sort(keys_.begin(), keys_.end(),
                   [&](std::size_t a, std::size_t b) { return CompareValues(At(a, 0), At(b, 0)) < 0; });
  keyed_ = true;
}

bool TkvSqlKeptResult::KeysOrderFor(const TkvSqlValue& value) const {
  if (value.kind != TkvSqlKind::Text || keys_.empty()) return true;
  const TkvSqlValue& key = At(keys_.front(), 0);
  if (key.kind != TkvSqlKind::Text) return true;
  // The pair's order is the first field's: the copy is in its own order.
  const TkvTextOrder pair = value.fromField ? TextOrderOf(value.textType)
                                            : (key.fromField ? TextOrderOf(key.textType) : TkvTextOrder::Bytes);
  const TkvTextOrder own = key.fromField ? TextOrderOf(key.textType) : TkvTextOrder::Bytes;
  // Binary search needs the order the keys were sorted in; when a text field on the left brings
  // another, CountEqual compares every key instead.
  return pair == own;
}

std::size_t TkvSqlKeptResult::CountEqual(const TkvSqlValue& value) {
  if (value.IsNull()) return 0;
  if (!keyed_) BuildKeys();
  if (!KeysOrderFor(value)) {
    std::size_t n = 0;
    for (const std::size_t r : keys_) n += CompareValues(value, At(r, 0)) == 0 ? 1 : 0;
    return n;
  }
  auto lower = std::lower_bound(keys_.begin(), keys_.end(), value,
                                [&](std::size_t r, const TkvSqlValue& v) { return CompareValues(At(r, 0), v) < 0; });
  // For keys 2, 5, 5, 9 and value 5 the bounds fall at 1 and 3, giving 2.
  auto upper = std::upper_bound(lower, keys_.end(), value,
                                [&](const TkvSqlValue& v, std::size_t r) { return CompareValues(v, At(r, 0)) < 0; });
  return static_cast<std::size_t>(upper - lower);
}

TkvTruth TkvSqlKeptResult::In(const TkvSqlValue& value) {
  // The empty case comes first: even NULL IN an empty set is False.
  if (Rows() == 0) return TkvTruth::False;
  if (value.IsNull()) return TkvTruth::Unknown;
  if (!keyed_) BuildKeys();
  if (CountEqual(value) > 0) return TkvTruth::True;
  // 4 IN (1, NULL) is Unknown, as the NULL might be 4.
  return hasNull_ ? TkvTruth::Unknown : TkvTruth::False;
}

TkvTruth TkvSqlKeptResult::AnyOrAll(const TkvSqlValue& value, int relOp, bool all) const {
  bool unknown = false;
  for (std::size_t r = 0; r < Rows(); ++r) {
    const TkvTruth t = CompareTruth(value, relOp, At(r, 0));
    if (t == TkvTruth::Unknown) {
      unknown = true;
    } else if (all && t == TkvTruth::False) {
      return TkvTruth::False;
    } else if (!all && t == TkvTruth::True) {
      return TkvTruth::True;
    }
  }
  // Unknown waits until no row has decided: 5 > ALL (NULL, 7) is False, 5 > ALL (NULL, 3) Unknown.
  // Without rows ALL is True and ANY False.
  if (unknown) return TkvTruth::Unknown;
  return all ? TkvTruth::True : TkvTruth::False;
}

bool TkvSqlKeptResult::Unique() const {
  // Rows with a NULL never count; the others are sorted and neighbours
  // compared.
  std::vector<std::size_t> rows;
  for (std::size_t r = 0; r < Rows(); ++r) {
    bool null = false;
    for (std::size_t c = 0; c < columns_ && !null; ++c) null = At(r, c).IsNull();
    if (!null) rows.push_back(r);
  }
  auto compare = [&](std::size_t a, std::size_t b) {
    for (std::size_t c = 0; c < columns_; ++c) {
      const int v = CompareValues(At(a, c), At(b, c));
      if (v != 0) return v;
    }
    return 0;
  };
  std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return compare(a, b) < 0; });
  // Sorting puts equal rows side by side; with fewer than two rows left the answer is true.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (compare(rows[i - 1], rows[i]) == 0) return false;
  }
  return true;
}

}  // namespace tabulon
