/*
 * Ties a database to its folder, through which it finds and rolls back its transaction and answers
 * the closing protocol. The transaction methods go through Folder(), which answers null once
 * ReleaseFolder has run, so a rollback must come before the release. folderMutex_ guards the
 * pointer and the released flag together.
 */
#include "engine/database.h"

#include "engine/folder.h"
#include "txn/transaction_mgr.h"

namespace tabulon {

TkvSrDatabase::TkvSrDatabase(std::shared_ptr<TkvSrClient> client, std::int32_t timeoutMs, std::string name,
                             std::uint8_t openMode, std::uint8_t shareMode, bool checkSpace,
                             std::shared_ptr<TkvSrFolder> folder, std::uint32_t sessionId)
    : TkvServerObject(kKind, std::move(client), timeoutMs),
      name_(std::move(name)),
      openMode_(openMode),
      shareMode_(shareMode),
      checkSpace_(checkSpace),
      sessionId_(sessionId),
      folder_(std::move(folder)) {}

TkvSrDatabase::~TkvSrDatabase() { ReleaseFolder(); }

std::shared_ptr<TkvSrFolder> TkvSrDatabase::Folder() const {
  std::lock_guard lock(folderMutex_);
  return folderReleased_ ? nullptr : folder_;
}

// A second call answers null, so the destructor after an explicit release does not give the use
// back twice.
std::shared_ptr<TkvSrFolder> TkvSrDatabase::ReleaseFolder() {
  std::lock_guard lock(folderMutex_);
  if (folderReleased_ || folder_ == nullptr) return nullptr;
  folderReleased_ = true;
  folder_->ReleaseUse();
  return std::move(folder_);
}

bool TkvSrDatabase::HasOpenTransaction() const {
  std::shared_ptr<TkvSrFolder> folder = Folder();
  return folder != nullptr && folder->TransactionManager().TransactionOf(this) != nullptr;
}

void TkvSrDatabase::RollbackOpenTransaction() noexcept {
  std::shared_ptr<TkvSrFolder> folder = Folder();
  if (folder == nullptr) return;
  TkvSrTransactionMgr& txns = folder->TransactionManager();
  // Nested levels end one at a time, so the transaction is looked up again until none is left.
  try {
    while (TkvSrTransaction* txn = txns.TransactionOf(this)) txns.RollbackTransaction(txn->Id());
  } catch (...) {
    // The manager rolls back what is left when it closes.
  }
}

bool TkvSrDatabase::MayCloseSelfLocked(bool mark) {
  return !statementsMayClose_ || statementsMayClose_(Id(), mark);
}

// Without an open transaction the statements are not asked; a missing callback counts as consent.
bool TkvSrDatabase::ShouldCloseSelfLocked() {
  if (!HasOpenTransaction()) return true;
  return !statementsMayClose_ || statementsMayClose_(Id(), false);
}

}  // namespace tabulon
