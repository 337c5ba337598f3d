// Differential tests of joins and sub-queries: four seeded tables with the
// same rows and indexes in Tabulon and SQLite (T, U and V of the seed
// layout; W with a two-field index, a descending one, a case-insensitive
// one and one on a collated text), one corpus of statements whose SQLite
// text the mapping renders from our parsed tree (sqlite_mapping.h). Results
// compare as multisets by column position, or in order under a total ORDER
// BY; writes compare by the tables after. Every join kind, chains, derived
// tables, every sub-query form over results with NULLs, correlated ones,
// parameters in key ranges, and writes from joins and sub-queries.
#include <gtest/gtest.h>

#include "sql_differential_fixture.h"

namespace tabulon::test {
namespace {

// W: the seed layout's fields under other indexes.
TkvDataDictionary WLayout() {
  // Starts from the seed layout under the name W and strips its indexes down to the one at
  // position 0. Each pass removes position 1, and the loop ends when a single index is left, so
  // the calls below add to a known base.
  TkvDataDictionary d = SeedLayout("W");
  while (d.IndexCount() > 1) d.RemoveIndex(1);
  // These arrays hold field positions in the seed layout, not names: 0 is ID, 1 is G, 2 is N, 4 is
  // S and 5 is A, as the CREATE INDEX texts in SetUp confirm. If the seed layout's field order
  // changes, they must change with it; the compiler will not notice.
  const std::int32_t byId[] = {0};
  const std::int32_t byGN[] = {1, 2};
  const std::int32_t byN[] = {2};
  const std::int32_t byS[] = {4};
  const std::int32_t byA[] = {5};
  // The three closing flags can be read off against the SQLite twins in SetUp. The first is false
  // only here, where the twin is UNIQUE; the second is false only for ByNDesc, the DESC one; the
  // third is true only for BySNoCase, the NOCASE one.
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  // Two fields let one key range fix G and bound N, as in G = 2 AND N > 0: the range lies inside
  // the entries for G 2 and has to stop before those for G 3.
  d.AddCompositeIndex("ByGN", "", 0, byGN, {}, true, true, false);
  // In a descending index the bounds change ends: for N >= 10 AND N <= 14 the range begins at 14
  // and runs down to 10, and for N < 3 it begins after the entries for 3.
  d.AddCompositeIndex("ByNDesc", "", 0, byN, {}, true, false, false);
  // A case-insensitive index puts texts that differ only in case under one key, so a range over it
  // can hold more rows than S = 'apple' selects where the comparison tells case apart.
  d.AddCompositeIndex("BySNoCase", "", 0, byS, {}, true, true, true);
  d.AddCompositeIndex("ByA", "", 0, byA, {}, true, true, false);
  return d;
}

// Builds the SQLite indexes for T, U and V. The table name goes in front, giving TByID or UByID,
// because SQLite index names share one namespace within a database and a bare ByID would clash at
// the second table.
std::vector<std::string> SeedIndexes(const std::string& t) {
  return {"CREATE UNIQUE INDEX " + t + "ByID ON " + t + "(ID)", "CREATE INDEX " + t + "ByG ON " + t + "(G)",
          "CREATE INDEX " + t + "ByS ON " + t + "(S)"};
}

struct Case {
  const char* text;
  // True makes row order part of the comparison, so set it only when the ORDER BY leaves no ties.
  // ORDER BY 1 over a DISTINCT column and ORDER BY 1, 2 over a pair of unique IDs qualify; with
  // ties, both engines could be right and still differ.
  bool ordered;
};

// Table sizes make sure outer joins have unmatched rows: IDs are unique, so T LEFT JOIN V on ID
// matches at most 60 of T's 300 rows and extends at least 240 with NULLs. Overlapping OR-terms
// test that a row comes once: ID 15 meets both ID < 20 and BETWEEN 10 AND 30, and a multiset
// comparison shows a second copy. Constants such as 2.5 or 2147483647 lie between or at the edge
// of integer key values, so a range that rounds or overflows would give wrong rows.
const Case kJoins[] = {
    // Comma lists and every join kind.
    {"SELECT T.ID, U.ID FROM T, U WHERE T.ID = U.ID", false},
    {"SELECT T.ID, U.ID FROM T JOIN U ON T.ID = U.ID", false},
    {"SELECT T.ID, U.ID FROM U JOIN T ON U.ID = T.ID", false},
    {"SELECT T.ID, U.ID FROM T INNER JOIN U ON T.G = U.G AND T.N < U.N", false},
    {"SELECT T.ID, V.ID FROM T CROSS JOIN V", false},
    {"SELECT T.ID, V.ID FROM T, V WHERE T.N = V.N + 1", false},
    {"SELECT T.ID, U.ID, U.N FROM T LEFT JOIN U ON T.ID = U.ID AND U.N > 0", false},
    {"SELECT T.ID, U.ID FROM T RIGHT JOIN U ON T.ID = U.ID + 150", false},
    {"SELECT T.ID, U.ID FROM T RIGHT OUTER JOIN U ON T.G = U.G AND T.ID < 5", false},
    {"SELECT T.ID, U.ID FROM T FULL JOIN U ON T.ID = U.ID + 250", false},
    {"SELECT T.ID, U.ID FROM T FULL OUTER JOIN U ON T.S = U.S AND T.ID < 20 AND U.ID < 30", false},
    {"SELECT T.ID, V.ID FROM T LEFT OUTER JOIN V ON T.G = V.G WHERE V.ID IS NULL", false},
    {"SELECT T.ID, V.ID FROM T LEFT JOIN V ON T.ID = V.ID WHERE T.G = 2 OR V.G = 3", false},
    {"SELECT T.ID, U.ID FROM T LEFT JOIN U ON T.ID = U.ID AND (U.G = 1 OR U.G = 2)", false},
    {"SELECT T.ID, U.ID FROM T FULL JOIN U ON T.ID = U.ID AND (T.G = 1 OR U.N > 10)", false},
    // Chains of three, nested joins.
    {"SELECT T.ID, U.ID, V.ID FROM T JOIN U ON T.ID = U.ID JOIN V ON U.G = V.G", false},
    {"SELECT T.ID, U.ID, V.ID FROM T LEFT JOIN U ON T.ID = U.ID + 100 LEFT JOIN V ON U.ID = V.ID", false},
    {"SELECT T.ID, U.ID, V.ID FROM T JOIN U ON T.ID = U.ID RIGHT JOIN V ON U.ID = V.ID", false},
    {"SELECT T.ID, U.ID, V.ID FROM T FULL JOIN U ON T.ID = U.ID + 250 LEFT JOIN V ON V.ID = U.ID", false},
    {"SELECT T.ID, U.ID, V.ID FROM T JOIN (U JOIN V ON U.ID = V.ID) ON T.ID = U.ID", false},
    {"SELECT T.ID, U.ID, V.ID FROM T LEFT JOIN (U JOIN V ON U.ID = V.ID) ON T.ID = U.ID", false},
    {"SELECT T.ID, U.ID, V.ID FROM (T LEFT JOIN U ON T.ID = U.ID + 200) JOIN V ON V.G = T.G", false},
    {"SELECT T.ID, U.ID, V.ID, W.ID FROM T JOIN U ON T.ID = U.ID JOIN V ON V.ID = T.ID LEFT JOIN W ON W.ID = V.ID + 1",
     false},
    {"SELECT T.ID, U.ID, V.ID FROM T, U, V WHERE T.ID = U.ID AND U.G = V.G AND V.N > T.N", false},
    // NATURAL and USING.
    {"SELECT ID, G FROM (SELECT ID, G FROM T) A NATURAL JOIN (SELECT ID, G FROM U) B", false},
    {"SELECT ID, A.N, B.N FROM (SELECT ID, G, N FROM T) A NATURAL LEFT JOIN (SELECT ID, G, N FROM U) B", false},
    {"SELECT ID, T.N, U.N FROM T JOIN U USING (ID)", false},
    {"SELECT G, COUNT(*) FROM T JOIN V USING (G) GROUP BY G", false},
    {"SELECT ID, T.N, U.N FROM T LEFT JOIN U USING (ID)", false},
    {"SELECT ID, U.N FROM T RIGHT JOIN U USING (ID)", false},
    {"SELECT ID FROM T FULL JOIN (SELECT ID + 250 AS ID FROM U) Q USING (ID)", false},
    {"SELECT G, S, T.ID, U.ID FROM T JOIN U USING (G, S)", false},
    // Derived tables.
    {"SELECT X.A, X.B FROM (SELECT ID, G FROM T WHERE N > 0) X (A, B) WHERE X.B = 2", false},
    {"SELECT * FROM (SELECT G, COUNT(*) AS C FROM T GROUP BY G) Q WHERE C > 40", false},
    {"SELECT Q.G, Q.C, V.ID FROM (SELECT G, COUNT(*) AS C FROM T GROUP BY G) Q JOIN V ON Q.G = V.G", false},
    {"SELECT ID FROM (SELECT ID FROM T WHERE G = 1)", false},
    {"SELECT P.ID, Q.ID FROM (SELECT ID, S FROM T) P, (SELECT ID, S FROM U) Q WHERE P.S = Q.S AND P.ID < Q.ID", false},
    {"SELECT P.X FROM (SELECT DISTINCT G AS X FROM T) P ORDER BY 1", true},
    // Texts as join keys, both orders.
    {"SELECT T.ID, U.ID FROM T JOIN U ON T.S = U.S", false},
    {"SELECT T.ID, U.ID FROM T JOIN U ON T.A = U.A", false},
    {"SELECT T.ID, U.ID FROM T JOIN U ON U.S = T.A", false},
    {"SELECT T.ID, U.ID FROM T JOIN U ON T.A = U.S", false},
    // W's indexes.
    {"SELECT ID FROM W WHERE G = 2 AND N > 0", false},
    {"SELECT ID FROM W WHERE G = 3 AND N BETWEEN -5 AND 5", false},
    {"SELECT ID FROM W WHERE N < 3", false},
    {"SELECT ID FROM W WHERE N >= 10 AND N <= 14", false},
    {"SELECT ID FROM W WHERE S = 'apple'", false},
    {"SELECT ID FROM W WHERE S > 'b'", false},
    {"SELECT ID FROM W WHERE A > 'c'", false},
    {"SELECT ID FROM W WHERE A = 'Kiwi' OR A = 'kiwi'", false},
    {"SELECT ID FROM W WHERE G = 2.5 OR N = 4.0", false},
    {"SELECT ID FROM W WHERE ID > 2147483647 OR G > 70000 OR S = 'abcdefghijklmnopq'", false},
    {"SELECT T.ID, W.ID FROM T JOIN W ON W.G = T.G AND W.N = T.N", false},
    {"SELECT T.ID, W.ID FROM T JOIN W ON W.G = T.G AND W.N > T.N WHERE T.ID < 30", false},
    // OR-terms.
    {"SELECT ID FROM T WHERE ID = 5 OR ID = 7 OR G = 2", false},
    {"SELECT ID FROM T WHERE G IN (1, 2) OR S = 'b'", false},
    {"SELECT ID FROM T WHERE ID < 20 OR ID > 280 OR ID BETWEEN 10 AND 30", false},
    {"SELECT T.ID, U.ID FROM T JOIN U ON T.ID = U.ID WHERE T.G = 1 OR U.G = 2", false},
    {"SELECT T.ID, U.ID FROM T, U WHERE T.ID = U.ID AND T.G = 1 OR T.ID = U.ID + 1 AND U.G = 2", false},
    // Grouping, DISTINCT and order over joins; a join as a statement.
    {"SELECT T.G, COUNT(*), SUM(U.N) FROM T JOIN U ON T.ID = U.ID GROUP BY T.G", false},
    {"SELECT DISTINCT T.G, U.G FROM T JOIN U ON T.S = U.S", false},
    {"SELECT T.ID, U.ID FROM T JOIN U ON T.ID = U.ID ORDER BY 1, 2", true},
    {"V CROSS JOIN (SELECT ID FROM U WHERE ID < 5) Q", false},
    {"(V JOIN U ON V.ID = U.ID)", false},
};

// Many entries come in near pairs that differ in whether the inner result can hold a NULL or be
// empty. With a NULL in it, NOT IN is FALSE or UNKNOWN, so it selects nothing; over no rows, NOT
// IN and ALL are TRUE. Putting the predicate in the select list, or under IS UNKNOWN, tells
// UNKNOWN from FALSE, which a plain WHERE hides. A bare sub-query used as a value must give at
// most one row, hence U.ID = T.ID or an aggregate: SQLite takes the first of several, while this
// engine reports an error.
const Case kSubQueries[] = {
    {"SELECT ID FROM T WHERE G IN (SELECT G FROM V WHERE N > 0)", false},
    {"SELECT ID FROM T WHERE G NOT IN (SELECT G FROM V WHERE N > 5)", false},
    {"SELECT ID FROM T WHERE G NOT IN (SELECT G FROM V WHERE G IS NOT NULL AND N > 5)", false},
    {"SELECT ID FROM T WHERE G NOT IN (SELECT G FROM V WHERE N > 100)", false},
    {"SELECT ID, (G IN (SELECT G FROM V WHERE N > 5)) FROM T", false},
    {"SELECT ID FROM T WHERE S IN (SELECT A FROM U)", false},
    {"SELECT ID FROM T WHERE A IN (SELECT S FROM U WHERE ID < 50)", false},
    {"SELECT ID FROM T WHERE N IN (SELECT N FROM U WHERE U.G = T.G)", false},
    {"SELECT ID FROM T WHERE N NOT IN (SELECT N FROM U WHERE U.G = T.G)", false},
    {"SELECT ID FROM T WHERE EXISTS (SELECT * FROM U WHERE U.ID = T.ID AND U.G = T.G)", false},
    {"SELECT ID FROM T WHERE NOT EXISTS (SELECT * FROM V WHERE V.S = T.S)", false},
    {"SELECT ID FROM T WHERE EXISTS (SELECT * FROM V WHERE N > 1000)", false},
    {"SELECT ID, (SELECT MAX(N) FROM U WHERE U.G = T.G) FROM T", false},
    {"SELECT ID, (SELECT COUNT(*) FROM V WHERE V.G = T.G) AS C FROM T WHERE ID < 50", false},
    {"SELECT ID, (SELECT N FROM U WHERE U.ID = T.ID) FROM T", false},
    {"SELECT ID FROM T WHERE N > (SELECT AVG(N) FROM U)", false},
    {"SELECT ID FROM T WHERE ID = (SELECT MAX(ID) FROM U)", false},
    {"SELECT ID FROM T WHERE N > ALL (SELECT N FROM V WHERE V.G = 2)", false},
    {"SELECT ID FROM T WHERE N > ALL (SELECT N FROM V WHERE N IS NOT NULL AND V.G = 2)", false},
    {"SELECT ID FROM T WHERE N <= ALL (SELECT N FROM V WHERE N > 100)", false},
    {"SELECT ID FROM T WHERE N = ANY (SELECT N FROM V)", false},
    {"SELECT ID FROM T WHERE N < SOME (SELECT N FROM U WHERE U.G = T.G)", false},
    {"SELECT ID FROM T WHERE (N > ALL (SELECT N FROM V WHERE V.G = 3)) IS UNKNOWN", false},
    {"SELECT ID FROM T WHERE (N = ANY (SELECT N FROM V WHERE V.G = 3)) IS UNKNOWN", false},
    {"SELECT ID, (N >= ALL (SELECT N FROM V WHERE V.G = T.G)) FROM T", false},
    {"SELECT ID FROM T WHERE UNIQUE (SELECT G FROM U WHERE U.N = T.N)", false},
    {"SELECT ID FROM T WHERE NOT UNIQUE (SELECT S, G FROM V WHERE V.G = T.G)", false},
    {"SELECT ID FROM T WHERE UNIQUE (SELECT N FROM V WHERE V.ID = T.ID OR V.ID = T.ID + 1)", false},
    {"SELECT ID FROM T WHERE N MATCH (SELECT N FROM U WHERE U.G = T.G)", false},
    {"SELECT ID FROM T WHERE N MATCH UNIQUE (SELECT N FROM U WHERE U.G = T.G)", false},
    {"SELECT ID FROM T WHERE N MATCH FULL (SELECT N FROM V)", false},
    {"SELECT ID FROM T WHERE NOT (N MATCH PARTIAL (SELECT N FROM V WHERE G = 1))", false},
    {"SELECT ID FROM T WHERE G MATCH UNIQUE (SELECT G FROM V)", false},
    {"SELECT X.ID FROM (SELECT ID, G FROM T WHERE EXISTS (SELECT * FROM V WHERE V.G = T.G)) X", false},
    {"SELECT G, COUNT(*) FROM T GROUP BY G HAVING COUNT(*) > (SELECT COUNT(*) FROM V)", false},
    {"SELECT ID FROM T WHERE EXISTS (SELECT * FROM U WHERE U.G = T.G AND EXISTS (SELECT * FROM V WHERE V.ID = U.ID AND "
     "V.N = T.N))",
     false},
    {"SELECT T.ID, U.ID FROM T JOIN U ON T.ID = U.ID AND U.G IN (SELECT G FROM V WHERE V.N > 10)", false},
    {"SELECT T.ID, U.ID FROM T LEFT JOIN U ON T.ID = U.ID AND EXISTS (SELECT * FROM V WHERE V.ID = U.ID)", false},
    {"SELECT ID FROM T WHERE ID IN (SELECT U.ID FROM U JOIN V ON U.G = V.G WHERE V.N > 15)", false},
    {"SELECT ID FROM T WHERE ID IN (SELECT ID FROM U WHERE G = 1) OR ID IN (SELECT ID FROM V)", false},
    {"SELECT ID, (SELECT MIN(V.N) FROM V WHERE V.G = T.G AND V.N > T.N) FROM T WHERE G < 3", false},
};

class SqlJoinDifferentialTest : public SqlDifferentialFixture {
 protected:
  // Runs before each test, as every TEST_F gets a fresh fixture, so the rows changed by the write
  // test do not reach the others.
  void SetUp() override {
    // Names SqlFixture, not the direct base SqlDifferentialFixture, so a SetUp added to the direct
    // base would not run here unless this call changes. It comes first, before any table is
    // seeded.
    SqlFixture::SetUp();
    // The second argument differs per table, 11 to 14 with W's below, so that the tables do not
    // repeat one another's rows.
    const std::pair<const char*, std::vector<SeedRow>> tables[] = {
        {"T", SeedRows(300, 11)}, {"U", SeedRows(200, 12)}, {"V", SeedRows(60, 13)}};
    for (const auto& [name, rows] : tables) {
      // One vector of rows feeds both engines. Generating them apart would leave equality to
      // SeedRows giving the same rows twice.
      Seed(rows, name);
      lite.Seed(rows, name, SeedIndexes(name));
    }
    const std::vector<SeedRow> w = SeedRows(150, 14);
    Seed(w, WLayout());
    // These five must be kept in step with WLayout by hand. Names may differ, as WByN and ByNDesc
    // do; what counts is uniqueness, fields, direction and case rule. Apart from UNIQUE, an index
    // in SQLite affects how rows are found, not which rows a query gives.
    lite.Seed(w, "W",
              {"CREATE UNIQUE INDEX WByID ON W(ID)", "CREATE INDEX WByGN ON W(G, N)", "CREATE INDEX WByN ON W(N DESC)",
               "CREATE INDEX WByS ON W(S COLLATE NOCASE)", "CREATE INDEX WByA ON W(A)"});
  }

};

TEST_F(SqlJoinDifferentialTest, JoinsGiveSQLitesRows) {
  for (const Case& c : kJoins) Compare(c.text, c.ordered);
}

TEST_F(SqlJoinDifferentialTest, SubQueriesGiveSQLitesRows) {
  for (const Case& c : kSubQueries) Compare(c.text, c.ordered);
}

// Parameters give the values of key ranges; a NULL one selects nothing.
TEST_F(SqlJoinDifferentialTest, ParametersInKeyRanges) {
  // Values are bound by position: values[0] goes to the first question mark, values[1] to the
  // second. There is no ordered flag, since none of these texts has an ORDER BY.
  struct ParamCase {
    const char* text;
    std::vector<TkvSqlValue> values;
  };
  // The bounds include one far above the table's 300 rows (1000) and a key computed from both a
  // parameter and the outer row (T.ID + ?). A comparison with NULL is UNKNOWN for each row, so ID
  // > NULL must give an empty range and not one open at its start.
  const ParamCase cases[] = {
      {"SELECT ID FROM T WHERE ID BETWEEN ? AND ?", {TkvSqlValue::Int(40), TkvSqlValue::Int(60)}},
      {"SELECT ID FROM T WHERE ID > ? AND ID <= ?", {TkvSqlValue::Int(280), TkvSqlValue::Int(1000)}},
      {"SELECT T.ID, U.ID FROM T JOIN U ON U.ID = T.ID + ? WHERE T.G = ?", {TkvSqlValue::Int(3), TkvSqlValue::Int(2)}},
      {"SELECT ID FROM W WHERE G = ? AND N >= ?", {TkvSqlValue::Int(4), TkvSqlValue::Int(-3)}},
      {"SELECT ID FROM T WHERE S = ?", {TkvSqlValue::Text("banana")}},
      {"SELECT ID FROM T WHERE ID = ? OR G = ?", {TkvSqlValue::Int(17), TkvSqlValue::Int(5)}},
      {"SELECT ID FROM T WHERE G = ?", {TkvSqlValue::Null()}},
      {"SELECT ID FROM T WHERE ID > ?", {TkvSqlValue::Null()}},
      {"SELECT ID FROM T WHERE G IN (SELECT G FROM V WHERE V.N > ?)", {TkvSqlValue::Int(12)}},
  };
  for (const ParamCase& c : cases) {
    // Each case has its own statement, taken through prepare, set parameters, execute and free in
    // that order. A failed ASSERT leaves the whole test, so later cases do not run.
    const std::uint32_t statement = Alloc();
    ASSERT_EQ(Prepare(statement, c.text), result::Success) << c.text;
    std::vector<TkvSqlParameter> block;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      const TkvSqlValue& v = c.values[i];
      // Parameter numbers start at 1, hence i + 1. Whatever is not Text, a NULL included, takes
      // the integer branch, which narrows to 32 bits; the values above fit, but a larger one or
      // another kind would need a branch of its own.
      TkvSqlParameter p = v.kind == TkvSqlKind::Text ? TextParameter(static_cast<std::uint16_t>(i + 1), v.text)
                                                     : IntParameter(static_cast<std::uint16_t>(i + 1),
                                                                    static_cast<std::int32_t>(v.integer));
      // Has to be set before the parameter is moved into the block. Without it a NULL would travel
      // as an ordinary integer, and G = ? could select rows.
      p.isNull = v.IsNull();
      block.push_back(std::move(p));
    }
    std::vector<std::byte> reply;
    ASSERT_EQ(engine.SQLSetParams(caller, statement, static_cast<std::uint16_t>(block.size()),
                                  WriteSqlParameterBlock(block), reply),
              result::Success)
        << c.text;
    SqlResult r = Exec(statement);
    ASSERT_EQ(r.code, result::Success) << c.text << "\n" << r.error;
    // The engine's rows are already fetched through the prepared statement, so they are handed
    // over as texts, with the values alongside for the same question marks on the SQLite side.
    CompareRows(c.text, r.Texts(), false, c.values);
    ASSERT_EQ(engine.SQLFree(caller, statement), result::Success);
  }
}

TEST_F(SqlJoinDifferentialTest, WritesFromJoinsAndSubQueriesLeaveTheSameTables) {
  // Order matters, as later statements read what earlier ones wrote. The offsets 1000 and 2000
  // keep new IDs in V apart from each other and from the rows being joined. MAX over no match sets
  // N to NULL. The last update changes the key it searches by: 201 becomes 5201, which still meets
  // ID > 200 and lies further on in the index, so an update that met its own moved rows would
  // raise it again to 10201.
  CompareWrites({
      "INSERT INTO V (ID, G, N, S) SELECT T.ID + 1000, U.G, T.N, U.S FROM T JOIN U ON T.ID = U.ID WHERE T.G = 1",
      "INSERT INTO V (ID, G, N) SELECT T.ID + 2000, V.G, V.N FROM T LEFT JOIN V ON T.ID = V.ID WHERE T.ID < 80",
      "UPDATE T SET N = (SELECT MAX(N) FROM U WHERE U.ID = T.ID) WHERE G = 2",
      "DELETE FROM T WHERE ID IN (SELECT ID FROM U WHERE G = 3)",
      "UPDATE U SET G = 9 WHERE EXISTS (SELECT * FROM V WHERE V.ID = U.ID)",
      "UPDATE T SET N = N + 1 WHERE ID BETWEEN 10 AND 20 OR ID = 250",
      "UPDATE W SET N = N - 1 WHERE G = 1 AND N > 0",
      "DELETE FROM W WHERE N < -15 OR S = 'fig'",
      "UPDATE T SET ID = ID + 5000 WHERE ID > 200",
  }, {"T", "U", "V", "W"});
}

}  // namespace
}  // namespace tabulon::test
