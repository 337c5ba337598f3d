#include "commit_numbers.h"

namespace tabulon::kvtool {

TkvCommitNumbers::TkvCommitNumbers(std::string folder)
    : unused_(std::make_unique<TkvBufferManager>(folder)),
      locks_(std::make_unique<TkvLockManager>()),
      manager_(std::make_unique<TkvSrTransactionMgr>(*unused_, *locks_, std::move(folder))) {
  manager_->Open();
}

TkvCommitNumbers::~TkvCommitNumbers() = default;

void CommitTableChanges(TkvCommitNumbers& numbers, TkvBufferManager& buffers, TkvBlockTransaction& txn,
                        TkvTableStore& /*table*/) {
  // Fail-safe: the journal's commit flushes every file it wrote before it
  // returns.
  numbers.Manager().CommitExternal(buffers, txn, true);
}

}  // namespace tabulon::kvtool
