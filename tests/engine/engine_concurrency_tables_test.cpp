// Many threads sharing clients open and close sessions, databases and
// tables at random, close objects other threads use, remove clients while
// their lock waits run, and stop the engine at the end, while garbage is
// collected every 100 ms. Nothing may crash (the suite runs under the
// sanitizers), leak, or stay listed.
//
// The run lasts TABULON_TABLE_SOAK_SECONDS seconds; without the variable
// the test is skipped (CTest runs it as "engine.tables_concurrency_soak",
// label "slow", for 20 s).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "database_test_util.h"

namespace tabulon {
namespace {

using test::DatabaseFixture;

int SoakSeconds() {
  if (const char* text = std::getenv("TABULON_TABLE_SOAK_SECONDS")) return std::max(std::atoi(text), 0);
  return 0;
}

class TableConcurrencyTest : public DatabaseFixture {};

TEST_F(TableConcurrencyTest, RandomOpensAndClosesUnderGarbageCollection) {
  if (SoakSeconds() == 0) GTEST_SKIP() << "set TABULON_TABLE_SOAK_SECONDS to run";
  Alias("DB1", Folder("db1"));
  Alias("DB2", Folder("db2"));
  {
    const std::uint32_t db = Open("DB1");
    ASSERT_EQ(Build(db, "A"), result::Success);
    ASSERT_EQ(Build(db, "B"), result::Success);
    const std::uint32_t db2 = Open("DB2");
    ASSERT_EQ(Build(db2, "A"), result::Success);
    ASSERT_EQ(engine.DatabaseClose(caller, db), result::Success);
    ASSERT_EQ(engine.DatabaseClose(caller, db2), result::Success);
  }
  ASSERT_EQ(engine.ClientRemove(caller, client), result::Success);
  // Objects of other engines of this process (none while this test runs).
  const std::int64_t liveBefore = TkvServerObject::LiveCount();

  constexpr int kThreads = 8;
  constexpr int kClients = 4;
  std::mutex slotsMutex;
  std::vector<std::uint32_t> clients(kClients);
  for (auto& id : clients) id = test::AddClient(engine, 200);
  // Identifiers any thread may use, whoever made them (stale ones too).
  std::vector<std::uint32_t> databases, cursors, sessions;

  std::atomic<bool> stop{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> operations{0};
  std::thread collector([&] {
    while (!stop.load()) {
      engine.CollectGarbage();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(SoakSeconds());
  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    auto pick = [&](std::vector<std::uint32_t>& ids) -> std::uint32_t {
      std::lock_guard lock(slotsMutex);
      if (ids.empty()) return 0;
      return ids[random() % ids.size()];
    };
    auto keep = [&](std::vector<std::uint32_t>& ids, std::uint32_t id) {
      std::lock_guard lock(slotsMutex);
      if (ids.size() > 64) ids.erase(ids.begin());
      ids.push_back(id);
    };
    while (!stop.load()) {
      std::uint32_t clientId;
      {
        std::lock_guard lock(slotsMutex);
        clientId = clients[random() % kClients];
      }
      // Internal callers reach every client's objects, so threads meet on
      // the same ones.
      const TkvCaller any = TkvCaller::Internal();
      std::uint32_t id = 0;
      switch (random() % 12) {
        case 0:
          if (engine.SessionAdd(any, clientId, 200, id) == result::Success) keep(sessions, id);
          break;
        case 1:
          engine.SessionClose(any, clientId, pick(sessions));
          break;
        case 2:
        case 3:
          if (engine.DatabaseOpen(any, clientId, random() % 2 ? "DB1" : "DB2", kOpenReadWrite,
                                  random() % 8 == 0 ? kShareExclusive : kShareShared, 200, id) == result::Success) {
            keep(databases, id);
          }
          break;
        case 4:
          engine.DatabaseClose(any, pick(databases));
          break;
        case 5:
        case 6: {
          std::vector<std::byte> dictionary;
          std::uint32_t index = 0;
          if (engine.OpenTable(any, pick(databases), random() % 2 ? "A" : "B", "", 0, kOpenReadWrite,
                               random() % 6 == 0 ? kShareExclusive : kShareShared, 20, id, dictionary,
                               index) == result::Success) {
            keep(cursors, id);
          }
          break;
        }
        case 7:
          engine.CursorClose(any, pick(cursors));
          break;
        case 8: {
          const std::uint32_t cursor = pick(cursors);
          engine.AcqTableLock(any, cursor, kLockWrite);
          engine.RelTableLock(any, cursor, true, kLockWrite);
          break;
        }
        case 9: {
          // A client goes (perhaps while its lock waits run) and another
          // takes its place.
          if (random() % 8 != 0) break;
          std::uint32_t old;
          {
            std::lock_guard lock(slotsMutex);
            old = clients[random() % kClients];
          }
          engine.ClientRemove(any, old);
          std::uint32_t fresh = 0, hash = 0;
          if (engine.ClientAdd("soak", "user", 200, fresh, hash) == result::Success) {
            std::lock_guard lock(slotsMutex);
            bool replaced = false;
            for (auto& slot : clients) {
              if (slot == old) {
                slot = fresh;
                replaced = true;
                break;
              }
            }
            if (!replaced) engine.ClientRemove(any, fresh);
          }
          break;
        }
        case 10: {
          bool flag = false;
          std::vector<std::byte> list;
          const std::uint32_t db = pick(databases);
          engine.DatabaseTableExists(any, db, "A", flag);
          engine.DatabaseTableList(any, db, "", list);
          engine.DatabaseTableLockedExclusive(any, db, "A", flag);
          break;
        }
        default:
          engine.SessionCloseInactiveTables(any, clientId);
          break;
      }
      operations.fetch_add(1);
      if (std::chrono::steady_clock::now() > end && !stopping.exchange(true)) {
        // The engine stops while the other threads are still at work.
        engine.Shutdown();
        stop.store(true);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, 1000u + static_cast<unsigned>(i));
  for (std::thread& thread : threads) thread.join();
  collector.join();

  EXPECT_GT(operations.load(), 100u);
  EXPECT_NE(engine.State(), TkvComponentState::Started);
  // Shutting down forced every client out.
  for (const std::uint32_t id : clients) engine.ClientRemove(TkvCaller::Internal(), id);
  engine.CollectGarbage();
  EXPECT_EQ(engine.ClientCount(), 0u);
  EXPECT_EQ(engine.SessionListCount(), 0u);
  EXPECT_EQ(engine.DatabaseCount(), 0u);
  EXPECT_EQ(engine.CursorCount(), 0u);
  std::vector<std::byte> stats;
  ASSERT_EQ(engine.ServerStatistics(stats), result::Success);
  std::uint32_t tables = 1;
  std::memcpy(&tables, stats.data() + 32 + 4 + 256 + 12, 4);
  EXPECT_EQ(tables, 0u);
  EXPECT_EQ(TkvServerObject::LiveCount(), liveBefore);
}

}  // namespace
}  // namespace tabulon
