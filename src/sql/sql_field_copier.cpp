/*
 * Moves one field from a source record image to a target one, using field descriptors looked up
 * once at construction. The copier keeps pointers into both dictionaries, so they must outlive it.
 * Copy settles NULL first, then writes the value, and clears the target's NULL flag last.
 */
#include "sql/sql_field_copier.h"

#include <cstring>

#include "sql/sql_errors.h"
#include "storage/field_conversion.h"

namespace tabulon {

TKVFieldCopier::TKVFieldCopier(const TkvDataDictionary& source, std::int32_t sourceField, std::int32_t sourceTable,
                               const TkvDataDictionary& target, std::int32_t targetField)
    : source_(&source),
      target_(&target),
      from_(&source.Field(sourceField)),
      to_(&target.Field(targetField)),
      sourceTable_(sourceTable) {
  sameForm_ = from_->type == to_->type && from_->length == to_->length;
}

void TKVFieldCopier::Copy(std::span<const std::byte> from, std::span<std::byte> to) const {
  const std::size_t fromNulls = static_cast<std::size_t>(source_->LogicalRecordLength());
  // The NULL flags follow the logical record, one bit per field number: field 10 is bit 2 of byte
  // 1, mask 4.
  const bool isNull = (static_cast<std::uint8_t>(from[fromNulls + static_cast<std::size_t>(from_->number / 8)]) &
                       (1u << (from_->number % 8))) != 0;
  const std::size_t toNulls = static_cast<std::size_t>(target_->LogicalRecordLength());
  std::byte& flag = to[toNulls + static_cast<std::size_t>(to_->number / 8)];
  const auto mask = static_cast<std::byte>(1u << (to_->number % 8));
  if (isNull) {
    std::memset(to.data() + to_->offset, 0, static_cast<std::size_t>(to_->length));
    flag |= mask;
    return;
  }
  if (sameForm_) {
    std::memcpy(to.data() + to_->offset, from.data() + from_->offset, static_cast<std::size_t>(to_->length));
  } else {
    CheckSqlCode(ConvertFieldValue(from.data() + from_->offset, from_->type, from_->length, to.data() + to_->offset,
                                   to_->type, to_->length));
  }
  // A reused target may still carry the last row's flag; a conversion that raises leaves before it
  // is cleared.
  flag &= ~mask;
}

}  // namespace tabulon
