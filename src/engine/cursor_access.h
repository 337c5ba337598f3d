// The pieces every record operation of the server engine shares: finding a
// cursor's table, database and transaction manager; the access brackets
// around reads and writes of the table's content; and the implicit
// transaction that wraps a single write made outside a client transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/result_codes.h"
#include "engine/api/base_server_engine.h"
#include "engine/cursor.h"
#include "engine/database.h"
#include "engine/folder.h"
#include "engine/table_cache.h"
#include "txn/lock_manager.h"
#include "txn/read_view.h"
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

// While client table locks are on the table, only the cursor holding it in
// "Exclusive" mode may write: 10245 for every other.
inline std::int32_t ClientTableLockCheck(const TkvCursorContext& context) {
  if (!context.table->HasClientLocks()) return result::Success;
  if (context.cursor->ClientLockGrants() > 0 &&
      context.Locks().TableLockOf(context.table->LockTable(), context.cursor->LockKey()) == TkvLockType::Exclusive) {
    return result::Success;
  }
  return result::FileLocked;
}

// A cursor holding its table exclusively needs no content locks, as long as
// the table has no BLOB fields: BLOBs take the content locks like any other
// cursor, wherever the table keeps them.
inline bool SkipsContentLocks(const TkvCursorContext& context) {
  return context.table->ExclusiveHolder() == context.cursor && !context.table->HasBlobFields();
}

// What one read runs with: the block transaction to read in (null: the
// committed content) and, outside a transaction, the folder's read view
// (TkvSrTransactionMgr::BeginRead), so that a commit cannot publish half of
// itself while the read walks several blocks. The view lasts as long as the
// bracket: the full expression that made it, or the variable keeping it.
class TkvReadBracket {
 public:
  TkvReadBracket(TkvBlockTransaction* txn, TkvSrReadView view) : txn_(txn), view_(std::move(view)) {}
  TkvReadBracket(const TkvReadBracket&) = delete;
  TkvReadBracket& operator=(const TkvReadBracket&) = delete;

  operator TkvBlockTransaction*() const { return txn_; }

 private:
  TkvBlockTransaction* txn_;
  TkvSrReadView view_;
};

// Read access: inside the database's transaction a "Share" content lock,
// kept until the transaction ends; outside, a read view for the bracket's
// life. A cursor holding its table exclusively needs neither: nobody else
// changes the table.
inline TkvReadBracket ReadAccess(const TkvCursorContext& context, TkvSrTransaction* txn) {
  if (txn == nullptr) {
    return TkvReadBracket(nullptr, SkipsContentLocks(context) ? TkvSrReadView() : context.Transactions().BeginRead());
  }
  if (!SkipsContentLocks(context)) {
    context.Locks().AcquireContentLockOrRaise(context.table->LockTable(), txn->Locks(), TkvLockType::Share);
  }
  return TkvReadBracket(&txn->Block(), TkvSrReadView());
}

// Write access: an "Exclusive" content lock for the transaction.
inline void WriteAccess(const TkvCursorContext& context, TkvSrTransaction& txn) {
  if (SkipsContentLocks(context)) return;
  context.Locks().AcquireContentLockOrRaise(context.table->LockTable(), txn.Locks(), TkvLockType::Exclusive);
}

// The other stored-table cursors of the database on the same table.
inline std::vector<std::shared_ptr<TkvSrCursor>> SiblingCursors(const TkvCursorContext& context) {
  std::vector<std::shared_ptr<TkvSrCursor>> siblings;
  std::lock_guard tree(context.database->Client().TreeMutex());
  for (const TkvServerObject::Ptr& child : context.database->ChildrenLocked()) {
    auto cursor = std::dynamic_pointer_cast<TkvSrCursor>(child);
    if (cursor != nullptr && cursor.get() != context.cursor && cursor->Table() == context.table) {
      siblings.push_back(std::move(cursor));
    }
  }
  return siblings;
}

// Locks the record for the cursor ("Exclusive", the only record lock
// type that takes a lock) within the transaction, when there is one.
inline void LockRecordFor(const TkvCursorContext& context, std::uint64_t ref, TkvSrTransaction* txn) {
  context.Locks().AcquireRecordLockOrRaise(context.table->LockFile(), ref, context.database.get(), context.cursor,
                                           txn != nullptr ? &txn->Locks() : nullptr, TkvLockType::Exclusive);
}

// A record lock the cursor takes for itself (a read with a write lock),
// remembered as its own; taken once, however often the record is read so.
inline void LockRecordOnce(const TkvCursorContext& context, std::uint64_t ref, TkvSrTransaction* txn) {
  if (context.cursor->LockedRecord() == ref &&
      context.Locks().HoldsRecordLock(context.table->LockFile(), ref, context.database.get(),
                                      TkvLockType::Exclusive)) {
    return;
  }
  LockRecordFor(context, ref, txn);
  context.cursor->SetLockedRecord(ref);
}

// Locks taken for a change stay with the database's transaction, not with
// the cursor.
inline void LockRecordForChange(const TkvCursorContext& context, std::uint64_t ref, TkvSrTransaction& txn) {
  LockRecordFor(context, ref, &txn);
  context.Locks().DetachRecordLock(context.table->LockFile(), ref, context.database.get());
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

// Runs work(TkvSrTransaction&, bool implicit) -> int32 in a level of its
// own: an implicit transaction when the database has none (implicit true),
// else a nested level of its transaction. The level is committed when work
// answers 0, or always when commitAlways is set (a batch keeps the items
// that succeeded); otherwise, and when work raises, it is rolled back.
// Answers work's code, or the commit's when the commit failed.
template <class Work>
std::int32_t RunInOwnLevel(const TkvCursorContext& context, bool commitAlways, Work&& work) {
  TkvSrTransactionMgr& txns = context.Transactions();
  const bool implicit = txns.TransactionOf(context.database.get()) == nullptr;
  TkvSrTransaction& txn = txns.StartTransaction(context.database.get(), false, implicit);
  const std::uint32_t id = txn.Id();
  std::int32_t code = result::Success;
  try {
    code = work(txn, implicit);
  } catch (...) {
    txns.RollbackTransaction(id);
    throw;
  }
  if (code != result::Success && !commitAlways) {
    txns.RollbackTransaction(id);
    return code;
  }
  const TkvTxnCommitAnswer answer = txns.CommitTransaction(id);
  if (answer.result != result::Success) {
    if (!answer.ended) txns.RollbackTransaction(id);
    return answer.result;
  }
  return code;
}

// The ends of "SetRange" built as keys of the cursor's index (an empty key
// is an open end); answers the key builder's code.
inline std::int32_t BuildRangeEnds(const TkvSrCursor& cursor, bool directKey, const TkvKeyRangeEnd& start,
                                   const TkvKeyRangeEnd& end, TkvSrCursor::RangeEnd (&ends)[2]) {
  const TkvKeyRangeEnd* given[2] = {&start, &end};
  for (int i = 0; i < 2; ++i) {
    if (given[i]->key.empty()) continue;
    TkvSrCursor::RangeEnd& built = ends[i];
    const std::int32_t code =
        cursor.BuildSearchKey(directKey, given[i]->key, given[i]->fieldCount, given[i]->partialLength, built.key);
    if (code != result::Success) return code;
    built.present = true;
    built.fieldCount = given[i]->fieldCount;
    built.partialLength = given[i]->partialLength;
    built.inclusive = given[i]->inclusive;
  }
  return result::Success;
}

}  // namespace tabulon
