// Joins, derived tables, sub-queries and the planner as a client meets
// them: the rows of every join kind over small tables written out here, the
// columns NATURAL and USING make, plans as a table of cases, OR-terms that
// overlap, outer joins under OR-terms planned apart, correlated and plain
// sub-queries, and the faults this build mends (kept results live for one
// execution; NOT IN with NULLs is UNKNOWN).
#include <gtest/gtest.h>

#include "engine/simple_table.h"
#include "sql_exec_fixture.h"

namespace tabulon::test {
namespace {

SeedRow Row(std::int32_t id, std::optional<std::int32_t> g, std::optional<std::int32_t> n,
            std::optional<std::string> s = std::nullopt) {
  SeedRow r;
  r.id = id;
  r.g = g;
  r.n = n;
  r.s = std::move(s);
  return r;
}

class SqlJoinTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    // A: 1, 2, 3; B: 2, 3, 4; C: 3, 4, 5 (ID); G and N with NULLs.
    Seed({Row(1, 1, 10, "x"), Row(2, 2, 20, "y"), Row(3, std::nullopt, 30, "z")}, "A");
    Seed({Row(2, 2, 200, "y"), Row(3, 2, std::nullopt, "q"), Row(4, 3, 400, "z")}, "B");
    Seed({Row(3, 7, 3000), Row(4, 8, 4000), Row(5, 9, std::nullopt)}, "C");
  }

  std::vector<std::string> SortedRows(const std::string& text) { return Sorted(Rows(text)); }

  std::vector<std::string> PlanOf(const std::string& text, SqlResult* result = nullptr) {
    std::vector<std::string> plan;
    SqlResult r = RunPrepared(text, plan);
    if (result != nullptr) *result = std::move(r);
    return plan;
  }

  std::vector<std::string> ColumnNames(const std::string& text) {
    SqlResult r = Run(text);
    EXPECT_EQ(r.code, result::Success) << text << "\n" << r.error;
    std::vector<std::string> names;
    for (const TkvFieldDesc& f : r.layout.Fields()) names.push_back(f.name);
    return names;
  }
};

using Lines = std::vector<std::string>;

TEST_F(SqlJoinTest, EveryJoinKindGivesItsRowsAndNullExtendedRows) {
  struct Case {
    const char* text;
    Lines rows;
  };
  const Case cases[] = {
      {"SELECT A.ID, B.ID FROM A JOIN B ON A.ID = B.ID", {"2|2", "3|3"}},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.ID = B.ID", {"2|2", "3|3"}},
      {"SELECT A.ID, B.ID FROM A CROSS JOIN B WHERE A.ID = 1", {"1|2", "1|3", "1|4"}},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.ID = B.ID", {"1|NULL", "2|2", "3|3"}},
      {"SELECT A.ID, B.ID FROM A RIGHT JOIN B ON A.ID = B.ID", {"2|2", "3|3", "NULL|4"}},
      {"SELECT A.ID, B.ID FROM A FULL JOIN B ON A.ID = B.ID", {"1|NULL", "2|2", "3|3", "NULL|4"}},
      // The ON condition decides the matches; the WHERE filters after them.
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.ID = B.ID AND B.N > 250", {"1|NULL", "2|NULL", "3|NULL"}},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.ID = B.ID WHERE B.N > 250", {}},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.ID = B.ID WHERE B.ID IS NULL", {"1|NULL"}},
      // A NULL never matches, on either side.
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.G = B.G", {"1|NULL", "2|2", "2|3", "3|NULL"}},
      {"SELECT A.ID, B.ID FROM A FULL JOIN B ON A.N = B.N", {"1|NULL", "2|NULL", "3|NULL", "NULL|2", "NULL|3", "NULL|4"}},
      // Chains of three nest left-deep; a parenthesised join nests right.
      {"SELECT A.ID, B.ID, C.ID FROM A JOIN B ON A.ID = B.ID JOIN C ON C.ID = B.ID", {"3|3|3"}},
      {"SELECT A.ID, B.ID, C.ID FROM A LEFT JOIN B ON A.ID = B.ID LEFT JOIN C ON C.ID = B.ID",
       {"1|NULL|NULL", "2|2|NULL", "3|3|3"}},
      {"SELECT A.ID, B.ID, C.ID FROM A LEFT JOIN B ON A.ID = B.ID RIGHT JOIN C ON C.ID = B.ID",
       {"3|3|3", "NULL|NULL|4", "NULL|NULL|5"}},
      {"SELECT A.ID, B.ID, C.ID FROM A FULL JOIN B ON A.ID = B.ID FULL JOIN C ON C.ID = A.ID",
       {"1|NULL|NULL", "2|2|NULL", "3|3|3", "NULL|4|NULL", "NULL|NULL|4", "NULL|NULL|5"}},
      {"SELECT A.ID, B.ID, C.ID FROM A LEFT JOIN (B JOIN C ON B.ID = C.ID) ON A.ID = C.ID",
       {"1|NULL|NULL", "2|NULL|NULL", "3|3|3"}},
      {"SELECT A.ID, B.ID, C.ID FROM (A JOIN B ON A.ID = B.ID) RIGHT JOIN C ON C.ID = B.ID",
       {"3|3|3", "NULL|NULL|4", "NULL|NULL|5"}},
      // A join as a statement of its own.
      {"A JOIN C ON A.ID = C.ID", {"3|NULL|30|NULL|'z'|NULL|NULL|NULL|3|7|3000|NULL|NULL|NULL|NULL|NULL"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SortedRows(c.text), Sorted(c.rows)) << c.text;
}

TEST_F(SqlJoinTest, NaturalAndUsingColumnsComeFirstFromTheirSide) {
  // "*": the common columns, then the left side's others, then the right's.
  EXPECT_EQ(ColumnNames("SELECT * FROM (SELECT ID, G, S FROM A) P NATURAL JOIN (SELECT N, ID, S FROM B) Q"),
            (Lines{"ID", "S", "G", "N"}));
  EXPECT_EQ(ColumnNames("SELECT * FROM (SELECT ID, G FROM A) P JOIN (SELECT G, N FROM B) Q USING (G)"),
            (Lines{"G", "ID", "N"}));
  // Inner: one row per match, the common column once.
  EXPECT_EQ(SortedRows("SELECT * FROM (SELECT ID, S FROM A) P NATURAL JOIN (SELECT ID, S FROM B) Q"), (Lines{"2|'y'"}));
  EXPECT_EQ(SortedRows("SELECT ID, A.G, B.G FROM A JOIN B USING (ID)"), (Lines{"2|2|2", "3|NULL|2"}));
  // The common column: the left's for LEFT, the right's for RIGHT,
  // COALESCE for FULL; a qualified name reaches each side's own.
  EXPECT_EQ(SortedRows("SELECT ID, A.ID, B.ID FROM A LEFT JOIN B USING (ID)"),
            (Lines{"1|1|NULL", "2|2|2", "3|3|3"}));
  EXPECT_EQ(SortedRows("SELECT ID, A.ID, B.ID FROM A RIGHT JOIN B USING (ID)"),
            (Lines{"2|2|2", "3|3|3", "4|NULL|4"}));
  EXPECT_EQ(SortedRows("SELECT ID, A.ID, B.ID FROM A FULL JOIN B USING (ID)"),
            (Lines{"1|1|NULL", "2|2|2", "3|3|3", "4|NULL|4"}));
  EXPECT_EQ(SortedRows("SELECT ID FROM A NATURAL FULL JOIN (SELECT ID FROM C) Q"), (Lines{"1", "2", "3", "4", "5"}));
  // Two sides without common columns: a NATURAL join of every pair.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM (SELECT ID AS P FROM A) X NATURAL JOIN (SELECT ID AS Q FROM B) Y"),
            (Lines{"9"}));
  // Without USING the name is on both sides.
  SqlResult r = Run("SELECT ID FROM A JOIN B ON A.ID = B.ID");
  EXPECT_EQ(r.error, "Invalid field reference: ID");
}

TEST_F(SqlJoinTest, DerivedTablesAndTheirNames) {
  EXPECT_EQ(SortedRows("SELECT * FROM (SELECT ID FROM A WHERE ID > 1)"), (Lines{"2", "3"}));
  // Unnamed derived tables get names of their own, so two never clash.
  EXPECT_EQ(SortedRows("SELECT * FROM (SELECT ID FROM A), (SELECT N FROM C WHERE ID = 4)"),
            (Lines{"1|4000", "2|4000", "3|4000"}));
  EXPECT_EQ(SortedRows("SELECT \"$$UNNAMED1\".ID FROM (SELECT ID FROM A WHERE ID = 2)"), (Lines{"2"}));
  EXPECT_EQ(SortedRows("SELECT X.P, X.Q FROM (SELECT ID, N FROM B) X (P, Q) WHERE X.Q > 250"), (Lines{"4|400"}));
  EXPECT_EQ(SortedRows("SELECT V.A, V.B FROM (VALUES (1, 'v')) V (A, B)"), (Lines{"1|'v'"}));
  EXPECT_EQ(ColumnNames("SELECT * FROM (SELECT ID, N * 2 FROM B) X"), (Lines{"ID", "$$UNNAMED"}));
  // A join with an alias is one table: its columns go by that alias alone.
  EXPECT_EQ(SortedRows("SELECT J.M FROM (A JOIN (SELECT ID, N AS M FROM C) Q USING (ID)) J"), (Lines{"3000"}));
  EXPECT_EQ(Run("SELECT J.N FROM (A JOIN C USING (ID)) J").error, "Invalid field reference: J.N");
  EXPECT_EQ(Run("SELECT A.ID FROM (A JOIN C USING (ID)) J").error, "Table not resolved: A");
}

TEST_F(SqlJoinTest, TableExpressionsAreInsertSources) {
  TkvDataDictionary d = SeedLayout("D");
  while (d.IndexCount() > 1) d.RemoveIndex(1);
  Seed({}, d);
  const char* const writes[] = {
      "INSERT INTO D (ID, G, N) (SELECT ID, G FROM A) P NATURAL JOIN (SELECT ID, N FROM B) Q",
      "INSERT INTO D (ID, N) SELECT A.ID + 10, C.N FROM A LEFT JOIN C ON A.ID = C.ID",
      "INSERT INTO D TABLE C",
      "INSERT INTO D (ID) (SELECT ID + 20 FROM B WHERE ID IN (SELECT ID FROM C))",
      "INSERT INTO D (ID, N) VALUES ((SELECT MAX(ID) + 100 FROM C), (SELECT COUNT(*) FROM A, B))",
  };
  const std::uint32_t expected[] = {2, 3, 3, 2, 1};
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    SqlResult r = Run(writes[i]);
    ASSERT_EQ(r.code, result::Success) << writes[i] << "\n" << r.error;
    EXPECT_EQ(r.affected, expected[i]) << writes[i];
  }
  EXPECT_EQ(SortedRows("SELECT ID, G, N FROM D"),
            Sorted({"2|2|200", "3|NULL|NULL", "11|NULL|NULL", "12|NULL|NULL", "13|NULL|3000", "3|7|3000", "4|8|4000",
                    "5|9|NULL", "23|NULL|NULL", "24|NULL|NULL", "105|NULL|9"}));
}

// Plans, one line per table of each loop: the label of the query, the
// OR-term, the table, and the index with its range or "scan".
TEST_F(SqlJoinTest, PlansAsATableOfCases) {
  struct Case {
    const char* text;
    Lines plan;
  };
  const Case cases[] = {
      {"SELECT ID FROM A", {"query all: A scan"}},
      {"SELECT ID FROM A WHERE ID = 2", {"query all: A index ByID (ID = 2)"}},
      {"SELECT ID FROM A WHERE 2 = ID", {"query all: A index ByID (ID = 2)"}},
      {"SELECT ID FROM A WHERE ID > 1 AND ID <= 3", {"query all: A index ByID (ID > 1 AND ID <= 3)"}},
      {"SELECT ID FROM A WHERE ID BETWEEN 1 AND 2", {"query all: A index ByID (ID >= 1 AND ID <= 2)"}},
      {"SELECT ID FROM A WHERE N > 1", {"query all: A scan"}},
      {"SELECT ID FROM A WHERE ID <> 2", {"query all: A scan"}},
      {"SELECT ID FROM A WHERE NOT ID = 2", {"query all: A scan"}},
      {"NOINDEX SELECT ID FROM A WHERE ID = 2", {"query all: A scan"}},
      // The full unique key beats a shorter match; a unique index a
      // duplicate one.
      {"SELECT ID FROM A WHERE G = 2 AND ID = 2", {"query all: A index ByID (ID = 2)"}},
      {"SELECT ID FROM A WHERE ID > 0 AND G = 2", {"query all: A index ByG (G = 2)"}},
      {"SELECT ID FROM A WHERE S > 'a' AND ID < 3", {"query all: A index ByID (ID < 3)"}},
      // OR-terms planned apart, each with its index.
      {"SELECT ID FROM A WHERE ID = 1 OR ID = 3", {"query term 1/2: A index ByID (ID = 1)",
                                                    "query term 2/2: A index ByID (ID = 3)"}},
      {"SELECT ID FROM A WHERE ID IN (1, 3, 5)",
       {"query term 1/3: A index ByID (ID = 1)", "query term 2/3: A index ByID (ID = 3)",
        "query term 3/3: A index ByID (ID = 5)"}},
      // An OR-term without an index keeps the condition whole.
      {"SELECT ID FROM A WHERE ID = 1 OR N = 30", {"query all: A scan"}},
      {"NOREDUCE SELECT ID FROM A WHERE ID IN (1, 3)", {"query all: A scan"}},
      // A join on an indexed key looks the inner table up per outer row,
      // as JOIN or as a FROM list; a constant key goes first.
      {"SELECT A.ID FROM A JOIN B ON B.ID = A.ID", {"query all: B scan", "query all: A index ByID (ID = B.ID)"}},
      {"SELECT A.ID FROM A, B WHERE A.ID = B.ID", {"query all: B scan", "query all: A index ByID (ID = B.ID)"}},
      {"SELECT A.ID FROM A, B WHERE A.ID = B.ID AND B.ID = 3",
       {"query all: B index ByID (ID = 3)", "query all: A index ByID (ID = B.ID)"}},
      {"SELECT A.ID FROM A JOIN B USING (S)", {"query all: B scan", "query all: A index ByS (S = B.S)"}},
      {"SELECT A.ID FROM A, C WHERE C.N = A.N", {"query all: C scan", "query all: A scan"}},
      // With more records, the larger of two equal matches goes first.
      {"SELECT A.ID FROM A, C WHERE A.ID = 3 AND C.ID = 3",
       {"query all: A index ByID (ID = 3)", "query all: C index ByID (ID = 3)"}},
      // Outer joins and derived tables are computed on their own; the query
      // reads their work tables.
      {"SELECT A.ID FROM A LEFT JOIN B ON B.ID = A.ID",
       {"join 1 all: B scan", "join 1 all: A index ByID (ID = B.ID)", "query all: join 1 scan"}},
      {"SELECT X.ID FROM (SELECT ID FROM C WHERE ID = 4) X",
       {"derived 1 all: C index ByID (ID = 4)", "query all: X scan"}},
      // Sub-queries plan for themselves; a correlated one gets its values
      // from the enclosing row.
      {"SELECT ID FROM A WHERE EXISTS (SELECT * FROM B WHERE B.ID = A.ID)",
       {"query all: A scan", "sub-query 1 all: B index ByID (ID = A.ID)"}},
      {"SELECT ID FROM A WHERE ID = (SELECT MAX(ID) FROM C)",
       {"query all: A index ByID (ID = (SELECT MAX(ID) FROM C))", "sub-query 1 all: C scan"}},
      // Writes find their rows through the index too.
      {"UPDATE A SET N = N + 1 WHERE ID = 2", {"UPDATE all: A index ByID (ID = 2)"}},
      {"DELETE FROM A WHERE G = 1 OR ID = 3",
       {"DELETE term 1/2: A index ByG (G = 1)", "DELETE term 2/2: A index ByID (ID = 3)"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
    EXPECT_EQ(PlanOf(c.text), c.plan) << c.text;
    ASSERT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
  }
}

TEST_F(SqlJoinTest, KeyRangesFromValuesThatDoNotFitTheKeyStaySupersets) {
  // A value that is no value of the key field gives no narrower range; a
  // NULL one selects nothing; texts longer than the field match nothing.
  EXPECT_EQ(SortedRows("SELECT ID FROM A WHERE ID > 1.5"), (Lines{"2", "3"}));
  EXPECT_EQ(SortedRows("SELECT ID FROM A WHERE ID < 2.5 AND ID >= 1.0"), (Lines{"1", "2"}));
  EXPECT_EQ(SortedRows("SELECT ID FROM A WHERE G = 70000 OR ID = 9999999999"), (Lines{}));
  EXPECT_EQ(SortedRows("SELECT ID FROM A WHERE ID = (SELECT G FROM A WHERE ID = 3)"), (Lines{}));
  EXPECT_EQ(SortedRows("SELECT ID FROM A WHERE S = 'yyyyyyyyyyyyyyyyyyyyyy' OR S = 'y'"), (Lines{"2"}));
  EXPECT_EQ(SortedRows("SELECT A.ID, B.ID FROM A JOIN B ON B.ID = A.N / 10"), (Lines{"2|2", "3|3"}));
  EXPECT_EQ(SortedRows("SELECT A.ID, B.ID FROM A JOIN B ON B.ID = A.ID + 0.5"), (Lines{}));
}

TEST_F(SqlJoinTest, OverlappingOrTermsReturnARowOnce) {
  // Row 2 has ID 2 and G 2: both terms select it.
  SqlResult r;
  const Lines plan = PlanOf("SELECT ID FROM A WHERE ID = 2 OR G = 2 OR ID > 1", &r);
  EXPECT_EQ(plan, (Lines{"query term 1/3: A index ByID (ID = 2)", "query term 2/3: A index ByG (G = 2)",
                         "query term 3/3: A index ByID (ID > 1)"}));
  EXPECT_EQ(Sorted(r.Texts()), (Lines{"2", "3"}));
  // Over a join, the combination of records is what is dropped.
  EXPECT_EQ(SortedRows("SELECT A.ID, B.ID FROM A, B WHERE A.ID = B.ID AND B.ID = 2 OR A.ID = B.ID AND B.G = 2"),
            (Lines{"2|2", "3|3"}));
  EXPECT_EQ(SortedRows("NOINDEX SELECT A.ID, B.ID FROM A, B WHERE A.ID = B.ID AND B.ID = 2 OR A.ID = B.ID AND B.G = 2"),
            (Lines{"2|2", "3|3"}));
  // A write changes such a row once.
  EXPECT_EQ(Run("UPDATE A SET N = N + 1 WHERE ID = 2 OR G = 2").affected, 1u);
  EXPECT_EQ(Rows("SELECT N FROM A WHERE ID = 2"), (Lines{"21"}));
}

TEST_F(SqlJoinTest, AnOuterJoinUnderOrTermsPlannedApartExtendsEachRowOnce) {
  SqlResult r;
  const Lines plan = PlanOf("SELECT A.ID, B.ID FROM A LEFT JOIN B ON B.ID = A.ID AND (B.G = 2 OR B.ID = 4)", &r);
  // B's match: row 2 by both terms, row 3 by the first; A's row 1 finds none.
  EXPECT_EQ(Sorted(r.Texts()), (Lines{"1|NULL", "2|2", "3|3"}));
  EXPECT_EQ(plan, (Lines{"join 1 term 1/2: B index ByG (G = 2)", "join 1 term 1/2: A index ByID (ID = B.ID)",
                         "join 1 term 2/2: B index ByID (ID = 4)", "join 1 term 2/2: A index ByID (ID = B.ID)",
                         "query all: join 1 scan"}));
  EXPECT_EQ(SortedRows("SELECT A.ID, B.ID FROM A FULL JOIN B ON B.ID = A.ID AND (B.G = 3 OR A.G = 1)"),
            (Lines{"1|NULL", "2|NULL", "3|NULL", "NULL|2", "NULL|3", "NULL|4"}));
  EXPECT_EQ(SortedRows("SELECT A.ID, B.ID FROM A FULL JOIN B ON B.ID = A.ID AND (B.G = 2 OR A.G = 1)"),
            (Lines{"1|NULL", "2|2", "3|3", "NULL|4"}));
}

TEST_F(SqlJoinTest, PlainSubQueriesAreBuiltOnceCorrelatedOnesForEachUse) {
  // RAND gives another value each time it is computed.
  Lines plain = Rows("SELECT ID, (SELECT MAX(RAND) FROM C) FROM A");
  ASSERT_EQ(plain.size(), 3u);
  for (Lines::size_type i = 0; i < plain.size(); ++i) plain[i] = plain[i].substr(plain[i].find('|'));
  EXPECT_EQ(plain[0], plain[1]);
  EXPECT_EQ(plain[1], plain[2]);
  Lines correlated = Rows("SELECT ID, (SELECT MAX(RAND) FROM C WHERE A.ID = A.ID) FROM A");
  ASSERT_EQ(correlated.size(), 3u);
  for (Lines::size_type i = 0; i < correlated.size(); ++i) correlated[i] = correlated[i].substr(correlated[i].find('|'));
  EXPECT_NE(correlated[0], correlated[1]);
  // Correlated values at every depth.
  EXPECT_EQ(SortedRows("SELECT ID, (SELECT COUNT(*) FROM B WHERE B.ID >= A.ID) FROM A"), (Lines{"1|3", "2|3", "3|2"}));
  EXPECT_EQ(SortedRows("SELECT ID FROM A WHERE EXISTS (SELECT * FROM B WHERE B.ID = A.ID AND EXISTS "
                       "(SELECT * FROM C WHERE C.ID = B.ID AND C.ID = A.ID))"),
            (Lines{"3"}));
  EXPECT_EQ(SortedRows("SELECT G, COUNT(*) FROM A GROUP BY G HAVING COUNT(*) > (SELECT COUNT(*) FROM B WHERE B.G = A.G)"),
            (Lines{"1|1", "NULL|1"}));
  // A derived table that refers to the enclosing query is built again for
  // each of its rows.
  EXPECT_EQ(SortedRows("SELECT ID, (SELECT MAX(X.N) FROM (SELECT N FROM B WHERE B.ID <= A.ID) X) FROM A"),
            (Lines{"1|NULL", "2|200", "3|200"}));
}

TEST_F(SqlJoinTest, ScalarSubQueriesOfNoRowAreNullOfSeveralAnError) {
  EXPECT_EQ(Rows("SELECT (SELECT N FROM B WHERE ID = 99) FROM A WHERE ID = 1"), (Lines{"NULL"}));
  EXPECT_EQ(Rows("SELECT (SELECT N FROM B WHERE ID = 4) FROM A WHERE ID = 1"), (Lines{"400"}));
  SqlResult r = Run("SELECT (SELECT N FROM B WHERE G = 2) FROM A");
  EXPECT_EQ(r.code, result::UnknownErrorCode);
  EXPECT_EQ(r.error, "A sub-query used as a value gave more than one row");
  // Only the rows that reach it: none here.
  EXPECT_EQ(Rows("SELECT (SELECT N FROM B WHERE G = 2) FROM A WHERE ID > 5"), (Lines{}));
  r = Run("SELECT ID FROM A WHERE N = (SELECT N, G FROM B)");
  EXPECT_EQ(r.error, "Sub-query was expected to have exactly one column");
}

TEST_F(SqlJoinTest, AllAnyUniqueAndMatchFollowTheSettledRules) {
  struct Case {
    const char* text;
    Lines rows;
  };
  // B.N holds 200, NULL, 400.
  const Case cases[] = {
      {"SELECT ID FROM A WHERE 300 > ANY (SELECT N FROM B)", {"1", "2", "3"}},
      {"SELECT ID FROM A WHERE (100 > ANY (SELECT N FROM B)) IS UNKNOWN", {"1", "2", "3"}},
      {"SELECT ID FROM A WHERE (500 > ALL (SELECT N FROM B)) IS UNKNOWN", {"1", "2", "3"}},
      {"SELECT ID FROM A WHERE 300 > ALL (SELECT N FROM B)", {}},
      {"SELECT ID FROM A WHERE NOT (300 > ALL (SELECT N FROM B))", {"1", "2", "3"}},
      {"SELECT ID FROM A WHERE ID > ALL (SELECT N FROM B WHERE N > 1000)", {"1", "2", "3"}},
      {"SELECT ID FROM A WHERE ID = ANY (SELECT N FROM B WHERE N > 1000)", {}},
      // UNIQUE: rows with a NULL are never duplicates; never UNKNOWN.
      {"SELECT ID FROM A WHERE UNIQUE (SELECT G FROM B)", {}},
      {"SELECT ID FROM A WHERE UNIQUE (SELECT N FROM B)", {"1", "2", "3"}},
      {"SELECT ID FROM A WHERE UNIQUE (SELECT G, N FROM B)", {"1", "2", "3"}},
      {"SELECT ID FROM A WHERE (UNIQUE (SELECT G FROM B)) IS UNKNOWN", {}},
      // MATCH: a NULL value matches; UNIQUE wants exactly one row.
      {"SELECT ID FROM A WHERE G MATCH (SELECT G FROM B)", {"2", "3"}},
      {"SELECT ID FROM A WHERE G MATCH UNIQUE (SELECT G FROM B)", {"3"}},
      {"SELECT ID FROM A WHERE G MATCH FULL (SELECT G FROM B WHERE G = 3)", {"3"}},
      {"SELECT ID FROM A WHERE (G MATCH PARTIAL (SELECT N FROM B)) IS UNKNOWN", {}},
      {"SELECT ID FROM A WHERE NOT (N MATCH (SELECT N FROM B))", {"1", "2", "3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SortedRows(c.text), Sorted(c.rows)) << c.text;
}

// Mended: IN looked the value up in the kept result alone, so NOT IN was
// TRUE for a value missing from a result that holds a NULL.
TEST_F(SqlJoinTest, NotInOverAResultWithANullIsUnknown) {
  struct Case {
    const char* text;
    Lines rows;
  };
  const Case cases[] = {
      // B.N: 200, NULL, 400. A.N: 10, 20, 30.
      {"SELECT ID FROM A WHERE N NOT IN (SELECT N FROM B)", {}},
      {"SELECT ID FROM A WHERE (N NOT IN (SELECT N FROM B)) IS UNKNOWN", {"1", "2", "3"}},
      {"SELECT ID FROM A WHERE N NOT IN (SELECT N FROM B WHERE N IS NOT NULL)", {"1", "2", "3"}},
      {"SELECT ID FROM A WHERE N * 10 NOT IN (SELECT N FROM B)", {}},
      {"SELECT ID FROM A WHERE N * 10 IN (SELECT N FROM B)", {"2"}},
      // A NULL value: UNKNOWN against rows, and NOT IN of no row is TRUE.
      {"SELECT ID FROM A WHERE (G IN (SELECT G FROM B)) IS UNKNOWN", {"3"}},
      {"SELECT ID FROM A WHERE (G IN (SELECT N FROM B)) IS UNKNOWN", {"1", "2", "3"}},
      {"SELECT ID FROM A WHERE G NOT IN (SELECT G FROM B WHERE ID > 99)", {"1", "2", "3"}},
      {"SELECT ID FROM A WHERE G IN (SELECT G FROM B WHERE ID > 99)", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SortedRows(c.text), Sorted(c.rows)) << c.text;
}

// Mended: kept sub-query and joiner results lived as long as the statement
// tree, so a prepared statement run again saw stale data and parameters.
TEST_F(SqlJoinTest, KeptResultsAreDroppedWhenAnExecutionStarts) {
  const std::uint32_t statement = Alloc();
  ASSERT_EQ(Prepare(statement, "SELECT ID, (SELECT MAX(N) FROM B) FROM A WHERE ID IN (SELECT ID FROM B WHERE G = ?)"),
            result::Success);
  auto run = [&](std::int32_t g) {
    std::vector<std::byte> reply;
    const std::vector<TkvSqlParameter> block{IntParameter(1, g)};
    EXPECT_EQ(engine.SQLSetParams(caller, statement, 1, WriteSqlParameterBlock(block), reply), result::Success);
    SqlResult r = Exec(statement);
    EXPECT_EQ(r.code, result::Success) << r.error;
    return Sorted(r.Texts());
  };
  EXPECT_EQ(run(2), (Lines{"2|400", "3|400"}));
  ASSERT_EQ(Run("UPDATE B SET N = 900, G = 3 WHERE ID = 2").code, result::Success);
  EXPECT_EQ(run(2), (Lines{"3|900"}));
  EXPECT_EQ(run(3), (Lines{"2|900"}));
  ASSERT_EQ(engine.SQLFree(caller, statement), result::Success);
}

TEST_F(SqlJoinTest, KeptResultsCountAgainstTemporaryStorage) {
  // 20000 kept values take more than the 1 MB of the smallest storage.
  Seed(SeedRows(20000, 8), "BIG");
  TkvSimpleTableSpace& space = engine.SimpleTableSpace();
  engine.Configuration().ChangeGeneral([](TkvGeneralSettings& g) { g.TempStoreSize = 1; });
  space.ResetStorage();
  SqlResult r = Run("SELECT ID FROM A WHERE N IN (SELECT N FROM BIG)");
  EXPECT_EQ(r.code, result::TempStorageFull) << r.error;
  EXPECT_EQ(space.HeldBytes(), 0u) << "everything held was given back";
  EXPECT_EQ(space.ParkedBytes(), 0u);
  engine.Configuration().ChangeGeneral([](TkvGeneralSettings& g) { g.TempStoreSize = 64; });
  space.ResetStorage();
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM A WHERE N IN (SELECT N FROM BIG)"), (Lines{"2"}));
  EXPECT_EQ(space.HeldBytes(), 0u);
}

// The deadline is checked every 1000 rows of all the loops of a statement
// together: sub-queries of a few rows each count too.
TEST_F(SqlJoinTest, TheStatementsTimeOutHoldsInEveryLoop) {
  Seed(SeedRows(3000, 9), "BIG");
  const char* const texts[] = {
      "SELECT X.ID FROM BIG X, BIG Y WHERE X.N + Y.N = 12345",
      "SELECT ID FROM BIG WHERE EXISTS (SELECT * FROM A WHERE A.N = BIG.N + BIG.G * 1000)",
      "SELECT X.ID FROM BIG X LEFT JOIN BIG Y ON X.N + Y.N = 12345",
  };
  for (const char* text : texts) {
    const std::uint32_t quick = Alloc(1);
    ASSERT_EQ(Prepare(quick, text), result::Success);
    EXPECT_EQ(Exec(quick).code, result::TimeAllottedExceeded) << text;
    ASSERT_EQ(engine.SQLFree(caller, quick), result::Success);
  }
}

TEST_F(SqlJoinTest, AStatementOfTooManyTablesIsRefused) {
  std::string text = "SELECT COUNT(*) FROM A";
  for (int i = 0; i < 256; ++i) text += ", A A" + std::to_string(i);
  SqlResult r = Run(text);
  EXPECT_EQ(r.error, "The statement refers to more than 256 tables");
  std::string chain = "SELECT COUNT(*) FROM A";
  for (int i = 0; i < 300; ++i) chain += " LEFT JOIN A A" + std::to_string(i) + " ON A" + std::to_string(i) + ".ID = 1";
  EXPECT_EQ(Run(chain).error, "The statement refers to more than 256 tables");
}

}  // namespace
}  // namespace tabulon::test
