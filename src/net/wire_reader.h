// TkvWireReader: reads the packed little-endian fields of a message body
// from a byte span, checking before every read that the bytes are really
// there. A failed read marks the reader failed and every later read then
// fails too, so a decoder reads all its fields and checks Ok() once. It
// never reads past the span and never allocates more than the span holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tabulon {

class TkvWireReader {
 public:
  explicit TkvWireReader(std::span<const std::byte> data) : data_(data) {}

  bool Ok() const { return ok_; }
  std::size_t Position() const { return pos_; }
  std::size_t Remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  bool AtEnd() const { return Remaining() == 0; }

  // Marks the reader failed (a decoder's own check failed).
  void Fail() { ok_ = false; }

  bool UInt8(std::uint8_t& value);
  // A flag byte: any value but 0 is true.
  bool Flag(bool& value);
  bool UInt16(std::uint16_t& value);
  bool UInt32(std::uint32_t& value);
  bool Int32(std::int32_t& value);
  bool UInt64(std::uint64_t& value);
  bool Float64(double& value);

  // A short string in a field of fieldSize bytes: the length byte must be at
  // most fieldSize - 1, no character may be NUL; the whole field is
  // consumed.
  bool ShortString(std::string& text, std::size_t fieldSize);
  // A short string of its own length: a length byte and that many
  // characters (no NUL).
  bool LengthPrefixedString(std::string& text);

  // Exactly length bytes.
  bool Bytes(std::vector<std::byte>& out, std::size_t length);
  bool Bytes(std::span<std::byte> out);
  // Every byte left.
  bool Rest(std::vector<std::byte>& out);
  // The bytes left, not consumed (empty once failed).
  std::span<const std::byte> Peek() const { return ok_ ? data_.subspan(pos_) : std::span<const std::byte>(); }
  // A view of the next length bytes, consumed.
  bool View(std::span<const std::byte>& out, std::size_t length);

  // Whether count items of itemSize bytes each are still there (the product
  // is computed without overflow).
  bool Holds(std::uint64_t count, std::uint64_t itemSize) const;

 private:
  bool Take(std::size_t length, const std::byte*& at);

  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace tabulon
