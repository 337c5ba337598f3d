// The handles through which the lock manager knows what it locks, without
// knowing the storage objects behind them:
//  - TkvLockTransaction: one per transaction, carrying its number for the
//    deadlock message;
//  - TkvLockFile: one per table file, holding the locks on its records and
//    the database that holds the file exclusively;
//  - TkvLockTable: one per table, holding its table locks and its content
//    locks, with the names messages use.
// Requesters and cursors are opaque keys (the address of the engine object).
// Files and tables must not outlive their lock manager, and must outlive
// every lock and wait on them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/hash_table.h"
#include "txn/lock_container.h"

namespace tabulon {

class TkvLockManager;

class TkvLockTransaction {
 public:
  explicit TkvLockTransaction(std::int32_t number = 0) : number_(number) {}
  TkvLockTransaction(const TkvLockTransaction&) = delete;
  TkvLockTransaction& operator=(const TkvLockTransaction&) = delete;

  // The number messages name; may change while the transaction runs (the
  // transaction manager renumbers). Thread-safe.
  std::int32_t Number() const { return number_.load(std::memory_order_relaxed); }
  void SetNumber(std::int32_t number) { number_.store(number, std::memory_order_relaxed); }

 private:
  std::atomic<std::int32_t> number_;
};

class TkvLockFile {
 public:
  // name: the file name record-lock messages show.
  TkvLockFile(TkvLockManager& manager, std::string name);
  TkvLockFile(const TkvLockFile&) = delete;
  TkvLockFile& operator=(const TkvLockFile&) = delete;
  ~TkvLockFile();

  const std::string& Name() const { return name_; }

  // The requester (database) that holds the file exclusively; its record
  // lock requests are granted without taking a lock. Null for none.
  void SetExclusiveOwner(const void* requester) { exclusiveOwner_.store(requester); }
  const void* ExclusiveOwner() const { return exclusiveOwner_.load(); }

  // Records that somebody holds a lock on (a snapshot).
  std::int64_t LockedRecordCount() const { return lockedRecords_.load(std::memory_order_relaxed); }
  // Records with a lock container (holders or waiters, a snapshot).
  std::size_t ContainerCount();

 private:
  friend class TkvLockManager;

  TkvLockManager& manager_;
  const std::string name_;
  std::atomic<const void*> exclusiveOwner_{nullptr};
  std::atomic<std::int64_t> lockedRecords_{0};
  // Record reference -> TkvLockContainer, made on first use, given back to
  // the manager's pool when empty.
  TkvThreadHash64 records_;
};

class TkvLockTable {
 public:
  // name: the table name messages show; dataFile: the table's data file,
  // whose locked records refuse an exclusive table lock (null: none).
  TkvLockTable(TkvLockManager& manager, std::string name, TkvLockFile* dataFile);
  TkvLockTable(const TkvLockTable&) = delete;
  TkvLockTable& operator=(const TkvLockTable&) = delete;
  ~TkvLockTable();

  const std::string& Name() const { return name_; }
  TkvLockFile* DataFile() const { return dataFile_; }

 private:
  friend class TkvLockManager;

  TkvLockManager& manager_;
  const std::string name_;
  TkvLockFile* const dataFile_;
  // Items keyed by the requesting cursor or session.
  TkvLockContainer tableLocks_;
  // Items keyed by the transaction.
  TkvLockContainer contentLocks_;
};

}  // namespace tabulon
