// TkvBlobBlocks: the blocks one BLOB operation touches, and the checks
// every segment it follows must pass.
//
// A BLOB operation reads and changes segments inside "KVBH" blocks of one
// file. The blocks it takes are held here, each once, and given back when
// the operation ends (the holder's destructor), also when it fails. A block
// taken for update is the transaction's image of its current level; the
// pointer handed out for a block stays valid until the holder goes, except
// that asking for a block held for reading with forUpdate replaces its
// image: an operation that changes a block takes it for update before it
// keeps any pointer into it.
//
// Nothing read from a file is trusted: an address must name a segment start
// (28 + 64k inside its block), the block must be a BLOB block carrying its
// own number, the segment's mark must be the kind expected, and its length a
// multiple of 64 that ends inside the block and does not pass the file's
// largest segment. Failures raise the numbered server errors:
//   33  a block number of 0 or past the file's used blocks,
//   48  a header that is marked deleted,
//   49  a BLOB number (from a record or a client) that names no segment,
//   50  a block that is not this file's BLOB block,
//   51  a segment of another kind than expected, a bad length, a foreign
//       owner, or a link (lookup, content, deleted chain) that names no
//       segment or leads further than the counts allow.
// Not thread-safe; one operation at a time uses a holder.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "storage/buffer_manager.h"
#include "storage/file_header.h"

namespace tabulon {

class TkvFileRecord;

// One segment of a held block.
struct TkvBlobSegment {
  std::byte* data = nullptr;  // the segment's first byte (its mark)
  std::uint32_t length = 0;   // its length in bytes
  std::uint64_t address = 0;  // its byte offset in the file
  std::byte Mark() const { return data[kSegMark]; }
};

class TkvBlobBlocks {
 public:
  // txn null: committed content, reading only. The buffer manager and the
  // file must outlive the holder.
  TkvBlobBlocks(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction* txn, const std::string& tableName);
  TkvBlobBlocks(const TkvBlobBlocks&) = delete;
  TkvBlobBlocks& operator=(const TkvBlobBlocks&) = delete;

  TkvBufferManager& BufferManager() const { return bm_; }
  TkvFileRecord& File() const { return file_; }
  TkvBlockTransaction* Transaction() const { return txn_; }
  // The transaction, which a change needs (internal error without one).
  TkvBlockTransaction& Changing() const;
  const std::string& TableName() const { return tableName_; }
  std::uint32_t LargestSegment() const { return largest_; }

  // Block 0 of the file.
  std::byte* Header(bool forUpdate);
  // A BLOB block of the file, checked (33, 50).
  std::byte* Block(std::uint32_t block, bool forUpdate);
  // A new BLOB block (from the free chain or by growing the file), its
  // "KVBH" header written; held for update.
  std::byte* AddBlock(std::uint32_t& block);

  // The segment at address, checked as a segment start of a BLOB block with
  // a sound length; the mark is not checked (51 for a bad address or length).
  TkvBlobSegment Segment(std::uint64_t address, bool forUpdate);
  // The same, and its mark must be mark (51 otherwise, naming what the
  // segment was expected to be).
  TkvBlobSegment Segment(std::uint64_t address, std::byte mark, bool forUpdate);
  // A header segment named by a BLOB number: 49 for a number that is no
  // segment start, 48 for a deleted header, 51 for another mark.
  TkvBlobSegment Header(std::uint64_t number, bool forUpdate);
  // A lookup or content segment that must belong to owner (51 otherwise).
  TkvBlobSegment Owned(std::uint64_t address, std::byte mark, std::uint64_t owner, bool forUpdate);

  // The same checks for a segment read once and at once: its block is held
  // by pin, which the caller keeps while it reads (and which may already
  // hold that block, to be reused), or by the holder when it holds the block
  // already. Valid while pin holds the block.
  TkvBlobSegment ReadOnce(std::uint64_t address, std::byte mark, std::uint64_t owner, TkvBlockHandle& pin);

  // Whether number could name a segment of this file (not 0, a segment start
  // inside a block below the used count); nothing is read.
  bool IsSegmentStart(std::uint64_t number);

  // Server error 51 for the segment at address, with detail appended to the
  // text.
  [[noreturn]] void RaiseBroken(std::uint64_t address, const std::string& detail = {}) const;
  // Gives every block back (the destructor does it too).
  void Release() noexcept;

 private:
  struct Held {
    TkvBlockHandle handle;
    bool forUpdate = false;
  };
  std::byte* Hold(std::uint32_t block, bool forUpdate, bool header);
  TkvBlobSegment SegmentAt(std::uint64_t address, bool forUpdate, int badAddressError);
  // The segment at address inside block image b, its length checked.
  TkvBlobSegment SegmentIn(std::byte* b, std::uint64_t address) const;

  TkvBufferManager& bm_;
  TkvFileRecord& file_;
  TkvBlockTransaction* txn_;
  std::string tableName_;
  std::uint32_t largest_;
  std::map<std::uint32_t, Held> held_;
};

// Helpers on segments and addresses. The halves of a BLOB number or segment
// address as the numbered texts show them.
inline std::int32_t HighHalf(std::uint64_t v) { return static_cast<std::int32_t>(v >> 32); }
inline std::int32_t LowHalf(std::uint64_t v) { return static_cast<std::int32_t>(v); }
inline std::uint32_t SegmentLength(const std::byte* segment) { return LoadU16(segment + kSegLength); }
// "Expected header segment but ..." detail of error 51.
std::string ExpectedSegmentText(std::byte expected, std::byte found);
// The name of a mark for messages ("header", "lookup", "content", "deleted").
const char* SegmentKindName(std::byte mark);

}  // namespace tabulon
