// TkvSqlFieldDefList: the columns of a result or intermediate table (name,
// field type, units, decimals) and the layout made from them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/data_dictionary.h"

namespace tabulon {

struct TkvSqlFieldDef {
  std::string name;
  TkvFieldType type = kvtInt32;
  std::int32_t units = 0;
  std::int32_t decimals = 0;
};

class TkvSqlFieldDefList {
 public:
  // Adds a column; a name used before (without regard to case) gets a
  // number appended, a name over 31 characters is cut. Answers its index.
  std::size_t Add(TkvSqlFieldDef def);
  const std::vector<TkvSqlFieldDef>& Defs() const { return defs_; }
  std::size_t Count() const { return defs_.size(); }
  // The layout of a table with these columns and no index: file 0 with a
  // block size large enough for the record (raises "The result row is too
  // long" past the largest block).
  TkvDataDictionary Layout(const std::string& tableName) const;

 private:
  std::vector<TkvSqlFieldDef> defs_;
  std::unordered_set<std::string> used_;  // names in upper case
};

}  // namespace tabulon
