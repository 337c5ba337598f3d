// TkvRecordWriter: appends the fields of a packed little-endian record, the
// form in which the engine answers its fixed records (statistics, alias and
// table lists, status records). The writers of those records derive from it
// (wire_records.h); TkvRecordReader takes them apart again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tabulon {

class TkvRecordWriter {
 public:
  explicit TkvRecordWriter(std::vector<std::byte>& out) : out_(out) {}

  // A short string in a field of fieldSize bytes: a length byte, at most
  // fieldSize - 1 characters (longer texts are cut), zeros to the end.
  void ShortString(std::string_view text, std::size_t fieldSize);
  void UInt8(std::uint8_t value);
  void UInt16(std::uint16_t value);
  void UInt32(std::uint32_t value);
  void Int32(std::int32_t value) { UInt32(static_cast<std::uint32_t>(value)); }
  // Two 32-bit halves, the low one first.
  void UInt64(std::uint64_t value);
  void Float64(double value);
  void Bytes(std::span<const std::byte> bytes);

 protected:
  std::vector<std::byte>& Out() { return out_; }

 private:
  std::vector<std::byte>& out_;
};

}  // namespace tabulon
