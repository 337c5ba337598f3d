// The older generation of BLOB content: content segment k (from 0) holds
// the BLOB's bytes from k * C to (k + 1) * C - 1, C being the largest
// segment less 20, so every content segment but the last is of the largest
// size and full, and the last is sized to what it holds.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/exceptions.h"
#include "storage/blob_engine.h"
#include "storage/table_file.h"

namespace tabulon {

Tkv210BLOBEngine::Tkv210BLOBEngine(TkvBufferManager& bm, TkvFileRecord& file, std::string tableName,
                                   std::shared_ptr<TkvBaseBLOBResourceMgr> resources)
    : TkvBaseBLOBEngine(bm, file, std::move(tableName), std::move(resources)) {}

// The division drops what is left of the block after the last whole segment unit, and the
// segment's own header then comes off. Reads, writes and truncation all divide by this value to
// find a byte, so it must stay the same for the life of a file.
std::uint32_t Tkv210BLOBEngine::SegmentShare() const {
  return (file_.BlockSize() - kBlobSegmentsStart) / kBlobSegmentUnit * kBlobSegmentUnit -
         static_cast<std::uint32_t>(kCsData);
}

// Walks the lookup chain from its head, since a lookup's capacity is known only once it is read;
// lookups that end before the wanted entry are passed over by the inner loop. Answers 0 at or past
// the end, and otherwise fills all n bytes or raises, so a short count means only that the BLOB
// ended.
std::size_t Tkv210BLOBEngine::ReadContent(TkvBlobBlocks& blocks, std::uint64_t number, const Header& header,
                                          std::uint32_t offset, std::span<std::byte> out) {
  if (header.length <= offset) return 0;
  const std::size_t n = std::min<std::size_t>(out.size(), header.length - offset);
  const std::uint32_t share = SegmentShare();
  const auto count = static_cast<std::uint32_t>(header.count);
  // The first segment and the place in it follow from the offset alone.
  std::uint32_t index = offset / share;
  // With a share of 1000, offset 2500 gives index 2 and inside 500.
  std::uint32_t inside = offset % share;
  if (index >= count) blocks.RaiseBroken(number, " The entries end before the BLOB's length.");
  std::uint64_t lookup = header.firstLookup;
  std::uint32_t first = 0;  // index of the lookup's first entry
  std::uint32_t lookups = 0;
  std::vector<std::byte> entries;
  // The content segments' blocks are held one at a time, so a long read
  // pins no more than one of them.
  TkvBlockHandle pin;
  std::size_t copied = 0;
  std::unordered_set<std::uint64_t> visited;
  while (copied < n) {
    // Each lookup passed counts against the header's entry count, so a damaged chain ends in an
    // error even where it never revisits a segment.
    if (IsNoSegment(lookup) || ++lookups > count + 1) {
      blocks.RaiseBroken(number, " The entries end before the BLOB's length.");
    }
    if (!visited.insert(lookup).second) blocks.RaiseBroken(lookup, " The lookup chain loops.");
    std::uint64_t next = 0;
    std::uint32_t slots = 0;
    {
      const TkvBlobSegment l = blocks.Owned(lookup, kMarkLookup, number, false);
      slots = LookupSlots(l.length);
      // The entries are copied out because the lookup segment is let go at the end of this scope,
      // before the content segments are read.
      entries.assign(l.data + kLkEntries, l.data + kLkEntries + std::size_t{slots} * kLkEntrySize);
      next = LoadU64(l.data + kLkNext);
    }
    for (; index < first + slots && copied < n; ++index) {
      if (index >= count) blocks.RaiseBroken(number, " The entries end before the BLOB's length.");
      const std::byte* entry = entries.data() + std::size_t{index - first} * kLkEntrySize;
      const std::uint32_t length = LoadU32(entry + 8);
      const bool last = index + 1 == count;
      // Finding a byte by division works only if every entry before the last holds exactly one
      // share. The last may hold less, but must reach past inside, or length - inside below would
      // wrap around.
      if ((!last && length != share) || length > share || inside >= length) {
        blocks.RaiseBroken(lookup, " A content entry does not hold its share.");
      }
      const TkvBlobSegment content = blocks.ReadOnce(LoadU64(entry), kMarkContent, number, pin);
      if (length > content.length - kCsData) blocks.RaiseBroken(content.address, " The entry's length passes its segment.");
      const std::size_t k = std::min<std::size_t>(n - copied, length - inside);
      std::memcpy(out.data() + copied, content.data + kCsData + inside, k);
      copied += k;
      // Only the first segment is entered part-way; the following ones are read from their first
      // byte.
      inside = 0;
    }
    first += slots;
    lookup = next;
  }
  return copied;
}

// Replaces the whole lookup chain while the content segments stay where they are. Needs entries to
// be at least 1, because the header is pointed at the first new lookup, and at least the present
// count, or the copying runs out of slots and raises. Length and count are left as they were; the
// caller raises them once the new content is in place.
void Tkv210BLOBEngine::RebuildLookup(TkvBlobBlocks& blocks, std::uint64_t number, std::uint32_t entries) {
  const Header header = ReadOrdinaryHeader(blocks, blocks.Header(number, true));
  const Layout old = ReadLayout(blocks, number, header, false);
  const std::uint32_t largest = blocks.LargestSegment();
  const std::uint32_t perSegment = LookupSlots(largest);
  std::vector<std::uint64_t> added;
  for (std::uint32_t left = entries; left > 0;) {
    const std::uint32_t here = std::min(left, perSegment);
    // With 100 slots in a largest segment, 250 entries give two full lookups and one sized for 50,
    // rounded up to a whole segment.
    const std::uint32_t size = here == perSegment ? largest : RoundUpToSegment(std::uint64_t{here} * kLkEntrySize + kLkEntries);
    added.push_back(NewLookup(blocks, number, size, size));
    left -= here;
  }
  for (std::size_t i = 0; i + 1 < added.size(); ++i) {
    StoreU64(blocks.Owned(added[i], kMarkLookup, number, true).data + kLkNext, added[i + 1]);
  }
  // The old entries in order, each lookup segment filled to its capacity.
  std::size_t target = 0;
  std::uint32_t slot = 0;
  for (std::size_t i = 0; i < old.contents.size(); ++i) {
    // The capacity comes from the segment's actual length, the same rule by which ReadContent and
    // WriteContent count slots, so an entry's index alone tells its place.
    while (slot >= LookupSlots(blocks.Owned(added[target], kMarkLookup, number, true).length)) {
      ++target;
      slot = 0;
      if (target >= added.size()) RaiseInternalError("a rebuilt BLOB lookup is too small");
    }
    std::byte* entry = Entry(blocks, added[target], slot++, number);
    StoreU64(entry, old.contents[i]);
    StoreU32(entry + 8, old.lengths[i]);
  }
  for (std::uint64_t lookup : old.lookups) FreeSegment(blocks, lookup);
  SetHeader(blocks, number, header.length, header.count, added.front());
}

// Overwrites, extends the last segment and appends new ones, one share per round. The offset may
// not pass the current length: a later start would leave a gap that no entry describes.
void Tkv210BLOBEngine::WriteContent(TkvBlobBlocks& blocks, std::uint64_t number, std::uint32_t offset,
                                    std::span<const std::byte> data, std::uint32_t newLength) {
  const std::uint32_t share = SegmentShare();
  Header header = ReadOrdinaryHeader(blocks, blocks.Header(number, true));
  if (newLength > header.length) {
    // The lookup is given room for the final size before any content is written. With a share of
    // 1000, a new length of 2500 needs (2500 + 999) / 1000 = 3 entries. The header is read again
    // afterwards because its first lookup has changed.
    RebuildLookup(blocks, number, std::max<std::uint32_t>(1, (newLength + share - 1) / share));
    header = ReadOrdinaryHeader(blocks, blocks.Header(number, true));
  }
  Layout layout = ReadLayout(blocks, number, header, false);
  auto count = static_cast<std::uint32_t>(header.count);
  // Where entry k lives: lookup segments filled in order to their capacity.
  const auto place = [&](std::uint32_t k, std::uint64_t& lookup, std::uint32_t& slot) {
    std::uint64_t at = header.firstLookup;
    std::uint32_t first = 0;
    std::unordered_set<std::uint64_t> visited;
    for (std::uint32_t hops = 0;; ++hops) {
      if (IsNoSegment(at) || hops > k + 1) blocks.RaiseBroken(number, " The lookup has no room for the entry.");
      if (!visited.insert(at).second) blocks.RaiseBroken(at, " The lookup chain loops.");
      const TkvBlobSegment l = blocks.Owned(at, kMarkLookup, number, true);
      const std::uint32_t slots = LookupSlots(l.length);
      if (k < first + slots) {
        lookup = at;
        slot = k - first;
        return;
      }
      first += slots;
      at = LoadU64(l.data + kLkNext);
    }
  };
  std::uint64_t position = offset;
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t remaining = data.size() - done;
    const auto k = static_cast<std::uint32_t>(position / share);
    const auto inside = static_cast<std::uint32_t>(position % share);
    std::uint64_t lookup = 0;
    std::uint32_t slot = 0;
    place(k, lookup, slot);
    std::uint32_t written = 0;
    if (k < count) {
      std::uint64_t address = layout.contents[k];
      TkvBlobSegment segment = blocks.Owned(address, kMarkContent, number, true);
      const std::uint32_t length = layout.lengths[k];
      const std::uint32_t room = segment.length - static_cast<std::uint32_t>(kCsData);
      const auto needed = static_cast<std::uint32_t>(std::min<std::uint64_t>(share, inside + remaining));
      // inside equal to length is allowed and appends directly behind the held bytes; anything
      // greater would leave a hole. A segment before the last must already be full.
      if (length > room || length > share || inside > length || (k + 1 != count && length != share)) {
        blocks.RaiseBroken(address, " A content entry does not hold its share.");
      }
      if (room < needed) {
        if (k + 1 != count) blocks.RaiseBroken(address, " A content segment before the last is not full-sized.");
        // The last segment moves into one large enough for what comes.
        const std::uint32_t size =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(share, std::uint64_t{length} + remaining)) +
            static_cast<std::uint32_t>(kCsData);
        const TkvBlobGrant grant = NewContent(blocks, number, size, size);
        TkvBlobSegment moved = blocks.Owned(grant.address, kMarkContent, number, true);
        segment = blocks.Owned(address, kMarkContent, number, true);
        // The held bytes must be copied before the old segment is freed. Being the last one, it
        // has no successor whose link would have to be carried over.
        std::memcpy(moved.data + kCsData, segment.data + kCsData, length);
        FreeSegment(blocks, address);
        // The address stands in two places, the previous segment's next link and the lookup entry,
        // and both must follow the move.
        if (k > 0) StoreU64(blocks.Owned(layout.contents[k - 1], kMarkContent, number, true).data + kCsNext, grant.address);
        StoreU64(Entry(blocks, lookup, slot, number), grant.address);
        layout.contents[k] = grant.address;
        address = grant.address;
        segment = moved;
      }
      const std::uint32_t fits = std::min(segment.length - static_cast<std::uint32_t>(kCsData), share) - inside;
      written = static_cast<std::uint32_t>(std::min<std::size_t>(remaining, fits));
      std::memcpy(segment.data + kCsData + inside, data.data() + done, written);
      // Overwriting in the middle must not shorten the entry: length 800 with 200 bytes written at
      // 100 stays 800.
      const std::uint32_t grown = std::max(length, inside + written);
      StoreU32(Entry(blocks, lookup, slot, number) + 8, grown);
      layout.lengths[k] = grown;
    } else {
      // Reached only when the content so far ends exactly on a share boundary, so k equals count
      // and inside is 0: the data starts at the segment's first byte and the new layout items land
      // at index k.
      const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(remaining, share)) +
                        static_cast<std::uint32_t>(kCsData);
      const TkvBlobGrant grant = NewContent(blocks, number, size, size);
      TkvBlobSegment segment = blocks.Owned(grant.address, kMarkContent, number, true);
      written = static_cast<std::uint32_t>(std::min<std::size_t>(remaining, share));
      std::memcpy(segment.data + kCsData, data.data() + done, written);
      std::byte* entry = Entry(blocks, lookup, slot, number);
      StoreU64(entry, grant.address);
      StoreU32(entry + 8, written);
      if (k > 0) StoreU64(blocks.Owned(layout.contents[k - 1], kMarkContent, number, true).data + kCsNext, grant.address);
      layout.contents.push_back(grant.address);
      layout.lengths.push_back(written);
      ++count;
    }
    position += written;
    done += written;
  }
  // A write within the BLOB keeps the old length; one that grows it sets the new length together
  // with the raised count.
  SetHeader(blocks, number, std::max(header.length, newLength), static_cast<std::int32_t>(count), header.firstLookup);
}

// Needs newLength to be at least 1, as last is keep - 1, and at most the current length, so that
// contents[last] exists. The layout is read with its contents checked before the first change.
void Tkv210BLOBEngine::TruncateContent(TkvBlobBlocks& blocks, std::uint64_t number, std::uint32_t newLength) {
  const std::uint32_t share = SegmentShare();
  const Header header = ReadOrdinaryHeader(blocks, blocks.Header(number, true));
  const Layout layout = ReadLayout(blocks, number, header, true);
  const std::uint32_t keep = (newLength + share - 1) / share;
  const std::uint32_t last = keep - 1;
  // With a share of 1000, newLength 2500 keeps 3 segments, the last with 500 bytes; newLength 2000
  // keeps 2, the last with a full 1000.
  const std::uint32_t kept = newLength - last * share;
  // The last kept segment is replaced by one of exactly what it keeps.
  const std::uint32_t size = kept + static_cast<std::uint32_t>(kCsData);
  const TkvBlobGrant grant = NewContent(blocks, number, size, size);
  {
    TkvBlobSegment fresh = blocks.Owned(grant.address, kMarkContent, number, true);
    const TkvBlobSegment old = blocks.Owned(layout.contents[last], kMarkContent, number, true);
    std::memcpy(fresh.data + kCsData, old.data + kCsData, kept);
  }
  const std::uint64_t keptLookup = layout.lookups[layout.lookupOf[last]];
  std::byte* entry = Entry(blocks, keptLookup, layout.slotOf[last], number);
  StoreU64(entry, grant.address);
  StoreU32(entry + 8, kept);
  // The replacement starts with no next link, so linking it behind its predecessor also cuts the
  // freed segments off the content chain.
  if (last > 0) StoreU64(blocks.Owned(layout.contents[last - 1], kMarkContent, number, true).data + kCsNext, grant.address);
  FreeSegment(blocks, layout.contents[last]);
  for (std::size_t i = last + 1; i < layout.contents.size(); ++i) {
    FreeSegment(blocks, layout.contents[i]);
    // Only entries sharing the kept lookup need clearing; the others vanish with their lookup
    // segments below.
    if (layout.lookupOf[i] == layout.lookupOf[last]) {
      std::memset(Entry(blocks, keptLookup, layout.slotOf[i], number), 0, kLkEntrySize);
    }
  }
  // Lookup segments left without entries are given back.
  StoreU64(blocks.Owned(keptLookup, kMarkLookup, number, true).data + kLkNext, kNoSegment);
  for (std::size_t i = layout.lookupOf[last] + 1; i < layout.lookups.size(); ++i) FreeSegment(blocks, layout.lookups[i]);
  SetHeader(blocks, number, newLength, static_cast<std::int32_t>(keep), header.firstLookup);
}

}  // namespace tabulon
