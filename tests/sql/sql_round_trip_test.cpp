// Every statement form and expression form, parsed and rendered back to
// text that parses to the same tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/sql_writer.h"
#include "sql_test_util.h"

namespace tabulon {
namespace {

using test::RoundTrip;

// Each entry is one whole statement, handed to RoundTrip as it stands. Two entries, the INTERVAL
// and the EXTRACT ones, are written as neighbouring literals with no comma between them, so the
// language joins them into one text; a lost comma elsewhere would silently join two statements in
// the same way. Table expressions and bare joins such as "a CROSS JOIN b" stand here as statements
// of their own. In the last entry the hex escapes end only because "t", a space and "m" are no hex
// digits; a letter from a to f there would be taken into the escape.
const std::vector<std::string> kStatements = {
    // Statement switches and the optional semicolon.
    "SELECT * FROM t",
    "select * from t;",
    "NOINDEX SELECT a FROM t",
    "NOREDUCE SELECT a FROM t",
    "NOINDEX NOREDUCE SELECT a FROM t",
    // SELECT clauses.
    "SELECT ALL a FROM t",
    "SELECT DISTINCT a, b FROM t",
    "SELECT t.*, u.x FROM t, u",
    "SELECT a AS x, b y, c \"Column Name\" FROM db.t AS tt, u uu, v",
    "SELECT a FROM t WHERE a = 1 GROUP BY a, t.b HAVING COUNT(*) > 1 ORDER BY a, t.b DESC, 2 ASC, 3",
    "SELECT a FROM t ORDER BY 1 DESC",
    // Table expressions.
    "TABLE t",
    "TABLE db.t AS x",
    "VALUES (1, 'a', NULL, DEFAULT, -2.5)",
    "(SELECT a FROM t)",
    "((SELECT a FROM t))",
    "(TABLE t)",
    "(a CROSS JOIN b)",
    "((a CROSS JOIN b))",
    "SELECT * FROM (SELECT a FROM t) AS x",
    "SELECT * FROM (SELECT a, b FROM t) x (c, d)",
    "SELECT * FROM (VALUES (1, 2)) AS v (a, b)",
    "SELECT * FROM TABLE t",
    "SELECT * FROM SELECT a FROM t",
    "SELECT * FROM SELECT a FROM t WHERE a = 1 AS x",
    "SELECT * FROM (TABLE t) AS x, u",
    // Joins.
    "a CROSS JOIN b",
    "a NATURAL JOIN b",
    "a NATURAL INNER JOIN b",
    "a JOIN b ON a.x = b.x",
    "a INNER JOIN b ON a.x = b.x",
    "a LEFT JOIN b ON a.x = b.x",
    "a LEFT OUTER JOIN b ON a.x = b.x",
    "a RIGHT OUTER JOIN b ON a.x = b.x",
    "a FULL OUTER JOIN b USING (x, y)",
    "a UNION JOIN b",
    "a NATURAL LEFT JOIN b",
    "a JOIN b USING (x, y)",
    "db.a AS x JOIN db.b y ON x.k = y.k",
    "a CROSS JOIN b CROSS JOIN c",
    "a JOIN b ON a.x = b.x LEFT JOIN c ON b.y = c.y RIGHT JOIN d USING (z)",
    "a JOIN (b JOIN c ON b.x = c.x) ON a.x = b.x",
    "a JOIN (SELECT x FROM b) AS bb ON a.x = bb.x",
    "(a JOIN b ON a.x = b.x) JOIN c ON c.y = a.y",
    "(a JOIN b ON a.x = b.x) AS ab JOIN c ON c.y = ab.y",
    "(SELECT x FROM a) AS aa CROSS JOIN b",
    "((a CROSS JOIN b)) CROSS JOIN c",
    "SELECT * FROM a JOIN b ON a.x = b.x, c",
    "SELECT * FROM a JOIN b ON a.x = b.x AS ab WHERE ab.x = 1",
    "SELECT * FROM a CROSS JOIN b AS bb AS ab",
    "SELECT * FROM a CROSS JOIN b (c1, c2)",
    "SELECT * FROM (a CROSS JOIN b) CROSS JOIN c",
    "SELECT * FROM t WHERE UNIQUE (a CROSS JOIN b)",
    // INSERT, UPDATE, DELETE.
    "INSERT INTO t DEFAULT VALUES",
    "INSERT INTO t VALUES (1, 'x', NULL, DEFAULT)",
    "INSERT INTO t (a, b) VALUES (1, 2)",
    "INSERT INTO t (a) SELECT b FROM u",
    "INSERT INTO t SELECT * FROM u",
    "INSERT INTO t (SELECT * FROM u)",
    "INSERT INTO t TABLE u",
    "INSERT INTO t (a, \"b c\") (SELECT x, y FROM u)",
    "INSERT INTO t a CROSS JOIN b",
    "UPDATE t SET a = 1",
    "UPDATE db.t AS x SET a = DEFAULT, b = NULL, c = c + 1 WHERE x.d IS NULL",
    "DELETE FROM t",
    "DELETE FROM t x WHERE x.a < 5 OR x.b >= 2",
    // Conditions.
    "SELECT a FROM t WHERE a = 1 AND b <> 2 OR NOT c < 3 AND d <= 4 OR e > 5 AND f >= 6",
    "SELECT a FROM t WHERE (a = 1 OR b = 2) AND c = 3",
    "SELECT a FROM t WHERE NOT (a = 1)",
    "SELECT a FROM t WHERE a BETWEEN 1 AND 2 AND b NOT BETWEEN c - 1 AND c + 1",
    "SELECT a FROM t WHERE a LIKE 'x%'",
    "SELECT a FROM t WHERE a NOT LIKE 'x%' ESCAPE '\\' IGNORE CASE",
    "SELECT a FROM t WHERE a LIKE b || '%' IGNORE CASE",
    "SELECT a FROM t WHERE a IN (1, 2, 3) AND b NOT IN ('x')",
    "SELECT a FROM t WHERE a IN (SELECT b FROM u) AND c NOT IN (SELECT d FROM v)",
    "SELECT a FROM t WHERE a IS NULL AND b IS NOT NULL AND c IS TRUE AND d IS NOT FALSE AND e IS UNKNOWN",
    "SELECT a FROM t WHERE a = ALL (SELECT b FROM u) AND c > ANY (SELECT d FROM u) AND e < SOME (SELECT f FROM u)",
    "SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a) AND NOT EXISTS (SELECT * FROM v)",
    "SELECT a FROM t WHERE UNIQUE (SELECT b FROM u)",
    "SELECT a FROM t WHERE a MATCH (SELECT b FROM u)",
    "SELECT a FROM t WHERE a MATCH UNIQUE FULL (SELECT b FROM u) AND b MATCH PARTIAL (SELECT c FROM u)",
    "SELECT a FROM t WHERE a MATCH UNIQUE (SELECT b FROM u)",
    "SELECT a FROM t WHERE a",
    "SELECT a FROM t WHERE a > (SELECT MAX(b) FROM u)",
    "SELECT (a = 1), (a) FROM t",
    // Expressions and literals.
    "SELECT a + b - c || d, a * b / c, -a, -(a + b), a - -1, a * -b, a / -2 FROM t",
    "SELECT 1, 12.50, 'text', '', 'it''s', TRUE, FALSE FROM t",
    "SELECT DATE '2024-01-31', TIME '12:00:00', TIMESTAMP '2024-01-31 12:00:00' FROM t",
    "SELECT INTERVAL '3' DAY, INTERVAL '1-2' YEAR TO MONTH, INTERVAL '5' HOUR TO SECOND, "
    "INTERVAL '1' MINUTE, INTERVAL '2' SECOND FROM t",
    "SELECT ? FROM t WHERE a = ? AND b = ?",
    "SELECT (SELECT MAX(b) FROM u) FROM t",
    "SELECT -(SELECT MAX(b) FROM u) FROM t",
    "SELECT -t.* FROM t",
    // Aggregates.
    "SELECT COUNT(*), COUNT(a), COUNT(ALL a), COUNT(DISTINCT a), MIN(a), MAX(DISTINCT a), SUM(a * 2), AVG(ALL a) FROM t",
    "SELECT MAX((SELECT MIN(b) FROM u)) FROM t",
    "SELECT a FROM t GROUP BY a HAVING SUM(b) > 10 AND COUNT(*) < 5",
    // Scalar functions.
    "SELECT CASE WHEN a = 1 THEN 'one' WHEN a = 2 THEN NULL ELSE 'many' END FROM t",
    "SELECT CASE WHEN a = 1 THEN 1 END, CASE WHEN b THEN 2 ELSE NULL END FROM t",
    "SELECT CHARACTER_LENGTH(a), CHAR_LENGTH(b) FROM t",
    "SELECT COALESCE(a), COALESCE(a, b, 'x') FROM t",
    "SELECT CURRENT_DATE, CURRENT_TIME, CURRENT_TIMESTAMP, CURRENT_USER, USER, SESSION_USER, SYSTEM_USER, RAND FROM t",
    "SELECT LOWER(a), UPPER(a || 'x') FROM t",
    "SELECT POSITION('x' IN a), POSITION('y', b) FROM t",
    "SELECT SUBSTRING(a FROM 2), SUBSTRING(a FROM 2 FOR 3) FROM t",
    "SELECT TRIM(a), TRIM(LEADING ' ' FROM a), TRIM(TRAILING FROM a), TRIM(BOTH 'x' FROM a), TRIM(FROM a), TRIM() FROM t",
    "SELECT EXTRACT(YEAR FROM d), EXTRACT(MONTH FROM d), EXTRACT(DAY FROM d), EXTRACT(HOUR FROM d), "
    "EXTRACT(MINUTE FROM d), EXTRACT(SECOND FROM d) FROM t",
    "SELECT NULLIF(a, 0), POWER(a, 2) FROM t",
    "SELECT ABS(a), CEILING(a), FLOOR(a), EXP(a), LOG(a), ROUND(a) FROM t",
    "SELECT ABS(ABS(-a)) * CASE WHEN CASE WHEN a THEN b END THEN c END FROM t",
    // Names that need quotes, comments, line ends.
    "SELECT \"from\", \"On\", \"x y\", \"1a\", \"a\" FROM \"select\" AS \"join\"",
    "SELECT \"a--b\", \"a/*b\" FROM \"t\"",
    "SELECT\ta\r\n,b -- trailing comment\n FROM /* a /* nested */ comment */ t",
    "SELECT \xc3\xa9t\xc3\xa9 FROM \xc3\xa9mission",
};

// RoundTrip makes the checks; the loop only feeds it. A new grammar form is covered by adding a
// line to kStatements, with no change here.
TEST(SqlRoundTripTest, EveryFormParsesAndRendersBackToAnEqualTree) {
  for (const std::string& text : kStatements) {
    // Failures are reported from inside RoundTrip, where the location is the same for the whole
    // list, so the trace adds the statement that was being tried.
    SCOPED_TRACE(text);
    // The returned text is dropped on purpose. Many entries are not in the writer's own spelling,
    // "select * from t;" for one, so comparing with the input would fail; exact output is the
    // business of RenderingIsCanonical.
    RoundTrip(text);
  }
}

// Several spellings lead to one tree, and the writer has one text for each tree. These cases fix
// which spelling it picks, so a change in the writer's output shows here even when the new text
// would still parse to an equal tree.
TEST(SqlRoundTripTest, RenderingIsCanonical) {
  struct Case {
    std::string text;
    std::string rendered;
  };
  // Words that add nothing are dropped: ALL, ASC, OUTER, BOTH, the final semicolon and ELSE NULL,
  // since a CASE without ELSE gives null anyway. INNER is added instead. Synonyms fall together,
  // as SOME into ANY and USER into CURRENT_USER. In the second case "a--1" is the column a
  // followed by a comment up to the line end, so only a is left of it; for the same reason the
  // writer has to keep the space in "a - -1". Parentheses round a left-hand join go, because joins
  // group from the left without them.
  const std::vector<Case> cases = {
      {"select all a from t;", "SELECT a FROM t"},
      {"SELECT a - -1, a--1\n FROM t", "SELECT a - -1, a FROM t"},
      {"SELECT -  1 FROM t", "SELECT -1 FROM t"},
      {"SELECT 'O''Brien' FROM t", "SELECT 'O''Brien' FROM t"},
      {"SELECT \"from\", \"From\", \"x y\", \"abc\" FROM \"on\"",
       "SELECT \"from\", \"From\", \"x y\", abc FROM \"on\""},
      {"a join b using(x,y)", "a INNER JOIN b USING (x, y)"},
      {"a left outer join b on a.x=b.x", "a LEFT JOIN b ON a.x = b.x"},
      {"SELECT USER, CHARACTER_LENGTH(a), TRIM(BOTH FROM a) FROM t",
       "SELECT CURRENT_USER, CHAR_LENGTH(a), TRIM(FROM a) FROM t"},
      {"SELECT a FROM t WHERE a = SOME (SELECT b FROM u)",
       "SELECT a FROM t WHERE a = ANY (SELECT b FROM u)"},
      {"SELECT CASE WHEN a THEN 1 ELSE NULL END FROM t", "SELECT CASE WHEN a THEN 1 END FROM t"},
      {"(a CROSS JOIN b) CROSS JOIN c", "a CROSS JOIN b CROSS JOIN c"},
      {"SELECT COUNT ( * ) FROM t ORDER BY 1 ASC", "SELECT COUNT(*) FROM t ORDER BY 1"},
  };
  // RoundTrip checks the tree first and then hands back the rendered text, which is compared
  // letter for letter here.
  for (const Case& c : cases) EXPECT_EQ(RoundTrip(c.text), c.rendered) << c.text;
}

// A name spelling any keyword (reserved or not) is quoted; other names are
// quoted only when they would not read back as one identifier.
TEST(SqlRoundTripTest, WriterQuotesNamesThatWouldNotReadBack) {
  // Digits, the underscore and the dollar sign may follow the first letter without calling for
  // quotes. The list below has "$a", which shows that the dollar sign may not come first.
  EXPECT_TRUE(TkvSqlWriter::IsBareName("abc_1$"));
  // The bytes of a UTF-8 letter outside ASCII count as letters, at the start of a name as well as
  // inside it.
  EXPECT_TRUE(TkvSqlWriter::IsBareName("\xc3\xa9t\xc3\xa9"));
  // Keywords fail in any letter case, and "Into" fails too although it is not a reserved word.
  // "1a" would read back as the number 1 and the name a, and "a.b" as a qualified name. A space, a
  // tab, a minus or a quote inside would end the name early.
  for (const char* name : {"", "select", "ON", "Into", "1a", "_x y", "a-b", "a.b", "$a", "a'b", "a\tb"}) {
    EXPECT_FALSE(TkvSqlWriter::IsBareName(name)) << name;
  }
}

}  // namespace
}  // namespace tabulon
