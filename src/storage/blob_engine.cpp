/*
 * Stores BLOBs as chains of segments inside one file: a header segment names the first lookup
 * segment, lookup entries name content segments with their byte counts, and each segment below the
 * header carries the BLOB's number as its owner. The base class handles headers, file BLOBs,
 * links, checks and freeing, and hands byte-level reads, writes and cuts of ordinary BLOBs to
 * ReadContent, WriteContent and TruncateContent of the generation in use. Changing calls open a
 * change level, work through a block holder in an inner scope, and call Keep after that scope has
 * closed. What the file says is checked before it is followed.
 */
#include "storage/blob_engine.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/exceptions.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "storage/change_level.h"
#include "storage/table_file.h"

namespace tabulon {

namespace {

// Entries a lookup segment for bytes of content is sized for, and its
// wanted size: e = bytes * 2 / largest + 1, w = min(e * 12 + 20, largest).
std::uint32_t LookupSizeFor(std::uint64_t bytes, std::uint32_t largest) {
  // The factor two leaves room for content segments that average half the largest size. With a
  // largest size of 4000, 100000 bytes give 51 entries and so 51 * 12 + 20 = 632 bytes; zero bytes
  // still give one entry. The doubling is done in 64 bits, so a long BLOB cannot wrap it.
  const std::uint64_t entries = bytes * 2 / largest + 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(entries * kLkEntrySize + kLkEntries, largest));
}

}  // namespace

// ---- outside files -------------------------------------------------------------------

std::unique_ptr<os::TkvFile> OpenOutsideFile(os::TkvFileSystem& fileSystem, const std::string& name) {
  // The file is opened for reading and must already exist, so a file BLOB whose file is gone ends
  // in an error and not in a new empty file.
  os::TkvOpenOptions options;
  options.access = os::TkvFileAccess::ReadOnly;
  options.share = os::TkvFileShare::Shared;
  options.create = os::TkvFileCreate::OpenExisting;
  options.noLinks = true;
  options.nonBlocking = true;
  os::TkvIoStatus status;
  std::unique_ptr<os::TkvFile> file = fileSystem.Open(name, options, status);
  // A failed open is raised with the file's name and the system's own error text, so callers can
  // use the returned pointer without a null test.
  if (file == nullptr) {
    RaiseResultError(result::FileBlobOpenFailed,
                     GetResultText(result::FileBlobOpenFailed) + " [" + name + ": " + os::ErrorText(status.error) + "]");
  }
  return file;
}

// ---- the engine ------------------------------------------------------------------------

TkvBaseBLOBEngine::TkvBaseBLOBEngine(TkvBufferManager& bm, TkvFileRecord& file, std::string tableName,
                                     std::shared_ptr<TkvBaseBLOBResourceMgr> resources)
    : bm_(bm), file_(file), tableName_(std::move(tableName)), resources_(std::move(resources)) {}

// Space is handed out and taken back by the shared resource manager, which MakeBLOBEngine picks by
// file version. A grant may be smaller than desired, down to the minimum, so callers must go by
// the granted segment's length and not by what they asked for.
TkvBlobGrant TkvBaseBLOBEngine::NewSegment(TkvBlobBlocks& blocks, std::uint32_t minimum, std::uint32_t desired) {
  return resources_->NewSegment(blocks, minimum, desired);
}

void TkvBaseBLOBEngine::FreeSegment(TkvBlobBlocks& blocks, std::uint64_t address) {
  resources_->FreeSegment(blocks, address);
}

// Makes an empty lookup segment that names its owner but is not yet reachable: the caller must
// store the returned address in the header or in the prior lookup's next link.
std::uint64_t TkvBaseBLOBEngine::NewLookup(TkvBlobBlocks& blocks, std::uint64_t owner, std::uint32_t minimum,
                                           std::uint32_t desired) {
  const TkvBlobGrant grant = NewSegment(blocks, minimum, desired);
  TkvBlobSegment segment = blocks.Segment(grant.address, true);
  segment.data[kSegMark] = kMarkLookup;
  segment.data[1] = std::byte{0};
  StoreU64(segment.data + kLkOwner, owner);
  StoreU64(segment.data + kLkNext, kNoSegment);
  // The entries are cleared because the space may have been used before; leftover bytes would
  // otherwise pass for entries.
  std::memset(segment.data + kLkEntries, 0, segment.length - kLkEntries);
  return grant.address;
}

// Like NewLookup, this leaves the linking to the caller. The content bytes are not cleared: the
// length in the lookup entry says how many of them count, so that entry must not run ahead of what
// was written.
TkvBlobGrant TkvBaseBLOBEngine::NewContent(TkvBlobBlocks& blocks, std::uint64_t owner, std::uint32_t minimum,
                                           std::uint32_t desired) {
  const TkvBlobGrant grant = NewSegment(blocks, minimum, desired);
  TkvBlobSegment segment = blocks.Segment(grant.address, true);
  segment.data[kSegMark] = kMarkContent;
  segment.data[1] = std::byte{0};
  StoreU64(segment.data + kCsOwner, owner);
  StoreU64(segment.data + kCsNext, kNoSegment);
  return grant;
}

// Finds an entry for changing, after the segment's mark, its owner and the slot have been checked.
// With entries of 12 bytes from offset 20, slot 3 begins at byte 56.
std::byte* TkvBaseBLOBEngine::Entry(TkvBlobBlocks& blocks, std::uint64_t lookup, std::uint32_t slot,
                                    std::uint64_t owner) {
  TkvBlobSegment segment = blocks.Owned(lookup, kMarkLookup, owner, true);
  if (slot >= LookupSlots(segment.length)) blocks.RaiseBroken(lookup, " Lookup slot out of range.");
  return segment.data + kLkEntries + std::size_t{slot} * kLkEntrySize;
}

// Copies the header's fields out once they agree with each other. The kinds with a negative count,
// file BLOBs and links, must be sorted out by the caller first, as they are refused here.
TkvBaseBLOBEngine::Header TkvBaseBLOBEngine::ReadOrdinaryHeader(TkvBlobBlocks& blocks,
                                                                const TkvBlobSegment& segment) const {
  Header header;
  header.length = LoadU32(segment.data + kBhLength);
  header.count = LoadI32(segment.data + kBhSegmentCount);
  header.firstLookup = LoadU64(segment.data + kBhFirstLookup);
  // Every content segment but the last is full and holds at least 44
  // bytes, so the count is bounded by the length; a count the length cannot
  // explain would make every walk trust the file.
  const std::uint64_t smallest = kBlobSegmentUnit - kCsData;
  // A length of 100 allows at most 100 / 44 + 1 = 3 segments. Zero length and zero count must go
  // together, but an empty BLOB may still own a lookup segment, so the first lookup is demanded
  // just for a count above zero.
  if (header.length > kMaxBlobLength || header.count < 0 ||
      static_cast<std::uint64_t>(header.count) > header.length / smallest + 1 ||
      (header.length == 0) != (header.count == 0) || (header.count > 0 && IsNoSegment(header.firstLookup))) {
    blocks.RaiseBroken(segment.address, " The header's length " + std::to_string(header.length) + " and count " +
                                            std::to_string(header.count) + " do not agree.");
  }
  return header;
}

// Collects the whole structure into memory: the lookup segments in chain order and, for each
// entry, its content address, length, lookup index and slot. The chain is followed to its end even
// after the last entry is found, so that FreeContent also gives back lookup segments that hold no
// entry in use.
TkvBaseBLOBEngine::Layout TkvBaseBLOBEngine::ReadLayout(TkvBlobBlocks& blocks, std::uint64_t number,
                                                        const Header& header, bool checkContents) {
  Layout layout;
  const auto count = static_cast<std::uint32_t>(header.count);
  std::uint64_t lookup = header.firstLookup;
  std::uint64_t sum = 0;
  while (!IsNoSegment(lookup)) {
    // The bound also ends a looping chain. A count of 3 lets four lookup segments through and
    // raises at the fifth; a count of 0 lets one through, which an empty BLOB may have.
    if (layout.lookups.size() > count) blocks.RaiseBroken(lookup, " The lookup chain is longer than the entries.");
    const TkvBlobSegment segment = blocks.Owned(lookup, kMarkLookup, number, false);
    const auto index = static_cast<std::uint32_t>(layout.lookups.size());
    layout.lookups.push_back(lookup);
    const std::uint32_t slots = LookupSlots(segment.length);
    for (std::uint32_t slot = 0; slot < slots && layout.contents.size() < count; ++slot) {
      const std::byte* entry = segment.data + kLkEntries + std::size_t{slot} * kLkEntrySize;
      if (IsEmptyLookupEntry(entry)) blocks.RaiseBroken(lookup, " An entry is missing.");
      layout.contents.push_back(LoadU64(entry));
      layout.lengths.push_back(LoadU32(entry + 8));
      layout.lookupOf.push_back(index);
      layout.slotOf.push_back(slot);
      sum += LoadU32(entry + 8);
    }
    lookup = LoadU64(segment.data + kLkNext);
  }
  if (layout.contents.size() != count) {
    blocks.RaiseBroken(number, " The lookup holds " + std::to_string(layout.contents.size()) + " of " +
                                   std::to_string(count) + " entries.");
  }
  // The sum is kept in 64 bits, so damaged lengths cannot wrap round to the header's value.
  if (sum != header.length) {
    blocks.RaiseBroken(number, " The entries hold " + std::to_string(sum) + " bytes, the header says " +
                                   std::to_string(header.length) + ".");
  }
  // With checkContents set, each content segment is visited to prove its mark, its owner and that
  // the entry's length fits. This costs a block access per segment, but it comes before the caller
  // changes anything.
  for (std::size_t i = 0; checkContents && i < layout.contents.size(); ++i) {
    const TkvBlobSegment content = blocks.Owned(layout.contents[i], kMarkContent, number, false);
    if (layout.lengths[i] > content.length - kCsData) {
      blocks.RaiseBroken(layout.contents[i], " The entry's length passes its segment.");
    }
  }
  return layout;
}

// The layout is read and checked in full before the first segment is freed, so a damaged BLOB
// raises before it can give back a segment of another one. The header segment still names the
// freed lookup afterwards: the caller must reset it, as TruncateBLOB does, or free it, as
// DeleteBLOB does.
void TkvBaseBLOBEngine::FreeContent(TkvBlobBlocks& blocks, std::uint64_t number, const Header& header) {
  const Layout layout = ReadLayout(blocks, number, header, true);
  for (std::uint64_t content : layout.contents) FreeSegment(blocks, content);
  for (std::uint64_t lookup : layout.lookups) FreeSegment(blocks, lookup);
}

// The three fields are written together because ReadOrdinaryHeader tests them against each other.
// The mark and the bytes behind the fields stay as they are.
void TkvBaseBLOBEngine::SetHeader(TkvBlobBlocks& blocks, std::uint64_t number, std::uint32_t length,
                                  std::int32_t count, std::uint64_t firstLookup) {
  TkvBlobSegment segment = blocks.Header(number, true);
  StoreU32(segment.data + kBhLength, length);
  StoreI32(segment.data + kBhSegmentCount, count);
  StoreU64(segment.data + kBhFirstLookup, firstLookup);
}

// A delta of -1 becomes the largest 32-bit value, and the unsigned addition wraps: 5 becomes 4.
// The count must move in the same change level as the header segment it counts.
void TkvBaseBLOBEngine::ChangeBlobCount(TkvBlobBlocks& blocks, int delta) {
  std::byte* h = blocks.Header(true);
  StoreU32(h + kHdrBlobCount, LoadU32(h + kHdrBlobCount) + static_cast<std::uint32_t>(delta));
}

std::uint32_t TkvBaseBLOBEngine::BlobCount(TkvBlockTransaction* txn) {
  TkvBlobBlocks blocks(bm_, file_, txn, tableName_);
  return LoadU32(blocks.Header(false) + kHdrBlobCount);
}

// Writes a header of any kind and counts it. A count of 0 makes an ordinary empty BLOB; the other
// values passed here mark a file BLOB or a link, whose name follows as a length byte and its
// characters, and for a link the other BLOB's number directly behind.
std::uint64_t TkvBaseBLOBEngine::WriteHeaderSegment(TkvBlobBlocks& blocks, std::int32_t count,
                                                    std::string_view name, const std::uint64_t* other) {
  if (name.size() > kMaxBlobName) RaiseGeneralError(0x152, {tableName_, 20});
  // A link to a table with a name of 5 characters needs 20 + 1 + 5 + 8 = 34 bytes. Minimum and
  // desired size are the same, since a header cannot be split over segments.
  const std::uint32_t needed =
      count == 0 ? 20u : static_cast<std::uint32_t>(kBhName + 1 + name.size() + (other != nullptr ? 8 : 0));
  const TkvBlobGrant grant = NewSegment(blocks, needed, needed);
  TkvBlobSegment segment = blocks.Segment(grant.address, true);
  segment.data[kSegMark] = kMarkHeader;
  segment.data[1] = std::byte{0};
  StoreU32(segment.data + kBhLength, 0);
  StoreI32(segment.data + kBhSegmentCount, count);
  StoreU64(segment.data + kBhFirstLookup, kNoSegment);
  // Clears the rest of the segment, so nothing of an earlier use stays behind the fields or the
  // name.
  std::memset(segment.data + kBhName, 0, segment.length - kBhName);
  if (count != 0) {
    segment.data[kBhName] = static_cast<std::byte>(name.size());
    std::memcpy(segment.data + kBhName + 1, name.data(), name.size());
    if (other != nullptr) StoreU64(segment.data + kBhName + 1 + name.size(), *other);
  }
  ChangeBlobCount(blocks, +1);
  return grant.address;
}

// The inner scope gives the blocks back before Keep. If an error is raised on the way, Keep is not
// reached and the level ends without it.
std::uint64_t TkvBaseBLOBEngine::CreateHeader(TkvBlockTransaction& txn, std::int32_t count, std::string_view name,
                                              const std::uint64_t* other) {
  TkvChangeLevel level(bm_, txn);
  std::uint64_t number = 0;
  {
    TkvBlobBlocks blocks(bm_, file_, &txn, tableName_);
    number = WriteHeaderSegment(blocks, count, name, other);
  }
  level.Keep();
  return number;
}

// The new BLOB has no lookup segment; the first WriteBLOB with data makes one.
std::uint64_t TkvBaseBLOBEngine::CreateBLOB(TkvBlockTransaction& txn) { return CreateHeader(txn, 0, {}, nullptr); }

// Just the name is stored. The outside file is not opened here, so a missing file shows up when
// the length or the bytes are asked for.
std::uint64_t TkvBaseBLOBEngine::CreateFileBLOB(TkvBlockTransaction& txn, std::string_view fileName) {
  return CreateHeader(txn, kFileBlobCount, fileName, nullptr);
}

// The other table and BLOB are not looked up; they are stored as given and resolved later through
// TkvBlobReferences.
std::uint64_t TkvBaseBLOBEngine::CreateBLOBLink(TkvBlockTransaction& txn, std::string_view tableName,
                                                std::uint64_t other) {
  return CreateHeader(txn, kBlobLinkCount, tableName, &other);
}

// The two special counts are tested before ReadOrdinaryHeader, which refuses negative counts. An
// unknown negative count therefore raises and is not taken for an ordinary BLOB.
TkvBlobKind TkvBaseBLOBEngine::KindOf(TkvBlockTransaction* txn, std::uint64_t number) {
  TkvBlobBlocks blocks(bm_, file_, txn, tableName_);
  const TkvBlobSegment segment = blocks.Header(number, false);
  const std::int32_t count = LoadI32(segment.data + kBhSegmentCount);
  if (count == kFileBlobCount) return TkvBlobKind::File;
  if (count == kBlobLinkCount) return TkvBlobKind::Link;
  ReadOrdinaryHeader(blocks, segment);
  return TkvBlobKind::Ordinary;
}

namespace {

// The short string at offset 20 of a file BLOB or link header, checked to
// lie inside the segment (with room for the link's number behind it).
std::string HeaderName(TkvBlobBlocks& blocks, const TkvBlobSegment& segment, std::size_t extra) {
  // The length byte comes from the file and is tested before the name is copied. In a segment of
  // 64 bytes, a link's name of 40 would need 20 + 1 + 40 + 8 = 69 bytes and raises.
  const auto length = std::to_integer<std::size_t>(segment.data[kBhName]);
  if (kBhName + 1 + length + extra > segment.length) blocks.RaiseBroken(segment.address, " The name passes its segment.");
  return std::string(reinterpret_cast<const char*>(segment.data + kBhName + 1), length);
}

}  // namespace

// For another kind of BLOB the answer is false and fileName is left untouched; a number that names
// no header is an error, not a false.
bool TkvBaseBLOBEngine::IsFileBLOB(TkvBlockTransaction* txn, std::uint64_t number, std::string& fileName) {
  TkvBlobBlocks blocks(bm_, file_, txn, tableName_);
  const TkvBlobSegment segment = blocks.Header(number, false);
  if (LoadI32(segment.data + kBhSegmentCount) != kFileBlobCount) return false;
  fileName = HeaderName(blocks, segment, 0);
  return true;
}

bool TkvBaseBLOBEngine::IsBLOBLink(TkvBlockTransaction* txn, std::uint64_t number, std::string& tableName,
                                   std::uint64_t& other) {
  TkvBlobBlocks blocks(bm_, file_, txn, tableName_);
  const TkvBlobSegment segment = blocks.Header(number, false);
  if (LoadI32(segment.data + kBhSegmentCount) != kBlobLinkCount) return false;
  tableName = HeaderName(blocks, segment, 8);
  // The number stands right behind the name, so its place depends on the name's length, and
  // WriteHeaderSegment must put it at the same offset.
  other = LoadU64(segment.data + kBhName + 1 + tableName.size());
  return true;
}

// Tests a number that may be stale or made up. Its offset must be one where a segment can start
// and its block must lie below the used blocks before that block is asked for; an EkvException
// raised on the way counts as not live.
bool TkvBaseBLOBEngine::IsLiveBLOB(TkvBlockTransaction* txn, std::uint64_t number) {
  try {
    TkvBlobBlocks blocks(bm_, file_, txn, tableName_);
    if (!blocks.IsSegmentStart(number)) return false;
    const std::byte* h = blocks.Header(false);
    if ((number >> file_.BlockShift()) >= LoadU32(h + kHdrUsedBlocks)) return false;
    blocks.Header(number, false);
    return true;
  } catch (const EkvException&) {
    return false;
  }
}

void TkvBaseBLOBEngine::DeleteBLOB(TkvBlockTransaction& txn, std::uint64_t number) {
  TkvChangeLevel level(bm_, txn);
  {
    TkvBlobBlocks blocks(bm_, file_, &txn, tableName_);
    const TkvBlobSegment segment = blocks.Header(number, true);
    // File BLOBs and links have negative counts and own nothing but the header segment. For an
    // ordinary BLOB the content goes first, because the header's fields are needed to find it.
    if (LoadI32(segment.data + kBhSegmentCount) >= 0) FreeContent(blocks, number, ReadOrdinaryHeader(blocks, segment));
    FreeSegment(blocks, number);
    ChangeBlobCount(blocks, -1);
  }
  level.Keep();
}

// Frees an ordinary BLOB that holds no bytes and answers false for one with content, a file BLOB
// or a link. Those false returns come before any change, so leaving without Keep loses nothing.
bool TkvBaseBLOBEngine::FreeEmptyBLOB(TkvBlockTransaction& txn, std::uint64_t number) {
  TkvChangeLevel level(bm_, txn);
  {
    TkvBlobBlocks blocks(bm_, file_, &txn, tableName_);
    const TkvBlobSegment segment = blocks.Header(number, false);
    if (LoadI32(segment.data + kBhSegmentCount) < 0) return false;
    const Header header = ReadOrdinaryHeader(blocks, segment);
    if (header.length != 0) return false;
    // The header is first read and is asked for as changeable just when the BLOB will really be
    // freed. FreeContent is still needed after it, as an empty BLOB may own a lookup segment.
    blocks.Header(number, true);
    FreeContent(blocks, number, header);
    FreeSegment(blocks, number);
    ChangeBlobCount(blocks, -1);
  }
  level.Keep();
  return true;
}

// An ordinary BLOB answers from its header. A link passes the question to the other table and a
// file BLOB to the outside file, and both need references: without it the call raises.
std::uint32_t TkvBaseBLOBEngine::GetBLOBLength(TkvBlockTransaction* txn, std::uint64_t number,
                                               TkvBlobReferences* references) {
  std::string name;
  std::uint64_t other = 0;
  std::int32_t count = 0;
  {
    TkvBlobBlocks blocks(bm_, file_, txn, tableName_);
    const TkvBlobSegment segment = blocks.Header(number, false);
    count = LoadI32(segment.data + kBhSegmentCount);
    if (count >= 0) return ReadOrdinaryHeader(blocks, segment).length;
    if (count == kBlobLinkCount) {
      name = HeaderName(blocks, segment, 8);
      other = LoadU64(segment.data + kBhName + 1 + name.size());
      if (references == nullptr) blocks.RaiseBroken(number, " A link cannot be followed here.");
    } else if (count == kFileBlobCount) {
      name = HeaderName(blocks, segment, 0);
    } else {
      blocks.RaiseBroken(number, " Unknown kind of BLOB " + std::to_string(count) + ".");
    }
  }
  // The blocks of this file are given back before the other table is read.
  if (count == kBlobLinkCount) return references->LinkLength(name, other);
  if (references == nullptr) RaiseResultError(result::FileBlobOpenFailed);
  std::unique_ptr<os::TkvFile> outside = references->OpenFileBlob(name);
  std::uint64_t size = 0;
  if (!outside->Size(size).ok()) RaiseResultError(result::FileBlobReadFailed);
  if (!outside->Close().ok()) RaiseResultError(result::FileBlobCloseFailed);
  // A file longer than the BLOB limit is reported as having the limit's length, which also keeps
  // the value within 32 bits.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, kMaxBlobLength));
}

// Sorts the kinds as GetBLOBLength does. The result may be less than out holds: an ordinary BLOB
// gives what lies between offset and its end, and 0 when offset is at or past the end.
std::size_t TkvBaseBLOBEngine::ReadBLOB(TkvBlockTransaction* txn, std::uint64_t number, std::uint32_t offset,
                                        std::span<std::byte> out, TkvBlobReferences* references) {
  std::string name;
  std::uint64_t other = 0;
  std::int32_t count = 0;
  {
    TkvBlobBlocks blocks(bm_, file_, txn, tableName_);
    const TkvBlobSegment segment = blocks.Header(number, false);
    count = LoadI32(segment.data + kBhSegmentCount);
    if (count >= 0) return ReadContent(blocks, number, ReadOrdinaryHeader(blocks, segment), offset, out);
    if (count == kBlobLinkCount) {
      name = HeaderName(blocks, segment, 8);
      other = LoadU64(segment.data + kBhName + 1 + name.size());
      if (references == nullptr) blocks.RaiseBroken(number, " A link cannot be followed here.");
    } else if (count == kFileBlobCount) {
      name = HeaderName(blocks, segment, 0);
    } else {
      blocks.RaiseBroken(number, " Unknown kind of BLOB " + std::to_string(count) + ".");
    }
  }
  if (count == kBlobLinkCount) return references->LinkRead(name, other, offset, out);
  if (references == nullptr) RaiseResultError(result::FileBlobOpenFailed);
  std::unique_ptr<os::TkvFile> outside = references->OpenFileBlob(name);
  const os::TkvIoStatus read = outside->Read(offset, out);
  if (!read.ok()) RaiseResultError(result::FileBlobReadFailed);
  if (!outside->Close().ok()) RaiseResultError(result::FileBlobCloseFailed);
  return read.bytes;
}

// Overwrites from offset and lengthens the BLOB where the data passes its end. All the checks come
// before WriteContent, which relies on them: an ordinary BLOB, an offset not past the end, a new
// length within the limit and at least one byte of data.
void TkvBaseBLOBEngine::WriteBLOB(TkvBlockTransaction& txn, std::uint64_t number, std::uint32_t offset,
                                  std::span<const std::byte> data) {
  TkvChangeLevel level(bm_, txn);
  {
    TkvBlobBlocks blocks(bm_, file_, &txn, tableName_);
    const TkvBlobSegment segment = blocks.Header(number, true);
    const std::int32_t count = LoadI32(segment.data + kBhSegmentCount);
    const std::uint32_t length = LoadU32(segment.data + kBhLength);
    // The end is computed in 64 bits: no count can wrap it below the limit.
    const std::uint64_t end = std::uint64_t{offset} + data.size();
    // Writing inside a BLOB does not shorten it: 30 bytes at offset 20 of a BLOB of 100 end at 50,
    // and the new length stays 100.
    const std::uint64_t newLength = std::max<std::uint64_t>(end, count >= 0 ? length : 0);
    if (newLength > kMaxBlobLength) RaiseServerError(115, {static_cast<long long>(newLength)});
    if (count < 0) RaiseServerError(54, {tableName_, HighHalf(number), LowHalf(number)});
    const Header header = ReadOrdinaryHeader(blocks, segment);
    // An offset equal to the length appends. One beyond it is refused, since the entries have no
    // way to stand for a gap.
    if (offset > header.length) {
      RaiseServerError(53, {tableName_, HighHalf(number), LowHalf(number), offset, header.length});
    }
    // WriteContent would make a content segment before looking at the data, so an empty write
    // stops here. Nothing has been changed yet, and Keep is not needed.
    if (data.empty()) return;
    WriteContent(blocks, number, offset, data, static_cast<std::uint32_t>(newLength));
  }
  level.Keep();
}

// Shortens an ordinary BLOB; a greater length is an error, and an equal one returns with nothing
// changed.
void TkvBaseBLOBEngine::TruncateBLOB(TkvBlockTransaction& txn, std::uint64_t number, std::uint32_t newLength) {
  TkvChangeLevel level(bm_, txn);
  {
    TkvBlobBlocks blocks(bm_, file_, &txn, tableName_);
    const TkvBlobSegment segment = blocks.Header(number, true);
    if (LoadI32(segment.data + kBhSegmentCount) < 0) RaiseServerError(54, {tableName_, HighHalf(number), LowHalf(number)});
    const Header header = ReadOrdinaryHeader(blocks, segment);
    if (newLength == header.length) return;
    if (newLength > header.length) {
      RaiseServerError(52, {tableName_, HighHalf(number), LowHalf(number), newLength, header.length});
    }
    // Zero is a case of its own because TruncateContent keeps at least one entry, while a header
    // of length zero must have a count of zero. The header segment stays, so the BLOB's number
    // remains valid.
    if (newLength == 0) {
      FreeContent(blocks, number, header);
      SetHeader(blocks, number, 0, 0, kNoSegment);
    } else {
      TruncateContent(blocks, number, newLength);
    }
  }
  level.Keep();
}

// Walks the chain by itself instead of using ReadLayout, so that damage is met entry by entry. The
// listing is returned whole at the end; a raised error discards the lines gathered so far.
std::string TkvBaseBLOBEngine::DumpBLOB(TkvBlockTransaction* txn, std::uint64_t number) {
  TkvBlobBlocks blocks(bm_, file_, txn, tableName_);
  std::string out = FormatText("Segment list for BLOB %d:%d \r\n", {HighHalf(number), LowHalf(number)});
  const TkvBlobSegment segment = blocks.Header(number, false);
  const std::int32_t count = LoadI32(segment.data + kBhSegmentCount);
  if (count == kBlobLinkCount) return out + "This is a BLOB link.\r\n";
  if (count == kFileBlobCount) return out + "This is a file BLOB.\r\n";
  const Header header = ReadOrdinaryHeader(blocks, segment);
  if (IsNoSegment(header.firstLookup)) return out + "BLOB has been truncated to length zero.\r\n";
  std::uint64_t lookup = header.firstLookup;
  std::uint32_t index = 0;
  std::uint32_t lookups = 0;
  while (!IsNoSegment(lookup) && index < static_cast<std::uint32_t>(header.count)) {
    // Empty lookup segments do not advance index, so the number of lookup segments needs a bound
    // of its own to end a loop.
    if (++lookups > static_cast<std::uint32_t>(header.count) + 1) blocks.RaiseBroken(lookup, " The lookup chain loops.");
    const TkvBlobSegment l = blocks.Owned(lookup, kMarkLookup, number, false);
    for (std::uint32_t slot = 0; slot < LookupSlots(l.length) && index < static_cast<std::uint32_t>(header.count);
         ++slot) {
      const std::byte* entry = l.data + kLkEntries + std::size_t{slot} * kLkEntrySize;
      if (IsEmptyLookupEntry(entry)) break;
      const std::uint64_t address = LoadU64(entry);
      // The listing names what it finds wrong in words of its own.
      const auto block = static_cast<std::uint32_t>(address >> file_.BlockShift());
      TkvBlockHandle raw = bm_.GetBlock(file_, block, txn, false);
      if (!HasSignature(raw.data(), kSigBlobBlock) || LoadU32(raw.data() + kBlkNumber) != block) {
        RaiseResultError(result::GeneralBlobError, FormatText("Invalid BLOB block signature, block: %d", {block}));
      }
      // An address is a block number above an offset. With blocks of 4096 bytes, 0x505C is block
      // 5, offset 92, the second place a segment can start (28 + 64).
      const std::uint32_t at = static_cast<std::uint32_t>(address & (file_.BlockSize() - 1));
      if (!blocks.IsSegmentStart(address) || raw.data()[at + kSegMark] != kMarkContent) {
        const char mark = blocks.IsSegmentStart(address) ? static_cast<char>(raw.data()[at + kSegMark]) : '?';
        RaiseResultError(result::GeneralBlobError,
                         FormatText("Invalid signature for content segment, offset: %d,%d, signature: %s",
                                    {HighHalf(address), LowHalf(address), std::string(1, mark)}));
      }
      out += FormatText("Segment %d, %d:%d, Len %d\r\n", {index, HighHalf(address), LowHalf(address), LoadU32(entry + 8)});
      ++index;
    }
    lookup = LoadU64(l.data + kLkNext);
  }
  return out;
}

std::string TkvBaseBLOBEngine::DumpFreeSegments(TkvBlockTransaction* txn, bool inMemory) {
  TkvBlobBlocks blocks(bm_, file_, txn, tableName_);
  return resources_->DumpFreeSegments(blocks, inMemory);
}

// ---- the newer generation ----------------------------------------------------------------

TkvBLOBEngine::TkvBLOBEngine(TkvBufferManager& bm, TkvFileRecord& file, std::string tableName,
                             std::shared_ptr<TkvBaseBLOBResourceMgr> resources)
    : TkvBaseBLOBEngine(bm, file, std::move(tableName), std::move(resources)) {}

// Walks the entries from the first, passing those that end before offset, and copies from the
// rest. With entries of 100, 100 and 50 bytes, reading 80 from offset 150 passes the first, takes
// 50 from the second at inside 50, and 30 from the third.
std::size_t TkvBLOBEngine::ReadContent(TkvBlobBlocks& blocks, std::uint64_t number, const Header& header,
                                       std::uint32_t offset, std::span<std::byte> out) {
  if (header.length <= offset) return 0;
  const std::size_t n = std::min<std::size_t>(out.size(), header.length - offset);
  const auto count = static_cast<std::uint32_t>(header.count);
  std::size_t copied = 0;
  std::uint64_t before = 0;  // content bytes of the entries passed
  std::uint32_t index = 0;
  std::uint32_t lookups = 0;
  std::uint64_t lookup = header.firstLookup;
  std::vector<std::byte> entries;
  // The content segments' blocks are held one at a time, so a long read
  // pins no more than one of them.
  TkvBlockHandle pin;
  std::unordered_set<std::uint64_t> visited;
  while (copied < n) {
    // The header's length promised n bytes, so a chain that ends early is damage and raises,
    // instead of giving a short read.
    if (IsNoSegment(lookup) || ++lookups > count + 1) {
      blocks.RaiseBroken(number, " The entries end before the BLOB's length.");
    }
    if (!visited.insert(lookup).second) blocks.RaiseBroken(lookup, " The lookup chain loops.");
    std::uint64_t next = 0;
    {
      // The entries are copied out, so the blocks of the content segments
      // can be given back as they are read.
      const TkvBlobSegment l = blocks.Owned(lookup, kMarkLookup, number, false);
      entries.assign(l.data + kLkEntries, l.data + kLkEntries + std::size_t{LookupSlots(l.length)} * kLkEntrySize);
      next = LoadU64(l.data + kLkNext);
    }
    for (std::size_t slot = 0; slot * kLkEntrySize < entries.size() && copied < n; ++slot) {
      if (index >= count) blocks.RaiseBroken(number, " The entries end before the BLOB's length.");
      const std::byte* entry = entries.data() + slot * kLkEntrySize;
      if (IsEmptyLookupEntry(entry)) blocks.RaiseBroken(lookup, " An entry is missing.");
      ++index;
      const std::uint32_t length = LoadU32(entry + 8);
      const std::uint64_t position = std::uint64_t{offset} + copied;
      // An entry ending exactly at the position has nothing to give and is passed without touching
      // its content segment.
      if (before + length <= position) {
        before += length;
        continue;
      }
      const auto inside = static_cast<std::uint32_t>(position - before);
      const TkvBlobSegment content = blocks.ReadOnce(LoadU64(entry), kMarkContent, number, pin);
      // The position lies inside the entry and the entry must lie inside its segment, so the copy
      // below cannot run past the segment's end.
      if (length > content.length - kCsData) blocks.RaiseBroken(content.address, " The entry's length passes its segment.");
      const std::size_t k = std::min<std::size_t>(n - copied, length - inside);
      std::memcpy(out.data() + copied, content.data + kCsData + inside, k);
      copied += k;
      before += length;
    }
    lookup = next;
  }
  return copied;
}

// Works in two steps: find the entry where offset falls, then fill entry after entry, adding
// content and lookup segments once the existing ones are used up. Throughout, lookup and slot name
// the current entry, index is its place in the whole BLOB, content is its segment or none, prior
// the content segment before it, and inside the byte to start at.
void TkvBLOBEngine::WriteContent(TkvBlobBlocks& blocks, std::uint64_t number, std::uint32_t offset,
                                 std::span<const std::byte> data, std::uint32_t newLength) {
  const std::uint32_t largest = blocks.LargestSegment();
  Header header = ReadOrdinaryHeader(blocks, blocks.Header(number, true));
  std::uint32_t count = static_cast<std::uint32_t>(header.count);
  if (IsNoSegment(header.firstLookup)) {
    const std::uint32_t wanted = LookupSizeFor(newLength, largest);
    // Half the wanted size is accepted for the first lookup segment; more can be chained on when
    // its slots run out.
    header.firstLookup = NewLookup(blocks, number, wanted / 2, wanted);
    SetHeader(blocks, number, header.length, header.count, header.firstLookup);
  }

  // The start: the first entry whose content reaches the offset.
  std::uint64_t lookup = header.firstLookup;
  // These starting values already fit an empty BLOB: slot 0 with no content, which makes the
  // second step create the first content segment.
  std::uint32_t slot = 0;
  std::uint32_t index = 0;
  std::uint32_t inside = 0;
  std::uint64_t content = kNoSegment;
  std::uint64_t prior = kNoSegment;
  std::uint32_t lookups = 1;
  std::unordered_set<std::uint64_t> visited{lookup};
  if (header.length > 0) {
    std::uint64_t before = 0;
    for (;;) {
      const TkvBlobSegment l = blocks.Owned(lookup, kMarkLookup, number, true);
      const std::uint32_t slots = LookupSlots(l.length);
      bool found = false;
      for (slot = 0; slot < slots; ++slot) {
        if (index >= count) blocks.RaiseBroken(number, " The entries end before the BLOB's length.");
        const std::byte* entry = l.data + kLkEntries + std::size_t{slot} * kLkEntrySize;
        if (IsEmptyLookupEntry(entry)) blocks.RaiseBroken(lookup, " An entry is missing.");
        const std::uint32_t length = LoadU32(entry + 8);
        // The comparison includes equality so that an append lands in the last entry and fills its
        // spare room first. With entries of 100 and 50 and offset 150, the second is chosen with
        // inside 50. At offset 100 the first is chosen; if its segment is full, nothing is copied
        // there and the loop moves on.
        if (before + length >= offset) {
          inside = static_cast<std::uint32_t>(offset - before);
          content = LoadU64(entry);
          found = true;
          break;
        }
        before += length;
        prior = LoadU64(entry);
        ++index;
      }
      if (found) break;
      lookup = LoadU64(l.data + kLkNext);
      if (IsNoSegment(lookup) || ++lookups > count + 1) {
        blocks.RaiseBroken(number, " The entries end before the BLOB's length.");
      }
      if (!visited.insert(lookup).second) blocks.RaiseBroken(lookup, " The lookup chain loops.");
    }
  }

  std::size_t done = 0;
  for (;;) {
    const std::size_t remaining = data.size() - done;
    if (IsNoSegment(content)) {
      const auto wanted = static_cast<std::uint32_t>(std::min<std::size_t>(largest, remaining));
      // One unit is enough as a minimum, because a small grant just means another round of the
      // loop for the rest of the data.
      const TkvBlobGrant grant = NewContent(blocks, number, kBlobSegmentUnit, wanted);
      std::byte* entry = Entry(blocks, lookup, slot, number);
      StoreU64(entry, grant.address);
      // The entry starts at length 0, which is what the common path below reads back before it
      // copies and raises the length.
      StoreU32(entry + 8, 0);
      ++count;
      // Content segments are also chained to each other, so the one before must point to the new
      // one. The first segment of a BLOB has none before it.
      if (!IsNoSegment(prior)) {
        TkvBlobSegment before = blocks.Owned(prior, kMarkContent, number, true);
        StoreU64(before.data + kCsNext, grant.address);
      }
      content = grant.address;
    }
    TkvBlobSegment segment = blocks.Owned(content, kMarkContent, number, true);
    std::byte* entry = Entry(blocks, lookup, slot, number);
    const std::uint32_t length = LoadU32(entry + 8);
    const std::uint32_t room = segment.length - static_cast<std::uint32_t>(kCsData);
    // Both tests are needed before the subtraction below: they make sure that inside is not
    // greater than room.
    if (length > room || inside > length) blocks.RaiseBroken(content, " The entry's length passes its segment.");
    const auto k = static_cast<std::uint32_t>(std::min<std::size_t>(remaining, room - inside));
    std::memcpy(segment.data + kCsData + inside, data.data() + done, k);
    // The length is raised but not lowered. Overwriting 30 bytes at inside 20 of an entry of 100
    // leaves it at 100.
    if (inside + k > length) StoreU32(entry + 8, inside + k);
    done += k;
    if (done == data.size()) break;

    // On to the next entry slot, or the next lookup segment.
    inside = 0;
    prior = content;
    ++index;
    const TkvBlobSegment l = blocks.Owned(lookup, kMarkLookup, number, true);
    if (slot + 1 < LookupSlots(l.length)) {
      ++slot;
    } else {
      const std::uint64_t next = LoadU64(l.data + kLkNext);
      if (!IsNoSegment(next)) {
        // A further lookup segment is accepted just when it has an entry still to come.
        // TruncateContent keeps to this by cutting the chain behind the last kept entry.
        if (index >= count || ++lookups > count + 1) blocks.RaiseBroken(next, " The lookup chain goes on past its entries.");
        if (!visited.insert(next).second) blocks.RaiseBroken(next, " The lookup chain loops.");
        lookup = next;
      } else {
        // The new lookup segment is sized for the bytes still to be written, not for the whole
        // BLOB, and here the full size is also the minimum.
        const std::uint32_t wanted = LookupSizeFor(data.size() - done, largest);
        const std::uint64_t added = NewLookup(blocks, number, wanted, wanted);
        TkvBlobSegment full = blocks.Owned(lookup, kMarkLookup, number, true);
        StoreU64(full.data + kLkNext, added);
        lookup = added;
        visited.insert(added);
      }
      slot = 0;
    }
    content = kNoSegment;
    // While old entries remain, their segments are overwritten in place. Past the last one,
    // content stays none and the next round adds a segment.
    if (index < count) {
      const std::byte* nextEntry = Entry(blocks, lookup, slot, number);
      if (IsEmptyLookupEntry(nextEntry)) blocks.RaiseBroken(lookup, " An entry is missing.");
      content = LoadU64(nextEntry);
    }
  }
  // The header gets the new count and length after the data and entries are in place; the count
  // was kept in a local variable until now.
  SetHeader(blocks, number, std::max(header.length, newLength), static_cast<std::int32_t>(count), header.firstLookup);
}

// Needs a new length above zero and below the present one, as TruncateBLOB makes sure. The lengths
// are known to add up to the header's length, so the search for the last kept entry ends inside
// the list.
void TkvBLOBEngine::TruncateContent(TkvBlobBlocks& blocks, std::uint64_t number, std::uint32_t newLength) {
  const Header header = ReadOrdinaryHeader(blocks, blocks.Header(number, true));
  const Layout layout = ReadLayout(blocks, number, header, true);
  std::uint64_t before = 0;
  std::size_t last = 0;
  while (before + layout.lengths[last] < newLength) before += layout.lengths[last++];
  // With entries of 100, 100 and 50, a new length of 150 keeps 50 bytes of the second. A new
  // length of 100 keeps the first whole and drops the second, so the last entry is not left empty.
  const auto kept = static_cast<std::uint32_t>(newLength - before);
  const std::uint64_t keptLookup = layout.lookups[layout.lookupOf[last]];
  StoreU32(Entry(blocks, keptLookup, layout.slotOf[last], number) + 8, kept);
  TkvBlobSegment content = blocks.Owned(layout.contents[last], kMarkContent, number, true);
  // The next segment is about to be freed, so the link to it must go. The kept segment retains its
  // full size, and a later append fills its spare room.
  StoreU64(content.data + kCsNext, kNoSegment);
  for (std::size_t i = last + 1; i < layout.contents.size(); ++i) {
    FreeSegment(blocks, layout.contents[i]);
    // Dropped entries in the kept lookup segment are cleared one by one. Those in later lookup
    // segments need no clearing, as these are freed whole below.
    if (layout.lookupOf[i] == layout.lookupOf[last]) {
      std::memset(Entry(blocks, keptLookup, layout.slotOf[i], number), 0, kLkEntrySize);
    }
  }
  // Lookup segments after the one holding the last kept entry are given back.
  TkvBlobSegment l = blocks.Owned(keptLookup, kMarkLookup, number, true);
  // Without this cut the chain would lead into freed segments, and WriteContent would refuse to
  // append at the end of the last slot.
  StoreU64(l.data + kLkNext, kNoSegment);
  for (std::size_t i = layout.lookupOf[last] + 1; i < layout.lookups.size(); ++i) FreeSegment(blocks, layout.lookups[i]);
  // The first lookup stays the same, since the lookup segment holding the last kept entry is
  // either the first or one after it.
  SetHeader(blocks, number, newLength, static_cast<std::int32_t>(last + 1), header.firstLookup);
}

// ---- copies ---------------------------------------------------------------------------------

std::uint64_t CopyBLOB(TkvBaseBLOBEngine& source, TkvBlockTransaction* sourceTxn, std::uint64_t number,
                       TkvBaseBLOBEngine& destination, TkvBlockTransaction& destinationTxn) {
  // Links and file BLOBs are copied as references, so the copy names the same table or file and no
  // content is read. An ordinary BLOB is copied in pieces, each appended at the copy's current
  // end.
  std::string name;
  std::uint64_t other = 0;
  if (source.IsBLOBLink(sourceTxn, number, name, other)) return destination.CreateBLOBLink(destinationTxn, name, other);
  if (source.IsFileBLOB(sourceTxn, number, name)) return destination.CreateFileBLOB(destinationTxn, name);
  // Null references will do from here on, because links and file BLOBs have already been dealt
  // with.
  const std::uint32_t length = source.GetBLOBLength(sourceTxn, number, nullptr);
  const std::uint64_t copy = destination.CreateBLOB(destinationTxn);
  // The buffer is no larger than the BLOB. For length 0 it is empty, the loop is skipped, and the
  // copy is a header alone.
  std::vector<std::byte> piece(std::min<std::uint32_t>(length, kBlobCopyPiece));
  for (std::uint32_t offset = 0; offset < length;) {
    const std::size_t want = std::min<std::size_t>(piece.size(), length - offset);
    const std::size_t got = source.ReadBLOB(sourceTxn, number, offset, std::span(piece).first(want), nullptr);
    // A short read raises, so the copy cannot silently end up shorter than its source. The BLOB
    // created above and the pieces written so far were already kept by their own change levels, so
    // undoing them is up to the owner of destinationTxn.
    if (got != want) RaiseServerError(51, {source.TableName(), HighHalf(number), LowHalf(number), std::string()});
    destination.WriteBLOB(destinationTxn, copy, offset, std::span<const std::byte>(piece).first(got));
    offset += static_cast<std::uint32_t>(got);
  }
  return copy;
}

// The file's version picks the resource manager, and the manager's own answer picks the engine, so
// the two cannot belong to different generations.
std::unique_ptr<TkvBaseBLOBEngine> MakeBLOBEngine(TkvBufferManager& bm, TkvFileRecord& file, std::string tableName) {
  std::shared_ptr<TkvBaseBLOBResourceMgr> resources = MakeBLOBResourceMgr(file.Version());
  if (resources->OlderGeneration()) {
    return std::make_unique<Tkv210BLOBEngine>(bm, file, std::move(tableName), std::move(resources));
  }
  return std::make_unique<TkvBLOBEngine>(bm, file, std::move(tableName), std::move(resources));
}

}  // namespace tabulon
