// Shared pieces of the engine tests: a log that keeps its lines, an engine
// that opens the operation frame to tests and lets them build databases and
// cursors, and a latch for holding an operation open on another thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event_log.h"
#include "base/result_codes.h"
#include "engine/cursor.h"
#include "engine/server_engine.h"
#include "engine/table_cache.h"
#include "os/clock.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/test_environment.h"

namespace tabulon::test {

// A database whose transaction state the test sets.
class TestDatabase : public TkvSrDatabase {
 public:
  using TkvSrDatabase::TkvSrDatabase;
  bool HasOpenTransaction() const override { return openTransaction.load(); }
  std::atomic<bool> openTransaction{false};
};

class TestCursor : public TkvSrBaseCursor {
 public:
  using TkvSrBaseCursor::TkvSrBaseCursor;
};

// A folder made before the engine that uses it (base-from-member).
struct ConfigFolderHolder {
  TempDir configFolder;
};

// The engine with its frame opened to tests. Unless the options name one,
// its configuration folder is a fresh temporary folder, so that engines of
// parallel tests never share configuration tables.
class TestEngine : private ConfigFolderHolder, public TkvServerEngine {
 public:
  TestEngine() : TestEngine(TkvServerEngineOptions{}) {}
  explicit TestEngine(TkvServerEngineOptions options)
      : TkvServerEngine(WithFolder(std::move(options), ConfigFolderHolder::configFolder)) {}
  ~TestEngine() override { Destroy(); }

  const TempDir& ConfigFolder() const { return configFolder; }

  using Work = std::function<std::int32_t()>;

  std::int32_t RunOnClient(const TkvCaller& caller, std::uint32_t id, const Work& work, int action = -1) {
    return RunOperation<TkvSrClient>(caller, id, TkvFrame{}.Action(action), [&](TkvSrClient&) { return work(); });
  }
  std::int32_t RunOnSession(const TkvCaller& caller, std::uint32_t id, const Work& work) {
    return RunOperation<TkvSrSession>(caller, id, {}, [&](TkvSrSession&) { return work(); });
  }
  std::int32_t RunOnDatabase(const TkvCaller& caller, std::uint32_t id, const Work& work, int action = -1) {
    return RunOperation<TkvSrDatabase>(caller, id, TkvFrame{}.Action(action), [&](TkvSrDatabase&) { return work(); });
  }
  std::int32_t RunOnCursor(const TkvCaller& caller, std::uint32_t id, const Work& work) {
    return RunOperation<TkvSrBaseCursor>(caller, id, {}, [&](TkvSrBaseCursor&) { return work(); });
  }
  // The deadline the frame set, seen from inside the work.
  std::int32_t DeadlineInside(const TkvCaller& caller, std::uint32_t clientId) {
    std::int32_t seen = -1;
    RunOnClient(caller, clientId, [&] {
      seen = TkvOperationDeadline::TimeoutMs();
      return 0;
    });
    return seen;
  }

  // A database in the session, made and listed as the database operations
  // will make them.
  std::shared_ptr<TestDatabase> AddDatabase(std::uint32_t sessionId) {
    auto session = std::static_pointer_cast<TkvSrSession>(ListOf(TkvServerObjectKind::Session).Resolve(sessionId));
    if (session == nullptr) return nullptr;
    auto owner = std::static_pointer_cast<TkvSrClient>(session->Client().shared_from_this());
    auto database = std::make_shared<TestDatabase>(owner, 0, "TESTDB", kOpenReadWrite, kShareShared, false);
    PrepareObject(*database, "test");
    ListOf(TkvServerObjectKind::Database).Add(database);
    std::lock_guard tree(owner->TreeMutex());
    session->AddChildLocked(database);
    return database;
  }
  std::shared_ptr<TestCursor> AddCursor(const std::shared_ptr<TestDatabase>& database) {
    auto owner = std::static_pointer_cast<TkvSrClient>(database->Client().shared_from_this());
    auto cursor = std::make_shared<TestCursor>(owner, 0);
    PrepareObject(*cursor, "test");
    ListOf(TkvServerObjectKind::Cursor).Add(cursor);
    std::lock_guard tree(owner->TreeMutex());
    database->AddChildLocked(cursor);
    return cursor;
  }
  // The cached table a stored-table cursor is over (null for none).
  std::shared_ptr<TkvSrTable> TableOfCursor(std::uint32_t cursorId) const {
    auto cursor = std::dynamic_pointer_cast<TkvSrCursor>(ListOf(TkvServerObjectKind::Cursor).Resolve(cursorId));
    return cursor != nullptr ? cursor->Table() : nullptr;
  }
  std::shared_ptr<TkvSrSession> SessionObject(std::uint32_t id) const {
    return std::static_pointer_cast<TkvSrSession>(ListOf(TkvServerObjectKind::Session).Resolve(id));
  }
  TkvServerObjectState StateOf(const TkvServerObject& object) const {
    std::lock_guard tree(object.Client().TreeMutex());
    return object.StateLocked();
  }
  bool FreedOf(const TkvServerObject& object) const {
    std::lock_guard tree(object.Client().TreeMutex());
    return object.FreedLocked();
  }

  // Security seams.
  std::atomic<bool> secure{false};
  std::vector<TkvUserEntry> users;
  std::atomic<int> recoveries{0};

 protected:
  bool IsSecure() const override { return secure.load(); }
  bool FindUser(std::string_view userId, TkvUserEntry& entry) const override {
    for (const TkvUserEntry& user : users) {
      if (user.userId == userId) {
        entry = user;
        return true;
      }
    }
    return false;
  }
  void RunRecovery() override {
    recoveries.fetch_add(1);
    TkvServerEngine::RunRecovery();
  }

 private:
  static TkvServerEngineOptions WithFolder(TkvServerEngineOptions options, const TempDir& folder) {
    if (options.configDir.empty()) options.configDir = folder.str();
    return options;
  }
};

// Lets a test hold an operation open on another thread: the operation calls
// Enter() and blocks until the test calls Release().
class Latch {
 public:
  void Enter() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  // Waits (up to a generous bound) until an operation has entered.
  bool WaitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// Polls cond until it holds or a generous bound passes.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Engine options with a clock (null: the system's) and a shut-down wait.
inline TkvServerEngineOptions Options(os::TkvClock* clock, std::uint32_t shutdownWaitMs = 1000) {
  TkvServerEngineOptions options;
  if (clock != nullptr) options.environment = std::make_shared<os::TkvTestEnvironment>(nullptr, clock);
  options.shutdownWaitMs = shutdownWaitMs;
  return options;
}

// A client with its identifier, added to engine.
inline std::uint32_t AddClient(TkvBaseServerEngine& engine, std::int32_t timeoutMs = 0, std::string_view name = "client") {
  std::uint32_t id = 0;
  std::uint32_t hash = 0;
  EXPECT_EQ(engine.ClientAdd(name, "user", timeoutMs, id, hash), result::Success);
  return id;
}

}  // namespace tabulon::test
