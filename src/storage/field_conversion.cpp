/*
 * Turns the stored bytes of one field into the stored bytes of a field of another type, or refuses
 * the pair or the value. ConvertFieldValue leads: it asks a table of permitted pairs, checks
 * pointers and lengths, then branches on the source type. Integers travel as int64 and floating
 * values as long double, and the target's range is judged when the value is stored. Texts travel
 * as UTF-16 towards text targets and as raw Windows-1252 bytes towards numeric ones. The text
 * helpers rely on the length checks having run, since they subtract space for a terminator or
 * length byte.
 */
#include "storage/field_conversion.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "base/result_codes.h"
#include "os/code_page.h"
#include "storage/field_value.h"
#include "storage/storage_settings.h"

namespace tabulon {

namespace {

// Every refusal answers this one code, so a caller cannot tell a forbidden pair from a value that
// does not fit.
constexpr std::int32_t kRefused = result::InvalidFieldTransformation;

// The exclusive bound of int64 as a floating value (2^63).
constexpr long double kInt64Bound = 9223372036854775808.0L;

bool IsNumberType(int t) { return IsIntegerType(t); }
// Integer targets are not included: the rows of Allowed name them one by one, because which of
// them are open depends on the source.
bool IsNumericTarget(int t) { return IsFloatType(t) || t == kvtComp || t == kvtCurrency; }

// Judges types, not values. A permitted pair can still be refused later: kvtInt8 to kvtWord32 is
// allowed, yet -1 fails in StoreInteger. The table is not symmetric: kvtSingle may become
// kvtDouble, but kvtDouble may not become kvtSingle. A pair added here also needs a branch that
// handles it in ConvertFieldValue or the functions it calls.
bool Allowed(int s, int t) {
  if (!IsValidFieldType(s) || !IsValidFieldType(t)) return false;
  const bool toString = IsStringType(t);
  const bool toBlob = IsBlobType(t);
  switch (s) {
    case kvtBoolean:
      return t == kvtBoolean || t == kvtByte || t == kvtInt8 || t == kvtWord16 || t == kvtInt16 || t == kvtWord32 ||
             t == kvtInt32 || t == kvtChar || t == kvtWideChar || toString;
    case kvtChar:
    case kvtWideChar: return t == kvtChar || t == kvtWideChar || toString || toBlob;
    case kvtByte:
      // The integer targets listed here all cover 0 to 255; kvtInt8 does not and is left out.
      if (t == kvtByte || t == kvtWord16 || t == kvtInt16 || t == kvtWord32 || t == kvtInt32 || t == kvtAutoInc) {
        return true;
      }
      return IsNumericTarget(t) || toString;
    case kvtWord16:
      if (t == kvtWord16 || t == kvtWord32 || t == kvtInt32 || t == kvtAutoInc) return true;
      return IsNumericTarget(t) || toString;
    case kvtWord32:
    case kvtAutoInc:
      if (t == kvtWord32 || t == kvtAutoInc) return true;
      return IsNumericTarget(t) || toString;
    case kvtInt8:
      if (t == kvtInt8 || t == kvtInt16 || t == kvtInt32 || t == kvtWord32 || t == kvtAutoInc) return true;
      return IsNumericTarget(t) || toString;
    case kvtInt16:
      if (t == kvtInt16 || t == kvtInt32 || t == kvtWord32 || t == kvtAutoInc) return true;
      return IsNumericTarget(t) || toString;
    case kvtInt32:
      if (t == kvtInt32 || t == kvtWord32 || t == kvtAutoInc) return true;
      return IsNumericTarget(t) || toString;
    case kvtSingle: return IsFloatType(t) || t == kvtCurrency;
    case kvtDouble: return t == kvtDouble || t == kvtExtended || t == kvtCurrency;
    case kvtExtended: return t == kvtExtended || t == kvtCurrency;
    case kvtComp: return t == kvtComp;
    case kvtCurrency: return t == kvtCurrency || IsFloatType(t);
    case kvtStDate: return t == kvtStDate || t == kvtDateTime;
    case kvtStTime: return t == kvtStTime || t == kvtDateTime;
    case kvtDateTime: return t == kvtDateTime || t == kvtStDate || t == kvtStTime;
    case kvtByteArray: return t == kvtByteArray || toBlob;
    case kvtWideString: return toString || t == kvtChar || t == kvtWideChar || toBlob;
    default:
      if (IsBlobType(s)) return toBlob;
      // Narrow strings reach the numeric types while wide strings do not (see their row above),
      // which is why FromText can parse plain bytes.
      if (IsNarrowStringType(s)) {
        return t == kvtChar || t == kvtWideChar || t == kvtByte || t == kvtInt16 || t == kvtInt32 ||
               t == kvtWord16 || t == kvtWord32 || t == kvtAutoInc || IsNumericTarget(t) || toString || toBlob;
      }
      return false;
  }
}

// Whether a buffer of length bytes can hold a value of the type.
bool LengthFits(int type, std::int32_t length) {
  // The least lengths for texts leave space for an empty one: a UTF-16 terminator, or a single
  // length byte or terminator. Later code computes length - 1 and length / 2 - 1 without a check
  // of its own, and a length of 0 would wrap to a huge size_t there.
  if (const std::int32_t fixed = FixedFieldLength(type); fixed > 0) return length >= fixed;
  if (type == kvtWideString) return length >= 2;
  return length >= 1;
}

// Widening to int64 keeps the sign rule of each source type: the bytes FF FF FF FF give 4294967295
// as kvtWord32 and -1 as kvtInt32, which is the default case.
std::int64_t LoadInteger(const std::byte* p, int type) {
  switch (type) {
    case kvtBoolean: return p[0] != std::byte{0} ? 1 : 0;
    case kvtByte: return LoadValue<std::uint8_t>(p);
    case kvtWord16: return LoadValue<std::uint16_t>(p);
    case kvtWord32:
    case kvtAutoInc: return LoadValue<std::uint32_t>(p);
    case kvtInt8: return LoadValue<std::int8_t>(p);
    case kvtInt16: return LoadValue<std::int16_t>(p);
    default: return LoadValue<std::int32_t>(p);
  }
}

// Stores v in an integer target when it lies in the target's range.
bool StoreInteger(std::byte* p, int type, std::int64_t v) {
  // The range is tested before the cast, because the cast alone would wrap silently: 300 as uint8
  // is 44. On refusal the target is left untouched.
  switch (type) {
    case kvtByte:
      if (v < 0 || v > 0xFF) return false;
      StoreValue(p, static_cast<std::uint8_t>(v));
      return true;
    case kvtInt8:
      if (v < -128 || v > 127) return false;
      StoreValue(p, static_cast<std::int8_t>(v));
      return true;
    case kvtWord16:
      if (v < 0 || v > 0xFFFF) return false;
      StoreValue(p, static_cast<std::uint16_t>(v));
      return true;
    case kvtInt16:
      if (v < -32768 || v > 32767) return false;
      StoreValue(p, static_cast<std::int16_t>(v));
      return true;
    case kvtWord32:
    case kvtAutoInc:
      if (v < 0 || v > 0xFFFFFFFFLL) return false;
      StoreValue(p, static_cast<std::uint32_t>(v));
      return true;
    case kvtInt32:
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
      StoreValue(p, static_cast<std::int32_t>(v));
      return true;
    default: return false;
  }
}

// A floating value rounded half to even into int64, refusing NaN, infinity
// and values past the range (the processor does not trap on these).
std::optional<std::int64_t> RoundToInt64(long double x) {
  if (!std::isfinite(x)) return std::nullopt;
  // The range is tested after rounding. The upper bound is exclusive because 2^63 has no int64
  // form, the lower one inclusive because -2^63 has one. In the default rounding mode 2.5 gives 2
  // and 3.5 gives 4.
  const long double r = std::nearbyint(x);
  if (r < -kInt64Bound || r >= kInt64Bound) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// Currency from a floating value: x * 10000 rounded.
std::optional<std::int64_t> ToCurrency(long double x) { return RoundToInt64(x * 10000.0L); }

// Currency from a whole number: v * 10000 when it fits.
std::optional<std::int64_t> TimesTenThousand(std::optional<std::int64_t> v) {
  // The limits are divided instead of multiplying v, so the test itself cannot overflow. The
  // largest whole number taken is 922337203685477, which scales to 9223372036854770000. An empty
  // v, from a rounding that failed, stays empty.
  if (!v || *v > std::numeric_limits<std::int64_t>::max() / 10000 ||
      *v < std::numeric_limits<std::int64_t>::min() / 10000) {
    return std::nullopt;
  }
  return *v * 10000;
}

bool StoreFloat(std::byte* p, int type, long double v) {
  if (!std::isfinite(v)) return false;
  switch (type) {
    case kvtSingle:
      // Converting a value beyond the narrower type's range is undefined, so the magnitude is
      // compared first. Loss of precision is accepted: 0.1 is stored as the nearest float.
      if (std::fabs(v) > std::numeric_limits<float>::max()) return false;
      StoreValue(p, static_cast<float>(v));
      return true;
    case kvtDouble:
    case kvtDateTime:
      if (std::fabs(v) > std::numeric_limits<double>::max()) return false;
      StoreValue(p, static_cast<double>(v));
      return true;
    case kvtExtended: StoreExtended(p, v); return true;
    default: return false;
  }
}

long double LoadFloat(const std::byte* p, int type) {
  switch (type) {
    case kvtSingle: return LoadValue<float>(p);
    case kvtExtended: return LoadExtended(p);
    default: return LoadValue<double>(p);
  }
}

// Texts as sequences of UTF-16 code units, whatever their stored form.
std::u16string ReadText(const std::byte* p, int type, std::int32_t length) {
  std::u16string out;
  if (type == kvtWideString) {
    // An odd last byte is ignored, and a text without a zero ends with the field.
    const std::size_t units = static_cast<std::size_t>(length) / 2;
    for (std::size_t i = 0; i < units; ++i) {
      const auto c = LoadValue<char16_t>(p + 2 * i);
      if (c == 0) break;
      out.push_back(c);
    }
    return out;
  }
  std::size_t start = 0;
  std::size_t n = 0;
  if (IsShortStringType(type)) {
    start = 1;
    // The length byte is capped by the field's own size, so a stored 200 in an 11-byte field reads
    // 10 characters and not past the end. A zero inside such a text counts as an ordinary
    // character.
    n = std::min<std::size_t>(static_cast<std::uint8_t>(p[0]), static_cast<std::size_t>(length - 1));
  } else {
    // The last byte is reserved for the terminator and is not read as text, even when no zero
    // comes before it.
    const std::size_t most = static_cast<std::size_t>(length - 1);
    const void* zero = std::memchr(p, 0, most);
    n = zero ? static_cast<std::size_t>(static_cast<const std::byte*>(zero) - p) : most;
  }
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<char16_t>(os::Cp1252ToUnicode(static_cast<std::uint8_t>(p[start + i]))));
  }
  return out;
}

// The text of a narrow source as Windows-1252 bytes.
std::string ReadNarrowText(const std::byte* p, int type, std::int32_t length) {
  // The bounds are those of ReadText, but the bytes stay unconverted, because the number parsers
  // compare them with separators that are single chars.
  if (IsShortStringType(type)) {
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::uint8_t>(p[0]), static_cast<std::size_t>(length - 1));
    return std::string(reinterpret_cast<const char*>(p + 1), n);
  }
  const std::size_t most = static_cast<std::size_t>(length - 1);
  const void* zero = std::memchr(p, 0, most);
  const std::size_t n = zero ? static_cast<std::size_t>(static_cast<const std::byte*>(zero) - p) : most;
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::uint8_t Narrow(char16_t c) {
  // Sees one UTF-16 unit at a time, so the halves of a surrogate pair are narrowed separately.
  const auto b = os::UnicodeToCp1252(c);
  return b ? *b : static_cast<std::uint8_t>('?');
}

// How many characters a text target holds.
std::size_t TextRoom(int type, std::int32_t length) {
  // Needs a length that passed LengthFits. A wide field of 22 bytes holds 10 units and a
  // terminator; a short string stops at 255 because its length is kept in one byte.
  if (type == kvtWideString) return static_cast<std::size_t>(length / 2 - 1);
  const auto room = static_cast<std::size_t>(length - 1);
  return IsShortStringType(type) ? std::min<std::size_t>(room, 255) : room;
}

// Writes a text into a text target, cut to its room, the rest zeroed.
void WriteText(std::byte* p, int type, std::int32_t length, std::u16string_view text) {
  // Clearing first supplies the terminator, which the loops below do not write, and wipes whatever
  // the field held before.
  std::memset(p, 0, static_cast<std::size_t>(length));
  std::size_t n = std::min(text.size(), TextRoom(type, length));
  if (type == kvtWideString) {
    // Never leave the first half of a surrogate pair at the end.
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    for (std::size_t i = 0; i < n; ++i) StoreValue(p + 2 * i, text[i]);
    return;
  }
  std::byte* out = p;
  if (IsShortStringType(type)) {
    p[0] = static_cast<std::byte>(n);
    out = p + 1;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(Narrow(text[i]));
}

// Widens char by char, which is right for ASCII alone; FromInteger passes digits and a minus sign.
std::u16string AsciiToUtf16(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Drops spaces around a text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A leading "+" is a sign like "-"; a text with both signs reads as nothing.
std::string_view WithoutPlus(std::string_view s) {
  // std::from_chars takes no leading "+", so it is removed here. "+5" gives "5", while "+-5" gives
  // an empty text, which the parsers refuse.
  if (s.empty() || s.front() != '+') return s;
  s.remove_prefix(1);
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) return {};
  return s;
}

// An integer text: optional sign and decimal digits, every one of them used.
std::optional<std::int64_t> ParseInteger(std::string text) {
  const char grouping = StorageSettings().groupingSeparator;
  // The grouping character is dropped wherever it stands: with a comma, "1,234" and "12,34" both
  // read as 1234.
  std::erase(text, grouping);
  // Trimming comes before the sign, so " +7 " reads as 7. A space after the sign remains and makes
  // the parse fail.
  std::string_view s = WithoutPlus(Trim(text));
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end test refuses leftovers: "12.5" stops at the point and does not pass as 12, unless the
  // point is the grouping character and is already gone.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A floating-point text with the settings' decimal separator.
std::optional<long double> ParseFloat(std::string text) {
  const char decimal = StorageSettings().decimalSeparator;
  // With a comma as separator "1,5" becomes "1.5". A text that already has a point is refused,
  // since after the swap the two could not be told apart. Grouping characters are not removed
  // here.
  if (decimal != '.') {
    if (text.find('.') != std::string::npos) return std::nullopt;
    for (char& c : text) {
      if (c == decimal) c = '.';
    }
  }
  std::string_view s = WithoutPlus(Trim(text));
  if (s.empty()) return std::nullopt;
  long double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan"; the finite test turns them away.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::int32_t FromInteger(std::int64_t v, std::byte* target, int t, std::int32_t targetLength) {
  if (IsIntegerType(t)) return StoreInteger(target, t, v) ? 0 : kRefused;
  // The nearest representable value is accepted: 16777217 becomes 16777216 as kvtSingle.
  if (IsFloatType(t)) return StoreFloat(target, t, static_cast<long double>(v)) ? 0 : kRefused;
  if (t == kvtComp) {
    StoreValue(target, v);
    return 0;
  }
  if (t == kvtCurrency) {
    // An integer of these types is below 2^32, so v * 10000 fits.
    StoreValue(target, v * 10000);
    return 0;
  }
  if (IsStringType(t)) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    const std::string_view text(digits, static_cast<std::size_t>(end - digits));
    // A number is refused rather than cut, since losing digits would make it another number: 12345
    // does not go into a field with room for 4. The test must precede WriteText, which cuts
    // without complaint.
    if (ec != std::errc() || text.size() > TextRoom(t, targetLength)) return kRefused;
    WriteText(target, t, targetLength, AsciiToUtf16(text));
    return 0;
  }
  return kRefused;
}

std::int32_t FromText(const std::byte* source, int s, std::int32_t sourceLength, std::byte* target, int t,
                      std::int32_t targetLength) {
  if (IsStringType(t)) {
    WriteText(target, t, targetLength, ReadText(source, s, sourceLength));
    return 0;
  }
  if (t == kvtChar || t == kvtWideChar) {
    const std::u16string text = ReadText(source, s, sourceLength);
    // One UTF-16 unit is taken and the rest dropped; an empty text gives the character 0.
    const char16_t first = text.empty() ? u'\0' : text.front();
    if (t == kvtWideChar) {
      StoreValue(target, first);
    } else {
      target[0] = static_cast<std::byte>(first == 0 ? 0 : Narrow(first));
    }
    return 0;
  }
  // Only the narrow texts reach the numeric targets (the pair table).
  const std::string text = ReadNarrowText(source, s, sourceLength);
  if (IsIntegerType(t)) {
    const std::optional<std::int64_t> v = ParseInteger(text);
    return v && StoreInteger(target, t, *v) ? 0 : kRefused;
  }
  const std::optional<long double> v = ParseFloat(text);
  if (!v) return kRefused;
  if (IsFloatType(t)) return StoreFloat(target, t, *v) ? 0 : kRefused;
  // Comp takes the rounded number, currency the rounded number scaled.
  const std::optional<std::int64_t> whole = t == kvtComp ? RoundToInt64(*v) : TimesTenThousand(RoundToInt64(*v));
  // "12.75" gives 13 for kvtComp and 130000, that is 13.0000, for kvtCurrency. An empty result
  // means the number lay outside the range.
  if (!whole) return kRefused;
  StoreValue(target, *whole);
  return 0;
}

}  // namespace

std::int32_t ConvertFieldValue(const std::byte* source, TkvFieldType sourceType, std::int32_t sourceLength,
                               std::byte* target, TkvFieldType targetType, std::int32_t targetLength) {
  const int s = static_cast<int>(sourceType);
  const int t = static_cast<int>(targetType);
  // The order of these tests matters. JudgeFieldConversion passes null pointers and zero lengths,
  // so the pair must be judged and a null target answered before the source and the lengths are
  // looked at.
  if (!Allowed(s, t)) return kRefused;
  if (!target) return 0;
  // BLOB contents are the caller's to copy.
  if (IsBlobType(t)) return 0;
  if (!source || !LengthFits(s, sourceLength) || !LengthFits(t, targetLength)) return kRefused;

  switch (s) {
    case kvtBoolean: {
      const bool yes = source[0] != std::byte{0};
      // These one-byte targets take the stored byte unchanged, so a true stored as 255 stays 255
      // in kvtByte. The wider integers receive 0 or 1.
      if (t == kvtBoolean || t == kvtByte || t == kvtInt8) {
        target[0] = source[0];
        return 0;
      }
      if (t == kvtChar) {
        target[0] = static_cast<std::byte>(yes ? 'Y' : 'N');
        return 0;
      }
      if (t == kvtWideChar) {
        StoreValue(target, yes ? u'Y' : u'N');
        return 0;
      }
      if (IsStringType(t)) {
        WriteText(target, t, targetLength, yes ? u"Y" : u"N");
        return 0;
      }
      return FromInteger(yes ? 1 : 0, target, t, targetLength);
    }
    case kvtChar:
    case kvtWideChar: {
      const char16_t c = s == kvtChar ? static_cast<char16_t>(os::Cp1252ToUnicode(static_cast<std::uint8_t>(source[0])))
                                      : LoadValue<char16_t>(source);
      if (t == kvtChar) {
        // A char source is copied as a byte and skips the trip through Unicode. From a wide
        // character, 0 stays 0 and one without a Windows-1252 code becomes "?".
        target[0] = s == kvtChar ? source[0] : static_cast<std::byte>(c == 0 ? 0 : Narrow(c));
        return 0;
      }
      if (t == kvtWideChar) {
        StoreValue(target, c);
        return 0;
      }
      // A text target: a one-character text (none for the character 0).
      const std::u16string text = c == 0 ? std::u16string() : std::u16string(1, c);
      WriteText(target, t, targetLength, text);
      return 0;
    }
    case kvtSingle:
    case kvtDouble:
    case kvtExtended: {
      const long double v = LoadFloat(source, s);
      if (t == kvtCurrency) {
        // Extended is rounded to a whole number before scaling.
        const std::optional<std::int64_t> c = s == kvtExtended ? TimesTenThousand(RoundToInt64(v)) : ToCurrency(v);
        if (!c) return kRefused;
        StoreValue(target, *c);
        return 0;
      }
      if (s == t) {
        // The same type is copied bit for bit, so NaN and infinity pass here although StoreFloat
        // would refuse them.
        std::memcpy(target, source, static_cast<std::size_t>(FixedFieldLength(s)));
        return 0;
      }
      return StoreFloat(target, t, v) ? 0 : kRefused;
    }
    case kvtComp:
    case kvtCurrency: {
      if (s == t) {
        std::memcpy(target, source, 8);
        return 0;
      }
      // This point is reached by kvtCurrency alone, since Allowed lets kvtComp go to nothing but
      // itself. A stored 12345 gives 1.2345.
      const long double v = static_cast<long double>(LoadValue<std::int64_t>(source)) / 10000.0L;
      return StoreFloat(target, t, v) ? 0 : kRefused;
    }
    case kvtStDate: {
      const auto d = LoadValue<std::int32_t>(source);
      if (t == kvtStDate) {
        StoreValue(target, d);
        return 0;
      }
      // The copy above keeps the "no date" number as it is; for a date-time target it is refused
      // here.
      if (!IsValidStDate(d)) return kRefused;
      StoreValue(target, static_cast<double>(StDateToDateTimeDays(d)));
      return 0;
    }
    case kvtStTime: {
      const auto secs = LoadValue<std::int32_t>(source);
      if (t == kvtStTime) {
        StoreValue(target, secs);
        return 0;
      }
      if (!IsValidStTime(secs)) return kRefused;
      // The time becomes a fraction of a day on top of kDateTimeDelta: 43200 seconds add 0.5.
      StoreValue(target, kDateTimeDelta + static_cast<double>(secs) / 86400.0);
      return 0;
    }
    case kvtDateTime: {
      const auto v = LoadValue<double>(source);
      if (t == kvtDateTime) {
        StoreValue(target, v);
        return 0;
      }
      if (!std::isfinite(v)) return kRefused;
      // Using floor keeps v - day from 0 up to 1 for negative values too: -1.25 splits into day -2
      // and 0.75.
      const double day = std::floor(v);
      if (t == kvtStDate) {
        // Moves the day count from one epoch to the other. The range is tested while the value is
        // still a double, because casting one too large for int32 is undefined.
        const double stDate = day - static_cast<double>(kStDateEpoch - kDateTimeEpoch);
        if (stDate < 0 || stDate > kStDateMax) return kRefused;
        StoreValue(target, static_cast<std::int32_t>(stDate));
        return 0;
      }
      // The time of day, to the millisecond, then whole seconds; a fraction
      // that rounds up to midnight stays in the last second of its day.
      auto ms = static_cast<std::int64_t>(std::llround((v - day) * 86400000.0));
      // Rounding to milliseconds absorbs the error of a binary fraction: one hour held as
      // 3599.9999999 seconds becomes 3600000 ms and then 3600, where cutting at once would give
      // 3599.
      if (ms >= 86400000) ms = 86399999;
      StoreValue(target, static_cast<std::int32_t>(ms / 1000));
      return 0;
    }
    case kvtByteArray: {
      // A longer source is cut and a shorter one padded: 4 bytes into 6 leave two zero bytes at
      // the end.
      const std::size_t n = static_cast<std::size_t>(std::min(sourceLength, targetLength));
      std::memcpy(target, source, n);
      std::memset(target + n, 0, static_cast<std::size_t>(targetLength) - n);
      return 0;
    }
    default: break;
  }
  if (IsNumberType(s)) return FromInteger(LoadInteger(source, s), target, t, targetLength);
  if (IsStringType(s)) return FromText(source, s, sourceLength, target, t, targetLength);
  return kRefused;
}

}  // namespace tabulon
