/*
 * Hands out copies of table layouts and parses a stream again only when its bytes differ from the
 * kept ones.
 */
#include "sql/sql_layout_cache.h"

#include <algorithm>

#include "storage/dictionary_stream.h"

namespace tabulon {

TkvDataDictionary TkvSqlLayoutCache::Layout(const std::string& name, std::span<const std::byte> stream) {
  const auto found = entries_.find(name);
  if (found != entries_.end() && std::ranges::equal(found->second.stream, stream)) return found->second.layout;
  TkvDataDictionary layout;
  LoadDictionary(layout, stream);
  // Stored only after LoadDictionary returns, so a stream that raises leaves the earlier entry
  // untouched.
  Entry& entry = entries_[name];
  entry.stream.assign(stream.begin(), stream.end());
  entry.layout = layout;
  return layout;
}

}  // namespace tabulon
