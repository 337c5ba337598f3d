// TkvSrCursor: a cursor over a stored table of the cache. "OpenTable" makes
// it with the table's open lock taken and the index chosen. The cursor
// keeps its position along its index: a key path into the index's B-tree,
// the key and record reference it stands on, and the position code
// (before first, after last, on a crack between records, on a record).
//
// A cursor may also hold a key range (the walk stays between its ends) and
// a server-side filter (the walk skips records that fail it), and it can
// be placed by key and switched to another index.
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

#include "engine/filter.h"
#include "engine/server_object.h"
#include "storage/key_compare.h"
#include "storage/key_path.h"
#include "txn/lock_types.h"

namespace tabulon {

class TkvSrTable;
class TkvBlockTransaction;
class TkvBlockHandle;

namespace os {
class TkvClock;
}

enum class TkvCursorPosition : std::uint8_t {
  Unknown = 0,
  BeforeFirst = 1,
  AfterLast = 2,
  Crack = 3,
  OnRecord = 4,
};

class TkvSrCursor : public TkvSrBaseCursor {
 public:
  static constexpr auto kBookmarkHeader = static_cast<std::uint32_t>(kBookmarkHeaderSize);

  TkvSrCursor(std::shared_ptr<TkvSrClient> client, std::int32_t timeoutMs, std::shared_ptr<TkvSrTable> table,
              std::int32_t indexNumber, std::uint8_t openMode, std::uint8_t shareMode, bool writable);
  ~TkvSrCursor() override;

  // The table (null once the cursor is released).
  const std::shared_ptr<TkvSrTable>& Table() const { return table_; }
  // The index followed (changed by SwitchToIndex).
  std::int32_t IndexNumber() const;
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
  // Also tells the table whether this cursor now holds client table locks.
  void SetClientLockGrants(int grants);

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
  // Moves to the next (forward) or previous record along the index that
  // lies inside the range and passes the filter, and reads it into the
  // record buffer: 0; 8706 (at end or past the range end, cursor after
  // last) or 8705 (at beginning or before the range start, cursor before
  // first); 15444 when the filter's time-out is reached while records are
  // skipped (the cursor then stands on the crack before the last record
  // skipped). Forward, a record must pass the saved filter of an override
  // too; backward only the current filter.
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
  // none) leaves the cursor on the record with the key path unknown. A path
  // the insert already placed on the record's entry in this cursor's index
  // (placed) spares the search.
  bool PlaceOnRecord(TkvBlockTransaction* txn, std::uint64_t ref, std::span<const std::byte> record,
                     const TkvKeyPath* placed = nullptr);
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
  // A crack or record position copied from the same index whose key lies
  // outside this cursor's range becomes the crack.
  std::int32_t SetToCursor(TkvBlockTransaction* txn, const TkvSrCursor& source);

  // Makes this (new) cursor a copy of source: index, key path, position,
  // reference, key, range and filters.
  void CopyStateFrom(const TkvSrCursor& source);

  // ---- keys (index 1 and up) ----

  // Builds a search key of the cursor's index into key (the index's key
  // length): direct, data must hold at least the key length and its first
  // bytes are taken as they are; else data is a record image (at least the
  // record length) whose first fieldCount key fields (0: all) and
  // partialLength characters of the next are taken. Answers 0,
  // InvalidParameter for short data, or the key builder's code.
  std::int32_t BuildSearchKey(bool direct, std::span<const std::byte> data, std::uint32_t fieldCount,
                              std::uint32_t partialLength, std::vector<std::byte>& key) const;
  // Places the cursor on the crack before the key found with action (0
  // equal, 2 greater, 3 greater or equal), so that the next step returns
  // it; the range and the current filter apply. 8710 when action 0 finds
  // nothing acceptable (cursor before first, or after last when the
  // record fails the filter), 8706 when a walk past filtered records runs
  // off the end, 15444 on a filter time-out, InvalidParameter for another
  // action. Passing the end leaves the cursor after the last record.
  std::int32_t SetToKey(TkvBlockTransaction* txn, std::uint8_t action, std::span<const std::byte> key,
                        std::uint32_t fieldCount, std::uint32_t partialLength);
  // Finds the record with key (first: the first equal key; else the next
  // key after the position, which must equal key) inside the range and
  // passing the current filter, stands on it and reads it into the record
  // buffer: 0, or 8710 with the cursor after the last record.
  std::int32_t FindRecordForKey(TkvBlockTransaction* txn, std::span<const std::byte> key, std::uint32_t fieldCount,
                                std::uint32_t partialLength, bool first);
  // Keeps the cursor between start and end (each a key of the index; an
  // absent end is open) and goes before the first record.
  struct RangeEnd {
    bool present = false;
    std::vector<std::byte> key;
    std::uint32_t fieldCount = 0;
    std::uint32_t partialLength = 0;
    bool inclusive = true;
  };
  void SetRange(const RangeEnd& start, const RangeEnd& end);
  // Drops the range; the position is kept.
  void ResetRange();
  bool HasRange() const;
  // Follows index instead (0 <= index < index count). Without onRecord the
  // cursor goes before the first record; with it the cursor must stand on a
  // record (else 8709) and stays on it. The range is dropped. Following the
  // same index again changes nothing.
  std::int32_t SwitchToIndex(TkvBlockTransaction* txn, std::int32_t index, bool onRecord);
  // The key of record in the cursor's index (index 0: its reference).
  // Answers 0 or InvalidParameter (a short record, or a user-defined index
  // that builds no key for it).
  std::int32_t ExtractKey(std::span<const std::byte> record, std::vector<std::byte>& key) const;
  // Orders two bookmarks of this cursor: BOF before everything but BOF,
  // EOF after everything but EOF, position 0 first; record and crack
  // positions by key, then by reference. 10021 for a bookmark that does
  // not fit the cursor.
  std::int32_t CompareBookmarks(std::span<const std::byte> first, std::span<const std::byte> second,
                                std::int32_t& comparison) const;
  // Counts the records the cursor sees (range and filter applied) by a
  // walk from the beginning; the position is put back afterwards. The
  // calling thread's operation deadline is checked before each step
  // (server error 190 when it has passed). Answers 0 or the walk's code.
  std::int32_t CountRecords(TkvBlockTransaction* txn, std::uint32_t& count);

  // ---- filters ----

  // Drops the current filter and compiles block (none when empty or its
  // size field is 10 or less) with the time-out (0 or less: no limit) on
  // clock, which must outlive the cursor. A block that is refused answers
  // its code and leaves the cursor without a current filter.
  std::int32_t SetFilter(std::span<const std::byte> block, std::int32_t timeoutMs, os::TkvClock& clock);
  // Keeps the current filter aside and sets block as the current one.
  std::int32_t OverrideFilter(std::span<const std::byte> block, std::int32_t timeoutMs, os::TkvClock& clock);
  // Drops the current filter; the one kept aside becomes current.
  void RestoreFilter();
  bool HasFilter() const;
  // Whether the cursor sees less than the whole table (a range, a filter,
  // or a filter kept aside by an override).
  bool HasRangeOrFilter() const;
  // Whether record passes the current filter (true without one).
  bool PassesFilter(std::span<const std::byte> record) const;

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
  struct RangeBound {
    bool present = false;
    std::vector<std::byte> key;
    std::int32_t fieldCount = 0;
    std::int32_t partialLength = 0;
    bool inclusive = true;
    std::shared_ptr<const TkvCompareData> compare;
  };

  void ClearPositionLocked(TkvCursorPosition position);
  void MoveToCrackLocked();
  // Takes the reference and key of the entry the key path stands on.
  void TakePathEntryLocked();
  bool PlaceOnRecordLocked(TkvBlockTransaction* txn, std::uint64_t ref, std::span<const std::byte> record,
                           const TkvKeyPath* placed = nullptr);
  std::int32_t StepLocked(TkvBlockTransaction* txn, bool forward);
  // Where a step's walk through the rest of the current leaf ended: on a
  // record that passes (found is its bytes in place), on a time-out or past
  // the range end (the key path on that entry), or at the leaf's edge (the
  // key path on its last entry looked at; the step goes on through the tree).
  enum class LeafScan : std::uint8_t { Found, TimedOut, PastRange, LeafDone };
  LeafScan ScanLeafLocked(TkvBlockTransaction* txn, bool forward, bool ranged, TkvSrFilter* walk,
                          TkvBlockHandle& dataPin, std::span<const std::byte>& found);
  // Range tests of a key of the cursor's index.
  bool BeforeStartLocked(const std::byte* key) const;
  bool AfterEndLocked(const std::byte* key) const;
  bool OutsideRangeLocked(const std::byte* key) const { return BeforeStartLocked(key) || AfterEndLocked(key); }
  // Sets the key path where a forward walk from the range start, or a
  // backward walk from the range end, begins.
  void SeekRangeStartLocked(TkvBlockTransaction* txn);
  void SeekRangeEndLocked(TkvBlockTransaction* txn);
  // Whether record passes the current filter (and, with both, the saved
  // one of an override).
  bool PassesLocked(std::span<const std::byte> record, bool both) const;
  // The filter whose clock and time-out bound a walk (null: none).
  TkvSrFilter* WalkFilterLocked(bool both) const;
  // Stands on the crack just before the entry the key path is on.
  void CrackBeforePathEntryLocked();
  std::int32_t CompileFilter(std::span<const std::byte> block, std::int32_t timeoutMs, os::TkvClock& clock,
                             std::unique_ptr<TkvSrFilter>& filter) const;
  RangeBound MakeBound(const RangeEnd& end);

  std::shared_ptr<TkvSrTable> table_;
  std::int32_t indexNumber_;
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
  bool rangeActive_ = false;
  RangeBound start_;
  RangeBound end_;
  std::unique_ptr<TkvSrFilter> filter_;
  std::unique_ptr<TkvSrFilter> savedFilter_;
  // The compare data of the ranges set last (a range set per look-up of a
  // join reuses them).
  std::vector<std::shared_ptr<const TkvCompareData>> boundCompares_;
};

}  // namespace tabulon
