// Many threads sharing clients: sessions opened and closed at random,
// objects closed while other threads use them, clients removed during
// operations, the engine stopped and started during operations, garbage
// collection every 100 ms. Run under the sanitizers: no crash, no leak,
// every count back to zero, and no caller ever reaches another client's
// objects.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine_test_util.h"

namespace tabulon::test {
namespace {

// Seconds the mixed load runs; TABULON_ENGINE_SOAK_SECONDS overrides.
int SoakSeconds() {
  if (const char* text = std::getenv("TABULON_ENGINE_SOAK_SECONDS")) {
    const int value = std::atoi(text);
    if (value > 0) return value;
  }
  return 3;
}

bool IsUnknown(std::int32_t code) {
  return code == result::UnknownClientId || code == result::UnknownSessionId ||
         code == result::UnknownDatabaseId || code == result::UnknownCursorId;
}

// A slot of the shared client pool: the identifier of the client living
// there now (0 while it is being replaced) and the sessions it was given.
struct Slot {
  std::mutex mutex;
  std::uint32_t client = 0;
  std::vector<std::uint32_t> sessions;
};

TEST(EngineConcurrencyTest, MixedLoadLeavesNothingBehind) {
  const std::int64_t baseline = TkvServerObject::LiveCount();
  {
    TestEngine engine{Options(nullptr, 20)};
    engine.SetCollectGarbage(true);
    engine.SetCollectFrequency(100);
    engine.Startup();

    constexpr int kSlots = 6;
    constexpr int kThreads = 8;
    std::vector<Slot> slots(kSlots);
    for (Slot& slot : slots) slot.client = AddClient(engine);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> operations{0}, breaches{0}, unexpected{0};
    std::atomic<std::uint64_t> succeeded{0}, notStarted{0}, unknown{0};
    std::atomic<int> lastUnexpected{0};
    auto note = [&](std::int32_t code, std::initializer_list<std::int32_t> allowed) {
      if (code == result::Success) ++succeeded;
      if (code == result::ServerNotStarted) ++notStarted;
      if (IsUnknown(code)) ++unknown;
      if (code == result::Success || code == result::ServerNotStarted || IsUnknown(code)) return;
      for (std::int32_t ok : allowed) {
        if (code == ok) return;
      }
      ++unexpected;
      lastUnexpected = code;
    };

    auto worker = [&](int seed) {
      std::mt19937 random(static_cast<unsigned>(seed));
      auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
      while (!stop.load()) {
        Slot& slot = slots[pick(kSlots)];
        std::uint32_t client, someSession = 0;
        {
          std::lock_guard lock(slot.mutex);
          client = slot.client;
          if (!slot.sessions.empty()) someSession = slot.sessions[pick(static_cast<int>(slot.sessions.size()))];
        }
        const TkvCaller caller = TkvCaller::Client(client);
        std::uint32_t out = 0;
        ++operations;
        switch (pick(12)) {
          case 0:
          case 1: {
            const std::int32_t code = engine.SessionAdd(caller, client, pick(100), out);
            note(code, {});
            if (code == result::Success) {
              std::lock_guard lock(slot.mutex);
              if (slot.client == client) slot.sessions.push_back(out);
            }
            break;
          }
          case 2:
            note(engine.SessionClose(caller, client, someSession), {});
            break;
          case 3:
            note(engine.SessionSetCurrent(caller, client, someSession), {});
            break;
          case 4:
            note(engine.SessionGetCurrent(caller, client, out), {});
            note(engine.SessionCount(caller, client, out), {});
            break;
          case 5:
            // An operation that holds the client and its session a while
            // and nests another operation, while others close them.
            note(engine.RunOnClient(caller, client, [&] {
              std::uint32_t current = 0;
              const std::int32_t inner = engine.SessionGetCurrent(caller, client, current);
              if (inner != result::Success) return inner;
              return engine.RunOnSession(caller, current, [] {
                std::this_thread::yield();
                return 0;
              });
            }),
                 {});
            break;
          case 6: {
            // Another client's identifiers must never work for this caller.
            Slot& other = slots[pick(kSlots)];
            std::uint32_t otherClient, otherSession = 0;
            {
              std::lock_guard lock(other.mutex);
              otherClient = other.client;
              if (!other.sessions.empty()) otherSession = other.sessions.front();
            }
            if (otherClient == client || otherClient == 0 || client == 0) break;
            if (engine.SessionSetCurrent(caller, otherClient, otherSession) == result::Success) ++breaches;
            if (engine.SessionClose(caller, client, otherSession) == result::Success && otherSession != 0) {
              // Success here means the session was the caller's own.
              auto object = engine.SessionObject(otherSession);
              if (object != nullptr && object->OwnerClientId() != client) ++breaches;
            }
            if (engine.ClientSetTimeout(caller, otherClient, 1) == result::Success) ++breaches;
            break;
          }
          case 7: {
            // Replace the client: remove it (perhaps while others use it)
            // and put a fresh one in the slot.
            std::uint32_t old;
            {
              std::lock_guard lock(slot.mutex);
              old = slot.client;
              slot.client = 0;
              slot.sessions.clear();
            }
            if (old != 0) note(engine.ClientRemove(TkvCaller::Client(old), old), {});
            std::uint32_t fresh = 0, hash = 0;
            const std::int32_t added = engine.ClientAdd("soak", "user", pick(50), fresh, hash);
            note(added, {});
            std::lock_guard lock(slot.mutex);
            if (added == result::Success && slot.client == 0) {
              slot.client = fresh;
            } else if (added == result::Success) {
              engine.ClientRemove(TkvCaller::Client(fresh), fresh);
            }
            break;
          }
          case 8:
            note(engine.SessionSetTimeout(caller, client, someSession, pick(100)), {});
            note(engine.ClientSetTimeout(caller, client, pick(100)), {});
            break;
          case 9:
            note(engine.SessionCloseInactiveTables(caller, client), {});
            break;
          case 10: {
            std::vector<std::byte> record;
            note(engine.ServerStatistics(record), {});
            break;
          }
          default:
            // Internal work on any client, as garbage collection and
            // rebuild threads do.
            note(engine.SessionCount(TkvCaller::Internal(), client, out), {});
            break;
        }
      }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, 1000 + i);
    // The walking thread: stops and starts the engine under the load.
    std::thread walker([&] {
      std::mt19937 random(7);
      while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 200));
        if (stop.load()) break;
        engine.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
        engine.Startup();
      }
    });

    std::this_thread::sleep_for(std::chrono::seconds(SoakSeconds()));
    stop = true;
    for (std::thread& t : threads) t.join();
    walker.join();

    EXPECT_EQ(breaches.load(), 0u);
    EXPECT_EQ(unexpected.load(), 0u) << "last unexpected code " << lastUnexpected.load();
    EXPECT_GT(operations.load(), 1000u);
    // The load met every situation: work done, a stopped engine, and
    // objects that went away under it.
    EXPECT_GT(succeeded.load(), 0u);
    EXPECT_GT(notStarted.load(), 0u);
    EXPECT_GT(unknown.load(), 0u);
    RecordProperty("operations", std::to_string(operations.load()));
    RecordProperty("not_started", std::to_string(notStarted.load()));
    RecordProperty("unknown", std::to_string(unknown.load()));
    EXPECT_GT(engine.GarbageCollections(), 0u);

    for (Slot& slot : slots) {
      if (slot.client != 0) engine.ClientRemove(TkvCaller::Client(slot.client), slot.client);
    }
    engine.Shutdown();
    EXPECT_EQ(engine.ClientCount(), 0u);
    EXPECT_EQ(engine.SessionListCount(), 0u);
    EXPECT_EQ(engine.DatabaseCount(), 0u);
    EXPECT_EQ(engine.CursorCount(), 0u);
    engine.MainThreadQueue().Drain();
  }
  EXPECT_EQ(TkvServerObject::LiveCount(), baseline);
}

}  // namespace
}  // namespace tabulon::test
