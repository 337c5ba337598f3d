/*
 * Converts one BLOB cell between its text and a TkvBlobCell. ParseBlobCell chooses the form by
 * prefix and treats text without a known prefix as base64; FormatBlobCell writes the same forms
 * back. The functions share no state, and malformed text is reported through a returned status or
 * false.
 */
#include "storage/blob_text.h"

#include <charconv>

#include "os/code_page.h"
#include "storage/blob_engine.h"
#include "storage/data_dictionary.h"

namespace tabulon {

namespace {

// Indexed by six-bit value; Sextet is the inverse and must change with it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kFilePrefix = "file:";
constexpr std::string_view kLinkPrefix = "link:";

// Returns -1 for characters outside the alphabet, '=' included, which is how DecodeBase64 refuses
// misplaced padding.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Accepts digits alone, so signs and spaces fail. Ten digits are enough for 4294967295 and cannot
// overflow the 64-bit v, so the range test below is reliable: 4294967296 is refused. On failure
// value is untouched.
bool ParseHalf(std::string_view text, std::uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  if (v > 0xFFFF'FFFFull) return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

TkvFieldTextStatus Refuse(const TkvFieldDesc& field, const std::string& what) {
  return {false, FieldTextLabel(field) + ": " + what};
}

}  // namespace

std::string EncodeBase64(std::span<const std::byte> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::to_integer<std::uint32_t>(bytes[i]) << 16 |
                            std::to_integer<std::uint32_t>(bytes[i + 1]) << 8 | std::to_integer<std::uint32_t>(bytes[i + 2]);
    // The three bytes form 24 bits, so the top six need no mask. 4D 61 6E gives 19, 22, 5 and 46,
    // written "TWFu".
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // Missing bytes count as zero bits: 4D alone gives "TQ==", and 4D 61 gives "TWE=".
    std::uint32_t v = std::to_integer<std::uint32_t>(bytes[i]) << 16;
    if (rest == 2) v |= std::to_integer<std::uint32_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Empty text succeeds with no bytes. On failure bytes may hold the groups decoded so far.
bool DecodeBase64(std::string_view text, std::vector<std::byte>& bytes) {
  bytes.clear();
  if (text.size() % 4 != 0) return false;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised in the last group alone; an '=' anywhere else reaches Sextet and
    // fails.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k >= 4 - static_cast<std::size_t>(pad)) {
        // Padded places shift in zeros, so the bytes sit at the same positions as in a full group.
        v <<= 6;
        continue;
      }
      const int s = Sextet(text[i + k]);
      if (s < 0) return false;
      v = v << 6 | static_cast<std::uint32_t>(s);
    }
    // The bits a padded group leaves over must be zero: one text per value.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return false;
    // "TQ==" gives v = 4D0000 hex and one byte. "TR==" gives 4D1000 and has already been refused
    // for its leftover bits.
    bytes.push_back(static_cast<std::byte>(v >> 16));
    if (pad < 2) bytes.push_back(static_cast<std::byte>(v >> 8));
    if (pad < 1) bytes.push_back(static_cast<std::byte>(v));
  }
  return true;
}

// The cell is reset first but may be partly filled when the text is refused, so the status decides
// whether it can be used. Prefixes are case-sensitive: "File:" is tried as base64 and fails at the
// colon.
TkvFieldTextStatus ParseBlobCell(const TkvFieldDesc& field, std::string_view utf8, TkvBlobCell& cell) {
  cell = TkvBlobCell{};
  if (utf8.substr(0, kFilePrefix.size()) == kFilePrefix) {
    cell.kind = TkvBlobCell::Kind::File;
    cell.name = std::string(utf8.substr(kFilePrefix.size()));
    if (cell.name.empty()) return Refuse(field, "\"file:\" names no file");
    if (cell.name.size() > kMaxBlobName) return Refuse(field, "the file name is longer than 255 bytes");
    return {};
  }
  if (utf8.substr(0, kLinkPrefix.size()) == kLinkPrefix) {
    cell.kind = TkvBlobCell::Kind::Link;
    const std::string_view rest = utf8.substr(kLinkPrefix.size());
    // The colons are sought from the right, so the last two parts are the numbers. For "T:0:7" low
    // is 3 and high is 1. When low is 0, low - 1 would wrap round and the search would find the
    // same colon again.
    const std::size_t low = rest.rfind(':');
    const std::size_t high = low == std::string_view::npos || low == 0 ? std::string_view::npos : rest.rfind(':', low - 1);
    std::uint32_t highValue = 0;
    std::uint32_t lowValue = 0;
    if (high == std::string_view::npos || !ParseHalf(rest.substr(high + 1, low - high - 1), highValue) ||
        !ParseHalf(rest.substr(low + 1), lowValue)) {
      return Refuse(field, "a link is written link:TABLE:HIGH:LOW");
    }
    if (!os::Utf8ToCp1252(rest.substr(0, high), cell.name).ok || !IsValidTableName(cell.name)) {
      return Refuse(field, "the link's table name is no table name");
    }
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. Halves 1 and 2
    // give 4294967298.
    cell.number = std::uint64_t{highValue} << 32 | lowValue;
    // "5:0" passes, while "0:0" and "5:4294967295" are refused.
    if (static_cast<std::uint32_t>(cell.number) == 0xFFFF'FFFFu || cell.number == 0) {
      return Refuse(field, "the link names no BLOB");
    }
    return {};
  }
  if (!DecodeBase64(utf8, cell.bytes)) return Refuse(field, "the BLOB is not valid base64");
  if (cell.bytes.size() > kMaxBlobLength) return Refuse(field, "the BLOB is longer than 2^31 - 1 bytes");
  return {};
}

std::string FormatBlobCell(const TkvBlobCell& cell) {
  switch (cell.kind) {
    case TkvBlobCell::Kind::File: return std::string(kFilePrefix) + cell.name;
    case TkvBlobCell::Kind::Link:
      // The cast keeps the low 32 bits, so 4294967298 is written "1:2", which ParseBlobCell joins
      // again.
      return std::string(kLinkPrefix) + os::Cp1252ToUtf8(cell.name) + ":" + std::to_string(cell.number >> 32) + ":" +
             std::to_string(static_cast<std::uint32_t>(cell.number));
    case TkvBlobCell::Kind::Ordinary: break;
  }
  return EncodeBase64(cell.bytes);
}

}  // namespace tabulon
