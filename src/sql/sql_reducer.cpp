/*
 * Rewrites the conditions of a parsed statement in place until no rule applies. Reduce repeats
 * Pass, which lists the condition levels of the tree and offers them to ReduceLevel until one
 * changes. A change can destroy nodes further down the list, so each change is followed by a fresh
 * walk. Subtrees needed once are moved and given a new parent, and those needed several times are
 * copied through their text.
 */
#include "sql/sql_reducer.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "sql/kvsql.h"
#include "sql/sql_evaluator.h"

namespace tabulon {

namespace {

// The parenthesised condition a factor stands for alone, or null.
TkvSqlCondExp* ParenthesisedCondition(TkvSqlCondFactor& factor) {
  if (!factor.primary) return nullptr;
  TkvSqlCondPrimary& p = *factor.primary;
  // Any further part, such as a comparison or an IS test, makes the parentheses an operand and not
  // a condition standing alone. The factor's own NOT is not looked at here; ReduceLevel tests it
  // before relying on the answer.
  if (!p.left || p.relOp != roNone || p.right || p.allOrAny || p.between || p.like || p.in || p.isTest || p.match ||
      p.exists || p.unique) {
    return nullptr;
  }
  TkvSqlSimpleExpression& e = *p.left;
  // More than one term or factor means arithmetic around the parentheses.
  if (e.terms.size() != 1 || e.terms[0]->factors.size() != 1) return nullptr;
  TkvSqlFactor& f = *e.terms[0]->factors[0];
  if (f.negative || !f.condition) return nullptr;
  return f.condition.get();
}

// Copies of subtrees, made by rendering them to text and parsing that text
// back inside a statement of their kind (the text round-trips exactly);
// parameter numbers are carried over, since the parse numbers them anew.
void CopyParamNumbers(const TkvSqlNode& from, TkvSqlNode& to) {
  // The numbers are matched by position, which works because both walks visit equal trees in the
  // same order.
  std::vector<int> numbers;
  ForEachNode(from, [&](const TkvSqlNode& n) {
    if (const auto* p = dynamic_cast<const TkvSqlParam*>(&n)) numbers.push_back(p->number);
  });
  std::size_t i = 0;
  ForEachNode(to, [&](const TkvSqlNode& n) {
    if (const auto* p = dynamic_cast<const TkvSqlParam*>(&n); p != nullptr && i < numbers.size()) {
      const_cast<TkvSqlParam*>(p)->number = numbers[i++];
    }
  });
}

std::unique_ptr<TkvSqlCondFactor> CopyFactor(const TkvSqlCondFactor& factor, TkvSqlNode* parent) {
  TKVSQL parser;
  parser.genListWhen = glNever;
  if (!parser.Parse("SELECT X FROM T WHERE " + factor.AsSql())) return nullptr;
  TkvSqlSELECT* select = parser.Statement()->tableExp->nonJoin->term->primary->select.get();
  // The factor is moved out of the helper statement, so it outlives the parser.
  std::unique_ptr<TkvSqlCondFactor> copy = std::move(select->where->terms[0]->factors[0]);
  // The old parent belongs to the helper statement, so the link must be replaced.
  copy->SetParent(parent);
  CopyParamNumbers(factor, *copy);
  return copy;
}

// Works as CopyFactor does, with the text placed in the select list; null when the text does not
// parse.
std::unique_ptr<TkvSqlSimpleExpression> CopyExpression(const TkvSqlSimpleExpression& expression, TkvSqlNode* parent) {
  TKVSQL parser;
  parser.genListWhen = glNever;
  if (!parser.Parse("SELECT " + expression.AsSql() + " FROM T")) return nullptr;
  TkvSqlSELECT* select = parser.Statement()->tableExp->nonJoin->term->primary->select.get();
  std::unique_ptr<TkvSqlSimpleExpression> copy = std::move(select->selections[0]->expression);
  copy->SetParent(parent);
  CopyParamNumbers(expression, *copy);
  return copy;
}

// Only the term and its direct factors need new links, since deeper nodes keep their addresses
// when a unique_ptr moves.
void Reparent(TkvSqlCondTerm& term, TkvSqlNode* parent) {
  term.SetParent(parent);
  for (auto& f : term.factors) f->SetParent(&term);
}

}  // namespace

std::string TraceTimeText(double localDateTime) {
  const double days = std::floor(localDateTime);
  const TkvSqlCivil c = CivilOf(TkvSqlValue::Timestamp(localDateTime + 693594.0));
  (void)days;
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02d", static_cast<long long>(c.year),
                static_cast<long long>(c.month), static_cast<long long>(c.day), static_cast<long long>(c.hour),
                static_cast<long long>(c.minute), static_cast<int>(c.second));
  return text;
}

// Makes at most one change and returns true at once, because the term and factor references held
// here may be gone after it.
bool TkvSqlReducer::ReduceLevel(TkvSqlCondExp& c) {
  for (std::size_t t = 0; t < c.terms.size(); ++t) {
    TkvSqlCondTerm& term = *c.terms[t];
    // Rule 1: ( a AND b ) alone becomes a AND b.
    if (term.factors.size() == 1 && !term.factors[0]->negated) {
      TkvSqlCondExp* inner = ParenthesisedCondition(*term.factors[0]);
      // An inner condition with several OR-terms is left to rule 3, which flattens it without
      // copies when it stands alone.
      if (inner != nullptr && inner->terms.size() == 1) {
        // The inner term is taken out first, since the assignment to c.terms[t] destroys the old
        // term and everything below it.
        std::unique_ptr<TkvSqlCondTerm> lifted = std::move(inner->terms[0]);
        Reparent(*lifted, &c);
        c.terms[t] = std::move(lifted);
        return true;
      }
    }
    // Rule 2: x IN (a, b) alone becomes x = a OR x = b.
    if (term.factors.size() == 1 && !term.factors[0]->negated && term.factors[0]->primary) {
      TkvSqlCondPrimary& p = *term.factors[0]->primary;
      // The limit counts the level after the rewrite: 60 terms with a list of 5 values give 60 - 1
      // + 5 = 64 and pass, while 6 values give 65 and do not.
      if (p.in && !p.in->negated && p.in->list && !p.in->subQuery && p.left &&
          p.in->list->expressions.size() <= kMaxInListRewrite && !p.in->list->expressions.empty() &&
          c.terms.size() - 1 + p.in->list->expressions.size() <= kMaxOrTerms) {
        std::vector<std::unique_ptr<TkvSqlCondTerm>> replacement;
        for (auto& value : p.in->list->expressions) {
          auto newTerm = NewSqlNode<TkvSqlCondTerm>(&c);
          auto factor = NewSqlNode<TkvSqlCondFactor>(newTerm.get());
          auto primary = NewSqlNode<TkvSqlCondPrimary>(factor.get());
          // Each comparison needs its own left side, so that is copied, while each list value is
          // used once and can be moved.
          primary->left = CopyExpression(*p.left, primary.get());
          if (!primary->left) return false;
          primary->relOp = roEqual;
          value->SetParent(primary.get());
          primary->right = std::move(value);
          factor->primary = std::move(primary);
          newTerm->factors.push_back(std::move(factor));
          replacement.push_back(std::move(newTerm));
        }
        // Erasing destroys p and its list, so the replacement is complete by now. It goes in at
        // the same position, which keeps the order of the terms.
        c.terms.erase(c.terms.begin() + static_cast<std::ptrdiff_t>(t));
        c.terms.insert(c.terms.begin() + static_cast<std::ptrdiff_t>(t), std::make_move_iterator(replacement.begin()),
                       std::make_move_iterator(replacement.end()));
        return true;
      }
    }
    // Rule 3: a AND (b OR c) becomes (b AND a) OR (c AND a).
    for (std::size_t f = 0; f < term.factors.size(); ++f) {
      TkvSqlCondFactor& factor = *term.factors[f];
      if (factor.negated) continue;  // NOT (b OR c) is no OR to distribute
      TkvSqlCondExp* inner = ParenthesisedCondition(factor);
      if (inner == nullptr || inner->terms.size() < 2) continue;
      if (c.terms.size() - 1 + inner->terms.size() > kMaxOrTerms) continue;
      std::vector<std::unique_ptr<TkvSqlCondTerm>> added;
      for (auto& innerTerm : inner->terms) {
        auto newTerm = NewSqlNode<TkvSqlCondTerm>(&c);
        // Each inner factor ends up in exactly one new term and is moved; the outer factors are
        // needed in every new term and are copied.
        for (auto& innerFactor : innerTerm->factors) {
          innerFactor->SetParent(newTerm.get());
          newTerm->factors.push_back(std::move(innerFactor));
        }
        for (std::size_t o = 0; o < term.factors.size(); ++o) {
          if (o == f) continue;
          std::unique_ptr<TkvSqlCondFactor> copy = CopyFactor(*term.factors[o], newTerm.get());
          if (!copy) return false;
          newTerm->factors.push_back(std::move(copy));
        }
        added.push_back(std::move(newTerm));
      }
      // The new terms go to the end of the level: (a AND (b OR c)) OR d becomes d OR (b AND a) OR
      // (c AND a).
      c.terms.erase(c.terms.begin() + static_cast<std::ptrdiff_t>(t));
      for (auto& a : added) c.terms.push_back(std::move(a));
      return true;
    }
  }
  return false;
}

bool TkvSqlReducer::Pass(TkvSqlStatement& statement) {
  // The levels are collected before any rewriting, because ReduceLevel changes the tree that the
  // walk would be reading.
  std::vector<TkvSqlCondExp*> levels;
  ForEachNode(statement, [&](const TkvSqlNode& n) {
    if (const auto* c = dynamic_cast<const TkvSqlCondExp*>(&n)) levels.push_back(const_cast<TkvSqlCondExp*>(c));
  });
  for (TkvSqlCondExp* level : levels) {
    // An outer level precedes the levels inside it, and its rewrite may destroy them, so the rest
    // of the list must not be used after a change.
    if (ReduceLevel(*level)) return true;
  }
  return false;
}

int TkvSqlReducer::Reduce(TkvSqlStatement& statement) {
  if (trace_ != nullptr) *trace_ += "\nTransforming " + statement.AsSql() + " started at :" + now_ + "\n";
  int changes = 0;
  // Each pass shortens nesting or splits a term; bounded for safety.
  while (changes < 10000 && Pass(statement)) {
    ++changes;
    if (trace_ != nullptr) *trace_ += "new form:" + statement.AsSql() + "\n";
  }
  if (trace_ != nullptr) *trace_ += "\nended at :" + now_ + "\n";
  return changes;
}

}  // namespace tabulon
