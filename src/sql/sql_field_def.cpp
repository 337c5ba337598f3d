/*
 * Collects column definitions under names made unique without regard to case, then turns them into
 * a table layout. Layout first adds up the record's size to choose the block, since the dictionary
 * is built with that size before any field is added.
 */
#include "sql/sql_field_def.h"

#include "sql/sql_errors.h"
#include "sql/sql_value.h"
#include "storage/field_type.h"

namespace tabulon {

std::size_t TkvSqlFieldDefList::Add(TkvSqlFieldDef def) {
  if (def.name.empty()) def.name = "$$UNNAMED";
  if (def.name.size() > static_cast<std::size_t>(kMaxNameLength)) def.name.resize(static_cast<std::size_t>(kMaxNameLength));
  auto used = [&](const std::string& name) { return used_.count(UpperText(name)) != 0; };
  if (used(def.name)) {
    const std::string base = def.name;
    for (int n = 1;; ++n) {
      std::string suffix = std::to_string(n);
      // The base gives up room for the digits: a 31-character name keeps 30 characters before "1"
      // and 29 before "10".
      std::string candidate = base.substr(0, static_cast<std::size_t>(kMaxNameLength) - suffix.size()) + suffix;
      if (!used(candidate)) {
        def.name = std::move(candidate);
        break;
      }
    }
  }
  used_.insert(UpperText(def.name));
  defs_.push_back(std::move(def));
  return defs_.size() - 1;
}

TkvDataDictionary TkvSqlFieldDefList::Layout(const std::string& tableName) const {
  std::int64_t length = 8;
  for (const TkvSqlFieldDef& d : defs_) {
    const TkvFieldUnits normal = NormaliseFieldUnits(d.type, d.units, d.decimals);
    length += FieldLengthFor(d.type, normal.units).value_or(0);
  }
  // One NULL bit per column, rounded up to bytes: 9 columns take (9 + 7) / 8 = 2.
  length += static_cast<std::int64_t>(defs_.size() + 7) / 8;
  std::int32_t block = 4096;
  while (block < 65536 && length > block - kBlockOverhead) block *= 2;
  if (length > block - kBlockOverhead) RaiseSqlError(kSqlTextTooWide);
  TkvDataDictionary layout(block);
  layout.SetTableName(tableName);
  for (const TkvSqlFieldDef& d : defs_) layout.AddFieldDesc(d.name, "", d.type, d.units, d.decimals, false);
  return layout;
}

}  // namespace tabulon
