// TKVFieldCopier: copies one field of a source layout into a field of a
// target layout, the direct copy a bare field reference makes in a result
// or intermediate table. Fields of the same type and length are copied as
// bytes; any other pair goes through the storage layer's conversion (its
// code, 0x2712, is raised when the value does not fit).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "storage/data_dictionary.h"

namespace tabulon {

class TKVFieldCopier {
 public:
  // An inactive copier (the column is computed instead).
  TKVFieldCopier() = default;
  TKVFieldCopier(const TkvDataDictionary& source, std::int32_t sourceField, std::int32_t sourceTable,
                 const TkvDataDictionary& target, std::int32_t targetField);

  bool Active() const { return source_ != nullptr; }
  // Which table of a row the source record comes from.
  std::int32_t SourceTable() const { return sourceTable_; }
  void Copy(std::span<const std::byte> from, std::span<std::byte> to) const;

 private:
  const TkvDataDictionary* source_ = nullptr;
  const TkvDataDictionary* target_ = nullptr;
  const TkvFieldDesc* from_ = nullptr;
  const TkvFieldDesc* to_ = nullptr;
  std::int32_t sourceTable_ = 0;
  bool sameForm_ = false;
};

}  // namespace tabulon
