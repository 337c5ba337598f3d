// TkvSqlPlanner: how the joiner reaches the tables of one query level.
//
// The condition is the AND of the conditions the joiner was given. When
// one of them has several OR-terms, each OR-term may be planned on its own
// (a loop per OR-term); the planner keeps that only when every term finds
// an index and the loops together visit no more rows (by its estimate) than
// one loop over the whole condition. The single loop is planned on the
// factors every OR-term shares.
//
// A loop's plan places the tables one after the other, outermost first. A
// table's candidates are the factors "field op value" (op =, <, <=, >, >=,
// and BETWEEN) whose field is the table's and whose value uses constants,
// parameters, the enclosing queries and tables placed before it. Among a
// table's indexes, the key fields are matched in order (at most 16):
// equality on a prefix, and at most the next compared by a range. A match
// is better than another when, in this order: it matches every key field
// with equality; it uses the index at all; it has more equality fields;
// more matched fields; its index is unique (no duplicate keys); its range
// is closed at both ends. The table with the best match is placed next (a
// tie goes to the table with more records); when no table has a usable
// match, a table is placed as a scan: the one whose best match would be
// weakest even with all others placed, then the one with the fewest
// records. NOINDEX places the tables as scans, the last of the FROM list
// outermost.
//
// Indexes that cannot give a superset of what a factor selects are not
// used: user-defined keys, and key fields of the wide text, extended and
// currency types. Ranges (not equality) need the default index helper and,
// on a case-insensitive index, a text that orders by the installation's
// collation.
//
// Each factor is tested at the outermost level where all its tables are
// placed; a whole condition that was not split likewise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/sql_node.h"
#include "sql/sql_scope.h"

namespace tabulon {

// A test of the joiner: a factor of an AND-term, or a whole condition.
struct TkvSqlConjunct {
  const TkvSqlCondFactor* factor = nullptr;
  const TkvSqlCondExp* whole = nullptr;
  std::uint64_t tables = 0;  // the joiner's tables it needs, a bit each
};

// A key field compared with a value: op by the tree's codes with the field
// on the left (=, <, <=, >, >=).
struct TkvSqlKeyBound {
  const TkvSqlSimpleExpression* value = nullptr;
  int op = roEqual;
  bool fieldOnLeft = true;
};

struct TkvSqlIndexMatch {
  std::int32_t index = 0;                    // 0: no index, a scan
  std::vector<TkvSqlKeyBound> equal;         // the leading key fields
  std::optional<TkvSqlKeyBound> lower;       // the next key field's bounds
  std::optional<TkvSqlKeyBound> upper;
  bool allEqual = false;
  bool unique = false;

  bool UsesIndex() const { return index != 0 && (!equal.empty() || lower || upper); }
  int Matched() const { return static_cast<int>(equal.size()) + ((lower || upper) ? 1 : 0); }
  bool Closed() const { return lower.has_value() && upper.has_value(); }
};

struct TkvSqlPlanStep {
  std::size_t table = 0;
  TkvSqlIndexMatch match;
  std::vector<TkvSqlConjunct> tests;
};

struct TkvSqlLoopPlan {
  int orTerm = -1;  // -1: the whole condition
  std::vector<TkvSqlPlanStep> steps;  // outermost first
  double cost = 0;
};

struct TkvSqlPlan {
  std::vector<TkvSqlLoopPlan> loops;
  int orTerms = 0;  // OR-terms of the condition that was split (0: none)
};

class TkvSqlPlanner {
 public:
  // records: the record count of each of the scope's tables.
  TkvSqlPlanner(const TkvSqlScope& scope, std::vector<std::uint64_t> records, bool useIndexes);

  // conditions: their AND is the condition (none: every combination).
  TkvSqlPlan Plan(const std::vector<const TkvSqlCondExp*>& conditions) const;

  // The plan as text, one line per table of each loop:
  // "<label> all: T index ByID (ID = 5)", "<label> term 1/2: T scan".
  std::vector<std::string> Lines(const TkvSqlPlan& plan, const std::string& label) const;

  // The joiner's tables that node (a condition, factor or expression) uses,
  // sub-queries included.
  std::uint64_t TablesOf(const TkvSqlNode& node) const;
  // The factors of a term, parenthesised single terms opened.
  static void TermFactors(const TkvSqlCondTerm& term, std::vector<const TkvSqlCondFactor*>& out);

 private:
  struct Shape {
    std::size_t table = 0;
    std::int32_t field = 0;
    TkvSqlKeyBound bound;
    std::uint64_t valueTables = 0;
  };

  TkvSqlLoopPlan PlanLoop(const std::vector<TkvSqlConjunct>& conjuncts, int orTerm) const;
  void Shapes(const TkvSqlCondFactor& factor, std::vector<Shape>& out) const;
  TkvSqlIndexMatch BestMatch(std::size_t table, const std::vector<Shape>& shapes, std::uint64_t placed) const;
  TkvSqlIndexMatch MatchIndex(std::size_t table, std::int32_t index, const std::vector<Shape>& shapes,
                              std::uint64_t placed) const;
  double Rows(const TkvSqlPlanStep& step) const;

  const TkvSqlScope& scope_;
  std::vector<std::uint64_t> records_;
  bool useIndexes_;
};

// -1, 0, 1: how a compares with b by the ranking above.
int CompareMatches(const TkvSqlIndexMatch& a, const TkvSqlIndexMatch& b);
// Whether a key field of index may be matched by equality, and by a range.
bool KeyFieldPlannable(const TkvDataDictionary& layout, std::int32_t index, std::int32_t keyField, bool range);

}  // namespace tabulon
