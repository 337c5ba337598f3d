// TkvTransContainer: what one transaction has locked, so that its locks can
// be released together when it ends: the content locks it holds (table and
// type) and, per file, the references of the records it has locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "txn/lock_types.h"

namespace tabulon {

class TkvLockFile;
class TkvLockTable;

class TkvTransContainer {
 public:
  using RecordsByFile = std::vector<std::pair<TkvLockFile*, std::vector<std::uint64_t>>>;

  TkvTransContainer() = default;
  TkvTransContainer(const TkvTransContainer&) = delete;
  TkvTransContainer& operator=(const TkvTransContainer&) = delete;

  // All members are safe for concurrent use.

  // Notes (or updates) the type held on table's content.
  void NoteContentLock(TkvLockTable* table, TkvLockType type);
  void ForgetContentLock(const TkvLockTable* table);
  // None when nothing is noted for table.
  TkvLockType ContentLockOf(const TkvLockTable* table) const;
  std::vector<std::pair<TkvLockTable*, TkvLockType>> ContentLocks() const;

  void NoteRecord(TkvLockFile* file, std::uint64_t reference);
  // A file left without records leaves the container.
  void ForgetRecord(TkvLockFile* file, std::uint64_t reference);
  bool HasRecord(const TkvLockFile* file, std::uint64_t reference) const;
  std::size_t RecordCount() const;
  // Takes every noted record out, grouped by file.
  RecordsByFile TakeRecords();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<TkvLockTable*, TkvLockType>> contentLocks_;
  std::unordered_map<const TkvLockFile*, std::pair<TkvLockFile*, std::unordered_set<std::uint64_t>>> records_;
};

}  // namespace tabulon
