/*
 * Converts one field at a time between a record's stored bytes and a TkvValue, with one switch per
 * direction over the field's stored type. ReadFieldValue decodes straight from the record, while
 * WriteFieldValue encodes into a separate buffer that it hands to the dictionary at the end. The
 * helpers decide which value kinds a field accepts and raise on a mismatch or a number out of
 * bounds. The two switches mirror each other, so a change to one stored form has to be made in
 * both.
 */
#include "access/field_translation.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "access/access_error.h"
#include "base/result_codes.h"
#include "os/code_page.h"
#include "storage/field_type.h"
#include "storage/field_value.h"

namespace tabulon {

namespace {

// Days from 1600-01-01 (kvtStDate's count) to 1899-12-30 (the platform's).
constexpr std::int64_t kStDateToPlatform = DaysFromCivil(1899, 12, 30) - kStDateEpoch;

// Both raisers are noreturn, which lets the helpers' switches end in a default branch without
// returning a value.
[[noreturn]] void OutOfBounds() { RaiseEngineError(result::TranslateError); }
[[noreturn]] void WrongKind() { RaiseEngineError(result::InvalidFieldTransformation); }

char NarrowChar(char16_t unit) {
  const auto byte = os::UnicodeToCp1252(unit);
  // A character without a Windows-1252 equivalent becomes '?', so reading it and writing it back
  // does not restore the original.
  return static_cast<char>(byte ? *byte : '?');
}

std::int64_t IntegerOf(const TkvValue& value) {
  switch (value.kind()) {
    case TkvValue::Kind::Integer:
    case TkvValue::Kind::Boolean:
      return value.AsInteger();
    case TkvValue::Kind::Float: {
      // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The limits sit just inside the
      // 64-bit range, because casting a double beyond that range is undefined.
      const double v = std::round(value.AsFloat());
      if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) OutOfBounds();
      return static_cast<std::int64_t>(v);
    }
    default:
      WrongKind();
  }
}

// Wider than IntegerOf: a date-time is accepted as its day number, so floating-point fields can
// take one.
double NumberOf(const TkvValue& value) {
  switch (value.kind()) {
    case TkvValue::Kind::Integer:
    case TkvValue::Kind::Boolean:
    case TkvValue::Kind::Float:
    case TkvValue::Kind::DateTime:
      return value.AsFloat();
    default:
      WrongKind();
  }
}

double DateTimeOf(const TkvValue& value) {
  // Booleans are refused here, although NumberOf takes them.
  if (value.kind() != TkvValue::Kind::DateTime && value.kind() != TkvValue::Kind::Float &&
      value.kind() != TkvValue::Kind::Integer) {
    WrongKind();
  }
  const double v = value.AsFloat();
  if (!std::isfinite(v)) OutOfBounds();
  return v;
}

template <class T>
void StoreInteger(std::byte* at, const TkvValue& value) {
  // The range is checked after rounding: for an 8-bit unsigned field 255.4 is stored as 255, while
  // 255.5 becomes 256 and raises.
  const std::int64_t v = IntegerOf(value);
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    OutOfBounds();
  }
  StoreValue<T>(at, static_cast<T>(v));
}

std::string TextOf(const TkvValue& value) {
  if (value.kind() != TkvValue::Kind::Text) WrongKind();
  return value.AsText();
}

}  // namespace

TkvValue ReadFieldValue(const TkvDataDictionary& dictionary, std::span<const std::byte> record, std::int32_t field) {
  const TkvFieldDesc& desc = dictionary.Field(field);
  // Tested before any decoding, so the leftover bytes of a null field are never interpreted and
  // cannot raise.
  if (dictionary.IsFieldNull(record, field)) return TkvValue::Null();
  // A record shorter than its dictionary's layout raises here instead of being read past its end.
  if (static_cast<std::size_t>(desc.offset + desc.length) > record.size()) OutOfBounds();
  const std::byte* at = record.data() + desc.offset;
  switch (desc.type) {
    case kvtBoolean:
      return TkvValue::Boolean(LoadValue<std::uint8_t>(at) != 0);
    case kvtChar: {
      const char c = LoadValue<char>(at);
      // A stored zero character reads as empty text, matching what the write side stores for empty
      // text.
      return TkvValue::Text(c == '\0' ? std::string() : std::string(1, c));
    }
    case kvtWideChar: {
      const char16_t unit = LoadValue<char16_t>(at);
      return TkvValue::Text(unit == 0 ? std::string() : std::string(1, NarrowChar(unit)));
    }
    case kvtByte:
      return TkvValue::Integer(LoadValue<std::uint8_t>(at));
    case kvtInt8:
      return TkvValue::Integer(LoadValue<std::int8_t>(at));
    case kvtWord16:
      return TkvValue::Integer(LoadValue<std::uint16_t>(at));
    case kvtInt16:
      return TkvValue::Integer(LoadValue<std::int16_t>(at));
    case kvtWord32:
    case kvtAutoInc:
      // Loaded as unsigned, so values above 2147483647 stay positive.
      return TkvValue::Integer(LoadValue<std::uint32_t>(at));
    case kvtInt32:
      return TkvValue::Integer(LoadValue<std::int32_t>(at));
    case kvtSingle:
      return TkvValue::Float(LoadValue<float>(at));
    case kvtDouble:
      return TkvValue::Float(LoadValue<double>(at));
    case kvtExtended:
      return TkvValue::Float(static_cast<double>(LoadExtended(at)));
    case kvtComp:
      return TkvValue::Float(static_cast<double>(LoadValue<std::int64_t>(at)));
    case kvtCurrency:
      // Four decimal places are held in the integer: a stored 12345 reads as 1.2345.
      return TkvValue::Float(static_cast<double>(LoadValue<std::int64_t>(at)) / 10000.0);
    case kvtStDate: {
      const std::int32_t v = LoadValue<std::int32_t>(at);
      if (!IsValidStDate(v)) OutOfBounds();
      // A stored 109572 is one day past the platform's day zero and reads as 1.0, which is
      // 1899-12-31.
      return TkvValue::DateTime(static_cast<double>(v - kStDateToPlatform));
    }
    case kvtStTime: {
      const std::int32_t v = LoadValue<std::int32_t>(at);
      if (!IsValidStTime(v)) OutOfBounds();
      // The result is a fraction of day zero: 43200 seconds read as 0.5, noon.
      return TkvValue::DateTime(v / 86400.0);
    }
    case kvtDateTime:
      return TkvValue::DateTime(LoadValue<double>(at) - kDateTimeDelta);
    case kvtByteArray:
      return TkvValue::Bytes(std::vector<std::byte>(at, at + desc.length));
    case kvtShortString:
    case kvtShortAnsiStr: {
      // The first byte holds the count and the text follows. Capping the count at length - 1 keeps
      // a damaged one inside the field: with a length of 11, a count of 200 yields 10 characters.
      const std::size_t n = std::min<std::size_t>(LoadValue<std::uint8_t>(at), desc.length - 1);
      return TkvValue::Text(std::string(reinterpret_cast<const char*>(at + 1), n));
    }
    case kvtNullString:
    case kvtNullAnsiStr: {
      const char* text = reinterpret_cast<const char*>(at);
      // The scan is bounded by the field's units, since text that fills them need not be followed
      // by a terminator.
      const std::size_t max = static_cast<std::size_t>(desc.units);
      std::size_t n = 0;
      while (n < max && text[n] != '\0') ++n;
      return TkvValue::Text(std::string(text, n));
    }
    case kvtWideString: {
      std::string text;
      for (std::int32_t i = 0; i < desc.units; ++i) {
        const char16_t unit = LoadValue<char16_t>(at + 2 * i);
        if (unit == 0) break;
        text.push_back(NarrowChar(unit));
      }
      return TkvValue::Text(std::move(text));
    }
    default:
      RaiseAccessError(access_text::UnsupportedFieldType, {FieldTypeName(desc.type), desc.name});
  }
}

void WriteFieldValue(const TkvDataDictionary& dictionary, std::span<std::byte> record, std::int32_t field,
                     const TkvValue& value) {
  const TkvFieldDesc& desc = dictionary.Field(field);
  if (value.IsNull()) {
    dictionary.SetFieldNull(record, field, true);
    return;
  }
  // Built aside and set whole, so that a refusal leaves the record as it was.
  std::vector<std::byte> bytes(static_cast<std::size_t>(desc.length));
  // The buffer starts out zeroed, so whatever a case leaves unwritten is stored as zeros; short
  // text and short byte arrays rely on this for their tails.
  std::byte* at = bytes.data();
  switch (desc.type) {
    case kvtBoolean:
      // Floating-point values are refused rather than rounded; any nonzero integer is stored as 1.
      if (value.kind() != TkvValue::Kind::Boolean && value.kind() != TkvValue::Kind::Integer) WrongKind();
      StoreValue<std::uint8_t>(at, value.AsInteger() != 0 ? 1 : 0);
      break;
    case kvtChar: {
      const std::string text = TextOf(value);
      // Only the first character is kept: "AB" stores 'A'.
      StoreValue<char>(at, text.empty() ? '\0' : text[0]);
      break;
    }
    case kvtWideChar: {
      const std::string text = TextOf(value);
      StoreValue<char16_t>(at, text.empty() ? u'\0'
                                            : static_cast<char16_t>(os::Cp1252ToUnicode(
                                                  static_cast<std::uint8_t>(text[0]))));
      break;
    }
    case kvtByte:
      StoreInteger<std::uint8_t>(at, value);
      break;
    case kvtInt8:
      StoreInteger<std::int8_t>(at, value);
      break;
    case kvtWord16:
      StoreInteger<std::uint16_t>(at, value);
      break;
    case kvtInt16:
      StoreInteger<std::int16_t>(at, value);
      break;
    case kvtWord32:
    case kvtAutoInc:
      StoreInteger<std::uint32_t>(at, value);
      break;
    case kvtInt32:
      StoreInteger<std::int32_t>(at, value);
      break;
    case kvtSingle:
      StoreValue<float>(at, static_cast<float>(NumberOf(value)));
      break;
    case kvtDouble:
      StoreValue<double>(at, NumberOf(value));
      break;
    case kvtExtended:
      StoreExtended(at, static_cast<long double>(NumberOf(value)));
      break;
    case kvtComp:
      // Wrapped again as Float because IntegerOf would refuse a date-time directly; this way it is
      // rounded like any other number.
      StoreValue<std::int64_t>(at, IntegerOf(TkvValue::Float(NumberOf(value))));
      break;
    case kvtCurrency:
      // Scaled before rounding, so 1.23456 becomes 12345.6 and is stored as 12346. The 64-bit
      // limit therefore applies to the scaled number, not to the caller's.
      StoreValue<std::int64_t>(at, IntegerOf(TkvValue::Float(NumberOf(value) * 10000.0)));
      break;
    case kvtStDate: {
      // The time of day is dropped: 1.75 becomes day 1 and is stored as 109572.
      const double day = std::floor(DateTimeOf(value));
      const double stored = day + static_cast<double>(kStDateToPlatform);
      // Compared while still a double, so that a huge value raises before the cast to 32 bits
      // could overflow.
      if (stored < 0 || stored > kStDateMax) OutOfBounds();
      StoreValue<std::int32_t>(at, static_cast<std::int32_t>(stored));
      break;
    }
    case kvtStTime: {
      const double v = DateTimeOf(value);
      // Whole seconds: the milliseconds are dropped (a hair of slack keeps
      // a second that floating point put just below itself).
      auto seconds = static_cast<std::int64_t>(std::floor((v - std::floor(v)) * 86400.0 + 1e-6));
      // The slack can carry a time within a microsecond of midnight up to 86400, which is no time
      // of day; it is held at the day's last second instead of wrapping to 0.
      if (seconds >= 86400) seconds = 86399;
      StoreValue<std::int32_t>(at, static_cast<std::int32_t>(seconds));
      break;
    }
    case kvtDateTime:
      StoreValue<double>(at, DateTimeOf(value) + kDateTimeDelta);
      break;
    case kvtByteArray: {
      if (value.kind() != TkvValue::Kind::Bytes) WrongKind();
      const auto& from = value.AsBytes();
      // Longer input is cut to the field's length without raising.
      std::memcpy(at, from.data(), std::min(from.size(), bytes.size()));
      break;
    }
    case kvtShortString:
    case kvtShortAnsiStr: {
      const std::string text = TextOf(value);
      // One byte of the field is taken by the count, hence length - 1. Unlike the null-terminated
      // types below, a zero character inside the text is kept and counted.
      const std::size_t n = std::min<std::size_t>(text.size(), desc.length - 1);
      StoreValue<std::uint8_t>(at, static_cast<std::uint8_t>(n));
      std::memcpy(at + 1, text.data(), n);
      break;
    }
    case kvtNullString:
    case kvtNullAnsiStr: {
      std::string text = TextOf(value);
      // Cuts at the first zero character or at the field's units, whichever comes first. With 10
      // units, "ab", a zero and "cd" store "ab", and 12 plain characters store 10; find answers
      // the largest size_t when there is no zero, so min then picks the units.
      text = text.substr(0, std::min<std::size_t>(text.find('\0'), desc.units));
      std::memcpy(at, text.data(), text.size());
      break;
    }
    case kvtWideString: {
      std::string text = TextOf(value);
      // The cut is counted in characters before widening; each one then takes two bytes in the
      // buffer.
      text = text.substr(0, std::min<std::size_t>(text.find('\0'), desc.units));
      for (std::size_t i = 0; i < text.size(); ++i) {
        StoreValue<char16_t>(at + 2 * i,
                             static_cast<char16_t>(os::Cp1252ToUnicode(static_cast<std::uint8_t>(text[i]))));
      }
      break;
    }
    default:
      RaiseAccessError(access_text::UnsupportedFieldType, {FieldTypeName(desc.type), desc.name});
  }
  // Reached only when the conversion succeeded, and always with the field's full length, so no
  // bytes of an older, longer value remain.
  dictionary.SetField(record, field, bytes);
}

}  // namespace tabulon
