/*
 * Parses short SQL texts and checks what the parser leaves behind: the statement tree after
 * success, the error numbers, columns and listing after failure. Tree tests reach a SELECT through
 * two helpers that walk from the statement to its table expression and report a failed parse
 * themselves. Error tests read the recorded numbers, the message texts and the rendered listing
 * instead. Several tests reuse one parser for consecutive texts, so its settings carry over while
 * statement and errors belong to the latest Parse, and references into a tree must be read before
 * the next one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/kvsql.h"
#include "sql_test_util.h"

namespace tabulon {
namespace {

using test::ErrorNumbers;

// The table expression of a statement that must parse.
const TkvSqlTableExp& TableExpOf(TKVSQL& parser, const std::string& text) {
  // A gtest ASSERT macro returns void and cannot stand in a function returning a reference, so
  // this records the failure and goes on to the fallback below.
  EXPECT_TRUE(parser.Parse(text)) << parser.Listing();
  // Static because a reference to it is returned; a local object would be gone before the caller
  // reads it.
  static const TkvSqlTableExp kEmpty(nullptr);
  // An INSERT, UPDATE or DELETE can parse and still have no table expression, so a null tableExp
  // takes the fallback as well.
  if (!parser.Statement() || !parser.Statement()->tableExp) return kEmpty;
  return *parser.Statement()->tableExp;
}

// Follows nonJoin, term, primary down to the first SELECT. The reference points into the parser's
// own tree, so the parser must outlive it.
const TkvSqlSELECT& SelectOf(TKVSQL& parser, const std::string& text) {
  const TkvSqlTableExp& exp = TableExpOf(parser, text);
  static const TkvSqlSELECT kEmpty(nullptr);
  // A text that is itself a join, such as "a CROSS JOIN b", has no nonJoin, and a VALUES or TABLE
  // primary has no select; both are reported here instead of dereferencing null.
  if (!exp.nonJoin || !exp.nonJoin->term->primary->select) {
    ADD_FAILURE() << "no SELECT: " << text;
    return kEmpty;
  }
  return *exp.nonJoin->term->primary->select;
}

TEST(SqlParserTest, JoinChainOfThreeTablesNestsTheFirstJoinAsLeftOperand) {
  for (const char* text : {"SELECT * FROM a JOIN b ON a.x = b.x LEFT JOIN c ON b.y = c.y",
                           "SELECT * FROM a CROSS JOIN b CROSS JOIN c"}) {
    SCOPED_TRACE(text);
    TKVSQL parser;
    const TkvSqlSELECT& sel = SelectOf(parser, text);
    // Without a comma the whole chain is one FROM entry, whose table expression holds the join.
    ASSERT_EQ(sel.from.size(), 1u);
    // The join written last is the root of the tree: its right operand is c, and a with b hangs
    // below it on the left.
    const TkvSqlJoinTableExp* outer = sel.from[0]->tableExp->join.get();
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->right->tableName, "c");
    const TkvSqlJoinTableExp* inner = outer->LeftChainJoin();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->left->tableName, "a");
    EXPECT_EQ(inner->right->tableName, "b");
    // The innermost join has the plain table a on its left, so the chain ends in null; code
    // walking down the left side can rely on that to stop.
    EXPECT_EQ(inner->LeftChainJoin(), nullptr);
    // The expected type comes from the text: the first one contains LEFT and its last join is the
    // left one, the second has cross joins throughout.
    EXPECT_EQ(outer->joinType, std::string(text).find("LEFT") != std::string::npos ? jtLeft : jtCross);
  }
}

TEST(SqlParserTest, JoinKindsAndTheirClauses) {
  struct Case {
    const char* text;
    TkvSqlJoinType type;
    bool natural;
    bool on;
    std::size_t usingCount;
  };
  // The texts are bare joins without a SELECT, which the parser accepts as statements. OUTER is
  // optional noise, a plain JOIN counts as inner, and ON and USING are stored apart, so USING (x,
  // y) gives two items and a null on.
  const Case cases[] = {
      {"a NATURAL JOIN b", jtInner, true, false, 0},
      {"a LEFT OUTER JOIN b ON a.x = b.x", jtLeft, false, true, 0},
      {"a JOIN b USING (x, y)", jtInner, false, false, 2},
      {"a CROSS JOIN b", jtCross, false, false, 0},
      {"a NATURAL FULL JOIN b", jtFull, true, false, 0},
      {"a RIGHT JOIN b ON b.x = a.x", jtRight, false, true, 0},
      {"a UNION JOIN b", jtUnion, false, false, 0},
      {"a x JOIN b y ON x.k = y.k", jtInner, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TKVSQL parser;
    const TkvSqlTableExp& exp = TableExpOf(parser, c.text);
    ASSERT_NE(exp.join, nullptr);
    EXPECT_EQ(exp.join->joinType, c.type);
    EXPECT_EQ(exp.join->natural, c.natural);
    EXPECT_EQ(exp.join->on != nullptr, c.on);
    EXPECT_EQ(exp.join->usingItems.size(), c.usingCount);
  }
}

TEST(SqlParserTest, ConditionsKeepTheirParts) {
  TKVSQL parser;
  const TkvSqlSELECT& sel = SelectOf(
      parser, "SELECT a FROM t WHERE a NOT BETWEEN 1 AND 2 AND b NOT LIKE 'x%' ESCAPE '\\' IGNORE CASE "
              "AND c NOT IN (1, 2) OR NOT d IS NOT NULL");
  ASSERT_NE(sel.where, nullptr);
  // OR splits the condition into terms and AND splits a term into factors. The AND inside BETWEEN
  // 1 AND 2 belongs to the predicate, so the first term has three factors, not four.
  ASSERT_EQ(sel.where->terms.size(), 2u);
  const auto& ands = sel.where->terms[0]->factors;
  ASSERT_EQ(ands.size(), 3u);
  ASSERT_NE(ands[0]->primary->between, nullptr);
  EXPECT_TRUE(ands[0]->primary->between->negated);
  ASSERT_NE(ands[1]->primary->like, nullptr);
  EXPECT_TRUE(ands[1]->primary->like->negated);
  EXPECT_TRUE(ands[1]->primary->like->ignoreCase);
  ASSERT_NE(ands[1]->primary->like->escape, nullptr);
  // The C++ escapes stand for one backslash; AsSql gives the literal back with its quotes.
  EXPECT_EQ(ands[1]->primary->like->escape->AsSql(), "'\\'");
  ASSERT_NE(ands[2]->primary->in, nullptr);
  EXPECT_TRUE(ands[2]->primary->in->negated);
  EXPECT_EQ(ands[2]->primary->in->list->expressions.size(), 2u);
  const auto& last = sel.where->terms[1]->factors[0];
  // The leading NOT is kept on the factor and the NOT of IS NOT NULL on the test. The two are
  // recorded separately and do not cancel out.
  EXPECT_TRUE(last->negated);
  ASSERT_NE(last->primary->isTest, nullptr);
  EXPECT_TRUE(last->primary->isTest->negated);
  EXPECT_EQ(last->primary->isTest->value, ivNull);
}

TEST(SqlParserTest, StatementSwitchesStarsAndParameters) {
  TKVSQL parser;
  // The switches stand before the SELECT and are recognised in any letter case.
  ASSERT_TRUE(parser.Parse("noindex NoReduce SELECT *, t.*, ? FROM t WHERE a = ? AND b IN (?, 1)"))
      << parser.Listing();
  const TkvSqlStatement& st = *parser.Statement();
  EXPECT_FALSE(st.useIndexes);
  EXPECT_FALSE(st.reduce);
  // Parameters are numbered from 1 in text order across all clauses: the selection has 1, a = ?
  // has 2 and the IN list has 3.
  EXPECT_EQ(st.paramCount, 3);
  const TkvSqlSELECT& sel = *st.tableExp->nonJoin->term->primary->select;
  ASSERT_EQ(sel.selections.size(), 3u);
  // A star is stored as a field reference with an empty field name; only the table name tells *
  // from t.*.
  const TkvSqlFieldRef* star = sel.selections[0]->expression->terms[0]->factors[0]->fieldRef.get();
  ASSERT_NE(star, nullptr);
  EXPECT_EQ(star->fieldName, "");
  EXPECT_EQ(star->tableName, "");
  const TkvSqlFieldRef* tstar = sel.selections[1]->expression->terms[0]->factors[0]->fieldRef.get();
  ASSERT_NE(tstar, nullptr);
  EXPECT_EQ(tstar->fieldName, "");
  EXPECT_EQ(tstar->tableName, "t");
  EXPECT_EQ(sel.selections[2]->expression->terms[0]->factors[0]->param->number, 1);
  const auto& in = sel.where->terms[0]->factors[1]->primary->in;
  EXPECT_EQ(in->list->expressions[0]->terms[0]->factors[0]->param->number, 3);
}

TEST(SqlParserTest, OperatorsAndLiteralsAreKeptInOrder) {
  TKVSQL parser;
  const TkvSqlSELECT& sel = SelectOf(parser, "SELECT a - b || c, a / -b * c, INTERVAL '1-2' YEAR TO MONTH FROM t");
  const auto& terms = sel.selections[0]->expression->terms;
  // Concatenation ranks with plus and minus, so a - b || c is one flat list of three terms. Each
  // operator is stored on the operand to its right.
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[1]->addOp, aoMinus);
  EXPECT_EQ(terms[2]->addOp, aoConcat);
  const auto& factors = sel.selections[1]->expression->terms[0]->factors;
  ASSERT_EQ(factors.size(), 3u);
  EXPECT_EQ(factors[1]->mulOp, moDivide);
  // The sign belongs to the factor, apart from the division that precedes it.
  EXPECT_TRUE(factors[1]->negative);
  EXPECT_EQ(factors[2]->mulOp, moMultiply);
  // The literal is held through a base type, so the cast also checks that an interval node was
  // built; its text is kept without quotes and its units as separate values.
  const auto* interval = dynamic_cast<const TkvSqlIntervalLiteral*>(
      sel.selections[2]->expression->terms[0]->factors[0]->literal.get());
  ASSERT_NE(interval, nullptr);
  EXPECT_EQ(interval->text, "1-2");
  EXPECT_EQ(interval->startUnit, suYear);
  EXPECT_EQ(interval->endUnit, suMonth);
}

TEST(SqlParserTest, InsertForms) {
  TKVSQL parser;
  ASSERT_TRUE(parser.Parse("INSERT INTO t (a, b) VALUES (1, DEFAULT)"));
  const TkvSqlINSERT& ins = *parser.Statement()->insert;
  EXPECT_EQ(ins.tableName, "t");
  ASSERT_EQ(ins.columns.size(), 2u);
  EXPECT_EQ(ins.columns[1]->columnName, "b");
  // A VALUES row is reached by the same path as a SELECT; isValues tells the two apart.
  const auto& primary = *ins.source->nonJoin->term->primary;
  EXPECT_TRUE(primary.isValues);
  ASSERT_EQ(primary.values.size(), 2u);
  EXPECT_TRUE(primary.values[1]->isDefault);

  // A parenthesis after the table name may open a column list or a sub-query. Here SELECT follows,
  // so the columns stay empty and the query becomes the source.
  ASSERT_TRUE(parser.Parse("INSERT INTO t (SELECT a FROM u)"));
  EXPECT_TRUE(parser.Statement()->insert->columns.empty());
  EXPECT_NE(parser.Statement()->insert->source->nonJoin, nullptr);

  ASSERT_TRUE(parser.Parse("INSERT INTO t DEFAULT VALUES"));
  EXPECT_TRUE(parser.Statement()->insert->defaultValues);
}

TEST(SqlParserTest, ReservedQuotedNamesAreRefusedOnlyWhenSwitchedOff) {
  TKVSQL parser;
  EXPECT_TRUE(parser.Parse("SELECT \"select\" FROM \"from\""));
  // Quoted reserved words are accepted by default; the setting stays in force for the later parses
  // of this parser.
  parser.allowReservedNames = false;
  EXPECT_FALSE(parser.Parse("SELECT \"select\" FROM t"));
  EXPECT_EQ(ErrorNumbers(parser), std::vector<int>{203});
  EXPECT_EQ(parser.ErrorText(203, "select"), "Reserved word (select) not allowed");
  // Columns count from 1 and the error points at the opening quote: "SELECT " takes seven
  // characters, so the name starts at 8.
  EXPECT_EQ(parser.Errors()[0].position.col, 8u);
  // The non-reserved keywords remain usable when quoted.
  EXPECT_TRUE(parser.Parse("SELECT \"on\", \"into\" FROM t"));
}

// Each case: a statement and the error numbers recorded for it, with the
// line and column of the first.
TEST(SqlParserTest, RecordedErrors) {
  struct Case {
    const char* text;
    std::vector<int> errors;
    // Stays 0 for statements without errors, where no column is compared.
    std::size_t col = 0;
  };
  // Columns count from 1 within their line, and an error at the end of the text stands one past
  // its last character: "SELECT a" is eight long and gives 9. In the last case the second equals
  // sign is the eleventh character of line three.
  const std::vector<Case> cases = {
      {"", {158}, 1},
      {"   ", {158}, 4},
      {";", {158}, 1},
      {"SELECT * FROM t;", {}},
      {"SELECT * FROM t; x", {200}, 18},
      {"SELECT * FROM t u v", {200}, 19},
      {"SELECT COUNT(*) FROM t", {}},
      {"SELECT SUM(*) FROM t", {136}, 12},
      {"SELECT COUNT(FROM t", {146}, 14},
      {"SELECT MAX(MIN(x)) FROM t", {201}, 12},
      {"SELECT SUM(CASE WHEN a THEN COUNT(b) END) FROM t", {201}, 29},
      {"SELECT a FROM t WHERE COUNT(x) > 1", {202}, 23},
      {"SELECT a FROM t WHERE a > 1 AND b IN (SELECT MAX(c) FROM u) AND SUM(d) > 1", {202}, 65},
      {"UPDATE t SET a = 1 WHERE SUM(a) > 1", {202}, 26},
      {"DELETE FROM t WHERE MIN(a) > 1", {202}, 21},
      {"SELECT a FROM t WHERE a NOT = 1", {142}, 29},
      {"SELECT a FROM t WHERE a = ", {141}, 27},
      {"SELECT a FROM t WHERE", {144}, 22},
      {"SELECT a FROM t WHERE a IS 5", {137}, 28},
      {"SELECT a FROM t WHERE a IN ()", {138}, 29},
      {"SELECT a FROM t WHERE a = ALL (1)", {9}, 32},
      {"SELECT a FROM t WHERE a LIKE 'x' IGNORE", {72}, 40},
      {"SELECT , FROM t", {148}, 8},       // two faults one token apart: one error
      {"SELECT a", {12}, 9},
      {"SELECT a FROM", {155}, 14},
      {"SELECT a FROM \"\"", {155}, 15},
      {"SELECT a FROM t ORDER BY 'x'", {149}, 26},
      {"SELECT t. FROM t", {145}, 11},
      {"SELECT () FROM t", {135}, 9},
      {"SELECT CASE WHEN a THEN END FROM t", {129}, 25},
      {"SELECT CASE WHEN a THEN 1 ELSE END FROM t", {130}, 32},
      {"SELECT CASE a END FROM t", {117}, 13},
      {"SELECT INTERVAL '1' FROM t", {127}, 21},
      {"SELECT INTERVAL '1' DAY TO 2 FROM t", {128}, 28},
      {"SELECT DATE 5 FROM t", {4}, 13},
      {"SELECT EXTRACT(FROM a) FROM t", {132}, 16},
      {"SELECT POSITION(a b) FROM t", {131}, 19},
      {"SELECT a FROM t JOIN", {154}, 21},
      {"SELECT a FROM (t)", {153}, 17},
      {"SELECT a FROM t WHERE a = 1 )", {200}, 29},
      {"DELETE FROM t WHERE (a", {23}, 23},
      {"INSERT INTO t", {156}, 14},
      {"INSERT t VALUES (1)", {19}, 8},
      {"UPDATE t SET a = WHERE b = 1", {150}, 18},
      {"VALUES (1, )", {151}, 12},
      {"WHERE a = 1", {158}, 1},
      {"SELECT 'open FROM t", {148}, 8},  // the unclosed string runs to the line end
      {"SELECT a\nFROM t\nWHERE a = = 1", {141}, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text: ") + c.text);
    TKVSQL parser;
    const bool ok = parser.Parse(c.text);
    // The return value must agree with the error list: true exactly when nothing is expected in
    // it.
    EXPECT_EQ(ok, c.errors.empty());
    EXPECT_EQ(ErrorNumbers(parser), c.errors) << parser.Listing();
    if (!c.errors.empty() && !parser.Errors().empty()) {
      EXPECT_EQ(parser.Errors()[0].position.col, c.col) << parser.Listing();
    }
  }
}

TEST(SqlParserTest, ErrorTexts) {
  TKVSQL parser;
  EXPECT_EQ(parser.ErrorText(0), "EOF expected");
  EXPECT_EQ(parser.ErrorText(2), "integer_ expected");
  EXPECT_EQ(parser.ErrorText(5), "SQLNameString expected");
  EXPECT_EQ(parser.ErrorText(12), "\"FROM\" expected");
  EXPECT_EQ(parser.ErrorText(78), "\"||\" expected");
  EXPECT_EQ(parser.ErrorText(124), "\"TO\" expected");
  EXPECT_EQ(parser.ErrorText(125), "not expected");
  EXPECT_EQ(parser.ErrorText(136), "invalid Factor");
  EXPECT_EQ(parser.ErrorText(142), "invalid CondPrimary");
  EXPECT_EQ(parser.ErrorText(154), "invalid SimpleTableRefOrParenTableExp");
  EXPECT_EQ(parser.ErrorText(158), "invalid KVSQL");
  EXPECT_EQ(parser.ErrorText(200), "Text after end of valid sql statement");
  EXPECT_EQ(parser.ErrorText(201), "Nested aggregates are not allowed");
  EXPECT_EQ(parser.ErrorText(202), "Aggregates may not appear in a WHERE clause");
  // A number without a text of its own falls back to its bare value; data passed along is trimmed
  // and put in parentheses.
  EXPECT_EQ(parser.ErrorText(999), "Error: 999");
  EXPECT_EQ(parser.ErrorText(999, "  data \t"), "Error: 999 (data)");
  // An empty answer from the handler means it declines, so 998 still gets the default text.
  parser.onCustomError = [](int n, std::string_view) { return n == 999 ? "custom" : ""; };
  EXPECT_EQ(parser.ErrorText(999), "custom");
  EXPECT_EQ(parser.ErrorText(998), "Error: 998");
}

TEST(SqlParserTest, ListingOfAMisspelledKeywordMarksItsColumn) {
  TKVSQL parser;
  EXPECT_FALSE(parser.Parse("SELECT a\nFROM t\n\tWHERE a = 1 ORDR BY a"));
  // The condition is complete after 1, so ORDR is reported as surplus text. The marker line
  // repeats the tab of the source line, which keeps the caret under the word at any tab width.
  EXPECT_EQ(parser.Listing(),
            "    1  SELECT a\n"
            "    2  FROM t\n"
            "    3  \tWHERE a = 1 ORDR BY a\n"
            "*****  \t            ^ Text after end of valid sql statement\n"
            "\n"
            "    1 error\n");
}

TEST(SqlParserTest, ListingWithErrorsOnSeveralLinesAndAtTheEnd) {
  TKVSQL parser;
  EXPECT_FALSE(parser.Parse("SELEC a FROM t WHERE b IS 5\r\nOR c = MAX(d)"));
  // SELEC reads as a table name and a as its alias, so the error falls on FROM, where a join was
  // due. The CR LF pair counts as one line end and is listed as a plain newline.
  EXPECT_EQ(parser.Listing(),
            "    1  SELEC a FROM t WHERE b IS 5\n"
            "*****          ^ invalid JoinTableExp\n"
            "    2  OR c = MAX(d)\n"
            "\n"
            "    1 error\n");

  EXPECT_FALSE(parser.Parse("SELECT a, FROM t\nWHERE COUNT(b) > 1"));
  // Each message follows its own source line, and the second shows that parsing went on after the
  // first fault.
  EXPECT_EQ(parser.Listing(),
            "    1  SELECT a, FROM t\n"
            "*****            ^ invalid Selection\n"
            "    2  WHERE COUNT(b) > 1\n"
            "*****        ^ Aggregates may not appear in a WHERE clause\n"
            "\n"
            "    2 errors\n");

  // An error at the end of a text that ends with a line end stands on the
  // empty line after it.
  EXPECT_FALSE(parser.Parse("SELECT a\n"));
  EXPECT_EQ(parser.Listing(),
            "    1  SELECT a\n"
            "    2  \n"
            "*****  ^ \"FROM\" expected\n"
            "\n"
            "    1 error\n");

  EXPECT_FALSE(parser.Parse(""));
  EXPECT_EQ(parser.Listing(), "    1  \n*****  ^ invalid KVSQL\n\n    1 error\n");
}

TEST(SqlParserTest, ListingSettingsEventsAndReduction) {
  TKVSQL parser;
  int successes = 0;
  std::size_t failedWith = 0;
  int reductions = 0;
  int tokens = 0;
  parser.onSuccess = [&] { ++successes; };
  parser.onFailure = [&](std::size_t n) { failedWith = n; };
  parser.onAfterGet = [&](const TCocoRToken&) { ++tokens; };
  parser.reducer = [&](TkvSqlStatement&) { ++reductions; };

  ASSERT_TRUE(parser.Parse("SELECT a FROM t"));
  // By default a successful parse produces no listing, and the source text is dropped afterwards.
  EXPECT_EQ(parser.Listing(), "");
  EXPECT_EQ(parser.SourceText(), "");
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(reductions, 1);
  EXPECT_EQ(tokens, 5);  // four symbols and the end

  ASSERT_TRUE(parser.Parse("NOREDUCE SELECT a FROM t"));
  // NOREDUCE keeps the reducer from being called, so the count stays at 1.
  EXPECT_EQ(reductions, 1);

  parser.genListWhen = glAlways;
  // Must be set before Parse for SourceText to still hold the text afterwards.
  parser.clearSourceStream = false;
  ASSERT_TRUE(parser.Parse("SELECT a FROM t"));
  EXPECT_EQ(parser.Listing(), "    1  SELECT a FROM t\n\n    0 errors\n");
  EXPECT_EQ(parser.SourceText(), "SELECT a FROM t");

  parser.genListWhen = glNever;
  EXPECT_FALSE(parser.Parse("SELECT"));
  EXPECT_EQ(parser.Listing(), "");
  // The failure event receives the number of errors, here one for the cut-off SELECT; glNever
  // suppresses the listing but not the event.
  EXPECT_EQ(failedWith, 1u);
  // Two calls come from the first and third parses; the failed one does not reach the reducer.
  EXPECT_EQ(reductions, 2);
}

TEST(SqlParserTest, ParserIsReusedAndFreesTheEarlierTree) {
  TKVSQL parser;
  ASSERT_TRUE(parser.Parse("SELECT a FROM t"));
  ASSERT_FALSE(parser.Parse("SELECT FROM"));
  ASSERT_TRUE(parser.Parse("DELETE FROM t"));
  // The DELETE follows a good SELECT and a failed parse, and neither leaves a table expression or
  // an error behind.
  EXPECT_EQ(parser.Statement()->tableExp, nullptr);
  EXPECT_NE(parser.Statement()->deleteStmt, nullptr);
  EXPECT_TRUE(parser.Errors().empty());
}

}  // namespace
}  // namespace tabulon
