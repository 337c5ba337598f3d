// TkvWireReader: reads a message body from outside, on top of the engine
// interface's bounds-checked record reader (engine/api/record_reader.h),
// with the stricter rules input from a client needs: a short string's length
// byte must be at most its field - 1 and its characters hold no NUL (the
// record reader cuts an over-long length instead, which suits records the
// engine wrote itself), lengths and counts are checked against the bytes
// there before anything is allocated, and a decoder can mark the reader
// failed. A failed read fails every later one, so a decoder reads all its
// fields and checks Ok() once. Never reads past the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/api/record_reader.h"

namespace tabulon {

class TkvWireReader {
 public:
  explicit TkvWireReader(std::span<const std::byte> data) : data_(data), reader_(data) {}

  bool Ok() const { return !failed_ && reader_.ok(); }
  std::size_t Position() const { return reader_.Offset(); }
  std::size_t Remaining() const { return Ok() ? reader_.Remaining() : 0; }
  bool AtEnd() const { return Remaining() == 0; }

  // Marks the reader failed (a decoder's own check failed).
  void Fail() { failed_ = true; }

  bool UInt8(std::uint8_t& value) { return Ok() && reader_.UInt8(value); }
  // A flag byte: any value but 0 is true.
  bool Flag(bool& value);
  bool UInt16(std::uint16_t& value) { return Ok() && reader_.UInt16(value); }
  bool UInt32(std::uint32_t& value) { return Ok() && reader_.UInt32(value); }
  bool Int32(std::int32_t& value) { return Ok() && reader_.Int32(value); }
  bool UInt64(std::uint64_t& value) { return Ok() && reader_.UInt64(value); }
  bool Float64(double& value) { return Ok() && reader_.Float64(value); }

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
  bool Rest(std::vector<std::byte>& out) { return Bytes(out, Remaining()); }
  // A view of the next length bytes, consumed.
  bool View(std::span<const std::byte>& out, std::size_t length);
  // The bytes left, not consumed (empty once failed).
  std::span<const std::byte> Peek() const {
    return Ok() ? data_.subspan(reader_.Offset()) : std::span<const std::byte>();
  }

  // Whether count items of itemSize bytes each are still there (the product
  // is computed without overflow).
  bool Holds(std::uint64_t count, std::uint64_t itemSize) const;

 private:
  std::span<const std::byte> data_;
  TkvRecordReader reader_;
  bool failed_ = false;
};

}  // namespace tabulon
