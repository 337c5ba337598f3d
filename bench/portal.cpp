// The reader-writer portal against std::shared_mutex: uncontended read and
// write holds, and reads from two threads at once. The ratio to the peer is
// printed by comparing the pairs of lines (Portal* against SharedMutex*).
#include <benchmark/benchmark.h>

#include <shared_mutex>

#include "base/read_write_portal.h"

namespace {

tabulon::TkvReadWritePortal g_portal;
std::shared_mutex g_sharedMutex;

void PortalRead(benchmark::State& state) {
  for (auto _ : state) {
    g_portal.BeginRead();
    g_portal.EndRead();
  }
}

void SharedMutexRead(benchmark::State& state) {
  for (auto _ : state) {
    g_sharedMutex.lock_shared();
    g_sharedMutex.unlock_shared();
  }
}

void PortalWrite(benchmark::State& state) {
  for (auto _ : state) {
    g_portal.BeginWrite();
    g_portal.EndWrite();
  }
}

void SharedMutexWrite(benchmark::State& state) {
  for (auto _ : state) {
    g_sharedMutex.lock();
    g_sharedMutex.unlock();
  }
}

// A nested hold: what the engine does when a writer calls code that takes
// the same portal again. std::shared_mutex has no counterpart.
void PortalNestedWrite(benchmark::State& state) {
  g_portal.BeginWrite();
  for (auto _ : state) {
    g_portal.BeginWrite();
    g_portal.BeginRead();
    g_portal.EndRead();
    g_portal.EndWrite();
  }
  g_portal.EndWrite();
}

}  // namespace

BENCHMARK(PortalRead);
BENCHMARK(SharedMutexRead);
BENCHMARK(PortalWrite);
BENCHMARK(SharedMutexWrite);
BENCHMARK(PortalNestedWrite);
BENCHMARK(PortalRead)->Name("PortalRead2Threads")->Threads(2)->UseRealTime();
BENCHMARK(SharedMutexRead)->Name("SharedMutexRead2Threads")->Threads(2)->UseRealTime();

BENCHMARK_MAIN();
