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

class TableOpsTest : public DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    folder = Folder("db1");
    Alias("DB1", folder);
    db = Open("DB1");
  }
  std::vector<std::byte> Dictionary(const std::string& name, std::int32_t expected = result::Success) {
    std::vector<std::byte> stream;
    EXPECT_EQ(engine.GetTableDictionary(caller, db, name, stream), expected);
    return stream;
  }
  std::string File(const std::string& name) const { return folder + "/" + name; }

  std::string folder;
  std::uint32_t db = 0;
};

TEST_F(TableOpsTest, BuildRefusesAnExistingTableUnlessOverwriting) {
  ASSERT_EQ(Build(db, "SONGS", false, true), result::Success);
  EXPECT_TRUE(Exists(File("SONGS.KV2")));
  EXPECT_TRUE(Exists(File("SONGS.IDX")));
  EXPECT_EQ(Dictionary("SONGS"), test::SmallStream("SONGS", true));
  EXPECT_EQ(Build(db, "SONGS"), result::TableAlreadyExists);
  EXPECT_EQ(Build(db, "songs"), result::TableAlreadyExists);
  // Overwriting with a layout without the index file drops that file.
  EXPECT_EQ(Build(db, "SONGS", true, false), result::Success);
  EXPECT_FALSE(Exists(File("SONGS.IDX")));
  EXPECT_EQ(Dictionary("SONGS"), test::SmallStream("SONGS", false));
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("_BLD", 0) != 0 && name.rfind("_OLD", 0) != 0) << name;
  }
  for (const char* bad : {"A.KV2", "", "a/b", "x\x01y", "1234567890123456789012345678901234"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(engine.BuildTable(caller, db, false, test::SmallStream("X"), bad), result::InvalidTableName);
  }
}

TEST_F(TableOpsTest, ATableBuiltInAClientTransactionFollowsIt) {
  // Rolled back: the table is gone, files and all.
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  ASSERT_EQ(Build(db, "GONE", false, true), result::Success);
  ASSERT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
  EXPECT_FALSE(Exists(File("GONE.KV2")));
  EXPECT_FALSE(Exists(File("GONE.IDX")));
  Dictionary("GONE", result::TableDoesNotExist);

  // Committed: the table is there and takes records, in the transaction
  // that built it and after.
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  ASSERT_EQ(Build(db, "KEPT", false, true), result::Success);
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenTable(db, "KEPT", cursor), result::Success);
  const TkvDataDictionary layout = test::SmallLayout("KEPT", true);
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
  ASSERT_EQ(engine.RecordInsert(caller, cursor, kLockNone, row(2)), result::Success);
  std::uint32_t count = 0;
  ASSERT_EQ(engine.GetTableRecCount(caller, cursor, count), result::Success);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  EXPECT_EQ(Dictionary("KEPT"), test::SmallStream("KEPT", true));
}

TEST_F(TableOpsTest, OverwriteWithABadDictionaryKeepsTheOldTable) {
  ASSERT_EQ(Build(db, "SONGS", false, true), result::Success);
  const std::vector<std::byte> before = Dictionary("SONGS");
  std::vector<std::byte> garbage = before;
  garbage.resize(garbage.size() / 2);
  EXPECT_NE(engine.BuildTable(caller, db, true, garbage, "SONGS"), result::Success);
  EXPECT_EQ(Dictionary("SONGS"), before);
  EXPECT_TRUE(Exists(File("SONGS.IDX")));
}

TEST_F(TableOpsTest, SecondaryFilesNeverReplaceFilesOfOthers) {
  {
    std::ofstream stray(File("NEWT.IDX"));
    stray << "not a table file";
  }
  EXPECT_EQ(Build(db, "NEWT", false, true), result::TableAlreadyExists);
  EXPECT_FALSE(Exists(File("NEWT.KV2")));
  std::ifstream stray(File("NEWT.IDX"));
  std::string text;
  std::getline(stray, text);
  EXPECT_EQ(text, "not a table file");
}

TEST_F(TableOpsTest, DeleteAndEmpty) {
  EXPECT_EQ(engine.DeleteTable(caller, db, "NOTHERE"), result::Success);
  EXPECT_EQ(engine.DeleteTable(caller, db, ""), result::InvalidTableName);
  EXPECT_EQ(engine.DeleteTable(caller, db, "X.KV2"), result::InvalidTableName);
  ASSERT_EQ(Build(db, "SONGS", false, true), result::Success);
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenTable(db, "SONGS", cursor), result::Success);
  EXPECT_EQ(engine.DeleteTable(caller, db, "SONGS"), result::TableIsOpen);
  EXPECT_EQ(engine.EmptyTable(caller, db, 0, "SONGS"), result::TableIsOpen);
  EXPECT_EQ(engine.RenameTable(caller, db, "SONGS", "OTHER"), result::TableIsOpen);
  EXPECT_EQ(Build(db, "SONGS", true), result::TableIsOpen);
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  // Cached without cursors: freed by the operation itself.
  EXPECT_EQ(engine.EmptyTable(caller, db, 0, "SONGS"), result::Success);
  EXPECT_EQ(Dictionary("SONGS"), test::SmallStream("SONGS", true));
  EXPECT_EQ(engine.EmptyTable(caller, db, 0, "MISSING"), result::TableDoesNotExist);
  EXPECT_EQ(engine.DeleteTable(caller, db, "songs"), result::Success);
  EXPECT_FALSE(Exists(File("SONGS.KV2")));
  EXPECT_FALSE(Exists(File("SONGS.IDX")));
}

TEST_F(TableOpsTest, RenameNeverReplacesATable) {
  ASSERT_EQ(Build(db, "SONGS", false, true), result::Success);
  ASSERT_EQ(Build(db, "OTHER"), result::Success);
  const auto otherBefore = std::filesystem::file_size(File("OTHER.KV2"));
  EXPECT_EQ(engine.RenameTable(caller, db, "SONGS", "OTHER"), result::TableAlreadyExists);
  EXPECT_EQ(engine.RenameTable(caller, db, "SONGS", "other"), result::TableAlreadyExists);
  EXPECT_EQ(std::filesystem::file_size(File("OTHER.KV2")), otherBefore);
  EXPECT_TRUE(Exists(File("SONGS.IDX")));
  EXPECT_EQ(engine.RenameTable(caller, db, "SONGS", "BAD.NAME"), result::InvalidTableName);
  EXPECT_EQ(engine.RenameTable(caller, db, "MISSING", "FRESH"), result::TableDoesNotExist);
  ASSERT_EQ(engine.RenameTable(caller, db, "SONGS", "TUNES"), result::Success);
  EXPECT_FALSE(Exists(File("SONGS.KV2")));
  EXPECT_TRUE(Exists(File("TUNES.KV2")));
  EXPECT_TRUE(Exists(File("TUNES.IDX")));
  EXPECT_EQ(Dictionary("TUNES"), test::SmallStream("TUNES", true));
  // A stray file under a name the table would take blocks it too.
  { std::ofstream stray(File("NEXT.IDX")); }
  EXPECT_EQ(engine.RenameTable(caller, db, "TUNES", "NEXT"), result::TableAlreadyExists);
  EXPECT_TRUE(Exists(File("TUNES.IDX")));
}

TEST_F(TableOpsTest, VersionAndDictionaryOfMissingTables) {
  ASSERT_EQ(Build(db, "SONGS"), result::Success);
  std::uint32_t version = 0;
  EXPECT_EQ(engine.GetTableVersion(caller, db, "SONGS", version), result::Success);
  EXPECT_GT(version, 0u);
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenTable(db, "SONGS", cursor), result::Success);
  std::uint32_t cachedVersion = 0;
  EXPECT_EQ(engine.GetTableVersion(caller, db, "SONGS", cachedVersion), result::Success);
  EXPECT_EQ(cachedVersion, version);
  EXPECT_EQ(engine.GetTableVersion(caller, db, "MISSING", version), result::TableDoesNotExist);
  EXPECT_EQ(engine.GetTableVersion(caller, db, "S.KV2", version), result::InvalidTableName);
  Dictionary("MISSING", result::TableDoesNotExist);
  Dictionary("S.KV2", result::InvalidTableName);
}

TEST_F(TableOpsTest, OpenTableAnswersCursorDictionaryAndIndex) {
  ASSERT_EQ(Build(db, "SONGS"), result::Success);
  std::uint32_t cursor = 0;
  std::vector<std::byte> dictionary;
  std::uint32_t index = 99;
  ASSERT_EQ(engine.OpenTable(caller, db, "songs", "BYID", 0, kOpenReadWrite, kShareShared, 0, cursor, dictionary,
                             index),
            result::Success);
  EXPECT_NE(cursor, 0u);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(dictionary, test::SmallStream("SONGS"));
  std::uint32_t second = 0;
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
  EXPECT_EQ(engine.CursorCount(), 1u);
}

TEST_F(TableOpsTest, CachedTablesStayUntilCleanedButNeverWhileInUse) {
  ASSERT_EQ(Build(db, "SONGS"), result::Success);
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenTable(db, "SONGS", cursor), result::Success);
  engine.CollectGarbage();
  EXPECT_EQ(engine.SessionCloseInactiveTables(caller, client), result::Success);
  bool locked = true;
  // The table is still cached, so its lock state is known.
  EXPECT_EQ(engine.DatabaseTableLockedExclusive(caller, db, "SONGS", locked), result::Success);
  EXPECT_FALSE(locked);
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::UnknownCursorId);
  // Closed but cached: a later open reuses it.
  ASSERT_EQ(OpenTable(db, "SONGS", cursor), result::Success);
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  EXPECT_EQ(engine.SessionCloseInactiveTables(caller, client), result::Success);
  EXPECT_EQ(engine.DeleteTable(caller, db, "SONGS"), result::Success);
}

TEST_F(TableOpsTest, TableLocksThroughTheFolderLockManager) {
  ASSERT_EQ(Build(db, "SONGS"), result::Success);
  std::uint32_t mine = 0;
  ASSERT_EQ(OpenTable(db, "SONGS", mine, kOpenReadWrite, kShareShared, 100), result::Success);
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

// Every table operation of a client on the configuration tables (and their
// save copies) in database answers 10498.
void ExpectConfigurationTablesClosed(TkvServerEngine& engine, const TkvCaller& caller, std::uint32_t database) {
  const std::vector<std::byte> stream = test::SmallStream("KVSUSER");
  for (const char* name : {"KVSUSER", "kvsinfo", "XXSALIAS", "SAVUSER"}) {
    SCOPED_TRACE(name);
    std::uint32_t cursor = 0;
    std::vector<std::byte> bytes;
    std::uint32_t index = 0;
    EXPECT_EQ(engine.OpenTable(caller, database, name, "", 0, kOpenReadOnly, kShareShared, 0, cursor, bytes, index),
              result::InsufficientRights);
    EXPECT_EQ(engine.GetTableDictionary(caller, database, name, bytes), result::InsufficientRights);
    EXPECT_EQ(engine.BuildTable(caller, database, true, stream, name), result::InsufficientRights);
    EXPECT_EQ(engine.DeleteTable(caller, database, name), result::InsufficientRights);
    EXPECT_EQ(engine.EmptyTable(caller, database, 0, name), result::InsufficientRights);
    EXPECT_EQ(engine.RenameTable(caller, database, name, "STOLEN"), result::InsufficientRights);
  }
}

TEST_F(TableOpsTest, ConfigurationTablesAreClosedToClientsWhateverTheWay) {
  // The configuration's own tables exist after start-up.
  ASSERT_TRUE(Exists(Home() + "/KVSINFO.KV2"));
  Alias("TABULON", Home());
  std::filesystem::create_symlink(Home(), Folder("data") + "/homelink");
  std::uint32_t viaAlias = Open("TABULON");
  std::uint32_t viaLink = 0;
  ASSERT_EQ(engine.DatabaseOpenNoAlias(caller, client, Home() + "/data/homelink", kOpenReadWrite, kShareShared, 0,
                                       viaLink),
            result::Success);
  for (const std::uint32_t database : {viaAlias, viaLink}) {
    ExpectConfigurationTablesClosed(engine, caller, database);
    ASSERT_EQ(engine.BuildTable(caller, database, false, test::SmallStream("PLAIN"), "PLAIN"), result::Success);
    EXPECT_EQ(engine.RenameTable(caller, database, "PLAIN", "KVSUSER"), result::InsufficientRights);
    EXPECT_EQ(engine.DeleteTable(caller, database, "PLAIN"), result::Success);
  }
  EXPECT_TRUE(Exists(Home() + "/KVSINFO.KV2"));
  // The engine's own work may read them.
  std::vector<std::byte> bytes;
  EXPECT_EQ(engine.GetTableDictionary(TkvCaller::Internal(), viaAlias, "KVSINFO", bytes), result::Success);
}

// The home folder bind-mounted below itself: a second path that the
// canonical path keeps apart. The checks run in a child process that has a
// mount namespace of its own (the mount is seen by it alone); its failures
// print there and make its exit code.
class BoundHome final : public DatabaseFixture {
 public:
  // The home folder's lock is left to the process, as a server that holds
  // it already runs: then the bound path opens as a database of its own,
  // and only the folder's device and inode keep its tables closed.
  static TkvServerEngineOptions HomeLockHeldElsewhere() {
    TkvServerEngineOptions options = test::Options(nullptr, 0);
    options.configuration.takeFolderLock = false;
    return options;
  }
  BoundHome() : DatabaseFixture(HomeLockHeldElsewhere()) {}
  void TestBody() override {}

  int Run() {
    SetUp();
    if (HasFatalFailure()) return 1;
    const std::string bound = Folder("data/bound");
    if (!test::BindFolder(Home(), bound)) {
      std::cerr << "bind mount refused: " << std::strerror(errno) << "\n";
      return 2;
    }
    // The mount really is the home folder under a path of its own.
    EXPECT_NE(os::TkvFileSystem::Default().Canonical(bound), Home());
    EXPECT_TRUE(Exists(bound + "/KVSINFO.KV2"));
    EXPECT_TRUE(engine.Configuration().IsConfigurationTable(bound, "KVSUSER"));
    std::uint32_t database = 0;
    const std::int32_t opened =
        engine.DatabaseOpenNoAlias(caller, client, bound, kOpenReadWrite, kShareShared, 0, database);
    EXPECT_EQ(opened, result::Success);
    ExpectConfigurationTablesClosed(engine, caller, database);
    EXPECT_EQ(engine.DatabaseClose(caller, database), result::Success);
    EXPECT_TRUE(Exists(Home() + "/KVSINFO.KV2"));
    EXPECT_TRUE(test::UnbindFolder(bound));
    TearDown();
    return HasFailure() ? 1 : 0;
  }
};

TEST(ConfigurationTablesThroughABindMount, AreClosedToClients) {
  std::string whyNot;
  const std::optional<int> code = test::RunInPrivateMountNamespace([] { return BoundHome().Run(); }, whyNot);
  if (!code) GTEST_SKIP() << "this system allows no private mount namespace: " << whyNot;
  EXPECT_EQ(*code, 0) << "the child process printed what failed above";
}

// A file layer whose renames fail from a chosen one on.
class FailingRenames : public DatabaseFixture {
 protected:
  static TkvServerEngineOptions WithFaults(os::TkvFaultFileSystem& fs) {
    TkvServerEngineOptions options = test::Options(nullptr, 0);
    options.environment = std::make_shared<os::TkvTestEnvironment>(&fs);
    return options;
  }
  FailingRenames() : DatabaseFixture(WithFaults(faults)) {}

  static inline os::TkvFaultFileSystem faults{os::TkvFileSystem::Default()};
};

TEST_F(FailingRenames, AFailedRenameIsUndone) {
  const std::string folder = Folder("db1");
  Alias("DB1", folder);
  const std::uint32_t db = Open("DB1");
  ASSERT_EQ(Build(db, "SONGS", false, true), result::Success);
  // Only renames of this table's files are counted: the second one fails.
  faults.SetPathFilter("SONGS.");
  faults.InjectFault(faults.OperationCount() + 2, os::TkvFault::IoError);
  EXPECT_NE(engine.RenameTable(caller, db, "SONGS", "TUNES"), result::Success);
  faults.ClearFault();
  faults.SetPathFilter("");
  EXPECT_TRUE(Exists(folder + "/SONGS.KV2"));
  EXPECT_TRUE(Exists(folder + "/SONGS.IDX"));
  EXPECT_FALSE(Exists(folder + "/TUNES.KV2"));
  EXPECT_FALSE(Exists(folder + "/TUNES.IDX"));
  std::vector<std::byte> stream;
  EXPECT_EQ(engine.GetTableDictionary(caller, db, "SONGS", stream), result::Success);
  EXPECT_EQ(stream, test::SmallStream("SONGS", true));
}

}  // namespace
}  // namespace tabulon
