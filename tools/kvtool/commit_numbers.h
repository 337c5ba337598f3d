// How kvtool's storage-level commands (create) number and commit their
// transactions on table files (load, dump and find go through the server
// engine instead, table_session.h): through the folder's transaction
// manager, numbered from the folder's "KVSTRAN.CFG", and journaled, so a
// tool killed in the middle of a commit leaves a journal that recovery
// completes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/buffer_manager.h"
#include "storage/table_store.h"
#include "txn/lock_manager.h"
#include "txn/transaction_mgr.h"

namespace tabulon::kvtool {

// The transaction manager of one folder for the tool's run. Constructing it
// takes the folder's lock file (refused with server error 160 while a
// server or another kvtool holds the folder), recovers the journals a crash
// left there (policy commit) and reads the numbering; call it before the
// tool opens its table. The numbering is written back when it goes.
class TkvCommitNumbers {
 public:
  explicit TkvCommitNumbers(std::string folder);
  ~TkvCommitNumbers();
  TkvCommitNumbers(const TkvCommitNumbers&) = delete;
  TkvCommitNumbers& operator=(const TkvCommitNumbers&) = delete;

  TkvSrTransactionMgr& Manager() { return *manager_; }

 private:
  // The manager's own transactions would use it; the tool's commits come
  // from its table's buffer manager (CommitExternal).
  std::unique_ptr<TkvBufferManager> unused_;
  std::unique_ptr<TkvLockManager> locks_;
  std::unique_ptr<TkvSrTransactionMgr> manager_;
};

// Commits txn (its outermost level) under the folder's next number through a
// journal; the table's files are durable when it returns. A failure leaves
// the changes in txn, which the caller rolls back (server error 183: the
// folder's journal waits for recovery).
void CommitTableChanges(TkvCommitNumbers& numbers, TkvBufferManager& buffers, TkvBlockTransaction& txn,
                        TkvTableStore& table);

}  // namespace tabulon::kvtool
