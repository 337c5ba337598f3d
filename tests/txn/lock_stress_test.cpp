// Several threads lock and unlock tables, table contents and records at
// random, with short operation deadlines, while another thread cancels
// waits at random. Counters kept beside the lock manager check that no two
// incompatible locks are ever held at once, and at the end every container
// must be empty again.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/operation_deadline.h"
#include "txn/lock_manager.h"

namespace tabulon {
namespace {

using namespace std::chrono_literals;
using T = TkvLockType;
using R = TkvLockResult;

constexpr int kWorkers = 4;
constexpr int kTables = 2;
constexpr int kRecords = 6;
constexpr auto kRunTime = 3s;

// "Update" is left out: its row of the compatibility table is the one that
// is not monotonic, so a holder counted with the type it had just before a
// conversion could make the check below cry wolf.
constexpr T kTableTypes[] = {T::IntentShared, T::IntentExclusive, T::Share, T::SharedIntentExclusive, T::Exclusive};

// Holders per type of one resource, counted only while really held: a
// grant is counted after the manager answers, a release before it is asked.
struct TypeCounts {
  std::array<std::atomic<int>, kLockTypeCount> holders{};

  void Add(T type) { holders[static_cast<int>(type)].fetch_add(1); }
  void Remove(T type) { holders[static_cast<int>(type)].fetch_sub(1); }
  // Whether a holder of mine may sit beside every other holder counted.
  bool CompatibleWithOthers(T mine) const {
    for (int g = 1; g < kLockTypeCount; ++g) {
      const int others = holders[g].load() - (g == static_cast<int>(mine) ? 1 : 0);
      if (others > 0 && !LockTypesCompatible(mine, static_cast<T>(g))) return false;
    }
    return true;
  }
};

struct Shared {
  TkvLockManager manager;
  std::vector<std::unique_ptr<TkvLockFile>> files;
  std::vector<std::unique_ptr<TkvLockTable>> tables;
  std::array<TypeCounts, kTables> tableCounts;
  std::array<TypeCounts, kTables> contentCounts;
  std::array<std::array<std::atomic<int>, kRecords>, kTables> recordHolders{};
  std::atomic<int> violations{0};
  std::atomic<int> grants{0};
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};

  Shared() {
    for (int i = 0; i < kTables; ++i) {
      files.push_back(std::make_unique<TkvLockFile>(manager, "T" + std::to_string(i) + ".KV2"));
      tables.push_back(std::make_unique<TkvLockTable>(manager, "T" + std::to_string(i), files.back().get()));
    }
  }
};

class Worker {
 public:
  Worker(Shared& shared, int seed) : s_(shared), random_(seed), transaction_(seed) {}

  const void* CursorKey() const { return &cursor_; }
  const void* DatabaseKey() const { return &database_; }
  const TkvLockTransaction* Transaction() const { return &transaction_; }

  void Run() {
    while (!s_.stop.load()) {
      try {
        Step();
      } catch (const EkvServerException& e) {
        // 186 (deadlock victim), 188 (records locked), 190 (no time left)
        // are answers the manager gives; anything else is a failure.
        if (e.ErrorNumber() != 186 && e.ErrorNumber() != 188 && e.ErrorNumber() != 190) {
          ADD_FAILURE() << e.what();
          s_.stop = true;
        }
        if (e.ErrorNumber() == 186) EndTransaction();
      }
    }
    ReleaseTable(0, true);
    EndTransaction();
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  bool Granted(R result) {
    if (result == R::Granted) {
      s_.grants.fetch_add(1);
      return true;
    }
    s_.failures.fetch_add(1);
    return false;
  }

  void Step() {
    // Deadlines from 5 to 30 ms; now and then no wait at all.
    TkvOperationDeadlineScope deadline(5 + Pick(26));
    const bool noWait = Pick(8) == 0;
    const int t = Pick(kTables);
    switch (Pick(7)) {
      case 0:
      case 1:
        LockTable(t, kTableTypes[Pick(std::size(kTableTypes))], noWait);
        break;
      case 2:
        ReleaseTable(t, Pick(4) == 0);
        break;
      case 3:
        LockContent(t, Pick(2) == 0 ? T::Share : T::Exclusive, noWait);
        break;
      case 4:
        LockRecord(t, Pick(kRecords), noWait);
        break;
      case 5:
        ReleaseRecord(t, Pick(kRecords));
        break;
      default:
        if (Pick(3) == 0) EndTransaction();
        break;
    }
  }

  void LockTable(int t, T type, bool noWait) {
    if (!Granted(s_.manager.AcquireTableLock(*s_.tables[t], &cursor_, type, noWait))) return;
    const T before = tableType_[t];
    const T now = type > before ? LockConversion(before, type) : before;
    EXPECT_EQ(s_.manager.TableLockOf(*s_.tables[t], &cursor_), now);
    s_.tableCounts[t].Add(now);
    if (before != T::None) s_.tableCounts[t].Remove(before);
    tableType_[t] = now;
    ++tableGrants_[t];
    if (!s_.tableCounts[t].CompatibleWithOthers(now)) s_.violations.fetch_add(1);
  }

  void ReleaseTable(int t, bool all) {
    if (all) {
      // Every table this cursor holds goes at once, so every count first.
      for (int u = 0; u < kTables; ++u) {
        if (tableType_[u] != T::None) s_.tableCounts[u].Remove(tableType_[u]);
        tableType_[u] = T::None;
        tableGrants_[u] = 0;
      }
      s_.manager.ReleaseAllTableLocks(&cursor_);
      return;
    }
    if (tableType_[t] == T::None) return;
    if (--tableGrants_[t] == 0) {
      s_.tableCounts[t].Remove(tableType_[t]);
      tableType_[t] = T::None;
    }
    s_.manager.ReleaseTableLock(*s_.tables[t], &cursor_);
  }

  void LockContent(int t, T type, bool noWait) {
    if (!Granted(s_.manager.AcquireContentLock(*s_.tables[t], transaction_, type, noWait))) return;
    const T before = contentType_[t];
    const T now = std::max(before, type);
    s_.contentCounts[t].Add(now);
    if (before != T::None) s_.contentCounts[t].Remove(before);
    contentType_[t] = now;
    if (!s_.contentCounts[t].CompatibleWithOthers(now)) s_.violations.fetch_add(1);
  }

  void LockRecord(int t, int r, bool noWait) {
    const R result =
        s_.manager.AcquireRecordLock(*s_.files[t], static_cast<std::uint64_t>(r + 1) << 8, &database_, &cursor_,
                                     &transaction_, T::Exclusive, noWait);
    if (!Granted(result)) return;
    if (!records_[t][r]) {
      records_[t][r] = true;
      if (s_.recordHolders[t][r].fetch_add(1) != 0) s_.violations.fetch_add(1);
    }
    if (Pick(2) == 0) s_.manager.DetachRecordLock(*s_.files[t], static_cast<std::uint64_t>(r + 1) << 8, &database_);
  }

  // Gives the record back entirely (however often it was granted).
  void ReleaseRecord(int t, int r) {
    if (!records_[t][r]) return;
    records_[t][r] = false;
    s_.recordHolders[t][r].fetch_sub(1);
    while (s_.manager.IsRecordLocked(*s_.files[t], static_cast<std::uint64_t>(r + 1) << 8) &&
           s_.manager.HoldsRecordLock(*s_.files[t], static_cast<std::uint64_t>(r + 1) << 8, &database_,
                                      T::Exclusive)) {
      s_.manager.ReleaseRecordLock(*s_.files[t], static_cast<std::uint64_t>(r + 1) << 8, &database_, &transaction_);
    }
  }

  void EndTransaction() {
    for (int t = 0; t < kTables; ++t) {
      for (int r = 0; r < kRecords; ++r) {
        if (records_[t][r]) s_.recordHolders[t][r].fetch_sub(1);
        records_[t][r] = false;
      }
      if (contentType_[t] != T::None) s_.contentCounts[t].Remove(contentType_[t]);
      contentType_[t] = T::None;
    }
    s_.manager.ReleaseTransactionLocks(transaction_, false);
  }

  Shared& s_;
  std::mt19937 random_;
  int cursor_ = 0;
  int database_ = 0;
  TkvLockTransaction transaction_;
  std::array<T, kTables> tableType_{};
  std::array<int, kTables> tableGrants_{};
  std::array<T, kTables> contentType_{};
  std::array<std::array<bool, kRecords>, kTables> records_{};
};

TEST(LockStress, IncompatibleLocksAreNeverHeldTogetherAndAllIsReleasedAtTheEnd) {
  Shared shared;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(std::make_unique<Worker>(shared, 1000 + i));

  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->Run(); });
  std::thread canceller([&] {
    std::mt19937 random(7);
    while (!shared.stop.load()) {
      const Worker& victim = *workers[random() % kWorkers];
      const void* keys[] = {victim.CursorKey(), victim.DatabaseKey(), victim.Transaction()};
      shared.manager.CancelWaits(keys[random() % 3]);
      std::this_thread::sleep_for(2ms);
    }
  });

  std::this_thread::sleep_for(kRunTime);
  shared.stop = true;
  for (auto& thread : threads) thread.join();
  canceller.join();

  EXPECT_EQ(shared.violations.load(), 0);
  EXPECT_GT(shared.grants.load(), 100);
  for (int t = 0; t < kTables; ++t) {
    for (const TkvLockState& state :
         {shared.manager.TableLockState(*shared.tables[t]), shared.manager.ContentLockState(*shared.tables[t])}) {
      EXPECT_EQ(state.holders, 0u);
      EXPECT_EQ(state.waiting, 0u);
      EXPECT_EQ(state.converting, 0u);
    }
    EXPECT_EQ(shared.files[t]->ContainerCount(), 0u);
    EXPECT_EQ(shared.files[t]->LockedRecordCount(), 0);
  }
  EXPECT_EQ(shared.manager.TransactionContainerCount(), 0u);
  EXPECT_EQ(shared.manager.WaitCount(), 0u);
}

}  // namespace
}  // namespace tabulon
