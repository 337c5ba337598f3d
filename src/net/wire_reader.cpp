#include "net/wire_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "storage/file_header.h"

namespace tabulon {

bool TkvWireReader::Take(std::size_t length, const std::byte*& at) {
  if (!ok_ || data_.size() - pos_ < length) {
    ok_ = false;
    return false;
  }
  at = data_.data() + pos_;
  pos_ += length;
  return true;
}

bool TkvWireReader::UInt8(std::uint8_t& value) {
  const std::byte* at = nullptr;
  if (!Take(1, at)) return false;
  value = std::to_integer<std::uint8_t>(*at);
  return true;
}

bool TkvWireReader::Flag(bool& value) {
  std::uint8_t byte = 0;
  if (!UInt8(byte)) return false;
  value = byte != 0;
  return true;
}

bool TkvWireReader::UInt16(std::uint16_t& value) {
  const std::byte* at = nullptr;
  if (!Take(2, at)) return false;
  value = LoadU16(at);
  return true;
}

bool TkvWireReader::UInt32(std::uint32_t& value) {
  const std::byte* at = nullptr;
  if (!Take(4, at)) return false;
  value = LoadU32(at);
  return true;
}

bool TkvWireReader::Int32(std::int32_t& value) {
  std::uint32_t raw = 0;
  if (!UInt32(raw)) return false;
  value = static_cast<std::int32_t>(raw);
  return true;
}

bool TkvWireReader::UInt64(std::uint64_t& value) {
  const std::byte* at = nullptr;
  if (!Take(8, at)) return false;
  value = LoadU64(at);
  return true;
}

bool TkvWireReader::Float64(double& value) {
  std::uint64_t raw = 0;
  if (!UInt64(raw)) return false;
  value = std::bit_cast<double>(raw);
  return true;
}

bool TkvWireReader::ShortString(std::string& text, std::size_t fieldSize) {
  const std::byte* at = nullptr;
  if (fieldSize == 0 || !Take(fieldSize, at)) {
    ok_ = false;
    return false;
  }
  const std::size_t length = std::to_integer<std::size_t>(at[0]);
  const char* chars = reinterpret_cast<const char*>(at + 1);
  if (length > fieldSize - 1 || std::memchr(chars, 0, length) != nullptr) {
    ok_ = false;
    return false;
  }
  text.assign(chars, length);
  return true;
}

bool TkvWireReader::LengthPrefixedString(std::string& text) {
  std::uint8_t length = 0;
  const std::byte* at = nullptr;
  if (!UInt8(length) || !Take(length, at)) return false;
  const char* chars = reinterpret_cast<const char*>(at);
  if (std::memchr(chars, 0, length) != nullptr) {
    ok_ = false;
    return false;
  }
  text.assign(chars, length);
  return true;
}

bool TkvWireReader::Bytes(std::vector<std::byte>& out, std::size_t length) {
  const std::byte* at = nullptr;
  if (!Take(length, at)) return false;
  out.assign(at, at + length);
  return true;
}

bool TkvWireReader::Bytes(std::span<std::byte> out) {
  const std::byte* at = nullptr;
  if (!Take(out.size(), at)) return false;
  std::copy(at, at + out.size(), out.begin());
  return true;
}

bool TkvWireReader::Rest(std::vector<std::byte>& out) { return Bytes(out, Remaining()); }

bool TkvWireReader::View(std::span<const std::byte>& out, std::size_t length) {
  const std::byte* at = nullptr;
  if (!Take(length, at)) return false;
  out = std::span<const std::byte>(at, length);
  return true;
}

bool TkvWireReader::Holds(std::uint64_t count, std::uint64_t itemSize) const {
  if (!ok_) return false;
  const std::uint64_t remaining = data_.size() - pos_;
  if (itemSize == 0) return true;
  return count <= remaining / itemSize;
}

}  // namespace tabulon
