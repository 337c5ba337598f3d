// The machinery of the message codec: every request and reply type of the
// catalogue (messages.h) lists its fields once, in wire order, in
//
//   template <class V, class M> static void Fields(V& v, M& m);
//
// and three visitors walk that list: the writer (EncodeMessage), the
// bounds-checked reader (DecodeMessage) and the log writer (the command
// handler's parameter lines). So a type is encoded and decoded by the same
// list, and the command handler (which decodes requests and encodes
// replies) and the remote engine (which encodes requests and decodes
// replies) cannot disagree about a layout.
//
// The field kinds (label first; the label is what the log shows):
//   U8, Flag, U16, U32, I32, U64, F64   packed little-endian numbers
//   Text(label, s, fieldSize)           a short string in a fixed field
//   PrefixedText(label, s)              a length byte and the characters
//   Guid(label, g)                      16 bytes
//   SizeOf(label, bytes) ... Data(label, bytes)
//                                       a 32-bit length, and later the bytes
//   Sized(label, bytes, n)              exactly n bytes (n read earlier)
//   Block(label, bytes, count, size)    count items of size bytes each
//   U32List(label, values)              a 32-bit count and that many values
//   Rest(label, bytes), RestText(label, s)
//                                       every byte left
//   AllButLast(label, bytes, n)         every byte left but the last n
//   I32Rest(label, values)              32-bit values to the end
//   Dictionary(label, bytes)            a stored dictionary, its length
//                                       found by walking it
//   TextList(label, texts)              when bytes follow: a 32-bit count
//                                       of length-prefixed texts
//
// A type may also have `void Sizing(std::size_t length)`, called before it
// is decoded from length bytes (the alias messages pick their older form
// by length).
//
// Decoding never reads past the data, never allocates more than the data
// holds, and refuses (false) a field that is not there whole, a short
// string whose length byte exceeds its field - 1 or that holds a NUL, and
// counts whose items are not there. Bytes after the last field are
// ignored. Everything here is stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/engine_types.h"
#include "engine/api/operation_catalogue.h"
#include "engine/api/record_writer.h"
#include "net/wire_reader.h"

namespace tabulon {

// Writes the fields to out (appending).
class TkvMessageWriter {
 public:
  explicit TkvMessageWriter(std::vector<std::byte>& out) : w_(out) {}

  void U8(std::string_view, std::uint8_t v) { w_.UInt8(v); }
  void Flag(std::string_view, bool v) { w_.UInt8(v ? 1 : 0); }
  void U16(std::string_view, std::uint16_t v) { w_.UInt16(v); }
  void U32(std::string_view, std::uint32_t v) { w_.UInt32(v); }
  void I32(std::string_view, std::int32_t v) { w_.Int32(v); }
  void U64(std::string_view, std::uint64_t v) { w_.UInt64(v); }
  void F64(std::string_view, double v) { w_.Float64(v); }
  void Text(std::string_view, const std::string& s, std::size_t fieldSize) { w_.ShortString(s, fieldSize); }
  void PrefixedText(std::string_view, const std::string& s);
  void Guid(std::string_view, const TkvGuid& g) { w_.Bytes(g); }
  void SizeOf(std::string_view, const std::vector<std::byte>& bytes) {
    w_.UInt32(static_cast<std::uint32_t>(bytes.size()));
  }
  void Data(std::string_view, const std::vector<std::byte>& bytes) { w_.Bytes(bytes); }
  void Sized(std::string_view, const std::vector<std::byte>& bytes, std::uint32_t) { w_.Bytes(bytes); }
  void Block(std::string_view, const std::vector<std::byte>& bytes, std::uint32_t, std::uint32_t) { w_.Bytes(bytes); }
  void U32List(std::string_view, const std::vector<std::uint32_t>& values);
  void Rest(std::string_view, const std::vector<std::byte>& bytes) { w_.Bytes(bytes); }
  void RestText(std::string_view, const std::string& s);
  void AllButLast(std::string_view, const std::vector<std::byte>& bytes, std::size_t) { w_.Bytes(bytes); }
  void I32Rest(std::string_view, const std::vector<std::int32_t>& values);
  void Dictionary(std::string_view, const std::vector<std::byte>& bytes) { w_.Bytes(bytes); }
  void TextList(std::string_view, const std::vector<std::string>& texts);

 private:
  TkvRecordWriter w_;
};

// Reads the fields from data, checking each against the bytes there.
class TkvMessageReader {
 public:
  explicit TkvMessageReader(std::span<const std::byte> data) : r_(data) {}
  bool Ok() const { return r_.Ok(); }

  void U8(std::string_view, std::uint8_t& v) { r_.UInt8(v); }
  void Flag(std::string_view, bool& v) { r_.Flag(v); }
  void U16(std::string_view, std::uint16_t& v) { r_.UInt16(v); }
  void U32(std::string_view, std::uint32_t& v) { r_.UInt32(v); }
  void I32(std::string_view, std::int32_t& v) { r_.Int32(v); }
  void U64(std::string_view, std::uint64_t& v) { r_.UInt64(v); }
  void F64(std::string_view, double& v) { r_.Float64(v); }
  void Text(std::string_view, std::string& s, std::size_t fieldSize) { r_.ShortString(s, fieldSize); }
  void PrefixedText(std::string_view, std::string& s) { r_.LengthPrefixedString(s); }
  void Guid(std::string_view, TkvGuid& g) { r_.Bytes(g); }
  void SizeOf(std::string_view, std::vector<std::byte>& bytes);
  void Data(std::string_view, std::vector<std::byte>& bytes) { r_.Bytes(bytes); }
  void Sized(std::string_view, std::vector<std::byte>& bytes, std::uint32_t n) { r_.Bytes(bytes, n); }
  void Block(std::string_view, std::vector<std::byte>& bytes, std::uint32_t count, std::uint32_t size);
  void U32List(std::string_view, std::vector<std::uint32_t>& values);
  void Rest(std::string_view, std::vector<std::byte>& bytes) { r_.Rest(bytes); }
  void RestText(std::string_view, std::string& s);
  void AllButLast(std::string_view, std::vector<std::byte>& bytes, std::size_t n);
  void I32Rest(std::string_view, std::vector<std::int32_t>& values);
  void Dictionary(std::string_view, std::vector<std::byte>& bytes);
  void TextList(std::string_view, std::vector<std::string>& texts);

 private:
  TkvWireReader r_;
};

// Writes the fields as the log's indented parameter lines ("  CursorID  7")
// and keeps the buffers for hexadecimal dumps under their labels.
class TkvMessageLogWriter {
 public:
  struct Dump {
    std::string title;
    std::span<const std::byte> data;
  };

  explicit TkvMessageLogWriter(std::vector<std::string>& lines) : lines_(lines) {}
  const std::vector<Dump>& Dumps() const { return dumps_; }

  void U8(std::string_view label, std::uint8_t v) { Number(label, v); }
  void Flag(std::string_view label, bool v) { Number(label, v ? 1 : 0); }
  void U16(std::string_view label, std::uint16_t v) { Number(label, v); }
  void U32(std::string_view label, std::uint32_t v) { Number(label, v); }
  void I32(std::string_view label, std::int32_t v) { Number(label, v); }
  void U64(std::string_view label, std::uint64_t v);
  void F64(std::string_view label, double v);
  void Text(std::string_view label, const std::string& s, std::size_t) { Quoted(label, s); }
  void PrefixedText(std::string_view label, const std::string& s) { Quoted(label, s); }
  void Guid(std::string_view label, const TkvGuid& g) { Buffer(label, g); }
  void SizeOf(std::string_view label, const std::vector<std::byte>& bytes) { Number(label, bytes.size()); }
  void Data(std::string_view label, const std::vector<std::byte>& bytes) { Buffer(label, bytes); }
  void Sized(std::string_view label, const std::vector<std::byte>& bytes, std::uint32_t) { Buffer(label, bytes); }
  void Block(std::string_view label, const std::vector<std::byte>& bytes, std::uint32_t, std::uint32_t) {
    Buffer(label, bytes);
  }
  void U32List(std::string_view label, const std::vector<std::uint32_t>& values);
  void Rest(std::string_view label, const std::vector<std::byte>& bytes) { Buffer(label, bytes); }
  void RestText(std::string_view label, const std::string& s) { Quoted(label, s); }
  void AllButLast(std::string_view label, const std::vector<std::byte>& bytes, std::size_t) { Buffer(label, bytes); }
  void I32Rest(std::string_view label, const std::vector<std::int32_t>& values);
  void Dictionary(std::string_view label, const std::vector<std::byte>& bytes) { Buffer(label, bytes); }
  void TextList(std::string_view label, const std::vector<std::string>& texts);

 private:
  void Number(std::string_view label, long long v);
  void Quoted(std::string_view label, const std::string& s);
  void Buffer(std::string_view label, std::span<const std::byte> data);

  std::vector<std::string>& lines_;
  std::vector<Dump> dumps_;
};

template <class M>
void EncodeMessage(const M& message, std::vector<std::byte>& out) {
  TkvMessageWriter writer(out);
  M::Fields(writer, message);
}

template <class M>
std::vector<std::byte> EncodeMessage(const M& message) {
  std::vector<std::byte> out;
  EncodeMessage(message, out);
  return out;
}

// False (message partly filled) when data does not hold the message.
template <class M>
bool DecodeMessage(std::span<const std::byte> data, M& message) {
  if constexpr (requires { message.Sizing(data.size()); }) message.Sizing(data.size());
  TkvMessageReader reader(data);
  M::Fields(reader, message);
  return reader.Ok();
}

template <class M>
void LogMessageFields(const M& message, TkvMessageLogWriter& log) {
  M::Fields(log, message);
}

// A message that carries no data one way.
template <TkvMessage Number>
struct TkvNoData {
  static constexpr TkvMessage kMessage = Number;
  template <class V, class M>
  static void Fields(V&, M&) {}
  bool operator==(const TkvNoData&) const = default;
};

}  // namespace tabulon
