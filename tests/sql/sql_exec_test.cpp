// Statements over one table run through the server engine's SQL operations,
// checked against answers that follow from the seeded rows.
#include <gtest/gtest.h>

#include "sql_exec_fixture.h"

namespace tabulon::test {
namespace {

// Runs statements over a table of five hand-made rows, small enough for each expected answer to be
// worked out by eye. Few makes the rows and SetUp stores them anew for each test, so the writes of
// one test do not reach the next. Results are compared as texts with columns joined by a bar, in
// the order the engine returns them.
std::vector<SeedRow> Few() {
  std::vector<SeedRow> rows(5);
  // As ID, G, N, X, S the rows are 1 1 10 0 b, 2 2 20 1.5 a, 3 1 30 3 c, 4 3 NULL 4.5 a and 5 2 50
  // 6 d. The expected answers below all follow from these, so changing one value means working
  // them out again.
  const std::int32_t gs[] = {1, 2, 1, 3, 2};
  const char* ss[] = {"b", "a", "c", "a", "d"};
  for (int i = 0; i < 5; ++i) {
    rows[i].id = i + 1;
    rows[i].g = gs[i];
    rows[i].n = (i + 1) * 10;
    rows[i].x = i * 1.5;
    rows[i].s = ss[i];
    rows[i].a = ss[i];
  }
  // Row 4 is the only one with G = 3, so that group has no N at all: its SUM is NULL and its
  // COUNT(N) is 0.
  rows[3].n.reset();
  return rows;
}

class SqlExecTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    Seed(Few());
  }
};

TEST_F(SqlExecTest, SelectsWithWhereAndOrderBy) {
  EXPECT_EQ(Rows("SELECT ID, S FROM T WHERE G = 1 ORDER BY ID DESC"), (std::vector<std::string>{"3|'c'", "1|'b'"}));
  EXPECT_EQ(Rows("SELECT ID FROM T WHERE N IS NULL"), (std::vector<std::string>{"4"}));
  // The null N of row 4 does not pass the comparison, and ORDER BY 2 means the second column, M.
  EXPECT_EQ(Rows("SELECT ID, N + 1 AS M FROM T WHERE N > 20 ORDER BY 2"), (std::vector<std::string>{"3|31", "5|51"}));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM T"), (std::vector<std::string>{"5"}));
}

TEST_F(SqlExecTest, GroupsAndAggregates) {
  // Group 1 is rows 1 and 3: 10 + 30 = 40, the smaller of b and c, the larger of 0 and 3.
  EXPECT_EQ(Rows("SELECT G, COUNT(*), SUM(N), MIN(S), MAX(X) FROM T GROUP BY G ORDER BY G"),
            (std::vector<std::string>{"1|2|40|'b'|3", "2|2|70|'a'|6", "3|1|NULL|'a'|4.5"}));
  EXPECT_EQ(Rows("SELECT G, COUNT(N) AS C FROM T GROUP BY G HAVING C > 1 ORDER BY G"),
            (std::vector<std::string>{"1|2", "2|2"}));
  // Without GROUP BY an empty input still gives one row, with a count of 0 and the other
  // aggregates NULL.
  EXPECT_EQ(Rows("SELECT COUNT(*), SUM(N), AVG(N) FROM T WHERE ID > 100"), (std::vector<std::string>{"0|NULL|NULL"}));
  EXPECT_EQ(Rows("SELECT DISTINCT G FROM T ORDER BY G"), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(SqlExecTest, WritesCountWhatTheyChanged) {
  SqlResult r = Run("UPDATE T SET N = N + 1 WHERE G = 2");
  ASSERT_EQ(r.code, result::Success) << r.error;
  EXPECT_EQ(r.affected, 2u);
  EXPECT_EQ(Rows("SELECT ID, N FROM T WHERE G = 2 ORDER BY ID"), (std::vector<std::string>{"2|21", "5|51"}));
  r = Run("INSERT INTO T (ID, G, S) VALUES (6, 9, 'z')");
  ASSERT_EQ(r.code, result::Success) << r.error;
  EXPECT_EQ(r.affected, 1u);
  r = Run("DELETE FROM T WHERE G = 1");
  ASSERT_EQ(r.code, result::Success) << r.error;
  EXPECT_EQ(r.affected, 2u);
  // Rows 1 and 3 had G = 1 and are gone; the inserted row 6 has G = 9 and stays.
  EXPECT_EQ(Rows("SELECT ID FROM T ORDER BY ID"), (std::vector<std::string>{"2", "4", "5", "6"}));
}

// A prepared statement keeps the layouts of the tables it opened between its
// runs; a table built again with its fields elsewhere in the record must be
// read with the new layout, not the kept one.
TEST_F(SqlExecTest, APreparedStatementReadsATableBuiltAgainWithItsNewLayout) {
  const std::uint32_t statement = Alloc();
  ASSERT_EQ(Prepare(statement, "SELECT ID, S FROM T ORDER BY ID"), result::Success);
  const std::vector<std::string> first{"1|'b'", "2|'a'", "3|'c'", "4|'a'", "5|'d'"};
  EXPECT_EQ(Exec(statement).Texts(), first);
  // An ordinary write comes first, to show that the kept statement sees new data while the layout
  // is unchanged.
  ASSERT_EQ(Run("UPDATE T SET S = 'e' WHERE ID = 5").code, result::Success);
  EXPECT_EQ(Exec(statement).Texts(), (std::vector<std::string>{"1|'b'", "2|'a'", "3|'c'", "4|'a'", "5|'e'"}));

  TkvDataDictionary moved(4096);
  moved.SetTableName("T");
  // ID moves from first field to last and S grows from 12 to 20, so reading with the old offsets
  // would give wrong values.
  moved.AddFieldDesc("X", "", kvtDouble, 0, 0, false);
  moved.AddFieldDesc("S", "", kvtShortString, 20, 0, false);
  moved.AddFieldDesc("ID", "", kvtInt32, 0, 0, true);
  ASSERT_EQ(engine.BuildTable(caller, db, true, SaveDictionary(moved), "T"), result::Success);
  // Inserted with the higher ID first, so the expected order has to come from ORDER BY.
  ASSERT_EQ(Run("INSERT INTO T (X, S, ID) VALUES (2.5, 'moved', 7)").code, result::Success);
  ASSERT_EQ(Run("INSERT INTO T (X, S, ID) VALUES (NULL, 'again', 6)").code, result::Success);
  // The first run meets the new layout; the second shows that what the statement kept from it is
  // right as well.
  for (int run = 0; run < 2; ++run) {
    const SqlResult r = Exec(statement);
    ASSERT_EQ(r.code, result::Success) << r.error;
    EXPECT_EQ(r.Texts(), (std::vector<std::string>{"6|'again'", "7|'moved'"}));
  }
  EXPECT_EQ(engine.SQLFree(caller, statement), result::Success);
}

}  // namespace
}  // namespace tabulon::test
