/*
 * Converts between statement parameters and a block made of fixed-size descriptions followed by a
 * shared data area. Each description gives a number, name, type and an offset counted from the
 * start of the data area, or a marker for null. Reading validates the whole block into a local
 * list before handing anything over; writing builds the two areas separately and joins them at the
 * end.
 */
#include "engine/api/sql_parameters.h"

#include <algorithm>
#include <cstring>

namespace tabulon {

namespace {

// Type codes of the dictionary (kept here as the block's own vocabulary:
// this layer stands below the storage layer that defines them).
enum : std::uint8_t {
  kBoolean = 0, kChar = 1, kWideChar = 2, kByte = 3, kWord16 = 4, kWord32 = 5, kInt8 = 6, kInt16 = 7,
  kInt32 = 8, kAutoInc = 9, kSingle = 10, kDouble = 11, kExtended = 12, kComp = 13, kCurrency = 14,
  kStDate = 15, kStTime = 16, kDateTime = 17, kShortString = 46, kShortAnsiStr = 47, kNullString = 48,
  kNullAnsiStr = 49, kWideString = 50,
};

std::uint16_t GetU16(const std::byte* p) {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(p[0]) | (static_cast<std::uint16_t>(p[1]) << 8));
}

std::uint32_t GetU32(const std::byte* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

void PutU16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v & 0xFF));
  out.push_back(static_cast<std::byte>(v >> 8));
}

void PutU32(std::vector<std::byte>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
}

// The value's length at data[offset...], or 0 when it does not end inside
// data (a value of a supported type is never empty).
std::size_t ValueLength(std::uint8_t type, std::span<const std::byte> data, std::size_t offset) {
  // Offset must not exceed data.size(), or this subtraction wraps; the reader checks it before
  // calling.
  const std::size_t left = data.size() - offset;
  if (const std::size_t fixed = SqlParameterFixedSize(type); fixed != 0) return fixed <= left ? fixed : 0;
  switch (type) {
    case kShortString:
    case kShortAnsiStr: {
      if (left < 1) return 0;
      // The length byte counts as part of the value: a length byte of 3 gives 4 bytes in all.
      const std::size_t n = 1 + static_cast<std::size_t>(data[offset]);
      return n <= left ? n : 0;
    }
    case kNullString:
    case kNullAnsiStr:
      for (std::size_t i = 0; i < left; ++i) {
        if (data[offset + i] == std::byte{0}) return i + 1;
      }
      return 0;
    case kWideString:
      // Steps by whole two-byte units, so zeros from neighbouring characters are not taken for the
      // terminator. For the bytes 41 00 00 00 the match comes at 2 and the length is 4; stepping
      // by single bytes would stop at 1.
      for (std::size_t i = 0; i + 1 < left; i += 2) {
        if (data[offset + i] == std::byte{0} && data[offset + i + 1] == std::byte{0}) return i + 2;
      }
      return 0;
    default: return 0;
  }
}

// The string types have no fixed size, so they are admitted by their code range, 46 to 50. A type
// added here also needs a case in ValueLength, or its values are refused as lying outside the
// block.
bool Supported(std::uint8_t type) {
  return SqlParameterFixedSize(type) != 0 || (type >= kShortString && type <= kWideString);
}

}  // namespace

// Zero means "no fixed size", which covers both the string types and unknown codes; Supported
// tells them apart.
std::size_t SqlParameterFixedSize(std::uint8_t fieldType) {
  switch (fieldType) {
    case kBoolean: case kChar: case kByte: case kInt8: return 1;
    case kWideChar: case kWord16: case kInt16: return 2;
    case kWord32: case kInt32: case kAutoInc: case kSingle: case kStDate: case kStTime: return 4;
    case kDouble: case kComp: case kCurrency: case kDateTime: return 8;
    case kExtended: return 10;
    default: return 0;
  }
}

// On failure error is set and parameters keeps its former content; on success error is left
// untouched.
bool ReadSqlParameterBlock(std::uint16_t count, std::span<const std::byte> block, std::uint16_t expectedCount,
                           std::vector<TkvSqlParameter>& parameters, std::string& error) {
  if (count != expectedCount) {
    error = "The parameter block holds " + std::to_string(count) + " parameters; the statement has " +
            std::to_string(expectedCount) + ".";
    return false;
  }
  const std::size_t descriptions = std::size_t{count} * kSqlParameterDescriptionSize;
  if (block.size() < descriptions) {
    error = "The parameter block is shorter than its descriptions.";
    return false;
  }
  const std::span<const std::byte> data = block.subspan(descriptions);
  std::vector<TkvSqlParameter> read(count);
  std::vector<bool> seen(std::size_t{count} + 1, false);
  for (std::size_t i = 0; i < count; ++i) {
    const std::byte* d = block.data() + i * kSqlParameterDescriptionSize;
    TkvSqlParameter p;
    p.number = GetU16(d);
    // Together with the equal counts, refusing zero, too large and repeated numbers means each
    // number from 1 to count occurs exactly once, so no slot of the result stays unfilled. With
    // count 3, the numbers 2, 2 fail at the second description.
    if (p.number == 0 || p.number > count || seen[p.number]) {
      error = "Parameter description " + std::to_string(i + 1) + " has number " + std::to_string(p.number) +
              ", which is not a new number from 1 to " + std::to_string(count) + ".";
      return false;
    }
    seen[p.number] = true;
    const std::size_t nameLength = static_cast<std::size_t>(d[2]);
    if (nameLength > kSqlParameterMaxName) {
      error = "The name of parameter " + std::to_string(p.number) + " is longer than 31 characters.";
      return false;
    }
    p.name.assign(reinterpret_cast<const char*>(d + 3), nameLength);
    // Within a description the number is at byte 0, the name's length at 2, its characters from 3,
    // the type at 34 and the offset at 35.
    p.fieldType = static_cast<std::uint8_t>(d[34]);
    const std::uint32_t offset = GetU32(d + 35);
    // Null is tested before the type, so a null parameter is accepted even with a type that is not
    // supported.
    if (offset == kSqlParameterNullOffset) {
      p.isNull = true;
    } else if (!Supported(p.fieldType)) {
      // An unsupported type does not fail the block: the value stays empty and the flag tells the
      // caller.
      p.supported = false;
    } else {
      const std::size_t length = offset < data.size() ? ValueLength(p.fieldType, data, offset) : 0;
      if (length == 0) {
        error = "The value of parameter " + std::to_string(p.number) + " does not lie inside the block.";
        return false;
      }
      // The value is copied in its stored form, including any length byte or terminator, so it
      // outlives the block and can be written back unchanged.
      p.value.assign(data.begin() + offset, data.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
    // Descriptions may come in any order; the result is ordered by number, with number 1 at index
    // 0.
    read[p.number - 1] = std::move(p);
  }
  parameters = std::move(read);
  return true;
}

std::vector<std::byte> WriteSqlParameterBlock(std::span<const TkvSqlParameter> parameters) {
  std::vector<std::byte> out;
  std::vector<std::byte> data;
  for (const TkvSqlParameter& p : parameters) {
    PutU16(out, p.number);
    const std::size_t n = std::min(p.name.size(), kSqlParameterMaxName);
    out.push_back(static_cast<std::byte>(n));
    // Shorter names are padded with zeros so that every description has the same size, which the
    // reader relies on to find the next one.
    for (std::size_t i = 0; i < kSqlParameterNameField - 1; ++i) {
      out.push_back(i < n ? static_cast<std::byte>(p.name[i]) : std::byte{0});
    }
    out.push_back(static_cast<std::byte>(p.fieldType));
    if (p.isNull) {
      PutU32(out, kSqlParameterNullOffset);
    } else {
      // The offset is the data area's size before this value is added: values of 4 and 6 bytes get
      // offsets 0 and 4. Nulls add no data.
      PutU32(out, static_cast<std::uint32_t>(data.size()));
      data.insert(data.end(), p.value.begin(), p.value.end());
    }
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace tabulon
