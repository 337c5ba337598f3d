// The fixed text form of field values that kvtool's load and dump speak.
// It never depends on a locale, so a dump reads back the same anywhere:
//
//   kvtBoolean              true, false (read without regard to case)
//   integer types, kvtComp  decimal, range-checked ("-12", "4294967295")
//   kvtSingle/Double/Extended  "." decimals, the shortest text that reads back
//                           to the same value; "inf", "-inf", "nan" too
//   kvtCurrency             exact to four places ("-12.5", "0.0001")
//   kvtStDate               YYYY-MM-DD (1600 to 3999); "" is "no date"
//   kvtStTime               HH:MM:SS; "" is "no time"
//   kvtDateTime             YYYY-MM-DDTHH:MM:SS with as many fractional
//                           digits of the second as the value needs to read
//                           back the same (a space may stand for the T, and
//                           a date alone means midnight); 0000-12-31 to
//                           9999-12-31T23:59:59.999
//   kvtByteArray            hexadecimal, two digits per byte (a shorter text
//                           fills the leading bytes, the rest is zero)
//   kvtChar, kvtWideChar    the character; "" is the character 0
//   text types              the text
//
// Texts are UTF-8; the single-byte types hold Windows-1252, kvtWideString
// and kvtWideChar UTF-16. A character the field's code page cannot hold, a
// text longer than the field, a number out of range or a malformed value is
// refused with a message. An empty text is a value (an empty string, no
// date, the character 0), never null: null is the caller's to handle, as are
// BLOB contents (BLOB fields have no text form here).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "storage/data_dictionary.h"

namespace tabulon {

struct TkvFieldTextStatus {
  bool ok = true;
  std::string error;  // UTF-8, naming the field, when !ok
  explicit operator bool() const { return ok; }
};

struct TkvFieldText {
  bool ok = true;
  std::string text;   // UTF-8, when ok
  std::string error;  // UTF-8, when !ok
  explicit operator bool() const { return ok; }
};

// "Field "NAME" (kvtType)", the start of every message about a field's text.
std::string FieldTextLabel(const TkvFieldDesc& field);

// Reads utf8 as a value of field and writes it into the field's bytes of
// record (all of them: the rest of a text is zeroed). Leaves record
// unchanged on failure and never touches the null flags.
TkvFieldTextStatus ParseFieldText(const TkvFieldDesc& field, std::string_view utf8, std::span<std::byte> record);

// The text of field's value in record. A stored value that no text can
// represent (a damaged length byte, a text without its terminator, a date
// out of range, a lone surrogate) is refused with a message. Every value
// ParseFieldText accepts formats, and reads back to the same bytes.
TkvFieldText FormatFieldText(const TkvFieldDesc& field, std::span<const std::byte> record);

// Whether field's stored value in record has a text form, without making
// it: the checks FormatFieldText makes on the bytes (a boolean of 0 or 1, a
// date or time of the calendar, a date-time of the years 0000 to 9999, a
// length byte or terminator within the field, UTF-16 without a lone
// surrogate), with its message. Numbers, bytes and BLOB fields always pass.
TkvFieldTextStatus CheckStoredValue(const TkvFieldDesc& field, std::span<const std::byte> record);

// The marked raw form of a stored value, for one that FormatFieldText
// refuses: kRawFieldTextMark and two lower-case hexadecimal digits per byte
// of the field ("#raw:ffffffffffff3f41"). ParseFieldText does not read it
// back; it shows what is stored.
inline constexpr std::string_view kRawFieldTextMark = "#raw:";
std::string RawFieldText(const TkvFieldDesc& field, std::span<const std::byte> record);

}  // namespace tabulon
