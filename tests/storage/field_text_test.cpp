/*
 * Checks the conversion between a field's stored bytes and its UTF-8 text in both directions.
 * Tests build a OneField, put a value in its record through ParseFieldText or straight through
 * SetValue, and read it back through FormatFieldText or Value. The two ways in matter: parsing
 * shows what load accepts, while SetValue can plant bytes that parsing would refuse to store.
 * Round trips compare exact text or exact bytes, and the refusal tests look for a part of the
 * message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/field_text.h"
#include "dictionary_test_util.h"

namespace tabulon {
namespace {

using testing::Bytes;
using testing::ValueBytes;

// A one-field dictionary of the type, for its descriptor and record.
struct OneField {
  // The record is sized only after both fields are added, because its length depends on them.
  // ClearRecord leaves the field null with zero bytes, the state from which each test starts.
  OneField(TkvFieldType type, std::int32_t units) : dictionary(8192) {
    dictionary.AddFieldDesc("Pre", "", kvtByte, 0, 0, false);  // so the field is not at offset 0
    dictionary.AddFieldDesc("V\xE4rde", "", type, units, 2, false);
    record.resize(static_cast<std::size_t>(dictionary.RecordLength()));
    dictionary.ClearRecord(record);
  }
  const TkvFieldDesc& Field() const { return dictionary.Field(1); }
  Bytes Value() const {
    return Bytes(record.begin() + Field().offset, record.begin() + Field().offset + Field().length);
  }
  // The size of v sets how many bytes are copied, so it must not exceed the field's length; a
  // shorter v leaves the tail unchanged. The null flag stays as it was.
  void SetValue(const Bytes& v) { std::memcpy(record.data() + Field().offset, v.data(), v.size()); }
  TkvDataDictionary dictionary;
  Bytes record;
};

struct TextCase {
  TkvFieldType type;
  // The meaning follows the type: characters for short and null strings, UTF-16 units for wide
  // strings, bytes for byte arrays. A short string of 3 units takes 4 bytes with its length byte.
  std::int32_t units;
  std::string text;
};

TEST(FieldText, TextsRoundTripForEveryType) {
  // Each text is in the exact form the formatter prints, since it must come back unchanged; +3 or
  // a space between date and time would parse but print differently. The ends of many ranges are
  // here: currency counts ten-thousandths in 64 bits, so 9223372036854775807 is
  // 922337203685477.5807. For floating point, 5e-324 is the smallest positive double and needs
  // just one digit to read back.
  const TextCase cases[] = {
      {kvtBoolean, 0, "true"},
      {kvtBoolean, 0, "false"},
      {kvtChar, 0, "x"},
      {kvtChar, 0, "\xC3\xA9"},          // é
      {kvtChar, 0, "\xE2\x82\xAC"},      // € is 0x80 in Windows-1252
      {kvtChar, 0, ""},
      {kvtWideChar, 0, "\xE4\xB8\xAD"},  // 中
      {kvtWideChar, 0, ""},
      {kvtByte, 0, "0"},
      {kvtByte, 0, "255"},
      {kvtWord16, 0, "65535"},
      {kvtWord32, 0, "4294967295"},
      {kvtAutoInc, 0, "4294967295"},
      {kvtInt8, 0, "-128"},
      {kvtInt8, 0, "127"},
      {kvtInt16, 0, "-32768"},
      {kvtInt32, 0, "-2147483648"},
      {kvtInt32, 0, "2147483647"},
      {kvtSingle, 7, "0.1"},
      {kvtSingle, 7, "3.4028235e+38"},
      {kvtSingle, 7, "-0"},
      {kvtSingle, 7, "1e-45"},
      {kvtDouble, 15, "0.1"},
      {kvtDouble, 15, "-1.7976931348623157e+308"},
      {kvtDouble, 15, "5e-324"},
      {kvtDouble, 15, "inf"},
      {kvtDouble, 15, "-inf"},
      {kvtExtended, 19, "0.1"},
      {kvtExtended, 19, "1e+4000"},
      {kvtComp, 0, "-9223372036854775808"},
      {kvtComp, 0, "9223372036854775807"},
      {kvtCurrency, 0, "0"},
      {kvtCurrency, 0, "0.0001"},
      {kvtCurrency, 0, "12.34"},
      {kvtCurrency, 0, "-12.5"},
      {kvtCurrency, 0, "-922337203685477.5808"},
      {kvtCurrency, 0, "922337203685477.5807"},
      {kvtStDate, 0, "1600-01-01"},
      {kvtStDate, 0, "3999-12-31"},
      {kvtStDate, 0, "2024-02-29"},
      {kvtStDate, 0, ""},
      {kvtStTime, 0, "00:00:00"},
      {kvtStTime, 0, "23:59:59"},
      {kvtStTime, 0, ""},
      {kvtDateTime, 0, "1899-12-30T00:00:00"},
      {kvtDateTime, 0, "2024-05-06T13:45:30.250"},
      {kvtDateTime, 0, "0001-01-01T00:00:00"},
      {kvtDateTime, 0, "9999-12-31T23:59:59"},
      {kvtDateTime, 0, "9999-12-31T23:59:59.999"},
      {kvtDateTime, 0, "9999-12-31T23:59:59.500"},
      {kvtDateTime, 0, "0000-12-31T00:00:00"},
      {kvtDateTime, 0, "0000-12-31T00:00:00.001"},
      {kvtDateTime, 0, "1999-12-31T23:59:59.999"},
      {kvtByteArray, 3, "00ff10"},
      {kvtShortString, 10, ""},
      {kvtShortString, 10, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},  // Grüße €
      {kvtShortString, 3, "abc"},
      {kvtShortAnsiStr, 255, std::string(255, 'z')},
      {kvtNullString, 5, "caf\xC3\xA9"},
      {kvtNullAnsiStr, 0, ""},
      {kvtWideString, 10, "\xCE\xA9mega \xF0\x9F\x98\x80"},  // Ωmega 😀 (the emoji takes two units)
      {kvtWideString, 2, "\xF0\x9F\x98\x80"},
  };
  for (const TextCase& c : cases) {
    OneField f(c.type, c.units);
    SCOPED_TRACE(std::string(FieldTypeName(c.type)) + " " + c.text);
    const TkvFieldTextStatus parsed = ParseFieldText(f.Field(), c.text, f.record);
    ASSERT_TRUE(parsed) << parsed.error;
    // Parsing never touches the null flags: null is the caller's.
    EXPECT_TRUE(f.dictionary.IsFieldNull(f.record, 1));
    const TkvFieldText formatted = FormatFieldText(f.Field(), f.record);
    ASSERT_TRUE(formatted) << formatted.error;
    EXPECT_EQ(formatted.text, c.text);
  }
}

// The reverse of the table test: bytes go to text and back, and the bytes are compared. This
// catches a text with too few digits, which could look right and still read back as a neighbouring
// number.
TEST(FieldText, ValuesRoundTripThroughTheirTexts) {
  std::mt19937_64 random(20240506);
  // A failed ASSERT in the lambda returns from the lambda alone, so the loop carries on with its
  // next value.
  auto roundTrip = [](TkvFieldType type, const Bytes& value) {
    OneField f(type, 0);
    f.SetValue(value);
    const TkvFieldText text = FormatFieldText(f.Field(), f.record);
    ASSERT_TRUE(text) << text.error;
    // A second, cleared record takes the parsed value, so matching bytes can only have come
    // through the text.
    OneField g(type, 0);
    ASSERT_TRUE(ParseFieldText(g.Field(), text.text, g.record)) << text.text;
    EXPECT_EQ(g.Value(), value) << FieldTypeName(type) << " " << text.text;
  };
  // Day 0 is 0000-12-31, so the draws begin at 2, which is 0001-01-02, and stay below the end of
  // 9999.
  std::uniform_real_distribution<double> days(2.0, 2958465.0);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 2000; ++i) {
    double d;
    const std::uint64_t b = bits(random);
    std::memcpy(&d, &b, sizeof d);
    // Random bits can form an infinity or a NaN, and both are skipped; the infinities have cases
    // in the table above. Subnormals and negative zero pass this check.
    if (std::isfinite(d)) roundTrip(kvtDouble, ValueBytes(d));
    float f;
    const auto b32 = static_cast<std::uint32_t>(b);
    std::memcpy(&f, &b32, sizeof f);
    if (std::isfinite(f)) roundTrip(kvtSingle, ValueBytes(f));
    roundTrip(kvtCurrency, ValueBytes(static_cast<std::int64_t>(b)));
    roundTrip(kvtComp, ValueBytes(static_cast<std::int64_t>(b)));
    // Date-times of every kind: whole days, whole seconds, milliseconds,
    // and arbitrary fractions.
    const double v = days(random);
    roundTrip(kvtDateTime, ValueBytes(std::floor(v)));
    // The fraction is cut to whole seconds: for v = 10.30001 it is 0.30001 * 86400 = 25920.864,
    // cut to 25920, which gives 10.3, or 07:12:00.
    roundTrip(kvtDateTime, ValueBytes(std::floor(v) + std::floor((v - std::floor(v)) * 86400) / 86400));
    roundTrip(kvtDateTime, ValueBytes(std::floor(v) + std::floor((v - std::floor(v)) * 86400000) / 86400000));
    roundTrip(kvtDateTime, ValueBytes(v));
  }
  roundTrip(kvtDateTime, ValueBytes(0.0));
}

TEST(FieldText, DateTimesUseTheFewestDigitsThatReadBack) {
  OneField f(kvtDateTime, 0);
  f.SetValue(ValueBytes(693594.0 + 0.5 + 0.25 / 86400));  // 1899-12-30 12:00:00.25
  // A quarter of a second prints as .250, not .25: a fraction shows at least milliseconds.
  EXPECT_EQ(FormatFieldText(f.Field(), f.record).text, "1899-12-30T12:00:00.250");
  // A date alone is midnight; a space may stand for the T.
  ASSERT_TRUE(ParseFieldText(f.Field(), "2000-01-01", f.record));
  EXPECT_EQ(FormatFieldText(f.Field(), f.record).text, "2000-01-01T00:00:00");
  ASSERT_TRUE(ParseFieldText(f.Field(), "2000-01-01 06:00:00", f.record));
  // 2000-01-01 is day 730120, which is 36526 days after 693594, and six hours are a quarter of a
  // day.
  EXPECT_EQ(f.Value(), ValueBytes(730120.25));
}

// Every millisecond text load takes near the ends of the range, and around
// the day boundaries where rounding to whole seconds would carry into the
// next day, prints back as exactly itself.
TEST(FieldText, DateTimesNearTheEndsPrintBackToTheMillisecond) {
  struct Span {
    const char* day;
    int firstSecond;  // of the day
    int seconds;
  };
  const Span spans[] = {
      {"9999-12-31", 86400 - 10, 10}, {"0000-12-31", 0, 5}, {"1899-12-29", 86400 - 3, 3}, {"2024-02-28", 86400 - 3, 3}};
  OneField f(kvtDateTime, 0);
  for (const Span& span : spans) {
    for (int ms = 0; ms < span.seconds * 1000; ++ms) {
      const int second = span.firstSecond + ms / 1000;
      char text[40];
      std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d.%03d", span.day, second / 3600, second / 60 % 60, second % 60,
                    ms % 1000);
      std::string expected(text);
      if (ms % 1000 == 0) expected.resize(expected.size() - 4);  // a whole second has no fraction
      ASSERT_TRUE(ParseFieldText(f.Field(), text, f.record)) << text;
      const TkvFieldText printed = FormatFieldText(f.Field(), f.record);
      ASSERT_TRUE(printed) << text << ": " << printed.error;
      ASSERT_EQ(printed.text, expected);
    }
  }
}

// A text whose value has no text of its own is refused by load rather than
// stored: before the first date-time, or so near the end of 9999 that the
// stored number rounds to 10000-01-01.
TEST(FieldText, DateTimesWithoutATextOfTheirOwnAreRefused) {
  // The first two lie before day 0. The last two come within 0.00000001 seconds of midnight, while
  // doubles near day 3652060 are about 0.00004 seconds apart, so both round up to 10000-01-01.
  for (const char* text : {"0000-01-01T00:00:00", "0000-12-30T23:59:59.999", "9999-12-31T23:59:59.99999999",
                           "9999-12-31T23:59:59.999999999999"}) {
    OneField f(kvtDateTime, 0);
    const TkvFieldTextStatus r = ParseFieldText(f.Field(), text, f.record);
    EXPECT_FALSE(r) << text;
    EXPECT_NE(r.error.find("outside the date-times 0000-12-31T00:00:00 to 9999-12-31T23:59:59.999"), std::string::npos)
        << r.error;
  }
  // The largest stored value below the end still prints, as a text of 9999.
  OneField f(kvtDateTime, 0);
  ASSERT_TRUE(ParseFieldText(f.Field(), "9999-12-31T23:59:59.999", f.record));
  double end = 0;
  std::memcpy(&end, f.Value().data(), sizeof end);
  // Rounding the parsed value up gives the midnight after 9999-12-31, day 3652060, and nextafter
  // steps back to the closest double below it. This is later than .999 and still within 9999.
  f.SetValue(ValueBytes(std::nextafter(std::ceil(end), 0.0)));
  const TkvFieldText last = FormatFieldText(f.Field(), f.record);
  ASSERT_TRUE(last) << last.error;
  EXPECT_EQ(last.text.substr(0, 19), "9999-12-31T23:59:59");
}

TEST(FieldText, CurrencyShowsExactCents) {
  OneField f(kvtCurrency, 0);
  // Currency is stored as a whole number of ten-thousandths, so 1999900 is 199.99 and the trailing
  // zeros are not printed.
  f.SetValue(ValueBytes<std::int64_t>(1999900));
  EXPECT_EQ(FormatFieldText(f.Field(), f.record).text, "199.99");
  ASSERT_TRUE(ParseFieldText(f.Field(), "0.07", f.record));
  EXPECT_EQ(f.Value(), ValueBytes<std::int64_t>(700));
  ASSERT_TRUE(ParseFieldText(f.Field(), "+3", f.record));
  EXPECT_EQ(f.Value(), ValueBytes<std::int64_t>(30000));
}

TEST(FieldText, NullFieldsAreTheCallersAndEmptyTextIsAValue) {
  // Every type's zero bytes (what a null field holds) format without
  // error, so a caller that writes its own null marker can still look.
  for (int code = 0; code < kFieldTypeCount; ++code) {
    if (!IsValidFieldType(code) || IsBlobType(code)) continue;
    OneField f(static_cast<TkvFieldType>(code), 4);
    const TkvFieldText text = FormatFieldText(f.Field(), f.record);
    EXPECT_TRUE(text) << FieldTypeName(code) << ": " << text.error;
    EXPECT_TRUE(f.dictionary.IsFieldNull(f.record, 1));
  }
  // An empty text is an empty string, not null.
  OneField s(kvtShortString, 4);
  // The field first holds text, so the check below would fail if an empty text left the record
  // untouched.
  s.SetValue(testing::ShortBytes("ab", 5));
  ASSERT_TRUE(ParseFieldText(s.Field(), "", s.record));
  EXPECT_EQ(s.Value(), testing::ShortBytes("", 5));
  // "" is "no date" for a date, distinct from the zero day.
  OneField d(kvtStDate, 0);
  ASSERT_TRUE(ParseFieldText(d.Field(), "", d.record));
  // No date is stored as -1, because 0 already stands for 1600-01-01.
  EXPECT_EQ(d.Value(), ValueBytes<std::int32_t>(-1));
  d.SetValue(ValueBytes<std::int32_t>(0));
  EXPECT_EQ(FormatFieldText(d.Field(), d.record).text, "1600-01-01");
}

struct BadCase {
  TkvFieldType type;
  std::int32_t units;
  std::string text;
  const char* expect;  // part of the message
};

TEST(FieldText, BadTextsAreRefusedClearly) {
  // Several cases sit one step past a limit: 922337203685477.5808 is one ten-thousandth over the
  // 64-bit maximum, and an emoji with an x needs three UTF-16 units where the field holds two. The
  // text with a zero character is built with its length, since a plain literal would end at the
  // zero.
  const BadCase cases[] = {
      {kvtBoolean, 0, "yes", "neither true nor false"},
      {kvtInt8, 0, "128", "outside -128 to 127"},
      {kvtByte, 0, "-1", "outside 0 to 255"},
      {kvtWord16, 0, "65536", "outside 0 to 65535"},
      {kvtAutoInc, 0, "-5", "outside 0 to 4294967295"},
      {kvtInt32, 0, "12a", "not a whole number"},
      {kvtInt32, 0, "", "not a whole number"},
      {kvtInt32, 0, " 5", "not a whole number"},
      {kvtInt32, 0, "99999999999999999999", "outside"},
      {kvtComp, 0, "1.5", "not a whole number"},
      {kvtSingle, 7, "1e39", "out of the type's range"},
      {kvtDouble, 15, "0x1p3", "not a number"},
      {kvtDouble, 15, "1,5", "not a number"},
      {kvtDouble, 15, "", "not a number"},
      {kvtCurrency, 0, "1.23456", "more than four decimal places"},
      {kvtCurrency, 0, "1e3", "not an amount"},
      {kvtCurrency, 0, "922337203685477.5808", "outside the currency range"},
      {kvtChar, 0, "ab", "more than one character"},
      {kvtChar, 0, "\xE4\xB8\xAD", "has no Windows-1252 code"},
      {kvtWideChar, 0, "\xF0\x9F\x98\x80", "more than one UTF-16 character"},
      {kvtStDate, 0, "1599-12-31", "outside the years 1600 to 3999"},
      {kvtStDate, 0, "2023-02-29", "not a day of the calendar"},
      {kvtStDate, 0, "2023-2-28", "not a date of the form YYYY-MM-DD"},
      {kvtStTime, 0, "24:00:00", "not a time of the day"},
      {kvtStTime, 0, "12:00:00.5", "extra characters"},
      {kvtDateTime, 0, "2024-01-01X10:00:00", "not a date-time"},
      {kvtDateTime, 0, "2024-01-01T10:00:00.", "malformed fraction"},
      {kvtByteArray, 2, "abc", "odd number of hexadecimal digits"},
      {kvtByteArray, 2, "zz", "not hexadecimal"},
      {kvtByteArray, 2, "010203", "more than the field's 2"},
      {kvtShortString, 3, "abcd", "more than the field's 3"},
      {kvtShortString, 10, "\xFF", "not valid UTF-8"},
      {kvtShortAnsiStr, 10, "\xE4\xB8\xAD", "has no Windows-1252 code"},
      {kvtNullString, 10, std::string("a\0b", 3), "cannot hold the character 0"},
      {kvtWideString, 2, "abc", "more than the field's 2"},
      {kvtWideString, 2, "\xF0\x9F\x98\x80x", "more than the field's 2"},
      {kvtBLOBMemo, 0, "text", "BLOB contents have no text form"},
  };
  for (const BadCase& c : cases) {
    OneField f(c.type, c.units);
    // The copy covers the whole record, so the last check also catches changed null flags or a
    // write outside the field.
    const Bytes before = f.record;
    const TkvFieldTextStatus r = ParseFieldText(f.Field(), c.text, f.record);
    EXPECT_FALSE(r) << FieldTypeName(c.type) << " " << c.text;
    EXPECT_NE(r.error.find(c.expect), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("Field \"V\xC3\xA4rde\""), std::string::npos) << r.error;  // the name, in UTF-8
    EXPECT_EQ(f.record, before);
  }
}

TEST(FieldText, DamagedValuesAreRefusedClearly) {
  struct Case {
    TkvFieldType type;
    std::int32_t units;
    Bytes value;
    const char* expect;
  };
  // Each value fills its field to the last byte, such as 1 + 3 bytes for a short string of 3
  // units. 86400 is one second past 23:59:59, and -1.0 is the day before the first date-time. The
  // bytes 00 D8 are the UTF-16 unit 0xD800, which needs a low surrogate after it and finds an a.
  const Case cases[] = {
      {kvtBoolean, 0, Bytes{std::byte{2}}, "neither 0 nor 1"},
      {kvtShortString, 3, Bytes{std::byte{9}, std::byte{'a'}, std::byte{'b'}, std::byte{'c'}}, "stored length 9"},
      {kvtNullString, 2, Bytes{std::byte{'a'}, std::byte{'b'}, std::byte{'c'}}, "no terminating zero"},
      {kvtWideString, 1, Bytes{std::byte{'a'}, std::byte{0}, std::byte{'b'}, std::byte{0}}, "no terminating zero"},
      {kvtWideString, 2, Bytes{std::byte{0x00}, std::byte{0xD8}, std::byte{'a'}, std::byte{0}, std::byte{0}, std::byte{0}},
       "lone UTF-16 surrogate"},
      {kvtWideChar, 0, Bytes{std::byte{0x00}, std::byte{0xDC}}, "lone UTF-16 surrogate"},
      {kvtStDate, 0, ValueBytes<std::int32_t>(5000000), "not a date of 1600 to 3999"},
      {kvtStTime, 0, ValueBytes<std::int32_t>(86400), "not a time of the day"},
      {kvtDateTime, 0, ValueBytes(-1.0), "not a date-time"},
      {kvtDateTime, 0, ValueBytes(std::nan("")), "not a date-time"},
  };
  for (const Case& c : cases) {
    OneField f(c.type, c.units);
    f.SetValue(c.value);
    const TkvFieldText r = FormatFieldText(f.Field(), f.record);
    EXPECT_FALSE(r) << FieldTypeName(c.type);
    EXPECT_NE(r.error.find(c.expect), std::string::npos) << r.error;
    // Its raw form shows the stored bytes, and is not read back.
    std::string hex;
    for (std::byte b : f.Value()) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", std::to_integer<unsigned>(b));
      hex += two;
    }
    const std::string raw = RawFieldText(f.Field(), f.record);
    EXPECT_EQ(raw, "#raw:" + hex);
    OneField g(c.type, c.units);
    // This passes when the raw text is refused or when it stores something else; the one failure
    // is getting the damaged bytes back.
    EXPECT_FALSE(ParseFieldText(g.Field(), raw, g.record) && g.Value() == c.value) << raw;
  }
}

TEST(FieldText, ARecordShorterThanTheFieldIsRefused) {
  OneField f(kvtInt32, 0);
  // Two bytes cannot hold a four-byte integer at any offset, so both directions must compare the
  // field's end with the record before they touch it.
  Bytes tiny(2);
  EXPECT_FALSE(ParseFieldText(f.Field(), "1", tiny));
  EXPECT_FALSE(FormatFieldText(f.Field(), tiny));
}

}  // namespace
}  // namespace tabulon
