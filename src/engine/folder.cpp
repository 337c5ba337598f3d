/*
 * Ties a directory path to its lock and transaction managers, and keeps a list that shares one
 * folder object per path under a use count. A folder either owns both managers or borrows them,
 * and closes only what it owns. Acquire raises the count and Release lowers it; a folder at zero
 * stays listed until Clean closes and erases it, so acquiring its path before then returns the
 * same object.
 */
#include "engine/folder.h"

#include "base/elf_hash.h"
#include "os/code_page.h"
#include "os/file_system.h"
#include "txn/lock_manager.h"
#include "txn/transaction_mgr.h"

namespace tabulon {

namespace {

std::string Upper(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(os::Cp1252Upper(static_cast<std::uint8_t>(c)));
  return upper;
}

}  // namespace

TkvSrFolder::TkvSrFolder(std::string path, std::unique_ptr<TkvLockManager> lockManager,
                         std::unique_ptr<TkvSrTransactionMgr> transactionManager)
    : path_(std::move(path)),
      upperPath_(Upper(path_)),
      hash_(ElfHash(upperPath_)),
      ownedLockManager_(std::move(lockManager)),
      ownedTransactionManager_(std::move(transactionManager)),
      lockManager_(ownedLockManager_.get()),
      transactionManager_(ownedTransactionManager_.get()) {}

// The owned pointers stay empty, so Close and the destructor leave the borrowed managers alone.
// They must outlive this folder.
TkvSrFolder::TkvSrFolder(std::string path, TkvSrTransactionMgr& transactionManager)
    : path_(std::move(path)),
      upperPath_(Upper(path_)),
      hash_(ElfHash(upperPath_)),
      lockManager_(&transactionManager.LockManager()),
      transactionManager_(&transactionManager) {}

TkvSrFolder::~TkvSrFolder() {
  // The transaction manager goes before the lock manager it uses.
  Close();
  ownedTransactionManager_.reset();
  ownedLockManager_.reset();
}

void TkvSrFolder::Close() noexcept {
  if (ownedTransactionManager_ != nullptr) ownedTransactionManager_->Close();
}

std::string TkvSrFolder::FileName(const std::string& name) const { return os::JoinPath(path_, name); }

std::shared_ptr<TkvSrFolder> TkvSrFolderList::Acquire(const std::string& path, const Factory& factory) {
  // Held across the factory call too, so two threads asking for a new path cannot both create it.
  std::lock_guard lock(mutex_);
  for (const std::shared_ptr<TkvSrFolder>& folder : folders_) {
    if (folder->Path() == path) {
      folder->uses_.fetch_add(1, std::memory_order_acq_rel);
      return folder;
    }
  }
  std::shared_ptr<TkvSrFolder> folder = factory(path);
  folder->uses_.store(1, std::memory_order_release);
  folders_.push_back(folder);
  return folder;
}

void TkvSrFolderList::Release(TkvSrFolder& folder) { folder.uses_.fetch_sub(1, std::memory_order_acq_rel); }

void TkvSrFolderList::Clean() {
  // Acquire takes the same lock, so no folder can gain a user between the count check and the
  // erase.
  std::lock_guard lock(mutex_);
  for (auto it = folders_.begin(); it != folders_.end();) {
    if ((*it)->UseCount() <= 0) {
      (*it)->Close();
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t TkvSrFolderList::Count() const {
  std::lock_guard lock(mutex_);
  return folders_.size();
}

std::vector<std::shared_ptr<TkvSrFolder>> TkvSrFolderList::Snapshot() const {
  std::lock_guard lock(mutex_);
  return folders_;
}

}  // namespace tabulon
