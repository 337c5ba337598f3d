/*
 * Stores fixed-length records in the slots of chained data blocks and addresses them by references
 * that combine block number and slot offset. The header block holds the counts, both ends of the
 * block chain and the head of a chain of deleted slots. AddRecord takes the head of that chain,
 * DeleteRecord puts a slot back in front, and NewDataBlock refills the chain once it is empty.
 * References pass CheckReference and blocks pass DataBlock before a slot is touched. NextRecord
 * and PriorRecord walk in storage order, not in key order.
 */
#include "storage/record_store.h"

#include <cstring>

#include "base/exceptions.h"
#include "storage/block_ops.h"
#include "storage/file_header.h"
#include "storage/table_file.h"

namespace tabulon {

// The initialisers run before the check in the body, so the division guards itself against a slot
// length of 0. The quotient is rounded down: 4000 bytes of slot space with 101-byte slots give 39
// records and leave 61 bytes unused.
TkvRecordStore::TkvRecordStore(TkvBufferManager& bm, TkvFileRecord& file, std::string tableName)
    : bm_(bm),
      file_(file),
      tableName_(std::move(tableName)),
      recordLength_(file.RecordLength()),
      slotLength_(file.SlotLength()),
      recordsPerBlock_(file.SlotLength() == 0 ? 0
                                              : (file.BlockSize() - static_cast<std::uint32_t>(kDataSlots)) /
                                                    file.SlotLength()) {
  // A deleted slot keeps an 8-byte link where the record was, hence the minimum of 8. The extra
  // byte of a slot is its status.
  if (recordLength_ < 8 || slotLength_ != recordLength_ + 1 || recordsPerBlock_ == 0) {
    RaiseInternalError("record store over a file without a record geometry: " + file.FullName());
  }
}

std::uint64_t TkvRecordStore::SlotReference(std::uint32_t block, std::uint32_t slot) const {
  // Widened before the shift, since a 32-bit block number would lose its high bits in a large
  // file. With a shift of 12 and 101-byte slots, block 3 slot 2 gives 12288 + kDataSlots + 202.
  return (static_cast<std::uint64_t>(block) << file_.BlockShift()) + kDataSlots +
         static_cast<std::uint64_t>(slot) * slotLength_;
}

void TkvRecordStore::CheckRecordSize(std::size_t size) const {
  if (size != recordLength_) {
    RaiseInternalError("record of " + std::to_string(size) + " bytes for a record length of " +
                       std::to_string(recordLength_));
  }
}

// The inverse of SlotReference. It is arithmetic alone and reads no block, so a reference that
// passes may still name a deleted slot.
TkvRecordStore::SlotAddress TkvRecordStore::CheckReference(std::uint64_t ref) const {
  // The mask yields the offset because a block size is a power of two. Below, the offset is
  // compared with kDataSlots before the subtraction, which would wrap for a smaller value.
  const std::uint64_t inBlock = ref & (file_.BlockSize() - 1);
  // The upper bound on the slot keeps a forged reference from reaching past
  // the block's last slot; the lower bound from landing on its header.
  if (ref == 0 || inBlock < kDataSlots || (inBlock - kDataSlots) % slotLength_ != 0 ||
      (inBlock - kDataSlots) / slotLength_ >= recordsPerBlock_) {
    RaiseServerError(36, {tableName_, ref});
  }
  const std::uint64_t block = ref >> file_.BlockShift();
  if (block == 0 || block >= kNoBlock) RaiseServerError(33, {file_.FullName(), block});
  return {static_cast<std::uint32_t>(block), static_cast<std::uint32_t>((inBlock - kDataSlots) / slotLength_)};
}

TkvBlockHandle TkvRecordStore::DataBlock(TkvBlockTransaction* txn, std::uint32_t block, bool forUpdate,
                                         TkvUndoMode mode) {
  if (block == 0 || block == kNoBlock) RaiseServerError(33, {file_.FullName(), block});
  // Taken for update before it is checked: a damaged block raises, and the
  // caller's rollback drops the copy.
  TkvBlockHandle handle = bm_.GetBlock(file_, block, txn, forUpdate, mode);
  // The block's own number is checked along with the signature, so a data block's content found at
  // another block's place is refused. The geometry must match because slot offsets are computed
  // from this object's values, not from the block's.
  const std::byte* b = handle.data();
  if (!HasSignature(b, kSigDataBlock) || LoadU32(b + kBlkNumber) != block ||
      LoadU32(b + kDataRecordsPerBlock) != recordsPerBlock_ || LoadU32(b + kDataRecordLength) != recordLength_) {
    RaiseServerError(37, {file_.FullName(), block});
  }
  return handle;
}

// Does no range check; the slot must be below recordsPerBlock_. The result belongs to the handle
// passed in and must be computed again after the handle is replaced.
std::byte* TkvRecordStore::SlotPointer(const TkvBlockHandle& handle, std::uint32_t slot) const {
  return handle.data() + kDataSlots + static_cast<std::size_t>(slot) * slotLength_;
}

void TkvRecordStore::NewDataBlock(TkvBlockTransaction& txn) {
  TkvBlockHandle header = bm_.GetHeaderBlock(file_, &txn, true, TkvUndoMode::DeclaredRanges);
  // The new block's chain replaces the head in the header further down, so deleted slots still
  // linked there would be lost.
  if (LoadU32(header.data() + kHdrDeletedCount) != 0) {
    RaiseInternalError("new data block made while deleted slots remain");
  }
  TkvBlockHandle block = NewBlock(bm_, file_, txn);
  const std::uint32_t number = block.Block();
  std::byte* b = block.data();
  std::byte* h = header.data();
  const std::uint32_t last = LoadU32(h + kHdrLastDataBlock);
  StoreSignature(b, kSigDataBlock);
  StoreU32(b + kBlkNext, kNoBlock);
  StoreU32(b + kDataRecordsPerBlock, recordsPerBlock_);
  StoreU32(b + kDataRecordLength, recordLength_);
  StoreU32(b + kDataNextBlock, kNoBlock);
  StoreU32(b + kDataPriorBlock, last);
  // Links the slots in ascending order, so later adds fill the block from slot 0 up. With 3 slots
  // the chain is 0, 1, 2 and then kNoRecord.
  for (std::uint32_t k = 0; k < recordsPerBlock_; ++k) {
    std::byte* slot = SlotPointer(block, k);
    slot[0] = kSlotDeleted;
    const std::uint64_t next = k + 1 < recordsPerBlock_ ? SlotReference(number, k + 1) : kNoRecord;
    StoreU64(slot + 1, next);
    // The status byte and the link take 9 bytes; the remaining recordLength_ - 8 complete the
    // slot.
    std::memset(slot + 9, 0, recordLength_ - 8);
  }
  // The header and the block before change in a few fields; the new block
  // is new at this level, so it is wholly its own.
  if (last != kNoBlock) {
    TkvBlockHandle previous = DataBlock(&txn, last, true, TkvUndoMode::DeclaredRanges);
    // A range is declared before it is stored to, because a nested level has to save the old
    // bytes.
    previous.Changing(previous.data() + kDataNextBlock, 4);
    StoreU32(previous.data() + kDataNextBlock, number);
  } else {
    // Without a last block the chain was empty, so the new block becomes its first as well as its
    // last.
    header.Changing(h + kHdrFirstDataBlock, 4);
    StoreU32(h + kHdrFirstDataBlock, number);
  }
  header.Changing(h + kHdrLastDataBlock, 4);
  header.Changing(h + kHdrFirstDeleted, 8);
  header.Changing(h + kHdrDeletedCount, 4);
  StoreU32(h + kHdrLastDataBlock, number);
  StoreU64(h + kHdrFirstDeleted, SlotReference(number, 0));
  StoreU32(h + kHdrDeletedCount, recordsPerBlock_);
}

// Takes the most recently freed slot, so the reference returned can be one that a deleted record
// had before.
std::uint64_t TkvRecordStore::AddRecord(TkvBlockTransaction& txn, std::span<const std::byte> record) {
  CheckRecordSize(record.size());
  // Both blocks change in a few known places, so a nested level saves just
  // those bytes instead of copying the blocks.
  TkvBlockHandle header = bm_.GetHeaderBlock(file_, &txn, true, TkvUndoMode::DeclaredRanges);
  // Runs before the head and count are read below, so those reads see the chain that NewDataBlock
  // has just stored in the header.
  if (LoadU32(header.data() + kHdrDeletedCount) == 0) NewDataBlock(txn);
  std::byte* h = header.data();
  const std::uint64_t ref = LoadU64(h + kHdrFirstDeleted);
  const SlotAddress address = CheckReference(ref);
  TkvBlockHandle block = DataBlock(&txn, address.block, true, TkvUndoMode::DeclaredRanges);
  std::byte* slot = SlotPointer(block, address.slot);
  // The chain must lead to a deleted slot; a live one means the chain is
  // damaged and taking it would overwrite a record.
  if (slot[0] != kSlotDeleted) RaiseServerError(36, {tableName_, ref});
  const std::uint32_t deleted = LoadU32(h + kHdrDeletedCount);
  header.Changing(h + kHdrFirstDeleted, 8);
  header.Changing(h + kHdrRecordCount, 4);
  header.Changing(h + kHdrDeletedCount, 4);
  block.Changing(slot, 1 + static_cast<std::size_t>(recordLength_));
  // The link lies where the record goes, so it is read before the copy overwrites it. The count
  // decides where the chain ends: when this was the last deleted slot, the head becomes kNoRecord
  // whatever the slot holds.
  StoreU64(h + kHdrFirstDeleted, deleted > 1 ? LoadU64(slot + 1) : kNoRecord);
  slot[0] = kSlotInUse;
  std::memcpy(slot + 1, record.data(), recordLength_);
  StoreU32(h + kHdrRecordCount, LoadU32(h + kHdrRecordCount) + 1);
  StoreU32(h + kHdrDeletedCount, deleted - 1);
  return ref;
}

void TkvRecordStore::ReadRecord(TkvBlockTransaction* txn, std::uint64_t ref, std::span<std::byte> record) {
  CheckRecordSize(record.size());
  // Declared outside the call so that it lives until the copy from view is done.
  TkvBlockHandle block;
  const std::span<const std::byte> view = ViewRecord(txn, ref, block);
  std::memcpy(record.data(), view.data(), recordLength_);
}

void TkvRecordStore::UpdateRecord(TkvBlockTransaction& txn, std::uint64_t ref, std::span<const std::byte> record) {
  CheckRecordSize(record.size());
  const SlotAddress address = CheckReference(ref);
  // The status is checked on a plain read first, so a deleted or damaged slot raises before the
  // block is taken for update.
  TkvBlockHandle block = DataBlock(&txn, address.block, false);
  const std::byte status = SlotPointer(block, address.slot)[0];
  if (status == kSlotDeleted) RaiseServerError(35, {tableName_, ref});
  if (status != kSlotInUse) RaiseServerError(37, {file_.FullName(), address.block});
  block = DataBlock(&txn, address.block, true);
  // The slot's address is worked out afresh because the update handle may refer to a different
  // copy of the block. The status byte in front stays as it is.
  std::memcpy(SlotPointer(block, address.slot) + 1, record.data(), recordLength_);
}

void TkvRecordStore::DeleteRecord(TkvBlockTransaction& txn, std::uint64_t ref) {
  const SlotAddress address = CheckReference(ref);
  TkvBlockHandle block = DataBlock(&txn, address.block, false);
  const std::byte status = SlotPointer(block, address.slot)[0];
  if (status == kSlotDeleted) RaiseServerError(35, {tableName_, ref});
  if (status != kSlotInUse) RaiseServerError(37, {file_.FullName(), address.block});
  // The header is taken for update after the slot has proved to be in use, so a refused delete
  // changes nothing.
  TkvBlockHandle header = bm_.GetHeaderBlock(file_, &txn, true);
  block = DataBlock(&txn, address.block, true);
  std::byte* h = header.data();
  std::byte* slot = SlotPointer(block, address.slot);
  const std::uint32_t deleted = LoadU32(h + kHdrDeletedCount);
  const std::uint32_t count = LoadU32(h + kHdrRecordCount);
  // A live slot with a record count of 0 means header and block disagree. Raising before the first
  // store keeps both unchanged and keeps count - 1 from wrapping to 4294967295.
  if (count == 0) RaiseServerError(32, {file_.FullName()});
  slot[0] = kSlotDeleted;
  // The old head must be read before it is replaced below. If slot A was the head and B is deleted
  // now, B links to A and the next add takes B, then A.
  StoreU64(slot + 1, deleted > 0 ? LoadU64(h + kHdrFirstDeleted) : kNoRecord);
  // Clears the part of the old record that the link does not overwrite.
  std::memset(slot + 9, 0, recordLength_ - 8);
  StoreU64(h + kHdrFirstDeleted, ref);
  StoreU32(h + kHdrDeletedCount, deleted + 1);
  StoreU32(h + kHdrRecordCount, count - 1);
}

// A ref of 0 starts at the first block, and an answer of 0 means there is no further record. The
// search begins after ref's slot, so it also continues from a record deleted meanwhile. An empty
// span asks for the reference alone.
std::uint64_t TkvRecordStore::NextRecord(TkvBlockTransaction* txn, std::uint64_t ref, std::span<std::byte> record) {
  if (!record.empty()) CheckRecordSize(record.size());
  std::uint32_t block = 0;
  // One before the first slot, as the loop steps before it looks.
  std::int64_t slot = -1;
  std::uint32_t used = 0;
  {
    // The inner scope ends this handle before the walk over the data blocks starts.
    TkvBlockHandle header = bm_.GetHeaderBlock(file_, txn, false);
    if (LoadU32(header.data() + kHdrRecordCount) == 0) return 0;
    used = LoadU32(header.data() + kHdrUsedBlocks);
    if (ref == 0) {
      block = LoadU32(header.data() + kHdrFirstDataBlock);
      if (block == kNoBlock) return 0;
    }
  }
  if (ref != 0) {
    const SlotAddress address = CheckReference(ref);
    block = address.block;
    slot = address.slot;
  }
  // Each block is visited at most once unless the chain loops.
  std::uint32_t visited = 0;
  TkvBlockHandle handle = DataBlock(txn, block, false);
  for (;;) {
    ++slot;
    if (slot >= static_cast<std::int64_t>(recordsPerBlock_)) {
      const std::uint32_t next = LoadU32(handle.data() + kDataNextBlock);
      if (next == kNoBlock) return 0;
      // A sound chain cannot have more links than the file has used blocks, so exceeding that
      // number ends a looping chain with an error.
      if (++visited > used) RaiseServerError(37, {file_.FullName(), next});
      handle = DataBlock(txn, next, false);
      block = next;
      slot = 0;
    }
    const std::byte* p = SlotPointer(handle, static_cast<std::uint32_t>(slot));
    if (p[0] == kSlotInUse) {
      if (!record.empty()) std::memcpy(record.data(), p + 1, recordLength_);
      return SlotReference(block, static_cast<std::uint32_t>(slot));
    }
  }
}

// The mirror of NextRecord: a ref of 0 starts behind the last record, and the prior links are
// followed down to an answer of 0.
std::uint64_t TkvRecordStore::PriorRecord(TkvBlockTransaction* txn, std::uint64_t ref, std::span<std::byte> record) {
  if (!record.empty()) CheckRecordSize(record.size());
  std::uint32_t block = 0;
  // Signed, so that stepping below slot 0 gives -1 and not a huge number.
  std::int64_t slot = 0;
  std::uint32_t used = 0;
  {
    TkvBlockHandle header = bm_.GetHeaderBlock(file_, txn, false);
    if (LoadU32(header.data() + kHdrRecordCount) == 0) return 0;
    used = LoadU32(header.data() + kHdrUsedBlocks);
    if (ref == 0) {
      block = LoadU32(header.data() + kHdrLastDataBlock);
      if (block == kNoBlock) return 0;
      // One past the last slot; the first step down lands on it.
      slot = recordsPerBlock_;
    }
  }
  if (ref != 0) {
    const SlotAddress address = CheckReference(ref);
    block = address.block;
    slot = address.slot;
  }
  std::uint32_t visited = 0;
  TkvBlockHandle handle = DataBlock(txn, block, false);
  for (;;) {
    --slot;
    if (slot < 0) {
      const std::uint32_t prior = LoadU32(handle.data() + kDataPriorBlock);
      if (prior == kNoBlock) return 0;
      if (++visited > used) RaiseServerError(37, {file_.FullName(), prior});
      handle = DataBlock(txn, prior, false);
      block = prior;
      // Set straight to the last slot, which is then examined without another step.
      slot = static_cast<std::int64_t>(recordsPerBlock_) - 1;
    }
    const std::byte* p = SlotPointer(handle, static_cast<std::uint32_t>(slot));
    if (p[0] == kSlotInUse) {
      if (!record.empty()) std::memcpy(record.data(), p + 1, recordLength_);
      return SlotReference(block, static_cast<std::uint32_t>(slot));
    }
  }
}

// The counts come from one header handle, so they belong to the same state of the table.
TkvRecordInfo TkvRecordStore::Info(TkvBlockTransaction* txn) {
  TkvBlockHandle header = bm_.GetHeaderBlock(file_, txn, false);
  TkvRecordInfo info;
  info.recordLength = recordLength_;
  info.recordCount = LoadU32(header.data() + kHdrRecordCount);
  info.deletedSlots = LoadU32(header.data() + kHdrDeletedCount);
  info.recordsPerBlock = recordsPerBlock_;
  return info;
}

std::uint32_t TkvRecordStore::NextAutoIncrement(TkvBlockTransaction& txn) {
  TkvBlockHandle header = bm_.GetHeaderBlock(file_, &txn, true);
  // The header keeps the last value given out, so a stored 41 yields 42. After 4294967295 the
  // unsigned sum wraps to 0.
  const std::uint32_t value = LoadU32(header.data() + kHdrLastAutoInc) + 1;
  StoreU32(header.data() + kHdrLastAutoInc, value);
  return value;
}

// Answers the last value given out, not the one that comes next.
std::uint32_t TkvRecordStore::ReadAutoIncrement(TkvBlockTransaction* txn) {
  TkvBlockHandle header = bm_.GetHeaderBlock(file_, txn, false);
  return LoadU32(header.data() + kHdrLastAutoInc);
}

// Sets the last used value, not the next one: after writing 100, NextAutoIncrement answers 101.
void TkvRecordStore::WriteAutoIncrement(TkvBlockTransaction& txn, std::uint32_t value) {
  TkvBlockHandle header = bm_.GetHeaderBlock(file_, &txn, true);
  StoreU32(header.data() + kHdrLastAutoInc, value);
}

}  // namespace tabulon
