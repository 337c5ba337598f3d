// Differential tests: one corpus of single-table statements runs on Tabulon
// and on SQLite over the same seeded rows and indexes; the SQLite text is
// rendered from our parsed tree (sqlite_mapping.h), never written by hand.
// Results are compared as multisets of rows by column position, or in order
// where the statement's ORDER BY is total; floats print with 12 digits.
//
// Left out of the corpus, with the mapping: zero divisors, RAND, CURRENT_*,
// the USER functions, LOG, EXP and POWER outside their domains, and
// everything the dialect refuses (those are in the error-text table).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "os/collation.h"
#include "sql/kvsql.h"
#include "sql_exec_fixture.h"
#include "sql_differential_fixture.h"
#include "storage/storage_settings.h"

namespace tabulon::test {
namespace {

// Runs every statement through Compare or CompareWrites, which render the SQLite text, execute
// both sides and compare rows as texts. SetUp builds both databases from one vector of rows, so a
// difference comes from the engines or the mapping and not from the data. Queries leave the tables
// alone and may run in any order; the writes build on each other and must keep theirs. The
// prepared-statement test does its comparison by itself, because Compare runs text directly and
// would never reuse a statement.
struct Case {
  // Written in Tabulon's dialect; the parser must accept it, or SqliteText adds a failure and the
  // comparison is dropped.
  const char* text;
  bool ordered;  // the ORDER BY is total: compare in order
};

// SELECTs and the shapes around them.
const Case kQueries[] = {
    {"SELECT ID, G, N, X, S, A, B FROM T", false},
    {"TABLE T", false},
    {"SELECT * FROM T WHERE G = 3", false},
    {"SELECT ID FROM T WHERE N > 5 AND G < 4", false},
    {"SELECT ID FROM T WHERE N > 5 OR G = 2", false},
    {"SELECT ID FROM T WHERE NOT (N > 5 OR G = 2)", false},
    {"SELECT ID FROM T WHERE N IS NULL", false},
    {"SELECT ID FROM T WHERE N IS NOT NULL AND X IS NULL", false},
    {"SELECT ID FROM T WHERE (N > 0) IS UNKNOWN", false},
    {"SELECT ID FROM T WHERE (N > 0) IS TRUE", false},
    {"SELECT ID FROM T WHERE (N > 0) IS NOT FALSE", false},
    {"SELECT ID FROM T WHERE B = TRUE", false},
    {"SELECT ID FROM T WHERE B", false},
    {"SELECT ID FROM T WHERE N BETWEEN -3 AND 7", false},
    {"SELECT ID FROM T WHERE N NOT BETWEEN -3 AND 7", false},
    {"SELECT ID FROM T WHERE X BETWEEN N AND 50", false},
    {"SELECT ID FROM T WHERE G IN (1, 3)", false},
    {"SELECT ID FROM T WHERE G IN (0, 1, 2, 3, 4, 5, 6, 7)", false},
    {"SELECT ID FROM T WHERE G IN (0, 1, 2, 3, 4, 5, 6, 7, 8)", false},
    {"SELECT ID FROM T WHERE G NOT IN (1, 3)", false},
    {"SELECT ID FROM T WHERE G NOT IN (1, N)", false},
    {"SELECT ID FROM T WHERE G IN (1, N)", false},
    {"SELECT ID FROM T WHERE S IN ('apple', 'b', 'zz')", false},
    {"SELECT ID FROM T WHERE (G = 1 OR G = 2) AND (N > 0 OR X < 0)", false},
    {"SELECT ID FROM T WHERE G = 1 AND (N > 0 OR (X < 0 AND S = 'b'))", false},
    {"SELECT ID FROM T WHERE S LIKE 'a%'", false},
    {"SELECT ID FROM T WHERE S LIKE '_i%'", false},
    {"SELECT ID FROM T WHERE S NOT LIKE '%e%'", false},
    {"SELECT ID FROM T WHERE S LIKE 'a\\_%' ESCAPE '\\'", false},
    {"SELECT ID FROM T WHERE S LIKE 'a\\%c' ESCAPE '\\'", false},
    {"SELECT ID FROM T WHERE S LIKE 'A%' IGNORE CASE", false},
    {"SELECT ID FROM T WHERE A LIKE 'k%'", false},
    {"SELECT ID FROM T WHERE S = 'apple'", false},
    {"SELECT ID FROM T WHERE S > 'B'", false},
    {"SELECT ID FROM T WHERE A > 'B'", false},
    {"SELECT ID FROM T WHERE A < S", false},
    {"SELECT ID FROM T WHERE S = A", false},
    {"SELECT ID FROM T WHERE UPPER(A) = 'KIWI'", false},
    {"SELECT ID FROM T WHERE D > DATE '2020-01-20'", false},
    {"SELECT ID FROM T WHERE D BETWEEN DATE '2020-01-05' AND DATE '2020-01-09'", false},
    {"SELECT ID, N + G, N - G * 2, N * X, X / 4, N / 3, -N FROM T WHERE G <> 0", false},
    {"SELECT ID, (N + 1) * (G - 1) FROM T", false},
    {"SELECT ID, S || A, S || '-' || A FROM T", false},
    {"SELECT ID, UPPER(S), LOWER(A), CHAR_LENGTH(S), CHARACTER_LENGTH(A) FROM T", false},
    {"SELECT ID, SUBSTRING(S FROM 2 FOR 3), SUBSTRING(A FROM 1 FOR 1) FROM T", false},
    {"SELECT ID, POSITION('a' IN S), POSITION('an' IN A) FROM T", false},
    {"SELECT ID, TRIM(S), TRIM(LEADING 'a' FROM S), TRIM(TRAILING 'e' FROM A), TRIM(BOTH 'z' FROM S) FROM T", false},
    {"SELECT ID, COALESCE(N, G, -1), NULLIF(G, 3) FROM T", false},
    {"SELECT ID, CASE WHEN N > 0 THEN 'pos' WHEN N < 0 THEN 'neg' ELSE 'zero' END FROM T", false},
    {"SELECT ID, CASE WHEN G = 1 THEN N END FROM T", false},
    {"SELECT ID, ABS(N), ABS(X), ROUND(X), CEILING(X), FLOOR(X) FROM T", false},
    {"SELECT ID, ROUND(N / 2) FROM T", false},
    {"SELECT ID FROM T WHERE ABS(N) > 10 AND LOG(ABS(N) + 1) > 2", false},
    {"SELECT ID, POWER(G, 2), EXP(G) FROM T WHERE G IS NOT NULL", false},
    {"SELECT ID FROM T ORDER BY ID", true},
    {"SELECT ID, S FROM T ORDER BY S, ID", true},
    {"SELECT ID, A FROM T ORDER BY A DESC, ID", true},
    {"SELECT ID, N FROM T ORDER BY N, ID DESC", true},
    {"SELECT ID, X FROM T ORDER BY 2 DESC, 1", true},
    {"SELECT ID, UPPER(A) AS U FROM T ORDER BY U, ID", true},
    {"SELECT DISTINCT G FROM T", false},
    {"SELECT DISTINCT G, B FROM T", false},
    {"SELECT DISTINCT S FROM T ORDER BY S", true},
    {"SELECT DISTINCT A FROM T ORDER BY A", true},
    {"SELECT DISTINCT UPPER(S) AS U FROM T ORDER BY U", true},
    {"SELECT COUNT(*) FROM T", false},
    {"SELECT COUNT(*) AS C FROM T", false},
    {"SELECT COUNT(*), COUNT(N), COUNT(DISTINCT N), SUM(N), MIN(N), MAX(N) FROM T", false},
    {"SELECT AVG(N), SUM(X), AVG(X), MIN(X), MAX(X) FROM T", false},
    {"SELECT MIN(S), MAX(S), MIN(A), MAX(A), COUNT(DISTINCT A) FROM T", false},
    {"SELECT COUNT(*), SUM(N), MIN(S), AVG(X) FROM T WHERE ID < 0", false},
    {"SELECT COUNT(*) FROM T WHERE N > 0", false},
    {"SELECT SUM(N * 2), MAX(N + G), SUM(DISTINCT G) FROM T", false},
    {"SELECT G, COUNT(*) FROM T GROUP BY G", false},
    {"SELECT G, COUNT(*), SUM(N), AVG(X), MIN(S), MAX(A) FROM T GROUP BY G", false},
    {"SELECT G, B, COUNT(*) FROM T GROUP BY G, B", false},
    {"SELECT S, COUNT(*) FROM T GROUP BY S", false},
    {"SELECT A, COUNT(*), COUNT(DISTINCT G) FROM T GROUP BY A", false},
    {"SELECT G, COUNT(*) FROM T WHERE N > 0 GROUP BY G", false},
    {"SELECT G, COUNT(*) AS C FROM T GROUP BY G HAVING C > 30", false},
    {"SELECT G, COUNT(*) FROM T GROUP BY G HAVING COUNT(*) > 30", false},
    {"SELECT G, SUM(N) FROM T GROUP BY G HAVING SUM(N) < 0 OR G = 2", false},
    {"SELECT G, COUNT(*) FROM T GROUP BY G ORDER BY 2 DESC, G", true},
    {"SELECT G, SUM(N) + 1, COUNT(*) * 2 FROM T GROUP BY G", false},
    {"SELECT G, MIN(N), MAX(N) FROM T WHERE G IN (1, 2) GROUP BY G ORDER BY G", true},
    {"SELECT COUNT(*) FROM T WHERE S IS NULL OR A IS NULL", false},
    {"SELECT COUNT(N) FROM T GROUP BY G HAVING COUNT(N) = 0", false},
    {"NOINDEX SELECT ID FROM T WHERE G = 2", false},
    {"NOREDUCE SELECT ID FROM T WHERE G IN (1, 2) AND (N > 0 OR X > 0)", false},
};

// Each test gets its own pair of freshly seeded databases, so the writes of one test never show in
// another.
class SqlDifferentialTest : public SqlDifferentialFixture {
 protected:
  void SetUp() override {
    // Must come first: it starts the engine and opens the database that Seed builds the table in.
    SqlFixture::SetUp();
    // The fixed seed gives the same 400 rows on every run, with IDs 1 to 400, so a failing
    // statement can be repeated. Changing either number changes the data under all the cases.
    rows = SeedRows(400, 11);
    Seed(rows);
    // The three indexes mirror ByID, ByG and ByS of SeedLayout. The unique one matters most: a
    // write that repeats an ID has to be refused on both sides alike.
    lite.Seed(rows, "T", {"CREATE UNIQUE INDEX TByID ON T(ID)", "CREATE INDEX TByG ON T(G)", "CREATE INDEX TByS ON T(S)"});
  }

  // The common source of both tables; it holds the seeded state and does not follow later writes.
  std::vector<SeedRow> rows;
};

TEST_F(SqlDifferentialTest, QueriesGiveSQLitesRows) {
  // A fatal assertion inside Compare returns from Compare alone, so one failing query does not
  // keep the rest of the corpus from running.
  for (const Case& c : kQueries) Compare(c.text, c.ordered);
}

TEST_F(SqlDifferentialTest, WritesLeaveTheSameTables) {
  // The tables are compared after each write, so the first statement that differs is the one
  // reported. The IDs are chosen to stay unique: adding 1000 to those above 300 moves 301..400 to
  // 1301..1400, clear of the rows still in place; adding 10000 to the G = 1 rows reaches at most
  // 15000, from the inserted 5000; and MAX(ID) + 20000 differs between groups because no two
  // groups share a row. The last update prefixes at most two characters to a word of at most six,
  // which fits the twelve of A.
  CompareWrites({
      "UPDATE T SET N = N + 1 WHERE G = 2",
      "UPDATE T SET S = UPPER(S), X = X * 2 WHERE S LIKE 'a%'",
      "UPDATE T SET N = NULL WHERE N < -15",
      "UPDATE T SET ID = ID + 1000 WHERE ID > 300",
      "DELETE FROM T WHERE G = 5 OR N IS NULL",
      "INSERT INTO T (ID, G, N, S) VALUES (5000, 1, 2, 'new')",
      "INSERT INTO T (ID, G, N, X, S, A, B) SELECT ID + 10000, G, N * 2, X, S, A, B FROM T WHERE G = 1",
      "INSERT INTO T (ID, N) SELECT MAX(ID) + 20000, COUNT(*) FROM T GROUP BY G HAVING COUNT(*) > 5",
      "DELETE FROM T WHERE ID > 10000 AND S IN ('b', 'B')",
      "UPDATE T SET A = S || A WHERE CHAR_LENGTH(S) < 3",
  }, {"T"});
}

TEST_F(SqlDifferentialTest, APreparedStatementRunAgainAfterAChangeSeesIt) {
  // The filter is on X, the column changed below, so the change alters which rows enter the groups
  // and not just a sum.
  const std::string text = "SELECT G, COUNT(*), SUM(N) FROM T WHERE X > 0 GROUP BY G";
  const std::uint32_t statement = Alloc();
  // Prepared once; both checks run this same handle, which is what makes the second one a test of
  // reuse.
  ASSERT_EQ(Prepare(statement, text), result::Success);
  // A fatal assertion in here ends the lambda only, so the steps after a failed check still run.
  auto check = [&] {
    SqlResult r = Exec(statement);
    ASSERT_EQ(r.code, result::Success) << r.error;
    // GROUP BY promises no order, so both sides are sorted. SQLite runs its text afresh each time
    // and so serves as the up-to-date answer.
    EXPECT_EQ(Sorted(r.Texts()), Sorted(lite.Rows(SqliteText(text))));
  };
  // Running before the change gives the statement a chance to keep something from its first run,
  // which the second check would then expose.
  check();
  // Flipping the sign swaps rows in and out of group 3: an X of 2.5 becomes -2.5 and drops out,
  // while -4 becomes 4 and comes in. Null and zero stay outside the filter both times.
  const char* change = "UPDATE T SET X = -X WHERE G = 3";
  ASSERT_EQ(Run(change).code, result::Success);
  // SQLite must receive the same change before the second check, or the two sides would differ by
  // the update itself.
  lite.Exec(SqliteText(change));
  check();
  // Freeing must still succeed after the table changed under the statement.
  ASSERT_EQ(engine.SQLFree(caller, statement), result::Success);
}

}  // namespace
}  // namespace tabulon::test
