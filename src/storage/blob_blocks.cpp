/*
 * Hands out checked pointers to BLOB segments while keeping the blocks of one operation in a map.
 * The lookups by BLOB number, mark or owner run through SegmentAt, which tests the address, takes
 * the block through Block and Hold, and lets SegmentIn test the length; mark and owner are
 * compared last. Hold is where the map is consulted, so a second request for a block finds the
 * image already held. ReadOnce makes the same checks but leaves a block that is not in the map in
 * the caller's pin, so a long read does not pile up held blocks.
 */
#include "storage/blob_blocks.h"

#include "base/exceptions.h"
#include "storage/block_ops.h"
#include "storage/table_file.h"

namespace tabulon {

const char* SegmentKindName(std::byte mark) {
  if (mark == kMarkHeader) return "header";
  if (mark == kMarkLookup) return "lookup";
  if (mark == kMarkContent) return "content";
  if (mark == kMarkDeleted) return "deleted";
  return "unknown";
}

// The text starts with a blank because it is appended to the error's own text. A mark outside
// printable ASCII appears as its decimal value after "#", so a zero byte reads '#0'.
std::string ExpectedSegmentText(std::byte expected, std::byte found) {
  const auto c = std::to_integer<unsigned char>(found);
  std::string shown = c >= 32 && c < 127 ? std::string(1, static_cast<char>(c)) : "#" + std::to_string(c);
  return std::string(" Expected ") + SegmentKindName(expected) + " segment but segment marked with '" + shown + "'.";
}

TkvBlobBlocks::TkvBlobBlocks(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction* txn,
                             const std::string& tableName)
    : bm_(bm), file_(file), txn_(txn), tableName_(tableName), largest_(file.LargestBlobSegment()) {}

TkvBlockTransaction& TkvBlobBlocks::Changing() const {
  if (txn_ == nullptr) RaiseInternalError("a BLOB change outside a transaction");
  return *txn_;
}

void TkvBlobBlocks::Release() noexcept { held_.clear(); }

std::byte* TkvBlobBlocks::Hold(std::uint32_t block, bool forUpdate, bool header) {
  // Refuses before the map is touched, and guarantees that txn_ can be dereferenced for the
  // upgrade below.
  if (forUpdate) Changing();
  auto it = held_.find(block);
  if (it != held_.end()) {
    // The upgrade can give the handle another image, so data() is read only after it.
    if (forUpdate && !it->second.forUpdate) {
      bm_.TakeHandleForUpdate(it->second.handle, *txn_);
      it->second.forUpdate = true;
    }
    return it->second.handle.data();
  }
  Held held;
  held.handle = header ? bm_.GetHeaderBlock(file_, txn_, forUpdate) : bm_.GetBlock(file_, block, txn_, forUpdate);
  held.forUpdate = forUpdate;
  // Read before the handle moves into the map, which relies on the move leaving the image where it
  // is.
  std::byte* data = held.handle.data();
  held_.emplace(block, std::move(held));
  return data;
}

std::byte* TkvBlobBlocks::Header(bool forUpdate) { return Hold(0, forUpdate, true); }

std::byte* TkvBlobBlocks::Block(std::uint32_t block, bool forUpdate) {
  // GetBlock refuses block 0 and blocks past the used count (33).
  const bool known = held_.count(block) != 0;
  std::byte* b = Hold(block, forUpdate, false);
  // Checked only when the block is first taken. On failure the entry is dropped, else the next
  // request would find the block held and skip the check.
  if (!known && (!HasSignature(b, kSigBlobBlock) || LoadU32(b + kBlkNumber) != block)) {
    held_.erase(block);
    RaiseServerError(50, {file_.FullName(), block});
  }
  return b;
}

std::byte* TkvBlobBlocks::AddBlock(std::uint32_t& block) {
  TkvBlockHandle handle = NewBlock(bm_, file_, Changing());
  block = handle.Block();
  std::byte* b = handle.data();
  StoreSignature(b, kSigBlobBlock);
  StoreU32(b + kBlkNext, kNoBlock);
  StoreU32(b + kBlkLsn, 0);
  Held held;
  held.handle = std::move(handle);
  held.forUpdate = true;
  held_[block] = std::move(held);
  return b;
}

bool TkvBlobBlocks::IsSegmentStart(std::uint64_t number) {
  const std::uint32_t shift = file_.BlockShift();
  const std::uint64_t block = number >> shift;
  // The mask needs a block size that is a power of two. With 4096-byte blocks, 8284 splits into
  // block 2 and offset 92, which is 28 + 64 and so a segment start; 8285 is refused.
  const std::uint64_t offset = number & (std::uint64_t{file_.BlockSize()} - 1);
  // The upper bound lets callers cast the block number to 32 bits without loss.
  if (number == 0 || block == 0 || block > 0xFFFF'FFFEu) return false;
  if (offset < kBlobSegmentsStart || (offset - kBlobSegmentsStart) % kBlobSegmentUnit != 0) return false;
  if (offset + kBlobSegmentUnit > file_.BlockSize()) return false;
  return true;
}

void TkvBlobBlocks::RaiseBroken(std::uint64_t address, const std::string& detail) const {
  RaiseServerError(51, {tableName_, HighHalf(address), LowHalf(address), detail});
}

TkvBlobSegment TkvBlobBlocks::SegmentAt(std::uint64_t address, bool forUpdate, int badAddressError) {
  if (!IsSegmentStart(address)) {
    if (badAddressError == 49) RaiseServerError(49, {tableName_, HighHalf(address), LowHalf(address)});
    RaiseBroken(address, " The address names no segment.");
  }
  return SegmentIn(Block(static_cast<std::uint32_t>(address >> file_.BlockShift()), forUpdate), address);
}

TkvBlobSegment TkvBlobBlocks::SegmentIn(std::byte* b, std::uint64_t address) const {
  const auto offset = static_cast<std::uint32_t>(address & (file_.BlockSize() - 1));
  TkvBlobSegment segment;
  segment.data = b + offset;
  segment.length = SegmentLength(segment.data);
  segment.address = address;
  // With 4096-byte blocks, a length of 4032 at offset 28 ends at 4060 and fits; at offset 92 it
  // would end at 4124 and is refused.
  if (segment.length < kBlobSegmentUnit || segment.length % kBlobSegmentUnit != 0 || segment.length > largest_ ||
      offset + segment.length > file_.BlockSize()) {
    RaiseBroken(address, " Segment length " + std::to_string(segment.length) + " does not fit its block.");
  }
  return segment;
}

TkvBlobSegment TkvBlobBlocks::ReadOnce(std::uint64_t address, std::byte mark, std::uint64_t owner,
                                       TkvBlockHandle& pin) {
  if (!IsSegmentStart(address)) RaiseBroken(address, " The address names no segment.");
  const auto block = static_cast<std::uint32_t>(address >> file_.BlockShift());
  std::byte* b = nullptr;
  if (auto it = held_.find(block); it != held_.end()) {
    b = it->second.handle.data();
  } else {
    if (!pin || pin.Block() != block) {
      pin = bm_.GetBlock(file_, block, txn_, false);
      if (!HasSignature(pin.data(), kSigBlobBlock) || LoadU32(pin.data() + kBlkNumber) != block) {
        // The pin is emptied before raising, else a later call with the same pin would take the
        // block as already checked.
        pin.Release();
        RaiseServerError(50, {file_.FullName(), block});
      }
    }
    b = pin.data();
  }
  TkvBlobSegment segment = SegmentIn(b, address);
  if (segment.Mark() != mark) RaiseBroken(address, ExpectedSegmentText(mark, segment.Mark()));
  // Content segments are read at kLkOwner too, so both kinds must keep their owner at the same
  // offset. Owned relies on this as well.
  const std::uint64_t found = LoadU64(segment.data + kLkOwner);
  if (found != owner) {
    RaiseBroken(address, " The segment belongs to BLOB " + std::to_string(HighHalf(found)) + ":" +
                             std::to_string(LowHalf(found)) + ".");
  }
  return segment;
}

TkvBlobSegment TkvBlobBlocks::Segment(std::uint64_t address, bool forUpdate) { return SegmentAt(address, forUpdate, 51); }

TkvBlobSegment TkvBlobBlocks::Segment(std::uint64_t address, std::byte mark, bool forUpdate) {
  TkvBlobSegment segment = SegmentAt(address, forUpdate, 51);
  if (segment.Mark() != mark) RaiseBroken(address, ExpectedSegmentText(mark, segment.Mark()));
  return segment;
}

TkvBlobSegment TkvBlobBlocks::Header(std::uint64_t number, bool forUpdate) {
  TkvBlobSegment segment = SegmentAt(number, forUpdate, 49);
  // Tested first, so that a deleted BLOB gets its own error instead of the general one for a wrong
  // mark.
  if (segment.Mark() == kMarkDeleted) RaiseServerError(48, {tableName_, HighHalf(number), LowHalf(number)});
  if (segment.Mark() != kMarkHeader) RaiseBroken(number, ExpectedSegmentText(kMarkHeader, segment.Mark()));
  return segment;
}

TkvBlobSegment TkvBlobBlocks::Owned(std::uint64_t address, std::byte mark, std::uint64_t owner, bool forUpdate) {
  TkvBlobSegment segment = Segment(address, mark, forUpdate);
  const std::uint64_t found = LoadU64(segment.data + kLkOwner);
  if (found != owner) {
    RaiseBroken(address, " The segment belongs to BLOB " + std::to_string(HighHalf(found)) + ":" +
                             std::to_string(LowHalf(found)) + ".");
  }
  return segment;
}

}  // namespace tabulon
