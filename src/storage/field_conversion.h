// Converting a field value into a field of another type, as a restructure
// does when it fills each field of the new layout from a field of the old.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/field_type.h"

namespace tabulon {

// Converts the value of sourceLength bytes at source (a field of
// sourceType) into targetLength bytes at target (a field of targetType).
// Answers 0, or result code 0x2712 when the pair of types may not be
// converted or the value does not fit the target: an integer out of the
// target's range (texts to every integer type included), a number whose
// text is longer than the target holds, a text that does not read as a
// number, a floating value that is NaN, infinite or overflows the target,
// a date or time outside its type's range (the "no date" and "no time"
// values included). With target null only the pair is judged (source may
// then be null too). Lengths are field lengths; a length that cannot hold
// its type's value answers 0x2712. Texts that are cut or narrowed lose what
// does not fit: characters past the target's room, and characters Windows-
// 1252 cannot show, which become "?". Nulls and BLOB contents are the
// caller's: for a BLOB target the pair is approved and nothing is written.
// Texts read as numbers honour the settings' decimal separator, and integer
// texts drop the grouping character first.
std::int32_t ConvertFieldValue(const std::byte* source, TkvFieldType sourceType, std::int32_t sourceLength,
                               std::byte* target, TkvFieldType targetType, std::int32_t targetLength);

// Whether the pair may be converted at all: 0 or 0x2712.
inline std::int32_t JudgeFieldConversion(TkvFieldType sourceType, TkvFieldType targetType) {
  return ConvertFieldValue(nullptr, sourceType, 0, nullptr, targetType, 0);
}

}  // namespace tabulon
