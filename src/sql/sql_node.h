// The statement tree that the SQL parser builds. Every node derives from
// TkvSqlNode, owns its children and knows its parent. A node reports its
// values and children through Describe (for comparison and dumps of whole
// trees) and renders itself as SQL text through WriteSql.
//
// Trees are deep only through nesting, which the parser bounds, and through
// left-deep join chains, which rendering, comparison and destruction walk
// without recursion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tabulon {

class TkvSqlWriter;
class TkvSqlNode;

// The values and children of one node, in a fixed order. Texts are views
// into the node, valid while it lives.
class TkvSqlNodeFields {
 public:
  struct Item {
    const char* name;
    bool isChild;
    bool isText;
    std::string_view text;
    std::int64_t number;
    const TkvSqlNode* child;
  };

  void Value(const char* name, std::string_view text) { items_.push_back({name, false, true, text, 0, nullptr}); }
  void Value(const char* name, std::int64_t number) { items_.push_back({name, false, false, {}, number, nullptr}); }
  void Flag(const char* name, bool value) { Value(name, std::int64_t{value ? 1 : 0}); }
  void Child(const char* name, const TkvSqlNode* child) { items_.push_back({name, true, false, {}, 0, child}); }
  template <class T>
  void Children(const char* name, const std::vector<std::unique_ptr<T>>& list) {
    Value(name, static_cast<std::int64_t>(list.size()));
    for (const auto& c : list) Child(name, c.get());
  }
  const std::vector<Item>& Items() const { return items_; }
  void Clear() { items_.clear(); }

 private:
  std::vector<Item> items_;
};

class TkvSqlNode {
 public:
  explicit TkvSqlNode(TkvSqlNode* parent) : parent_(parent) {}
  TkvSqlNode(const TkvSqlNode&) = delete;
  TkvSqlNode& operator=(const TkvSqlNode&) = delete;
  virtual ~TkvSqlNode() = default;

  TkvSqlNode* Parent() const { return parent_; }
  void SetParent(TkvSqlNode* parent) { parent_ = parent; }

  virtual const char* ClassName() const = 0;
  virtual void Describe(TkvSqlNodeFields& fields) const = 0;
  virtual void WriteSql(TkvSqlWriter& out) const = 0;
  // The node rendered as SQL text that parses back to an equal node.
  std::string AsSql() const;

 private:
  TkvSqlNode* parent_;
};

// Makes a node of type T below parent.
template <class T>
std::unique_ptr<T> NewSqlNode(TkvSqlNode* parent) {
  return std::make_unique<T>(parent);
}

// True when both trees have the same node classes, values and shape.
bool SqlTreesEqual(const TkvSqlNode& a, const TkvSqlNode& b);
// A one-line structural dump of a tree, for tests and diagnostics.
std::string SqlTreeDump(const TkvSqlNode& root);
// True when every node below root names its owner as parent.
bool SqlTreeParentsConsistent(const TkvSqlNode& root);

// Codes kept in the tree.
enum TkvSqlJoinType : int { jtCross = 0, jtInner = 1, jtLeft = 2, jtRight = 3, jtFull = 4, jtUnion = 5 };
enum TkvSqlRelOp : int {
  roNone = 0,
  roEqual = 1,
  roLessEqual = 2,
  roLess = 3,
  roGreater = 4,
  roGreaterEqual = 5,
  roNotEqual = 6
};
enum TkvSqlAddOp : int { aoPlus = 0, aoMinus = 1, aoConcat = 2 };
enum TkvSqlMulOp : int { moMultiply = 0, moDivide = 1 };
enum TkvSqlIsValue : int { ivNull = 0, ivTrue = 1, ivFalse = 2, ivUnknown = 3 };
enum TkvSqlMatchOption : int { mtNone = 0, mtPartial = 1, mtFull = 2 };
enum TkvSqlAggregateFunc : int { agCount = 0, agMin = 1, agMax = 2, agSum = 3, agAvg = 4 };
enum TkvSqlUnit : int { suNone = 0, suYear = 1, suMonth = 2, suDay = 3, suHour = 4, suMinute = 5, suSecond = 6 };
enum TkvSqlTrimKind : int { trBoth = 0, trLeading = 1, trTrailing = 2 };
enum TkvSqlScalarCode : int {
  sfCase = 0,
  sfCharLength = 1,
  sfCoalesce = 2,
  sfCurrentDate = 3,
  sfCurrentTime = 4,
  sfCurrentTimestamp = 5,
  sfCurrentUser = 6,
  sfLower = 7,
  sfUpper = 8,
  sfPosition = 9,
  sfSessionUser = 10,
  sfSubstring = 11,
  sfSystemUser = 12,
  sfTrim = 13,
  sfExtract = 14,
  sfNullIf = 15,
  sfAbs = 16,
  sfCeiling = 17,
  sfFloor = 18,
  sfExp = 19,
  sfLog = 20,
  sfPower = 21,
  sfRand = 22,
  sfRound = 23
};

class TkvSqlSimpleExpression;
class TkvSqlCondExp;
class TkvSqlSELECT;
class TkvSqlTableExp;
class TkvSqlTableRef;
class TkvSqlNonJoinTableExp;

// The AS name of a selection.
class TkvSqlColumn : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string name;
};

// A name of a column list (INSERT columns, derived-table columns).
class TkvSqlInsertItem : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string columnName;
};

class TKVSqlUsingItem : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string columnName;
};

// A value of VALUES: DEFAULT, NULL (no expression) or an expression.
class TkvSqlValueItem : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  bool isDefault = false;
  std::unique_ptr<TkvSqlSimpleExpression> expression;
};

// column = DEFAULT | NULL (no expression) | expression
class TkvSqlUpdateItem : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string columnName;
  bool isDefault = false;
  std::unique_ptr<TkvSqlSimpleExpression> expression;
};

// [tableName.]fieldName; an empty fieldName stands for "*".
class TkvSqlFieldRef : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string fieldName;
  std::string tableName;
};

class TkvSqlLiteral : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
};

// Digits as written.
class TkvSqlIntegerLiteral : public TkvSqlLiteral {
 public:
  using TkvSqlLiteral::TkvSqlLiteral;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string text;
};

// Digits "." digits as written.
class TkvSqlFloatLiteral : public TkvSqlLiteral {
 public:
  using TkvSqlLiteral::TkvSqlLiteral;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string text;
};

// The string's value (a doubled quote already made one).
class TkvSqlStringLiteral : public TkvSqlLiteral {
 public:
  using TkvSqlLiteral::TkvSqlLiteral;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string value;
};

class TkvSqlDateLiteral : public TkvSqlLiteral {
 public:
  using TkvSqlLiteral::TkvSqlLiteral;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string text;
};

class TkvSqlTimeLiteral : public TkvSqlLiteral {
 public:
  using TkvSqlLiteral::TkvSqlLiteral;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string text;
};

class TkvSqlTimestampLiteral : public TkvSqlLiteral {
 public:
  using TkvSqlLiteral::TkvSqlLiteral;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string text;
};

class TkvSqlIntervalLiteral : public TkvSqlLiteral {
 public:
  using TkvSqlLiteral::TkvSqlLiteral;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string text;
  TkvSqlUnit startUnit = suNone;
  TkvSqlUnit endUnit = suNone;
};

class TkvSqlBooleanLiteral : public TkvSqlLiteral {
 public:
  using TkvSqlLiteral::TkvSqlLiteral;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  bool value = false;
};

// A "?" parameter; numbered from 1 in the order met in the text.
class TkvSqlParam : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  int number = 0;
};

// COUNT, MIN, MAX, SUM or AVG; no argument for COUNT(*).
class TkvSqlAggregate : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  TkvSqlAggregateFunc function = agCount;
  bool distinct = false;
  std::unique_ptr<TkvSqlSimpleExpression> argument;
};

// WHEN condition THEN result; no result for NULL.
class TkvSqlWhenClause : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::unique_ptr<TkvSqlCondExp> condition;
  std::unique_ptr<TkvSqlSimpleExpression> result;
};

class TkvSqlWhenClauseList : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::vector<std::unique_ptr<TkvSqlWhenClause>> clauses;
};

// CASE ... END; no elseResult for ELSE NULL or no ELSE.
class TkvSqlCaseExpression : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::unique_ptr<TkvSqlWhenClauseList> whenClauses;
  std::unique_ptr<TkvSqlSimpleExpression> elseResult;
};

class TkvSqlCoalesceExpression : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::vector<std::unique_ptr<TkvSqlSimpleExpression>> expressions;
};

// A scalar function. The arguments by function: one for CHAR_LENGTH, LOWER,
// UPPER, ABS, CEILING, FLOOR, EXP, LOG, ROUND and EXTRACT (the source); two
// for POSITION (needle, haystack), NULLIF and POWER; SUBSTRING has source,
// start and optionally length; TRIM has optionally the characters (first)
// and optionally the source (second).
class TkvSqlScalarFunc : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  TkvSqlScalarCode function = sfCase;
  std::unique_ptr<TkvSqlSimpleExpression> args[3];
  TkvSqlTrimKind trimKind = trBoth;
  TkvSqlUnit extractPart = suNone;
  std::unique_ptr<TkvSqlCaseExpression> caseExpression;
  std::unique_ptr<TkvSqlCoalesceExpression> coalesceExpression;
};

// ["-"] one of: field reference, literal, parenthesised condition,
// sub-query, aggregate, scalar function, parameter. mulOp is the operator
// before this factor in its term (unused for the first).
class TkvSqlFactor : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  TkvSqlMulOp mulOp = moMultiply;
  bool negative = false;
  std::unique_ptr<TkvSqlFieldRef> fieldRef;
  std::unique_ptr<TkvSqlLiteral> literal;
  std::unique_ptr<TkvSqlCondExp> condition;
  std::unique_ptr<TkvSqlSELECT> subQuery;
  std::unique_ptr<TkvSqlAggregate> aggregate;
  std::unique_ptr<TkvSqlScalarFunc> scalarFunc;
  std::unique_ptr<TkvSqlParam> param;
};

// Factors joined by * and /; addOp is the operator before this term in its
// expression (unused for the first).
class TkvSqlTerm : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  TkvSqlAddOp addOp = aoPlus;
  std::vector<std::unique_ptr<TkvSqlFactor>> factors;
};

class TkvSqlSimpleExpression : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::vector<std::unique_ptr<TkvSqlTerm>> terms;
};

class TkvSqlSimpleExpressionList : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::vector<std::unique_ptr<TkvSqlSimpleExpression>> expressions;
};

class TkvSqlBetweenClause : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  bool negated = false;
  std::unique_ptr<TkvSqlSimpleExpression> low;
  std::unique_ptr<TkvSqlSimpleExpression> high;
};

class TkvSqlLikeClause : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  bool negated = false;
  std::unique_ptr<TkvSqlSimpleExpression> pattern;
  std::unique_ptr<TkvSqlSimpleExpression> escape;
  bool ignoreCase = false;
};

// [NOT] IN (sub-query) or [NOT] IN (value, ...).
class TkvSqlInClause : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  bool negated = false;
  std::unique_ptr<TkvSqlSELECT> subQuery;
  std::unique_ptr<TkvSqlSimpleExpressionList> list;
};

class TkvSqlIsTest : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  bool negated = false;
  TkvSqlIsValue value = ivNull;
};

// ALL or ANY/SOME (sub-query) after a relational operator.
class TkvSqlAllOrAnyClause : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  bool all = false;
  std::unique_ptr<TkvSqlSELECT> subQuery;
};

class TkvSqlExistsClause : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::unique_ptr<TkvSqlSELECT> subQuery;
};

class TkvSqlUniqueClause : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::unique_ptr<TkvSqlTableExp> tableExp;
};

class TkvSqlMatchClause : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  bool unique = false;
  TkvSqlMatchOption option = mtNone;
  std::unique_ptr<TkvSqlSELECT> subQuery;
};

// EXISTS, UNIQUE, or a left expression with an optional rest: a relational
// operator with a right expression or an ALL/ANY clause, or one of BETWEEN,
// LIKE, IN, IS and MATCH.
class TkvSqlCondPrimary : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::unique_ptr<TkvSqlSimpleExpression> left;
  TkvSqlRelOp relOp = roNone;
  std::unique_ptr<TkvSqlSimpleExpression> right;
  std::unique_ptr<TkvSqlAllOrAnyClause> allOrAny;
  std::unique_ptr<TkvSqlBetweenClause> between;
  std::unique_ptr<TkvSqlLikeClause> like;
  std::unique_ptr<TkvSqlInClause> in;
  std::unique_ptr<TkvSqlIsTest> isTest;
  std::unique_ptr<TkvSqlMatchClause> match;
  std::unique_ptr<TkvSqlExistsClause> exists;
  std::unique_ptr<TkvSqlUniqueClause> unique;
};

class TkvSqlCondFactor : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  bool negated = false;
  std::unique_ptr<TkvSqlCondPrimary> primary;
};

// Factors joined by AND.
class TkvSqlCondTerm : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::vector<std::unique_ptr<TkvSqlCondFactor>> factors;
};

// Terms joined by OR.
class TkvSqlCondExp : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::vector<std::unique_ptr<TkvSqlCondTerm>> terms;
};

// One item of the selection list; "*" is a field reference with empty names.
class TkvSqlSelection : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::unique_ptr<TkvSqlSimpleExpression> expression;
  std::unique_ptr<TkvSqlColumn> column;
};

class TkvSqlGroupColumn : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string columnName;
  std::string tableName;
};

class TkvSqlOrderColumn : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string columnName;
  std::string tableName;
};

// An ORDER BY item: a column, or a column number (digits as written).
class TkvSqlOrderItem : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::unique_ptr<TkvSqlOrderColumn> column;
  std::string columnNumber;
  bool descending = false;
};

// A table reference: [databaseName.]tableName [alias], or a table expression
// with an optional alias and column list.
class TkvSqlTableRef : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string tableName;
  std::string databaseName;
  std::string alias;
  std::unique_ptr<TkvSqlTableExp> tableExp;
  std::vector<std::unique_ptr<TkvSqlInsertItem>> columns;
};

// left JOIN right. A chain a JOIN b JOIN c is left-deep: the left operand
// of the outer join is a table reference whose table expression is the inner
// join.
class TkvSqlJoinTableExp : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  ~TkvSqlJoinTableExp() override;
  std::unique_ptr<TkvSqlTableRef> left;
  std::unique_ptr<TkvSqlTableRef> right;
  TkvSqlJoinType joinType = jtInner;
  bool natural = false;
  std::unique_ptr<TkvSqlCondExp> on;
  std::vector<std::unique_ptr<TKVSqlUsingItem>> usingItems;

  // The join that is this join's left operand in a chain, or null.
  const TkvSqlJoinTableExp* LeftChainJoin() const;
};

// One of: SELECT, TABLE table reference, VALUES (items), or a nested
// non-join expression in parentheses.
class TkvSqlNonJoinTablePrimary : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::unique_ptr<TkvSqlSELECT> select;
  std::unique_ptr<TkvSqlTableRef> tableRef;
  bool isValues = false;
  std::vector<std::unique_ptr<TkvSqlValueItem>> values;
  std::unique_ptr<TkvSqlNonJoinTableExp> nested;
};

class TkvSqlNonJoinTableTerm : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::unique_ptr<TkvSqlNonJoinTablePrimary> primary;
};

class TkvSqlNonJoinTableExp : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::unique_ptr<TkvSqlNonJoinTableTerm> term;
};

// One of: a join, a non-join expression, a nested table expression in
// parentheses.
class TkvSqlTableExp : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::unique_ptr<TkvSqlJoinTableExp> join;
  std::unique_ptr<TkvSqlNonJoinTableExp> nonJoin;
  std::unique_ptr<TkvSqlTableExp> nested;
};

class TkvSqlSELECT : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  bool distinct = false;
  std::vector<std::unique_ptr<TkvSqlSelection>> selections;
  std::vector<std::unique_ptr<TkvSqlTableRef>> from;
  std::unique_ptr<TkvSqlCondExp> where;
  std::vector<std::unique_ptr<TkvSqlGroupColumn>> groupBy;
  std::unique_ptr<TkvSqlCondExp> having;
  std::vector<std::unique_ptr<TkvSqlOrderItem>> orderBy;
};

// INSERT INTO tableName DEFAULT VALUES | [(columns)] source
class TkvSqlINSERT : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::string tableName;
  bool defaultValues = false;
  std::vector<std::unique_ptr<TkvSqlInsertItem>> columns;
  std::unique_ptr<TkvSqlTableExp> source;
};

class TkvSqlUPDATE : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::unique_ptr<TkvSqlTableRef> tableRef;
  std::vector<std::unique_ptr<TkvSqlUpdateItem>> items;
  std::unique_ptr<TkvSqlCondExp> where;
};

class TkvSqlDELETE : public TkvSqlNode {
 public:
  using TkvSqlNode::TkvSqlNode;
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  std::unique_ptr<TkvSqlTableRef> tableRef;
  std::unique_ptr<TkvSqlCondExp> where;
};

// The root: the NOINDEX and NOREDUCE switches and exactly one of a table
// expression, INSERT, UPDATE and DELETE.
class TkvSqlStatement : public TkvSqlNode {
 public:
  TkvSqlStatement() : TkvSqlNode(nullptr) {}
  const char* ClassName() const override;
  void Describe(TkvSqlNodeFields& fields) const override;
  void WriteSql(TkvSqlWriter& out) const override;
  bool useIndexes = true;
  bool reduce = true;
  std::unique_ptr<TkvSqlTableExp> tableExp;
  std::unique_ptr<TkvSqlINSERT> insert;
  std::unique_ptr<TkvSqlUPDATE> update;
  std::unique_ptr<TkvSqlDELETE> deleteStmt;
  // Number of "?" parameters.
  int paramCount = 0;
};

}  // namespace tabulon
