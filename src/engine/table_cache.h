// The engine's table cache: TkvSrTable, one open stored table shared by
// every cursor on it, and TkvSrTableList, the tables of all folders, found
// by folder and by name without regard to case.
//
// A table stays cached after its last cursor closes, until a clean-up finds
// it without users. Users are its cursors and the in-use marks of the
// operations that are opening a cursor on it (taken under the list's write
// lock, so a clean-up can never free a table an open is about to use).
#pragma once

#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/read_write_portal.h"
#include "engine/folder.h"
#include "storage/table_store.h"
#include "txn/lock_resources.h"

namespace tabulon {

class TkvSrTable {
 public:
  // Takes one use of folder, given back when the table goes.
  TkvSrTable(std::shared_ptr<TkvSrFolder> folder, std::unique_ptr<TkvTableStore> store);
  // Closes the files, then gives back the folder's use.
  ~TkvSrTable();
  TkvSrTable(const TkvSrTable&) = delete;
  TkvSrTable& operator=(const TkvSrTable&) = delete;

  const std::string& Name() const { return store_->TableName(); }
  TkvSrFolder& Folder() const { return *folder_; }
  TkvTableStore& Store() const { return *store_; }
  const TkvDataDictionary& Dictionary() const { return store_->Dictionary(); }
  TkvLockTable& LockTable() const { return *lockTable_; }
  // Whether the dictionary has a BLOB field.
  bool HasBlobFields() const { return hasBlobFields_; }
  TkvLockFile& LockFile() const { return *lockFile_; }

  // ---- users (thread-safe) ----
  void AddCursor(const void* cursor);
  void RemoveCursor(const void* cursor);
  std::size_t CursorCount() const;
  void MarkInUse();
  void UnmarkInUse();
  // No cursor and no in-use mark.
  bool Unused() const;
  // The cursor holding the table exclusively (null: none).
  const void* ExclusiveHolder() const;
  void SetExclusiveHolder(const void* cursor);
  // Clears the hold when cursor has it; answers whether it did.
  bool ClearExclusiveHolder(const void* cursor);
  // A table whose files a swap is about to rename or delete: it has left
  // the cache, and an open that waited for its open lock must look the
  // table up again instead of using this object (which no longer has open
  // files once CloseFiles ran). Thread-safe.
  void Retire() { retired_.store(true, std::memory_order_release); }
  bool Retired() const { return retired_.load(std::memory_order_acquire); }
  // Closes the files (their pages leave the buffer manager); the
  // dictionary and the lock objects stay. Only for a retired table that no
  // cursor of anyone else uses.
  void CloseFiles();
  // Gives every file of the table the no-content-locking attribute (or
  // takes it away); whether the main file carries it.
  void SetNoContentLocking(bool on);
  bool NoContentLocking() const;
  // Cursors holding client table locks ("AcqTableLock") come and go; while
  // any holds one, only the holder of an "Exclusive" lock may write.
  void NoteClientLockHolder(bool added) { clientLockHolders_.fetch_add(added ? 1 : -1); }
  bool HasClientLocks() const { return clientLockHolders_.load() > 0; }

 private:
  // Declared first, so it goes last: the lock objects use its manager.
  std::shared_ptr<TkvSrFolder> folder_;
  std::unique_ptr<TkvTableStore> store_;
  std::unique_ptr<TkvLockFile> lockFile_;
  std::unique_ptr<TkvLockTable> lockTable_;
  bool hasBlobFields_ = false;
  mutable std::mutex mutex_;
  std::vector<const void*> cursors_;
  int inUse_ = 0;
  const void* exclusiveHolder_ = nullptr;
  std::atomic<int> clientLockHolders_{0};
  std::atomic<bool> retired_{false};
};

class TkvSrTableList {
 public:
  TkvSrTableList() = default;
  TkvSrTableList(const TkvSrTableList&) = delete;
  TkvSrTableList& operator=(const TkvSrTableList&) = delete;

  // The write side is held by every operation that creates, deletes,
  // renames or reads the dictionary of a table, and while a table is looked
  // up or added; the read side by lookups alone.
  TkvReadWritePortal& Portal() const { return portal_; }

  // ---- under the portal ----
  std::shared_ptr<TkvSrTable> FindLocked(const TkvSrFolder& folder, std::string_view name) const;
  void AddLocked(std::shared_ptr<TkvSrTable> table);
  void RemoveLocked(const TkvSrTable& table);
  // Frees the table when it has no users; answers whether it is gone.
  bool FreeIfUnusedLocked(const TkvSrTable& table);
  // Frees every table without users, from the last to the first. A table
  // that raises while it is freed is reported to onError and dropped.
  void CleanLocked(const std::function<void(const std::string&)>& onError);

  // Takes the portal itself.
  std::size_t Count() const;
  void Clean(const std::function<void(const std::string&)>& onError);
  // Drops every table (engine going away).
  void Clear();

 private:
  mutable TkvReadWritePortal portal_;
  std::vector<std::shared_ptr<TkvSrTable>> tables_;
};

}  // namespace tabulon
