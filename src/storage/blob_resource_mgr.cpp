/*
 * Hands out and takes back the BLOB segments of a file, with one lock around the list of free
 * segments. That list is loaded from the blocks on first use and kept from then on. Each
 * allocation or release enlists this object in the transaction, whose LevelEnded and Settled calls
 * then pass the outcome on to the list. The two generations share this path and differ in the list
 * they make and in how they round the requested sizes.
 */
#include "storage/blob_resource_mgr.h"

#include "base/exceptions.h"

namespace tabulon {

// The caller must hold padlock_. The members are set only after Load has returned, so a load that
// raises leaves nothing half-made and the next call tries again.
TkvBaseBLOBSegmentMgr& TkvBaseBLOBResourceMgr::SegmentsLocked(TkvBlobBlocks& blocks) {
  if (!made_) {
    auto segments = MakeSegmentMgr();
    segments->Load(blocks);
    segments_ = std::move(segments);
    made_ = true;
  }
  return *segments_;
}

bool TkvBaseBLOBResourceMgr::SegmentMgrMade() const {
  std::lock_guard lock(padlock_);
  return made_;
}

TkvBlobGrant TkvBaseBLOBResourceMgr::NewSegment(TkvBlobBlocks& blocks, std::uint32_t minimum,
                                                std::uint32_t desired) {
  TkvBlockTransaction& txn = blocks.Changing();
  RoundSizes(blocks.LargestSegment(), minimum, desired);
  std::lock_guard lock(padlock_);
  TkvBaseBLOBSegmentMgr& segments = SegmentsLocked(blocks);
  // Enlisting comes before the list is touched, so the outcome of the transaction reaches every
  // change made below. shared_from_this needs the object to be owned by a shared_ptr, as
  // MakeBLOBResourceMgr provides.
  txn.Enlist(shared_from_this());
  TkvBlobGrant grant = segments.GetRecycledSegment(blocks, minimum, desired);
  // A free segment of at least the minimum is tried first; new space is taken at the full desired
  // size.
  if (!grant.Found()) {
    grant.address = segments.GetNewSegment(blocks, desired);
    grant.size = desired;
  }
  return grant;
}

void TkvBaseBLOBResourceMgr::FreeSegment(TkvBlobBlocks& blocks, std::uint64_t address) {
  TkvBlockTransaction& txn = blocks.Changing();
  std::lock_guard lock(padlock_);
  TkvBaseBLOBSegmentMgr& segments = SegmentsLocked(blocks);
  txn.Enlist(shared_from_this());
  segments.FreeSegment(blocks, address);
}

std::string TkvBaseBLOBResourceMgr::DumpFreeSegments(TkvBlobBlocks& blocks, bool inMemory) {
  std::lock_guard lock(padlock_);
  TkvBaseBLOBSegmentMgr& segments = SegmentsLocked(blocks);
  return inMemory ? segments.DumpInMemory(blocks.Transaction()) : segments.DumpOnDisk(blocks);
}

std::vector<TkvBLOBSegListItem> TkvBaseBLOBResourceMgr::Items(TkvBlobBlocks& blocks) {
  std::lock_guard lock(padlock_);
  return SegmentsLocked(blocks).Items();
}

std::vector<TkvBLOBSegListItem> TkvBaseBLOBResourceMgr::Pending(const TkvBlockTransaction* txn) const {
  std::lock_guard lock(padlock_);
  return made_ ? segments_->Pending(txn) : std::vector<TkvBLOBSegListItem>{};
}

// Without a loaded list this manager has nothing pending, so there is nothing to settle.
void TkvBaseBLOBResourceMgr::LevelEnded(const TkvBlockTransaction& txn, int level, bool committed) noexcept {
  std::lock_guard lock(padlock_);
  if (made_) segments_->LevelEnded(txn, level, committed);
}

void TkvBaseBLOBResourceMgr::Settled(const TkvBlockTransaction& txn, bool committed) noexcept {
  std::lock_guard lock(padlock_);
  if (made_) segments_->Settled(txn, committed);
}

std::unique_ptr<TkvBaseBLOBSegmentMgr> TkvBLOBResourceMgr::MakeSegmentMgr() const {
  return std::make_unique<TkvBLOBSegmentMgr>();
}

// Zero sizes become one unit, and a minimum above the desired size is lowered to it. The limit is
// tested after rounding, so a size that only rounds up past the largest segment is refused too.
void TkvBLOBResourceMgr::RoundSizes(std::uint32_t largest, std::uint32_t& minimum, std::uint32_t& desired) const {
  desired = RoundUpToSegment(desired);
  minimum = RoundUpToSegment(minimum);
  if (desired > largest) RaiseInternalError("Requesting too large segment.");
  if (desired == 0) desired = kBlobSegmentUnit;
  if (minimum == 0) minimum = kBlobSegmentUnit;
  if (minimum > desired) minimum = desired;
}

std::unique_ptr<TkvBaseBLOBSegmentMgr> Tkv210BLOBResourceMgr::MakeSegmentMgr() const {
  return std::make_unique<Tkv210BLOBSegmentMgr>();
}

void Tkv210BLOBResourceMgr::RoundSizes(std::uint32_t largest, std::uint32_t& minimum,
                                       std::uint32_t& desired) const {
  desired = RoundUpToSegment(desired);
  if (desired == 0) desired = kBlobSegmentUnit;
  if (desired > largest) RaiseInternalError("Requesting too large segment.");
  // No smaller substitute is accepted here: the older layout relies on a segment holding all that
  // was asked for.
  minimum = desired;
}

std::shared_ptr<TkvBaseBLOBResourceMgr> MakeBLOBResourceMgr(std::uint32_t creatingVersion) {
  // The boundary version itself still belongs to the older generation.
  if (creatingVersion <= kOlderBlobVersion) return std::make_shared<Tkv210BLOBResourceMgr>();
  return std::make_shared<TkvBLOBResourceMgr>();
}

}  // namespace tabulon
