/*
 * Gives the statement tree its generic side: node classes name themselves and list their values
 * and children in a fixed order, and the whole-tree functions are built on those answers.
 * SqlTreesEqual, SqlTreeDump and SqlTreeParentsConsistent take a node from a stack of their own,
 * let Describe collect its items and push the children, so they need no knowledge of a concrete
 * class. A member left out of Describe is therefore invisible to all three. Join chains also get
 * their loop-based destruction and the step from one join to the next here.
 */
#include "sql/sql_node.h"

#include <utility>

#include "sql/sql_writer.h"

namespace tabulon {

std::string TkvSqlNode::AsSql() const {
  TkvSqlWriter out;
  WriteSql(out);
  return out.Text();
}

// A long chain would otherwise be destroyed by one nested destructor call
// per join; the left operands are unhooked and destroyed one at a time.
TkvSqlJoinTableExp::~TkvSqlJoinTableExp() {
  // Once left is moved out, the member destruction that follows has nothing to descend into on
  // that side; right, on and usingItems are still destroyed by ordinary nested calls.
  std::unique_ptr<TkvSqlTableRef> next = std::move(left);
  while (next) {
    std::unique_ptr<TkvSqlTableRef> further;
    // Must come before next.reset(): the join destroyed there then finds its own left null and its
    // loop ends at once, so the call depth does not grow with the chain. For a JOIN b JOIN c JOIN
    // d, the reference to a JOIN b JOIN c is freed first, then the one to a JOIN b, then a, after
    // which further stays null.
    if (next->tableExp && next->tableExp->join) further = std::move(next->tableExp->join->left);
    next.reset();
    next = std::move(further);
  }
}

const TkvSqlJoinTableExp* TkvSqlJoinTableExp::LeftChainJoin() const {
  const TkvSqlTableRef* ref = left.get();
  if (!ref || !ref->tableExp || !ref->tableExp->join) return nullptr;
  // An alias, column list or name belongs to the reference, not to the join below it, so a caller
  // stepping past the reference would lose it. A left operand that gives a JOIN b the alias x
  // therefore yields null, and the chain ends there.
  if (!ref->alias.empty() || !ref->columns.empty() || !ref->tableName.empty() ||
      !ref->databaseName.empty()) {
    return nullptr;
  }
  return ref->tableExp->join.get();
}

// Class names.
const char* TkvSqlColumn::ClassName() const { return "TkvSqlColumn"; }
// SqlTreesEqual uses these strings as its class test, so two classes must not share one.
const char* TkvSqlInsertItem::ClassName() const { return "TkvSqlInsertItem"; }
const char* TKVSqlUsingItem::ClassName() const { return "TKVSqlUsingItem"; }
const char* TkvSqlValueItem::ClassName() const { return "TkvSqlValueItem"; }
const char* TkvSqlUpdateItem::ClassName() const { return "TkvSqlUpdateItem"; }
const char* TkvSqlFieldRef::ClassName() const { return "TkvSqlFieldRef"; }
const char* TkvSqlIntegerLiteral::ClassName() const { return "TkvSqlIntegerLiteral"; }
const char* TkvSqlFloatLiteral::ClassName() const { return "TkvSqlFloatLiteral"; }
const char* TkvSqlStringLiteral::ClassName() const { return "TkvSqlStringLiteral"; }
// Integer, float, date, time and timestamp literals all describe themselves as one field called
// text; with equal text, only the class name tells a date literal from a timestamp literal.
const char* TkvSqlDateLiteral::ClassName() const { return "TkvSqlDateLiteral"; }
const char* TkvSqlTimeLiteral::ClassName() const { return "TkvSqlTimeLiteral"; }
const char* TkvSqlTimestampLiteral::ClassName() const { return "TkvSqlTimestampLiteral"; }
const char* TkvSqlIntervalLiteral::ClassName() const { return "TkvSqlIntervalLiteral"; }
const char* TkvSqlBooleanLiteral::ClassName() const { return "TkvSqlBooleanLiteral"; }
const char* TkvSqlParam::ClassName() const { return "TkvSqlParam"; }
const char* TkvSqlAggregate::ClassName() const { return "TkvSqlAggregate"; }
const char* TkvSqlWhenClause::ClassName() const { return "TkvSqlWhenClause"; }
const char* TkvSqlWhenClauseList::ClassName() const { return "TkvSqlWhenClauseList"; }
const char* TkvSqlCaseExpression::ClassName() const { return "TkvSqlCaseExpression"; }
const char* TkvSqlCoalesceExpression::ClassName() const { return "TkvSqlCoalesceExpression"; }
const char* TkvSqlScalarFunc::ClassName() const { return "TkvSqlScalarFunc"; }
const char* TkvSqlFactor::ClassName() const { return "TkvSqlFactor"; }
const char* TkvSqlTerm::ClassName() const { return "TkvSqlTerm"; }
const char* TkvSqlSimpleExpression::ClassName() const { return "TkvSqlSimpleExpression"; }
const char* TkvSqlSimpleExpressionList::ClassName() const { return "TkvSqlSimpleExpressionList"; }
const char* TkvSqlBetweenClause::ClassName() const { return "TkvSqlBetweenClause"; }
const char* TkvSqlLikeClause::ClassName() const { return "TkvSqlLikeClause"; }
const char* TkvSqlInClause::ClassName() const { return "TkvSqlInClause"; }
const char* TkvSqlIsTest::ClassName() const { return "TkvSqlIsTest"; }
const char* TkvSqlAllOrAnyClause::ClassName() const { return "TkvSqlAllOrAnyClause"; }
const char* TkvSqlExistsClause::ClassName() const { return "TkvSqlExistsClause"; }
const char* TkvSqlUniqueClause::ClassName() const { return "TkvSqlUniqueClause"; }
const char* TkvSqlMatchClause::ClassName() const { return "TkvSqlMatchClause"; }
const char* TkvSqlCondPrimary::ClassName() const { return "TkvSqlCondPrimary"; }
const char* TkvSqlCondFactor::ClassName() const { return "TkvSqlCondFactor"; }
const char* TkvSqlCondTerm::ClassName() const { return "TkvSqlCondTerm"; }
const char* TkvSqlCondExp::ClassName() const { return "TkvSqlCondExp"; }
const char* TkvSqlSelection::ClassName() const { return "TkvSqlSelection"; }
const char* TkvSqlGroupColumn::ClassName() const { return "TkvSqlGroupColumn"; }
const char* TkvSqlOrderColumn::ClassName() const { return "TkvSqlOrderColumn"; }
const char* TkvSqlOrderItem::ClassName() const { return "TkvSqlOrderItem"; }
const char* TkvSqlTableRef::ClassName() const { return "TkvSqlTableRef"; }
const char* TkvSqlJoinTableExp::ClassName() const { return "TkvSqlJoinTableExp"; }
const char* TkvSqlNonJoinTablePrimary::ClassName() const { return "TkvSqlNonJoinTablePrimary"; }
const char* TkvSqlNonJoinTableTerm::ClassName() const { return "TkvSqlNonJoinTableTerm"; }
const char* TkvSqlNonJoinTableExp::ClassName() const { return "TkvSqlNonJoinTableExp"; }
const char* TkvSqlTableExp::ClassName() const { return "TkvSqlTableExp"; }
const char* TkvSqlSELECT::ClassName() const { return "TkvSqlSELECT"; }
const char* TkvSqlINSERT::ClassName() const { return "TkvSqlINSERT"; }
const char* TkvSqlUPDATE::ClassName() const { return "TkvSqlUPDATE"; }
const char* TkvSqlDELETE::ClassName() const { return "TkvSqlDELETE"; }
const char* TkvSqlStatement::ClassName() const { return "TkvSqlStatement"; }

// Values and children.
void TkvSqlColumn::Describe(TkvSqlNodeFields& f) const { f.Value("name", name); }
// Labels and order matter: SqlTreesEqual pairs items by position and rejects differing labels.
void TkvSqlInsertItem::Describe(TkvSqlNodeFields& f) const { f.Value("column", columnName); }
void TKVSqlUsingItem::Describe(TkvSqlNodeFields& f) const { f.Value("column", columnName); }
// DEFAULT and NULL both have a null expression, so the flag alone tells them apart.
void TkvSqlValueItem::Describe(TkvSqlNodeFields& f) const {
  f.Flag("default", isDefault);
  f.Child("expression", expression.get());
}
void TkvSqlUpdateItem::Describe(TkvSqlNodeFields& f) const {
  f.Value("column", columnName);
  f.Flag("default", isDefault);
  f.Child("expression", expression.get());
}
// Names are compared as written, not as resolved: a and t.a are different trees even where both
// mean the same column.
void TkvSqlFieldRef::Describe(TkvSqlNodeFields& f) const {
  f.Value("field", fieldName);
  f.Value("table", tableName);
}
// The digits are compared as text, so 1 and 01 are unequal.
void TkvSqlIntegerLiteral::Describe(TkvSqlNodeFields& f) const { f.Value("text", text); }
void TkvSqlFloatLiteral::Describe(TkvSqlNodeFields& f) const { f.Value("text", text); }
void TkvSqlStringLiteral::Describe(TkvSqlNodeFields& f) const { f.Value("value", value); }
void TkvSqlDateLiteral::Describe(TkvSqlNodeFields& f) const { f.Value("text", text); }
void TkvSqlTimeLiteral::Describe(TkvSqlNodeFields& f) const { f.Value("text", text); }
void TkvSqlTimestampLiteral::Describe(TkvSqlNodeFields& f) const { f.Value("text", text); }
void TkvSqlIntervalLiteral::Describe(TkvSqlNodeFields& f) const {
  f.Value("text", text);
  // Codes are listed as plain numbers; an interval from day to second has start=3 and end=6.
  f.Value("start", std::int64_t{startUnit});
  f.Value("end", std::int64_t{endUnit});
}
void TkvSqlBooleanLiteral::Describe(TkvSqlNodeFields& f) const { f.Flag("value", value); }
void TkvSqlParam::Describe(TkvSqlNodeFields& f) const { f.Value("number", std::int64_t{number}); }
// COUNT(*) has function=0 and a null argument. The dump omits that child, but the comparison still
// sees it and tells COUNT(*) from COUNT(x).
void TkvSqlAggregate::Describe(TkvSqlNodeFields& f) const {
  f.Value("function", std::int64_t{function});
  f.Flag("distinct", distinct);
  f.Child("argument", argument.get());
}
void TkvSqlWhenClause::Describe(TkvSqlNodeFields& f) const {
  f.Child("condition", condition.get());
  f.Child("result", result.get());
}
// Children lists the length as a value first, then one child per element under the same label: two
// clauses give clauses=2 and two children.
void TkvSqlWhenClauseList::Describe(TkvSqlNodeFields& f) const { f.Children("clauses", clauses); }
// ELSE NULL and a missing ELSE leave the same null child, so the two spellings compare equal.
void TkvSqlCaseExpression::Describe(TkvSqlNodeFields& f) const {
  f.Child("when", whenClauses.get());
  f.Child("else", elseResult.get());
}
void TkvSqlCoalesceExpression::Describe(TkvSqlNodeFields& f) const {
  f.Children("expressions", expressions);
}
// All three argument slots are listed whatever the function takes, which preserves positions: TRIM
// with only a source has arg1 null and arg2 set, and so differs from TRIM with only the
// characters.
void TkvSqlScalarFunc::Describe(TkvSqlNodeFields& f) const {
  f.Value("function", std::int64_t{function});
  f.Child("arg1", args[0].get());
  f.Child("arg2", args[1].get());
  f.Child("arg3", args[2].get());
  f.Value("trim", std::int64_t{trimKind});
  f.Value("extract", std::int64_t{extractPart});
  f.Child("case", caseExpression.get());
  f.Child("coalesce", coalesceExpression.get());
}
// Each of the seven alternatives has its own label, set or not, so every factor yields nine items
// and its kind shows in which child is non-null.
void TkvSqlFactor::Describe(TkvSqlNodeFields& f) const {
  // Reported for the first factor too, where no operator precedes it; a value other than the
  // default there would make otherwise equal terms differ.
  f.Value("op", std::int64_t{mulOp});
  f.Flag("negative", negative);
  f.Child("fieldRef", fieldRef.get());
  f.Child("literal", literal.get());
  f.Child("condition", condition.get());
  f.Child("subQuery", subQuery.get());
  f.Child("aggregate", aggregate.get());
  f.Child("scalarFunc", scalarFunc.get());
  f.Child("param", param.get());
}
void TkvSqlTerm::Describe(TkvSqlNodeFields& f) const {
  // The operator sits on its right-hand term: a - b gives op=0, then op=1.
  f.Value("op", std::int64_t{addOp});
  f.Children("factors", factors);
}
void TkvSqlSimpleExpression::Describe(TkvSqlNodeFields& f) const { f.Children("terms", terms); }
void TkvSqlSimpleExpressionList::Describe(TkvSqlNodeFields& f) const {
  f.Children("expressions", expressions);
}
void TkvSqlBetweenClause::Describe(TkvSqlNodeFields& f) const {
  f.Flag("not", negated);
  f.Child("low", low.get());
  f.Child("high", high.get());
}
void TkvSqlLikeClause::Describe(TkvSqlNodeFields& f) const {
  f.Flag("not", negated);
  f.Child("pattern", pattern.get());
  f.Child("escape", escape.get());
  f.Flag("ignoreCase", ignoreCase);
}
void TkvSqlInClause::Describe(TkvSqlNodeFields& f) const {
  f.Flag("not", negated);
  f.Child("subQuery", subQuery.get());
  f.Child("list", list.get());
}
// IS NOT NULL is listed as not=1 value=0.
void TkvSqlIsTest::Describe(TkvSqlNodeFields& f) const {
  f.Flag("not", negated);
  f.Value("value", std::int64_t{value});
}
void TkvSqlAllOrAnyClause::Describe(TkvSqlNodeFields& f) const {
  f.Flag("all", all);
  f.Child("subQuery", subQuery.get());
}
void TkvSqlExistsClause::Describe(TkvSqlNodeFields& f) const { f.Child("subQuery", subQuery.get()); }
void TkvSqlUniqueClause::Describe(TkvSqlNodeFields& f) const { f.Child("tableExp", tableExp.get()); }
void TkvSqlMatchClause::Describe(TkvSqlNodeFields& f) const {
  f.Flag("unique", unique);
  f.Value("option", std::int64_t{option});
  f.Child("subQuery", subQuery.get());
}
void TkvSqlCondPrimary::Describe(TkvSqlNodeFields& f) const {
  f.Child("left", left.get());
  // For x >= ALL (sub-query) this is 5, with allOrAny set and right null; an expression standing
  // alone has 0.
  f.Value("relOp", std::int64_t{relOp});
  f.Child("right", right.get());
  f.Child("allOrAny", allOrAny.get());
  f.Child("between", between.get());
  f.Child("like", like.get());
  f.Child("in", in.get());
  f.Child("is", isTest.get());
  f.Child("match", match.get());
  f.Child("exists", exists.get());
  f.Child("unique", unique.get());
}
// This negation is separate from the one inside a clause, so NOT x IN (...) and x NOT IN (...) are
// different trees.
void TkvSqlCondFactor::Describe(TkvSqlNodeFields& f) const {
  f.Flag("not", negated);
  f.Child("primary", primary.get());
}
void TkvSqlCondTerm::Describe(TkvSqlNodeFields& f) const { f.Children("factors", factors); }
void TkvSqlCondExp::Describe(TkvSqlNodeFields& f) const { f.Children("terms", terms); }
void TkvSqlSelection::Describe(TkvSqlNodeFields& f) const {
  f.Child("expression", expression.get());
  f.Child("column", column.get());
}
void TkvSqlGroupColumn::Describe(TkvSqlNodeFields& f) const {
  f.Value("column", columnName);
  f.Value("table", tableName);
}
void TkvSqlOrderColumn::Describe(TkvSqlNodeFields& f) const {
  f.Value("column", columnName);
  f.Value("table", tableName);
}
void TkvSqlOrderItem::Describe(TkvSqlNodeFields& f) const {
  f.Child("column", column.get());
  // Listed as text, so ORDER BY 2 dumps as number="2", in quotes, unlike the numeric codes.
  f.Value("number", columnNumber);
  f.Flag("desc", descending);
}
void TkvSqlTableRef::Describe(TkvSqlNodeFields& f) const {
  f.Value("table", tableName);
  f.Value("database", databaseName);
  f.Value("alias", alias);
  f.Child("tableExp", tableExp.get());
  f.Children("columns", columns);
}
// Each link of a chain adds three levels to the tree: the left reference, its table expression and
// the join inside it.
void TkvSqlJoinTableExp::Describe(TkvSqlNodeFields& f) const {
  f.Child("left", left.get());
  f.Child("right", right.get());
  f.Value("type", std::int64_t{joinType});
  f.Flag("natural", natural);
  f.Child("on", on.get());
  f.Children("using", usingItems);
}
void TkvSqlNonJoinTablePrimary::Describe(TkvSqlNodeFields& f) const {
  f.Child("select", select.get());
  f.Child("table", tableRef.get());
  f.Flag("isValues", isValues);
  f.Children("values", values);
  f.Child("nested", nested.get());
}
void TkvSqlNonJoinTableTerm::Describe(TkvSqlNodeFields& f) const { f.Child("primary", primary.get()); }
void TkvSqlNonJoinTableExp::Describe(TkvSqlNodeFields& f) const { f.Child("term", term.get()); }
// Parentheses count as structure: a join held through nested does not equal the same join held
// directly.
void TkvSqlTableExp::Describe(TkvSqlNodeFields& f) const {
  f.Child("join", join.get());
  f.Child("nonJoin", nonJoin.get());
  f.Child("nested", nested.get());
}
void TkvSqlSELECT::Describe(TkvSqlNodeFields& f) const {
  f.Flag("distinct", distinct);
  f.Children("selections", selections);
  f.Children("from", from);
  f.Child("where", where.get());
  f.Children("groupBy", groupBy);
  f.Child("having", having.get());
  f.Children("orderBy", orderBy);
}
void TkvSqlINSERT::Describe(TkvSqlNodeFields& f) const {
  f.Value("table", tableName);
  f.Flag("defaultValues", defaultValues);
  f.Children("columns", columns);
  f.Child("source", source.get());
}
void TkvSqlUPDATE::Describe(TkvSqlNodeFields& f) const {
  f.Child("tableRef", tableRef.get());
  f.Children("items", items);
  f.Child("where", where.get());
}
void TkvSqlDELETE::Describe(TkvSqlNodeFields& f) const {
  f.Child("tableRef", tableRef.get());
  f.Child("where", where.get());
}
// The switches take part in the comparison, so a query with NOINDEX differs from the same query
// without it.
void TkvSqlStatement::Describe(TkvSqlNodeFields& f) const {
  f.Flag("useIndexes", useIndexes);
  f.Flag("reduce", reduce);
  f.Value("params", std::int64_t{paramCount});
  f.Child("tableExp", tableExp.get());
  f.Child("insert", insert.get());
  f.Child("update", update.get());
  f.Child("delete", deleteStmt.get());
}

// Whole-tree walks use an explicit stack: a left-deep join chain may be far
// deeper than the call stack allows.
bool SqlTreesEqual(const TkvSqlNode& a, const TkvSqlNode& b) {
  // Holds pairs of nodes from the same place in both trees, never null. Children are visited last
  // first, which affects only how soon a difference is found.
  std::vector<std::pair<const TkvSqlNode*, const TkvSqlNode*>> stack{{&a, &b}};
  TkvSqlNodeFields fx, fy;
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (std::string_view(x->ClassName()) != y->ClassName()) return false;
    // Describe only appends, so the reused lists must be emptied for every pair.
    fx.Clear();
    fy.Clear();
    x->Describe(fx);
    y->Describe(fy);
    const auto& ix = fx.Items();
    const auto& iy = fy.Items();
    // Within one class here the count varies only with list lengths. The check also keeps iy[i] in
    // range below.
    if (ix.size() != iy.size()) return false;
    for (std::size_t i = 0; i < ix.size(); ++i) {
      const auto& p = ix[i];
      const auto& q = iy[i];
      if (std::string_view(p.name) != q.name || p.isChild != q.isChild || p.isText != q.isText) return false;
      if (p.isChild) {
        // An optional part present on one side only is a difference; two nulls match and are not
        // pushed, since the loop dereferences what it pops.
        if ((p.child == nullptr) != (q.child == nullptr)) return false;
        if (p.child) stack.emplace_back(p.child, q.child);
      } else if (p.isText ? p.text != q.text : p.number != q.number) {
        return false;
      }
    }
  }
  return true;
}

namespace {

// Keeps a dump on one line and its values distinct from its punctuation. Bytes from 0x80 up pass
// unchanged, so UTF-8 text stays readable.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    // Where char is signed, a byte such as 0xC3 would be negative without the cast, pass the test
    // for control characters and give a negative index into kHex.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      // High half first: a newline is 10, so 10 >> 4 gives 0 and 10 & 15 gives a, written as \x0a.
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

// The expression a dumps as TkvSqlSimpleExpression(terms=1 terms:TkvSqlTerm(op=0 factors=1
// factors:TkvSqlFactor(op=0 negative=0 fieldRef:TkvSqlFieldRef(field="a" table="")))).
std::string SqlTreeDump(const TkvSqlNode& root) {
  // Each entry is a node to open, or (node null) a closing text to write.
  struct Entry {
    const TkvSqlNode* node;
    std::string text;
  };
  std::string out;
  std::vector<Entry> stack{{&root, {}}};
  while (!stack.empty()) {
    // Taken by value because the pushes below may reallocate the stack.
    Entry e = std::move(stack.back());
    stack.pop_back();
    if (!e.node) {
      out += e.text;
      continue;
    }
    TkvSqlNodeFields fields;
    e.node->Describe(fields);
    out += e.node->ClassName();
    out += '(';
    const auto& items = fields.Items();
    // Values first, in order; then the children, pushed in reverse.
    bool first = true;
    for (const auto& item : items) {
      // Describe may mix the two kinds: a LIKE clause lists ignoreCase after its children, yet it
      // is written before them.
      if (item.isChild) continue;
      if (!first) out += ' ';
      first = false;
      out += item.name;
      out += '=';
      if (item.isText) {
        AppendQuoted(out, item.text);
      } else {
        out += std::to_string(item.number);
      }
    }
    // Pushed below the children, so it is popped only after their whole subtrees have been
    // written.
    stack.push_back({nullptr, ")"});
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (!it->isChild || !it->child) continue;
      stack.push_back({it->child, {}});
      // The label goes on top of its node to come out first. With children A and B the stack
      // reads, from the top: label A, A, label B, B, closing bracket.
      stack.push_back({nullptr, std::string(" ") + it->name + ":"});
    }
  }
  return out;
}

// The root's own parent is not checked, so a subtree can be tested by itself. A child moved to
// another owner without SetParent makes the result false.
bool SqlTreeParentsConsistent(const TkvSqlNode& root) {
  std::vector<const TkvSqlNode*> stack{&root};
  TkvSqlNodeFields fields;
  while (!stack.empty()) {
    const TkvSqlNode* n = stack.back();
    stack.pop_back();
    fields.Clear();
    n->Describe(fields);
    for (const auto& item : fields.Items()) {
      if (!item.isChild || !item.child) continue;
      if (item.child->Parent() != n) return false;
      stack.push_back(item.child);
    }
  }
  return true;
}

}  // namespace tabulon
