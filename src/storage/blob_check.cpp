/*
 * Checks the BLOB structures of one file and reports what it finds as text through a callback,
 * going on where it can instead of raising. AddBlock first turns each block's bytes into segment
 * records keyed by file address; Check then works on those records alone, following the deleted
 * chain and each header's lookup and content segments. The set of used segments is shared by all
 * headers, which reveals segments used twice and, at the end, those used by none. Call AddBlock
 * for the blocks before Check and NameBlob, and Notes after the last NameBlob, since each step
 * reads what the earlier ones collected.
 */
#include "storage/blob_check.h"

#include <unordered_set>

#include "storage/blob_blocks.h"
#include "storage/file_header.h"

namespace tabulon {

// The header fields are copied here, so the span is not needed afterwards. The largest segment is
// the block size less 48, rounded down to a multiple of 64: 4096 gives 4048 and then 4032.
TkvBlobChecker::TkvBlobChecker(std::string fileName, std::span<const std::byte> header, std::uint32_t blockSize,
                               std::uint32_t blockShift, Sink find)
    : file_(std::move(fileName)),
      blockShift_(blockShift),
      largest_(blockSize >= 64 ? (blockSize - 48) / 64 * 64 : 0),
      version_(LoadU32(header.data() + kHdrVersion)),
      blobCount_(LoadU32(header.data() + kHdrBlobCount)),
      firstDeleted_(LoadU64(header.data() + kHdrFirstDeletedSegment)),
      lastDeleted_(LoadU64(header.data() + kHdrLastDeletedSegment)),
      find_(std::move(find)) {}

void TkvBlobChecker::Report(std::string text) {
  ++reported_;
  find_(file_ + ": " + std::move(text));
}

// Both halves are written unsigned, whereas HighHalf and LowHalf are signed: the address
// 2147483676 reads 0:2147483676 here, but its low half is -2147483620 there.
std::string TkvBlobChecker::Name(std::uint64_t address) const {
  return std::to_string(static_cast<std::uint32_t>(address >> 32)) + ":" +
         std::to_string(static_cast<std::uint32_t>(address));
}

// Null stands both for an address where no segment was recorded and for a segment of another kind,
// so callers report the two alike.
const TkvBlobChecker::Segment* TkvBlobChecker::Find(std::uint64_t address, std::byte mark) const {
  auto it = segments_.find(address);
  if (it == segments_.end() || it->second.mark != mark) return nullptr;
  return &it->second;
}

// Walks the segments from the first start to the end of the area, each length leading to the next
// segment. The bytes must cover that whole area, as only the lengths inside it are checked.
void TkvBlobChecker::AddBlock(std::uint32_t block, std::span<const std::byte> bytes) {
  const std::uint32_t end = kBlobSegmentsStart + largest_;
  std::uint32_t offset = kBlobSegmentsStart;
  // Widened before the shift, so addresses past 4 GB do not wrap.
  const std::uint64_t base = std::uint64_t{block} << blockShift_;
  while (offset < end) {
    const std::byte* s = bytes.data() + offset;
    const std::uint32_t length = LoadU16(s + kSegLength);
    const std::uint64_t address = base + offset;
    if (length < kBlobSegmentUnit || length % kBlobSegmentUnit != 0 || offset + length > end) {
      Report("BLOB block " + std::to_string(block) + ": the segment at offset " + std::to_string(offset) +
             " has length " + std::to_string(length) + ", which does not tile the block");
      // Without a sound length the next segment cannot be found, so the rest of the block stays
      // unrecorded. Links into that part are later reported as naming no segment of the expected
      // kind.
      return;
    }
    Segment segment;
    segment.mark = s[kSegMark];
    segment.length = length;
    if (segment.mark == kMarkHeader) {
      segment.blobLength = LoadU32(s + kBhLength);
      segment.count = LoadI32(s + kBhSegmentCount);
      segment.link1 = LoadU64(s + kBhFirstLookup);
      const auto name = std::to_integer<std::uint32_t>(s[kBhName]);
      // The byte at kBhName is the length of the name that follows it; for kBlobLinkCount another
      // 8 bytes must fit behind the name. CheckHeader looks at nameFits for these two counts only.
      if (segment.count == kFileBlobCount) segment.nameFits = kBhName + 1 + name <= length;
      if (segment.count == kBlobLinkCount) segment.nameFits = kBhName + 1 + name + 8 <= length;
      headers_.insert(address);
    } else if (segment.mark == kMarkLookup) {
      segment.link1 = LoadU64(s + kLkOwner);
      segment.link2 = LoadU64(s + kLkNext);
      bool ended = false;
      for (std::uint32_t slot = 0; slot < (length - kLkEntries) / kLkEntrySize; ++slot) {
        const std::byte* entry = s + kLkEntries + std::size_t{slot} * kLkEntrySize;
        if (IsEmptyLookupEntry(entry)) {
          ended = true;
        } else if (ended) {
          // An entry behind an empty slot is flagged but not kept, so it is also missing when
          // CheckHeader compares the number of entries with the header's count.
          segment.entryGap = true;
        } else {
          segment.entries.emplace_back(LoadU64(entry), LoadU32(entry + 8));
        }
      }
    } else if (segment.mark == kMarkContent) {
      segment.link1 = LoadU64(s + kCsOwner);
      segment.link2 = LoadU64(s + kCsNext);
    } else if (segment.mark == kMarkDeleted) {
      segment.link1 = LoadU64(s + kDsNext);
      segment.link2 = LoadU64(s + kDsPrior);
      for (std::uint32_t i = kDsZero; i < length; ++i) {
        if (s[i] != std::byte{0}) {
          Report("deleted segment " + Name(address) + " holds bytes other than zero");
          break;
        }
      }
    } else {
      Report("BLOB block " + std::to_string(block) + ": the segment at offset " + std::to_string(offset) +
             " has the mark " + std::to_string(std::to_integer<unsigned>(segment.mark)) + ", none of H, L, C, D");
      return;
    }
    segments_.emplace(address, std::move(segment));
    offset += length;
  }
}

// Follows the forward links and compares each back link with the segment just left. A wrong back
// link is reported and the walk goes on, but a wrong segment or a loop ends the whole check: with
// the chain known only in part, the scan for segments off the chain would report false ones.
void TkvBlobChecker::CheckChain() {
  std::unordered_set<std::uint64_t> seen;
  std::uint64_t prior = kNoSegment;
  std::uint64_t address = firstDeleted_;
  while (!IsNoSegment(address)) {
    const Segment* segment = Find(address, kMarkDeleted);
    if (segment == nullptr) {
      Report("deleted chain: " + Name(address) + " is not a deleted segment");
      return;
    }
    if (!seen.insert(address).second) {
      Report("deleted chain loops back to " + Name(address));
      return;
    }
    // Both sides are first compared as "none or not", so any value that IsNoSegment accepts counts
    // as none. The first segment must link back to none.
    if (IsNoSegment(segment->link2) != IsNoSegment(prior) || (!IsNoSegment(prior) && segment->link2 != prior)) {
      Report("deleted chain: " + Name(address) + " links back to " +
             (IsNoSegment(segment->link2) ? std::string("none") : Name(segment->link2)) + " instead of " +
             (IsNoSegment(prior) ? std::string("none") : Name(prior)));
    }
    prior = address;
    address = segment->link1;
  }
  if (IsNoSegment(prior) != IsNoSegment(lastDeleted_) || (!IsNoSegment(prior) && prior != lastDeleted_)) {
    Report("deleted chain ends at " + (IsNoSegment(prior) ? std::string("none") : Name(prior)) +
           ", the header's last deleted segment is " +
           (IsNoSegment(lastDeleted_) ? std::string("none") : Name(lastDeleted_)));
  }
  for (const auto& [at, segment] : segments_) {
    if (segment.mark == kMarkDeleted && seen.count(at) == 0) Report("deleted segment " + Name(at) + " is not on the deleted chain");
  }
}

// Gathers the entries of the whole lookup chain first, then compares them with the content
// segments. A break in the chain returns early, since counts and sums over part of the entries
// would only add misleading reports.
void TkvBlobChecker::CheckHeader(std::uint64_t number, const Segment& header) {
  const std::string blob = "BLOB " + Name(number);
  // For these two kinds the count is a marker, not a number of entries, so no lookup chain is
  // followed.
  if (header.count == kFileBlobCount || header.count == kBlobLinkCount) {
    if (!header.nameFits) Report(blob + ": the name passes its header segment");
    return;
  }
  if (header.count < 0) {
    Report(blob + ": segment count " + std::to_string(header.count) + " names no kind of BLOB");
    return;
  }
  const auto count = static_cast<std::uint32_t>(header.count);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
  std::unordered_set<std::uint64_t> lookups;
  std::uint64_t lookup = header.link1;
  while (!IsNoSegment(lookup)) {
    // Bounds the walk on a damaged chain. One segment more than the count is let through: with a
    // count of 0, one lookup segment passes and a second is reported.
    if (lookups.size() > count) {
      Report(blob + ": its lookup chain has more segments than its " + std::to_string(count) + " entries need");
      return;
    }
    const Segment* l = Find(lookup, kMarkLookup);
    if (l == nullptr) {
      Report(blob + ": lookup " + Name(lookup) + " is not a lookup segment");
      return;
    }
    if (!lookups.insert(lookup).second) {
      Report(blob + ": its lookup chain loops back to " + Name(lookup));
      return;
    }
    if (l->link1 != number) Report(blob + ": lookup " + Name(lookup) + " belongs to BLOB " + Name(l->link1));
    if (l->entryGap) Report(blob + ": lookup " + Name(lookup) + " has an entry after an empty one");
    // The set spans all BLOBs, so a segment shared by two headers is reported at the second one.
    if (!used_.insert(lookup).second) Report(blob + ": lookup " + Name(lookup) + " is used twice");
    entries.insert(entries.end(), l->entries.begin(), l->entries.end());
    // Only the last lookup segment may have empty slots.
    if (entries.size() < count && !IsNoSegment(l->link2) &&
        l->entries.size() < (l->length - kLkEntries) / kLkEntrySize) {
      Report(blob + ": lookup " + Name(lookup) + " has empty slots before the last lookup segment");
    }
    lookup = l->link2;
  }
  if (entries.size() != count) {
    Report(blob + ": its lookup holds " + std::to_string(entries.size()) + " entries, its header counts " +
           std::to_string(count));
  }
  if (count == 0 && header.blobLength != 0) Report(blob + ": length " + std::to_string(header.blobLength) + " without content");
  // The bytes a content segment of the largest size can hold. Up to kOlderBlobVersion, each entry
  // but the last must hold exactly this many.
  const std::uint32_t share = largest_ - static_cast<std::uint32_t>(kCsData);
  const bool older = version_ <= kOlderBlobVersion;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto [address, length] = entries[i];
    // Added before the segment is looked up, so a missing content segment does not also show up as
    // a wrong total. The 64-bit sum keeps 32-bit lengths from wrapping.
    sum += length;
    const Segment* c = Find(address, kMarkContent);
    if (c == nullptr) {
      Report(blob + ": entry " + std::to_string(i) + " names " + Name(address) + ", not a content segment");
      continue;
    }
    if (c->link1 != number) Report(blob + ": content " + Name(address) + " belongs to BLOB " + Name(c->link1));
    if (!used_.insert(address).second) Report(blob + ": content " + Name(address) + " is used twice");
    if (length > c->length - kCsData) {
      Report(blob + ": entry " + std::to_string(i) + " holds " + std::to_string(length) + " bytes, its segment " +
             std::to_string(c->length - kCsData));
    }
    if (length == 0) Report(blob + ": entry " + std::to_string(i) + " holds no bytes");
    if (older && i + 1 < entries.size() && length != share) {
      Report(blob + ": entry " + std::to_string(i) + " holds " + std::to_string(length) +
             " bytes, not the full share of " + std::to_string(share));
    }
    // The content links must repeat the order of the lookup entries: for entries A, B and C, A
    // links to B, B to C, and C to none.
    const std::uint64_t next = i + 1 < entries.size() ? entries[i + 1].first : kNoSegment;
    if (IsNoSegment(next) ? !IsNoSegment(c->link2) : c->link2 != next) {
      Report(blob + ": content " + Name(address) + " links on to " +
             (IsNoSegment(c->link2) ? std::string("none") : Name(c->link2)) + ", not to its next entry");
    }
  }
  if (sum != header.blobLength) {
    Report(blob + ": its entries hold " + std::to_string(sum) + " bytes, its header says " +
           std::to_string(header.blobLength));
  }
}

// The headers must come before the scan for unused segments, because CheckHeader fills used_.
// Where it returned early, the segments it did not reach are reported here too. Nothing clears
// used_, so a second call would report the segments of intact BLOBs as used twice.
void TkvBlobChecker::Check() {
  CheckChain();
  for (std::uint64_t number : headers_) CheckHeader(number, segments_.at(number));
  for (const auto& [at, segment] : segments_) {
    if ((segment.mark == kMarkLookup || segment.mark == kMarkContent) && used_.count(at) == 0) {
      Report(std::string(SegmentKindName(segment.mark)) + " segment " + Name(at) + " of BLOB " + Name(segment.link1) +
             " belongs to no BLOB that uses it");
    }
  }
  if (blobCount_ != headers_.size()) {
    Report("holds " + std::to_string(headers_.size()) + " BLOB headers, the file header counts " +
           std::to_string(blobCount_));
  }
}

// Records that something refers to this BLOB, or reports a number that is no recorded header;
// where describes the referrer and opens the message. Naming one BLOB several times is not
// reported.
void TkvBlobChecker::NameBlob(std::uint64_t number, const std::string& where) {
  if (headers_.count(number) == 0) {
    const auto it = segments_.find(number);
    Report(where + " names BLOB " + Name(number) + ", which is " +
           (it == segments_.end() ? std::string("no segment") : std::string("a ") + SegmentKindName(it->second.mark) + " segment") +
           ", not a live BLOB header");
    return;
  }
  named_.insert(number);
}

// Unnamed BLOBs are returned as notes and do not pass through Report, so they do not raise the
// count of reported problems.
std::vector<std::string> TkvBlobChecker::Notes() const {
  std::vector<std::string> notes;
  for (std::uint64_t number : headers_) {
    if (named_.count(number) == 0) notes.push_back("note: BLOB " + Name(number) + " is named by no record");
  }
  return notes;
}

}  // namespace tabulon
