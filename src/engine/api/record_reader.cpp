/*
 * Decodes packed fields by moving one cursor through a borrowed byte view. The typed reads get
 * their bytes from a single bounds check in Take, then assemble the value by shifts, so the result
 * does not depend on the host's byte order. An empty span from Take means refusal, which is why
 * reads of zero bytes are answered before reaching it.
 */
#include "engine/api/record_reader.h"

#include <algorithm>
#include <bit>

namespace tabulon {

std::span<const std::byte> TkvRecordReader::Take(std::size_t count) {
  // Comparing with the bytes left, rather than adding count to the offset, keeps a huge count from
  // wrapping round and passing.
  if (!ok_ || count > Remaining()) {
    ok_ = false;
    return {};
  }
  const std::span<const std::byte> taken = bytes_.subspan(offset_, count);
  offset_ += count;
  return taken;
}

bool TkvRecordReader::ShortString(std::size_t fieldSize, std::string& text) {
  if (fieldSize == 0) return ok_;
  const std::span<const std::byte> field = Take(fieldSize);
  if (field.empty()) return false;
  // Take has already consumed the whole field, so the next read starts after the padding whatever
  // the length byte says. With fieldSize 4 and a length byte of 9, three characters are kept.
  const std::size_t length = std::min(static_cast<std::size_t>(field[0]), fieldSize - 1);
  text.assign(reinterpret_cast<const char*>(field.data() + 1), length);
  return true;
}

bool TkvRecordReader::UInt8(std::uint8_t& value) {
  const std::span<const std::byte> field = Take(1);
  if (field.empty()) return false;
  value = static_cast<std::uint8_t>(field[0]);
  return true;
}

bool TkvRecordReader::UInt16(std::uint16_t& value) {
  const std::span<const std::byte> field = Take(2);
  if (field.empty()) return false;
  value = static_cast<std::uint16_t>(static_cast<unsigned>(field[0]) | static_cast<unsigned>(field[1]) << 8);
  return true;
}

bool TkvRecordReader::UInt32(std::uint32_t& value) {
  const std::span<const std::byte> field = Take(4);
  if (field.empty()) return false;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(field[i]) << (8 * i);
  value = v;
  return true;
}

bool TkvRecordReader::Int32(std::int32_t& value) {
  std::uint32_t raw = 0;
  if (!UInt32(raw)) return false;
  value = static_cast<std::int32_t>(raw);
  return true;
}

bool TkvRecordReader::UInt64(std::uint64_t& value) {
  const std::span<const std::byte> field = Take(8);
  if (field.empty()) return false;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(field[i]) << (8 * i);
  value = v;
  return true;
}

bool TkvRecordReader::Float64(double& value) {
  std::uint64_t bits = 0;
  if (!UInt64(bits)) return false;
  value = std::bit_cast<double>(bits);
  return true;
}

bool TkvRecordReader::Bytes(std::size_t count, std::span<const std::byte>& bytes) {
  if (count == 0) {
    bytes = {};
    // Zero bytes take nothing, but an earlier refusal still shows in the answer.
    return ok_;
  }
  const std::span<const std::byte> field = Take(count);
  if (field.empty()) return false;
  bytes = field;
  return true;
}

bool TkvRecordReader::Skip(std::size_t count) {
  std::span<const std::byte> ignored;
  return Bytes(count, ignored);
}

}  // namespace tabulon
