// TkvSqlLayoutCache: the layouts a prepared statement's base tables were
// opened with, kept between its executions.
//
// Every execution opens its tables again, and the engine answers each
// opening with the table's dictionary in its stream form. When the stream
// is byte for byte the one read at an earlier execution, the layout read
// then is copied instead of reading the stream again (which checks every
// field and index). Any change of the table's layout changes its stream, so
// a changed table is always read afresh.
//
// Not thread-safe: one per statement, used under the statement's use lock.
// It holds at most one entry per table name the statement opened.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "storage/data_dictionary.h"

namespace tabulon {

class TkvSqlLayoutCache {
 public:
  // The layout the stream describes for the table name: a copy of the kept
  // one when the stream is unchanged, else read from the stream and kept.
  // Raises as LoadDictionary does for a stream it cannot read (and keeps
  // nothing for it).
  TkvDataDictionary Layout(const std::string& name, std::span<const std::byte> stream);
  // Forgets every layout (the statement's text changed).
  void Clear() { entries_.clear(); }
  std::size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<std::byte> stream;
    TkvDataDictionary layout;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tabulon
