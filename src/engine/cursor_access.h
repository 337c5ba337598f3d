// The pieces every record operation of the server engine shares: finding a
// cursor's table, database and transaction manager; the access brackets
// around reads and writes of the table's content; and the implicit
// transaction that wraps a single write made outside a client transaction.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result_codes.h"
#include "engine/cursor.h"
#include "engine/database.h"
#include "engine/folder.h"
#include "engine/table_cache.h"
#include "txn/lock_manager.h"
#include "txn/transaction_mgr.h"

namespace tabulon {

// A stored-table cursor with what its operations use; valid for one
// operation.
struct TkvCursorContext {
  TkvSrCursor* cursor = nullptr;
  std::shared_ptr<TkvSrTable> table;
  std::shared_ptr<TkvSrDatabase> database;

  TkvTableStore& Store() const { return table->Store(); }
  TkvLockManager& Locks() const { return table->Folder().LockManager(); }
  TkvSrTransactionMgr& Transactions() const { return table->Folder().TransactionManager(); }
  // The database's transaction (null: none).
  TkvSrTransaction* Transaction() const { return Transactions().TransactionOf(database.get()); }
};

// False for a cursor that is not over a stored table or has lost its table
// or database.
inline bool BindCursor(TkvSrBaseCursor& base, TkvCursorContext& context) {
  auto* cursor = dynamic_cast<TkvSrCursor*>(&base);
  if (cursor == nullptr) return false;
  context.cursor = cursor;
  context.table = cursor->Table();
  context.database = cursor->Database();
  return context.table != nullptr && context.database != nullptr;
}

// A cursor holding its table exclusively needs no content locks, unless the
// table keeps BLOBs (their pending changes are applied per content lock).
inline bool SkipsContentLocks(const TkvCursorContext& context) {
  return context.table->ExclusiveHolder() == context.cursor && context.table->Dictionary().BlobFileNumber() < 0;
}

// Read access: inside the database's transaction a "Share" content lock,
// kept until the transaction ends; answers the block transaction to read in
// (null outside a transaction: the committed content).
inline TkvBlockTransaction* ReadAccess(const TkvCursorContext& context, TkvSrTransaction* txn) {
  if (txn == nullptr) return nullptr;
  if (!SkipsContentLocks(context)) {
    context.Locks().AcquireContentLockOrRaise(context.table->LockTable(), txn->Locks(), TkvLockType::Share);
  }
  return &txn->Block();
}

// Write access: an "Exclusive" content lock for the transaction.
inline void WriteAccess(const TkvCursorContext& context, TkvSrTransaction& txn) {
  if (SkipsContentLocks(context)) return;
  context.Locks().AcquireContentLockOrRaise(context.table->LockTable(), txn.Locks(), TkvLockType::Exclusive);
}

// Runs write(TkvSrTransaction&, bool implicit) -> int32 in the database's
// transaction, or, when it has none, in an implicit transaction that is
// committed when the write answers 0 and rolled back when it fails or
// raises. Answers the write's code, or the commit's.
template <class Write>
std::int32_t RunWrite(const TkvCursorContext& context, Write&& write) {
  TkvSrTransactionMgr& txns = context.Transactions();
  if (TkvSrTransaction* txn = txns.TransactionOf(context.database.get())) return write(*txn, false);
  TkvSrTransaction& txn = txns.StartTransaction(context.database.get(), false, true);
  const std::uint32_t id = txn.Id();
  std::int32_t code = result::Success;
  try {
    code = write(txn, true);
  } catch (...) {
    txns.RollbackTransaction(id);
    throw;
  }
  if (code != result::Success) {
    txns.RollbackTransaction(id);
    return code;
  }
  const TkvTxnCommitAnswer answer = txns.CommitTransaction(id);
  if (answer.result != result::Success && !answer.ended) txns.RollbackTransaction(id);
  return answer.result;
}

}  // namespace tabulon
