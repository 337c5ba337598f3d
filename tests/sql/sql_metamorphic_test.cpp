// Metamorphic checks of the planner and the rewriting: WHERE trees from a
// seeded generator, over one table and over joins, must give the same
// multiset of rows whatever the plan: with and without NOINDEX and
// NOREDUCE, with a secondary index added and dropped, a join written as
// JOIN and as a FROM list; and the rows of p, NOT p and p IS UNKNOWN
// together are every row, once each.
#include <gtest/gtest.h>

#include <random>

#include "sql_exec_fixture.h"

namespace tabulon::test {
namespace {

// Conditions over the seed layout's fields, typed so that no comparison is
// refused and nothing divides.
class WhereGenerator {
 public:
  WhereGenerator(unsigned seed, std::vector<std::string> tables) : random_(seed), tables_(std::move(tables)) {}

  std::string Condition(int depth = 0) {
    if (depth >= 3) return Atom();
    switch (Pick(8)) {
      case 0: return "(" + Condition(depth + 1) + " AND " + Condition(depth + 1) + ")";
      case 1:
      case 2: return "(" + Condition(depth + 1) + " OR " + Condition(depth + 1) + ")";
      case 3: return Atom() + " OR " + Atom();
      case 4: return "NOT (" + Condition(depth + 1) + ")";
      case 5: return Condition(depth + 1) + " AND " + Atom();
      default: return Atom();
    }
  }

  // OR-terms that each begin with a factor on an indexed key (ID, G or S
  // of the first table), the shape the planner splits.
  std::string Keyed() {
    std::string out;
    const unsigned terms = 1 + Pick(3);
    for (unsigned i = 0; i < terms; ++i) {
      const std::string t = tables_[0] + ".";
      std::string key;
      switch (Pick(3)) {
        case 0: key = t + "ID" + (Pick(2) ? " = " : " > ") + Int(0, 420); break;
        case 1: key = t + "G = " + Int(0, 6); break;
        default: key = t + "S = " + Word(); break;
      }
      out += (i ? " OR " : "") + key + " AND " + Condition(2);
    }
    return out;
  }

 private:
  unsigned Pick(unsigned n) { return static_cast<unsigned>(random_() % n); }
  std::string Table() { return tables_[Pick(static_cast<unsigned>(tables_.size()))] + "."; }
  std::string Int(int low, int high) { return std::to_string(low + static_cast<int>(Pick(static_cast<unsigned>(high - low + 1)))); }
  std::string Op() {
    static const char* const kOps[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
    return kOps[Pick(6)];
  }
  std::string Word() {
    static const char* const kWords[] = {"'apple'", "'Apple'", "'b'", "'B'", "'cherry'", "''", "'kiwi'", "'zz'", "'m'"};
    return kWords[Pick(9)];
  }
  // A numeric field and a literal of its domain.
  // The indexed ID and G come up most.
  std::pair<std::string, std::string> Numeric() {
    switch (Pick(7)) {
      case 0:
      case 1:
      case 2: return {"ID", Int(-5, 420)};
      case 3:
      case 4: return {"G", Int(-1, 7)};
      case 5: return {"N", Int(-22, 22)};
      default: return {"X", Int(-130, 130) + ".5"};
    }
  }
  std::string Atom() {
    const std::string t = Table();
    switch (Pick(12)) {
      case 0:
      case 1: {
        const auto [field, literal] = Numeric();
        return t + field + Op() + literal;
      }
      case 2: {
        const auto [field, literal] = Numeric();
        return literal + Op() + t + field;
      }
      case 3: return t + (Pick(2) ? "N" : "G") + Op() + Table() + (Pick(2) ? "G" : "N");
      case 4: {
        const auto [field, low] = Numeric();
        return t + field + (Pick(3) == 0 ? " NOT" : "") + " BETWEEN " + low + " AND " + Numeric().second;
      }
      case 5: {
        std::string list;
        const unsigned n = 1 + Pick(10);
        for (unsigned i = 0; i < n; ++i) list += (i ? ", " : "") + Int(-1, 8);
        return t + (Pick(2) ? "G" : "N") + (Pick(4) == 0 ? " NOT IN (" : " IN (") + list + ")";
      }
      case 6: return t + (Pick(2) ? "S" : "A") + Op() + Word();
      case 7: return t + "S" + (Pick(2) ? " LIKE 'a%'" : " NOT LIKE '%i%'");
      case 8: return t + (Pick(2) ? "N" : "S") + (Pick(2) ? " IS NULL" : " IS NOT NULL");
      case 9: return t + "B" + (Pick(2) ? "" : " = FALSE");
      case 10: return t + "G IN (SELECT G FROM V WHERE V.N > " + Int(-10, 15) + ")";
      default: return "EXISTS (SELECT * FROM V WHERE V.G = " + t + "G AND V.N " + Op() + t + "N)";
    }
  }

  std::mt19937 random_;
  std::vector<std::string> tables_;
};

class SqlMetamorphicTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    Seed(SeedRows(40, 23), "V");
  }

  std::vector<std::string> SortedRows(const std::string& text) {
    SqlResult r = Run(text);
    EXPECT_EQ(r.code, result::Success) << text << "\n" << r.error;
    return Sorted(r.Texts());
  }

  // The rows of a prepared run, and whether its plan used an index and
  // planned OR-terms apart.
  std::vector<std::string> PlannedRows(const std::string& text) {
    std::vector<std::string> plan;
    const SqlResult r = RunPrepared(text, plan);
    bool index = false;
    bool split = false;
    for (const std::string& line : plan) {
      index = index || line.find(" index ") != std::string::npos;
      split = split || line.find(" term ") != std::string::npos;
    }
    indexed += index ? 1 : 0;
    splitApart += split ? 1 : 0;
    return Sorted(r.Texts());
  }

  // The same rows under every switch of the planner and the rewriting.
  std::vector<std::string> SameUnderSwitches(const std::string& text) {
    const std::vector<std::string> rows = PlannedRows(text);
    for (const char* prefix : {"NOINDEX ", "NOREDUCE ", "NOINDEX NOREDUCE "}) {
      EXPECT_EQ(SortedRows(prefix + text), rows) << prefix << text;
    }
    return rows;
  }

  std::vector<SeedRow> tRows;
  int indexed = 0;
  int splitApart = 0;
};

TEST_F(SqlMetamorphicTest, OneTableRowsDoNotDependOnThePlan) {
  tRows = SeedRows(400, 21);
  Seed(tRows, "T");
  WhereGenerator generator(1234, {"T"});
  std::vector<std::string> conditions;
  for (int i = 0; i < 60; ++i) conditions.push_back(i % 2 ? generator.Keyed() : generator.Condition());
  const std::vector<std::string> all = SortedRows("SELECT ID FROM T");
  std::vector<std::vector<std::string>> before;
  for (const std::string& p : conditions) {
    const std::string text = "SELECT ID FROM T WHERE " + p;
    before.push_back(SameUnderSwitches(text));
    // p, NOT p and p IS UNKNOWN split the rows.
    std::vector<std::string> parts = before.back();
    for (const std::string& other : {"SELECT ID FROM T WHERE NOT (" + p + ")", "SELECT ID FROM T WHERE (" + p + ") IS UNKNOWN"}) {
      const std::vector<std::string> rows = SortedRows(other);
      parts.insert(parts.end(), rows.begin(), rows.end());
    }
    EXPECT_EQ(Sorted(parts), all) << p;
  }
  // The trees reach the planner's paths, not scans alone.
  EXPECT_GE(indexed, 20);
  EXPECT_GE(splitApart, 5);
  // A secondary index added (on N and X), then the original ones dropped.
  TkvDataDictionary more = SeedLayout("T");
  const std::int32_t byN[] = {2};
  const std::int32_t byXG[] = {3, 1};
  more.AddCompositeIndex("ByN", "", 0, byN, {}, true, false, false);
  more.AddCompositeIndex("ByXG", "", 0, byXG, {}, true, true, false);
  Seed(tRows, more);
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    EXPECT_EQ(SortedRows("SELECT ID FROM T WHERE " + conditions[i]), before[i]) << "with ByN: " << conditions[i];
  }
  TkvDataDictionary fewer = SeedLayout("T");
  while (fewer.IndexCount() > 1) fewer.RemoveIndex(1);
  Seed(tRows, fewer);
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    EXPECT_EQ(SortedRows("SELECT ID FROM T WHERE " + conditions[i]), before[i]) << "without indexes: " << conditions[i];
  }
}

// Small tables: the NOINDEX runs visit every pair.
TEST_F(SqlMetamorphicTest, JoinRowsDoNotDependOnThePlanOrTheSpelling) {
  Seed(SeedRows(120, 21), "T");
  Seed(SeedRows(100, 22), "U");
  WhereGenerator generator(5678, {"T", "U"});
  const char* const keys[] = {"T.ID = U.ID", "U.ID = T.N + 20", "T.S = U.S AND T.G = U.G"};
  for (int i = 0; i < 24; ++i) {
    const std::string p = i % 2 ? generator.Keyed() : generator.Condition();
    const std::string key = keys[i % 3];
    const std::string asJoin = "SELECT T.ID, U.ID FROM T JOIN U ON " + key + " WHERE " + p;
    const std::vector<std::string> rows = SameUnderSwitches(asJoin);
    EXPECT_EQ(SortedRows("SELECT T.ID, U.ID FROM T, U WHERE " + key + " AND (" + p + ")"), rows) << asJoin;
    EXPECT_EQ(SortedRows("SELECT T.ID, U.ID FROM U INNER JOIN T ON " + key + " AND (" + p + ")"), rows) << asJoin;
    // The partition over the joined rows.
    std::vector<std::string> parts = rows;
    for (const std::string& other : {"SELECT T.ID, U.ID FROM T JOIN U ON " + key + " WHERE NOT (" + p + ")",
                                     "SELECT T.ID, U.ID FROM T JOIN U ON " + key + " WHERE (" + p + ") IS UNKNOWN"}) {
      const std::vector<std::string> more = SortedRows(other);
      parts.insert(parts.end(), more.begin(), more.end());
    }
    EXPECT_EQ(Sorted(parts), SortedRows("SELECT T.ID, U.ID FROM T JOIN U ON " + key)) << p;
    // An outer join keeps every left row whatever the plan of its ON.
    const std::string outer = "SELECT T.ID, U.ID FROM T LEFT JOIN U ON " + key + " AND (" + p + ")";
    SameUnderSwitches(outer);
  }
  EXPECT_GE(indexed, 24);
  EXPECT_GE(splitApart, 3);
}

}  // namespace
}  // namespace tabulon::test
