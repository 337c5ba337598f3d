/*
 * Turns the conditions of one SQL scope into nested loops: an order for the tables, an index match
 * or a scan for each, and the level at which each test runs. Plan breaks the conditions into
 * conjuncts, and PlanLoop reduces these to field-versus-value shapes, places one table per round
 * by its best index match, then hands out the tests and estimates a cost. Table sets travel as
 * 64-bit masks, so a value can serve as a key bound once the tables it reads are in the placed
 * mask. Plan compares one loop over everything with one loop per OR-term, and Lines prints the
 * result as text.
 */
#include "sql/sql_planner.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "sql/sql_evaluator.h"
#include "sql/sql_proxies.h"
#include "storage/index_helper.h"

namespace tabulon {

namespace {

// One bit per table in a 64-bit mask. Raising this needs a wider mask type throughout.
constexpr std::size_t kMaxPlannedTables = 64;
constexpr std::int32_t kMaxKeyFieldsExamined = 16;
// OR-terms planned apart at most (the rewriting stops at as many).
constexpr std::size_t kMaxSplitTerms = 64;

// A table number past the mask yields 0, because shifting a 64-bit value by 64 or more is
// undefined. Callers must therefore check the table count before they trust a mask.
std::uint64_t Bit(std::size_t table) { return table < kMaxPlannedTables ? std::uint64_t{1} << table : 0; }

// Mirrors a comparison whose field stands on the right: 5 < a becomes a > 5. Equality reads the
// same both ways and falls through to the default.
int Flip(int op) {
  switch (op) {
    case roLess: return roGreater;
    case roLessEqual: return roGreaterEqual;
    case roGreater: return roLess;
    case roGreaterEqual: return roLessEqual;
    default: return op;
  }
}

// RAND gives a new value at each evaluation, so an expression that calls it can't be fixed as a
// key bound; Shapes rejects those.
bool UsesRand(const TkvSqlNode& node) {
  bool found = false;
  ForEachNode(node, [&](const TkvSqlNode& n) {
    const auto* f = dynamic_cast<const TkvSqlScalarFunc*>(&n);
    found = found || (f != nullptr && f->function == sfRand);
  });
  return found;
}

bool HoldsSubQuery(const TkvSqlNode& node) { return ContainsSubQuery(node); }

// The condition a primary stands for when it is a parenthesised condition
// and nothing else.
const TkvSqlCondExp* Parenthesised(const TkvSqlCondPrimary& p) {
  if (!p.left || p.relOp != roNone || p.right || p.allOrAny || p.between || p.like || p.in || p.isTest || p.match ||
      p.exists || p.unique) {
    return nullptr;
  }
  const TkvSqlSimpleExpression& e = *p.left;
  if (e.terms.size() != 1 || e.terms[0]->factors.size() != 1) return nullptr;
  const TkvSqlFactor& f = *e.terms[0]->factors[0];
  if (f.negative || !f.condition) return nullptr;
  return f.condition.get();
}

bool PlannableType(TkvFieldType type) {
  switch (type) {
    case kvtBoolean: case kvtByte: case kvtWord16: case kvtWord32: case kvtInt8: case kvtInt16: case kvtInt32:
    case kvtAutoInc: case kvtComp: case kvtSingle: case kvtDouble: case kvtStDate: case kvtStTime: case kvtDateTime:
    case kvtChar: case kvtShortString: case kvtShortAnsiStr: case kvtNullString: case kvtNullAnsiStr:
      return true;
    default:
      return false;
  }
}

bool IsTextType(TkvFieldType type) {
  return type == kvtChar || type == kvtShortString || type == kvtShortAnsiStr || type == kvtNullString ||
         type == kvtNullAnsiStr;
}

// Indexed by the operator's numeric code, so the order of the strings must follow the numbering of
// the ro constants.
const char* OpText(int op) {
  static const char* const kOps[] = {"", "=", "<=", "<", ">", ">="};
  return op >= 1 && op <= 5 ? kOps[op] : "?";
}

}  // namespace

// Tells whether a condition on this key field may narrow an index search. With range false only
// equality is asked for, which needs equal values to get equal keys; with range true the key order
// must also agree with the comparison order, hence the further checks.
bool KeyFieldPlannable(const TkvDataDictionary& layout, std::int32_t index, std::int32_t keyField, bool range) {
  const TkvIndexDesc& desc = layout.Index(index);
  if (desc.IsUserDefined() || keyField >= desc.fieldCount) return false;
  const TkvFieldType type = layout.Field(desc.keyFields[static_cast<std::size_t>(keyField)]).type;
  if (!PlannableType(type)) return false;
  if (!range) return true;
  // Another helper keys a value by something else than its order.
  if (!layout.KeyFieldHelper(index, keyField).IsDefault()) return false;
  // Folding a to z alone is no coarser order of the bytes: only equality
  // keeps a superset there.
  if (desc.caseInsensitive && IsTextType(type) && TextOrderOf(type) == TkvTextOrder::Bytes) return false;
  return true;
}

// Compares the tuples from left to right: a fully matched key first, then the number of equality
// fields, and only later uniqueness and a closed range. Among partly matched keys, two equalities
// thus beat one equality with both range bounds. A match without an index ranks below every one
// that has an index.
int CompareMatches(const TkvSqlIndexMatch& a, const TkvSqlIndexMatch& b) {
  auto rank = [](const TkvSqlIndexMatch& m) {
    if (!m.UsesIndex()) return std::make_tuple(false, false, 0, 0, false, false);
    return std::make_tuple(m.allEqual, true, static_cast<int>(m.equal.size()), m.Matched(), m.unique, m.Closed());
  };
  const auto ra = rank(a);
  const auto rb = rank(b);
  return ra < rb ? -1 : (rb < ra ? 1 : 0);
}

TkvSqlPlanner::TkvSqlPlanner(const TkvSqlScope& scope, std::vector<std::uint64_t> records, bool useIndexes)
    : scope_(scope), records_(std::move(records)), useIndexes_(useIndexes) {
  // Missing counts become 0, so records_ can be indexed by any table number of the scope.
  records_.resize(scope_.Tables().size(), 0);
}

// Collects only tables of this scope. A field bound to another scope adds no bit, so such a value
// counts as available before any table here is placed.
std::uint64_t TkvSqlPlanner::TablesOf(const TkvSqlNode& node) const {
  std::uint64_t tables = 0;
  ForEachNode(node, [&](const TkvSqlNode& n) {
    const auto* ref = dynamic_cast<const TkvSqlFieldRef*>(&n);
    if (ref == nullptr) return;
    const TkvSqlFieldBinding* b = scope_.Find(*ref);
    if (b != nullptr && b->scope == &scope_) tables |= Bit(static_cast<std::size_t>(b->table));
  });
  return tables;
}

// Flattens nested ANDs: a AND (b AND c) gives a, b and c. A negated factor or a parenthesis with
// several OR-terms stays whole, since its parts don't each have to hold.
void TkvSqlPlanner::TermFactors(const TkvSqlCondTerm& term, std::vector<const TkvSqlCondFactor*>& out) {
  for (const auto& factor : term.factors) {
    const TkvSqlCondExp* inner = factor->negated ? nullptr : Parenthesised(*factor->primary);
    if (inner != nullptr && inner->terms.size() == 1) {
      TermFactors(*inner->terms[0], out);
    } else {
      out.push_back(factor.get());
    }
  }
}

// Adds one shape for each way the factor bounds a bare field. With t.a = u.b both sides qualify,
// giving one shape for t and one for u, and PlanLoop's table order decides which becomes usable. A
// factor that fits no form adds nothing and remains a plain test.
void TkvSqlPlanner::Shapes(const TkvSqlCondFactor& factor, std::vector<Shape>& out) const {
  if (factor.negated || !factor.primary) return;
  const TkvSqlCondPrimary& p = *factor.primary;
  auto add = [&](const TkvSqlSimpleExpression& fieldSide, const TkvSqlSimpleExpression& value, int op,
                 bool fieldOnLeft) {
    const TkvSqlFieldRef* ref = BareFieldRef(fieldSide);
    if (ref == nullptr) return;
    const TkvSqlFieldBinding* b = scope_.Find(*ref);
    if (b == nullptr || b->scope != &scope_ || static_cast<std::size_t>(b->table) >= kMaxPlannedTables) return;
    const std::uint64_t valueTables = TablesOf(value);
    // A value that reads the field's own table isn't known until that table's row has been
    // fetched, so it can't pick the row.
    if ((valueTables & Bit(static_cast<std::size_t>(b->table))) != 0 || UsesRand(value)) return;
    Shape s;
    s.table = static_cast<std::size_t>(b->table);
    s.field = b->field->number;
    // The bound points into the syntax tree instead of owning the value, so the tree must outlive
    // the plan.
    s.bound = TkvSqlKeyBound{&value, op, fieldOnLeft};
    s.valueTables = valueTables;
    out.push_back(s);
  };
  if (p.relOp >= roEqual && p.relOp <= roGreaterEqual && !p.allOrAny && p.left && p.right) {
    add(*p.left, *p.right, p.relOp, true);
    add(*p.right, *p.left, Flip(p.relOp), false);
  } else if (p.between && !p.between->negated && p.left && p.between->low && p.between->high) {
    add(*p.left, *p.between->low, roGreaterEqual, true);
    add(*p.left, *p.between->high, roLessEqual, true);
  }
}

// Walks the key fields in order, taking equalities until a field has none, then at most one range
// on that field. For a key (a, b, c) with a = 1, b > 5 and c = 2, the match is a = 1 plus the
// lower bound b > 5; c is left to the tests.
TkvSqlIndexMatch TkvSqlPlanner::MatchIndex(std::size_t table, std::int32_t index, const std::vector<Shape>& shapes,
                                           std::uint64_t placed) const {
  TkvSqlIndexMatch m;
  const TkvDataDictionary& layout = scope_.Tables()[table]->Layout();
  const TkvIndexDesc& desc = layout.Index(index);
  if (desc.IsUserDefined()) return m;
  m.index = index;
  m.unique = !desc.allowDuplicates;
  const std::int32_t count = std::min(desc.fieldCount, kMaxKeyFieldsExamined);
  auto find = [&](std::int32_t field, auto&& wanted) -> const Shape* {
    for (const Shape& s : shapes) {
      // Usable only if every table the value reads is already placed. The first fitting shape
      // wins; further ones on the same field are still checked as tests.
      if (s.table == table && s.field == field && (s.valueTables & ~placed) == 0 && wanted(s.bound.op)) return &s;
    }
    return nullptr;
  };
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t field = desc.keyFields[static_cast<std::size_t>(i)];
    if (!KeyFieldPlannable(layout, index, i, false)) break;
    if (const Shape* eq = find(field, [](int op) { return op == roEqual; })) {
      m.equal.push_back(eq->bound);
      continue;
    }
    if (KeyFieldPlannable(layout, index, i, true)) {
      if (const Shape* lo = find(field, [](int op) { return op == roGreater || op == roGreaterEqual; })) {
        m.lower = lo->bound;
      }
      if (const Shape* hi = find(field, [](int op) { return op == roLess || op == roLessEqual; })) m.upper = hi->bound;
    }
    // Past a field without equality the matching keys no longer lie side by side, so later key
    // fields can't narrow the search.
    break;
  }
  // Compared with the full field count, not the capped one: a key longer than
  // kMaxKeyFieldsExamined is never counted as fully matched.
  m.allEqual = !m.lower && !m.upper && static_cast<std::int32_t>(m.equal.size()) == desc.fieldCount;
  return m;
}

TkvSqlIndexMatch TkvSqlPlanner::BestMatch(std::size_t table, const std::vector<Shape>& shapes,
                                          std::uint64_t placed) const {
  TkvSqlIndexMatch best;
  if (!useIndexes_) return best;
  const TkvDataDictionary& layout = scope_.Tables()[table]->Layout();
  // Starts at 1, so index 0 is never chosen. The strict comparison below keeps the lower-numbered
  // index on a tie.
  for (std::int32_t i = 1; i < layout.IndexCount(); ++i) {
    TkvSqlIndexMatch m = MatchIndex(table, i, shapes, placed);
    if (m.UsesIndex() && CompareMatches(m, best) > 0) best = std::move(m);
  }
  if (!best.UsesIndex()) best = TkvSqlIndexMatch{};
  return best;
}

// Estimates the rows a step yields per outer row: each equality divides by 10, a closed range by
// 8, a half-open one by 3. For 10000 records and two equalities that is 100, and 12.5 with a
// closed range added. The result never drops below 1, so an empty table can't zero the cost of the
// steps inside it.
double TkvSqlPlanner::Rows(const TkvSqlPlanStep& step) const {
  const double n = std::max<double>(1.0, static_cast<double>(records_[step.table]));
  const TkvSqlIndexMatch& m = step.match;
  if (!m.UsesIndex()) return n;
  if (m.allEqual && m.unique) return 1.0;
  double r = n / std::pow(10.0, static_cast<double>(m.equal.size()));
  if (m.lower || m.upper) r /= m.Closed() ? 8.0 : 3.0;
  return std::max(r, 1.0);
}

// Greedy ordering: each round places one table, outermost first, and never revisits the choice. If
// t.a = u.a and only t has an index on a, neither table matches at first; u is scanned because t
// would gain from waiting, and the next round reaches t through its index.
TkvSqlLoopPlan TkvSqlPlanner::PlanLoop(const std::vector<TkvSqlConjunct>& conjuncts, int orTerm) const {
  TkvSqlLoopPlan loop;
  loop.orTerm = orTerm;
  const std::size_t n = scope_.Tables().size();
  std::vector<Shape> shapes;
  // Beyond 64 tables the masks can't tell tables apart, so no shapes are gathered and every step
  // becomes a scan.
  if (useIndexes_ && n <= kMaxPlannedTables) {
    for (const TkvSqlConjunct& c : conjuncts) {
      if (c.factor != nullptr) Shapes(*c.factor, shapes);
    }
  }
  std::vector<bool> placedTable(n, false);
  std::uint64_t placed = 0;
  for (std::size_t round = 0; round < n; ++round) {
    std::size_t chosen = n;
    TkvSqlIndexMatch match;
    if (!shapes.empty()) {
      for (std::size_t t = 0; t < n; ++t) {
        if (placedTable[t]) continue;
        TkvSqlIndexMatch m = BestMatch(t, shapes, placed);
        if (!m.UsesIndex()) continue;
        const int c = chosen == n ? 1 : CompareMatches(m, match);
        // Between equally good matches the table with more records is taken, and on a further tie
        // the earlier one in the list.
        if (c > 0 || (c == 0 && records_[t] > records_[chosen])) {
          chosen = t;
          match = std::move(m);
        }
      }
    }
    if (chosen == n) {
      // No usable index: with the planner on, the table scanned next is the
      // one whose index would help least even with every other table
      // placed (it keeps the others' matches for later), then the smallest;
      // without it, the FROM list from its end.
      TkvSqlIndexMatch weakest;
      for (std::size_t t = n; t-- > 0;) {
        if (placedTable[t]) continue;
        if (!useIndexes_) {
          if (chosen == n) chosen = t;
          continue;
        }
        // The mask ~Bit(t) pretends that all other tables are placed, which shows the best match t
        // could still get later.
        TkvSqlIndexMatch potential = shapes.empty() ? TkvSqlIndexMatch{} : BestMatch(t, shapes, ~Bit(t));
        const int c = chosen == n ? -1 : CompareMatches(potential, weakest);
        if (c < 0 || (c == 0 && records_[t] < records_[chosen])) {
          chosen = t;
          weakest = std::move(potential);
        }
      }
      match = TkvSqlIndexMatch{};
    }
    placedTable[chosen] = true;
    placed |= Bit(chosen);
    loop.steps.push_back(TkvSqlPlanStep{chosen, std::move(match), {}});
  }
  // Each test at the outermost level that has all its tables.
  for (const TkvSqlConjunct& c : conjuncts) {
    // The innermost level is the fallback, where all tables have a row; it stands when there are
    // too many tables for the masks. A conjunct that reads no table of this scope lands at level
    // 0.
    std::size_t level = loop.steps.empty() ? 0 : loop.steps.size() - 1;
    if (n <= kMaxPlannedTables) {
      std::uint64_t have = 0;
      for (std::size_t j = 0; j < loop.steps.size(); ++j) {
        have |= Bit(loop.steps[j].table);
        if ((c.tables & ~have) == 0) {
          level = j;
          break;
        }
      }
    }
    // Conjuncts that supplied key bounds are added too. An index search may return a superset, as
    // with case-folded keys, and these tests remove the surplus rows.
    if (!loop.steps.empty()) loop.steps[level].tests.push_back(c);
  }
  // Sums the rows visited at each level: steps of 10 and 5 rows cost 10 + 50 = 60.
  double outer = 1.0;
  for (const TkvSqlPlanStep& step : loop.steps) {
    outer *= Rows(step);
    loop.cost += outer;
  }
  return loop;
}

// All conditions must hold together; null and empty ones are skipped. Only the first condition
// with several top-level OR-terms is a candidate for splitting. An OR nested inside a single AND
// term, as in x = 1 AND (a = 1 OR b = 2), stays one factor and isn't split.
TkvSqlPlan TkvSqlPlanner::Plan(const std::vector<const TkvSqlCondExp*>& conditions) const {
  std::vector<TkvSqlConjunct> base;
  const TkvSqlCondExp* split = nullptr;
  auto addFactors = [&](const TkvSqlCondTerm& term, std::vector<TkvSqlConjunct>& out) {
    std::vector<const TkvSqlCondFactor*> factors;
    TermFactors(term, factors);
    for (const TkvSqlCondFactor* f : factors) out.push_back(TkvSqlConjunct{f, nullptr, TablesOf(*f)});
  };
  for (const TkvSqlCondExp* c : conditions) {
    if (c == nullptr || c->terms.empty()) continue;
    if (c->terms.size() == 1) {
      addFactors(*c->terms[0], base);
    } else if (split == nullptr) {
      split = c;
    } else {
      // A further OR condition is carried whole, so it is tested in every loop but gives no key
      // bounds.
      base.push_back(TkvSqlConjunct{nullptr, c, TablesOf(*c)});
    }
  }
  TkvSqlPlan plan;
  if (split == nullptr) {
    plan.loops.push_back(PlanLoop(base, -1));
    return plan;
  }
  // One loop over the whole condition, narrowed by the factors all its
  // OR-terms share.
  std::vector<TkvSqlConjunct> single = base;
  {
    std::vector<const TkvSqlCondFactor*> first;
    TermFactors(*split->terms[0], first);
    for (const TkvSqlCondFactor* f : first) {
      if (HoldsSubQuery(*f)) continue;
      // Factors are matched by their SQL text, so an equal condition written differently isn't
      // recognised. In (a = 1 AND b = 2) OR (a = 1 AND c = 3) the shared a = 1 is found and can
      // drive an index on a.
      const std::string text = f->AsSql();
      bool everywhere = true;
      for (std::size_t t = 1; t < split->terms.size() && everywhere; ++t) {
        std::vector<const TkvSqlCondFactor*> others;
        TermFactors(*split->terms[t], others);
        everywhere = std::any_of(others.begin(), others.end(),
                                 [&](const TkvSqlCondFactor* o) { return o->AsSql() == text; });
      }
      if (everywhere) single.push_back(TkvSqlConjunct{f, nullptr, TablesOf(*f)});
    }
    // The shared factors only narrow the loop; the complete OR condition must still be tested.
    single.push_back(TkvSqlConjunct{nullptr, split, TablesOf(*split)});
  }
  TkvSqlLoopPlan whole = PlanLoop(single, -1);
  if (useIndexes_ && scope_.Tables().size() <= kMaxPlannedTables && split->terms.size() <= kMaxSplitTerms) {
    std::vector<TkvSqlLoopPlan> terms;
    double total = 0;
    bool indexed = true;
    for (std::size_t t = 0; t < split->terms.size() && indexed; ++t) {
      std::vector<TkvSqlConjunct> conjuncts = base;
      addFactors(*split->terms[t], conjuncts);
      TkvSqlLoopPlan loop = PlanLoop(conjuncts, static_cast<int>(t));
      // One term without any index ends the attempt, and the single loop is used instead.
      indexed = std::any_of(loop.steps.begin(), loop.steps.end(),
                            [](const TkvSqlPlanStep& s) { return s.match.UsesIndex(); });
      total += loop.cost;
      terms.push_back(std::move(loop));
    }
    // The split wins ties. Its terms may overlap, so a row that satisfies two of them turns up in
    // two loops.
    if (indexed && total <= whole.cost) {
      plan.loops = std::move(terms);
      plan.orTerms = static_cast<int>(split->terms.size());
      return plan;
    }
  }
  plan.loops.push_back(std::move(whole));
  return plan;
}

// Gives one line per step, such as "label term 1/2: T index I (A = 1 AND B > 5)", or "label all: T
// scan" for a step without an index. Terms are numbered from 1 here but from 0 in the plan.
std::vector<std::string> TkvSqlPlanner::Lines(const TkvSqlPlan& plan, const std::string& label) const {
  std::vector<std::string> lines;
  for (const TkvSqlLoopPlan& loop : plan.loops) {
    const std::string term =
        loop.orTerm < 0 ? "all" : "term " + std::to_string(loop.orTerm + 1) + "/" + std::to_string(plan.orTerms);
    for (const TkvSqlPlanStep& step : loop.steps) {
      const TKVSqlTableProxy& table = *scope_.Tables()[step.table];
      std::string line = label + " " + term + ": " + table.Alias();
      const TkvSqlIndexMatch& m = step.match;
      if (!m.UsesIndex()) {
        lines.push_back(line + " scan");
        continue;
      }
      const TkvDataDictionary& layout = table.Layout();
      const TkvIndexDesc& desc = layout.Index(m.index);
      line += " index " + desc.name + " (";
      std::string bounds;
      auto add = [&](std::size_t keyField, const TkvSqlKeyBound& b) {
        if (!bounds.empty()) bounds += " AND ";
        bounds += layout.Field(desc.keyFields[keyField]).name + " " + OpText(b.op) + " " + b.value->AsSql();
      };
      for (std::size_t i = 0; i < m.equal.size(); ++i) add(i, m.equal[i]);
      // Range bounds belong to the key field right after the equality ones, so the number of
      // equalities is its position.
      if (m.lower) add(m.equal.size(), *m.lower);
      if (m.upper) add(m.equal.size(), *m.upper);
      lines.push_back(line + bounds + ")");
    }
  }
  return lines;
}

}  // namespace tabulon
