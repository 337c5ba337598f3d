// TkvChangeLevel: keeps one change inside a nested level of its own, so a
// change that is refused or fails half-way is undone exactly. The level is
// committed into the one below by Keep, rolled back by Undo, and rolled back
// by the destructor when neither was called (an exception left the change).
#pragma once

#include "storage/buffer_manager.h"

namespace tabulon {

class TkvChangeLevel {
 public:
  TkvChangeLevel(TkvBufferManager& bm, TkvBlockTransaction& txn) : bm_(bm), txn_(txn), level_(txn.Level() + 1) {
    txn_.StartLevel();
  }
  ~TkvChangeLevel() {
    if (open_ && txn_.Level() == level_) {
      try {
        bm_.Rollback(txn_);
      } catch (...) {
        // The outer level still holds the transaction's earlier changes.
      }
    }
  }
  TkvChangeLevel(const TkvChangeLevel&) = delete;
  TkvChangeLevel& operator=(const TkvChangeLevel&) = delete;

  void Keep() {
    bm_.Commit(txn_);
    open_ = false;
  }
  void Undo() {
    bm_.Rollback(txn_);
    open_ = false;
  }

 private:
  TkvBufferManager& bm_;
  TkvBlockTransaction& txn_;
  int level_;
  bool open_ = true;
};

}  // namespace tabulon
