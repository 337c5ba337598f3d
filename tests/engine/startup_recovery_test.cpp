// Journals a crash left in an alias folder are recovered while the engine
// starts, after the configuration (which names the folder) has loaded.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/server_configuration.h"
#include "engine_test_util.h"
#include "support/fault_file_system.h"
#include "storage/table_check.h"
#include "support/temp_dir.h"
#include "txn/txn_test_util.h"

namespace tabulon::test {
namespace {

TEST(StartupRecoveryTest, AJournalInAnAliasFolderIsRecoveredWhenTheEngineStarts) {
  TempDir data;
  const std::string music = data.str() + "/music";
  std::filesystem::create_directory(music);
  BuildSongs(music, 20);
  {
    // A commit killed at its first table write: a complete journal stays.
    os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
    TestWorld world(fault, music);
    world.tm.Open();
    world.songs = TkvTableStore::Open(world.bm, music, "Songs", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive, fault);
    TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, true, false);
    InsertSongs(*world.songs, txn.Block(), 1000, 30, "New");
    fault.SetPathFilter("Songs.");
    fault.InjectFault(1, os::TkvFault::Kill);
    EXPECT_NE(world.tm.CommitTransaction(txn.Id()).result, 0);
  }
  ASSERT_EQ(JournalsIn(music).size(), 1u);

  TestEngine engine;
  {
    // The alias is in the configuration tables before the engine loads them.
    TkvBufferManager manager(engine.ConfigFolder().str());
    TkvServerConfiguration configuration(manager);
    configuration.SetConfigDir(engine.ConfigFolder().str());
    configuration.Load("", "ServerEngine");
    ASSERT_EQ(configuration.Aliases().Add({"MUSIC", music, false}), 0);
    ASSERT_EQ(configuration.SaveAliases(), 0);
  }
  engine.Startup();
  EXPECT_TRUE(JournalsIn(music).empty());
  // The default policy commits: the killed transaction's rows are there.
  TkvBufferManager manager(music);
  auto songs = TkvTableStore::Open(manager, music, "Songs", TkvOpenMode::ReadOnly, TkvShareMode::Shared);
  EXPECT_EQ(songs->RecordCount(nullptr), 50u);
  songs.reset();
  engine.Shutdown();
}

}  // namespace
}  // namespace tabulon::test
