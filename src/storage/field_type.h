// Field types of the data dictionary and the rules that follow from a type:
// how many bytes a value takes in a record, how units and decimals are
// normalised, whether a default value is allowed, and the classifications
// the rest of the storage layer asks about.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tabulon {

// The stored type codes (one byte in the dictionary stream). Codes 26 to 44
// are reserved and never accepted in a dictionary; 51 and above do not exist.
enum TkvFieldType : std::uint8_t {
  kvtBoolean = 0,
  kvtChar = 1,
  kvtWideChar = 2,
  kvtByte = 3,
  kvtWord16 = 4,
  kvtWord32 = 5,
  kvtInt8 = 6,
  kvtInt16 = 7,
  kvtInt32 = 8,
  kvtAutoInc = 9,
  kvtSingle = 10,
  kvtDouble = 11,
  kvtExtended = 12,
  kvtComp = 13,
  kvtCurrency = 14,
  kvtStDate = 15,
  kvtStTime = 16,
  kvtDateTime = 17,
  kvtBLOB = 18,
  kvtBLOBMemo = 19,
  kvtBLOBFmtMemo = 20,
  kvtBLOBOLEObj = 21,
  kvtBLOBGraphic = 22,
  kvtBLOBDBSOLEObj = 23,
  kvtBLOBTypedBin = 24,
  kvtBLOBFile = 25,
  kvtReserved2 = 26,
  kvtReserved20 = 44,
  kvtByteArray = 45,
  kvtShortString = 46,
  kvtShortAnsiStr = 47,
  kvtNullString = 48,
  kvtNullAnsiStr = 49,
  kvtWideString = 50,
};

// One past the highest type code.
constexpr int kFieldTypeCount = 51;

// The enumerator name of a code ("kvtInt32", "kvtReserved7"); for a code of
// 51 or more "kvtUnknown".
std::string_view FieldTypeName(int code);

// True for the codes a dictionary accepts: 0 to 25 and 45 to 50.
constexpr bool IsValidFieldType(int code) { return (code >= 0 && code <= 25) || (code >= 45 && code <= 50); }

constexpr bool IsBlobType(int code) { return code >= kvtBLOB && code <= kvtBLOBFile; }
// The five text types 46 to 50.
constexpr bool IsStringType(int code) { return code >= kvtShortString && code <= kvtWideString; }
// The four single-byte text types (all string types but kvtWideString).
constexpr bool IsNarrowStringType(int code) { return code >= kvtShortString && code <= kvtNullAnsiStr; }
// kvtShortString and kvtShortAnsiStr: a length byte, then the characters.
constexpr bool IsShortStringType(int code) { return code == kvtShortString || code == kvtShortAnsiStr; }
// The integer types kvtByte to kvtAutoInc.
constexpr bool IsIntegerType(int code) { return code >= kvtByte && code <= kvtAutoInc; }
// The signed integer types kvtInt8, kvtInt16, kvtInt32.
constexpr bool IsSignedIntegerType(int code) { return code >= kvtInt8 && code <= kvtInt32; }
// kvtSingle, kvtDouble, kvtExtended.
constexpr bool IsFloatType(int code) { return code >= kvtSingle && code <= kvtExtended; }
// The types whose comparison follows the installation's collation.
constexpr bool IsLocaleTextType(int code) {
  return code == kvtWideChar || code == kvtWideString || code == kvtShortAnsiStr || code == kvtNullAnsiStr;
}

// Whether a field of the type may carry a default value (not the BLOB
// types, kvtByteArray or kvtAutoInc).
bool DefaultAllowed(int code);

// Units and decimals as the dictionary stores them for a type and the values
// a caller passed: integers clamp their units to the digits they can hold,
// fixed types store 0, the floating and money types keep what was given.
struct TkvFieldUnits {
  std::int32_t units = 0;
  std::int32_t decimals = 0;
  bool operator==(const TkvFieldUnits&) const = default;
};
TkvFieldUnits NormaliseFieldUnits(int code, std::int32_t units, std::int32_t decimals);

// Bytes a value of the type takes in a record, from the normalised units
// (computed in 64 bits so hostile units cannot overflow). Nothing for a code
// that is not valid or units that no field can have (negative text units, a
// byte array of 0 bytes, a short string over 255 characters, more than
// kMaxFieldUnits).
std::optional<std::int64_t> FieldLengthFor(int code, std::int32_t units);

// The largest units a text or byte-array field may have; the record-length
// rule (block size minus 36) is the tighter limit in practice.
constexpr std::int32_t kMaxFieldUnits = 65536;

// The fixed length of the types whose length does not depend on units;
// 0 for the text and byte-array types and for invalid codes.
std::int32_t FixedFieldLength(int code);

}  // namespace tabulon
