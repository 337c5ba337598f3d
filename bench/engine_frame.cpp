// The cost of the engine's operation frame: "SessionGetCurrent", which does
// no work of its own, so the time is the frame's (started check, registry
// lookup, padlock and activation, deadline, deactivation). Measured with
// every thread on its own client (operations run in parallel) and with all
// threads on one client (its padlock serialises them), on 1, 2 and 8
// threads. The reference line does the least any frame must do: a shared
// lock over a hash lookup and one mutex per object.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "engine/server_engine.h"

namespace {

using tabulon::TkvCaller;
using tabulon::TkvServerEngine;

TkvServerEngine& Engine() {
  static TkvServerEngine engine;
  static const bool started = [] {
    engine.Startup();
    return true;
  }();
  (void)started;
  return engine;
}

std::uint32_t AddClient() {
  std::uint32_t id = 0, hash = 0;
  Engine().ClientAdd("bench", "user", 0, id, hash);
  return id;
}

void FrameOwnClient(benchmark::State& state) {
  const std::uint32_t client = AddClient();
  const TkvCaller caller = TkvCaller::Client(client);
  std::uint32_t session = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Engine().SessionGetCurrent(caller, client, session));
  }
  Engine().ClientRemove(caller, client);
  state.SetItemsProcessed(state.iterations());
}

std::uint32_t g_sharedClient = 0;

void FrameSharedClient(benchmark::State& state) {
  if (state.thread_index() == 0) g_sharedClient = AddClient();
  const TkvCaller caller = TkvCaller::Internal();
  std::uint32_t session = 0;
  for (auto _ : state) {
    // The first iteration starts only when every thread is ready, so the
    // client exists by then.
    benchmark::DoNotOptimize(Engine().SessionGetCurrent(caller, g_sharedClient, session));
  }
  if (state.thread_index() == 0) Engine().ClientRemove(caller, g_sharedClient);
  state.SetItemsProcessed(state.iterations());
}

struct ReferenceObject {
  std::mutex mutex;
  int value = 0;
};
std::shared_mutex g_referenceLock;
std::unordered_map<std::uint32_t, std::shared_ptr<ReferenceObject>> g_reference;

void ReferenceLookupAndLock(benchmark::State& state) {
  const auto key = static_cast<std::uint32_t>(state.thread_index() + 1);
  {
    std::unique_lock lock(g_referenceLock);
    g_reference.try_emplace(key, std::make_shared<ReferenceObject>());
  }
  for (auto _ : state) {
    std::shared_ptr<ReferenceObject> object;
    {
      std::shared_lock lock(g_referenceLock);
      object = g_reference.find(key)->second;
    }
    std::lock_guard hold(object->mutex);
    benchmark::DoNotOptimize(object->value);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(FrameOwnClient)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(FrameSharedClient)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(ReferenceLookupAndLock)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
