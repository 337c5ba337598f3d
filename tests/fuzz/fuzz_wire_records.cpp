// The fixed records arrive from the other side of a connection (replies to
// the remote engine, bookmarks from clients): every reader must take any
// bytes without reading past them, and what it reads must write back to
// bytes that read and write the same again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/api/wire_records.h"

namespace {

using Bytes = std::span<const std::byte>;

template <class Writer, class Record, class Read>
void RoundTrip(Bytes input, Read&& read) {
  const std::optional<Record> first = read(input);
  if (!first) return;
  std::vector<std::byte> once;
  Writer(once).Write(*first);
  const std::optional<Record> second = read(once);
  if (!second) std::abort();
  std::vector<std::byte> twice;
  Writer(twice).Write(*second);
  if (once != twice) std::abort();
}

template <class Entry, class Writer, class ReadList>
void ListRoundTrip(Bytes input, ReadList&& readList) {
  const auto list = readList(input);
  if (!list) {
    if (input.size() % Entry::kSize == 0) std::abort();
    return;
  }
  if (list->size() != input.size() / Entry::kSize) std::abort();
  std::vector<std::byte> once;
  Writer writer(once);
  for (const Entry& entry : *list) writer.Write(entry);
  if (once.size() != input.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon;
  const Bytes input(reinterpret_cast<const std::byte*>(data), size);
  RoundTrip<TkvAliasListWriter, TkvAliasListEntry>(input, ReadAliasListEntry);
  RoundTrip<TkvTableListWriter, TkvTableListEntry>(input, ReadTableListEntry);
  RoundTrip<TkvServerStatisticsWriter, TkvServerStatisticsRecord>(input, ReadServerStatistics);
  RoundTrip<TkvTransportStatisticsWriter, TkvTransportStatisticsRecord>(input, ReadTransportStatistics);
  RoundTrip<TkvRebuildStatusWriter, TkvRebuildStatusRecord>(input, ReadRebuildStatus);
  RoundTrip<TkvSystemTimeWriter, TkvSystemTimeRecord>(input, ReadSystemTime);
  RoundTrip<TkvGuidWriter, TkvGuidFields>(input, ReadGuid);
  ListRoundTrip<TkvAliasListEntry, TkvAliasListWriter>(input, ReadAliasList);
  ListRoundTrip<TkvTableListEntry, TkvTableListWriter>(input, ReadTableList);

  // A bookmark: a whole one writes back to exactly its bytes.
  if (const auto header = ReadBookmarkHeader(input)) {
    const Bytes key = BookmarkKey(input);
    if (BookmarkIsWhole(input)) {
      if (key.size() != header->keyLength) std::abort();
      std::vector<std::byte> again;
      TkvBookmarkWriter(again).Write(*header, key);
      // The reserved bytes are not kept, and a key not marked valid is
      // written as zeros; otherwise the bookmark comes back as it was.
      const bool zeroKey = std::ranges::all_of(key, [](std::byte b) { return b == std::byte{0}; });
      const bool plain = input[10] == std::byte{0} && input[11] == std::byte{0} && (header->keyValid || zeroKey) &&
                         (input[9] == std::byte{0} || input[9] == std::byte{1});
      if (plain && !std::ranges::equal(again, input)) std::abort();
      if (!BookmarkIsWhole(again)) std::abort();
    }
  }
  return 0;
}
