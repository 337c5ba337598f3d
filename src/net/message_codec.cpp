/*
 * Turns message fields into bytes, reads them back and renders them as log lines, with one class
 * for each of the three jobs. Writer and reader methods of the same name must agree on the byte
 * layout, so a change to one needs the same change in the other. The label matters only to the
 * log; the writer and reader take it and send nothing of it. The reader checks a count or length
 * against the bytes left before sizing a container, and marks the shared reader r_ as failed when
 * they do not fit.
 */
#include "net/message_codec.h"

#include <algorithm>

#include "base/format.h"
#include "storage/dictionary_stream.h"

namespace tabulon {

// ---- writer -------------------------------------------------------------------

void TkvMessageWriter::PrefixedText(std::string_view, const std::string& s) {
  // The length travels in one byte, so a longer text is cut without an error: 300 characters go
  // out as 255 and the first 255 bytes.
  const std::size_t length = std::min<std::size_t>(s.size(), 255);
  w_.UInt8(static_cast<std::uint8_t>(length));
  w_.Bytes(std::as_bytes(std::span(s.data(), length)));
}

void TkvMessageWriter::U32List(std::string_view, const std::vector<std::uint32_t>& values) {
  w_.UInt32(static_cast<std::uint32_t>(values.size()));
  for (std::uint32_t v : values) w_.UInt32(v);
}

// No length is written; the reader takes whatever remains, so this has to be the last field.
void TkvMessageWriter::RestText(std::string_view, const std::string& s) { w_.Bytes(std::as_bytes(std::span(s))); }

void TkvMessageWriter::I32Rest(std::string_view, const std::vector<std::int32_t>& values) {
  for (std::int32_t v : values) w_.Int32(v);
}

void TkvMessageWriter::TextList(std::string_view label, const std::vector<std::string>& texts) {
  // No list is no bytes at all: the field is optional at the end of a
  // message.
  if (texts.empty()) return;
  w_.UInt32(static_cast<std::uint32_t>(texts.size()));
  for (const std::string& text : texts) PrefixedText(label, text);
}

// ---- reader -------------------------------------------------------------------

void TkvMessageReader::SizeOf(std::string_view, std::vector<std::byte>& bytes) {
  std::uint32_t length = 0;
  if (!r_.UInt32(length)) return;
  // The bytes come later in the message, so they must be there by now;
  // checking here keeps an announced length from allocating more.
  if (!r_.Holds(length, 1)) {
    r_.Fail();
    return;
  }
  // Only the size is set here, with zeros as filler; the contents are filled by a later read.
  bytes.assign(length, std::byte{0});
}

void TkvMessageReader::Block(std::string_view, std::vector<std::byte>& bytes, std::uint32_t count,
                             std::uint32_t size) {
  if (!r_.Holds(count, size)) {
    r_.Fail();
    return;
  }
  // Widening count first keeps the product out of 32 bits where size_t is larger: 65536 * 65536
  // would wrap to 0.
  r_.Bytes(bytes, static_cast<std::size_t>(count) * size);
}

void TkvMessageReader::U32List(std::string_view, std::vector<std::uint32_t>& values) {
  std::uint32_t count = 0;
  if (!r_.UInt32(count)) return;
  if (!r_.Holds(count, 4)) {
    r_.Fail();
    return;
  }
  values.resize(count);
  for (std::uint32_t& v : values) r_.UInt32(v);
}

void TkvMessageReader::RestText(std::string_view, std::string& s) {
  std::span<const std::byte> view;
  if (!r_.View(view, r_.Remaining())) return;
  s.assign(reinterpret_cast<const char*>(view.data()), view.size());
}

// Leaves exactly n bytes for the fields that follow: with 20 remaining and n = 4 it takes 16. The
// check comes first because the unsigned subtraction would wrap.
void TkvMessageReader::AllButLast(std::string_view, std::vector<std::byte>& bytes, std::size_t n) {
  if (r_.Remaining() < n) {
    r_.Fail();
    return;
  }
  r_.Bytes(bytes, r_.Remaining() - n);
}

// The count is implied by the bytes left: 12 give three values, none gives an empty list, and 10
// fail as a broken value.
void TkvMessageReader::I32Rest(std::string_view, std::vector<std::int32_t>& values) {
  if (r_.Remaining() % 4 != 0) {
    r_.Fail();
    return;
  }
  values.resize(r_.Remaining() / 4);
  for (std::int32_t& v : values) r_.Int32(v);
}

void TkvMessageReader::Dictionary(std::string_view, std::vector<std::byte>& bytes) {
  if (!r_.Ok()) return;
  // No length precedes the dictionary, so it is worked out from the stream's own contents before
  // any byte is consumed.
  const std::optional<std::size_t> length = DictionaryStreamLength(r_.Peek());
  if (!length) {
    r_.Fail();
    return;
  }
  r_.Bytes(bytes, *length);
}

void TkvMessageReader::TextList(std::string_view, std::vector<std::string>& texts) {
  texts.clear();
  // An absent field means an empty list, matching the writer; a sent count of 0 gives the same
  // result.
  if (r_.Ok() && r_.AtEnd()) return;
  std::uint32_t count = 0;
  if (!r_.UInt32(count)) return;
  // Every text takes at least its length byte.
  if (!r_.Holds(count, 1)) {
    r_.Fail();
    return;
  }
  texts.resize(count);
  for (std::string& text : texts) r_.LengthPrefixedString(text);
}

// ---- log writer ---------------------------------------------------------------

void TkvMessageLogWriter::Number(std::string_view label, long long v) {
  lines_.push_back(FormatText("  %s  %d", {label, v}));
}

void TkvMessageLogWriter::U64(std::string_view label, std::uint64_t v) {
  // Printed as high half, colon, low half, both decimal: 0x100000002 appears as 1:2.
  lines_.push_back(FormatText("  %s  %u:%u", {label, static_cast<unsigned>(v >> 32), static_cast<unsigned>(v)}));
}

void TkvMessageLogWriter::F64(std::string_view label, double v) {
  lines_.push_back(FormatText("  %s  %f", {label, v}));
}

void TkvMessageLogWriter::Quoted(std::string_view label, const std::string& s) {
  lines_.push_back(FormatText("  %s  [%s]", {label, s}));
}

void TkvMessageLogWriter::Buffer(std::string_view label, std::span<const std::byte> data) {
  // The line carries just the size; the contents go to dumps_ under the same indented label.
  lines_.push_back(FormatText("  %s  (%d bytes)", {label, static_cast<unsigned long long>(data.size())}));
  dumps_.push_back({"  " + std::string(label), data});
}

void TkvMessageLogWriter::U32List(std::string_view label, const std::vector<std::uint32_t>& values) {
  Number(label, static_cast<long long>(values.size()));
  for (std::uint32_t v : values) lines_.push_back(FormatText("    %d", {v}));
}

void TkvMessageLogWriter::I32Rest(std::string_view label, const std::vector<std::int32_t>& values) {
  Number(label, static_cast<long long>(values.size()));
  for (std::int32_t v : values) lines_.push_back(FormatText("    %d", {v}));
}

void TkvMessageLogWriter::TextList(std::string_view label, const std::vector<std::string>& texts) {
  // An empty list still logs a count of 0, although the writer sends nothing for it.
  Number(label, static_cast<long long>(texts.size()));
  for (const std::string& text : texts) lines_.push_back(FormatText("    [%s]", {text}));
}

}  // namespace tabulon
