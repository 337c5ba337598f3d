/*
 * Reads flags, strings and byte runs from a message, taking the bytes through View or UInt8 and
 * storing a result after its checks pass, so a failed read leaves the caller's string or vector as
 * it was.
 */
#include "net/wire_reader.h"

#include <algorithm>
#include <cstring>

namespace tabulon {

bool TkvWireReader::Flag(bool& value) {
  std::uint8_t byte = 0;
  if (!UInt8(byte)) return false;
  value = byte != 0;
  return true;
}

bool TkvWireReader::View(std::span<const std::byte>& out, std::size_t length) {
  if (!Ok()) return false;
  if (length > reader_.Remaining()) {
    failed_ = true;
    return false;
  }
  return reader_.Bytes(length, out);
}

bool TkvWireReader::ShortString(std::string& text, std::size_t fieldSize) {
  std::span<const std::byte> field;
  // A field of 0 bytes has no length byte, so field[0] must not be reached.
  if (fieldSize == 0 || !View(field, fieldSize)) {
    failed_ = true;
    return false;
  }
  const std::size_t length = std::to_integer<std::size_t>(field[0]);
  const char* chars = reinterpret_cast<const char*>(field.data() + 1);
  if (length > fieldSize - 1 || std::memchr(chars, 0, length) != nullptr) {
    failed_ = true;
    return false;
  }
  text.assign(chars, length);
  return true;
}

bool TkvWireReader::LengthPrefixedString(std::string& text) {
  std::uint8_t length = 0;
  std::span<const std::byte> chars;
  if (!UInt8(length) || !View(chars, length)) return false;
  const char* begin = reinterpret_cast<const char*>(chars.data());
  // An empty view may have a null pointer, which memchr must not be given even for 0 bytes.
  if (length > 0 && std::memchr(begin, 0, length) != nullptr) {
    failed_ = true;
    return false;
  }
  text.assign(begin, length);
  return true;
}

bool TkvWireReader::Bytes(std::vector<std::byte>& out, std::size_t length) {
  std::span<const std::byte> view;
  if (!View(view, length)) return false;
  out.assign(view.begin(), view.end());
  return true;
}

bool TkvWireReader::Bytes(std::span<std::byte> out) {
  std::span<const std::byte> view;
  if (!View(view, out.size())) return false;
  std::copy(view.begin(), view.end(), out.begin());
  return true;
}

bool TkvWireReader::Holds(std::uint64_t count, std::uint64_t itemSize) const {
  if (!Ok()) return false;
  const std::uint64_t remaining = reader_.Remaining();
  if (itemSize == 0) return true;
  // Dividing avoids the overflow of count * itemSize: with 10 bytes left and items of 4, 10 / 4 =
  // 2, so 2 items fit and 3 do not.
  return count <= remaining / itemSize;
}

}  // namespace tabulon
