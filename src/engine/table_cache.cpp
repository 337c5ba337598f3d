/*
 * Keeps stored tables open between uses and shares each one among its cursors. A table counts as
 * unused once it has neither cursors nor in-use marks, and only then will a clean-up drop it. The
 * list methods ending in Locked rely on the caller holding the portal, while Count, Clean and
 * Clear take it themselves. Each table guards its cursors, in-use count and exclusive holder with
 * its own mutex. Dropping the list's reference destroys a table only when no other shared pointer
 * holds it.
 */
#include "engine/table_cache.h"

#include <algorithm>
#include <exception>

#include "storage/data_dictionary.h"
#include "txn/lock_manager.h"

namespace tabulon {

TkvSrTable::TkvSrTable(std::shared_ptr<TkvSrFolder> folder, std::unique_ptr<TkvTableStore> store)
    : folder_(std::move(folder)), store_(std::move(store)) {
  folder_->AddUse();
  // The lock file is named after the first data file; a store without files falls back to the
  // table name.
  const std::string dataFile = store_->FileCount() > 0 ? store_->File(0).FullName() : Name();
  lockFile_ = std::make_unique<TkvLockFile>(folder_->LockManager(), dataFile);
  lockTable_ = std::make_unique<TkvLockTable>(folder_->LockManager(), Name(), lockFile_.get());
  for (const TkvFieldDesc& field : store_->Dictionary().Fields()) hasBlobFields_ = hasBlobFields_ || IsBlobType(field.type);
}

TkvSrTable::~TkvSrTable() {
  // The lock table was built with a raw pointer to the lock file, so it has to go first.
  lockTable_.reset();
  lockFile_.reset();
  if (store_ != nullptr) {
    try {
      store_->Close();
    } catch (...) {
      // Closing a table whose file went bad: the descriptors go with the
      // store regardless.
    }
    store_.reset();
  }
  folder_->ReleaseUse();
}

void TkvSrTable::CloseFiles() { store_->Close(); }

void TkvSrTable::SetNoContentLocking(bool on) {
  for (std::int32_t i = 0; i < store_->FileCount(); ++i) store_->File(i).SetNoContentLocking(on);
}

bool TkvSrTable::NoContentLocking() const { return store_->FileCount() > 0 && store_->File(0).NoContentLocking(); }

void TkvSrTable::AddCursor(const void* cursor) {
  std::lock_guard lock(mutex_);
  cursors_.push_back(cursor);
}

void TkvSrTable::RemoveCursor(const void* cursor) {
  std::lock_guard lock(mutex_);
  auto it = std::find(cursors_.begin(), cursors_.end(), cursor);
  if (it != cursors_.end()) cursors_.erase(it);
}

std::size_t TkvSrTable::CursorCount() const {
  std::lock_guard lock(mutex_);
  return cursors_.size();
}

void TkvSrTable::MarkInUse() {
  std::lock_guard lock(mutex_);
  ++inUse_;
}

void TkvSrTable::UnmarkInUse() {
  std::lock_guard lock(mutex_);
  if (inUse_ > 0) --inUse_;
}

bool TkvSrTable::Unused() const {
  std::lock_guard lock(mutex_);
  return cursors_.empty() && inUse_ == 0;
}

const void* TkvSrTable::ExclusiveHolder() const {
  std::lock_guard lock(mutex_);
  return exclusiveHolder_;
}

void TkvSrTable::SetExclusiveHolder(const void* cursor) {
  std::lock_guard lock(mutex_);
  exclusiveHolder_ = cursor;
}

bool TkvSrTable::ClearExclusiveHolder(const void* cursor) {
  std::lock_guard lock(mutex_);
  // The null test matters when nobody holds the table: null would equal the empty holder and be
  // reported as a hold given up.
  if (exclusiveHolder_ != cursor || cursor == nullptr) return false;
  exclusiveHolder_ = nullptr;
  return true;
}

std::shared_ptr<TkvSrTable> TkvSrTableList::FindLocked(const TkvSrFolder& folder, std::string_view name) const {
  for (const std::shared_ptr<TkvSrTable>& table : tables_) {
    // Folders are compared by address, so equal table names in two folder objects remain separate
    // entries.
    if (&table->Folder() == &folder && NamesEqual(table->Name(), name)) return table;
  }
  return nullptr;
}

void TkvSrTableList::AddLocked(std::shared_ptr<TkvSrTable> table) { tables_.push_back(std::move(table)); }

void TkvSrTableList::RemoveLocked(const TkvSrTable& table) {
  auto it = std::find_if(tables_.begin(), tables_.end(), [&](const auto& entry) { return entry.get() == &table; });
  if (it != tables_.end()) tables_.erase(it);
}

bool TkvSrTableList::FreeIfUnusedLocked(const TkvSrTable& table) {
  if (!table.Unused()) return false;
  // The list may own the last reference, so table can dangle from here on; a caller that gets true
  // must not touch it again.
  RemoveLocked(table);
  return true;
}

void TkvSrTableList::CleanLocked(const std::function<void(const std::string&)>& onError) {
  // Walking backwards keeps the indexes still to visit valid: erasing entry 1 of 3 moves entry 2
  // down, which was already visited, and entry 0 comes next.
  for (std::size_t i = tables_.size(); i-- > 0;) {
    if (!tables_[i]->Unused()) continue;
    std::shared_ptr<TkvSrTable> table = std::move(tables_[i]);
    tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(i));
    try {
      table.reset();
    } catch (const std::exception& e) {
      if (onError) onError(e.what());
    }
  }
}

std::size_t TkvSrTableList::Count() const {
  TkvPortalReadLock lock(portal_);
  return tables_.size();
}

void TkvSrTableList::Clean(const std::function<void(const std::string&)>& onError) {
  TkvPortalWriteLock lock(portal_);
  CleanLocked(onError);
}

void TkvSrTableList::Clear() {
  TkvPortalWriteLock lock(portal_);
  tables_.clear();
}

}  // namespace tabulon
