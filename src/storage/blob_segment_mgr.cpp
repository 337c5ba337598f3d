/*
 * Keeps the deleted chain on disk and the sorted list in memory in step while transactions take
 * and free segments. Load builds list_ from the chain; GetRecycledSegment looks first at what the
 * transaction itself freed, then at list_, and TakePending or TakeListed unlinks the choice and
 * lets Split free the leftover. Frees and takes change the blocks at once but are noted in
 * pending_, with a log tagged by level. LevelEnded folds or undoes the tail of that log, and
 * Settled moves the surviving items into list_ and drops the transaction's entry.
 */
#include "storage/blob_segment_mgr.h"

#include <cstring>
#include <unordered_set>

#include "base/exceptions.h"
#include "base/format.h"
#include "storage/table_file.h"

namespace tabulon {

namespace {

std::string ItemLine(std::size_t index, const TkvBLOBSegListItem& item) {
  return FormatText("%d : Size %d, Offset %d:%d",
                    {static_cast<long long>(index), item.size, HighHalf(item.address), LowHalf(item.address)});
}

const char* PendingName(TkvPendingState state) {
  switch (state) {
    case TkvPendingState::None: return "N/A";
    case TkvPendingState::Add: return "add";
    case TkvPendingState::Delete: return "del";
  }
  return "N/A";
}

// The most deleted segments a file can hold: one per 64 bytes of its
// blocks.
std::uint64_t ChainLimit(TkvBlobBlocks& blocks) {
  // With 8192-byte blocks, ten used blocks give a limit of 10 * 128 = 1280 entries.
  const std::byte* h = blocks.Header(false);
  const std::uint64_t used = LoadU32(h + kHdrUsedBlocks);
  return used * (blocks.File().BlockSize() / kBlobSegmentUnit);
}

}  // namespace

// ---- the chain on disk -------------------------------------------------------

void TkvBaseBLOBSegmentMgr::Load(TkvBlobBlocks& blocks) {
  list_.clear();
  const std::byte* h = blocks.Header(false);
  std::uint64_t address = LoadU64(h + kHdrFirstDeletedSegment);
  const std::uint64_t last = LoadU64(h + kHdrLastDeletedSegment);
  const std::uint64_t limit = ChainLimit(blocks);
  std::uint64_t prior = kNoSegment;
  std::unordered_set<std::uint64_t> seen;
  while (!IsNoSegment(address)) {
    // A repeated address proves a loop; the limit also bounds how large the set of visited
    // addresses can grow.
    if (seen.size() >= limit || !seen.insert(address).second) {
      blocks.RaiseBroken(address, " The deleted chain loops.");
    }
    const TkvBlobSegment segment = blocks.Segment(address, kMarkDeleted, false);
    const std::uint64_t back = LoadU64(segment.data + kDsPrior);
    // Both links are tested with IsNoSegment before they are compared, so the first entry passes
    // whichever value its prior link uses for "none".
    if (IsNoSegment(back) != IsNoSegment(prior) || (!IsNoSegment(prior) && back != prior)) {
      blocks.RaiseBroken(address, " The deleted chain links back to another segment.");
    }
    list_.insert({segment.length, address, TkvPendingState::None});
    prior = address;
    address = LoadU64(segment.data + kDsNext);
  }
  // This covers the empty chain too: with no entry visited, the header's last field must also say
  // "none".
  if (IsNoSegment(prior) != IsNoSegment(last) || (!IsNoSegment(prior) && prior != last)) {
    blocks.RaiseBroken(IsNoSegment(last) ? prior : last, " The deleted chain does not end at its last entry.");
  }
}

// Each neighbour must point at this segment before its link is rewritten, so a damaged chain
// raises an error instead of being patched further. With A, B and C chained, unlinking B sets A's
// next to C and C's prior to A. At either end the header field takes the neighbour's place. The
// callers update list_ and pending_.
void TkvBaseBLOBSegmentMgr::Unlink(TkvBlobBlocks& blocks, std::uint64_t address) {
  TkvBlobSegment segment = blocks.Segment(address, kMarkDeleted, true);
  const std::uint64_t next = LoadU64(segment.data + kDsNext);
  const std::uint64_t prior = LoadU64(segment.data + kDsPrior);
  std::byte* h = blocks.Header(true);
  if (IsNoSegment(prior)) {
    if (LoadU64(h + kHdrFirstDeletedSegment) != address) blocks.RaiseBroken(address, " Not the chain's first entry.");
    StoreU64(h + kHdrFirstDeletedSegment, next);
  } else {
    TkvBlobSegment before = blocks.Segment(prior, kMarkDeleted, true);
    if (LoadU64(before.data + kDsNext) != address) blocks.RaiseBroken(prior, " The deleted chain is broken.");
    StoreU64(before.data + kDsNext, next);
  }
  if (IsNoSegment(next)) {
    if (LoadU64(h + kHdrLastDeletedSegment) != address) blocks.RaiseBroken(address, " Not the chain's last entry.");
    StoreU64(h + kHdrLastDeletedSegment, prior);
  } else {
    TkvBlobSegment after = blocks.Segment(next, kMarkDeleted, true);
    if (LoadU64(after.data + kDsPrior) != address) blocks.RaiseBroken(next, " The deleted chain is broken.");
    StoreU64(after.data + kDsPrior, prior);
  }
  segment = blocks.Segment(address, kMarkDeleted, true);
  // Only the links are cleared. The mark stays, so a recycled segment is still marked deleted when
  // it is granted.
  StoreU64(segment.data + kDsNext, kNoSegment);
  StoreU64(segment.data + kDsPrior, kNoSegment);
}

// Appends at the tail, so the chain runs from the oldest freed segment to the newest. The
// segment's stored length must be right before the call, since it decides how much is zeroed and
// what size becomes pending.
void TkvBaseBLOBSegmentMgr::FreeSegment(TkvBlobBlocks& blocks, std::uint64_t address) {
  TkvBlobSegment segment = blocks.Segment(address, true);
  if (segment.Mark() == kMarkDeleted) blocks.RaiseBroken(address, " The segment is freed twice.");
  std::byte* h = blocks.Header(true);
  const std::uint64_t last = LoadU64(h + kHdrLastDeletedSegment);
  segment.data[kSegMark] = kMarkDeleted;
  segment.data[1] = std::byte{0};
  std::memset(segment.data + kDsZero, 0, segment.length - kDsZero);
  StoreU64(segment.data + kDsNext, kNoSegment);
  StoreU64(segment.data + kDsPrior, IsNoSegment(last) ? kNoSegment : last);
  if (IsNoSegment(last)) {
    StoreU64(h + kHdrFirstDeletedSegment, address);
  } else {
    TkvBlobSegment before = blocks.Segment(last, kMarkDeleted, true);
    if (!IsNoSegment(LoadU64(before.data + kDsNext))) blocks.RaiseBroken(last, " Not the chain's last entry.");
    StoreU64(before.data + kDsNext, address);
  }
  StoreU64(h + kHdrLastDeletedSegment, address);
  // list_ is left alone here: a segment on it could be granted to another transaction while this
  // free can still be rolled back.
  TxnPending& pending = PendingOf(blocks);
  pending.items.push_back({segment.length, address, TkvPendingState::Add});
  // The log keeps its own copy of the item and the current level, which is what LevelEnded needs
  // to undo the free.
  pending.log.push_back({PendingChange::Kind::Added, blocks.Changing().Level(), pending.items.back(), 0});
}

// Cutting 512 bytes to 320 leaves the head at address with length 320 and frees 192 bytes at
// address + 320. The leftover becomes a pending "add" of the same transaction, which can take it
// again before it settles.
void TkvBaseBLOBSegmentMgr::Split(TkvBlobBlocks& blocks, std::uint64_t address, std::uint32_t size,
                                  std::uint32_t wanted) {
  if (wanted >= size) return;
  TkvBlobSegment segment = blocks.Segment(address, true);
  StoreU16(segment.data + kSegLength, static_cast<std::uint16_t>(wanted));
  // The rest starts as a segment of its own length, then is freed.
  std::byte* rest = segment.data + wanted;
  // The leftover needs a content mark and a length first: FreeSegment refuses a segment already
  // marked deleted and reads the length from the segment itself.
  rest[kSegMark] = kMarkContent;
  StoreU16(rest + kSegLength, static_cast<std::uint16_t>(size - wanted));
  FreeSegment(blocks, address + wanted);
}

// Adds a block without looking at the free space, so callers wanting reuse ask GetRecycledSegment
// first. The size must be a non-zero multiple of the segment unit and fit in one block.
std::uint64_t TkvBaseBLOBSegmentMgr::GetNewSegment(TkvBlobBlocks& blocks, std::uint32_t size) {
  const std::uint32_t largest = blocks.LargestSegment();
  if (size == 0 || size % kBlobSegmentUnit != 0 || size > largest) {
    RaiseInternalError("a new BLOB segment of " + std::to_string(size) + " bytes");
  }
  std::uint32_t block = 0;
  std::byte* b = blocks.AddBlock(block);
  // The block number is widened to 64 bits before the shift, so high block numbers lose no bits.
  // With a shift of 13, block 3 gives 24576 plus kBlobSegmentsStart.
  const std::uint64_t address = (std::uint64_t{block} << blocks.File().BlockShift()) + kBlobSegmentsStart;
  std::byte* first = b + kBlobSegmentsStart;
  first[kSegMark] = kMarkContent;
  StoreU16(first + kSegLength, static_cast<std::uint16_t>(size));
  // A segment of the largest size fills the block, and nothing is left to free.
  if (size < largest) {
    std::byte* rest = first + size;
    rest[kSegMark] = kMarkContent;
    StoreU16(rest + kSegLength, static_cast<std::uint16_t>(largest - size));
    FreeSegment(blocks, address + size);
  }
  return address;
}

// ---- pending changes -------------------------------------------------------------

TkvBaseBLOBSegmentMgr::TxnPending& TkvBaseBLOBSegmentMgr::PendingOf(TkvBlobBlocks& blocks) {
  // Creates an empty entry on first use; Settled removes it. References to a map entry stay valid
  // while others are added, so callers may hold one across calls.
  return pending_[&blocks.Changing()];
}

// The item leaves the pending items entirely and never reaches list_. After a commit the segment
// is in use again; after a rollback it is in use as it was before the transaction freed it.
TkvBlobGrant TkvBaseBLOBSegmentMgr::TakePending(TkvBlobBlocks& blocks, std::size_t index, std::uint32_t wanted) {
  TxnPending& pending = PendingOf(blocks);
  // A copy, because the erase below and the push in FreeSegment both move the vector's elements.
  const TkvBLOBSegListItem item = pending.items.at(index);
  pending.items.erase(pending.items.begin() + static_cast<std::ptrdiff_t>(index));
  // The index lets a level rollback put the item back in its old place, which earlier log entries
  // rely on when they are undone in turn.
  pending.log.push_back({PendingChange::Kind::Removed, blocks.Changing().Level(), item, index});
  Unlink(blocks, item.address);
  TkvBlobGrant grant{item.address, item.size};
  if (item.size > wanted) {
    Split(blocks, item.address, item.size, wanted);
    grant.size = wanted;
  }
  return grant;
}

TkvBlobGrant TkvBaseBLOBSegmentMgr::TakeListed(TkvBlobBlocks& blocks,
                                               std::set<TkvBLOBSegListItem, Order>::iterator it,
                                               std::uint32_t wanted) {
  // Copied because the erase below destroys the entry that the iterator points to.
  TkvBLOBSegListItem item = *it;
  // The chain is changed first: a damaged chain leaves the list as it was.
  Unlink(blocks, item.address);
  list_.erase(it);
  TxnPending& pending = PendingOf(blocks);
  // The whole segment is held as "delete", even when it is split. If 512 bytes are cut to 320, a
  // rollback returns the 512 to the list and drops the pending 192; a commit lists the 192 and
  // forgets the 512.
  item.pending = TkvPendingState::Delete;
  pending.items.push_back(item);
  pending.log.push_back({PendingChange::Kind::TakenFromList, blocks.Changing().Level(), item, 0});
  TkvBlobGrant grant{item.address, item.size};
  if (item.size > wanted) {
    Split(blocks, item.address, item.size, wanted);
    grant.size = wanted;
  }
  return grant;
}

void TkvBaseBLOBSegmentMgr::LevelEnded(const TkvBlockTransaction& txn, int level, bool committed) {
  auto it = pending_.find(&txn);
  if (it == pending_.end()) return;
  TxnPending& pending = it->second;
  if (committed) {
    for (PendingChange& change : pending.log) {
      // The parent level inherits the changes: when level 2 commits, its entries become level 1,
      // so a later rollback of level 1 undoes them as well.
      if (change.level >= level) change.level = level - 1;
    }
    return;
  }
  // Undone newest first. Once later changes are gone, an added or taken item is again the last in
  // items, so pop_back removes the right one, and a removed item's index is valid again.
  while (!pending.log.empty() && pending.log.back().level >= level) {
    const PendingChange change = pending.log.back();
    pending.log.pop_back();
    switch (change.kind) {
      case PendingChange::Kind::Added: pending.items.pop_back(); break;
      case PendingChange::Kind::TakenFromList: {
        pending.items.pop_back();
        TkvBLOBSegListItem item = change.item;
        // Entries of the set cannot be modified in place, so the state is reset before the insert.
        item.pending = TkvPendingState::None;
        list_.insert(item);
        break;
      }
      case PendingChange::Kind::Removed:
        pending.items.insert(pending.items.begin() + static_cast<std::ptrdiff_t>(change.index), change.item);
        break;
    }
  }
}

void TkvBaseBLOBSegmentMgr::Settled(const TkvBlockTransaction& txn, bool committed) {
  auto it = pending_.find(&txn);
  if (it == pending_.end()) return;
  for (TkvBLOBSegListItem item : it->second.items) {
    // Each outcome uses one kind of item: a commit lists the freed segments, a rollback returns
    // the taken ones. The others are dropped with the entry.
    const bool joins = committed ? item.pending == TkvPendingState::Add : item.pending == TkvPendingState::Delete;
    if (!joins) continue;
    item.pending = TkvPendingState::None;
    list_.insert(item);
  }
  // The key is the transaction's address, so a leftover entry could be mistaken for that of a
  // later transaction at the same address.
  pending_.erase(it);
}

// ---- listings ------------------------------------------------------------------

std::vector<TkvBLOBSegListItem> TkvBaseBLOBSegmentMgr::Items() const { return {list_.begin(), list_.end()}; }

std::vector<TkvBLOBSegListItem> TkvBaseBLOBSegmentMgr::Pending(const TkvBlockTransaction* txn) const {
  // Uses find rather than PendingOf, so looking at a transaction creates no entry for it.
  auto it = pending_.find(txn);
  if (it == pending_.end()) return {};
  return it->second.items;
}

std::string TkvBaseBLOBSegmentMgr::DumpInMemory(const TkvBlockTransaction* txn) const {
  std::string out = "In-memory deleted chain:\r\n";
  std::size_t index = 0;
  for (const TkvBLOBSegListItem& item : list_) {
    out += ItemLine(index++, item) + ", Pending: " + PendingName(item.pending) + "\r\n";
  }
  const std::vector<TkvBLOBSegListItem> pending = Pending(txn);
  if (pending.empty()) {
    out += "Transaction list: EMPTY\r\n";
    return out;
  }
  out += "Transaction list:\r\n";
  index = 0;
  for (const TkvBLOBSegListItem& item : pending) {
    out += ItemLine(index++, item) + ", Pending: " + PendingName(item.pending) + "\r\n";
  }
  return out;
}

// Follows the next links alone and does not compare the prior links as Load does, so it can list a
// chain whose back links are damaged.
std::string TkvBaseBLOBSegmentMgr::DumpOnDisk(TkvBlobBlocks& blocks) const {
  const std::byte* h = blocks.Header(false);
  std::uint64_t address = LoadU64(h + kHdrFirstDeletedSegment);
  if (IsNoSegment(address)) return "BLOB deleted chain is empty.\r\n";
  std::string out;
  const std::uint64_t limit = ChainLimit(blocks);
  std::unordered_set<std::uint64_t> seen;
  std::size_t index = 0;
  while (!IsNoSegment(address)) {
    if (seen.size() >= limit || !seen.insert(address).second) blocks.RaiseBroken(address, " The deleted chain loops.");
    const TkvBlobSegment segment = blocks.Segment(address, kMarkDeleted, false);
    out += ItemLine(index++, {segment.length, address, TkvPendingState::None}) + "\r\n";
    address = LoadU64(segment.data + kDsNext);
  }
  return out;
}

// ---- the generations ----------------------------------------------------------------

TkvBlobGrant TkvBLOBSegmentMgr::GetRecycledSegment(TkvBlobBlocks& blocks, std::uint32_t minimum,
                                                   std::uint32_t desired) {
  // A segment this transaction freed is reused before the list is asked.
  {
    // Scans the "add" items in order and stops at the first no larger than desired, taking it if
    // it reaches minimum. With minimum 128, desired 256 and frees of 512, 192 and 256, the 192 is
    // taken and the 256 is never looked at.
    TxnPending& pending = PendingOf(blocks);
    std::optional<std::size_t> remembered;
    std::optional<std::size_t> taken;
    for (std::size_t i = 0; i < pending.items.size(); ++i) {
      const TkvBLOBSegListItem& item = pending.items[i];
      if (item.pending != TkvPendingState::Add) continue;
      if (item.size > desired) {
        remembered = i;
        continue;
      }
      if (item.size >= minimum) taken = i;
      break;
    }
    // Without a direct fit, the last larger item seen before the scan stopped is cut down to
    // desired.
    if (!taken) taken = remembered;
    if (taken) {
      const std::uint32_t size = pending.items[*taken].size;
      return TakePending(blocks, *taken, size > desired ? desired : size);
    }
  }
  if (list_.empty() || list_.begin()->size < minimum) return {};
  // The first entry is the largest. For minimum 192 and desired 320, a largest entry of 512 makes
  // wanted 320; a largest entry of 256 makes it 192, and the 256 is split into 192 and 64.
  const std::uint32_t wanted = list_.begin()->size >= desired ? desired : minimum;
  // The list runs largest first: entries of exactly wanted bytes start at
  // lower_bound, and the one before them is the smallest larger entry.
  auto exact = list_.lower_bound({wanted, 0, TkvPendingState::None});
  if (exact != list_.end() && exact->size == wanted) return TakeListed(blocks, exact, wanted);
  if (exact == list_.begin()) return {};
  return TakeListed(blocks, std::prev(exact), wanted);
}

TkvBlobGrant Tkv210BLOBSegmentMgr::GetRecycledSegment(TkvBlobBlocks& blocks, std::uint32_t, std::uint32_t desired) {
  {
    // The first of the transaction's frees that is large enough wins, even if a later one would
    // fit exactly.
    TxnPending& pending = PendingOf(blocks);
    for (std::size_t i = 0; i < pending.items.size(); ++i) {
      const TkvBLOBSegListItem& item = pending.items[i];
      if (item.pending == TkvPendingState::Add && item.size >= desired) return TakePending(blocks, i, desired);
    }
  }
  if (list_.empty() || list_.begin()->size < desired) return {};
  // Address 0 sorts before other entries of the same size, so an exact fit is the one with the
  // lowest address. Otherwise the entry before it is larger and gets split.
  auto exact = list_.lower_bound({desired, 0, TkvPendingState::None});
  if (exact != list_.end() && exact->size == desired) return TakeListed(blocks, exact, desired);
  if (exact == list_.begin()) return {};
  return TakeListed(blocks, std::prev(exact), desired);
}

}  // namespace tabulon
