// Databases: opening by alias and by path, the exclusive rules, read-only
// databases and servers, the confinement of client paths, free space, the
// table tests and list, and identifiers of other clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "database_test_util.h"
#include "engine/cursor.h"

namespace tabulon {
namespace {

using test::DatabaseFixture;

// On every binding of the program (see table_ops_test.cpp); the counts and
// switches of the engine itself are read and set on the local engine.
class DatabaseTest : public test::TkvBound<DatabaseFixture> {};

// Counts are read through server(), the local engine, while opens and closes go through the engine
// under test, so a binding that answers Success without reaching the local engine fails here.
TEST_P(DatabaseTest, OpenByAliasAndCloseGivesTheFolderBack) {
  Alias("DB1", Folder("db1"));
  const std::uint32_t db = Open("DB1");
  ASSERT_NE(db, 0u);
  EXPECT_EQ(server().DatabaseCount(), 1u);
  EXPECT_EQ(engine.DatabaseClose(caller, db), result::Success);
  EXPECT_EQ(server().DatabaseCount(), 0u);
  // A closed identifier is forgotten: the second close answers UnknownDatabaseId, not Success.
  EXPECT_EQ(engine.DatabaseClose(caller, db), result::UnknownDatabaseId);
  std::uint32_t id = 0;
  EXPECT_EQ(engine.DatabaseOpen(caller, client, "NOPE", kOpenReadWrite, kShareShared, 0, id),
            result::UnknownDatabase);
  // The alias is the registered one, so the refusal can only come from the open mode 7.
  EXPECT_EQ(engine.DatabaseOpen(caller, client, "DB1", 7, kShareShared, 0, id), result::InvalidParameter);
}

// Each row opens DB1 once as the first client, tries a second open as the row says, and closes
// what was opened, so no row sees databases left by the one before.
TEST_P(DatabaseTest, ExclusiveRulesFollowClientAndSession) {
  Alias("DB1", Folder("db1"));
  const std::uint32_t other = test::AddClient(engine);
  std::uint32_t secondSession = 0;
  ASSERT_EQ(engine.SessionAdd(caller, client, 0, secondSession), result::Success);  // the default one
  // This overwrites the identifier of the first session, so secondSession names the second one.
  // The first is found again below with SessionGetCurrent.
  ASSERT_EQ(engine.SessionAdd(caller, client, 0, secondSession), result::Success);

  struct Case {
    const char* what;
    std::uint8_t first;   // share mode of the database already open
    std::uint8_t second;  // share mode asked
    int who;              // 0 same session, 1 other session, 2 other client
    std::int32_t expected;
  };
  const Case cases[] = {
      {"exclusive, same session", kShareExclusive, kShareExclusive, 0, result::Success},
      {"exclusive, other session", kShareExclusive, kShareShared, 1, result::ExclusiveUseDenied},
      {"exclusive, other client", kShareExclusive, kShareShared, 2, result::ExclusiveUseDenied},
      {"shared then exclusive, other client", kShareShared, kShareExclusive, 2, result::ExclusiveUseDenied},
      {"shared then exclusive, other session", kShareShared, kShareExclusive, 1, result::ExclusiveUseDenied},
      {"shared, other client", kShareShared, kShareShared, 2, result::Success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint32_t first = 0;
    std::uint32_t defaultSession = 0;
    // Read before any switch, so that the row can put this session back after its second open.
    ASSERT_EQ(engine.SessionGetCurrent(caller, client, defaultSession), result::Success);
    ASSERT_EQ(engine.DatabaseOpen(caller, client, "DB1", kOpenReadWrite, c.first, 0, first), result::Success);
    std::uint32_t second = 0;
    std::int32_t code;
    if (c.who == 2) {
      // The other client must be its own caller: a caller that names a client other than itself
      // gets UnknownClientId, as IdentifiersOfAnotherClientAreUnknown shows, and the sharing rule
      // would not be reached.
      code = engine.DatabaseOpen(TkvCaller::Client(other), other, "DB1", kOpenReadWrite, c.second, 0, second);
    } else {
      if (c.who == 1) {
        // DatabaseOpen takes no session; the client's current one decides to which session the new
        // database belongs. Switching here is what makes the second open come from another
        // session.
        ASSERT_EQ(engine.SessionSetCurrent(caller, client, secondSession), result::Success);
      }
      code = engine.DatabaseOpen(caller, client, "DB1", kOpenReadWrite, c.second, 0, second);
      // Done before the result is checked, so the next row's first open is again made from the
      // default session, whatever this row gave.
      ASSERT_EQ(engine.SessionSetCurrent(caller, client, defaultSession), result::Success);
    }
    EXPECT_EQ(code, c.expected);
    if (code == result::Success) {
      // Even in the same session a second open gives a database of its own, with its own
      // identifier, which has to be closed separately.
      EXPECT_NE(second, first);
      const TkvCaller owner = c.who == 2 ? TkvCaller::Client(other) : caller;
      EXPECT_EQ(engine.DatabaseClose(owner, second), result::Success);
    }
    // An exclusive first database left open would deny the shared opens of the rows that follow.
    EXPECT_EQ(engine.DatabaseClose(caller, first), result::Success);
  }
}

TEST_P(DatabaseTest, ClientPathsAreCanonicalAndConfined) {
  const std::string inside = Folder("data/inside");
  test::TempDir outside;
  // The link itself lies below the home folder and only its target lies outside. Together with
  // goodlink, whose target is inside, it shows that the resolved path decides, not the spelling.
  std::filesystem::create_symlink(outside.path(), Home() + "/escape");
  std::filesystem::create_symlink(inside, Home() + "/goodlink");
  struct Case {
    std::string path;
    std::int32_t expected;
  };
  const Case cases[] = {
      {inside, result::Success},
      {Home() + "/data/../data/inside", result::Success},
      {"data/inside", result::Success},  // relative to the home folder
      {Home() + "/goodlink", result::Success},
      {"", result::AliasDirectoryMissing},
      {"/etc", result::AliasDirectoryMissing},
      {Home() + "/../..", result::AliasDirectoryMissing},
      {Home() + "/escape", result::AliasDirectoryMissing},  // a link out of the data roots
      {Home() + "/escape/sub", result::AliasDirectoryMissing},
      {Home() + "/" + std::string(230, 'x'), result::AliasDirectoryMissing},  // never cut
      {Home() + "/data/missing", result::AliasDirectoryMissing},
      {Home() + "/data/*", result::AliasDirectoryMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::uint32_t db = 0;
    EXPECT_EQ(engine.DatabaseOpenNoAlias(caller, client, c.path, kOpenReadWrite, kShareShared, 0, db), c.expected);
    // A refused open should leave db at 0. Testing db instead of the code also closes a database
    // that was opened against expectation.
    if (db != 0) {
      EXPECT_EQ(engine.DatabaseClose(caller, db), result::Success);
    }
  }
  // A folder outside the roots that an operator registered may be opened by
  // its path; the engine's own callers are not confined.
  Alias("OUT", outside.str());
  std::uint32_t db = 0;
  // The caller is still the confined client. An unregistered folder outside, such as /etc in the
  // rows above, was refused; here the alias OUT makes the difference.
  EXPECT_EQ(engine.DatabaseOpenNoAlias(caller, client, outside.str(), kOpenReadWrite, kShareShared, 0, db),
            result::Success);
  EXPECT_EQ(engine.DatabaseClose(caller, db), result::Success);
}

TEST_P(DatabaseTest, FreeSpaceIsReported) {
  Alias("DB1", Folder("db1"));
  const std::uint32_t db = Open("DB1");
  std::uint32_t kb = 0;
  EXPECT_EQ(engine.DatabaseGetFreespace(caller, db, kb), result::Success);
  // kb starts at 0, so a call that answers Success without filling it in fails here.
  EXPECT_GT(kb, 0u);
}

// SONGS.TXT is found because the extension is dropped before the lookup, whatever it is. Names
// that can't be a table's, such as a*b or x/SONGS, answer Success with false, where
// DatabaseTableList refuses a bad mask with an error.
TEST_P(DatabaseTest, TableExistsStripsTheExtensionAndChecksTheName) {
  Alias("DB1", Folder("db1"));
  const std::uint32_t db = Open("DB1");
  ASSERT_EQ(Build(db, "SONGS"), result::Success);
  const struct {
    const char* name;
    bool exists;
  } cases[] = {{"SONGS", true}, {"songs", true}, {"SONGS.KV2", true}, {"SONGS.TXT", true},
               {"OTHER", false}, {"a*b", false},   {"..", false},       {"x/SONGS", false},
               {"", false},      {"SO\nNGS", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected answer, so a call that leaves the flag untouched
    // fails in every row.
    bool exists = !c.exists;
    EXPECT_EQ(engine.DatabaseTableExists(caller, db, c.name, exists), result::Success);
    EXPECT_EQ(exists, c.exists);
  }
}

TEST_P(DatabaseTest, TableListAnswers48ByteEntries) {
  const std::string folder = Folder("db1");
  Alias("DB1", folder);
  const std::uint32_t db = Open("DB1");
  // The last argument puts ALPHA's index into a second file with the extension IDX. The list must
  // still hold two entries, one for each table and not one for each file.
  ASSERT_EQ(Build(db, "ALPHA", false, true), result::Success);
  ASSERT_EQ(Build(db, "BETA"), result::Success);
  std::filesystem::create_directory(folder + "/DIR.KV2");  // folders are skipped
  std::vector<std::byte> entries;
  ASSERT_EQ(engine.DatabaseTableList(caller, db, "", entries), result::Success);
  ASSERT_EQ(entries.size(), 2 * kTableListEntrySize);
  const std::byte* e = entries.data();
  // An entry starts with a length byte and the name, here 5 and then ALPHA. The extension has the
  // same form at offset 32, and three 4-byte numbers follow at 36, 40 and 44, which ends the entry
  // at 48.
  EXPECT_EQ(static_cast<int>(e[0]), 5);
  EXPECT_EQ(std::memcmp(e + 1, "ALPHA", 5), 0);
  EXPECT_EQ(static_cast<int>(e[32]), 3);
  EXPECT_EQ(std::memcmp(e + 33, "KV2", 3), 0);
  // The numbers are copied out because the buffer is plain bytes, with no promise of alignment for
  // a 32-bit read.
  std::uint32_t low = 0, high = 0, stamp = 0;
  std::memcpy(&low, e + 36, 4);
  std::memcpy(&high, e + 40, 4);
  std::memcpy(&stamp, e + 44, 4);
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // The shift binds tighter than the |, so low fills the lower half.
  EXPECT_EQ(static_cast<std::uint64_t>(high) << 32 | low, std::filesystem::file_size(folder + "/ALPHA.KV2"));
  // The top seven bits of a DOS date and time count years from 1980, so 40 stands for 2020.
  EXPECT_GE(stamp >> 25, 40u);  // a year after 2019 in the DOS date
  EXPECT_EQ(std::memcmp(entries.data() + kTableListEntrySize + 1, "BETA", 4), 0);

  // The lower-case mask finds BETA, so case doesn't matter. The size of one entry also shows that
  // the call replaces the contents of the vector, which held two, instead of appending.
  ASSERT_EQ(engine.DatabaseTableList(caller, db, "b*", entries), result::Success);
  EXPECT_EQ(entries.size(), kTableListEntrySize);
  ASSERT_EQ(engine.DatabaseTableList(caller, db, "*.*", entries), result::Success);
  // The mask *.* gives the same two tables as the empty mask above.
  EXPECT_EQ(entries.size(), 2 * kTableListEntrySize);
  // Masks with a path part or a control character are refused outright, not answered with an empty
  // list.
  for (const char* bad : {"../x", "sub/x", "..", "a\tb"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(engine.DatabaseTableList(caller, db, bad, entries), result::InvalidTableName);
  }
}

TEST_P(DatabaseTest, ReadOnlyDatabaseAndServer) {
  Alias("DB1", Folder("db1"));
  const std::uint32_t writer = Open("DB1");
  ASSERT_EQ(Build(writer, "SONGS"), result::Success);
  // The writer stays open beside this one: both are shared, and read-only belongs to the single
  // database, not to the alias.
  const std::uint32_t reader = Open("DB1", kOpenReadOnly);
  std::uint32_t cursor = 0;
  // A read-only database refuses a read-write cursor. It does not turn it into a read-only one, as
  // the server's setting does further down.
  EXPECT_EQ(OpenTable(reader, "SONGS", cursor, kOpenReadWrite), result::DatabaseReadOnly);
  EXPECT_EQ(OpenTable(reader, "SONGS", cursor, kOpenReadOnly), result::Success);
  EXPECT_EQ(Build(reader, "NEW"), result::DatabaseReadOnly);
  // Nothing that changes a table's files goes through a read-only database.
  EXPECT_EQ(engine.DeleteTable(caller, reader, "SONGS"), result::DatabaseReadOnly);
  EXPECT_EQ(engine.RenameTable(caller, reader, "SONGS", "OTHER"), result::DatabaseReadOnly);
  EXPECT_EQ(engine.EmptyTable(caller, reader, 0, "SONGS"), result::DatabaseReadOnly);
  // Opening the table once more shows that the refused delete, rename and empty left it in place
  // under its name.
  EXPECT_EQ(OpenTable(reader, "SONGS", cursor, kOpenReadOnly), result::Success);

  // The writer was opened before this, so the setting must also take effect on databases that are
  // already open.
  server().SetReadOnly(true);
  std::uint32_t roCursor = 0;
  // The server's read-only setting turns a read-write open into a read-only
  // cursor.
  ASSERT_EQ(OpenTable(writer, "SONGS", roCursor, kOpenReadWrite), result::Success);
  EXPECT_EQ(Build(writer, "NEW"), result::DatabaseReadOnly);
  // The code differs from the one above: under the server's setting these three answer
  // TableReadOnly, while building a table still answers DatabaseReadOnly.
  EXPECT_EQ(engine.DeleteTable(caller, writer, "SONGS"), result::TableReadOnly);
  EXPECT_EQ(engine.EmptyTable(caller, writer, 0, "SONGS"), result::TableReadOnly);
  EXPECT_EQ(engine.RenameTable(caller, writer, "SONGS", "OTHER"), result::TableReadOnly);
  server().SetReadOnly(false);
}

// Another client's identifiers get the same answer as ones that don't exist, not an error about
// rights. The kind of identifier passed, client, database or cursor, decides which code that is.
TEST_P(DatabaseTest, IdentifiersOfAnotherClientAreUnknown) {
  Alias("DB1", Folder("db1"));
  const std::uint32_t db = Open("DB1");
  ASSERT_EQ(Build(db, "SONGS"), result::Success);
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenTable(db, "SONGS", cursor), result::Success);
  const std::uint32_t stranger = test::AddClient(engine);
  const TkvCaller them = TkvCaller::Client(stranger);
  std::uint32_t id = 0;
  bool flag = false;
  std::vector<std::byte> bytes;
  std::uint32_t value = 0;
  EXPECT_EQ(engine.DatabaseOpen(them, client, "DB1", kOpenReadWrite, kShareShared, 0, id), result::UnknownClientId);
  EXPECT_EQ(engine.DatabaseAddAlias(them, client, "X", Home(), false), result::UnknownClientId);
  EXPECT_EQ(engine.DatabaseClose(them, db), result::UnknownDatabaseId);
  EXPECT_EQ(engine.DatabaseTableExists(them, db, "SONGS", flag), result::UnknownDatabaseId);
  EXPECT_EQ(engine.DatabaseTableList(them, db, "", bytes), result::UnknownDatabaseId);
  EXPECT_EQ(engine.DeleteTable(them, db, "SONGS"), result::UnknownDatabaseId);
  EXPECT_EQ(engine.RenameTable(them, db, "SONGS", "X"), result::UnknownDatabaseId);
  EXPECT_EQ(engine.GetTableDictionary(them, db, "SONGS", bytes), result::UnknownDatabaseId);
  EXPECT_EQ(engine.GetTableVersion(them, db, "SONGS", value), result::UnknownDatabaseId);
  std::uint32_t theirCursor = 0;
  std::vector<std::byte> dictionary;
  std::uint32_t index = 0;
  EXPECT_EQ(engine.OpenTable(them, db, "SONGS", "", 0, kOpenReadWrite, kShareShared, 0, theirCursor, dictionary,
                             index),
            result::UnknownDatabaseId);
  EXPECT_EQ(engine.IsTableLocked(them, cursor, kLockWrite, flag), result::UnknownCursorId);
  EXPECT_EQ(engine.AcqTableLock(them, cursor, kLockWrite), result::UnknownCursorId);
  EXPECT_EQ(engine.RelTableLock(them, cursor, true, kLockWrite), result::UnknownCursorId);
  EXPECT_EQ(engine.CursorClose(them, cursor), result::UnknownCursorId);
  // Both the database and the cursor belong to the other client, and the cursor's code is
  // expected. A cursor other than 0 is therefore checked ahead of the database; with 0, as in the
  // read-only test, the table is found by database and name.
  EXPECT_EQ(engine.EmptyTable(them, db, cursor, "SONGS"), result::UnknownCursorId);
  // Still there for their owner.
  EXPECT_EQ(engine.CursorClose(caller, cursor), result::Success);
  EXPECT_EQ(engine.DatabaseClose(caller, db), result::Success);
}

TEST_P(DatabaseTest, ClosingTheClientFreesDatabasesCursorsAndTables) {
  Alias("DB1", Folder("db1"));
  const std::uint32_t db = Open("DB1");
  ASSERT_EQ(Build(db, "SONGS"), result::Success);
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenTable(db, "SONGS", cursor), result::Success);
  EXPECT_EQ(server().CursorCount(), 1u);
  // The database and the cursor are left open on purpose: removing the client has to close both.
  EXPECT_EQ(engine.ClientRemove(caller, client), result::Success);
  // A remote client leaves the server when its connection has gone.
  ASSERT_TRUE(test::Eventually([&] { return server().DatabaseCount() == 0u && server().CursorCount() == 0u; }));
  // Databases and cursors must go without this call; the tables are counted only after a
  // collection.
  server().CollectGarbage();
  std::vector<std::byte> stats;
  ASSERT_EQ(server().ServerStatistics(stats), result::Success);
  // Starts at 1, so that the 0 expected below must come from the statistics.
  std::uint32_t tables = 1;
  // The count is read at byte 32 + 4 + 256 + 12 = 304. The concurrency test uses the same offset,
  // so a change to the layout of the statistics must be followed in both.
  std::memcpy(&tables, stats.data() + 32 + 4 + 256 + 12, 4);
  EXPECT_EQ(tables, 0u);
}

// Each test runs once for each entry of EngineBindings(), which every program defines for itself.
// The engine's own suite has the single entry Local, giving names such as
// Engines/DatabaseTest.FreeSpaceIsReported/Local.
INSTANTIATE_TEST_SUITE_P(Engines, DatabaseTest, ::testing::ValuesIn(test::EngineBindings()), test::BindingParamName);

}  // namespace
}  // namespace tabulon
