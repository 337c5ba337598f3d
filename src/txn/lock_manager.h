// TkvLockManager: the lock manager of one database folder. It grants table
// locks (held by cursors and sessions), content locks (held by transactions
// on a table's content) and record locks (held by databases on single
// records of a file), each of the seven types of lock_types.h.
//
// A request that cannot be granted at once waits in a first-come queue;
// conversions of a held lock to a stronger type wait in their own queue,
// which is served first. A wait lasts at most the time left to the calling
// thread's operation deadline (operation_deadline.h), or without limit when
// the thread has none; a waiting thread holds no lock of the manager.
//
// Requests answer Granted, TimedOut or Rejected. Errors the manager raises
// itself (EkvServerException): 190 when less than 5 ms of the deadline are
// left before a request would touch its lock, 186 for the detected content
// deadlock, 188 for an exclusive table lock while records of the table's data
// file are locked. The *OrRaise forms turn TimedOut and Rejected into the
// table layer's errors 187, 188 and 189.
//
// Every member is safe for concurrent use. One thread at a time works for a
// requester (the engine's client padlock sees to that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/padlock.h"
#include "base/read_write_portal.h"
#include "txn/lock_container.h"
#include "txn/lock_resources.h"
#include "txn/lock_types.h"
#include "txn/trans_container.h"

namespace tabulon {

// A snapshot of one lock container.
struct TkvLockState {
  std::size_t holders = 0;
  std::size_t waiting = 0;     // new requests queued
  std::size_t converting = 0;  // conversions queued
  TkvLockType strongest = TkvLockType::None;
};

class TkvLockManager {
 public:
  // Below this many milliseconds left, a request raises 190 instead of
  // asking for its lock.
  static constexpr std::uint32_t kMinimumTimeLeftMs = 5;

  TkvLockManager() = default;
  TkvLockManager(const TkvLockManager&) = delete;
  TkvLockManager& operator=(const TkvLockManager&) = delete;
  ~TkvLockManager();

  // --- Table locks, keyed by the requesting cursor or session.

  // An "Exclusive" request while any record of the table's data file is
  // locked raises 188. noWait: Rejected instead of waiting.
  TkvLockResult AcquireTableLock(TkvLockTable& table, const void* requester, TkvLockType type, bool noWait = false);
  // One grant less; the lock goes with its last grant. Nothing held: no-op.
  void ReleaseTableLock(TkvLockTable& table, const void* requester);
  // Every table lock of requester, whatever its grants, on every table.
  void ReleaseAllTableLocks(const void* requester);

  // --- Content locks, keyed by the transaction.

  // On success the lock is noted in the transaction's container. A
  // transaction holding "Share" that asks for "Exclusive" while another
  // holder already waits for "Exclusive" is the deadlock victim: 186.
  TkvLockResult AcquireContentLock(TkvLockTable& table, TkvLockTransaction& transaction, TkvLockType type,
                                   bool noWait = false);
  // Gives up the transaction's content lock on table entirely (a
  // transaction backing out of locks it has just taken).
  void ReleaseContentLock(TkvLockTable& table, TkvLockTransaction& transaction);

  // --- Record locks, keyed by the requester (the database), each noting
  // the cursor that took it.

  // Only "Exclusive" takes a lock, and not for the file's exclusive owner;
  // any other request is granted without action. A lock the requester holds
  // through another cursor is Rejected until it is detached. On success the
  // record is noted in the transaction's container (transaction may be
  // null: no transaction; a lock taken so joins the next transaction that
  // asks for it).
  TkvLockResult AcquireRecordLock(TkvLockFile& file, std::uint64_t reference, const void* requester,
                                  const void* cursor, TkvLockTransaction* transaction, TkvLockType type,
                                  bool noWait = false);
  // One grant less; with the last one the record leaves its transaction's
  // container. Nothing held: no-op.
  void ReleaseRecordLock(TkvLockFile& file, std::uint64_t reference, const void* requester,
                         TkvLockTransaction* transaction);
  // The lock stops noting the cursor that took it; it stays with its holder
  // and transaction until they release it.
  void DetachRecordLock(TkvLockFile& file, std::uint64_t reference, const void* requester);

  // --- Transactions.

  // Releases every record lock of the transaction, then, unless
  // keepContentLocks, every content lock, and frees its container. Waiting
  // requests are served.
  void ReleaseTransactionLocks(TkvLockTransaction& transaction, bool keepContentLocks);

  // --- The same requests, raising the table layer's errors: table 189
  // ("table %s") and 188 ("table %s", empty file); content 189 and 188
  // ("content of table '%s'", empty file); record 187 and 188 ("record
  // %d:%d (high:low)", the file name).
  void AcquireTableLockOrRaise(TkvLockTable& table, const void* requester, TkvLockType type, bool noWait = false);
  void AcquireContentLockOrRaise(TkvLockTable& table, TkvLockTransaction& transaction, TkvLockType type,
                                 bool noWait = false);
  void AcquireRecordLockOrRaise(TkvLockFile& file, std::uint64_t reference, const void* requester,
                                const void* cursor, TkvLockTransaction* transaction, TkvLockType type,
                                bool noWait = false);

  // --- Queries (snapshots).

  // Whether anybody holds a lock on the record.
  bool IsRecordLocked(TkvLockFile& file, std::uint64_t reference);
  // Whether requester holds the record with exactly type.
  bool HoldsRecordLock(TkvLockFile& file, std::uint64_t reference, const void* requester, TkvLockType type);
  // The strongest type granted on the table (None: no table lock).
  TkvLockType StrongestTableLock(TkvLockTable& table);
  // The type requester holds on the table (None: nothing).
  TkvLockType TableLockOf(TkvLockTable& table, const void* requester);
  // The type of content lock the transaction holds on the table.
  TkvLockType ContentLockOf(TkvLockTable& table, const TkvLockTransaction& transaction);
  // The tables on whose content the transaction holds type (an "Exclusive"
  // content lock marks the tables whose pending BLOB changes a commit
  // applies).
  std::vector<TkvLockTable*> TablesWithContentLock(const TkvLockTransaction& transaction, TkvLockType type);
  TkvLockState TableLockState(TkvLockTable& table);
  TkvLockState ContentLockState(TkvLockTable& table);
  TkvLockState RecordLockState(TkvLockFile& file, std::uint64_t reference);
  // Transactions with a container (locks noted and not yet released).
  std::size_t TransactionContainerCount();
  // Requests waiting right now.
  std::size_t WaitCount();

  // --- Cancellation.

  // Wakes the waits of requester (for content locks: the transaction) now
  // in progress; they answer Rejected, unless a grant came first. Requests
  // that start waiting later are not affected.
  void CancelWaits(const void* requester);
  // The same for every wait in progress.
  void CancelAllWaits();
  // Cancels every wait and from then on answers Rejected to any request
  // that would have to wait (a server going down must not hang on an
  // unlimited wait). Grants that need no wait still go through.
  void Shutdown();
  bool IsShutDown();

  // Held by callers that take several locks as one step (a transaction that
  // locks the content of a set of tables).
  TkvPadlock& Padlock() { return padlock_; }

  TkvLockContainerPool& ContainerPool() { return pool_; }

  // For tests: called on a waiting thread whose wait ended by time-out or
  // cancellation, before it takes its container's lock again to learn the
  // outcome. Set it before any wait starts.
  using WaitEndHook = std::function<void(const void* requester, TkvLockWaiter::Wake wake)>;
  void SetWaitEndHook(WaitEndHook hook) { waitEndHook_ = std::move(hook); }

 private:
  friend class TkvLockTable;
  friend class TkvLockFile;
  class RecordPin;

  void RegisterTable(TkvLockTable* table);
  void UnregisterTable(TkvLockTable* table);

  // The wait limit of a request about to ask for its lock: nothing without
  // a deadline; raises 190 when less than kMinimumTimeLeftMs are left. A
  // no-wait request waits for nothing and never asks it.
  static std::optional<std::uint32_t> WaitLimit();
  // Asks container (whose mutex lock holds) for the request and waits when
  // it is queued.
  TkvLockResult Request(TkvLockContainer& container, std::unique_lock<std::mutex>& lock,
                        const TkvLockRequest& request, TkvLockListItem* held, bool noWait,
                        std::optional<std::uint32_t> limit);
  bool RegisterWaiter(const std::shared_ptr<TkvLockWaiter>& waiter);
  void UnregisterWaiter(const std::shared_ptr<TkvLockWaiter>& waiter);

  std::shared_ptr<TkvTransContainer> TransContainer(const TkvLockTransaction* transaction, bool create);
  void NoteRecord(TkvLockTransaction* transaction, TkvLockFile& file, std::uint64_t reference);
  void ForgetRecord(TkvLockTransaction* transaction, TkvLockFile& file, std::uint64_t reference);
  // Drops the record lock of transaction whatever its grants.
  void ReleaseRecordOf(TkvLockFile& file, std::uint64_t reference, const TkvLockTransaction* transaction);

  TkvPadlock padlock_;
  TkvLockContainerPool pool_;

  TkvReadWritePortal tablesPortal_;
  std::vector<TkvLockTable*> tables_;

  std::mutex transMutex_;
  std::unordered_map<const TkvLockTransaction*, std::shared_ptr<TkvTransContainer>> transactions_;

  std::mutex waitersMutex_;
  std::vector<std::shared_ptr<TkvLockWaiter>> waiters_;
  bool shutDown_ = false;

  WaitEndHook waitEndHook_;
};

}  // namespace tabulon
