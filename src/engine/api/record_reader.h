// TkvRecordReader: takes the fields of a packed little-endian record apart,
// the counterpart of TkvRecordWriter. Every read is checked against the
// bytes there: a read that would pass the end takes nothing, leaves the
// out-value as it was and makes the reader fail for good, so a caller may
// read a whole record and look at ok() once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tabulon {

class TkvRecordReader {
 public:
  explicit TkvRecordReader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  // A short string in a field of fieldSize bytes: a length byte, then the
  // characters. A length byte above fieldSize - 1 is cut to it, as a field
  // never holds more.
  bool ShortString(std::size_t fieldSize, std::string& text);
  bool UInt8(std::uint8_t& value);
  bool UInt16(std::uint16_t& value);
  bool UInt32(std::uint32_t& value);
  bool Int32(std::int32_t& value);
  // Two 32-bit halves, the low one first.
  bool UInt64(std::uint64_t& value);
  bool Float64(double& value);
  // The next count bytes, as a view into the record.
  bool Bytes(std::size_t count, std::span<const std::byte>& bytes);
  bool Skip(std::size_t count);

  // False once any read was refused.
  bool ok() const { return ok_; }
  std::size_t Offset() const { return offset_; }
  std::size_t Remaining() const { return bytes_.size() - offset_; }

 private:
  // The next count bytes, or an empty span (and ok_ false) when short.
  std::span<const std::byte> Take(std::size_t count);

  std::span<const std::byte> bytes_;
  std::size_t offset_ = 0;
  bool ok_ = true;
};

}  // namespace tabulon
