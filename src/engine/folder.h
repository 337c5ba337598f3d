// TkvSrFolder: one database folder, shared by every database and table of
// the engine that lives in it; TkvSrFolderList: the engine's folders.
//
// A folder is known by its canonical path (two spellings of one folder, or
// a link to it, give the same folder; two folders whose names differ only
// in case stay two). It owns the folder's lock manager and transaction
// manager, whose opening recovers the folder's journals before anything is
// read. The configuration folder is the exception: its managers belong to
// the configuration, and the folder borrows them so that the folder has
// exactly one of each.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tabulon {

class TkvLockManager;
class TkvSrTransactionMgr;

class TkvSrFolder {
 public:
  // A folder owning its managers (the lock manager must be the one the
  // transaction manager was made with).
  TkvSrFolder(std::string path, std::unique_ptr<TkvLockManager> lockManager,
              std::unique_ptr<TkvSrTransactionMgr> transactionManager);
  // A folder borrowing the managers of another owner, which must outlive it.
  TkvSrFolder(std::string path, TkvSrTransactionMgr& transactionManager);
  ~TkvSrFolder();
  TkvSrFolder(const TkvSrFolder&) = delete;
  TkvSrFolder& operator=(const TkvSrFolder&) = delete;

  // The canonical path; file names are made from it.
  const std::string& Path() const { return path_; }
  // The path upper-cased, as logs and the folder's hash use it.
  const std::string& UpperPath() const { return upperPath_; }
  std::uint32_t Hash() const { return hash_; }
  TkvLockManager& LockManager() const { return *lockManager_; }
  TkvSrTransactionMgr& TransactionManager() const { return *transactionManager_; }
  // The full name of a file of the folder.
  std::string FileName(const std::string& name) const;

  // Users: one per database and per cached table. A user may add another
  // (a database adding its table); the first use comes from the list.
  std::int32_t UseCount() const { return uses_.load(std::memory_order_acquire); }
  void AddUse() { uses_.fetch_add(1, std::memory_order_acq_rel); }
  void ReleaseUse() { uses_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  friend class TkvSrFolderList;
  std::string path_;
  std::string upperPath_;
  std::uint32_t hash_;
  // Closes an owned transaction manager (idempotent).
  void Close() noexcept;
  std::unique_ptr<TkvLockManager> ownedLockManager_;
  std::unique_ptr<TkvSrTransactionMgr> ownedTransactionManager_;
  TkvLockManager* lockManager_;
  TkvSrTransactionMgr* transactionManager_;
  std::atomic<std::int32_t> uses_{0};
};

class TkvSrFolderList {
 public:
  // Makes the folder of a canonical path that is not in the list yet;
  // raises what opening its managers raised.
  using Factory = std::function<std::shared_ptr<TkvSrFolder>(const std::string& path)>;

  TkvSrFolderList() = default;
  TkvSrFolderList(const TkvSrFolderList&) = delete;
  TkvSrFolderList& operator=(const TkvSrFolderList&) = delete;

  // The folder of path with one use more, made by factory when missing. The
  // list's lock is held only while the folder is looked up or made.
  std::shared_ptr<TkvSrFolder> Acquire(const std::string& path, const Factory& factory);
  // One use less (the folder stays listed until Clean).
  void Release(TkvSrFolder& folder);
  // Takes every folder without users out of the list and closes its
  // transaction manager, under the list's lock, so that a folder opened
  // again meanwhile never meets the old one's folder lock.
  void Clean();
  std::size_t Count() const;
  // Every folder (for shut-down and tests).
  std::vector<std::shared_ptr<TkvSrFolder>> Snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TkvSrFolder>> folders_;
};

}  // namespace tabulon
