/*
 * Hands out and takes back a file's blocks, and stores byte sequences across linked blocks. The
 * counters and links in block 0 are the shared state: InitFileHeader writes them first, then
 * NewBlock and FreeBlock change them within the caller's transaction. Streams are built on those
 * two. Rewriting a stream frees its old tail, refills it block by block and keeps the first
 * block's number, so a link to it, such as the header's dictionary link, stays good. Reading or
 * freeing a stream first walks and checks its chain.
 */
#include "storage/block_ops.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/exceptions.h"
#include "storage/table_file.h"

namespace tabulon {

void InitFileHeader(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn,
                    const TkvNewFileHeader& values) {
  // Geometry is set first because the sizes stored below are read back from the file record, not
  // from values.
  file.SetGeometry(values.blockSize, values.recordLength, values.encrypted);
  TkvBlockHandle header = bm.CreateHeaderBlock(file, txn);
  std::byte* h = header.data();
  StoreSignature(h, kSigFileHeader);
  StoreU32(h + kBlkNext, kNoBlock);
  StoreU32(h + kBlkNumber, 0);
  StoreU32(h + kBlkLsn, 0);
  StoreU32(h + kHdrBlockSize, file.BlockSize());
  StoreU32(h + kHdrEncrypted, file.Encrypted() ? 1 : 0);
  StoreU32(h + kHdrBlockShift, file.BlockShift());
  // The header itself is used block 0, so the first block the file grows by gets number 1.
  StoreU32(h + kHdrUsedBlocks, 1);
  StoreU32(h + kHdrFreeCount, 0);
  StoreU32(h + kHdrFirstFree, kNoBlock);
  StoreU32(h + kHdrRecordCount, 0);
  StoreU32(h + kHdrDeletedCount, 0);
  // Only the low halves of the 8-byte links are set; readers test only them.
  StoreU32(h + kHdrFirstDeleted, kNoBlock);
  StoreU32(h + kHdrRecordLength, file.RecordLength());
  StoreU32(h + kHdrSlotLength, file.SlotLength());
  // Only whole slots count: 4000 bytes after kDataSlots and 30-byte slots give 133, and 10 bytes
  // stay unused.
  StoreU32(h + kHdrRecordsPerBlock, (file.BlockSize() - static_cast<std::uint32_t>(kDataSlots)) / file.SlotLength());
  StoreU32(h + kHdrFirstDataBlock, kNoBlock);
  StoreU32(h + kHdrLastDataBlock, kNoBlock);
  StoreU32(h + kHdrBlobCount, 0);
  StoreU32(h + kHdrFirstDeletedSegment, kNoBlock);
  StoreU32(h + kHdrLastDeletedSegment, kNoBlock);
  StoreU32(h + kHdrLastAutoInc, 0);
  StoreU32(h + kHdrIndexCount, values.indexCount);
  StoreU32(h + kHdrHasIndex0, 1);
  StoreU32(h + kHdrIndexHeaderBlock, kNoBlock);
  StoreU32(h + kHdrFieldCount, values.fieldCount);
  // Here 0, not kNoBlock, marks a missing dictionary: LoadDictionaryStream raises on it and
  // WriteStream takes it as a request for a new stream.
  StoreU32(h + kHdrDictionaryStream, 0);
  StoreU32(h + kHdrVersion, kEngineVersion);
}

TkvBlockHandle NewBlock(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn) {
  // The header changes in two or four bytes; a nested level saves those.
  TkvBlockHandle header = bm.GetHeaderBlock(file, &txn, true, TkvUndoMode::DeclaredRanges);
  std::byte* h = header.data();
  // This is both the block count and the next number to hand out. With 10 used, blocks are 0 to 9,
  // a free link must lie between 1 and 9, and growth gives block 10.
  const std::uint32_t used = LoadU32(h + kHdrUsedBlocks);
  const std::uint32_t freeCount = LoadU32(h + kHdrFreeCount);
  std::uint32_t number = 0;
  if (freeCount > 0) {
    number = LoadU32(h + kHdrFirstFree);
    if (number == 0 || number >= used) RaiseServerError(33, {file.FullName(), number});
    std::uint32_t next = kNoBlock;
    {
      TkvBlockHandle freed = bm.GetBlock(file, number, &txn, false);
      // A chain entry that is not a free block means the header's chain is
      // damaged; taking it would destroy live data.
      if (!HasSignature(freed.data(), kSigFreeBlock) || LoadU32(freed.data() + kBlkNumber) != number) {
        RaiseServerError(32, {file.FullName()});
      }
      next = LoadU32(freed.data() + kBlkNext);
    }
    // The count decides where the chain ends, so the last free block's own link is ignored. While
    // more are counted, the link must name a block inside the file.
    if (freeCount - 1 == 0) {
      next = kNoBlock;
    } else if (next == 0 || next >= used) {
      RaiseServerError(32, {file.FullName()});
    }
    // The header was taken with DeclaredRanges, so each range is declared before its bytes are
    // stored.
    header.Changing(h + kHdrFirstFree, 4);
    header.Changing(h + kHdrFreeCount, 4);
    StoreU32(h + kHdrFirstFree, next);
    StoreU32(h + kHdrFreeCount, freeCount - 1);
  } else {
    if (used >= file.MaxBlockCount()) RaiseServerError(184);
    // Only growth needs disk space, so a reused block never comes to this test.
    if (file.DiskSpaceCheck() && !file.IsTemporary() && file.FreeSpace() < file.BlockSize()) {
      RaiseServerError(199);
    }
    number = used;
    header.Changing(h + kHdrUsedBlocks, 4);
    StoreU32(h + kHdrUsedBlocks, used + 1);
    if (!file.IsTemporary()) txn.NoteBytesAdded(file.BlockSize());
  }
  // Reused and grown blocks both come through AddBlock, so a caller must write each field it
  // relies on, the signature included.
  TkvBlockHandle block = bm.AddBlock(file, txn, number);
  StoreU32(block.data() + kBlkNumber, number);
  StoreU32(block.data() + kBlkLsn, 0);
  return block;
}

// The free chain is last in, first out: freeing 6 and then 7 makes the next NewBlock return 7. The
// block keeps its stored number, which NewBlock checks before reusing it.
void FreeBlock(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn, std::uint32_t block) {
  if (block == 0 || block == kNoBlock) RaiseServerError(33, {file.FullName(), block});
  TkvBlockHandle header = bm.GetHeaderBlock(file, &txn, true);
  TkvBlockHandle freed = bm.GetBlock(file, block, &txn, true);
  std::byte* h = header.data();
  StoreSignature(freed.data(), kSigFreeBlock);
  StoreU32(freed.data() + kBlkNext, LoadU32(h + kHdrFirstFree));
  StoreU32(h + kHdrFirstFree, block);
  StoreU32(h + kHdrFreeCount, LoadU32(h + kHdrFreeCount) + 1);
}

namespace {

std::uint32_t StreamPayload(const TkvFileRecord& file) {
  return file.BlockSize() - static_cast<std::uint32_t>(kStrData);
}

// The stream's blocks in order, each checked; the first block's total
// length is given back in length.
std::vector<std::uint32_t> StreamChain(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction* txn,
                                       std::uint32_t first, std::uint64_t* length) {
  if (first == 0 || first == kNoBlock) RaiseServerError(33, {file.FullName(), first});
  std::vector<std::uint32_t> chain;
  std::unordered_set<std::uint32_t> seen;
  std::uint64_t total = 0;
  std::uint64_t remaining = 0;
  std::uint32_t block = first;
  for (;;) {
    // Without this set a looping chain with a large enough length would pass as whole, with the
    // same blocks repeated.
    if (!seen.insert(block).second) RaiseServerError(64, {file.FullName(), block});
    TkvBlockHandle handle = bm.GetBlock(file, block, txn, false);
    const std::byte* b = handle.data();
    // The link back to the first block catches a chain that strays into another stream, whose
    // blocks are otherwise well formed.
    if (!HasSignature(b, kSigStreamBlock) || LoadU32(b + kBlkNumber) != block || LoadU32(b + kStrFirst) != first) {
      RaiseServerError(64, {file.FullName(), block});
    }
    if (block == first) {
      total = LoadU32(b + kStrLength);
      remaining = total;
    }
    chain.push_back(block);
    // With a payload of 4000 a length of 9000 takes pieces of 4000, 4000 and 1000, and the walk
    // ends at the third block whatever its link says. Length 0 still gives the first block.
    const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, StreamPayload(file)));
    remaining -= piece;
    const std::uint32_t next = LoadU32(b + kStrNext);
    if (remaining == 0) break;
    // A length the blocks cannot hold: the chain ends early.
    if (next == kNoBlock) RaiseServerError(64, {file.FullName(), block});
    if (next == 0) RaiseServerError(33, {file.FullName(), next});
    block = next;
  }
  if (length != nullptr) *length = total;
  return chain;
}

void FillStreamBlock(std::byte* b, std::uint32_t first, const TkvSignature& type, std::uint32_t total) {
  StoreSignature(b, kSigStreamBlock);
  StoreU32(b + kBlkNext, kNoBlock);
  StoreU32(b + kStrNext, kNoBlock);
  std::memcpy(b + kStrType, type.data(), type.size());
  StoreU32(b + kStrLength, total);
  StoreU32(b + kStrFirst, first);
}

}  // namespace

std::uint32_t WriteStream(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn,
                          std::uint32_t firstBlock, const TkvSignature& type, std::span<const std::byte> data) {
  if (data.size() > 0xFFFF'FFFFu) RaiseInternalError("stream longer than 4 GB");
  const auto total = static_cast<std::uint32_t>(data.size());
  TkvBlockHandle current;
  if (firstBlock == 0) {
    current = NewBlock(bm, file, txn);
    firstBlock = current.Block();
  } else {
    // The old tail is freed before new blocks are taken, so NewBlock can reuse it. A damaged old
    // chain raises here, before any content is overwritten.
    FreeStream(bm, file, txn, firstBlock, true);
    current = bm.GetBlock(file, firstBlock, &txn, true);
  }
  const std::uint32_t payload = StreamPayload(file);
  std::size_t offset = 0;
  for (;;) {
    FillStreamBlock(current.data(), firstBlock, type, total);
    const std::size_t piece = std::min<std::size_t>(payload, data.size() - offset);
    if (piece > 0) std::memcpy(current.data() + kStrData, data.data() + offset, piece);
    offset += piece;
    // Tested after the copy: empty data still fills one block, and 8000 bytes at a payload of 4000
    // take two blocks with no empty third.
    if (offset >= data.size()) break;
    TkvBlockHandle next = NewBlock(bm, file, txn);
    StoreU32(current.data() + kBlkNext, next.Block());
    StoreU32(current.data() + kStrNext, next.Block());
    current = std::move(next);
  }
  return firstBlock;
}

std::vector<std::byte> ReadStream(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction* txn,
                                  std::uint32_t firstBlock) {
  std::uint64_t total = 0;
  const std::vector<std::uint32_t> chain = StreamChain(bm, file, txn, firstBlock, &total);
  // The buffer is sized only once StreamChain has found enough blocks for the stored length.
  std::vector<std::byte> data(total);
  std::size_t offset = 0;
  for (std::uint32_t block : chain) {
    TkvBlockHandle handle = bm.GetBlock(file, block, txn, false);
    const std::size_t piece = std::min<std::size_t>(StreamPayload(file), total - offset);
    if (piece > 0) std::memcpy(data.data() + offset, handle.data() + kStrData, piece);
    offset += piece;
  }
  return data;
}

void FreeStream(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn, std::uint32_t firstBlock,
                bool keepFirst) {
  const std::vector<std::uint32_t> chain = StreamChain(bm, file, &txn, firstBlock, nullptr);
  // The chain was collected whole beforehand, because FreeBlock replaces the signature the walk
  // checks. A kept first block still holds the old length until WriteStream fills it again.
  for (std::size_t i = keepFirst ? 1 : 0; i < chain.size(); ++i) FreeBlock(bm, file, txn, chain[i]);
  if (keepFirst) {
    TkvBlockHandle first = bm.GetBlock(file, firstBlock, &txn, true);
    StoreU32(first.data() + kBlkNext, kNoBlock);
    StoreU32(first.data() + kStrNext, kNoBlock);
  }
}

void SaveDictionaryStream(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn,
                          std::span<const std::byte> data) {
  std::uint32_t first = 0;
  {
    TkvBlockHandle header = bm.GetHeaderBlock(file, &txn, false);
    first = LoadU32(header.data() + kHdrDictionaryStream);
  }
  // The header is let go above and taken again below, since NewBlock and FreeBlock change it
  // during the write.
  first = WriteStream(bm, file, txn, first, kStreamTypeDictionary, data);
  TkvBlockHandle header = bm.GetHeaderBlock(file, &txn, true);
  StoreU32(header.data() + kHdrDictionaryStream, first);
}

std::vector<std::byte> LoadDictionaryStream(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction* txn,
                                            const std::string& tableName) {
  std::uint32_t first = 0;
  {
    TkvBlockHandle header = bm.GetHeaderBlock(file, txn, false);
    first = LoadU32(header.data() + kHdrDictionaryStream);
  }
  if (first == 0) RaiseGeneralError(0x149, {tableName});
  {
    TkvBlockHandle head = bm.GetBlock(file, first, txn, false);
    // StreamChain does not look at the type, so without this test a stream of another type would
    // be returned as the dictionary.
    if (std::memcmp(head.data() + kStrType, kStreamTypeDictionary.data(), 4) != 0) {
      RaiseServerError(64, {file.FullName(), first});
    }
  }
  return ReadStream(bm, file, txn, first);
}

}  // namespace tabulon
