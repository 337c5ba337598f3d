// TkvSrCursor: a cursor over a stored table of the cache. "OpenTable" makes
// it with the table's open lock taken and the index chosen. The cursor
// keeps its position along its index: a key path into the index's B-tree,
// the key and record reference it stands on, and the position code
// (before first, after last, on a crack between records, on a record).
//
// The position members are guarded by the cursor's own padlock, because
// other cursors of the same database tell it of deletes and key changes.
// The record operations of the engine call the positioning members with
// the block transaction to read in (null: the committed content).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/server_object.h"
#include "storage/key_path.h"
#include "txn/lock_types.h"

namespace tabulon {

class TkvSrTable;
class TkvBlockTransaction;

enum class TkvCursorPosition : std::uint8_t {
  Unknown = 0,
  BeforeFirst = 1,
  AfterLast = 2,
  Crack = 3,
  OnRecord = 4,
};

class TkvSrCursor : public TkvSrBaseCursor {
 public:
  static constexpr std::uint32_t kBookmarkHeader = 24;

  TkvSrCursor(std::shared_ptr<TkvSrClient> client, std::int32_t timeoutMs, std::shared_ptr<TkvSrTable> table,
              std::int32_t indexNumber, std::uint8_t openMode, std::uint8_t shareMode, bool writable);
  ~TkvSrCursor() override;

  // The table (null once the cursor is released).
  const std::shared_ptr<TkvSrTable>& Table() const { return table_; }
  std::int32_t IndexNumber() const { return indexNumber_; }
  std::uint8_t OpenMode() const { return openMode_; }
  std::uint8_t ShareMode() const { return shareMode_; }
  bool Writable() const { return writable_; }
  std::vector<std::byte>& RecordBuffer() { return record_; }

  // The key of the cursor's table locks in the folder's lock manager: the
  // open lock and the client's table locks of "AcqTableLock" are grants of
  // one lock, so that they never wait for each other.
  const void* LockKey() const { return this; }
  // The open lock taken (its type), or none.
  void SetOpenLock(TkvLockType type) { openLock_ = type; }
  TkvLockType OpenLock() const { return openLock_; }
  // Grants of "AcqTableLock" not yet released.
  int ClientLockGrants() const { return clientGrants_; }
  void SetClientLockGrants(int grants) { clientGrants_ = grants; }

  // Gives up the table: every table lock of the cursor, its place in the
  // table's cursor list and its exclusive hold. Answers whether the table
  // was held exclusively by this cursor (the cache is then cleaned).
  // Idempotent.
  bool Release();

  // The database the cursor belongs to (null once unlinked).
  std::shared_ptr<TkvSrDatabase> Database() const;

  // ---- position (each member takes the cursor's padlock) ----

  TkvCursorPosition Position() const;
  // Set when the record under the cursor was deleted (by it or by another
  // cursor of its database); the cursor then stands on the crack.
  bool RecordDeletedUnder() const;
  // The record stood on (0 at the ends).
  std::uint64_t Reference() const;
  bool KeyValid() const;
  // The key length of the cursor's index (8 for the sequential index).
  std::uint32_t KeyLength() const;

  void SetToBegin();
  void SetToEnd();
  // Moves to the next (forward) or previous record along the index and
  // reads it into the record buffer: 0; 8706 (at end, cursor after last)
  // or 8705 (at beginning, cursor before first).
  std::int32_t Step(TkvBlockTransaction* txn, bool forward);
  // Reads the record stood on into the record buffer; 8706 after the last,
  // 8708 on the crack of a deleted record, 8709 anywhere else.
  std::int32_t ReadCurrent(TkvBlockTransaction* txn);
  // The answer for a change of the current record: 0 on a record, 8708
  // when it was deleted under the cursor, 8705, 8706 or 8709 otherwise.
  std::int32_t ModifyCheck() const;
  // The same for a delete: 8708 when deleted under the cursor, 8709 when
  // not on a record.
  std::int32_t DeleteCheck() const;
  // Stands on the record ref whose contents are record (after an insert or
  // a change): the key is built from the record and the key path found for
  // key and reference. Answers whether the path landed on the record; a
  // record without a key in the index (a user-defined index that builds
  // none) leaves the cursor on the record with the key path unknown.
  bool PlaceOnRecord(TkvBlockTransaction* txn, std::uint64_t ref, std::span<const std::byte> record);
  // After this cursor deleted the record it stood on: the crack where the
  // record was, with the record-deleted flag set.
  void LeaveDeletedRecord(TkvBlockTransaction* txn);
  // Notices from other cursors of the same database: a record deleted, or a
  // record whose key in index changed. A cursor standing on it goes to the
  // crack with the record-deleted flag set.
  void NoticeRecordDeleted(std::uint64_t ref);
  void NoticeKeyChanged(std::int32_t index, std::uint64_t ref);

  // Takes the position of source, a cursor on the same table (else 10020):
  // on the same index its key path, position, key and reference; on another
  // index source must stand on a record (else 8709), which this cursor then
  // stands on with its own key. source is not changed.
  std::int32_t SetToCursor(TkvBlockTransaction* txn, const TkvSrCursor& source);

  // ---- bookmarks: the index's key length plus 24 bytes ----

  std::uint32_t BookmarkSize() const { return KeyLength() + kBookmarkHeader; }
  // The bookmark of the current position.
  std::vector<std::byte> Bookmark() const;
  // Goes to the bookmarked position, finding the key path again: 0, or
  // 10021 for a bookmark of another index or key length, of the wrong
  // size, or whose check value does not match (the cursor is then
  // unchanged); a bookmarked record that is gone leaves the cursor on the
  // crack where it was with the record-deleted flag set.
  std::int32_t SetToBookmark(TkvBlockTransaction* txn, std::span<const std::byte> bookmark);

  // The record this cursor locked itself ("RecordGet" with a write lock),
  // 0 for none.
  std::uint64_t LockedRecord() const;
  void SetLockedRecord(std::uint64_t ref);

 private:
  void ClearPositionLocked(TkvCursorPosition position);
  void MoveToCrackLocked();

  std::shared_ptr<TkvSrTable> table_;
  const std::int32_t indexNumber_;
  const std::uint8_t openMode_;
  const std::uint8_t shareMode_;
  const bool writable_;
  std::vector<std::byte> record_;
  TkvLockType openLock_ = TkvLockType::None;
  int clientGrants_ = 0;

  mutable std::mutex padlock_;
  TkvCursorPosition position_ = TkvCursorPosition::BeforeFirst;
  bool keyValid_ = false;
  bool recordDeleted_ = false;
  std::uint64_t reference_ = 0;
  TkvKeyPath path_;
  std::vector<std::byte> key_;
  std::uint64_t lockedRecord_ = 0;
};

}  // namespace tabulon
