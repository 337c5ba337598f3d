/*
 * Encodes values as bytes appended to a vector that the caller owns and must keep alive as long as
 * the writer. Numbers go out low byte first by shifting, independent of the host's byte order.
 */
#include "engine/api/record_writer.h"

#include <algorithm>
#include <bit>

namespace tabulon {

void TkvRecordWriter::ShortString(std::string_view text, std::size_t fieldSize) {
  if (fieldSize == 0) return;
  // The length must fit its single byte, hence the cap of 255 even in a wider field. "abc" in a
  // field of 6 becomes 3, a, b, c, 0, 0, so the field always fills fieldSize bytes.
  const std::size_t length = std::min({text.size(), fieldSize - 1, std::size_t{255}});
  out_.push_back(static_cast<std::byte>(length));
  for (std::size_t i = 0; i < length; ++i) out_.push_back(static_cast<std::byte>(text[i]));
  out_.insert(out_.end(), fieldSize - 1 - length, std::byte{0});
}

void TkvRecordWriter::UInt8(std::uint8_t value) { out_.push_back(static_cast<std::byte>(value)); }

void TkvRecordWriter::UInt16(std::uint16_t value) {
  out_.push_back(static_cast<std::byte>(value & 0xFF));
  out_.push_back(static_cast<std::byte>(value >> 8));
}

void TkvRecordWriter::UInt32(std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<std::byte>((value >> shift) & 0xFF));
}

void TkvRecordWriter::UInt64(std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out_.push_back(static_cast<std::byte>((value >> shift) & 0xFF));
}

void TkvRecordWriter::Float64(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int shift = 0; shift < 64; shift += 8) out_.push_back(static_cast<std::byte>((bits >> shift) & 0xFF));
}

// The bytes must not be a view into the output vector itself, since inserting can reallocate it.
void TkvRecordWriter::Bytes(std::span<const std::byte> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

}  // namespace tabulon
