// kvtool --home DIR sql ALIAS: statements run in-process as the tool's
// client, end to end as a real process: results as dump prints them, counts
// of writes, the listing of a statement that does not parse (exit 1), the
// failure of one that runs (exit 2), scripts from a file split at ";", and
// the single transaction that a failure rolls back whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kvtool_runner.h"
#include "support/temp_dir.h"

namespace tabulon::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The unique index on ID carries much of these tests: it makes a second row with ID 1 fail, and it
// gives the plan lines an index to name. Title has no index.
constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "kvtInt32"}, {"name": "Title", "type": "kvtShortString", "units": 20}],
  "indexes": [{"name": "ByID", "fields": ["ID"], "unique": true}]
})";

class KvtoolSqlTest : public ::testing::Test {
 protected:
  // The order matters: the directory exists before the alias points to it, and the alias exists
  // before create uses DB1. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    home = std::filesystem::canonical(dir.path()).string() + "/home";
    std::filesystem::create_directories(home + "/db1");
    work = dir.str();
    WriteText(work + "/schema.json", kSchema);
    ASSERT_EQ(Home({"alias", "add", "DB1", home + "/db1"}).exitCode, 0);
    ASSERT_EQ(Home({"create", "DB1", "SONGS", "--schema", work + "/schema.json"}).exitCode, 0);
  }
  // The arguments come by value, so the option pair is put in front of the command in a private
  // copy. Every call starts a new process, so what a later call sees was stored by an earlier one.
  TkvToolRun Home(std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", home});
    return RunKvtool(args, work);
  }
  // Extra options go after the statement text, so "--plan" gives: --home DIR sql DB1 TEXT --plan.
  TkvToolRun Sql(const std::string& statements, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"sql", "DB1", statements};
    args.insert(args.end(), more.begin(), more.end());
    return Home(args);
  }

  TempDir dir;
  std::string home;
  std::string work;
};

TEST_F(KvtoolSqlTest, RunsStatementsAndPrintsResultsAndCounts) {
  // The adjacent literals join into one argument holding four statements.
  TkvToolRun run = Sql("INSERT INTO SONGS (ID, Title) VALUES (1, 'One'); INSERT INTO SONGS (ID, Title) VALUES (2, 'Two');"
                       "SELECT * FROM SONGS ORDER BY ID DESC; UPDATE SONGS SET Title = 'Uno' WHERE ID = 1");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // A blank line separates results and none follows the last. DESC puts row 2 before row 1.
  EXPECT_EQ(run.out, "INSERT 1\n\nINSERT 1\n\nID,Title\n2,Two\n1,One\n\nUPDATE 1\n");
  // A second process reads 'Uno', so the update outlived the first one. ID > 1 matches row 2
  // alone, hence one affected row.
  run = Sql("SELECT Title FROM SONGS WHERE ID = 1; DELETE FROM SONGS WHERE ID > 1", {"--format", "json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\"Title\":\"Uno\""));
  EXPECT_THAT(run.out, HasSubstr("{\"affected\": 1}"));
  // The same rows as dump prints them for the table.
  run = Sql("SELECT * FROM SONGS");
  EXPECT_EQ(run.out, "ID,Title\n1,Uno\n");
}

TEST_F(KvtoolSqlTest, AParseErrorPrintsTheListingAndStopsTheScript) {
  // The second statement has no condition after WHERE. The third is valid and shows whether the
  // script goes on.
  TkvToolRun run = Sql("INSERT INTO SONGS (ID, Title) VALUES (1, 'a'); SELECT * FROM SONGS WHERE; "
                       "INSERT INTO SONGS (ID, Title) VALUES (2, 'b')");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "INSERT 1\n");
  EXPECT_THAT(run.err, HasSubstr("statement 2 does not parse"));
  EXPECT_THAT(run.err, HasSubstr("*****"));
  EXPECT_THAT(run.err, HasSubstr("1 error"));
  // A count of 1 proves two things: the first insert was kept, and the third statement did not
  // run, which would have made it 2.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM SONGS").out, "COUNT(*)\n1\n") << "earlier statements stay";
}

TEST_F(KvtoolSqlTest, AnExecutionErrorNamesTheStatementCodeAndText) {
  // The statement parses, and the unknown field turns up when it runs, so the exit code is 2 and
  // not the 1 of a parse error.
  TkvToolRun run = Sql("SELECT Nope FROM SONGS");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("statement 1 failed (result 15520): Unknown field: Nope"));
  run = Sql("SELECT * FROM NOSUCH");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("Unable to open table: NOSUCH"));
}

TEST_F(KvtoolSqlTest, ASingleTransactionRollsBackEverythingOnAFailure) {
  // The second insert repeats ID 1 and breaks the unique index. The count of 0 below shows that
  // the first insert went with it.
  TkvToolRun run = Sql("INSERT INTO SONGS (ID, Title) VALUES (1, 'a'); INSERT INTO SONGS (ID, Title) VALUES (1, 'dup')",
                       {"--single-transaction"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("statement 2 failed (result 9729)"));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM SONGS").out, "COUNT(*)\n0\n");
  // The table is still empty here, so the same two statements without the option give a comparable
  // count.
  run = Sql("INSERT INTO SONGS (ID, Title) VALUES (1, 'a'); INSERT INTO SONGS (ID, Title) VALUES (1, 'dup')");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM SONGS").out, "COUNT(*)\n1\n") << "without it the first insert stays";
}

TEST_F(KvtoolSqlTest, AScriptFileSplitsOnlyAtStatementSemicolons) {
  // Semicolons stand in a line comment, a text literal and a block comment, and none of them may
  // end a statement. The last ";" closes an empty statement, which prints nothing.
  WriteText(work + "/script.sql",
            "-- a comment; not a split\nINSERT INTO SONGS (ID, Title) VALUES (1, 'a;b');\n"
            "/* another; */ SELECT Title FROM SONGS;\n;\n");
  TkvToolRun run = Home({"sql", "DB1", "--file", work + "/script.sql"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "INSERT 1\n\nTitle\na;b\n");
  EXPECT_EQ(RunKvtool({"sql", "SELECT 1 FROM T"}, work).exitCode, 2) << "without --home only --check runs";
  // With --check no alias is given and no table T exists in this test, so success depends on the
  // syntax alone.
  EXPECT_EQ(RunKvtool({"sql", "--check", "SELECT A FROM T"}, work).exitCode, 0);
}

TEST_F(KvtoolSqlTest, PlanPrintsOneLinePerTableBeforeTheResults) {
  // The rows are loaded in a run of their own to keep their output out of the exact text compared
  // below.
  ASSERT_EQ(Sql("INSERT INTO SONGS (ID, Title) VALUES (1, 'One'); INSERT INTO SONGS (ID, Title) VALUES (2, 'Two')").exitCode,
            0);
  TkvToolRun run = Sql("SELECT Title FROM SONGS WHERE ID = 2; "
                       "SELECT A.ID FROM SONGS A JOIN SONGS B ON B.ID = A.ID + 1; UPDATE SONGS SET Title = 'x' WHERE ID = 1",
                       {"--plan"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The join prints a line for each of its two tables, under their aliases. Row 1 of A looks up ID
  // 2 and finds it, row 2 looks up ID 3 and finds nothing, so the result is the single ID 1.
  EXPECT_EQ(run.out,
            "plan: query all: SONGS index ByID (ID = 2)\nTitle\nTwo\n\n"
            "plan: query all: A scan\nplan: query all: B index ByID (ID = A.ID + 1)\nID\n1\n\n"
            "plan: UPDATE all: SONGS index ByID (ID = 1)\nUPDATE 1\n");
  run = Sql("SELECT Title FROM SONGS", {"--plan", "--format", "json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("{\"plan\":[\"query all: SONGS scan\"]}"));
  // Without --plan nothing of it shows.
  EXPECT_THAT(Sql("SELECT Title FROM SONGS WHERE ID = 2").out, Not(HasSubstr("plan")));
}

}  // namespace
}  // namespace tabulon::test
