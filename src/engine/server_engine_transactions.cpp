// Transaction operations of the server engine: start, commit and rollback
// of a database's transaction through its folder's transaction manager.
// A transaction that ends lets the database's cursors that were closed
// inside it go.
#include <chrono>
#include <thread>
#include <vector>

#include "base/operation_deadline.h"

#include "engine/cursor_access.h"
#include "engine/server_engine.h"

namespace tabulon {

// Runs in two steps: the child list is walked under the tree mutex, and the cursors found are
// freed only once that mutex is released. The copied pointers carry them from one step to the
// other.
void TkvServerEngine::FreeCursorsAfterTransaction(TkvSrDatabase& database) noexcept {
  std::vector<TkvServerObject::Ptr> waiting;
  {
    std::lock_guard tree(database.Client().TreeMutex());
    for (const TkvServerObject::Ptr& child : database.ChildrenLocked()) {
      auto* cursor = dynamic_cast<TkvSrBaseCursor*>(child.get());
      if (cursor != nullptr && cursor->CloseAfterTransaction()) waiting.push_back(child);
    }
  }
  for (const TkvServerObject::Ptr& cursor : waiting) FreeIfMayClose(cursor);
}

std::int32_t TkvServerEngine::StartTransaction(const TkvCaller& caller, std::uint32_t databaseId, bool failSafe) {
  return RunOperation<TkvSrDatabase>(caller, databaseId, {}, [&](TkvSrDatabase& database) -> std::int32_t {
    // Holding the folder here keeps its transaction manager in existence for the whole operation.
    std::shared_ptr<TkvSrFolder> folder = database.Folder();
    if (folder == nullptr) return result::UnknownDatabaseId;
    folder->TransactionManager().StartTransaction(&database, failSafe, false);
    // The transaction is already open at this point, so the answer to this notification is not
    // looked at.
    Notify(database, engine_action::TransactionStarted);
    return result::Success;
  });
}

std::int32_t TkvServerEngine::EndTransactionCommit(const TkvCaller& caller, std::uint32_t databaseId) {
  return RunOperation<TkvSrDatabase>(caller, databaseId, {}, [&](TkvSrDatabase& database) -> std::int32_t {
    std::shared_ptr<TkvSrFolder> folder = database.Folder();
    if (folder == nullptr) return result::UnknownDatabaseId;
    TkvSrTransactionMgr& txns = folder->TransactionManager();
    TkvSrTransaction* txn = txns.TransactionOf(&database);
    if (txn == nullptr) return result::NoTransaction;
    if (txn->Failed()) {
      // A transaction spoilt by an earlier failure never commits: every
      // level of it is rolled back.
      Notify(database, engine_action::BeforeRollback);
      while (TkvSrTransaction* open = txns.TransactionOf(&database)) txns.RollbackTransaction(open->Id());
      Notify(database, engine_action::AfterRollback);
      // No check for a remaining level is needed, since the loop above ends only when the database
      // has no transaction.
      FreeCursorsAfterTransaction(database);
      return result::TransactionCorrupt;
    }
    // A refusal returns before the commit is tried, so this method leaves the transaction open and
    // the caller can still commit or roll back later.
    if (const std::int32_t refusal = Notify(database, engine_action::BeforeCommit, engine_action::CommitFailed);
        refusal != result::Success) {
      return refusal;
    }
    const TkvTxnCommitAnswer answer = txns.CommitTransaction(txn->Id());
    if (answer.result == result::Success) Notify(database, engine_action::AfterCommit);
    // Cursors go by whether a transaction remains, not by the commit result. With two nested
    // levels, the first commit leaves the outer one open and the cursors wait; the second frees
    // them.
    if (txns.TransactionOf(&database) == nullptr) FreeCursorsAfterTransaction(database);
    return answer.result;
  });
}

std::int32_t TkvServerEngine::EndTransactionRollback(const TkvCaller& caller, std::uint32_t databaseId) {
  return RunOperation<TkvSrDatabase>(caller, databaseId, {}, [&](TkvSrDatabase& database) -> std::int32_t {
    std::shared_ptr<TkvSrFolder> folder = database.Folder();
    if (folder == nullptr) return result::UnknownDatabaseId;
    TkvSrTransactionMgr& txns = folder->TransactionManager();
    TkvSrTransaction* txn = txns.TransactionOf(&database);
    if (txn == nullptr) return result::NoTransaction;
    // Unlike the notification before a commit, this one cannot stop the operation, as its answer
    // is ignored.
    Notify(database, engine_action::BeforeRollback);
    // Ends one level only, whereas a failed transaction in EndTransactionCommit is unwound
    // completely.
    txns.RollbackTransaction(txn->Id());
    Notify(database, engine_action::AfterRollback);
    if (txns.TransactionOf(&database) == nullptr) FreeCursorsAfterTransaction(database);
    return result::Success;
  });
}

// Starts a transaction that holds exclusive content locks on the tables of all given cursors, or
// leaves none behind. An empty list succeeds in the first round and acts like StartTransaction.
std::int32_t TkvServerEngine::StartTransactionWith(const TkvCaller& caller, std::uint32_t databaseId, bool failSafe,
                                                   std::span<const std::uint32_t> cursorIds) {
  constexpr std::uint32_t kRetryMs = 10;
  return RunOperation<TkvSrDatabase>(caller, databaseId, {}, [&](TkvSrDatabase& database) -> std::int32_t {
    std::shared_ptr<TkvSrFolder> folder = database.Folder();
    if (folder == nullptr) return result::UnknownDatabaseId;
    TkvSrTransactionMgr& txns = folder->TransactionManager();
    TkvLockManager& locks = folder->LockManager();
    // The transaction has to exist before the locks, because they are requested through its own
    // lock holder. Each failing way out below must therefore roll it back.
    TkvSrTransaction& txn = txns.StartTransaction(&database, failSafe, false);
    const std::uint32_t txnId = txn.Id();
    try {
      for (;;) {
        // All tables or none: the locks are asked without waiting, as one
        // step under the lock manager's padlock, and given back together
        // when one is refused.
        std::vector<TkvLockTable*> taken;
        bool complete = true;
        locks.Padlock().Lock();
        try {
          for (std::uint32_t id : cursorIds) {
            // Ids are resolved again in each round, so no cursor or table pointer is kept across
            // the sleep.
            std::shared_ptr<TkvSrBaseCursor> object = Resolve<TkvSrBaseCursor>(caller, id);
            auto* cursor = dynamic_cast<TkvSrCursor*>(object.get());
            std::shared_ptr<TkvSrTable> table = cursor != nullptr ? cursor->Table() : nullptr;
            if (table == nullptr) {
              complete = false;
              break;
            }
            TkvLockTable& lockTable = table->LockTable();
            // A lock already held is not added to the taken list, so a failed round gives back
            // only what it acquired. Two cursors on one table produce one entry: the second finds
            // the lock exclusive and moves on.
            if (locks.ContentLockOf(lockTable, txn.Locks()) == TkvLockType::Exclusive) continue;
            if (locks.AcquireContentLock(lockTable, txn.Locks(), TkvLockType::Exclusive, true) !=
                TkvLockResult::Granted) {
              complete = false;
              break;
            }
            taken.push_back(&lockTable);
          }
        } catch (...) {
          // The padlock is locked by hand, so an exception must unlock it here. The rethrow then
          // reaches the outer handler, which rolls the transaction back.
          locks.Padlock().Unlock();
          for (TkvLockTable* table : taken) locks.ReleaseContentLock(*table, txn.Locks());
          throw;
        }
        locks.Padlock().Unlock();
        if (complete) break;
        for (TkvLockTable* table : taken) locks.ReleaseContentLock(*table, txn.Locks());
        // Without a deadline the retries go on as a lock wait would.
        if (TkvOperationDeadline::RemainingMs() <= kRetryMs) {
          txns.RollbackTransaction(txnId);
          return result::RecordLocked;
        }
        // Neither the padlock nor any lock from this round is held during the pause, so other
        // transactions can finish and release theirs.
        environment_->SleepMs(kRetryMs);
      }
    } catch (...) {
      txns.RollbackTransaction(txnId);
      throw;
    }
    // Sent only once every lock is held, so a start that was rolled back is never announced.
    Notify(database, engine_action::TransactionStarted);
    return result::Success;
  });
}

}  // namespace tabulon
