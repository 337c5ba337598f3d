// Windows-1252, the code page of every stored text, and its conversions to
// the UTF-8 and UTF-16 spoken at the edges (console, logs, ICU).
//
// The tables are fixed: 0x80-0x9F follow Windows-1252 (euro sign, quotes,
// dashes, S/Z/OE with caron and ligature, ...); the five bytes that code page
// leaves undefined (0x81 0x8D 0x8F 0x90 0x9D) map to the C1 controls of the
// same number, both ways, so every byte round-trips through UTF-8 and UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tabulon::os {

// The Unicode character of a Windows-1252 byte.
char32_t Cp1252ToUnicode(std::uint8_t byte);
// The Windows-1252 byte of a Unicode character, nothing when it has none.
std::optional<std::uint8_t> UnicodeToCp1252(char32_t ch);

// Whole-text conversions from Windows-1252; they cannot fail.
std::string Cp1252ToUtf8(std::string_view text);
std::u16string Cp1252ToUtf16(std::string_view text);

// Outcome of a conversion into Windows-1252. position is the offset (bytes
// for UTF-8, code units for UTF-16) of the first sequence that is invalid or
// has no Windows-1252 byte; out then holds the text converted before it.
struct TkvCodePageResult {
  bool ok = true;
  std::size_t position = 0;
};

TkvCodePageResult Utf8ToCp1252(std::string_view utf8, std::string& out);
TkvCodePageResult Utf16ToCp1252(std::u16string_view utf16, std::string& out);

// Decodes one UTF-8 sequence at text[pos]: the character and its length, or
// nothing for an invalid, overlong, surrogate or truncated sequence.
struct TkvUtf8Char {
  char32_t ch;
  std::size_t length;
};
std::optional<TkvUtf8Char> DecodeUtf8(std::string_view text, std::size_t pos);
// Appends the UTF-8 form of ch (a valid scalar value) to out.
void AppendUtf8(std::string& out, char32_t ch);

// Case mapping of Windows-1252 letters (a-z, the accented letters of
// 0xC0-0xFE, and the caron and ligature letters of 0x80-0x9F). Bytes that are
// not letters, or letters without a partner in the code page (sharp s, micro
// sign, f with hook), are returned unchanged.
std::uint8_t Cp1252Upper(std::uint8_t byte);
std::uint8_t Cp1252Lower(std::uint8_t byte);

// A UTF-8 text made safe for one log line: control characters (C0, DEL and
// C1) become "\n", "\r", "\t" or "\xHH" (the C1 ones "\u0080"-style), a
// backslash becomes "\\", and bytes that are not valid UTF-8 become "\xHH".
std::string EscapeControls(std::string_view utf8);

}  // namespace tabulon::os
