// The parser's bounds: nesting depth, long operator and join chains, and
// texts that produce many errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sql/kvsql.h"
#include "sql_test_util.h"

namespace tabulon {
namespace {

using test::ErrorNumbers;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each builder nests one construct n levels deep.
struct Nesting {
  const char* name;
  int levelsPerRepetition;
  std::function<std::string(int)> build;
};

const std::vector<Nesting>& Nestings() {
  static const std::vector<Nesting> kNestings = {
      {"parentheses", 1, [](int n) { return "SELECT " + Repeat("(", n) + "1" + Repeat(")", n) + " FROM t"; }},
      {"negated parentheses", 1,
       [](int n) { return "SELECT " + Repeat("-(", n) + "a" + Repeat(")", n) + " FROM t"; }},
      {"conditions", 1,
       [](int n) { return "SELECT a FROM t WHERE " + Repeat("NOT (a = 1 OR ", n) + "b" + Repeat(")", n); }},
      {"IN sub-queries", 1,
       [](int n) { return "SELECT a FROM t WHERE " + Repeat("a IN (SELECT a FROM t WHERE ", n) + "b = 1" + Repeat(")", n); }},
      {"EXISTS sub-queries", 1,
       [](int n) { return "SELECT a FROM t WHERE " + Repeat("EXISTS (SELECT a FROM t WHERE ", n) + "b = 1" + Repeat(")", n); }},
      {"derived tables", 1,
       [](int n) { return "SELECT a FROM " + Repeat("(SELECT a FROM ", n) + "t" + Repeat(")", n); }},
      {"bare derived tables", 1, [](int n) { return "SELECT a FROM " + Repeat("SELECT a FROM ", n) + "t"; }},
      {"TABLE", 1, [](int n) { return "TABLE " + Repeat("TABLE ", n) + "t"; }},
      {"join operands", 1, [](int n) { return "a JOIN " + Repeat("(a JOIN ", n) + "b USING (x)" + Repeat(") USING (x)", n); }},
      {"CASE", 1, [](int n) { return "SELECT " + Repeat("CASE WHEN ", n) + "a" + Repeat(" THEN 1 END", n) + " FROM t"; }},
      {"functions", 1, [](int n) { return "SELECT " + Repeat("ABS(", n) + "a" + Repeat(")", n) + " FROM t"; }},
      {"aggregates", 2, [](int n) { return "SELECT " + Repeat("COUNT((SELECT ", n) + "1" + Repeat(" FROM t))", n) + " FROM t"; }},
      {"VALUES", 3, [](int n) { return "INSERT INTO t " + Repeat("VALUES ((SELECT a FROM ", n) + "t" + Repeat("))", n); }},
  };
  return kNestings;
}

// Each construct counts as many levels as it opens parentheses, sub-queries
// and bare table expressions: a VALUES row holding a sub-query over VALUES
// opens three per repetition.
TEST(SqlLimitsTest, NestingUpToTheLimitParsesAndOneLevelMoreEndsTheParse) {
  for (const Nesting& nesting : Nestings()) {
    SCOPED_TRACE(nesting.name);
    const int most = TKVSQL::kMaxNesting / nesting.levelsPerRepetition;
    test::RoundTrip(nesting.build(most));
    for (int n : {most + 1, 100000}) {
      TKVSQL parser;
      EXPECT_FALSE(parser.Parse(nesting.build(n)));
      EXPECT_EQ(ErrorNumbers(parser), std::vector<int>{TKVSQL::kErrNestingTooDeep});
    }
  }
  TKVSQL parser;
  EXPECT_EQ(parser.ErrorText(TKVSQL::kErrNestingTooDeep),
            "Statement nested too deeply (more than 256 levels of parentheses or sub-queries)");
}

TEST(SqlLimitsTest, ExactlyTheLimitOfParenthesesParsesAndOneMoreDoesNot) {
  TKVSQL parser;
  EXPECT_TRUE(parser.Parse("SELECT " + Repeat("(", 256) + "1" + Repeat(")", 256) + " FROM t"));
  EXPECT_FALSE(parser.Parse("SELECT " + Repeat("(", 257) + "1" + Repeat(")", 257) + " FROM t"));
  ASSERT_EQ(parser.Errors().size(), 1u);
  EXPECT_EQ(parser.Errors()[0].position.col, 7u + 257u);
}

// Long chains are flat lists or left-deep joins walked without recursion:
// parsing, rendering, comparing and destroying them must not exhaust the
// stack.
TEST(SqlLimitsTest, LongOperatorAndJoinChains) {
  const int n = 100000;
  const std::vector<std::string> texts = {
      "SELECT 1" + Repeat(" + 1", n) + " FROM t",
      "SELECT 1" + Repeat(" * -1", n) + " FROM t",
      "SELECT a FROM t WHERE a = 1" + Repeat(" AND a = 1 OR a = 1", n / 2),
      "SELECT a FROM t0" + Repeat(", t", n),
      "t0" + Repeat(" CROSS JOIN t", n),
      "SELECT * FROM t0" + Repeat(" JOIN t USING (x)", n),
      "SELECT * FROM (a JOIN b USING (x)) x" + Repeat(" LEFT JOIN t ON t.a = x.a", n),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_GT(test::RoundTrip(text).size(), static_cast<std::size_t>(n));
  }
}

// Recovery goes on after an error, so a long faulty text could record one
// error every two tokens; the parse ends at kMaxErrors so that the listing
// stays within a bounded multiple of the text.
TEST(SqlLimitsTest, ManyFaultsStopAtTheErrorLimit) {
  const std::string text = "SELECT " + Repeat("-, ", 200000) + "a FROM t";
  TKVSQL parser;
  EXPECT_FALSE(parser.Parse(text));
  EXPECT_EQ(parser.Errors().size(), TKVSQL::kMaxErrors);
  EXPECT_LE(parser.Listing().size(), (TKVSQL::kMaxErrors + 1) * (text.size() + 100));
}

TEST(SqlLimitsTest, TextIsBoundedByItsLengthNotByAZeroByte) {
  const std::string withZero("SELECT a FROM t\0 WHERE", 22);
  TKVSQL parser;
  EXPECT_FALSE(parser.Parse(withZero));
  EXPECT_EQ(ErrorNumbers(parser), std::vector<int>{144});
  // A statement cut short of its zero byte is read only as far as its length.
  const std::string longer = "SELECT a FROM t WHERE";
  EXPECT_TRUE(parser.Parse(std::string_view(longer).substr(0, 15)));
}

}  // namespace
}  // namespace tabulon
