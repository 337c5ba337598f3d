#include "engine/cursor.h"

#include "engine/table_cache.h"
#include "txn/lock_manager.h"

namespace tabulon {

TkvSrCursor::TkvSrCursor(std::shared_ptr<TkvSrClient> client, std::int32_t timeoutMs,
                         std::shared_ptr<TkvSrTable> table, std::int32_t indexNumber, std::uint8_t openMode,
                         std::uint8_t shareMode, bool writable)
    : TkvSrBaseCursor(std::move(client), timeoutMs),
      table_(std::move(table)),
      indexNumber_(indexNumber),
      openMode_(openMode),
      shareMode_(shareMode),
      writable_(writable) {
  if (table_ != nullptr) record_.resize(table_->Store().RecordLength());
}

TkvSrCursor::~TkvSrCursor() { Release(); }

bool TkvSrCursor::Release() {
  if (table_ == nullptr) return false;
  std::shared_ptr<TkvSrTable> table = std::move(table_);
  table_.reset();
  table->Folder().LockManager().ReleaseAllTableLocks(LockKey());
  openLock_ = TkvLockType::None;
  clientGrants_ = 0;
  const bool heldExclusively = table->ClearExclusiveHolder(this);
  table->RemoveCursor(this);
  return heldExclusively;
}

}  // namespace tabulon
