// TkvSqlKeptResult: the rows of a sub-query as an execution keeps them for
// the predicates that use them, and TkvSqlTempCharge, the room in the
// engine's temporary storage they hold meanwhile.
//
// A kept result is a copy in memory; every value it holds is charged to the
// temporary storage (result 0x3C13 when the storage is full, the result
// then empty and nothing charged). Its first column has a keyed copy for
// look-ups (IN, MATCH): the distinct non-null values in order, and whether
// a NULL was met.
//
// The three-valued rules of the predicates:
//  - x IN (S): TRUE when x equals a value; UNKNOWN when it equals none and S
//    holds a NULL, or when x is NULL and S has rows; FALSE otherwise (S
//    empty included). NOT IN is its negation.
//  - x op ANY (S): TRUE when a comparison is TRUE; else UNKNOWN when one is
//    UNKNOWN; else FALSE (S empty included). ALL: FALSE when a comparison is
//    FALSE; else UNKNOWN when one is UNKNOWN; else TRUE (S empty included).
//  - UNIQUE (S): TRUE when no two rows without a NULL are equal; never
//    UNKNOWN.
//  - x MATCH [UNIQUE] (S): TRUE when x is NULL, else when a row (exactly one
//    row, for UNIQUE) equals x; never UNKNOWN.
// Not thread-safe (one execution runs on one thread).
#pragma once

#include <cstdint>
#include <vector>

#include "sql/sql_value.h"

namespace tabulon {

class TkvSqlHost;

class TkvSqlTempCharge {
 public:
  explicit TkvSqlTempCharge(TkvSqlHost& host) : host_(host) {}
  // Gives back whatever is still held.
  ~TkvSqlTempCharge();
  TkvSqlTempCharge(const TkvSqlTempCharge&) = delete;
  TkvSqlTempCharge& operator=(const TkvSqlTempCharge&) = delete;

  // Holds bytes more; raises 0x3C13 when the storage cannot take them.
  void Add(std::uint64_t bytes);
  void Remove(std::uint64_t bytes);
  std::uint64_t Held() const { return held_; }

 private:
  TkvSqlHost& host_;
  std::uint64_t held_ = 0;
};

class TkvSqlKeptResult {
 public:
  explicit TkvSqlKeptResult(TkvSqlTempCharge& charge) : charge_(charge) {}
  ~TkvSqlKeptResult() { Clear(); }
  TkvSqlKeptResult(const TkvSqlKeptResult&) = delete;
  TkvSqlKeptResult& operator=(const TkvSqlKeptResult&) = delete;

  // Empties the result and gives back its charge; columns are kept.
  void Clear();
  void SetColumns(std::size_t columns) { columns_ = columns; }
  // Appends a row of Columns() values (raises 0x3C13 when it cannot be
  // held; the result is then cleared).
  void AddRow(std::vector<TkvSqlValue> row);

  std::size_t Rows() const { return columns_ == 0 ? 0 : values_.size() / columns_; }
  std::size_t Columns() const { return columns_; }
  const TkvSqlValue& At(std::size_t row, std::size_t column) const { return values_[row * columns_ + column]; }

  TkvTruth In(const TkvSqlValue& value);
  TkvTruth AnyOrAll(const TkvSqlValue& value, int relOp, bool all) const;
  bool Unique() const;
  // Rows whose first value equals value (null never equals).
  std::size_t CountEqual(const TkvSqlValue& value);

 private:
  void BuildKeys();
  // Whether the keyed copy may answer for value (its texts order as the
  // copy's do); else look-ups walk every row.
  bool KeysOrderFor(const TkvSqlValue& value) const;

  TkvSqlTempCharge& charge_;
  std::size_t columns_ = 0;
  std::vector<TkvSqlValue> values_;
  std::uint64_t charged_ = 0;
  bool keyed_ = false;
  bool hasNull_ = false;
  // Rows of the first column's non-null values in order, equal ones together.
  std::vector<std::size_t> keys_;
};

}  // namespace tabulon
