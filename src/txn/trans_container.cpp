/*
 * Keeps the per-transaction lists of locked tables and records that the lock code fills while the
 * transaction runs. Content locks sit in a short vector searched by pointer, records in one set
 * per file. Each method takes mutex_ for its whole body and hands out copies, so a caller can walk
 * a result while other threads go on noting locks.
 */
#include "txn/trans_container.h"

#include <algorithm>

namespace tabulon {

void TkvTransContainer::NoteContentLock(TkvLockTable* table, TkvLockType type) {
  std::lock_guard lock(mutex_);
  for (auto& [t, held] : contentLocks_) {
    // A known table has its type overwritten in place, so a table appears at most once and the
    // later type wins, even a weaker one.
    if (t == table) {
      held = type;
      return;
    }
  }
  contentLocks_.emplace_back(table, type);
}

void TkvTransContainer::ForgetContentLock(const TkvLockTable* table) {
  std::lock_guard lock(mutex_);
  std::erase_if(contentLocks_, [table](const auto& entry) { return entry.first == table; });
}

TkvLockType TkvTransContainer::ContentLockOf(const TkvLockTable* table) const {
  std::lock_guard lock(mutex_);
  for (const auto& [t, held] : contentLocks_) {
    if (t == table) return held;
  }
  return TkvLockType::None;
}

std::vector<std::pair<TkvLockTable*, TkvLockType>> TkvTransContainer::ContentLocks() const {
  std::lock_guard lock(mutex_);
  return contentLocks_;
}

void TkvTransContainer::NoteRecord(TkvLockFile* file, std::uint64_t reference) {
  std::lock_guard lock(mutex_);
  // The key is a const pointer so that HasRecord can search with one; the value repeats the
  // pointer without const for TakeRecords to return. A new entry starts with a null pointer, hence
  // the assignment that follows.
  auto& entry = records_[file];
  entry.first = file;
  entry.second.insert(reference);
}

void TkvTransContainer::ForgetRecord(TkvLockFile* file, std::uint64_t reference) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(file);
  if (it == records_.end()) return;
  it->second.second.erase(reference);
  if (it->second.second.empty()) records_.erase(it);
}

bool TkvTransContainer::HasRecord(const TkvLockFile* file, std::uint64_t reference) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(file);
  return it != records_.end() && it->second.second.contains(reference);
}

std::size_t TkvTransContainer::RecordCount() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, entry] : records_) count += entry.second.size();
  return count;
}

TkvTransContainer::RecordsByFile TkvTransContainer::TakeRecords() {
  std::lock_guard lock(mutex_);
  RecordsByFile taken;
  taken.reserve(records_.size());
  // Copying and clearing happen under one lock, so a record noted meanwhile is either in this
  // result or left for the next call.
  for (auto& [key, entry] : records_) {
    taken.emplace_back(entry.first, std::vector<std::uint64_t>(entry.second.begin(), entry.second.end()));
  }
  records_.clear();
  return taken;
}

}  // namespace tabulon
