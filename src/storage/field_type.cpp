/*
 * Maps a stored type code to its name, its normalised units and the bytes its value takes in a
 * record. The functions share no state and take a plain int, so a code read from a dictionary can
 * be passed before it is known to be valid. NormaliseFieldUnits refuses nothing; FieldLengthFor is
 * where bad codes and impossible text or byte-array units are turned away, after FixedFieldLength
 * has answered for types that ignore units.
 */
#include "storage/field_type.h"

#include <array>
#include <string>

namespace tabulon {

namespace {

// Indexed directly by type code, so the order must follow the enumerator values 0 to 25.
constexpr std::array<std::string_view, 26> kLowNames = {
    "kvtBoolean",  "kvtChar",      "kvtWideChar",    "kvtByte",          "kvtWord16",       "kvtWord32",
    "kvtInt8",     "kvtInt16",     "kvtInt32",       "kvtAutoInc",       "kvtSingle",       "kvtDouble",
    "kvtExtended", "kvtComp",      "kvtCurrency",    "kvtStDate",        "kvtStTime",       "kvtDateTime",
    "kvtBLOB",     "kvtBLOBMemo",  "kvtBLOBFmtMemo", "kvtBLOBOLEObj",    "kvtBLOBGraphic",  "kvtBLOBDBSOLEObj",
    "kvtBLOBTypedBin", "kvtBLOBFile"};

constexpr std::array<std::string_view, 19> kReservedNames = {
    "kvtReserved2",  "kvtReserved3",  "kvtReserved4",  "kvtReserved5",  "kvtReserved6",
    "kvtReserved7",  "kvtReserved8",  "kvtReserved9",  "kvtReserved10", "kvtReserved11",
    "kvtReserved12", "kvtReserved13", "kvtReserved14", "kvtReserved15", "kvtReserved16",
    "kvtReserved17", "kvtReserved18", "kvtReserved19", "kvtReserved20"};

constexpr std::array<std::string_view, 6> kHighNames = {"kvtByteArray",   "kvtShortString", "kvtShortAnsiStr",
                                                        "kvtNullString",  "kvtNullAnsiStr", "kvtWideString"};

// The most decimal digits an integer type can show.
std::int32_t MaxIntegerUnits(int code) {
  switch (code) {
    case kvtByte:
    case kvtInt8: return 3;
    case kvtWord16:
    case kvtInt16: return 5;
    default: return 10;
  }
}

}  // namespace

// Each range subtracts its first code to index its table, so 47 reads kHighNames[2]. Negative
// codes also end as "kvtUnknown".
std::string_view FieldTypeName(int code) {
  if (code >= 0 && code <= 25) return kLowNames[static_cast<std::size_t>(code)];
  if (code >= 26 && code <= 44) return kReservedNames[static_cast<std::size_t>(code - 26)];
  if (code >= 45 && code <= 50) return kHighNames[static_cast<std::size_t>(code - 45)];
  return "kvtUnknown";
}

bool DefaultAllowed(int code) {
  return IsValidFieldType(code) && !IsBlobType(code) && code != kvtByteArray && code != kvtAutoInc;
}

TkvFieldUnits NormaliseFieldUnits(int code, std::int32_t units, std::int32_t decimals) {
  switch (code) {
    case kvtChar:
    case kvtWideChar: return {1, 0};
    case kvtByte:
    case kvtWord16:
    case kvtWord32:
    case kvtInt8:
    case kvtInt16:
    case kvtInt32: {
      const std::int32_t most = MaxIntegerUnits(code);
      // Units out of range become the maximum, not the nearest bound: for kvtByte, 2 stays 2, but
      // 7 and -1 both give 3.
      return {units >= 0 && units <= most ? units : most, 0};
    }
    case kvtAutoInc: return {10, 0};
    case kvtSingle:
    case kvtDouble:
    case kvtExtended:
    case kvtComp:
    case kvtCurrency: return {units, decimals};
    case kvtByteArray:
    case kvtShortString:
    case kvtShortAnsiStr:
    case kvtNullString:
    case kvtNullAnsiStr:
    case kvtWideString: return {units, 0};
    default: return {0, 0};
  }
}

std::int32_t FixedFieldLength(int code) {
  switch (code) {
    case kvtBoolean:
    case kvtChar:
    case kvtByte:
    case kvtInt8: return 1;
    case kvtWideChar:
    case kvtWord16:
    case kvtInt16: return 2;
    case kvtWord32:
    case kvtInt32:
    case kvtAutoInc:
    case kvtSingle:
    case kvtStDate:
    case kvtStTime: return 4;
    case kvtDouble:
    case kvtComp:
    case kvtCurrency:
    case kvtDateTime: return 8;
    case kvtExtended: return 10;
    // A result of 0 tells FieldLengthFor that the length depends on units or the code is invalid.
    default: return IsBlobType(code) ? 8 : 0;
  }
}

std::optional<std::int64_t> FieldLengthFor(int code, std::int32_t units) {
  if (!IsValidFieldType(code)) return std::nullopt;
  // Returns before units are checked, so kvtInt32 gives 4 even with negative units.
  if (const std::int32_t fixed = FixedFieldLength(code); fixed > 0) return fixed;
  if (units < 0 || units > kMaxFieldUnits) return std::nullopt;
  const auto u = static_cast<std::int64_t>(units);
  switch (code) {
    case kvtByteArray:
      // A byte array of no bytes would be a field without a value.
      if (u == 0) return std::nullopt;
      return u;
    case kvtShortString:
    case kvtShortAnsiStr:
      // The length byte cannot count past 255.
      if (u > 255) return std::nullopt;
      return u + 1;
    case kvtNullString:
    case kvtNullAnsiStr: return u + 1;
    // Two bytes per UTF-16 unit plus a two-byte terminator: 10 units take 22 bytes.
    case kvtWideString: return 2 * u + 2;
    default: return std::nullopt;
  }
}

}  // namespace tabulon
