/*
 * Maps text between Windows-1252 and Unicode and makes UTF-8 text printable on one line.
 * Cp1252ToUnicode and UnicodeToCp1252 translate single characters, and the whole-text conversions
 * loop over them. UTF-8 goes through DecodeUtf8 when read and AppendUtf8 when written, so validity
 * is judged in one place. Conversions into Windows-1252 stop at the first character they cannot
 * map, whereas EscapeControls writes bad bytes as escapes and carries on. The tables are
 * constants, so the functions share no changing state.
 */
#include "os/code_page.h"

#include <array>

namespace tabulon::os {

namespace {

// 0x80-0x9F as Windows-1252 defines them; the undefined bytes keep their C1
// control so that the mapping stays one-to-one.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

struct CaseTables {
  std::array<std::uint8_t, 256> upper{};
  std::array<std::uint8_t, 256> lower{};
};

// Both tables start as the identity, so a byte that is never paired maps to itself. Each pair then
// overwrites one entry in each table: for 'a', upper[0x61] becomes 0x41 and lower[0x41] becomes
// 0x61.
constexpr CaseTables MakeCaseTables() {
  CaseTables t;
  for (int i = 0; i < 256; ++i) {
    t.upper[i] = static_cast<std::uint8_t>(i);
    t.lower[i] = static_cast<std::uint8_t>(i);
  }
  auto pair = [&t](int lower, int upper) {
    t.upper[lower] = static_cast<std::uint8_t>(upper);
    t.lower[upper] = static_cast<std::uint8_t>(lower);
  };
  for (int c = 'a'; c <= 'z'; ++c) pair(c, c - 32);
  // 0xE0-0xFE pair with 0xC0-0xDE, except the division and multiplication
  // signs at 0xF7 and 0xD7.
  for (int c = 0xE0; c <= 0xFE; ++c) {
    // Skipping 0xF7 also leaves 0xD7 alone, because pair writes both directions.
    if (c != 0xF7) pair(c, c - 32);
  }
  pair(0x9A, 0x8A);  // s with caron
  pair(0x9C, 0x8C);  // oe ligature
  pair(0x9E, 0x8E);  // z with caron
  // Subtracting 32 from 0xFF would give 0xDF, the sharp s, so this letter is paired by hand and
  // the loop above ends at 0xFE.
  pair(0xFF, 0x9F);  // y with diaeresis
  return t;
}

constexpr CaseTables kCase = MakeCaseTables();

}  // namespace

char32_t Cp1252ToUnicode(std::uint8_t byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHighControls[byte - 0x80];
  return byte;
}

// Searches kHighControls backwards: U+20AC sits at index 0 and gives 0x80. U+0080 is not in the
// table and has no byte, while U+0081 is there and gives 0x81.
std::optional<std::uint8_t> UnicodeToCp1252(char32_t ch) {
  if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF)) return static_cast<std::uint8_t>(ch);
  for (std::size_t i = 0; i < kHighControls.size(); ++i) {
    if (kHighControls[i] == ch) return static_cast<std::uint8_t>(0x80 + i);
  }
  return std::nullopt;
}

// The reserved size is only a lower bound, since one byte can become three: 0x80 turns into E2 82
// AC.
std::string Cp1252ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) AppendUtf8(out, Cp1252ToUnicode(static_cast<std::uint8_t>(c)));
  return out;
}

std::u16string Cp1252ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // Every Windows-1252 character lies in the basic multilingual plane.
  for (char c : text) out.push_back(static_cast<char16_t>(Cp1252ToUnicode(static_cast<std::uint8_t>(c))));
  return out;
}

// The lead byte sets the length, the first payload bits and the smallest character that needs that
// length; each continuation byte then adds six bits.
std::optional<TkvUtf8Char> DecodeUtf8(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(text[pos]);
  if (b0 < 0x80) return TkvUtf8Char{b0, 1};
  std::size_t length;
  char32_t ch;
  char32_t minimum;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    ch = b0 & 0x1F;
    minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    ch = b0 & 0x0F;
    minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    ch = b0 & 0x07;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // The check on pos above keeps this subtraction from wrapping below zero.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    ch = (ch << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (ch < minimum || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return std::nullopt;
  return TkvUtf8Char{ch, length};
}

void AppendUtf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out.push_back(static_cast<char>(ch));
  } else if (ch < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else if (ch < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  }
}

// Clearing out comes first, so utf8 must not be a view into out.
TkvCodePageResult Utf8ToCp1252(std::string_view utf8, std::string& out) {
  out.clear();
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    auto decoded = DecodeUtf8(utf8, pos);
    if (!decoded) return {false, pos};
    auto byte = UnicodeToCp1252(decoded->ch);
    if (!byte) return {false, pos};
    out.push_back(static_cast<char>(*byte));
    pos += decoded->length;
  }
  return {};
}

TkvCodePageResult Utf16ToCp1252(std::u16string_view utf16, std::string& out) {
  out.clear();
  out.reserve(utf16.size());
  for (std::size_t pos = 0; pos < utf16.size(); ++pos) {
    // A surrogate, paired or not, is never a Windows-1252 character, so
    // code units can be mapped one by one.
    auto byte = UnicodeToCp1252(utf16[pos]);
    if (!byte) return {false, pos};
    out.push_back(static_cast<char>(*byte));
  }
  return {};
}

std::uint8_t Cp1252Upper(std::uint8_t byte) { return kCase.upper[byte]; }
std::uint8_t Cp1252Lower(std::uint8_t byte) { return kCase.lower[byte]; }

std::string EscapeControls(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    auto decoded = DecodeUtf8(utf8, pos);
    if (!decoded) {
      const auto b = static_cast<std::uint8_t>(utf8[pos]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      // Moving on by a single byte keeps a good character that follows a bad lead byte: C3 41
      // becomes "\xC3A".
      ++pos;
      continue;
    }
    const char32_t ch = decoded->ch;
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\\') {
      // Doubling the backslash keeps a literal "\n" in the text distinct from an escaped line
      // feed.
      out += "\\\\";
    } else if (ch < 0x20 || ch == 0x7F) {
      out += "\\x";
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    } else if (ch >= 0x80 && ch <= 0x9F) {
      out += "\\u00";
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    } else {
      out.append(utf8.substr(pos, decoded->length));
    }
    pos += decoded->length;
  }
  return out;
}

}  // namespace tabulon::os
