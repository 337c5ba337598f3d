/*
 * Walks a stored table by record reference, keeping a position and a private copy of one record.
 * The position is before the first record, after the last, on a record, or on a crack, the gap
 * just before a reference, which is where a deletion leaves the cursor. Step, ReadCurrent and
 * Insert fill the copy, while the other moves only set the position. Bookmarks carry the position
 * and reference out and back, and are checked again on return because records may have been
 * deleted meanwhile.
 */
#include "engine/simple_cursor.h"

#include <cstring>

#include "base/result_codes.h"
#include "engine/api/wire_records.h"
#include "engine/database.h"
#include "engine/simple_table.h"

namespace tabulon {

namespace {

struct ParsedMark {
  std::uint8_t where = 0;
  std::uint64_t ref = 0;
};

// The 24-byte header of a stored-table cursor's bookmark with index 0 and
// no key.
bool ParseMark(std::span<const std::byte> bookmark, ParsedMark& parsed) {
  // Size and wholeness are tested before the header is read. Positions above 4 are refused below,
  // so later switches need to handle only 0 to 4.
  if (bookmark.size() != TkvSrSimpleCursor::kBookmarkSize || !BookmarkIsWhole(bookmark)) return false;
  const std::optional<TkvBookmarkHeader> header = ReadBookmarkHeader(bookmark);
  if (!header || header->indexNumber != 0 || header->keyLength != 0 || header->position > 4) return false;
  parsed.where = header->position;
  parsed.ref = header->reference;
  return true;
}

// Order of a bookmark: BOF (and the unknown position) first, EOF last,
// records and cracks by reference; a crack stands just before its record.
std::uint64_t Rank(const ParsedMark& mark) {
  switch (mark.where) {
    case 0:
    case 1: return 0;
    case 2: return ~std::uint64_t{0};
    case 3: return mark.ref * 2;
    default: return mark.ref * 2 + 1;
  }
}

}  // namespace

TkvSrSimpleCursor::TkvSrSimpleCursor(std::shared_ptr<TkvSrClient> client, std::int32_t timeoutMs,
                                     std::shared_ptr<TkvSrSimpleTable> table, bool writable)
    : TkvSrBaseCursor(std::move(client), timeoutMs), table_(std::move(table)), writable_(writable) {
  // Later copies use this size as their length, so the table's record length must not change
  // during the cursor's life.
  record_.resize(table_->RecordLength());
}

TkvSrSimpleCursor::~TkvSrSimpleCursor() = default;

std::shared_ptr<TkvSrDatabase> TkvSrSimpleCursor::Database() const {
  // The tree mutex is not re-entrant, so a caller that already holds it must use DatabaseLocked
  // instead.
  std::lock_guard tree(Client().TreeMutex());
  return DatabaseLocked();
}

void TkvSrSimpleCursor::SetToBegin() {
  where_ = Where::BeforeFirst;
  onRecord_ = false;
  ref_ = 0;
}

void TkvSrSimpleCursor::SetToEnd() {
  where_ = Where::AfterLast;
  onRecord_ = false;
  ref_ = 0;
}

std::int32_t TkvSrSimpleCursor::Step(bool forward) {
  std::uint64_t next = 0;
  if (forward) {
    if (where_ == Where::AfterLast) return result::AtEndOfTable;
    // From a crack the next record is the first live one at or after it.
    const std::uint64_t from = where_ == Where::BeforeFirst ? 0 : (where_ == Where::Crack ? ref_ - 1 : ref_);
    next = table_->NextLive(from);
    if (next == 0) {
      SetToEnd();
      return result::AtEndOfTable;
    }
  } else {
    if (where_ == Where::BeforeFirst) return result::AtBeginningOfTable;
    // No adjustment for a crack is needed going back: the crack at 5 and record 5 both have record
    // 4 as the nearest candidate. From the end, 0 stands for no starting reference.
    next = table_->PrevLive(where_ == Where::AfterLast ? 0 : ref_);
    if (next == 0) {
      SetToBegin();
      return result::AtBeginningOfTable;
    }
  }
  const std::span<const std::byte> record = table_->Record(next);
  std::memcpy(record_.data(), record.data(), record_.size());
  where_ = Where::OnRecord;
  onRecord_ = true;
  ref_ = next;
  return result::Success;
}

std::int32_t TkvSrSimpleCursor::ReadCurrent() {
  switch (where_) {
    case Where::AfterLast: return result::AtEndOfTable;
    case Where::BeforeFirst: return result::AtBeginningOfTable;
    case Where::Crack: return result::RecordDeleted;
    case Where::OnRecord: break;
  }
  // The record may have been deleted through the table since the cursor reached it. The position
  // is kept, so Step can still go on from ref_.
  if (!table_->IsLive(ref_)) return result::RecordDeleted;
  const std::span<const std::byte> record = table_->Record(ref_);
  std::memcpy(record_.data(), record.data(), record_.size());
  return result::Success;
}

std::int32_t TkvSrSimpleCursor::Insert(std::span<const std::byte> record) {
  // Checked before Append, so a record of the wrong length neither enters the table nor overruns
  // record_ in the copy below.
  if (record.size() != table_->RecordLength()) return result::InvalidParameter;
  ref_ = table_->Append(record);
  where_ = Where::OnRecord;
  onRecord_ = true;
  std::memcpy(record_.data(), record.data(), record_.size());
  return result::Success;
}

std::int32_t TkvSrSimpleCursor::Modify(std::span<const std::byte> record) {
  if (where_ == Where::Crack) return result::RecordDeleted;
  if (where_ != Where::OnRecord) return result::NoCurrentRecord;
  if (!table_->IsLive(ref_)) return result::RecordDeleted;
  if (record.size() != table_->RecordLength()) return result::InvalidParameter;
  table_->Write(ref_, record);
  return result::Success;
}

std::int32_t TkvSrSimpleCursor::Delete() {
  if (where_ == Where::Crack) return result::RecordDeleted;
  if (where_ != Where::OnRecord) return result::NoCurrentRecord;
  if (!table_->IsLive(ref_)) return result::RecordDeleted;
  table_->Delete(ref_);
  // ref_ is kept: after deleting record 5, a forward step searches from 4 and finds the next live
  // record, and a backward step searches below 5.
  where_ = Where::Crack;
  onRecord_ = false;
  return result::Success;
}

std::vector<std::byte> TkvSrSimpleCursor::Bookmark() const {
  std::vector<std::byte> bookmark;
  TkvBookmarkHeader header;
  header.position = static_cast<std::uint8_t>(where_);
  header.reference = ref_;
  TkvBookmarkWriter(bookmark).Write(header, {});
  return bookmark;
}

// Only the position is restored; record_ keeps its old bytes until ReadCurrent or Step fills it. A
// refused bookmark leaves the cursor where it was.
std::int32_t TkvSrSimpleCursor::SetToBookmark(std::span<const std::byte> bookmark) {
  ParsedMark mark;
  if (!ParseMark(bookmark, mark)) return result::BookmarkMismatch;
  switch (mark.where) {
    case 0:
    case 1: SetToBegin(); return result::Success;
    case 2: SetToEnd(); return result::Success;
    default: break;
  }
  // The reference comes from the caller's bytes, so it must name an existing slot before IsLive is
  // asked about it.
  if (mark.ref == 0 || mark.ref > table_->SlotCount()) return result::BookmarkMismatch;
  ref_ = mark.ref;
  // A record deleted since the bookmark was made becomes a crack, so stepping goes on from the
  // same place. A crack bookmark stays a crack even if its slot is live, and the next forward step
  // returns that record.
  if (mark.where == 4 && table_->IsLive(mark.ref)) {
    where_ = Where::OnRecord;
    onRecord_ = true;
  } else {
    where_ = Where::Crack;
    onRecord_ = false;
  }
  return result::Success;
}

std::int32_t TkvSrSimpleCursor::CompareBookmarks(std::span<const std::byte> first, std::span<const std::byte> second,
                                                 std::int32_t& comparison) const {
  ParsedMark a;
  ParsedMark b;
  // On a mismatch comparison is left unwritten. References are not checked against the table, so
  // bookmarks of deleted records still compare.
  if (!ParseMark(first, a) || !ParseMark(second, b)) return result::BookmarkMismatch;
  const std::uint64_t ra = Rank(a);
  const std::uint64_t rb = Rank(b);
  comparison = ra < rb ? -1 : (ra > rb ? 1 : 0);
  return result::Success;
}

std::uint32_t TkvSrSimpleCursor::RecordCount() const {
  const std::uint64_t count = table_->RecordCount();
  // Larger counts are capped at the 32-bit maximum; a plain cast would wrap 4294967296 to 0.
  return count > 0xFFFF'FFFFu ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(count);
}

}  // namespace tabulon
