// The engine's environment reaches every layer below it: the table files,
// the journals and the configuration tables are written through its file
// system, and the retries of "StartTransactionWith" sleep on it and count
// their deadline on its clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "database_test_util.h"
#include "os/clock.h"
#include "support/fault_file_system.h"
#include "support/test_environment.h"

namespace tabulon {
namespace {

bool Touched(const std::vector<os::TkvFaultOperation>& operations, std::string_view kind, std::string_view path) {
  return std::ranges::any_of(operations, [&](const os::TkvFaultOperation& operation) {
    return operation.kind == kind && operation.path.find(path) != std::string::npos;
  });
}

// Parts made before the engine that uses them.
struct FaultParts {
  os::TkvFaultFileSystem faults{os::TkvFileSystem::Default()};
};

class EngineFileSystemTest : protected FaultParts, public test::DatabaseFixture {
 protected:
  static TkvServerEngineOptions With(os::TkvFaultFileSystem& fs) {
    TkvServerEngineOptions options = test::Options(nullptr, 0);
    options.environment = std::make_shared<os::TkvTestEnvironment>(&fs);
    return options;
  }
  EngineFileSystemTest() : DatabaseFixture(With(faults)) {}
};

TEST_F(EngineFileSystemTest, TablesJournalsAndConfigurationAreWrittenThroughIt) {
  Alias("DB1", Folder("db1"));
  const std::uint32_t db = Open("DB1");
  ASSERT_EQ(Build(db, "SONGS"), result::Success);
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenTable(db, "SONGS", cursor), result::Success);
  ASSERT_EQ(engine.StartTransaction(caller, db, true), result::Success);
  std::vector<std::byte> record(static_cast<std::size_t>(test::SmallLayout("SONGS").RecordLength()));
  ASSERT_EQ(engine.RecordInsert(caller, cursor, kLockNone, record), result::Success);
  ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);

  const std::vector<os::TkvFaultOperation> operations = faults.Operations();
  EXPECT_TRUE(Touched(operations, "Write", "/db1/SONGS.KV2"));     // the table, by the buffer manager
  EXPECT_TRUE(Touched(operations, "Write", "/db1/KVSTRAN.CFG"));   // the folder's transaction manager
  EXPECT_TRUE(Touched(operations, "Create", "KV$"));               // its journal of the fail-safe commit
  EXPECT_TRUE(Touched(operations, "Rename", "KVSALIAS"));          // the configuration's save
}

TEST_F(EngineFileSystemTest, AFailedTableWriteIsAnswered9218AndLeavesTheTableAsItWas) {
  Alias("DB1", Folder("db1"));
  const std::uint32_t db = Open("DB1");
  ASSERT_EQ(Build(db, "SONGS"), result::Success);
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenTable(db, "SONGS", cursor), result::Success);
  const TkvDataDictionary layout = test::SmallLayout("SONGS");
  std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
  layout.ClearRecord(record);

  // Only the table's main file is counted: every write of it fails from
  // the next one on, the journal's do not.
  faults.SetPathFilter("/db1/SONGS.KV2");
  const std::uint64_t before = faults.OperationCount();
  faults.InjectFault(before + 1, os::TkvFault::IoError, true);
  EXPECT_EQ(engine.RecordInsert(caller, cursor, kLockNone, record), result::WriteFailure);
  const std::vector<os::TkvFaultOperation> operations = faults.Operations();
  faults.ClearFault();
  faults.SetPathFilter("");
  ASSERT_GT(faults.OperationCount(), before);
  EXPECT_TRUE(Touched(operations, "Write", "/db1/SONGS.KV2"));

  std::uint32_t count = 99;
  ASSERT_EQ(engine.GetTableRecCount(caller, cursor, count), result::Success);
  EXPECT_EQ(count, 0u);
  // A commit whose table write failed leaves the folder to recovery: later
  // writes are refused alike, and nothing half-written is read.
  EXPECT_EQ(engine.RecordInsert(caller, cursor, kLockNone, record), result::WriteFailure);
  ASSERT_EQ(engine.GetTableRecCount(caller, cursor, count), result::Success);
  EXPECT_EQ(count, 0u);
}

// Parts made before the engine that uses them.
struct ClockParts {
  os::TkvManualClock clock{1'000'000, 45000.0};
  std::shared_ptr<os::TkvTestEnvironment> environment = std::make_shared<os::TkvTestEnvironment>(nullptr, &clock);
};

class InjectedClockTest : protected ClockParts, public test::DatabaseFixture {
 protected:
  static TkvServerEngineOptions With(std::shared_ptr<os::TkvTestEnvironment> environment) {
    TkvServerEngineOptions options = test::Options(nullptr, 0);
    options.environment = std::move(environment);
    return options;
  }
  InjectedClockTest() : DatabaseFixture(With(environment)) {}

  void SetUp() override {
    DatabaseFixture::SetUp();
    Alias("DB1", Folder("db1"));
    mine = Open("DB1");
    ASSERT_EQ(Build(mine, "SONGS"), result::Success);
    ASSERT_EQ(OpenTable(mine, "SONGS", myCursor), result::Success);
    // Another client keeps the table's content in a transaction of its own.
    other = test::AddClient(engine);
    ASSERT_EQ(engine.DatabaseOpen(TkvCaller::Client(other), other, "DB1", kOpenReadWrite, kShareShared, 0, theirs),
              result::Success);
    std::uint32_t theirCursor = 0;
    std::vector<std::byte> dictionary;
    std::uint32_t index = 0;
    ASSERT_EQ(engine.OpenTable(TkvCaller::Client(other), theirs, "SONGS", "", 0, kOpenReadWrite, kShareShared, 0,
                               theirCursor, dictionary, index),
              result::Success);
    ASSERT_EQ(engine.StartTransaction(TkvCaller::Client(other), theirs, false), result::Success);
    const TkvDataDictionary layout = test::SmallLayout("SONGS");
    std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
    layout.ClearRecord(record);
    ASSERT_EQ(engine.RecordInsert(TkvCaller::Client(other), theirCursor, kLockNone, record), result::Success);
  }

  std::uint32_t mine = 0;
  std::uint32_t myCursor = 0;
  std::uint32_t other = 0;
  std::uint32_t theirs = 0;
};

TEST_F(InjectedClockTest, StartTransactionWithRetriesOnTheInjectedClockUntilItsDeadline) {
  ASSERT_EQ(engine.DatabaseSetTimeout(caller, mine, 5000), result::Success);
  const std::uint64_t tickBefore = clock.TickMs();
  const auto realStart = std::chrono::steady_clock::now();
  const std::uint32_t list[] = {myCursor};
  EXPECT_EQ(engine.StartTransactionWith(caller, mine, false, list), result::RecordLocked);
  const auto realElapsed = std::chrono::steady_clock::now() - realStart;
  EXPECT_EQ(engine.EndTransactionRollback(caller, mine), result::NoTransaction);

  // Every retry slept 10 ms on the injected clock, until no more than 10 ms
  // of the 5 s were left; no real time went by for them.
  EXPECT_EQ(environment->Sleeps(), 499u);
  EXPECT_EQ(environment->SleptMs(), 4990u);
  EXPECT_EQ(clock.TickMs() - tickBefore, 4990u);
  EXPECT_LT(realElapsed, std::chrono::seconds(2));
}

TEST_F(InjectedClockTest, StartTransactionWithTakesTheTablesOnceTheyAreFree) {
  ASSERT_EQ(engine.DatabaseSetTimeout(caller, mine, 5000), result::Success);
  // During the third sleep the other client commits.
  environment->SetOnSleep([&](std::uint64_t sleep) {
    if (sleep == 3) EXPECT_EQ(engine.EndTransactionCommit(TkvCaller::Client(other), theirs), result::Success);
  });
  const std::uint32_t list[] = {myCursor};
  EXPECT_EQ(engine.StartTransactionWith(caller, mine, false, list), result::Success);
  environment->SetOnSleep(nullptr);
  EXPECT_EQ(environment->Sleeps(), 3u);
  EXPECT_EQ(environment->SleptMs(), 30u);
  EXPECT_EQ(engine.EndTransactionCommit(caller, mine), result::Success);
}

}  // namespace
}  // namespace tabulon
