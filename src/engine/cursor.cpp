/*
 * Walks a table through one of its indexes and keeps a place in it across deletions, key changes,
 * bookmarks and index switches. The place has two sides: position_, reference_ and key_ tell where
 * the cursor stands, and path_ tells where in the index the walk goes on. Methods ending in Locked
 * expect padlock_ to be held, and the others take it before they call them. A step moves path_ to
 * an entry, tests its key against the range and its record against the filters, and copies the
 * record once it has passed. SetToKey stops in the gap before the entry it finds, so the next step
 * forward yields that entry. Index 0 is the sequential index, to which ranges and key searches do
 * not apply.
 */
#include "engine/cursor.h"

#include <algorithm>
#include <cstring>

#include <limits>

#include "base/exceptions.h"
#include "base/operation_deadline.h"
#include "base/result_codes.h"
#include "engine/api/wire_records.h"
#include "engine/database.h"
#include "engine/table_cache.h"
#include "txn/lock_manager.h"
#include "txn/transaction_mgr.h"

namespace tabulon {

namespace {

// The key of a record in the sequential index: its reference, 8 bytes
// little-endian.
void ReferenceKey(std::uint64_t ref, std::vector<std::byte>& key) {
  // Resized first, since key may come with the length of another index. A reference of 0x0102
  // gives the bytes 02 01 followed by six zeros.
  key.resize(8);
  for (std::size_t i = 0; i < 8; ++i) key[i] = static_cast<std::byte>((ref >> (8 * i)) & 0xFF);
}

// Field counts and partial lengths come from clients: anything beyond the
// widest key means "all of it".
std::int32_t ClampCount(std::uint32_t value) { return static_cast<std::int32_t>(std::min<std::uint32_t>(value, 0xFFFF)); }

// "The operation could not be completed within the allotted time."
constexpr int kAllottedTimeError = 190;

// A bookmark taken apart after its checks.
struct TkvParsedBookmark {
  TkvCursorPosition position = TkvCursorPosition::Unknown;
  bool keyValid = false;
  std::uint64_t reference = 0;
  // Points into the caller's bookmark and is no copy, so it must be used while those bytes are
  // still there.
  std::span<const std::byte> key;
};

// Takes a bookmark apart after checking that it fits the cursor's current index. On false the
// caller must not use parsed.
bool ParseBookmark(std::span<const std::byte> bookmark, std::int32_t index, std::uint32_t keyLength,
                   TkvParsedBookmark& parsed) {
  // The size is compared first, so the header and the key taken below lie within the bytes given.
  if (bookmark.size() != keyLength + TkvSrCursor::kBookmarkHeader || !BookmarkIsWhole(bookmark)) return false;
  const std::optional<TkvBookmarkHeader> header = ReadBookmarkHeader(bookmark);
  // The key bytes mean something just in the index they were made for, so a bookmark taken under
  // another index is refused.
  if (!header || header->indexNumber != static_cast<std::uint32_t>(index)) return false;
  // The byte comes from outside and is checked before the cast. A position numbered above OnRecord
  // would be refused here.
  if (header->position > static_cast<std::uint8_t>(TkvCursorPosition::OnRecord)) return false;
  parsed.position = static_cast<TkvCursorPosition>(header->position);
  parsed.keyValid = header->keyValid;
  parsed.reference = header->reference;
  parsed.key = bookmark.subspan(TkvSrCursor::kBookmarkHeader, keyLength);
  return true;
}

// Where a bookmark's position sorts among the others.
int PositionRank(TkvCursorPosition position) {
  // Both positions at a place inside the table, Crack and OnRecord, share rank 2; CompareBookmarks
  // then has to look at keys and references.
  switch (position) {
    case TkvCursorPosition::Unknown: return 0;
    case TkvCursorPosition::BeforeFirst: return 1;
    case TkvCursorPosition::AfterLast: return 3;
    default: return 2;
  }
}

// Compares instead of subtracting, because the difference of two unsigned numbers wraps: 1 - 2
// would come out as a huge positive value.
int Three(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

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
  // The sizes set here are used later as the record length and as the key length that bookmarks
  // and search keys are checked against. Without a table both buffers are left alone.
  if (table_ != nullptr) {
    record_.resize(table_->Store().RecordLength());
    key_.resize(table_->Store().Index(indexNumber_).KeyLength());
  }
  path_.state = TkvPathState::BeforeFirst;
}

TkvSrCursor::~TkvSrCursor() { Release(); }

// Gives up the locks and the table and answers whether the cursor held the table exclusively. A
// second call finds no table and answers false, so the destructor may follow an explicit release.
bool TkvSrCursor::Release() {
  if (table_ == nullptr) return false;
  // The local pointer keeps the table alive to the end of the function, while the empty member
  // makes later calls answer UnknownCursorId.
  std::shared_ptr<TkvSrTable> table = std::move(table_);
  table_.reset();
  TkvLockManager& locks = table->Folder().LockManager();
  const std::uint64_t locked = LockedRecord();
  if (locked != 0) {
    // The record this cursor locked itself goes with it; locks taken for
    // changes stay with the database's transaction.
    if (std::shared_ptr<TkvSrDatabase> database = Database()) {
      // The database may have no transaction at this moment; the lock manager is then given no
      // lock set.
      TkvSrTransaction* txn = table->Folder().TransactionManager().TransactionOf(database.get());
      locks.ReleaseRecordLock(table->LockFile(), locked, database.get(), txn != nullptr ? &txn->Locks() : nullptr);
    }
    SetLockedRecord(0);
  }
  locks.ReleaseAllTableLocks(LockKey());
  openLock_ = TkvLockType::None;
  // Balances the true sent by SetClientLockGrants; the table is told just if this cursor still
  // counts as a holder.
  if (clientGrants_ > 0) table->NoteClientLockHolder(false);
  clientGrants_ = 0;
  const bool heldExclusively = table->ClearExclusiveHolder(this);
  table->RemoveCursor(this);
  return heldExclusively;
}

void TkvSrCursor::SetClientLockGrants(int grants) {
  // The table hears of a change between none and some, not of the number: going from 0 to 1 sends
  // true, from 1 to 2 nothing, from 2 to 0 false.
  if (table_ != nullptr && (clientGrants_ > 0) != (grants > 0)) table_->NoteClientLockHolder(grants > 0);
  clientGrants_ = grants;
}

std::shared_ptr<TkvSrDatabase> TkvSrCursor::Database() const {
  // The tree mutex is held just for the lookup; the shared pointer answered keeps the database
  // alive after it is let go.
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

std::uint32_t TkvSrCursor::KeyLength() const {
  std::lock_guard lock(padlock_);
  return static_cast<std::uint32_t>(key_.size());
}

std::int32_t TkvSrCursor::IndexNumber() const {
  std::lock_guard lock(padlock_);
  return indexNumber_;
}

std::uint64_t TkvSrCursor::LockedRecord() const {
  std::lock_guard lock(padlock_);
  return lockedRecord_;
}

void TkvSrCursor::SetLockedRecord(std::uint64_t ref) {
  std::lock_guard lock(padlock_);
  lockedRecord_ = ref;
}

// Drops the current record and its key and puts path_ at a matching end. Unknown leaves path_
// before the first entry, but StepLocked chooses the end by direction when it starts from Unknown.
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

// Split from StepLocked so that CountRecords can walk with the padlock already held.
std::int32_t TkvSrCursor::Step(TkvBlockTransaction* txn, bool forward) {
  std::lock_guard lock(padlock_);
  return StepLocked(txn, forward);
}

// Finds the next entry in the given direction that passes the range and the filters. Running out
// of entries parks the cursor at that edge; a filter time-out leaves it in the gap before the
// entry reached, from where the walk can go on.
std::int32_t TkvSrCursor::StepLocked(TkvBlockTransaction* txn, bool forward) {
  if (table_ == nullptr) return result::UnknownCursorId;
  const std::int32_t atEdge = forward ? result::AtEndOfTable : result::AtBeginningOfTable;
  // A cursor already past the edge in this direction answers at once, without touching the index.
  if (forward && position_ == TkvCursorPosition::AfterLast) return atEdge;
  if (!forward && position_ == TkvCursorPosition::BeforeFirst) return atEdge;
  TkvTableStore& store = table_->Store();
  const bool ranged = rangeActive_ && indexNumber_ != 0;
  // From Unknown, a step forward begins at the start and a step back at the end.
  const bool fromStart = position_ == TkvCursorPosition::BeforeFirst ||
                         (forward && position_ == TkvCursorPosition::Unknown);
  const bool fromEnd = position_ == TkvCursorPosition::AfterLast ||
                       (!forward && position_ == TkvCursorPosition::Unknown);
  if (fromStart) {
    // With a start bound the walk is placed right before the first key inside it, rather than
    // reading through the keys in front.
    if (ranged && start_.present) {
      SeekRangeStartLocked(txn);
    } else {
      path_.Reset();
      path_.state = TkvPathState::BeforeFirst;
    }
  } else if (fromEnd) {
    if (ranged && end_.present) {
      SeekRangeEndLocked(txn);
    } else {
      path_.Reset();
      path_.state = TkvPathState::AfterLast;
    }
  }
  // The saved filter takes part in steps forward but not in steps back. PassesLocked gets the same
  // flag below, so the filter asked about the time limit is one that takes part.
  TkvSrFilter* walk = WalkFilterLocked(forward);
  if (walk != nullptr) walk->StartWalk();
  TkvRecordStore& records = store.Records();
  // The data block of the last record looked at stays pinned for the step:
  // records next to each other in the index often share a block (along the
  // sequential index, always). Records are judged in place; only the one
  // handed out is copied.
  TkvBlockHandle dataPin;
  // A view into the block held by dataPin. It must be copied into record_ before the pin goes at
  // the end of the step.
  std::span<const std::byte> found;
  bool reseeked = false;
  for (;;) {
    const bool moved = forward ? store.NextKey(txn, indexNumber_, path_) : store.PriorKey(txn, indexNumber_, path_);
    if (!moved) {
      ClearPositionLocked(forward ? TkvCursorPosition::AfterLast : TkvCursorPosition::BeforeFirst);
      return atEdge;
    }
    if (ranged) {
      const std::byte* key = path_.key.data();
      // Keys come in index order, so once one lies past the far end of the range the following
      // ones do too.
      if (forward ? AfterEndLocked(key) : BeforeStartLocked(key)) {
        ClearPositionLocked(forward ? TkvCursorPosition::AfterLast : TkvCursorPosition::BeforeFirst);
        return atEdge;
      }
      if (forward ? BeforeStartLocked(key) : AfterEndLocked(key)) {
        // The walk began outside the range (a bookmark, or a position the
        // index moved under): it goes on from the range's own edge.
        if (reseeked) {
          // A second entry on the near side after the walk was placed at the range's edge ends the
          // step; without this stop the loop could seek for ever.
          ClearPositionLocked(forward ? TkvCursorPosition::AfterLast : TkvCursorPosition::BeforeFirst);
          return atEdge;
        }
        reseeked = true;
        if (forward) {
          SeekRangeStartLocked(txn);
        } else {
          SeekRangeEndLocked(txn);
        }
        continue;
      }
    }
    const std::span<const std::byte> record = records.ViewRecord(txn, path_.reference, dataPin);
    if (PassesLocked(record, forward)) {
      found = record;
      break;
    }
    if (walk != nullptr && walk->RecordRejected()) {
      // Leaves path_ in the gap before the rejected entry, so the next step forward judges that
      // record again instead of skipping it.
      CrackBeforePathEntryLocked();
      return result::FilterTimedOut;
    }
    // A record was rejected, so there is a filter: the rest of the leaf is
    // judged in place.
    const LeafScan scan = ScanLeafLocked(txn, forward, ranged, walk, dataPin, found);
    // The remaining answer, LeafDone, falls through to the loop's start, where the tree step goes
    // on from the place the scan left in path_.
    if (scan == LeafScan::Found) break;
    if (scan == LeafScan::TimedOut) {
      CrackBeforePathEntryLocked();
      return result::FilterTimedOut;
    }
    if (scan == LeafScan::PastRange) {
      ClearPositionLocked(forward ? TkvCursorPosition::AfterLast : TkvCursorPosition::BeforeFirst);
      return atEdge;
    }
  }
  // Copied now and not during the walk, so record_ keeps its old content when the step ends at an
  // edge or times out.
  record_.assign(found.begin(), found.end());
  TakePathEntryLocked();
  position_ = TkvCursorPosition::OnRecord;
  return result::Success;
}

// Judges the entries following path_ within its leaf without a tree step for each. Once the leaf
// is open, each way out moves path_ to the entry at which the caller has to go on.
TkvSrCursor::LeafScan TkvSrCursor::ScanLeafLocked(TkvBlockTransaction* txn, bool forward, bool ranged,
                                                   TkvSrFilter* walk, TkvBlockHandle& dataPin,
                                                   std::span<const std::byte>& found) {
  TkvTableStore& store = table_->Store();
  TkvBTree& tree = store.Index(indexNumber_);
  TkvLeafView leaf;
  // Without an open leaf nothing has moved, and StepLocked simply goes on entry by entry through
  // the tree.
  if (!tree.OpenPathLeaf(txn, path_, leaf)) return LeafScan::LeafDone;
  TkvRecordStore& records = store.Records();
  const std::uint32_t count = leaf.Count();
  std::uint32_t position = leaf.Position();
  for (;;) {
    // Tested before moving, since the position is unsigned: going back from 0 would wrap. With 5
    // entries, position 4 forward gives 5 >= 5 and the leaf is done.
    if (forward ? position + 1 >= count : position == 0) {
      // The leaf's last entry this way: the step goes on through the tree.
      tree.MovePathInLeaf(path_, leaf, position);
      return LeafScan::LeafDone;
    }
    const std::uint32_t previous = position;
    position = forward ? position + 1 : position - 1;
    if (ranged) {
      const std::byte* key = leaf.Key(position);
      if (forward ? AfterEndLocked(key) : BeforeStartLocked(key)) {
        tree.MovePathInLeaf(path_, leaf, position);
        return LeafScan::PastRange;
      }
      if (forward ? BeforeStartLocked(key) : AfterEndLocked(key)) {
        // Not expected past a key inside the range; the step's own walk
        // takes the entry on.
        tree.MovePathInLeaf(path_, leaf, previous);
        return LeafScan::LeafDone;
      }
    }
    const std::span<const std::byte> record = records.ViewRecord(txn, leaf.Reference(position), dataPin);
    if (PassesLocked(record, forward)) {
      tree.MovePathInLeaf(path_, leaf, position);
      found = record;
      return LeafScan::Found;
    }
    if (walk != nullptr && walk->RecordRejected()) {
      tree.MovePathInLeaf(path_, leaf, position);
      // path_ stands on the rejected entry here; StepLocked turns that into the gap before it.
      return LeafScan::TimedOut;
    }
  }
}

std::int32_t TkvSrCursor::ReadCurrent(TkvBlockTransaction* txn) {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr) return result::UnknownCursorId;
  // The reason is told apart: past the end, a record deleted under the cursor, or no record at
  // all. Before the first record the answer is NoCurrentRecord, where ModifyCheck answers
  // AtBeginningOfTable.
  if (position_ != TkvCursorPosition::OnRecord) {
    if (position_ == TkvCursorPosition::AfterLast) return result::AtEndOfTable;
    if (recordDeleted_) return result::RecordDeleted;
    return result::NoCurrentRecord;
  }
  // Reads by reference and not through path_, which may stand elsewhere after PlaceOnRecordLocked
  // met a record outside the range.
  table_->Store().ReadRecord(txn, reference_, record_);
  return result::Success;
}

std::int32_t TkvSrCursor::ModifyCheck() const {
  std::lock_guard lock(padlock_);
  // Asked before the position, because a cursor whose record went away stands on Crack and would
  // otherwise answer NoCurrentRecord.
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
  // Both edges give NoCurrentRecord here, unlike in ModifyCheck.
  return position_ == TkvCursorPosition::OnRecord ? result::Success : result::NoCurrentRecord;
}

bool TkvSrCursor::PlaceOnRecord(TkvBlockTransaction* txn, std::uint64_t ref, std::span<const std::byte> record,
                                const TkvKeyPath* placed) {
  std::lock_guard lock(padlock_);
  return PlaceOnRecordLocked(txn, ref, record, placed);
}

// Makes a given record current and tries to bring path_ onto its index entry. True means that
// path_ stands on that very entry; after false the record may still be current, for example one
// outside the range.
bool TkvSrCursor::PlaceOnRecordLocked(TkvBlockTransaction* txn, std::uint64_t ref,
                                      std::span<const std::byte> record, const TkvKeyPath* placed) {
  if (table_ == nullptr) return false;
  TkvTableStore& store = table_->Store();
  // The smaller size limits the copy, so neither buffer is overrun.
  std::memcpy(record_.data(), record.data(), std::min(record_.size(), record.size()));
  // Kept because building the new key overwrites key_, and the old one is needed again when the
  // record lies outside the range.
  const std::vector<std::byte> oldKey = key_;
  const bool oldKeyValid = keyValid_;
  reference_ = ref;
  recordDeleted_ = false;
  position_ = TkvCursorPosition::OnRecord;
  if (indexNumber_ == 0) {
    ReferenceKey(ref, key_);
  } else if (!store.BuildIndexKey(record, indexNumber_, key_)) {
    // No key could be built for this index: the record stays current, but there is no place in the
    // index to walk on from.
    keyValid_ = false;
    path_.Reset();
    return false;
  }
  if (rangeActive_ && indexNumber_ != 0 && OutsideRangeLocked(key_.data())) {
    // A record outside the range becomes current, but the walk keeps its
    // place inside the range: the old key and key path stay (a path the
    // change made stale is found again from its key on the next step).
    key_ = oldKey;
    keyValid_ = oldKeyValid;
    return false;
  }
  keyValid_ = true;
  // A caller that already has the entry's path saves the search. It is used just if it stands on
  // an entry with this reference.
  if (placed != nullptr && placed->state == TkvPathState::OnKey && placed->reference == ref) {
    path_ = *placed;
    return true;
  }
  // The reference is part of the search, because several records may share one key.
  const TkvFindResult found = store.FindKey(txn, indexNumber_, key_, ref, TkvFindMode::Nearest, path_);
  if (found.exact && path_.reference == ref) return true;
  MoveToCrackLocked();
  // MoveToCrackLocked marks the record as deleted. Here just its index entry was not found, so the
  // mark is taken back.
  recordDeleted_ = false;
  // A search that ended outside the entries leaves no gap between two of them, so the cursor takes
  // the plain edge position.
  if (path_.state == TkvPathState::BeforeFirst) ClearPositionLocked(TkvCursorPosition::BeforeFirst);
  if (path_.state == TkvPathState::AfterLast) ClearPositionLocked(TkvCursorPosition::AfterLast);
  return false;
}

// Keeps reference_, key_ and path_, so a later step goes on from the same place, while reading
// answers RecordDeleted. An entry whose key was changed is treated in the same way.
void TkvSrCursor::MoveToCrackLocked() {
  position_ = TkvCursorPosition::Crack;
  recordDeleted_ = true;
}

void TkvSrCursor::LeaveDeletedRecord(TkvBlockTransaction* txn) {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr) return;
  // Without a key the gap cannot be searched for, and the next step starts from an end of the
  // table.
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
  TkvBookmarkHeader header;
  header.indexNumber = static_cast<std::uint32_t>(indexNumber_);
  header.position = static_cast<std::uint8_t>(position_);
  header.keyValid = keyValid_;
  header.reference = reference_;
  std::vector<std::byte> bookmark;
  // The key bytes are written even when they are not valid, which keeps the length at header plus
  // key as ParseBookmark demands; the header's flag tells whether they count.
  TkvBookmarkWriter(bookmark).Write(header, key_);
  return bookmark;
}

std::int32_t TkvSrCursor::SetToBookmark(TkvBlockTransaction* txn, std::span<const std::byte> bookmark) {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr) return result::UnknownCursorId;
  const std::uint32_t keyLength = static_cast<std::uint32_t>(key_.size());
  TkvParsedBookmark parsed;
  // Checked before anything is changed, so a refused bookmark leaves the cursor where it was.
  if (!ParseBookmark(bookmark, indexNumber_, keyLength, parsed)) return result::BookmarkMismatch;
  const TkvCursorPosition target = parsed.position;
  // These positions are not tied to an entry, so no search is needed.
  if (target == TkvCursorPosition::Unknown || target == TkvCursorPosition::BeforeFirst ||
      target == TkvCursorPosition::AfterLast) {
    ClearPositionLocked(target);
    return result::Success;
  }
  if (!parsed.keyValid) {
    // Without a key there is no place in the index to find again.
    ClearPositionLocked(TkvCursorPosition::Unknown);
    return result::Success;
  }
  try {
    // ParseBookmark has made sure that the bookmark's key has exactly the length of key_.
    std::memcpy(key_.data(), parsed.key.data(), keyLength);
    keyValid_ = true;
    reference_ = parsed.reference;
    recordDeleted_ = false;
    const TkvFindResult found =
        table_->Store().FindKey(txn, indexNumber_, key_, parsed.reference, TkvFindMode::Nearest, path_);
    // Both tests are needed: among records with equal keys the search may stop at another one than
    // the one remembered.
    const bool onIt = found.exact && path_.reference == parsed.reference;
    if (target == TkvCursorPosition::OnRecord && onIt) {
      position_ = TkvCursorPosition::OnRecord;
    } else if (target == TkvCursorPosition::OnRecord) {
      // The bookmarked record is no longer there under this key, so the cursor takes the gap and
      // reports it as deleted.
      MoveToCrackLocked();
    } else {
      // A crack next to a record that is still there lies just before it.
      position_ = TkvCursorPosition::Crack;
      if (path_.state == TkvPathState::OnKey) path_.state = TkvPathState::GapBefore;
    }
  } catch (...) {
    // key_ and reference_ may already hold the bookmark's values, so a failed search resets the
    // place instead of leaving a mixed one, and gives a code rather than an exception.
    ClearPositionLocked(TkvCursorPosition::BeforeFirst);
    return result::BookmarkMismatch;
  }
  return result::Success;
}

std::int32_t TkvSrCursor::CompareBookmarks(std::span<const std::byte> first, std::span<const std::byte> second,
                                           std::int32_t& comparison) const {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr) return result::UnknownCursorId;
  const std::uint32_t keyLength = static_cast<std::uint32_t>(key_.size());
  TkvParsedBookmark a;
  TkvParsedBookmark b;
  if (!ParseBookmark(first, indexNumber_, keyLength, a) || !ParseBookmark(second, indexNumber_, keyLength, b)) {
    return result::BookmarkMismatch;
  }
  const int rankA = PositionRank(a.position);
  const int rankB = PositionRank(b.position);
  // Different ranks settle the order by themselves, and two bookmarks at the same edge are equal.
  // Just rank 2 on both sides needs the keys.
  if (rankA != rankB || rankA != 2) {
    comparison = rankA < rankB ? -1 : (rankA > rankB ? 1 : 0);
    return result::Success;
  }
  // The same record counts as the same place, whatever the keys say.
  if (a.reference == b.reference) {
    comparison = 0;
    return result::Success;
  }
  int order = 0;
  if (a.keyValid && b.keyValid && indexNumber_ != 0) {
    const TkvCompareData compare(table_->Store().Dictionary(), indexNumber_);
    order = CompareKeys(a.key.data(), b.key.data(), compare);
  }
  // Equal keys are ordered by reference: with 12 and 40 the answer is -1. In the sequential index
  // the reference is the key, so this alone decides there.
  comparison = order != 0 ? order : Three(a.reference, b.reference);
  return result::Success;
}

std::int32_t TkvSrCursor::SetToCursor(TkvBlockTransaction* txn, const TkvSrCursor& source) {
  if (&source == this) return result::Success;
  TkvCursorPosition position;
  bool keyValid = false;
  bool deleted = false;
  std::uint64_t ref = 0;
  std::int32_t sourceIndex = 0;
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
    sourceIndex = source.indexNumber_;
    path = source.path_;
    key = source.key_;
  }
  {
    std::lock_guard lock(padlock_);
    // With the same index the place is taken over without a search. record_ is not copied, so the
    // record's bytes have to be fetched by ReadCurrent.
    if (sourceIndex == indexNumber_) {
      position_ = position;
      keyValid_ = keyValid;
      recordDeleted_ = deleted;
      reference_ = ref;
      path_ = std::move(path);
      key_ = std::move(key);
      const bool placed = position_ == TkvCursorPosition::Crack || position_ == TkvCursorPosition::OnRecord;
      // This cursor keeps its own range. A place of the source that lies outside it becomes a
      // crack, so the record is not current here.
      if (placed && keyValid_ && rangeActive_ && indexNumber_ != 0 && OutsideRangeLocked(key_.data())) {
        position_ = TkvCursorPosition::Crack;
      }
      return result::Success;
    }
  }
  // A gap in one index has no counterpart in another, so with different indexes just a cursor on a
  // record can be followed.
  if (position != TkvCursorPosition::OnRecord) return result::NoCurrentRecord;
  std::vector<std::byte> record(record_.size());
  // Read with neither padlock held; PlaceOnRecord then takes this cursor's own.
  table_->Store().ReadRecord(txn, ref, record);
  PlaceOnRecord(txn, ref, record);
  return result::Success;
}

void TkvSrCursor::CopyStateFrom(const TkvSrCursor& source) {
  // Both padlocks are held together, so the copy is one consistent state of the source, which must
  // be another cursor.
  std::lock_guard lock(source.padlock_);
  std::lock_guard own(padlock_);
  indexNumber_ = source.indexNumber_;
  position_ = source.position_;
  keyValid_ = source.keyValid_;
  recordDeleted_ = source.recordDeleted_;
  reference_ = source.reference_;
  path_ = source.path_;
  key_ = source.key_;
  record_ = source.record_;
  rangeActive_ = source.rangeActive_;
  start_ = source.start_;
  end_ = source.end_;
  // Each cursor gets filter objects of its own, because a filter keeps the state of the walk begun
  // by StartWalk. The range bounds, in contrast, go on sharing their constant compare data.
  filter_ = source.filter_ != nullptr ? std::make_unique<TkvSrFilter>(*source.filter_) : nullptr;
  savedFilter_ = source.savedFilter_ != nullptr ? std::make_unique<TkvSrFilter>(*source.savedFilter_) : nullptr;
}

// ---- keys -----------------------------------------------------------------------------

std::int32_t TkvSrCursor::BuildSearchKey(bool direct, std::span<const std::byte> data, std::uint32_t fieldCount,
                                         std::uint32_t partialLength, std::vector<std::byte>& key) const {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr) return result::UnknownCursorId;
  if (indexNumber_ == 0) return result::NoAssociatedIndex;
  const std::size_t keyLength = key_.size();
  // In the direct case data already is a key, and bytes past the key length are ignored. Otherwise
  // data must hold a whole record to build the key from.
  if (direct) {
    if (data.size() < keyLength) return result::InvalidParameter;
    key.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(keyLength));
    return result::Success;
  }
  const TkvTableStore& store = table_->Store();
  if (data.size() < store.RecordLength()) return result::InvalidParameter;
  // Key bytes that BuildKey does not write stay zero instead of keeping what the caller's vector
  // held.
  key.assign(keyLength, std::byte{0});
  const std::int32_t built =
      BuildKey(store.Dictionary(), data, indexNumber_, ClampCount(fieldCount), ClampCount(partialLength), key);
  if (built == kNoKeyBuilt) return result::InvalidParameter;
  return built;
}

std::int32_t TkvSrCursor::ExtractKey(std::span<const std::byte> record, std::vector<std::byte>& key) const {
  return BuildSearchKey(false, record, 0, 0, key);
}

// Copies the entry under path_ into reference_ and key_. path_ must have an entry; position_ is
// left to the caller.
void TkvSrCursor::TakePathEntryLocked() {
  reference_ = path_.reference;
  if (indexNumber_ == 0) {
    ReferenceKey(reference_, key_);
  } else {
    key_.assign(path_.key.begin(), path_.key.end());
  }
  keyValid_ = true;
  recordDeleted_ = false;
}

// Remembers the entry and then turns path_ to the gap before it, so that a step forward yields
// this entry and a step back the one before it. The record does not count as deleted.
void TkvSrCursor::CrackBeforePathEntryLocked() {
  position_ = TkvCursorPosition::Crack;
  TakePathEntryLocked();
  if (path_.state == TkvPathState::OnKey) path_.state = TkvPathState::GapBefore;
}

std::int32_t TkvSrCursor::SetToKey(TkvBlockTransaction* txn, std::uint8_t action, std::span<const std::byte> key,
                                   std::uint32_t fieldCount, std::uint32_t partialLength) {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr) return result::UnknownCursorId;
  if (indexNumber_ == 0) return result::NoAssociatedIndex;
  TkvFindMode mode = TkvFindMode::Exact;
  // 0 asks for an equal key, 2 for the first key after it, 3 for the first at or after it. Other
  // values are refused before the cursor moves.
  switch (action) {
    case 0: mode = TkvFindMode::Exact; break;
    case 2: mode = TkvFindMode::After; break;
    case 3: mode = TkvFindMode::AtOrAfter; break;
    default: return result::InvalidParameter;
  }
  if (key.size() < key_.size()) return result::InvalidParameter;
  TkvTableStore& store = table_->Store();
  const bool exact = action == 0;
  const std::int32_t notFound = exact ? result::RecordNotFound : result::Success;
  // The old place is given up before the search, so a miss does not leave the former record
  // current.
  ClearPositionLocked(TkvCursorPosition::Unknown);
  const TkvFindResult found =
      store.FindKey(txn, indexNumber_, key, 0, mode, path_, ClampCount(fieldCount), ClampCount(partialLength));
  if (exact && !found.exact) {
    ClearPositionLocked(TkvCursorPosition::BeforeFirst);
    return result::RecordNotFound;
  }
  if (!path_.HasEntry() || path_.state == TkvPathState::GapAfter) {
    // Every key lies before the one searched.
    ClearPositionLocked(TkvCursorPosition::AfterLast);
    return notFound;
  }
  if (rangeActive_) {
    // In a range from 10 to 20, a search at or after 5 that finds 7 puts the cursor before the
    // first record and succeeds; the next step forward then begins at the range's start.
    if (BeforeStartLocked(path_.key.data())) {
      ClearPositionLocked(TkvCursorPosition::BeforeFirst);
      return notFound;
    }
    if (AfterEndLocked(path_.key.data())) {
      ClearPositionLocked(TkvCursorPosition::AfterLast);
      return notFound;
    }
  }
  if (filter_ != nullptr) {
    store.ReadRecord(txn, path_.reference, record_);
    if (!filter_->Evaluate(record_)) {
      if (exact) {
        ClearPositionLocked(TkvCursorPosition::AfterLast);
        return result::RecordNotFound;
      }
      // The walk begins with the entry just rejected, which is why the loop reports a rejection
      // first and moves afterwards.
      filter_->StartWalk();
      for (;;) {
        if (filter_->RecordRejected()) {
          CrackBeforePathEntryLocked();
          return result::FilterTimedOut;
        }
        // From a gap before the entry NextKey would give the same entry again; marking it as stood
        // on makes the search move past it.
        path_.state = TkvPathState::OnKey;
        if (!store.NextKey(txn, indexNumber_, path_) || (rangeActive_ && AfterEndLocked(path_.key.data()))) {
          ClearPositionLocked(TkvCursorPosition::AfterLast);
          return result::AtEndOfTable;
        }
        store.ReadRecord(txn, path_.reference, record_);
        if (filter_->Evaluate(record_)) break;
      }
    }
  }
  // No record is current after a successful search. The step or read that follows has to move onto
  // the entry.
  CrackBeforePathEntryLocked();
  return result::Success;
}

std::int32_t TkvSrCursor::FindRecordForKey(TkvBlockTransaction* txn, std::span<const std::byte> key,
                                           std::uint32_t fieldCount, std::uint32_t partialLength, bool first) {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr) return result::UnknownCursorId;
  if (indexNumber_ == 0) return result::InvalidIndexType;
  if (key.size() < key_.size()) return result::InvalidParameter;
  TkvTableStore& store = table_->Store();
  const std::int32_t fields = ClampCount(fieldCount);
  const std::int32_t partial = ClampCount(partialLength);
  // Limited to the same fields and partial length as the search, so entries that agree in that
  // part count as equal while the walk goes from one to the next.
  const TkvCompareData search(store.Dictionary(), indexNumber_, fields, partial);
  const auto notFound = [&] {
    ClearPositionLocked(TkvCursorPosition::AfterLast);
    return result::RecordNotFound;
  };
  // Steps to the next entry, which must carry an equal key.
  const auto nextEqual = [&] {
    // The step comes first, so path_ has moved on even when the key then differs; notFound gives
    // that place up.
    return store.NextKey(txn, indexNumber_, path_) && CompareKeys(key.data(), path_.key.data(), search) == 0;
  };
  // Either searches for the first equal key afresh, or goes on from the present place to the next
  // entry, which allows a caller to visit duplicates one by one.
  if (first) {
    ClearPositionLocked(TkvCursorPosition::Unknown);
    if (!store.FindKey(txn, indexNumber_, key, 0, TkvFindMode::Exact, path_, fields, partial).exact) {
      return notFound();
    }
  } else {
    // A miss leaves the cursor after the last record, so asking for a further match gives
    // RecordNotFound again without a search.
    if (position_ == TkvCursorPosition::AfterLast) return result::RecordNotFound;
    if (position_ == TkvCursorPosition::BeforeFirst) {
      path_.Reset();
      path_.state = TkvPathState::BeforeFirst;
    } else if (position_ == TkvCursorPosition::Unknown) {
      path_.Reset();
    }
    if (!nextEqual()) return notFound();
  }
  TkvSrFilter* walk = filter_.get();
  if (walk != nullptr) walk->StartWalk();
  for (;;) {
    if (rangeActive_ && OutsideRangeLocked(path_.key.data())) return notFound();
    store.ReadRecord(txn, path_.reference, record_);
    // The false leaves the saved filter out, so the walk's time limit is taken from filter_ alone.
    if (PassesLocked(record_, false)) break;
    if (walk != nullptr && walk->RecordRejected()) {
      CrackBeforePathEntryLocked();
      return result::FilterTimedOut;
    }
    if (!nextEqual()) return notFound();
  }
  reference_ = path_.reference;
  key_.assign(path_.key.begin(), path_.key.end());
  keyValid_ = true;
  recordDeleted_ = false;
  position_ = TkvCursorPosition::OnRecord;
  return result::Success;
}

// ---- ranges -----------------------------------------------------------------------------

TkvSrCursor::RangeBound TkvSrCursor::MakeBound(const RangeEnd& end) {
  RangeBound bound;
  if (!end.present) return bound;
  bound.present = true;
  bound.key = end.key;
  // Brought to the index's key length, with zeros added or bytes cut, so a comparison finds a
  // whole key.
  bound.key.resize(key_.size());
  bound.fieldCount = ClampCount(end.fieldCount);
  bound.partialLength = ClampCount(end.partialLength);
  bound.inclusive = end.inclusive;
  // Compare data for the same index, field count and partial length is shared instead of being
  // built again for each new range.
  for (const auto& known : boundCompares_) {
    if (known->IndexNumber() == indexNumber_ && known->FieldCount() == std::max(bound.fieldCount, 0) &&
        known->PartialLength() == std::max(bound.partialLength, 0)) {
      bound.compare = known;
      return bound;
    }
  }
  bound.compare = std::make_shared<const TkvCompareData>(table_->Store().Dictionary(), indexNumber_,
                                                         bound.fieldCount, bound.partialLength);
  constexpr std::size_t kKeptCompares = 8;
  // Of the eight kept, the one added first goes. A bound still using it holds its own shared
  // pointer, so it is not destroyed under that bound.
  if (boundCompares_.size() >= kKeptCompares) boundCompares_.erase(boundCompares_.begin());
  boundCompares_.push_back(bound.compare);
  return bound;
}

void TkvSrCursor::SetRange(const RangeEnd& start, const RangeEnd& end) {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr || indexNumber_ == 0) return;
  // Both ends are built before either is stored, so an exception while building leaves the former
  // range whole.
  RangeBound from = MakeBound(start);
  RangeBound to = MakeBound(end);
  start_ = std::move(from);
  end_ = std::move(to);
  rangeActive_ = true;
  ClearPositionLocked(TkvCursorPosition::BeforeFirst);
}

void TkvSrCursor::ResetRange() {
  std::lock_guard lock(padlock_);
  // The cursor keeps its place; setting a range, in contrast, moves it before the first record.
  rangeActive_ = false;
  start_ = {};
  end_ = {};
}

bool TkvSrCursor::HasRange() const {
  std::lock_guard lock(padlock_);
  return rangeActive_;
}

// With a start of 10, key 10 is inside when the bound is inclusive and before it when not. A bound
// on part of the key compares equal to each key that agrees in that part, so all of those are in
// or out together.
bool TkvSrCursor::BeforeStartLocked(const std::byte* key) const {
  if (!rangeActive_ || !start_.present) return false;
  const int order = CompareKeys(key, start_.key.data(), *start_.compare);
  return order < 0 || (order == 0 && !start_.inclusive);
}

// The mirror of BeforeStartLocked: with an end of 20, key 20 is inside just when the bound is
// inclusive.
bool TkvSrCursor::AfterEndLocked(const std::byte* key) const {
  if (!rangeActive_ || !end_.present) return false;
  const int order = CompareKeys(key, end_.key.data(), *end_.compare);
  return order > 0 || (order == 0 && !end_.inclusive);
}

void TkvSrCursor::SeekRangeStartLocked(TkvBlockTransaction* txn) {
  // Inclusive: the first key not before the start; exclusive: the first
  // key after every key equal to it. The path ends on the gap before it.
  table_->Store().FindKey(txn, indexNumber_, start_.key, 0,
                          start_.inclusive ? TkvFindMode::AtOrAfter : TkvFindMode::After, path_, start_.fieldCount,
                          start_.partialLength);
  if (path_.state == TkvPathState::OnKey) path_.state = TkvPathState::GapBefore;
  // A search that ends without an entry has no key at or past the bound, so the walk starts after
  // the last one and a step forward reports the end.
  if (path_.state == TkvPathState::None) path_.state = TkvPathState::AfterLast;
}

// With keys 10, 20, 20, 30 and an inclusive end of 20, the search finds 30 and the path rests
// before it, so a step back gives the second 20. With an exclusive end it rests before the first
// 20 and gives 10.
void TkvSrCursor::SeekRangeEndLocked(TkvBlockTransaction* txn) {
  // The gap after the last key inside the range: before the first key
  // past the end.
  table_->Store().FindKey(txn, indexNumber_, end_.key, 0,
                          end_.inclusive ? TkvFindMode::After : TkvFindMode::AtOrAfter, path_, end_.fieldCount,
                          end_.partialLength);
  if (path_.state == TkvPathState::OnKey) path_.state = TkvPathState::GapBefore;
  if (path_.state == TkvPathState::None) path_.state = TkvPathState::AfterLast;
}

std::int32_t TkvSrCursor::SwitchToIndex(TkvBlockTransaction* txn, std::int32_t index, bool onRecord) {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr) return result::UnknownCursorId;
  if (index == indexNumber_) return result::Success;
  TkvTableStore& store = table_->Store();
  // All checks come before the first change, so a refused switch leaves index, range and place as
  // they were.
  if (index < 0 || index >= store.IndexCount()) return result::IndexDoesNotExist;
  if (onRecord && position_ != TkvCursorPosition::OnRecord) return result::NoCurrentRecord;
  std::vector<std::byte> record(record_.size());
  const std::uint64_t ref = reference_;
  // Read while the old index and range are still in force, so an exception here changes nothing.
  if (onRecord) store.ReadRecord(txn, ref, record);
  // The bounds are keys of the old index and mean nothing in the new one. The filters test
  // records, not keys, and stay.
  rangeActive_ = false;
  start_ = {};
  end_ = {};
  indexNumber_ = index;
  // Resized before the record is placed, because key_ carries the key length of the current index.
  key_.assign(store.Index(index).KeyLength(), std::byte{0});
  if (onRecord) {
    PlaceOnRecordLocked(txn, ref, record);
  } else {
    ClearPositionLocked(TkvCursorPosition::BeforeFirst);
  }
  return result::Success;
}

std::int32_t TkvSrCursor::CountRecords(TkvBlockTransaction* txn, std::uint32_t& count) {
  std::lock_guard lock(padlock_);
  if (table_ == nullptr) return result::UnknownCursorId;
  // The walk must not move the cursor: everything it changes is put back,
  // also when a deadline or a read raises.
  struct Saved {
    TkvSrCursor& cursor;
    TkvCursorPosition position;
    bool keyValid;
    bool deleted;
    std::uint64_t reference;
    TkvKeyPath path;
    std::vector<std::byte> key;
    std::vector<std::byte> record;
    // Runs on each way out. saved is declared after the lock and so destroyed before it, which
    // means the state is put back while padlock_ is still held.
    ~Saved() {
      cursor.position_ = position;
      cursor.keyValid_ = keyValid;
      cursor.recordDeleted_ = deleted;
      cursor.reference_ = reference;
      cursor.path_ = std::move(path);
      cursor.key_ = std::move(key);
      cursor.record_ = std::move(record);
    }
  } saved{*this, position_, keyValid_, recordDeleted_, reference_, path_, key_, record_};
  // Starting before the first record and stepping forward counts just what passes the range, the
  // filter and the saved filter.
  ClearPositionLocked(TkvCursorPosition::BeforeFirst);
  std::uint32_t seen = 0;
  for (;;) {
    // Looked at before each step, so a long count stops soon after the allotted time is used up.
    if (TkvOperationDeadline::IsSet() && TkvOperationDeadline::RemainingMs() == 0) {
      RaiseServerError(kAllottedTimeError);
    }
    const std::int32_t code = StepLocked(txn, true);
    if (code == result::AtEndOfTable) break;
    // Another answer, such as a filter time-out, ends the count and leaves the caller's number
    // untouched.
    if (code != result::Success) return code;
    ++seen;
  }
  count = seen;
  return result::Success;
}

// ---- filters -----------------------------------------------------------------------------

std::int32_t TkvSrCursor::CompileFilter(std::span<const std::byte> block, std::int32_t timeoutMs,
                                        os::TkvClock& clock, std::unique_ptr<TkvSrFilter>& filter) const {
  // The old filter goes first, so a block that means none, or one that fails to compile, leaves
  // the target empty.
  filter.reset();
  if (FilterBlockMeansNoFilter(block)) return result::Success;
  if (table_ == nullptr) return result::UnknownCursorId;
  // Time-outs of 0 or less mean no limit, as everywhere in the engine.
  const std::uint32_t limit =
      timeoutMs > 0 ? static_cast<std::uint32_t>(timeoutMs) : TkvSrFilter::kNoTimeLimit;
  return TkvSrFilter::Compile(block, table_->Store().Dictionary(), limit, clock, filter);
}

// When the block does not compile, the former filter is already gone and the cursor is left
// without one.
std::int32_t TkvSrCursor::SetFilter(std::span<const std::byte> block, std::int32_t timeoutMs, os::TkvClock& clock) {
  std::lock_guard lock(padlock_);
  return CompileFilter(block, timeoutMs, clock, filter_);
}

std::int32_t TkvSrCursor::OverrideFilter(std::span<const std::byte> block, std::int32_t timeoutMs,
                                         os::TkvClock& clock) {
  std::lock_guard lock(padlock_);
  // Just one filter is put by: a second override before RestoreFilter replaces the saved filter
  // with the first override. When the new block does not compile, the old filter still waits here
  // to be restored.
  savedFilter_ = std::move(filter_);
  return CompileFilter(block, timeoutMs, clock, filter_);
}

void TkvSrCursor::RestoreFilter() {
  std::lock_guard lock(padlock_);
  // Moving empties savedFilter_, so the restored filter is applied once per record and not twice.
  // Without an override before it, this call leaves the cursor unfiltered.
  filter_ = std::move(savedFilter_);
}

bool TkvSrCursor::HasFilter() const {
  std::lock_guard lock(padlock_);
  return filter_ != nullptr;
}

bool TkvSrCursor::HasRangeOrFilter() const {
  std::lock_guard lock(padlock_);
  // The saved filter counts as well, since it still limits steps forward while an override is in
  // force.
  return rangeActive_ || filter_ != nullptr || savedFilter_ != nullptr;
}

bool TkvSrCursor::PassesFilter(std::span<const std::byte> record) const {
  std::lock_guard lock(padlock_);
  return filter_ == nullptr || filter_->Evaluate(record);
}

// both adds the saved filter to the test. The steps pass their direction for it, so an override
// narrows the walk forward and stands alone in the walk back.
bool TkvSrCursor::PassesLocked(std::span<const std::byte> record, bool both) const {
  if (filter_ != nullptr && !filter_->Evaluate(record)) return false;
  return !both || savedFilter_ == nullptr || savedFilter_->Evaluate(record);
}

// Picks the filter whose time limit governs a walk: the current one, or the saved one where it
// takes part. With neither there is no limit to ask about.
TkvSrFilter* TkvSrCursor::WalkFilterLocked(bool both) const {
  if (filter_ != nullptr) return filter_.get();
  return both ? savedFilter_.get() : nullptr;
}

void TkvSrCursor::NoticeRecordDeleted(std::uint64_t ref) {
  std::lock_guard lock(padlock_);
  // A cursor elsewhere is not affected. One on the record keeps its key and path, so its next step
  // goes on from where the record was.
  if (position_ == TkvCursorPosition::OnRecord && reference_ == ref) MoveToCrackLocked();
}

void TkvSrCursor::NoticeKeyChanged(std::int32_t index, std::uint64_t ref) {
  std::lock_guard lock(padlock_);
  // The index is compared too: a change to the key of another index leaves this cursor's place in
  // its own index as it was.
  if (index == indexNumber_ && position_ == TkvCursorPosition::OnRecord && reference_ == ref) MoveToCrackLocked();
}

}  // namespace tabulon
