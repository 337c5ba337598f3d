// The text form of BLOB field values that kvtool's dump writes and load
// reads (beside field_text.h, which covers every other type):
//
//   an ordinary BLOB   its bytes in base64 (RFC 4648, with padding, no line
//                      breaks); the empty text is an empty BLOB
//   a file BLOB        "file:" and the outside file's name as stored
//   a link             "link:TABLE:HIGH:LOW", the other table's name and the
//                      two 32-bit halves of its BLOB number in decimal
//
// Base64 never holds a ':', so the three forms cannot be mistaken for each
// other. A null field is the caller's to handle, as in field_text.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/field_text.h"

namespace tabulon {

struct TkvBlobCell {
  enum class Kind : std::uint8_t { Ordinary, File, Link };
  Kind kind = Kind::Ordinary;
  std::vector<std::byte> bytes;  // Ordinary
  std::string name;              // File: the file's name; Link: the table's (Windows-1252)
  std::uint64_t number = 0;      // Link: the BLOB number in the other table
  bool operator==(const TkvBlobCell&) const = default;
};

std::string EncodeBase64(std::span<const std::byte> bytes);
// Strict: the alphabet of RFC 4648, a length that is a multiple of 4, "="
// only as the last one or two characters, zero bits after the last byte.
bool DecodeBase64(std::string_view text, std::vector<std::byte>& bytes);

// Reads a cell (UTF-8) of field (a BLOB type). A malformed cell, a link's
// table name that is no table name, or a name too long for a BLOB header
// is refused with a message naming the field.
TkvFieldTextStatus ParseBlobCell(const TkvFieldDesc& field, std::string_view utf8, TkvBlobCell& cell);
// The cell's text (UTF-8).
std::string FormatBlobCell(const TkvBlobCell& cell);

}  // namespace tabulon
