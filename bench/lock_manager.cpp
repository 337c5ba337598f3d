// Cost of the lock manager's common paths when nobody else competes: a
// record lock taken and released inside a transaction (what every changed
// record pays), a table lock taken and released, and a transaction that
// locks a batch of records and releases them together at its end.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "txn/lock_manager.h"

namespace {

using tabulon::TkvLockFile;
using tabulon::TkvLockManager;
using tabulon::TkvLockTable;
using tabulon::TkvLockTransaction;
using tabulon::TkvLockType;

void RecordLockAndRelease(benchmark::State& state) {
  TkvLockManager manager;
  TkvLockFile file(manager, "PLAYLOG.KV2");
  TkvLockTransaction transaction(1);
  int database = 0;
  int cursor = 0;
  std::uint64_t reference = 0;
  for (auto _ : state) {
    reference += 64;
    manager.AcquireRecordLock(file, reference, &database, &cursor, &transaction, TkvLockType::Exclusive);
    manager.ReleaseRecordLock(file, reference, &database, &transaction);
  }
  manager.ReleaseTransactionLocks(transaction, false);
}
BENCHMARK(RecordLockAndRelease);

void TableLockAndRelease(benchmark::State& state) {
  TkvLockManager manager;
  TkvLockTable table(manager, "PLAYLOG", nullptr);
  int cursor = 0;
  for (auto _ : state) {
    manager.AcquireTableLock(table, &cursor, TkvLockType::IntentShared);
    manager.ReleaseTableLock(table, &cursor);
  }
}
BENCHMARK(TableLockAndRelease);

// Per record: state.range(0) records locked, then one release of the
// transaction's locks.
void TransactionOfRecords(benchmark::State& state) {
  TkvLockManager manager;
  TkvLockFile file(manager, "PLAYLOG.KV2");
  TkvLockTable table(manager, "PLAYLOG", &file);
  TkvLockTransaction transaction(1);
  int database = 0;
  int cursor = 0;
  const std::int64_t records = state.range(0);
  for (auto _ : state) {
    manager.AcquireContentLock(table, transaction, TkvLockType::Exclusive);
    for (std::int64_t i = 1; i <= records; ++i) {
      manager.AcquireRecordLock(file, static_cast<std::uint64_t>(i) * 64, &database, &cursor, &transaction,
                                TkvLockType::Exclusive);
    }
    manager.ReleaseTransactionLocks(transaction, false);
  }
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(TransactionOfRecords)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
