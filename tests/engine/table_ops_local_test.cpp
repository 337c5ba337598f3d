// Table operations that look inside the engine, so they run on the local
// engine only: the configuration tables seen through a bind mount of the
// home folder (a mount namespace of the test's own) and a rename undone
// when the engine's file layer fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "database_test_util.h"
#include "support/child_process.h"
#include "support/fault_file_system.h"
#include "support/test_environment.h"

namespace tabulon {
namespace {

using test::DatabaseFixture;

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
    test::ExpectConfigurationTablesClosed(engine, caller, database);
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
