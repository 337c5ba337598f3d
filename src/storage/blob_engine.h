// The BLOB engine of one file: BLOBs as header, lookup and content segments
// in "KVBH" blocks (layout in file_header.h), plus file BLOBs, whose content
// is an outside file, and BLOB links, which name a BLOB of another table.
//
// A BLOB number is the byte offset of the BLOB's header segment in the file.
// Every change runs in the caller's transaction, inside a nested level of
// its own: a change that fails half-way leaves the transaction exactly as it
// was before the call. Reads without a transaction (txn null) see committed
// content; a caller that needs one committed state across all the blocks of
// a read holds a read view of the transaction layer around the call.
//
// Two generations exist, chosen by the creating version of the file (header
// offset 120): TkvBLOBEngine above 21000, Tkv210BLOBEngine up to it, whose
// content segments each hold a fixed share of the BLOB.
//
// Failures raise the numbered server errors: 48 a deleted BLOB, 49 a number
// that names no segment, 50 a block that is not a BLOB block, 51 a damaged
// structure (see blob_blocks.h), 52 a truncation past the end, 53 a write
// starting past the end, 54 a write to a file BLOB or link, 115 a length
// past 2^31 - 1; reading a file BLOB's outside file answers the result codes
// 0x3C50 (open), 0x3C51 (read) and 0x3C52 (close). Not thread-safe for one
// BLOB: the engine's locks serialise the writers of a table; segment
// allocation is serialised by the file's resource manager.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_system.h"
#include "storage/blob_resource_mgr.h"

namespace tabulon {

class TkvFileRecord;

// How a BLOB engine reaches what file BLOBs and links name. The server
// engine supplies one per call (it decides which files and tables the
// caller may reach); without one (null) file BLOBs and links cannot be read
// (0x3C50 and server error 51).
class TkvBlobReferences {
 public:
  TkvBlobReferences() = default;
  TkvBlobReferences(const TkvBlobReferences&) = delete;
  TkvBlobReferences& operator=(const TkvBlobReferences&) = delete;
  virtual ~TkvBlobReferences() = default;

  // The outside file of a file BLOB, opened read-only; raises (0x3C50 for a
  // name that may not or cannot be opened).
  virtual std::unique_ptr<os::TkvFile> OpenFileBlob(const std::string& name) = 0;
  // The length of BLOB number of table, and bytes of it from offset.
  virtual std::uint32_t LinkLength(const std::string& table, std::uint64_t number) = 0;
  virtual std::size_t LinkRead(const std::string& table, std::uint64_t number, std::uint32_t offset,
                               std::span<std::byte> out) = 0;
};

// Opens name read-only, shared for reading, without waiting and without
// following a symbolic link anywhere in the path, and only when it is a
// regular file: the outside file of a file BLOB. Raises result 0x3C50.
std::unique_ptr<os::TkvFile> OpenOutsideFile(os::TkvFileSystem& fileSystem, const std::string& name);

// What a header segment says a BLOB is.
enum class TkvBlobKind : std::uint8_t { Ordinary, File, Link };

// The longest name a file BLOB or link header holds (a short string).
inline constexpr std::size_t kMaxBlobName = 255;
// The longest BLOB.
inline constexpr std::uint32_t kMaxBlobLength = 0x7FFF'FFFFu;

class TkvBaseBLOBEngine {
 public:
  TkvBaseBLOBEngine(const TkvBaseBLOBEngine&) = delete;
  TkvBaseBLOBEngine& operator=(const TkvBaseBLOBEngine&) = delete;
  virtual ~TkvBaseBLOBEngine() = default;

  // A new empty BLOB (a 64-byte header segment); the BLOB count goes up.
  std::uint64_t CreateBLOB(TkvBlockTransaction& txn);
  // A file BLOB naming the outside file, and a link to BLOB other of table.
  // A name longer than 255 bytes is refused with general error 0x152.
  std::uint64_t CreateFileBLOB(TkvBlockTransaction& txn, std::string_view fileName);
  std::uint64_t CreateBLOBLink(TkvBlockTransaction& txn, std::string_view tableName, std::uint64_t other);
  // Frees the BLOB's content, lookup and header segments; the BLOB count goes
  // down.
  void DeleteBLOB(TkvBlockTransaction& txn, std::uint64_t number);
  // Frees an ordinary BLOB of length 0 and answers true; false (nothing
  // changed) for any other BLOB.
  bool FreeEmptyBLOB(TkvBlockTransaction& txn, std::uint64_t number);

  // The length: an ordinary BLOB's own, the outside file's size, or the
  // linked BLOB's length (through references).
  std::uint32_t GetBLOBLength(TkvBlockTransaction* txn, std::uint64_t number, TkvBlobReferences* references);
  // Copies up to out.size() bytes from offset; answers the count (0 at or
  // past the end).
  std::size_t ReadBLOB(TkvBlockTransaction* txn, std::uint64_t number, std::uint32_t offset,
                       std::span<std::byte> out, TkvBlobReferences* references);
  // Writes data at offset (at most the current length); the BLOB grows as
  // needed. Offset plus count is computed in 64 bits (115 above 2^31 - 1).
  void WriteBLOB(TkvBlockTransaction& txn, std::uint64_t number, std::uint32_t offset,
                 std::span<const std::byte> data);
  // Cuts the BLOB to newLength (at most its length), giving back the
  // segments it no longer needs.
  void TruncateBLOB(TkvBlockTransaction& txn, std::uint64_t number, std::uint32_t newLength);

  TkvBlobKind KindOf(TkvBlockTransaction* txn, std::uint64_t number);
  // True and the outside file's name for a file BLOB.
  bool IsFileBLOB(TkvBlockTransaction* txn, std::uint64_t number, std::string& fileName);
  // True, the other table's name and BLOB number for a link.
  bool IsBLOBLink(TkvBlockTransaction* txn, std::uint64_t number, std::string& tableName, std::uint64_t& other);

  // "Segment list for BLOB h:l \r\n" and one line per content segment.
  std::string DumpBLOB(TkvBlockTransaction* txn, std::uint64_t number);
  // The free segments in memory (with txn's pending ones) or on disk.
  std::string DumpFreeSegments(TkvBlockTransaction* txn, bool inMemory);

  // The BLOB count of the file header (offset 76).
  std::uint32_t BlobCount(TkvBlockTransaction* txn);
  // Whether number names a live header of this file (no exception for a
  // number that does not).
  bool IsLiveBLOB(TkvBlockTransaction* txn, std::uint64_t number);

  TkvBaseBLOBResourceMgr& ResourceMgr() const { return *resources_; }
  TkvFileRecord& File() const { return file_; }
  const std::string& TableName() const { return tableName_; }
  virtual bool OlderGeneration() const = 0;

 protected:
  TkvBaseBLOBEngine(TkvBufferManager& bm, TkvFileRecord& file, std::string tableName,
                    std::shared_ptr<TkvBaseBLOBResourceMgr> resources);

  // What the header of an ordinary BLOB holds, checked against each other.
  struct Header {
    std::uint32_t length = 0;
    std::int32_t count = 0;
    std::uint64_t firstLookup = kNoSegment;
  };
  Header ReadOrdinaryHeader(TkvBlobBlocks& blocks, const TkvBlobSegment& header) const;
  // The ordinary BLOB's part of each operation, by generation.
  virtual std::size_t ReadContent(TkvBlobBlocks& blocks, std::uint64_t number, const Header& header,
                                  std::uint32_t offset, std::span<std::byte> out) = 0;
  virtual void WriteContent(TkvBlobBlocks& blocks, std::uint64_t number, std::uint32_t offset,
                            std::span<const std::byte> data, std::uint32_t newLength) = 0;
  virtual void TruncateContent(TkvBlobBlocks& blocks, std::uint64_t number, std::uint32_t newLength) = 0;

  // Shared pieces of both generations.
  TkvBlobGrant NewSegment(TkvBlobBlocks& blocks, std::uint32_t minimum, std::uint32_t desired);
  void FreeSegment(TkvBlobBlocks& blocks, std::uint64_t address);
  // A new lookup segment: "L", owner, next none, every entry empty.
  std::uint64_t NewLookup(TkvBlobBlocks& blocks, std::uint64_t owner, std::uint32_t minimum, std::uint32_t desired);
  // A new content segment: "C", owner, next none.
  TkvBlobGrant NewContent(TkvBlobBlocks& blocks, std::uint64_t owner, std::uint32_t minimum, std::uint32_t desired);
  // The lookup segments of a BLOB in chain order (at most count + 1) and
  // its content segments in entry order (count of them), checked against
  // the header; with checkContents each content segment is read and
  // checked too. Read only: a caller that changes a segment asks for it
  // again for update.
  struct Layout {
    std::vector<std::uint64_t> lookups;
    std::vector<std::uint64_t> contents;
    std::vector<std::uint32_t> lengths;
    // Where entry i lives: its lookup (index into lookups) and slot.
    std::vector<std::uint32_t> lookupOf;
    std::vector<std::uint32_t> slotOf;
  };
  Layout ReadLayout(TkvBlobBlocks& blocks, std::uint64_t number, const Header& header, bool checkContents);
  // Frees every content and lookup segment of the BLOB.
  void FreeContent(TkvBlobBlocks& blocks, std::uint64_t number, const Header& header);
  // Entry slot of a lookup segment of owner, held for update.
  std::byte* Entry(TkvBlobBlocks& blocks, std::uint64_t lookup, std::uint32_t slot, std::uint64_t owner);
  void SetHeader(TkvBlobBlocks& blocks, std::uint64_t number, std::uint32_t length, std::int32_t count,
                 std::uint64_t firstLookup);
  void ChangeBlobCount(TkvBlobBlocks& blocks, int delta);
  std::uint64_t WriteHeaderSegment(TkvBlobBlocks& blocks, std::int32_t count, std::string_view name,
                                   const std::uint64_t* other);
  // A new header segment in a level of its own (CreateBLOB and its kin).
  std::uint64_t CreateHeader(TkvBlockTransaction& txn, std::int32_t count, std::string_view name,
                             const std::uint64_t* other);

  TkvBufferManager& bm_;
  TkvFileRecord& file_;
  std::string tableName_;
  std::shared_ptr<TkvBaseBLOBResourceMgr> resources_;
};

// Files created by a version above 21000.
class TkvBLOBEngine final : public TkvBaseBLOBEngine {
 public:
  TkvBLOBEngine(TkvBufferManager& bm, TkvFileRecord& file, std::string tableName,
                std::shared_ptr<TkvBaseBLOBResourceMgr> resources);
  bool OlderGeneration() const override { return false; }

 protected:
  std::size_t ReadContent(TkvBlobBlocks& blocks, std::uint64_t number, const Header& header, std::uint32_t offset,
                          std::span<std::byte> out) override;
  void WriteContent(TkvBlobBlocks& blocks, std::uint64_t number, std::uint32_t offset,
                    std::span<const std::byte> data, std::uint32_t newLength) override;
  void TruncateContent(TkvBlobBlocks& blocks, std::uint64_t number, std::uint32_t newLength) override;
};

// Files created by version 21000 or earlier.
class Tkv210BLOBEngine final : public TkvBaseBLOBEngine {
 public:
  Tkv210BLOBEngine(TkvBufferManager& bm, TkvFileRecord& file, std::string tableName,
                   std::shared_ptr<TkvBaseBLOBResourceMgr> resources);
  bool OlderGeneration() const override { return true; }
  // Bytes each content segment holds: the largest segment less 20.
  std::uint32_t SegmentShare() const;

 protected:
  std::size_t ReadContent(TkvBlobBlocks& blocks, std::uint64_t number, const Header& header, std::uint32_t offset,
                          std::span<std::byte> out) override;
  void WriteContent(TkvBlobBlocks& blocks, std::uint64_t number, std::uint32_t offset,
                    std::span<const std::byte> data, std::uint32_t newLength) override;
  void TruncateContent(TkvBlobBlocks& blocks, std::uint64_t number, std::uint32_t newLength) override;

 private:
  // Makes the lookup hold entries entries: new lookup segments (full-sized
  // ones, the last sized for the rest), the old entries copied over in
  // order, the old lookup segments freed.
  void RebuildLookup(TkvBlobBlocks& blocks, std::uint64_t number, std::uint32_t entries);
};

// The BLOB engine of a file, by its creating version (header offset 120).
std::unique_ptr<TkvBaseBLOBEngine> MakeBLOBEngine(TkvBufferManager& bm, TkvFileRecord& file, std::string tableName);

// Copies BLOB number of source into a new BLOB of destination and answers
// its number: an ordinary BLOB's bytes in pieces of at most 1 MB read in
// sourceTxn (null: committed content; the caller holds a read view across
// the call when it needs one state), a file BLOB or a link as a new
// reference to the same file or BLOB. The destination may be another file
// of another generation.
std::uint64_t CopyBLOB(TkvBaseBLOBEngine& source, TkvBlockTransaction* sourceTxn, std::uint64_t number,
                       TkvBaseBLOBEngine& destination, TkvBlockTransaction& destinationTxn);
inline constexpr std::uint32_t kBlobCopyPiece = 1'048'576;

}  // namespace tabulon
