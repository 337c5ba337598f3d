#include "engine/cursor.h"

#include <algorithm>
#include <cstring>

#include "base/result_codes.h"
#include "engine/database.h"
#include "engine/table_cache.h"
#include "txn/lock_manager.h"
#include "txn/transaction_mgr.h"

namespace tabulon {

namespace {

// The key of a record in the sequential index: its reference, 8 bytes
// little-endian.
void ReferenceKey(std::uint64_t ref, std::vector<std::byte>& key) {
  key.resize(8);
  for (std::size_t i = 0; i < 8; ++i) key[i] = static_cast<std::byte>((ref >> (8 * i)) & 0xFF);
}

// The check value of a bookmark: the ELF hash of its bytes after the check
// field.
std::uint32_t ElfHash(std::span<const std::byte> bytes) {
  std::uint32_t h = 0;
  for (std::byte b : bytes) {
    h = (h << 4) + static_cast<std::uint32_t>(b);
    const std::uint32_t g = h & 0xF000'0000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

void PutU32(std::byte* p, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) p[i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

std::uint32_t GetU32(const std::byte* p) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

TkvSrCursor::TkvSrCursor(std::shared_ptr<TkvSrClient> client, std::int32_t timeoutMs,
                         std::shared_ptr<TkvSrTable> table, std::int32_t indexNumber, std::uint8_t openMode,
                         std::uint8_t shareMode, bool writable)
    : TkvSrBaseCursor(std::move(client), timeoutMs),
      table_(std::move(table)),
      indexNumber_(indexNumber),
      openMode_(openMode),
      shareMode_(shareMode),
      writable_(writable) {
  if (table_ != nullptr) {
    record_.resize(table_->Store().RecordLength());
    key_.resize(table_->Store().Index(indexNumber_).KeyLength());
  }
  path_.state = TkvPathState::BeforeFirst;
}

TkvSrCursor::~TkvSrCursor() { Release(); }

bool TkvSrCursor::Release() {
  if (table_ == nullptr) return false;
  std::shared_ptr<TkvSrTable> table = std::move(table_);
  table_.reset();
  TkvLockManager& locks = table->Folder().LockManager();
  const std::uint64_t locked = LockedRecord();
  if (locked != 0) {
    // The record this cursor locked itself goes with it; locks taken for
    // changes stay with the database's transaction.
    if (std::shared_ptr<TkvSrDatabase> database = Database()) {
      TkvSrTransaction* txn = table->Folder().TransactionManager().TransactionOf(database.get());
      locks.ReleaseRecordLock(table->LockFile(), locked, database.get(), txn != nullptr ? &txn->Locks() : nullptr);
    }
    SetLockedRecord(0);
  }
  locks.ReleaseAllTableLocks(LockKey());
  openLock_ = TkvLockType::None;
  clientGrants_ = 0;
  const bool heldExclusively = table->ClearExclusiveHolder(this);
  table->RemoveCursor(this);
  return heldExclusively;
}

std::shared_ptr<TkvSrDatabase> TkvSrCursor::Database() const {
  std::lock_guard tree(Client().TreeMutex());
  return DatabaseLocked();
}

TkvCursorPosition TkvSrCursor::Position() const {
  std::lock_guard lock(padlock_);
  return position_;
}

bool TkvSrCursor::RecordDeletedUnder() const {
  std::lock_guard lock(padlock_);
  return recordDeleted_;
}

std::uint64_t TkvSrCursor::Reference() const {
  std::lock_guard lock(padlock_);
  return reference_;
}

bool TkvSrCursor::KeyValid() const {
  std::lock_guard lock(padlock_);
  return keyValid_;
}

std::uint32_t TkvSrCursor::KeyLength() const { return static_cast<std::uint32_t>(key_.size()); }

std::uint64_t TkvSrCursor::LockedRecord() const {
  std::lock_guard lock(padlock_);
  return lockedRecord_;
}

void TkvSrCursor::SetLockedRecord(std::uint64_t ref) {
  std::lock_guard lock(padlock_);
  lockedRecord_ = ref;
}

void TkvSrCursor::ClearPositionLocked(TkvCursorPosition position) {
  position_ = position;
  keyValid_ = false;
  recordDeleted_ = false;
  reference_ = 0;
  path_.Reset();
  path_.state = position == TkvCursorPosition::AfterLast ? TkvPathState::AfterLast : TkvPathState::BeforeFirst;
}

void TkvSrCursor::SetToBegin() {
  std::lock_guard lock(padlock_);
  ClearPositionLocked(TkvCursorPosition::BeforeFirst);
}

void TkvSrCursor::SetToEnd() {
  std::lock_guard lock(padlock_);
  ClearPositionLocked(TkvCursorPosition::AfterLast);
}

std::int32_t TkvSrCursor::Step(TkvBlockTransaction* txn, bool forward) {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr) return result::UnknownCursorId;
  if (forward && position_ == TkvCursorPosition::AfterLast) return result::AtEndOfTable;
  if (!forward && position_ == TkvCursorPosition::BeforeFirst) return result::AtBeginningOfTable;
  TkvTableStore& store = table_->Store();
  if (position_ == TkvCursorPosition::Unknown) {
    // Nothing to continue from: the walk starts at the end it leaves.
    path_.Reset();
  } else if (position_ == TkvCursorPosition::BeforeFirst) {
    path_.Reset();
    path_.state = TkvPathState::BeforeFirst;
  } else if (position_ == TkvCursorPosition::AfterLast) {
    path_.Reset();
    path_.state = TkvPathState::AfterLast;
  }
  const bool moved = forward ? store.NextKey(txn, indexNumber_, path_) : store.PriorKey(txn, indexNumber_, path_);
  if (!moved) {
    ClearPositionLocked(forward ? TkvCursorPosition::AfterLast : TkvCursorPosition::BeforeFirst);
    return forward ? result::AtEndOfTable : result::AtBeginningOfTable;
  }
  store.ReadRecord(txn, path_.reference, record_);
  reference_ = path_.reference;
  if (indexNumber_ == 0) {
    ReferenceKey(reference_, key_);
  } else {
    key_.assign(path_.key.begin(), path_.key.end());
  }
  keyValid_ = true;
  recordDeleted_ = false;
  position_ = TkvCursorPosition::OnRecord;
  return result::Success;
}

std::int32_t TkvSrCursor::ReadCurrent(TkvBlockTransaction* txn) {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr) return result::UnknownCursorId;
  if (position_ != TkvCursorPosition::OnRecord) {
    if (position_ == TkvCursorPosition::AfterLast) return result::AtEndOfTable;
    if (recordDeleted_) return result::RecordDeleted;
    return result::NoCurrentRecord;
  }
  table_->Store().ReadRecord(txn, reference_, record_);
  return result::Success;
}

std::int32_t TkvSrCursor::ModifyCheck() const {
  std::lock_guard lock(padlock_);
  if (recordDeleted_) return result::RecordDeleted;
  switch (position_) {
    case TkvCursorPosition::OnRecord: return result::Success;
    case TkvCursorPosition::BeforeFirst: return result::AtBeginningOfTable;
    case TkvCursorPosition::AfterLast: return result::AtEndOfTable;
    default: return result::NoCurrentRecord;
  }
}

std::int32_t TkvSrCursor::DeleteCheck() const {
  std::lock_guard lock(padlock_);
  if (recordDeleted_) return result::RecordDeleted;
  return position_ == TkvCursorPosition::OnRecord ? result::Success : result::NoCurrentRecord;
}

bool TkvSrCursor::PlaceOnRecord(TkvBlockTransaction* txn, std::uint64_t ref, std::span<const std::byte> record) {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr) return false;
  TkvTableStore& store = table_->Store();
  std::memcpy(record_.data(), record.data(), std::min(record_.size(), record.size()));
  reference_ = ref;
  recordDeleted_ = false;
  position_ = TkvCursorPosition::OnRecord;
  if (indexNumber_ == 0) {
    ReferenceKey(ref, key_);
  } else if (!store.BuildIndexKey(record, indexNumber_, key_)) {
    keyValid_ = false;
    path_.Reset();
    return false;
  }
  keyValid_ = true;
  const TkvFindResult found = store.FindKey(txn, indexNumber_, key_, ref, TkvFindMode::Nearest, path_);
  if (found.exact && path_.reference == ref) return true;
  MoveToCrackLocked();
  recordDeleted_ = false;
  if (path_.state == TkvPathState::BeforeFirst) ClearPositionLocked(TkvCursorPosition::BeforeFirst);
  if (path_.state == TkvPathState::AfterLast) ClearPositionLocked(TkvCursorPosition::AfterLast);
  return false;
}

void TkvSrCursor::MoveToCrackLocked() {
  position_ = TkvCursorPosition::Crack;
  recordDeleted_ = true;
}

void TkvSrCursor::LeaveDeletedRecord(TkvBlockTransaction* txn) {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr) return;
  if (!keyValid_) {
    ClearPositionLocked(TkvCursorPosition::Unknown);
    return;
  }
  // The record's entry is gone: finding its key and reference again gives
  // the gap where it was, from which the walk goes on either way.
  table_->Store().FindKey(txn, indexNumber_, key_, reference_, TkvFindMode::Nearest, path_);
  MoveToCrackLocked();
}

std::vector<std::byte> TkvSrCursor::Bookmark() const {
  std::lock_guard lock(padlock_);
  const std::uint32_t keyLength = static_cast<std::uint32_t>(key_.size());
  std::vector<std::byte> bookmark(keyLength + kBookmarkHeader);
  PutU32(&bookmark[4], static_cast<std::uint32_t>(indexNumber_));
  bookmark[8] = static_cast<std::byte>(position_);
  bookmark[9] = static_cast<std::byte>(keyValid_ ? 1 : 0);
  PutU32(&bookmark[12], static_cast<std::uint32_t>(reference_ & 0xFFFF'FFFFu));
  PutU32(&bookmark[16], static_cast<std::uint32_t>(reference_ >> 32));
  PutU32(&bookmark[20], keyLength);
  if (keyValid_) std::memcpy(&bookmark[kBookmarkHeader], key_.data(), keyLength);
  PutU32(&bookmark[0], ElfHash(std::span<const std::byte>(bookmark).subspan(4)));
  return bookmark;
}

std::int32_t TkvSrCursor::SetToBookmark(TkvBlockTransaction* txn, std::span<const std::byte> bookmark) {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr) return result::UnknownCursorId;
  const std::uint32_t keyLength = static_cast<std::uint32_t>(key_.size());
  if (bookmark.size() != keyLength + kBookmarkHeader) return result::BookmarkMismatch;
  if (GetU32(&bookmark[0]) != ElfHash(bookmark.subspan(4))) return result::BookmarkMismatch;
  if (GetU32(&bookmark[4]) != static_cast<std::uint32_t>(indexNumber_)) return result::BookmarkMismatch;
  if (GetU32(&bookmark[20]) != keyLength) return result::BookmarkMismatch;
  const auto position = static_cast<std::uint8_t>(bookmark[8]);
  if (position > static_cast<std::uint8_t>(TkvCursorPosition::OnRecord)) return result::BookmarkMismatch;
  const bool keyValid = bookmark[9] != std::byte{0};
  const std::uint64_t ref =
      static_cast<std::uint64_t>(GetU32(&bookmark[12])) | (static_cast<std::uint64_t>(GetU32(&bookmark[16])) << 32);

  const auto target = static_cast<TkvCursorPosition>(position);
  if (target == TkvCursorPosition::Unknown || target == TkvCursorPosition::BeforeFirst ||
      target == TkvCursorPosition::AfterLast) {
    ClearPositionLocked(target);
    return result::Success;
  }
  if (!keyValid) {
    // Without a key there is no place in the index to find again.
    ClearPositionLocked(TkvCursorPosition::Unknown);
    return result::Success;
  }
  try {
    std::memcpy(key_.data(), &bookmark[kBookmarkHeader], keyLength);
    keyValid_ = true;
    reference_ = ref;
    recordDeleted_ = false;
    const TkvFindResult found =
        table_->Store().FindKey(txn, indexNumber_, key_, ref, TkvFindMode::Nearest, path_);
    if (target == TkvCursorPosition::OnRecord && found.exact && path_.reference == ref) {
      position_ = TkvCursorPosition::OnRecord;
    } else if (target == TkvCursorPosition::OnRecord) {
      MoveToCrackLocked();
    } else {
      position_ = TkvCursorPosition::Crack;
    }
  } catch (...) {
    ClearPositionLocked(TkvCursorPosition::BeforeFirst);
    return result::BookmarkMismatch;
  }
  return result::Success;
}

std::int32_t TkvSrCursor::SetToCursor(TkvBlockTransaction* txn, const TkvSrCursor& source) {
  if (&source == this) return result::Success;
  TkvCursorPosition position;
  bool keyValid = false;
  bool deleted = false;
  std::uint64_t ref = 0;
  TkvKeyPath path;
  std::vector<std::byte> key;
  {
    // One padlock at a time: two cursors setting to each other never wait
    // for each other.
    std::lock_guard lock(source.padlock_);
    if (table_ == nullptr || source.table_ != table_) return result::CursorOfAnotherTable;
    position = source.position_;
    keyValid = source.keyValid_;
    deleted = source.recordDeleted_;
    ref = source.reference_;
    path = source.path_;
    key = source.key_;
  }
  if (source.indexNumber_ == indexNumber_) {
    std::lock_guard lock(padlock_);
    position_ = position;
    keyValid_ = keyValid;
    recordDeleted_ = deleted;
    reference_ = ref;
    path_ = std::move(path);
    key_ = std::move(key);
    return result::Success;
  }
  if (position != TkvCursorPosition::OnRecord) return result::NoCurrentRecord;
  std::vector<std::byte> record(record_.size());
  table_->Store().ReadRecord(txn, ref, record);
  PlaceOnRecord(txn, ref, record);
  return result::Success;
}

void TkvSrCursor::NoticeRecordDeleted(std::uint64_t ref) {
  std::lock_guard lock(padlock_);
  if (position_ == TkvCursorPosition::OnRecord && reference_ == ref) MoveToCrackLocked();
}

void TkvSrCursor::NoticeKeyChanged(std::int32_t index, std::uint64_t ref) {
  std::lock_guard lock(padlock_);
  if (index == indexNumber_ && position_ == TkvCursorPosition::OnRecord && reference_ == ref) MoveToCrackLocked();
}

}  // namespace tabulon
