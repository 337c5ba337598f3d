// The statement operations as a client meets them: error texts and the
// listing, reply layouts, parameter blocks, rights, statements of other
// clients and threads, the trace, and the faults this build mends.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/security_monitor.h"
#include "sql/kvsql.h"
#include "sql_exec_fixture.h"

namespace tabulon::test {
namespace {

// Gives each test its own table T of 60 rows. Tests that expect a refusal or a rollback often end
// with Count() being 60, so a change to the seeding must keep that number in step.
class SqlStatementTest : public SqlFixture {
 protected:
  // The base class has to go first, since Seed works on the engine and database it sets up.
  void SetUp() override {
    SqlFixture::SetUp();
    Seed(SeedRows(60, 3));
  }
  // Counts through SQL itself. A failed query records a test failure and gives 0 rather than
  // stopping, because the fatal ASSERT forms cannot be used in a function that returns a value.
  std::uint32_t Count(const std::string& table = "T") {
    SqlResult r = Run("SELECT COUNT(*) FROM " + table);
    EXPECT_EQ(r.code, result::Success) << r.error;
    return r.rows.empty() ? 0 : static_cast<std::uint32_t>(r.rows[0][0].integer);
  }
  // Reads the raw bytes, with no line end conversion. A file that cannot be opened reads as an
  // empty string, so a search for text that must be absent also holds when there is no file.
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// Every error text of the dialect that one table can reach, with its code.
TEST_F(SqlStatementTest, ErrorTextsAndCodes) {
  // The code must match exactly, while the message need only occur somewhere in the error text.
  struct Case {
    const char* text;
    std::int32_t code;
    const char* message;
  };
  const std::int32_t kText = result::UnknownErrorCode;
  // The IN error in a HAVING clause is asked for with NOREDUCE and with nine values, because a
  // shorter list could be rewritten into comparisons before the check sees it. 9223372036854775807
  // is the greatest signed 64-bit integer, so adding a positive ID overflows. The last two cases
  // belong together: after USING (S) the plain ID could be A's or B's and is refused, while A.ID
  // resolves, and the insert gets as far as the unique index.
  const Case cases[] = {
      {"VALUES (1, 2)", kText, "Not yet implemented"},
      {"SELECT SYSTEM_USER FROM T", kText, "SYSTEM_USER is not supported at this time"},
      {"SELECT G FROM T GROUP BY G HAVING G BETWEEN 1 AND 2", kText, "BETWEEN not supported in a HAVING clause"},
      {"SELECT S FROM T GROUP BY S HAVING S LIKE 'a%'", kText, "LIKE not supported in a HAVING clause"},
      {"NOREDUCE SELECT G FROM T GROUP BY G HAVING G IN (1, 2)", kText, "IN not supported in a HAVING clause"},
      {"SELECT G FROM T GROUP BY G HAVING G IN (1, 2, 3, 4, 5, 6, 7, 8, 9)", kText, "IN not supported in a HAVING clause"},
      {"SELECT G FROM T GROUP BY G HAVING EXISTS (SELECT ID FROM T)", kText, "EXISTS not supported in a HAVING clause"},
      {"SELECT G FROM T GROUP BY G HAVING UNIQUE (SELECT ID FROM T)", kText, "UNIQUE not supported in a HAVING clause"},
      {"SELECT G FROM T GROUP BY G HAVING G MATCH (SELECT ID FROM T)", kText, "MATCH not supported in a HAVING clause"},
      {"SELECT Q FROM T", kText, "Unknown field: Q"},
      {"SELECT Z.ID FROM T", kText, "Table not resolved: Z"},
      {"SELECT T.Q FROM T", kText, "No node could resolve the field T.Q"},
      {"SELECT * FROM OTHER.T", kText, "The referenced database name OTHER does not match the current database, DB1."},
      {"SELECT ID FROM T ORDER BY G", kText, "Unknown column specified in ORDER BY clause: G"},
      {"SELECT ID FROM T ORDER BY 2", kText, "Unknown column specified in ORDER BY clause: 2"},
      {"SELECT ID, COUNT(*) FROM T GROUP BY G", kText, "Non-aggregate column \"ID\" must appear in GROUP BY"},
      {"SELECT COUNT(*), G FROM T GROUP BY G", kText,
       "Non-aggregate column \"G\" must appear before aggregate columns in the selection list."},
      {"SELECT SUM(S) FROM T", kText, "The SUM aggregate function requires a numeric field."},
      {"SELECT AVG(D) FROM T", kText, "The AVG aggregate function requires a numeric field."},
      {"SELECT G FROM T GROUP BY G HAVING COUNT(*) > 1", kText, "Expression in HAVING clause doesn't match any columns"},
      {"SELECT G FROM T GROUP BY G HAVING N > 1", kText, "Expression in HAVING clause doesn't match any columns"},
      {"INSERT INTO T (ID, G) VALUES (1)", kText,
       "The number of columns in the source clause must match the number of columns in the INSERT statement."},
      {"INSERT INTO T (ID) SELECT S FROM T", kText,
       "The type for source column 1 (column name \"S\") is incompatible with the type for target column 1 (column "
       "name \"ID\")"},
      {"INSERT INTO T (Q) VALUES (1)", kText, "Unknown field: Q"},
      {"SELECT S + 1 FROM T", kText, "Operator/operand mismatch"},
      {"SELECT ID FROM T WHERE S = 1", kText, "Type mismatch"},
      {"SELECT ID FROM T WHERE N LIKE 'a'", kText, "The LIKE operator may not be applied to kvtInt32 fields"},
      {"SELECT DATE '2020-13-01' FROM T", kText, "Syntax error in date literal"},
      {"SELECT TIME '25:00:00' FROM T", kText, "Syntax error in time literal"},
      {"SELECT TIMESTAMP '2020-01-01 x' FROM T", kText, "Syntax error in time stamp literal"},
      {"SELECT D + INTERVAL '1 2' YEAR TO MONTH FROM T", kText, "Syntax error in year-month interval literal: \"-\" expected"},
      {"SELECT D + INTERVAL '1-2' DAY TO HOUR FROM T", kText, "Syntax error in date-time interval literal: \" \" expected"},
      {"SELECT D + INTERVAL '1' HOUR TO MINUTE FROM T", kText, "Syntax error in date-time interval literal: \":\" expected"},
      {"SELECT ID / 0 FROM T", kText, "Division by zero"},
      {"SELECT 9223372036854775807 + ID FROM T", kText, "Integer overflow"},
      {"SELECT ID FROM T WHERE S LIKE 'a' ESCAPE 'xy'", kText, "The ESCAPE character must be exactly one character"},
      {"SELECT ID FROM T WHERE LOG(N - 100) > 0", kText, "Argument out of range for LOG"},
      {"SELECT * FROM NOSUCH", result::TableDoesNotExist, "Unable to open table: NOSUCH"},
      // Joins, derived tables and sub-queries.
      {"SELECT * FROM T A UNION JOIN T B", kText, "UNION JOIN is not currently supported by Korvid SQL"},
      {"SELECT * FROM T A NATURAL UNION JOIN T B ON A.ID = B.ID", kText, "UNION JOIN is not currently supported"},
      {"SELECT * FROM T A NATURAL JOIN T B ON A.ID = B.ID", kText, "NATURAL joins do not accept an ON clause"},
      {"SELECT * FROM T A NATURAL LEFT JOIN T B USING (ID)", kText, "NATURAL joins do not accept a USING clause"},
      {"SELECT * FROM T A JOIN T B", kText, "The join must have either an ON or a USING clause"},
      {"SELECT * FROM T A FULL JOIN T B", kText, "The join must have either an ON or a USING clause"},
      {"SELECT * FROM T A JOIN T B USING (Q)", kText, "Field Q does not exist in table A."},
      {"SELECT * FROM T A JOIN (SELECT ID AS Q FROM T) B USING (Q)", kText, "Field Q does not exist in table A."},
      {"SELECT * FROM T A JOIN (SELECT ID FROM T) B USING (G)", kText, "Field G does not exist in table B."},
      {"SELECT * FROM T, T", kText, "Duplicate alias definition: T"},
      {"SELECT * FROM T X JOIN T X ON X.ID = 1", kText, "Duplicate alias definition: X"},
      {"SELECT * FROM T A LEFT JOIN T B ON A.ID = B.ID, T B", kText, "Duplicate alias definition: B"},
      {"SELECT * FROM (SELECT ID FROM T) X, T X", kText, "Duplicate alias definition: X"},
      {"SELECT ID FROM T A, T B", kText, "Invalid field reference: ID"},
      {"SELECT * FROM T A JOIN T B ON ID = 1", kText, "Invalid field reference: ID"},
      {"SELECT X.ID FROM (SELECT ID FROM T) Y", kText, "Table not resolved: X"},
      {"SELECT Y.G FROM (SELECT ID FROM T) Y", kText, "No node could resolve the field Y.G"},
      {"SELECT * FROM (SELECT ID, G FROM T) X (A)", kText, "The column list of X names 1 columns, but its table expression gives 2"},
      {"SELECT (SELECT ID, G FROM T) FROM T", kText, "Sub-query was expected to have exactly one column"},
      {"SELECT ID FROM T WHERE ID IN (SELECT ID, G FROM T)", kText, "Sub-query was expected to have exactly one column"},
      {"SELECT ID FROM T WHERE ID > ALL (SELECT * FROM T)", kText, "Sub-query was expected to have exactly one column"},
      {"SELECT ID FROM T WHERE ID MATCH (SELECT ID, G FROM T)", kText, "Sub-query was expected to have exactly one column"},
      {"SELECT (SELECT ID FROM T) FROM T", kText, "A sub-query used as a value gave more than one row"},
      {"SELECT ID FROM T WHERE ID = (SELECT G FROM T WHERE G IS NOT NULL)", kText,
       "A sub-query used as a value gave more than one row"},
      {"SELECT ID FROM T WHERE EXISTS (SELECT * FROM T U WHERE U.Q = T.ID)", kText, "No node could resolve the field U.Q"},
      {"SELECT ID FROM T WHERE EXISTS (SELECT * FROM U)", result::TableDoesNotExist, "Unable to open table: U"},
      {"SELECT * FROM (VALUES (1, 2)) V (A, B) WHERE A = C", kText, "Unknown field: C"},
      {"INSERT INTO T (ID) SELECT ID FROM T A JOIN T B USING (S)", kText, "Invalid field reference: ID"},
      {"INSERT INTO T (ID) SELECT A.ID FROM T A JOIN T B USING (S)", result::KeyViolation, ""},
  };
  for (const Case& c : cases) {
    SqlResult r = Run(c.text);
    EXPECT_EQ(r.code, c.code) << c.text << "\n" << r.error;
    // Looking for a part lets a case give just the start of a long message, as the second UNION
    // JOIN case does.
    EXPECT_NE(r.error.find(c.message), std::string::npos) << c.text << "\ngot: " << r.error;
  }
  // This covers the INSERT cases too, including the one that fails only at the key check, after
  // the statement has begun to run.
  EXPECT_EQ(Count(), 60u) << "no statement changed anything";
}

TEST_F(SqlStatementTest, ASyntaxErrorAnswersTheListing) {
  const std::uint32_t statement = Alloc();
  std::vector<std::byte> reply;
  ASSERT_EQ(Prepare(statement, "SELECT ID\nFROM T WHERE", &reply), result::UnknownErrorCode);
  // The error reply is a 32-bit length followed by that many characters, with no closing zero.
  // Length + 4 therefore has to be exactly the size of the reply.
  std::uint32_t length = 0;
  ASSERT_GE(reply.size(), 4u);
  std::memcpy(&length, reply.data(), 4);
  ASSERT_EQ(length + 4, reply.size());
  const std::string listing(reinterpret_cast<const char*>(reply.data() + 4), length);
  // The caret marks the place where a condition was expected, which is the end of the text. The
  // line prefix takes 7 characters and "FROM T WHERE" 12, so 19 characters stand before the caret.
  EXPECT_EQ(listing,
            "    1  SELECT ID\n    2  FROM T WHERE\n*****              ^ invalid CondPrimary\n\n    1 error\n");
  // Executing it is refused; a new parse makes it usable.
  EXPECT_EQ(Exec(statement).code, result::UnknownErrorCode);
  // The same handle is used again: a failed parse spoils the text it holds, not the statement.
  ASSERT_EQ(Prepare(statement, "SELECT COUNT(*) FROM T"), result::Success);
  EXPECT_EQ(Exec(statement).Texts(), (std::vector<std::string>{"60"}));
  // Direct execution answers the same listing.
  reply.clear();
  EXPECT_EQ(engine.SQLExecDirect(caller, db, 0, 0, "SELECT FROM", reply), result::UnknownErrorCode);
  // The string is built from the whole reply, length bytes included, so only the error mark is
  // searched for.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(reply.data()), reply.size()).find("*****"), std::string::npos);
}

// The reply to an execution has no version field of its own. A client reads it by the layout of
// the version it signed on with, so a changed byte here breaks clients in use.
TEST_F(SqlStatementTest, ReplyBytesFollowTheClientsVersion) {
  const std::uint32_t statement = Alloc();
  ASSERT_EQ(Prepare(statement, "SELECT ID FROM T WHERE ID <= 3"), result::Success);
  SqlResult r = Exec(statement);  // version 41300: live flag and count
  ASSERT_EQ(r.code, result::Success);
  EXPECT_EQ(r.recordCount, 3u);
  ASSERT_EQ(Prepare(statement, "DELETE FROM T WHERE ID <= 2"), result::Success);
  std::vector<std::byte> reply;
  ASSERT_EQ(engine.SQLExec(caller, statement, 0, reply), result::Success);
  // Three 32-bit numbers, low byte first. The first is where a query's cursor id would stand and
  // is 0 because a DELETE gives no result set; the other two are both 2, for the rows with ID 1
  // and 2.
  const std::vector<std::byte> write = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{2},
                                        std::byte{0}, std::byte{0}, std::byte{0}, std::byte{2}, std::byte{0},
                                        std::byte{0}, std::byte{0}};
  EXPECT_EQ(reply, write) << "0, the affected count, the record count";

  // A client older than 21000 gets four zero bytes after the dictionary.
  std::uint32_t old = 0, hash = 0;
  // 20500 is below the limit of 21000, so this client is answered in the older layout.
  ASSERT_EQ(engine.ClientAddWithVersion("old", "OLD", 0, 20500, old, hash), result::Success);
  const TkvCaller oldCaller = TkvCaller::Client(old);
  std::uint32_t oldDb = 0;
  ASSERT_EQ(engine.DatabaseOpen(oldCaller, old, "DB1", kOpenReadWrite, kShareShared, 0, oldDb), result::Success);
  std::uint32_t oldStatement = 0;
  ASSERT_EQ(engine.SQLAlloc(oldCaller, oldDb, 0, oldStatement), result::Success);
  reply.clear();
  ASSERT_EQ(engine.SQLPrepare(oldCaller, oldStatement, "SELECT ID FROM T WHERE ID = 5", reply), result::Success);
  ASSERT_EQ(engine.SQLExec(oldCaller, oldStatement, 1, reply), result::Success);
  std::uint32_t cursor = 0;
  // For a query the reply starts with the cursor id, and the dictionary of the result follows it.
  std::memcpy(&cursor, reply.data(), 4);
  ASSERT_NE(cursor, 0u);
  TkvDataDictionary layout;
  // Takes what lies between the 4 bytes of the cursor id and the 4 closing bytes, hence the size
  // less 8.
  LoadDictionary(layout, std::span(reply).subspan(4, reply.size() - 8));
  EXPECT_EQ(layout.FieldCount(), 1);
  EXPECT_EQ(std::vector<std::byte>(reply.end() - 4, reply.end()), std::vector<std::byte>(4, std::byte{0}));
  // The cursor is the old client's own.
  EXPECT_EQ(engine.SetToBegin(caller, cursor), result::UnknownCursorId);
  // The same id works for its owner, so the refusal just before came from who asked and not from a
  // dead cursor.
  EXPECT_EQ(engine.SetToBegin(oldCaller, cursor), result::Success);
}

// One correct block is set and its result kept. Then damaged copies of it are sent, each wrong in
// one place, and the statement must still give the first result at the end.
TEST_F(SqlStatementTest, ParameterBlocksAreCheckedWholeBeforeAnythingChanges) {
  const std::uint32_t statement = Alloc();
  std::vector<std::byte> reply;
  ASSERT_EQ(Prepare(statement, "SELECT ID FROM T WHERE ID = ? OR S = ?"), result::Success);
  // Two marks without values stop the execution before any row is read.
  EXPECT_EQ(Exec(statement).error,
            "No parameter values specified for query. Verify the parameters listed in the TkvQuery.Params property "
            "matches the parameters specified in the TkvQuery.SQL property.");
  const TkvSqlParameter good[] = {IntParameter(1, 7), TextParameter(2, "zz")};
  std::vector<std::byte> block = WriteSqlParameterBlock(good);
  ASSERT_EQ(engine.SQLSetParams(caller, statement, 2, block, reply), result::Success);
  const std::vector<std::string> before = Exec(statement).Texts();
  // An empty result would make the comparison at the end pass without proving anything.
  ASSERT_FALSE(before.empty());

  // The count is what the caller claims to send and travels apart from the block, so the two can
  // disagree.
  struct Bad {
    const char* what;
    std::uint16_t count;
    std::vector<std::byte> block;
  };
  std::vector<Bad> bad;
  // The block is sound in itself, but one value cannot fill two marks.
  bad.push_back({"fewer than the marks", 1, WriteSqlParameterBlock(std::span(good, 1))});
  // A description takes 39 bytes, as the index of the second one's number below shows. Two need
  // 78, so 50 bytes end in the middle of the second.
  bad.push_back({"descriptions cut", 2, std::vector<std::byte>(block.begin(), block.begin() + 50)});
  {
    std::vector<std::byte> b = block;
    // Parameter numbers start at 1. Byte 0 is the low byte of the first number, and clearing it
    // turns 1 into 0.
    b[0] = std::byte{0};  // number 0
    bad.push_back({"number 0", 2, b});
    b = block;
    b[39] = std::byte{1};  // the second one is number 1 again
    bad.push_back({"a number twice", 2, b});
    b = block;
    b[2] = std::byte{32};  // a name of 32 characters
    bad.push_back({"a long name", 2, b});
    b = block;
    // Byte 35 is the low byte of the first value's offset. 0xF0 is 240, far beyond the few bytes
    // of data that an integer and a two-letter text need.
    b[35] = std::byte{0xF0};  // an offset past the data
    bad.push_back({"an offset outside", 2, b});
    b = block;
    // The stated length stays as it was, so the text now reaches one byte past the end of the
    // block.
    b.pop_back();  // the text's last character is missing
    bad.push_back({"a text past the end", 2, b});
  }
  {
    // A text of this type ends at a zero byte, which must lie inside the value. Here the value is
    // just "ab", and a search for the zero would leave it.
    TkvSqlParameter open = TextParameter(2, "zz");
    open.fieldType = kvtNullString;
    open.value = {std::byte{'a'}, std::byte{'b'}};  // no terminating zero
    const TkvSqlParameter pair[] = {IntParameter(1, 7), open};
    bad.push_back({"an unterminated text", 2, WriteSqlParameterBlock(pair)});
  }
  for (const Bad& b : bad) {
    reply.clear();
    EXPECT_EQ(engine.SQLSetParams(caller, statement, b.count, b.block, reply), result::InvalidParameter) << b.what;
    // More than the 4 length bytes means that the refusal also carries a message.
    EXPECT_GT(reply.size(), 4u) << b.what;
  }
  // This block is well formed and only its type is not supported, which is why the code differs
  // from that of the damaged blocks and the message gives the type's number.
  TkvSqlParameter blob = IntParameter(2, 0);
  blob.fieldType = kvtBLOB;
  const TkvSqlParameter withBlob[] = {IntParameter(1, 7), blob};
  reply.clear();
  EXPECT_EQ(engine.SQLSetParams(caller, statement, 2, WriteSqlParameterBlock(withBlob), reply),
            result::UnknownErrorCode);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(reply.data()), reply.size()).find("Unsupported parameter type: 18"),
            std::string::npos);
  // The values of the good block are still in force, after an execution and after all the
  // refusals.
  EXPECT_EQ(Exec(statement).Texts(), before) << "a refused block changes no parameter";

  ASSERT_EQ(Prepare(statement, "SELECT ID FROM T"), result::Success);
  reply.clear();
  // The block that was accepted before is refused now, because the newly prepared text has no
  // marks. What a statement accepts follows from its current text.
  EXPECT_EQ(engine.SQLSetParams(caller, statement, 2, block, reply), result::UnknownErrorCode);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(reply.data()), reply.size())
                .find("Error: Attempt to set parameter on non-parameterized query"),
            std::string::npos);
}

TEST_F(SqlStatementTest, ParametersTakeTheirValuesTypes) {
  const std::uint32_t statement = Alloc();
  ASSERT_EQ(Prepare(statement, "SELECT ID, ? + 1, ? FROM T WHERE ID = ?"), result::Success);
  TkvSqlParameter word = IntParameter(1, 41);
  word.fieldType = kvtWord32;  // an unsigned 32-bit value is taken as a floating value
  // The null flag decides, and the 0 given as the value does not show up in the result.
  TkvSqlParameter none = IntParameter(2, 0);
  none.isNull = true;
  // Numbers follow the marks from left to right: 41 goes into "? + 1", the null into the second
  // "?", and 9 into the WHERE clause. That gives the one row 9|42|NULL.
  const TkvSqlParameter params[] = {word, none, IntParameter(3, 9)};
  std::vector<std::byte> reply;
  ASSERT_EQ(engine.SQLSetParams(caller, statement, 3, WriteSqlParameterBlock(params), reply), result::Success);
  SqlResult r = Exec(statement);
  ASSERT_EQ(r.code, result::Success) << r.error;
  EXPECT_EQ(r.Texts(), (std::vector<std::string>{"9|42|NULL"}));
  // Column 1, counted from 0, is "? + 1". It is floating because its parameter is, although the
  // text 42 does not show it.
  EXPECT_EQ(r.layout.FieldTypeOf(1), kvtDouble);
}

// A handle counts only together with the client that allocated it. The second client sends a
// correct handle to each operation and is turned away.
TEST_F(SqlStatementTest, StatementsResolveAmongTheCallersOwn) {
  const std::uint32_t statement = Alloc();
  ASSERT_EQ(Prepare(statement, "SELECT ID FROM T"), result::Success);
  const std::uint32_t other = AddClient(engine);
  const TkvCaller otherCaller = TkvCaller::Client(other);
  std::vector<std::byte> reply;
  // The answer is the same as for the handle 0x7FFF below, so the other client cannot tell from it
  // whether the statement exists.
  EXPECT_EQ(engine.SQLPrepare(otherCaller, statement, "DELETE FROM T", reply), result::InvalidHandle);
  EXPECT_EQ(engine.SQLExec(otherCaller, statement, 0, reply), result::InvalidHandle);
  EXPECT_EQ(engine.SQLSetParams(otherCaller, statement, 0, {}, reply), result::InvalidHandle);
  EXPECT_EQ(engine.SQLFree(otherCaller, statement), result::InvalidHandle);
  EXPECT_EQ(engine.SQLExec(caller, 0x7FFF, 0, reply), result::InvalidHandle);
  std::uint32_t stolen = 0;
  // The database is checked by owner as well, and a statement cannot be allocated on another
  // client's open database.
  EXPECT_EQ(engine.SQLAlloc(otherCaller, db, 0, stolen), result::UnknownDatabaseId);
  // All 60 rows come back, so the refused calls neither put the DELETE in place of the text nor
  // freed the statement.
  EXPECT_EQ(Exec(statement).rows.size(), 60u);
  ASSERT_EQ(engine.SQLFree(caller, statement), result::Success);
  EXPECT_EQ(engine.SQLExec(caller, statement, 0, reply), result::InvalidHandle);
}

TEST_F(SqlStatementTest, OneStatementFromTwoThreadsRunsOneCallAtATime) {
  const std::uint32_t statement = Alloc();
  ASSERT_EQ(Prepare(statement, "SELECT G, COUNT(*) FROM T GROUP BY G"), result::Success);
  // Taken before the threads start, this gives the number of groups that each later run must find
  // again.
  const std::vector<std::string> expected = Exec(statement).Texts();
  std::atomic<int> good{0};
  auto work = [&] {
    for (int i = 0; i < 15; ++i) {
      std::vector<std::byte> reply;
      // A failed run is not retried. It stays uncounted and is missed in the total at the end,
      // which avoids test assertions inside the threads.
      if (engine.SQLExec(caller, statement, 0, reply) != result::Success) continue;
      std::uint32_t cursor = 0;
      std::memcpy(&cursor, reply.data(), 4);
      std::uint32_t count = 0;
      // A result mixed from two overlapping runs would be likely to show a different number of
      // rows than there are groups.
      if (engine.GetTableRecCount(caller, cursor, count) == result::Success && count == expected.size()) ++good;
      // Each run opens a cursor of its own, and closing it keeps the thirty results from piling
      // up.
      engine.CursorClose(caller, cursor);
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  // Two threads with 15 runs each: a single failed or wrong run brings the total below 30.
  EXPECT_EQ(good.load(), 30);
}

TEST_F(SqlStatementTest, FreeDuringARunClosesTheStatementWhenTheRunEnds) {
  // With 20000 rows to group and sort, the run should last long enough for the free to come in the
  // middle of it.
  Seed(SeedRows(20000, 4), "BIG");
  // The long time-out keeps the run from ending by its own limit, which would hide what the free
  // does.
  const std::uint32_t statement = Alloc(60000);
  ASSERT_EQ(Prepare(statement, "SELECT S, A, COUNT(*), SUM(N) FROM BIG GROUP BY S, A ORDER BY 3 DESC"), result::Success);
  std::atomic<std::int32_t> code{-1};
  // The cursor is closed in the thread because only the reply there holds its id.
  std::thread run([&] {
    std::vector<std::byte> reply;
    code = engine.SQLExec(caller, statement, 0, reply);
    if (code == result::Success) {
      std::uint32_t cursor = 0;
      std::memcpy(&cursor, reply.data(), 4);
      engine.CursorClose(caller, cursor);
    }
  });
  // Waits for the run to begin, looking again after each millisecond and giving up after 2000
  // tries, so the test goes on even if the run was over before it was seen.
  for (int i = 0; i < 2000 && !sql.IsRunning(statement); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Asked again after the loop, since the loop also ends when its tries are used up. The answer
  // decides at the end whether the test met the case it is for.
  const bool caught = sql.IsRunning(statement);
  EXPECT_EQ(engine.SQLFree(caller, statement), result::Success);
  std::vector<std::byte> reply;
  // The handle is dead for new calls from the moment of the free, even if the run that still uses
  // the statement has not finished.
  EXPECT_EQ(engine.SQLPrepare(caller, statement, "SELECT ID FROM T", reply), result::InvalidHandle)
      << "a statement being freed takes no new work";
  // Code and the statement count are final only once the thread has ended.
  run.join();
  EXPECT_EQ(code.load(), result::Success) << "the run it was freed in finishes";
  // Nobody frees the statement a second time, so the end of the run must have removed it.
  EXPECT_EQ(sql.StatementCount(), 0u);
  // The checks above hold on both paths and have been made by now. The skip reports that the free
  // did not fall into a run this time.
  if (!caught) GTEST_SKIP() << "the run ended before the free; the free took the idle path";
}

TEST_F(SqlStatementTest, AReadOnlyUserChangesNothing) {
  TkvSecurityMonitor monitor{[] { return true; }};
  // The monitor is a local of this test while the engine belongs to the fixture, so it is taken
  // off again further down, before it goes out of scope.
  monitor.SetServerEngine(&engine);
  engine.secure = true;
  // The account has the Read right and no other.
  engine.users.push_back({"READER", "", "", 1, user_rights::Read});
  std::uint32_t reader = 0, hash = 0;
  ASSERT_EQ(engine.ClientAdd("r", "READER", 0, reader, hash), result::Success);
  const TkvCaller readerCaller = TkvCaller::Client(reader);
  std::uint32_t readerDb = 0;
  // Opening the database for reading and writing is allowed even to this user; the rights are
  // checked when a statement runs.
  ASSERT_EQ(engine.DatabaseOpen(readerCaller, reader, "DB1", kOpenReadWrite, kShareShared, 0, readerDb),
            result::Success);
  std::vector<std::byte> reply;
  EXPECT_EQ(engine.SQLExecDirect(readerCaller, readerDb, 0, 0, "SELECT COUNT(*) FROM T", reply), result::Success);
  std::uint32_t cursor = 0;
  std::memcpy(&cursor, reply.data(), 4);
  EXPECT_EQ(engine.CursorClose(readerCaller, cursor), result::Success);
  // One statement of each writing kind, because the three change the table in different ways and
  // none may miss the check.
  for (const char* write : {"INSERT INTO T (ID) VALUES (999)", "UPDATE T SET N = 1", "DELETE FROM T"}) {
    reply.clear();
    EXPECT_EQ(engine.SQLExecDirect(readerCaller, readerDb, 0, 0, write, reply), result::InsufficientRights) << write;
  }
  // The monitor comes off and security is switched off before the fixture's own client counts the
  // rows.
  monitor.SetServerEngine(nullptr);
  engine.secure = false;
  EXPECT_EQ(Count(), 60u);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM T WHERE N = 1 AND ID > 0").size(), 1u);
}

TEST_F(SqlStatementTest, TheConfigurationTablesStayClosedUnderAnySpelling) {
  // The alias makes the server's home directory open like any other database, which is the way a
  // client could try to reach these tables.
  Alias("CFG", Home());
  const std::uint32_t cfg = Open("CFG");
  // Names in capitals, small and mixed letters, and one with the database in front, spread over
  // reads, a delete and an insert. Comparing the name with regard to case, or before the qualifier
  // is split off, would let one of them through.
  for (const char* text : {"SELECT * FROM KVSUSER", "SELECT COUNT(*) FROM kvsuser", "SELECT * FROM KvsAlias",
                           "DELETE FROM KVSINFO", "INSERT INTO KVSINDEX (X) VALUES (1)", "SELECT * FROM CFG.KVSUSER"}) {
    std::vector<std::byte> reply;
    EXPECT_EQ(engine.SQLExecDirect(caller, cfg, 0, 0, text, reply), result::InsufficientRights) << text;
  }
}

TEST_F(SqlStatementTest, TheTraceShowsEachRewritingInOneWrite) {
  const std::string path = Home() + "/kvtrlog.txt";
  engine.SetSqlTraceFile(path);
  // The statement gives the rewriter two things to work on, a list that is short enough to expand
  // and an OR inside an AND.
  ASSERT_EQ(Run("SELECT ID FROM T WHERE G IN (1, 2, 3, 4, 5, 6, 7, 8) AND (N > 0 OR X > 0)").code, result::Success);
  const std::string trace = ReadFile(path);
  // A backward search that starts at 0 can match only at 0, so this asks whether the trace begins
  // with the text.
  EXPECT_EQ(trace.rfind("\nTransforming SELECT ID FROM T WHERE G IN (1, 2, 3, 4, 5, 6, 7, 8) AND (N > 0 OR X > 0) started at :", 0), 0u)
      << trace;
  // The OR is multiplied out first: (N > 0 OR X > 0) AND G IN (...) becomes one term for N and one
  // for X, each with its own copy of the list. The list is still whole in this form, as a form is
  // written after each rewriting and not just at the end.
  EXPECT_NE(trace.find("new form:SELECT ID FROM T WHERE N > 0 AND G IN (1, 2, 3, 4, 5, 6, 7, 8) OR X > 0 AND G IN"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("\nended at :"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask takes off the file type bits. Only the owner may read the trace, because it holds
  // statements with the values written in them.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // NOREDUCE neither rewrites nor traces.
  ASSERT_EQ(Run("NOREDUCE SELECT ID FROM T WHERE (G = 1 OR G = 2) AND N > 0").code, result::Success);
  // Without NOREDUCE this statement would have an OR to multiply out, so an unchanged file shows
  // that the rewriter was passed over.
  EXPECT_EQ(ReadFile(path), trace);
  // A link in the trace file's place is not followed.
  std::filesystem::remove(path);
  const std::string target = Home() + "/elsewhere.txt";
  // The temporary stream closes at the end of this line, so the text is on disk before the link to
  // it is made.
  std::ofstream(target) << "kept";
  std::filesystem::create_symlink(target, path);
  // The query succeeds although its trace cannot be written. A trace failure goes to the log, as
  // checked below, and does not reach the client.
  ASSERT_EQ(Run("SELECT ID FROM T WHERE G IN (1, 2)").code, result::Success);
  EXPECT_EQ(ReadFile(target), "kept");
  EXPECT_TRUE(log.Contains("SQL trace"));
  // An empty setting writes no trace.
  std::filesystem::remove(path);
  engine.SetSqlTraceFile("");
  ASSERT_EQ(Run("SELECT ID FROM T WHERE G IN (1, 2)").code, result::Success);
  // The link was removed just before, so anything found here would come from the last statement.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SqlStatementTest, TheInListRewriteStopsAtEightValues) {
  const std::string path = Home() + "/trace.txt";
  engine.SetSqlTraceFile(path);
  // Eight values are the longest list that is still turned into comparisons joined by OR; one more
  // and the list stays as it is.
  const std::string eight = "SELECT ID FROM T WHERE G IN (0, 1, 2, 3, 4, 5, 6, 7)";
  const std::string nine = "SELECT ID FROM T WHERE G IN (0, 1, 2, 3, 4, 5, 6, 7, 8)";
  ASSERT_EQ(Run(eight).code, result::Success);
  EXPECT_NE(ReadFile(path).find("new form:SELECT ID FROM T WHERE G = 0 OR G = 1 OR G = 2"), std::string::npos);
  // Starting from no file means that the next search sees only what the nine-value statement
  // wrote.
  std::filesystem::remove(path);
  ASSERT_EQ(Run(nine).code, result::Success);
  EXPECT_EQ(ReadFile(path).find("new form:"), std::string::npos) << ReadFile(path);
  // Checks the rows and not just the form. The three queries split T into G from 0 to 7, G equal
  // to 8 or null, and G above 8, so each row is counted once and the sum is 60. Null needs its own
  // condition because no comparison with it is true.
  EXPECT_EQ(Rows(eight).size() + Rows("SELECT ID FROM T WHERE G = 8 OR G IS NULL").size() +
                Rows("SELECT ID FROM T WHERE G > 8").size(),
            60u);
}

TEST_F(SqlStatementTest, CurrentTimeIsTakenOncePerExecution) {
  // Many rows give the clock time to move during the run; with a few, a time read anew for each
  // row could pass unseen.
  Seed(SeedRows(5000, 6), "BIG");
  SqlResult r = Run("SELECT CURRENT_TIMESTAMP, CURRENT_DATE, CURRENT_TIME, CURRENT_USER FROM BIG");
  ASSERT_EQ(r.code, result::Success) << r.error;
  ASSERT_EQ(r.rows.size(), 5000u);
  // Each row is compared with the first. The fatal form stops at the first difference instead of
  // reporting thousands.
  for (const auto& row : r.rows) {
    ASSERT_EQ(row[0].number, r.rows[0][0].number);
    ASSERT_EQ(row[1].integer, r.rows[0][1].integer);
    ASSERT_EQ(row[2].integer, r.rows[0][2].integer);
  }
  EXPECT_EQ(r.layout.FieldTypeOf(0), kvtDateTime);
  EXPECT_EQ(r.layout.FieldTypeOf(1), kvtStDate);
  EXPECT_EQ(r.layout.FieldTypeOf(2), kvtStTime);
  EXPECT_EQ(r.rows[0][3].text, "user") << "the client's user id";
}

// ---- The faults this build mends -------------------------------------------

TEST_F(SqlStatementTest, ExecuteRunsUnderTheStatementsOwnTimeOut) {
  Seed(SeedRows(30000, 5), "BIG");
  const std::uint32_t quick = Alloc(1);
  // The condition mixes three columns, so it has to be worked out row by row and the run cannot
  // finish early.
  ASSERT_EQ(Prepare(quick, "SELECT ID FROM BIG WHERE N + G > X"), result::Success);
  EXPECT_EQ(Exec(quick).code, result::TimeAllottedExceeded);
  const std::uint32_t patient = Alloc(120000);
  // Text and table are the same as before and only the limit given to Alloc differs, so the limit
  // alone explains the two outcomes.
  ASSERT_EQ(Prepare(patient, "SELECT ID FROM BIG WHERE N + G > X"), result::Success);
  EXPECT_EQ(Exec(patient).code, result::Success);
}

TEST_F(SqlStatementTest, AResultSurvivesTheClientsRollback) {
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  // The second argument leaves the cursor open, as it is needed again after the rollback.
  SqlResult r = Run("SELECT ID FROM T WHERE G = 1", true);
  ASSERT_EQ(r.code, result::Success);
  // Deletes the very rows the open result was made from, inside the same transaction.
  ASSERT_EQ(Run("DELETE FROM T WHERE G = 1").code, result::Success);
  ASSERT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
  std::uint32_t count = 0;
  // The cursor must still be valid and its rows still there, so the result cannot be part of what
  // the rollback undoes.
  ASSERT_EQ(engine.GetTableRecCount(caller, r.cursor, count), result::Success);
  EXPECT_EQ(count, r.rows.size());
  // Rules out that the two counts agree only because both are 0.
  EXPECT_GT(count, 0u);
  EXPECT_EQ(Count(), 60u) << "the delete went with the rollback";
}

TEST_F(SqlStatementTest, AFailingStatementUndoesOnlyItsOwnLevel) {
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  // The work of this earlier statement, in the same transaction, is what the later failure must
  // leave alone.
  ASSERT_EQ(Run("UPDATE T SET N = 0 WHERE ID = 1").code, result::Success);
  // A duplicate ID in the unique index fails the insert half-way.
  SqlResult r = Run("INSERT INTO T (ID) SELECT ID + 50 FROM T");
  // ID + 50 lands on IDs that T already holds, and the unique index refuses them.
  EXPECT_EQ(r.code, result::KeyViolation);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(Count(), 60u) << "nothing of the failed insert stays";
  EXPECT_EQ(Rows("SELECT N FROM T WHERE ID = 1"), (std::vector<std::string>{"0"})) << "the earlier statement stays";
  // The commit succeeds, so the failed statement ended only its own inner level and left the
  // client's transaction open and usable.
  ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  EXPECT_EQ(Rows("SELECT N FROM T WHERE ID = 1"), (std::vector<std::string>{"0"}));
}

TEST_F(SqlStatementTest, UpdateChangesEachQualifyingRowOnce) {
  const std::vector<std::string> before = Rows("SELECT ID, G FROM T WHERE G > 0 ORDER BY ID");
  // A raised row still meets G > 0. If the update came upon its own changed rows, it would raise
  // them again, so the set of rows has to be fixed independently of the changes.
  SqlResult r = Run("UPDATE T SET G = G + 1 WHERE G > 0");
  ASSERT_EQ(r.code, result::Success) << r.error;
  EXPECT_EQ(r.affected, before.size());
  // Works back from the result. A changed row had G of at least 1 and now has at least 2, so G > 1
  // finds exactly these rows and G - 1 must give the old value. A row raised twice would come out
  // one too high.
  const std::vector<std::string> after = Rows("SELECT ID, G - 1 FROM T WHERE G > 1 ORDER BY ID");
  EXPECT_EQ(after, before);
}

TEST_F(SqlStatementTest, AnInsertRefusedByAnExclusiveHolderNamesTheLock) {
  const std::uint32_t other = AddClient(engine);
  const TkvCaller otherCaller = TkvCaller::Client(other);
  std::uint32_t otherDb = 0;
  ASSERT_EQ(engine.DatabaseOpen(otherCaller, other, "DB1", kOpenReadWrite, kShareShared, 0, otherDb), result::Success);
  std::uint32_t held = 0;
  std::vector<std::byte> dictionary;
  std::uint32_t index = 0;
  // The other client holds T open for itself alone until its cursor is closed below.
  ASSERT_EQ(engine.OpenTable(otherCaller, otherDb, "T", "", 0, kOpenReadWrite, kShareExclusive, 0, held, dictionary,
                             index),
            result::Success);
  // A short time-out, so the wait for the lock ends soon and the test does not hang on the holder.
  const std::uint32_t statement = Alloc(300);
  ASSERT_EQ(Prepare(statement, "INSERT INTO T (ID) VALUES (1000)"), result::Success);
  SqlResult r = Exec(statement);
  EXPECT_EQ(r.code, result::RecordLocked);
  // The text names the kind of lock and the table, which tells the user what is in the way. The
  // place for the file is blank here.
  EXPECT_EQ(r.error, "A lock request (type Exclusive, table T, file ) was rejected.");
  // Has to come before Count, which opens T itself and would run into the same exclusive hold.
  ASSERT_EQ(engine.CursorClose(otherCaller, held), result::Success);
  EXPECT_EQ(Count(), 60u);
}

TEST_F(SqlStatementTest, OrDistributionStopsBeforeSixtyFourTermsAndNeverUnderNot) {
  const std::string path = Home() + "/trace.txt";
  engine.SetSqlTraceFile(path);
  // Seven factors of two terms each would make 128 OR-terms.
  std::string condition;
  // Joins the factors with AND: the first is (N > -3 OR G = 0), the last (N > 3 OR G = 6). All the
  // terms differ, so none can be dropped as a repeat.
  for (int i = 0; i < 7; ++i) condition += std::string(i ? " AND " : "") + "(N > " + std::to_string(i - 3) + " OR G = " + std::to_string(i) + ")";
  const std::string text = "SELECT ID FROM T WHERE " + condition;
  const std::vector<std::string> reduced = Rows(text);
  // Rewriting must not change which rows qualify. Both lists are sorted because neither query has
  // an ORDER BY. The NOREDUCE run writes no trace, so the file still ends with the forms of the
  // first run.
  EXPECT_EQ(Sorted(reduced), Sorted(Rows("NOREDUCE " + text)));
  std::string trace = ReadFile(path);
  // A form is written for each step, and only the last one shows where the distribution stopped.
  const std::size_t last = trace.rfind("new form:");
  ASSERT_NE(last, std::string::npos);
  // "new form:" is 9 characters long; the form runs from there to the end of the line.
  const std::string form = trace.substr(last + 9, trace.find('\n', last) - last - 9);
  TKVSQL parser;
  // The traced form is SQL text, so the terms can be counted in its tree instead of by searching
  // for OR in the text.
  ASSERT_TRUE(parser.Parse(form)) << form;
  const std::size_t terms = parser.Statement()->tableExp->nonJoin->term->primary->select->where->terms.size();
  EXPECT_LE(terms, 64u) << form;
  // Each factor multiplied out doubles the number of terms. Five give 32 and six give 64, while
  // the seventh would pass the limit, so a result from 33 to 64 is accepted.
  EXPECT_GT(terms, 32u) << "distribution went on up to the limit";
  std::filesystem::remove(path);
  const std::string negated = "SELECT ID FROM T WHERE NOT (N > 0 OR G = 1) AND G < 5";
  // The other half of the rule is checked by rows as well: NOT (x OR y) must not be treated like a
  // plain OR factor, or different rows would come back.
  EXPECT_EQ(Sorted(Rows(negated)), Sorted(Rows("NOREDUCE " + negated)));
  EXPECT_EQ(ReadFile(path).find("new form:"), std::string::npos) << "a factor under NOT is not distributed";
}

TEST_F(SqlStatementTest, BlobFieldsWaitForTheBlobWork) {
  TkvDataDictionary layout(4096);
  layout.SetTableName("BL");
  layout.AddFileDesc("Blobs", "BLB", 4096, kFileBlob);
  layout.AddFieldDesc("ID", "", kvtInt32, 0, 0, false);
  layout.AddFieldDesc("M", "", kvtBLOBMemo, 0, 0, false);
  ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(layout), "BL"), result::Success);
  // The field is refused both when it is named and when the star brings it in.
  EXPECT_EQ(Run("SELECT M FROM BL").code, result::CapabilityNotSupported);
  EXPECT_EQ(Run("SELECT * FROM BL").code, result::CapabilityNotSupported);
  // Even setting the field to null is refused, with an error text that names the field instead of
  // the capability code that reading gives.
  SqlResult r = Run("UPDATE BL SET M = NULL");
  EXPECT_EQ(r.code, result::UnknownErrorCode);
  EXPECT_EQ(r.error, "Changing fields of this type is not currently supported through SQL: M");
  // The table can still be used as long as the blob field is left out. It has no rows, so the
  // right answer is an empty list.
  EXPECT_EQ(Rows("SELECT ID FROM BL"), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace tabulon::test
