// Table operations: build (with and without overwrite), delete, empty,
// rename (never onto a table, undone when a rename fails), dictionary and
// version, "OpenTable" and the table cache, the table locks, and the
// configuration tables closed to clients.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "database_test_util.h"
#include "support/fault_file_system.h"
#include "support/test_environment.h"
#include "storage/dictionary_stream.h"
#include "support/child_process.h"

namespace tabulon {
namespace {

using test::DatabaseFixture;

// Exercises the engine's table-level calls on a real folder and checks both the result codes and
// the files they leave on disk. SetUp registers the folder under an alias and opens it, and the
// tests pass the resulting database handle on to build, open, rename, empty and delete tables by
// name. Cursor calls work instead on the number OpenTable hands back, and that cursor has to be
// closed before its table can be overwritten, emptied, renamed or deleted. The same expectations
// run once for each binding, so a test here may rely only on behaviour the bindings share.
class TableOpsFixture : public DatabaseFixture {
 protected:
  // The order matters: the alias must be registered before Open can resolve the name DB1 to the
  // folder.
  void SetUp() override {
    DatabaseFixture::SetUp();
    folder = Folder("db1");
    Alias("DB1", folder);
    db = Open("DB1");
  }
  // A wrong result code is recorded without ending the test, because EXPECT does not return; the
  // caller then gets whatever the call left in the stream. Tests of failures pass the expected
  // code and ignore the returned bytes.
  std::vector<std::byte> Dictionary(const std::string& name, std::int32_t expected = result::Success) {
    std::vector<std::byte> stream;
    EXPECT_EQ(Api().GetTableDictionary(caller, db, name, stream), expected);
    return stream;
  }
  // Takes the file name with its extension, because one table can own two files here, NAME.KV2 and
  // NAME.IDX.
  std::string File(const std::string& name) const { return folder + "/" + name; }

  std::string folder;
  // Database handle filled by SetUp and passed to the calls that name a table.
  std::uint32_t db = 0;
};

// On every binding of the program: the local engine (the engine suite),
// the remote engine over the in-process pair, the single-user channel and
// TCP/IP (the access suite). The tests that look inside the engine (its
// file layer's faults, a bind mount of its home) are in
// table_ops_local_test.cpp.
class TableOpsTest : public test::TkvBound<TableOpsFixture> {};

TEST_P(TableOpsTest, BuildRefusesAnExistingTableUnlessOverwriting) {
  // The third argument of Build allows overwriting and the fourth asks for a layout with a
  // separate index file, which is why both the KV2 and the IDX file are expected next.
  ASSERT_EQ(Build(db, "SONGS", false, true), result::Success);
  EXPECT_TRUE(Exists(File("SONGS.KV2")));
  EXPECT_TRUE(Exists(File("SONGS.IDX")));
  EXPECT_EQ(Dictionary("SONGS"), test::SmallStream("SONGS", true));
  EXPECT_EQ(Build(db, "SONGS"), result::TableAlreadyExists);
  // Table names clash without regard to case, even where the file system would keep songs and
  // SONGS apart.
  EXPECT_EQ(Build(db, "songs"), result::TableAlreadyExists);
  // Overwriting with a layout without the index file drops that file.
  EXPECT_EQ(Build(db, "SONGS", true, false), result::Success);
  EXPECT_FALSE(Exists(File("SONGS.IDX")));
  EXPECT_EQ(Dictionary("SONGS"), test::SmallStream("SONGS", false));
  // A finished overwrite must leave no working files in the folder. Searching backwards from
  // position 0 can match only at the start, so rfind acts as a starts-with test for the two
  // prefixes.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("_BLD", 0) != 0 && name.rfind("_OLD", 0) != 0) << name;
  }
  // In turn: a name with an extension, an empty name, a path separator, a control character and a
  // name of 34 characters. The dictionary passed along is an ordinary one for table X, so the
  // refusal comes from the name argument.
  for (const char* bad : {"A.KV2", "", "a/b", "x\x01y", "1234567890123456789012345678901234"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(engine.BuildTable(caller, db, false, test::SmallStream("X"), bad), result::InvalidTableName);
  }
}

TEST_P(TableOpsTest, ATableBuiltInAClientTransactionFollowsIt) {
  // Rolled back: the table is gone, files and all.
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  ASSERT_EQ(Build(db, "GONE", false, true), result::Success);
  // Rolling back has to undo the creation of both files, not just the records, otherwise a later
  // build of GONE would find the name taken.
  ASSERT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
  EXPECT_FALSE(Exists(File("GONE.KV2")));
  EXPECT_FALSE(Exists(File("GONE.IDX")));
  // Called for its check of the result code; the returned stream is of no interest.
  Dictionary("GONE", result::TableDoesNotExist);

  // Committed: the table is there and takes records, in the transaction
  // that built it and after.
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  ASSERT_EQ(Build(db, "KEPT", false, true), result::Success);
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenTable(db, "KEPT", cursor), result::Success);
  // Must be the same layout as the one just built, index file included, so that the record length
  // and field positions used by row fit the table.
  const TkvDataDictionary layout = test::SmallLayout("KEPT", true);
  // Clears the whole record before setting field 0, so the other fields hold their cleared state
  // and not arbitrary bytes. The id is copied as four raw bytes in the machine's own byte order.
  const auto row = [&](std::int32_t id) {
    std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
    layout.ClearRecord(record);
    std::byte number[4];
    std::memcpy(number, &id, 4);
    layout.SetField(record, 0, number);
    return record;
  };
  ASSERT_EQ(engine.RecordInsert(caller, cursor, kLockNone, row(1)), result::Success);
  ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  // Uses the cursor opened inside the transaction again after the commit, so a commit must leave
  // open cursors usable. With row 1 from before it, the count becomes 2.
  ASSERT_EQ(engine.RecordInsert(caller, cursor, kLockNone, row(2)), result::Success);
  std::uint32_t count = 0;
  ASSERT_EQ(engine.GetTableRecCount(caller, cursor, count), result::Success);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  EXPECT_EQ(Dictionary("KEPT"), test::SmallStream("KEPT", true));
}

TEST_P(TableOpsTest, OverwriteWithABadDictionaryKeepsTheOldTable) {
  ASSERT_EQ(Build(db, "SONGS", false, true), result::Success);
  const std::vector<std::byte> before = Dictionary("SONGS");
  std::vector<std::byte> garbage = before;
  // Half a valid stream begins correctly and then breaks off, so the damage shows only once the
  // dictionary is being read.
  garbage.resize(garbage.size() / 2);
  // Any failure code passes here; the point is the state afterwards, with the old dictionary
  // unchanged byte for byte and the index file still in place.
  EXPECT_NE(engine.BuildTable(caller, db, true, garbage, "SONGS"), result::Success);
  EXPECT_EQ(Dictionary("SONGS"), before);
  EXPECT_TRUE(Exists(File("SONGS.IDX")));
}

TEST_P(TableOpsTest, SecondaryFilesNeverReplaceFilesOfOthers) {
  {
    // The inner block closes the stream, so the text is on disk before Build looks at the folder.
    std::ofstream stray(File("NEWT.IDX"));
    stray << "not a table file";
  }
  // There is no NEWT.KV2, so the clash lies in the index file alone. The build must refuse before
  // or undo the creation of the main file, as the next check shows.
  EXPECT_EQ(Build(db, "NEWT", false, true), result::TableAlreadyExists);
  EXPECT_FALSE(Exists(File("NEWT.KV2")));
  std::ifstream stray(File("NEWT.IDX"));
  std::string text;
  std::getline(stray, text);
  EXPECT_EQ(text, "not a table file");
}

TEST_P(TableOpsTest, DeleteAndEmpty) {
  // Deleting a table that is not there counts as success, whereas emptying one further down
  // reports TableDoesNotExist. An invalid name is still refused in both forms tried here.
  EXPECT_EQ(engine.DeleteTable(caller, db, "NOTHERE"), result::Success);
  EXPECT_EQ(engine.DeleteTable(caller, db, ""), result::InvalidTableName);
  EXPECT_EQ(engine.DeleteTable(caller, db, "X.KV2"), result::InvalidTableName);
  ASSERT_EQ(Build(db, "SONGS", false, true), result::Success);
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenTable(db, "SONGS", cursor), result::Success);
  // One open cursor blocks all four operations, even though it belongs to the same client that
  // asks for them.
  EXPECT_EQ(engine.DeleteTable(caller, db, "SONGS"), result::TableIsOpen);
  EXPECT_EQ(engine.EmptyTable(caller, db, 0, "SONGS"), result::TableIsOpen);
  EXPECT_EQ(engine.RenameTable(caller, db, "SONGS", "OTHER"), result::TableIsOpen);
  EXPECT_EQ(Build(db, "SONGS", true), result::TableIsOpen);
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  // Cached without cursors: freed by the operation itself.
  EXPECT_EQ(engine.EmptyTable(caller, db, 0, "SONGS"), result::Success);
  // Emptying removes records but must keep the layout, including the index file setting.
  EXPECT_EQ(Dictionary("SONGS"), test::SmallStream("SONGS", true));
  EXPECT_EQ(engine.EmptyTable(caller, db, 0, "MISSING"), result::TableDoesNotExist);
  EXPECT_EQ(engine.DeleteTable(caller, db, "songs"), result::Success);
  EXPECT_FALSE(Exists(File("SONGS.KV2")));
  EXPECT_FALSE(Exists(File("SONGS.IDX")));
}

TEST_P(TableOpsTest, RenameNeverReplacesATable) {
  ASSERT_EQ(Build(db, "SONGS", false, true), result::Success);
  ASSERT_EQ(Build(db, "OTHER"), result::Success);
  // OTHER was built without an index file and SONGS with one. The size serves as a simple sign
  // that the refused renames did not touch the target.
  const auto otherBefore = std::filesystem::file_size(File("OTHER.KV2"));
  EXPECT_EQ(engine.RenameTable(caller, db, "SONGS", "OTHER"), result::TableAlreadyExists);
  EXPECT_EQ(engine.RenameTable(caller, db, "SONGS", "other"), result::TableAlreadyExists);
  EXPECT_EQ(std::filesystem::file_size(File("OTHER.KV2")), otherBefore);
  EXPECT_TRUE(Exists(File("SONGS.IDX")));
  EXPECT_EQ(engine.RenameTable(caller, db, "SONGS", "BAD.NAME"), result::InvalidTableName);
  EXPECT_EQ(engine.RenameTable(caller, db, "MISSING", "FRESH"), result::TableDoesNotExist);
  // A successful rename moves both files and also changes the name held in the dictionary: the
  // stream must equal one built for TUNES from the start.
  ASSERT_EQ(engine.RenameTable(caller, db, "SONGS", "TUNES"), result::Success);
  EXPECT_FALSE(Exists(File("SONGS.KV2")));
  EXPECT_TRUE(Exists(File("TUNES.KV2")));
  EXPECT_TRUE(Exists(File("TUNES.IDX")));
  EXPECT_EQ(Dictionary("TUNES"), test::SmallStream("TUNES", true));
  // A stray file under a name the table would take blocks it too.
  { std::ofstream stray(File("NEXT.IDX")); }
  // NEXT.IDX alone is enough to block the rename, although NEXT.KV2 is free. The source must keep
  // its index file, so no half-finished rename remains.
  EXPECT_EQ(engine.RenameTable(caller, db, "TUNES", "NEXT"), result::TableAlreadyExists);
  EXPECT_TRUE(Exists(File("TUNES.IDX")));
}

TEST_P(TableOpsTest, VersionAndDictionaryOfMissingTables) {
  ASSERT_EQ(Build(db, "SONGS"), result::Success);
  std::uint32_t version = 0;
  EXPECT_EQ(engine.GetTableVersion(caller, db, "SONGS", version), result::Success);
  EXPECT_GT(version, 0u);
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenTable(db, "SONGS", cursor), result::Success);
  std::uint32_t cachedVersion = 0;
  // Asked again while a cursor holds the table open, the version must match the answer given
  // before the open.
  EXPECT_EQ(engine.GetTableVersion(caller, db, "SONGS", cachedVersion), result::Success);
  EXPECT_EQ(cachedVersion, version);
  EXPECT_EQ(engine.GetTableVersion(caller, db, "MISSING", version), result::TableDoesNotExist);
  EXPECT_EQ(engine.GetTableVersion(caller, db, "S.KV2", version), result::InvalidTableName);
  Dictionary("MISSING", result::TableDoesNotExist);
  Dictionary("S.KV2", result::InvalidTableName);
}

TEST_P(TableOpsTest, OpenTableAnswersCursorDictionaryAndIndex) {
  ASSERT_EQ(Build(db, "SONGS"), result::Success);
  std::uint32_t cursor = 0;
  std::vector<std::byte> dictionary;
  // Starts at 99 so that the expected 1 can only come from the call.
  std::uint32_t index = 99;
  // The index name decides over the number passed beside it: BYID gives index 1 although the
  // number is 0. The table name is matched without regard to case as well.
  ASSERT_EQ(engine.OpenTable(caller, db, "songs", "BYID", 0, kOpenReadWrite, kShareShared, 0, cursor, dictionary,
                             index),
            result::Success);
  EXPECT_NE(cursor, 0u);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(dictionary, test::SmallStream("SONGS"));
  std::uint32_t second = 0;
  // With no index name the number counts, and the table has no index 5.
  EXPECT_EQ(engine.OpenTable(caller, db, "SONGS", "", 5, kOpenReadWrite, kShareShared, 0, second, dictionary, index),
            result::IndexDoesNotExist);
  EXPECT_EQ(engine.OpenTable(caller, db, "SONGS", "NOINDEX", 0, kOpenReadWrite, kShareShared, 0, second, dictionary,
                             index),
            result::IndexDoesNotExist);
  EXPECT_EQ(engine.OpenTable(caller, db, "MISSING", "", 0, kOpenReadWrite, kShareShared, 0, second, dictionary,
                             index),
            result::TableDoesNotExist);
  EXPECT_EQ(engine.OpenTable(caller, db, "SONGS.KV2", "", 0, kOpenReadWrite, kShareShared, 0, second, dictionary,
                             index),
            result::InvalidTableName);
  EXPECT_TRUE(log.Contains("'SONGS.KV2' is not a valid table name, most likely because it contains a file extension."));
  // Of the five opens only the first succeeded, so a count of 1 shows that the failed ones left no
  // cursor behind.
  EXPECT_EQ(server().CursorCount(), 1u);
}

TEST_P(TableOpsTest, CachedTablesStayUntilCleanedButNeverWhileInUse) {
  ASSERT_EQ(Build(db, "SONGS"), result::Success);
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenTable(db, "SONGS", cursor), result::Success);
  // Both clean-ups run while the cursor is open and must pass over its table.
  server().CollectGarbage();
  EXPECT_EQ(engine.SessionCloseInactiveTables(caller, client), result::Success);
  bool locked = true;
  // The table is still cached, so its lock state is known.
  EXPECT_EQ(engine.DatabaseTableLockedExclusive(caller, db, "SONGS", locked), result::Success);
  EXPECT_FALSE(locked);
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  // The first close ends the number's validity, so closing it twice reports an unknown cursor.
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::UnknownCursorId);
  // Closed but cached: a later open reuses it.
  ASSERT_EQ(OpenTable(db, "SONGS", cursor), result::Success);
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  EXPECT_EQ(engine.SessionCloseInactiveTables(caller, client), result::Success);
  EXPECT_EQ(engine.DeleteTable(caller, db, "SONGS"), result::Success);
}

TEST_P(TableOpsTest, TableLocksThroughTheFolderLockManager) {
  ASSERT_EQ(Build(db, "SONGS"), result::Success);
  std::uint32_t mine = 0;
  ASSERT_EQ(OpenTable(db, "SONGS", mine, kOpenReadWrite, kShareShared, 100), result::Success);
  // A second client with its own database handle is needed, because the locks below are contested
  // between two cursors of different clients.
  const std::uint32_t other = test::AddClient(engine);
  const TkvCaller them = TkvCaller::Client(other);
  std::uint32_t theirDb = 0;
  ASSERT_EQ(engine.DatabaseOpen(them, other, "DB1", kOpenReadWrite, kShareShared, 0, theirDb), result::Success);
  std::uint32_t theirs = 0;
  std::vector<std::byte> dictionary;
  std::uint32_t index = 0;
  ASSERT_EQ(engine.OpenTable(them, theirDb, "SONGS", "", 0, kOpenReadWrite, kShareShared, 50, theirs, dictionary,
                             index),
            result::Success);

  // Starts as true so that the false expected next must have been written by the call; asking
  // about kLockNone reports no lock.
  bool locked = true;
  EXPECT_EQ(engine.IsTableLocked(caller, mine, kLockNone, locked), result::Success);
  EXPECT_FALSE(locked);
  EXPECT_EQ(engine.AcqTableLock(caller, mine, kLockNone), result::Success);
  // A read lock joins the open lock of a read-write open.
  EXPECT_EQ(engine.AcqTableLock(caller, mine, kLockRead), result::Success);
  EXPECT_EQ(engine.IsTableLocked(caller, mine, kLockRead, locked), result::Success);
  EXPECT_TRUE(locked);
  EXPECT_EQ(engine.RelTableLock(caller, mine, false, kLockRead), result::Success);
  // A write lock waits for the other cursor (100 ms) and gives up.
  EXPECT_EQ(engine.AcqTableLock(caller, mine, kLockWrite), result::FileLocked);
  ASSERT_EQ(engine.CursorClose(them, theirs), result::Success);
  EXPECT_EQ(engine.AcqTableLock(caller, mine, kLockWrite), result::Success);
  EXPECT_EQ(engine.IsTableLocked(caller, mine, kLockWrite, locked), result::Success);
  EXPECT_TRUE(locked);
  // Others wait their 50 ms for it.
  EXPECT_EQ(engine.OpenTable(them, theirDb, "SONGS", "", 0, kOpenReadWrite, kShareShared, 50, theirs, dictionary,
                             index),
            result::FileLocked);
  // Released, the cursor keeps its open lock.
  EXPECT_EQ(engine.RelTableLock(caller, mine, true, kLockWrite), result::Success);
  // Dropping the write lock leaves the read lock that came with the open, so the write query turns
  // false while the read query stays true, and the other client can open the table again.
  EXPECT_EQ(engine.IsTableLocked(caller, mine, kLockWrite, locked), result::Success);
  EXPECT_FALSE(locked);
  EXPECT_EQ(engine.IsTableLocked(caller, mine, kLockRead, locked), result::Success);
  EXPECT_TRUE(locked);
  ASSERT_EQ(engine.OpenTable(them, theirDb, "SONGS", "", 0, kOpenReadWrite, kShareShared, 50, theirs, dictionary,
                             index),
            result::Success);
  ASSERT_EQ(engine.CursorClose(them, theirs), result::Success);

  // An exclusive open holds the table: others cannot open it.
  std::uint32_t exclusive = 0;
  // The shared cursor has to go first, so that the exclusive open meets no other holder of the
  // table.
  ASSERT_EQ(engine.CursorClose(caller, mine), result::Success);
  ASSERT_EQ(OpenTable(db, "SONGS", exclusive, kOpenReadWrite, kShareExclusive, 100), result::Success);
  EXPECT_EQ(engine.DatabaseTableLockedExclusive(caller, db, "SONGS", locked), result::Success);
  EXPECT_TRUE(locked);
  EXPECT_EQ(engine.OpenTable(them, theirDb, "SONGS", "", 0, kOpenReadWrite, kShareShared, 50, theirs, dictionary,
                             index),
            result::FileLocked);
  ASSERT_EQ(engine.CursorClose(caller, exclusive), result::Success);
  EXPECT_EQ(engine.DatabaseTableLockedExclusive(caller, db, "SONGS", locked), result::Success);
  EXPECT_FALSE(locked);
}

TEST_P(TableOpsTest, ConfigurationTablesAreClosedToClientsWhateverTheWay) {
  // The configuration's own tables exist after start-up.
  ASSERT_TRUE(Exists(Home() + "/KVSINFO.KV2"));
  Alias("TABULON", Home());
  // The link gives the home folder a second path, so a guard that merely compared path texts would
  // miss it.
  std::filesystem::create_symlink(Home(), Folder("data") + "/homelink");
  std::uint32_t viaAlias = Open("TABULON");
  std::uint32_t viaLink = 0;
  ASSERT_EQ(engine.DatabaseOpenNoAlias(caller, client, Home() + "/data/homelink", kOpenReadWrite, kShareShared, 0,
                                       viaLink),
            result::Success);
  // Both handles reach the same folder, one by alias and one by path through the link, and must be
  // treated alike.
  for (const std::uint32_t database : {viaAlias, viaLink}) {
    test::ExpectConfigurationTablesClosed(engine, caller, database);
    // An ordinary table may be built in this folder, so the ban concerns the configuration tables
    // and not the folder itself.
    ASSERT_EQ(engine.BuildTable(caller, database, false, test::SmallStream("PLAIN"), "PLAIN"), result::Success);
    EXPECT_EQ(engine.RenameTable(caller, database, "PLAIN", "KVSUSER"), result::InsufficientRights);
    // Clears the way for the second pass, which builds PLAIN in the same folder with overwriting
    // off.
    EXPECT_EQ(engine.DeleteTable(caller, database, "PLAIN"), result::Success);
  }
  EXPECT_TRUE(Exists(Home() + "/KVSINFO.KV2"));
  // The engine's own work may read them (an internal caller is the local
  // engine's alone).
  std::vector<std::byte> bytes;
  EXPECT_EQ(server().GetTableDictionary(TkvCaller::Internal(), viaAlias, "KVSINFO", bytes), result::Success);
}

// Runs every TEST_P above once per binding and names each run after its binding.
INSTANTIATE_TEST_SUITE_P(Engines, TableOpsTest, ::testing::ValuesIn(test::EngineBindings()), test::BindingParamName);

}  // namespace
}  // namespace tabulon
