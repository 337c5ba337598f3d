// The statement rewriting that runs after every successful parse unless the
// statement says NOREDUCE, and its trace.
//
// The rules, at every OR-level condition of the statement (WHERE, HAVING,
// ON, the conditions inside selections, CASE, sub-queries), tried term by
// term, the first change winning; the passes repeat while one changes
// something:
//  1. a term that is one parenthesised condition of a single AND-term, not
//     negated, becomes that AND-term;
//  2. a term that is an IN list alone (not negated, not NOT IN, at most 8
//     values) becomes one OR-term per value, "expression = value";
//  3. a term with a parenthesised OR-condition among its factors (not under
//     NOT) is distributed: one new AND-term per OR-term of the inner
//     condition, made of that inner term's factors followed by the term's
//     other factors.
// Rules 2 and 3 do not apply when the OR-level would then hold more than
// 64 terms; the condition means the same either way, so rows are unchanged.
//
// The trace (when wanted) holds an empty line, "Transforming " with the
// statement's text and "started at :" with the date and time, a "new
// form:" line with the statement's text after each change, then an empty
// line and "ended at :" with the date and time.
#pragma once

#include <string>

#include "sql/sql_node.h"

namespace tabulon {

inline constexpr std::size_t kMaxOrTerms = 64;
inline constexpr std::size_t kMaxInListRewrite = 8;

class TkvSqlReducer {
 public:
  // trace: where the trace text goes (null: none); now: the local date and
  // time as text.
  TkvSqlReducer(std::string* trace, std::string now) : trace_(trace), now_(std::move(now)) {}

  // Rewrites statement; answers the number of changes made.
  int Reduce(TkvSqlStatement& statement);

 private:
  bool Pass(TkvSqlStatement& statement);
  bool ReduceLevel(TkvSqlCondExp& condition);

  std::string* trace_;
  std::string now_;
};

// The local date and time as "YYYY-MM-DD HH:MM:SS" from the platform's
// date-time (days since 1899-12-30).
std::string TraceTimeText(double localDateTime);

}  // namespace tabulon
