// The SQL grammar: parses one statement text into a TkvSqlStatement tree,
// recording numbered errors and writing the error listing. One parser object
// belongs to one prepared statement and is reused when it is prepared again.
//
// The parse never raises for a fault in the text and never recurses without
// bound: more than kMaxNesting nested parentheses, sub-queries, CASE
// expressions or table expressions record error kErrNestingTooDeep and end
// the parse. Time and memory are linear in the length of the text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sql/cocor_grammar.h"
#include "sql/kvsql_scanner.h"
#include "sql/sql_node.h"

namespace tabulon {

class TKVSQL : public TCocoRGrammar {
 public:
  static constexpr int kMaxNesting = 256;

  // Error numbers beyond the token numbers.
  static constexpr int kErrTextAfterStatement = 200;
  static constexpr int kErrNestedAggregate = 201;
  static constexpr int kErrAggregateInWhere = 202;
  static constexpr int kErrReservedName = 203;
  static constexpr int kErrNestingTooDeep = 204;

  TKVSQL();

  // Parses text; true when no error was recorded. The tree of any earlier
  // parse is freed first.
  bool Parse(std::string_view text) { return Execute(text); }

  // The tree of the last parse (partial when the parse failed), or null.
  TkvSqlStatement* Statement() const { return statement_.get(); }
  std::unique_ptr<TkvSqlStatement> TakeStatement() { return std::move(statement_); }

  // When false, a double-quoted name that is a reserved word is error 203.
  bool allowReservedNames = true;

  // Runs after a parse without errors when the statement's reduce flag is
  // set (the statement rewriting of the executor); empty by default, so a
  // bare parse never rewrites.
  std::function<void(TkvSqlStatement&)> reducer;

 protected:
  void ResetParse() override;
  void ParseStart() override;
  void AfterSuccess() override;
  std::string GrammarErrorText(int number, std::string_view data) const override;

 private:
  class NestGuard;
  struct ContextSave;

  // Start sets of the grammar's decisions.
  static bool IsNameStart(int t) { return t == tkIdent || t == tkQuotedName; }
  static bool IsTableExpStart(int t);
  static bool IsSimpleExpressionStart(int t);
  static bool IsCondExpStart(int t);
  static bool IsJoinStart(int t);
  static bool IsRestStart(int t);
  static bool IsUnit(int t);

  // Look-ahead decisions; the scanner position is restored afterwards.
  bool JoinChainAhead();
  bool AliasThenJoinAhead();
  bool ColumnListAhead();

  void ParseStatement();
  std::unique_ptr<TkvSqlTableExp> ParseTableExp(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlJoinTableExp> ParseJoinChain(TkvSqlNode* parent,
                                                     std::unique_ptr<TkvSqlTableRef> first);
  std::unique_ptr<TkvSqlJoinTableExp> ParseJoinTail(TkvSqlNode* parent,
                                                    std::unique_ptr<TkvSqlTableRef> left);
  std::unique_ptr<TkvSqlTableRef> ParseJoinTableRef(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlTableRef> ParseNamedTableRef(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlTableRef> ParseTableRef(TkvSqlNode* parent);
  std::string ParseOptionalAlias();
  std::unique_ptr<TkvSqlNonJoinTableExp> ParseNonJoinTableExp(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlSELECT> ParseSelect(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlSelection> ParseSelection(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlOrderItem> ParseOrderItem(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlINSERT> ParseInsert(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlUPDATE> ParseUpdate(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlDELETE> ParseDelete(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlValueItem> ParseValueItem(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlInsertItem> ParseInsertItem(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlCondExp> ParseWhere(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlCondExp> ParseCondExp(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlCondFactor> ParseCondFactor(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlCondPrimary> ParseCondPrimary(TkvSqlNode* parent);
  void ParseRest(TkvSqlCondPrimary& primary);
  std::unique_ptr<TkvSqlSELECT> ParseParenthesisedSelect(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlSimpleExpression> ParseSimpleExpression(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlFactor> ParseFactor(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlFieldRef> ParseFieldRef(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlLiteral> ParseLiteral(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlAggregate> ParseAggregate(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlScalarFunc> ParseScalarFunction(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlCaseExpression> ParseCase(TkvSqlNode* parent);
  std::unique_ptr<TkvSqlSimpleExpression> ParseNullOrExpression(TkvSqlNode* parent, int error);
  TkvSqlUnit ParseUnit(int error);

  // SQLName: an identifier or a double-quoted name (its quotes stripped).
  std::string ParseSQLName();
  // Consumes a string token and answers its value, else syntax error 4.
  std::string ExpectString();

  std::unique_ptr<TkvSqlStatement> statement_;
  int depth_ = 0;
  // Set while the WHERE condition of the innermost query is parsed.
  bool inWhere_ = false;
  // Aggregates open around the current point of the innermost query.
  int aggregateDepth_ = 0;
  TKVSQLScanner scanner_;
};

}  // namespace tabulon
