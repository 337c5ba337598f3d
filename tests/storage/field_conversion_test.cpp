/*
 * Checks field conversion by pair and by value: JudgeFieldConversion rules on a pair of types,
 * ConvertFieldValue also on the bytes of a value, and both are expected to answer 0 or kRefused.
 * AllowedPairs is the tests' own list of permitted pairs and drives the full matrix as well as the
 * all-pairs run, so a change of the conversion rules has to be made there too. In the all-pairs
 * run SampleOf builds the source, LengthOf sizes both fields and Decode reads the target back
 * without calling the converter. RunRows compares exact target bytes for hand-written cases. The
 * separators used in parsing are shared settings, so the fixture near the end restores them after
 * each of its tests.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/field_conversion.h"
#include "storage/storage_settings.h"
#include "dictionary_test_util.h"

namespace tabulon {
namespace {

using testing::Bytes;
using testing::ExtendedBytes;
using testing::NullBytes;
using testing::ShortBytes;
using testing::ValueBytes;
using testing::WideBytes;

// One code covers each kind of refusal expected here: a pair outside the table, a value that does
// not fit, and a field too short for its type.
constexpr std::int32_t kRefused = 0x2712;

// --- the pairs the conversion table allows, written out from the table ---

std::vector<int> Range(int first, int last) {
  std::vector<int> v;
  // Both ends are included. The type groups built from this rely on their enumerators being
  // numbered consecutively, so a new type numbered inside a group joins it without any edit here.
  for (int t = first; t <= last; ++t) v.push_back(t);
  return v;
}

// Builds the expected pairs as (source, target) numbers, one source group at a time. It never asks
// the converter, so an error there cannot hide itself by changing the expectation as well. A pair
// that is left out is expected to be refused.
std::set<std::pair<int, int>> AllowedPairs() {
  const std::vector<int> strings = Range(kvtShortString, kvtWideString);
  const std::vector<int> narrow = Range(kvtShortString, kvtNullAnsiStr);
  const std::vector<int> blobs = Range(kvtBLOB, kvtBLOBFile);
  const std::vector<int> floats = {kvtSingle, kvtDouble, kvtExtended};
  std::set<std::pair<int, int>> pairs;
  // Inserts the full cross product: two sources and three targets give six pairs. The set drops
  // repeats, so overlapping lists do no harm.
  auto add = [&](std::vector<int> sources, std::vector<int> targets) {
    for (int s : sources) {
      for (int t : targets) pairs.insert({s, t});
    }
  };
  // The first list is taken by value because it is extended; shared lists such as strings and
  // floats stay as they were for the next call.
  auto join = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  add({kvtBoolean}, join({kvtBoolean, kvtByte, kvtInt8, kvtWord16, kvtInt16, kvtWord32, kvtInt32, kvtChar, kvtWideChar},
                         strings));
  // Characters reach texts and BLOBs but no number type, although a narrow text does reach
  // numbers.
  add({kvtChar, kvtWideChar}, join(join({kvtChar, kvtWideChar}, strings), blobs));
  // The targets shared by the integer sources and the narrow texts. The integer targets are listed
  // per source, because they depend on its range.
  const std::vector<int> numberTargets = join(join(floats, {kvtComp, kvtCurrency}), strings);
  // Word16 and Int16 both hold 0 to 255, so they are targets; Int8 ends at 127 and is not.
  add({kvtByte}, join({kvtByte, kvtWord16, kvtInt16, kvtWord32, kvtInt32, kvtAutoInc}, numberTargets));
  // Int16 is missing because it ends at 32767 while a Word16 reaches 65535. For the same reason
  // Word32 has no Int32 target below.
  add({kvtWord16}, join({kvtWord16, kvtWord32, kvtInt32, kvtAutoInc}, numberTargets));
  add({kvtWord32, kvtAutoInc}, join({kvtWord32, kvtAutoInc}, numberTargets));
  // A signed source may go to Word32 and AutoInc although these hold no negatives. The pair is
  // allowed and the value decides: Int8 -1 to AutoInc is refused in the edge cases, Int16 5 to
  // Word32 passes. Byte and Word16 are not targets at all.
  add({kvtInt8}, join({kvtInt8, kvtInt16, kvtInt32, kvtWord32, kvtAutoInc}, numberTargets));
  add({kvtInt16}, join({kvtInt16, kvtInt32, kvtWord32, kvtAutoInc}, numberTargets));
  add({kvtInt32}, join({kvtInt32, kvtWord32, kvtAutoInc}, numberTargets));
  // Floating types only widen or go to Currency. Narrowing, as from Double to Single, is refused
  // whatever the value, and so is writing them as text.
  add({kvtSingle}, {kvtSingle, kvtDouble, kvtExtended, kvtCurrency});
  add({kvtDouble}, {kvtDouble, kvtExtended, kvtCurrency});
  add({kvtExtended}, {kvtExtended, kvtCurrency});
  add({kvtComp}, {kvtComp});
  add({kvtCurrency}, {kvtCurrency, kvtSingle, kvtDouble, kvtExtended});
  // A date and a time each convert to and from DateTime but not to one another, since neither
  // holds the other's part.
  add({kvtStDate}, {kvtStDate, kvtDateTime});
  add({kvtStTime}, {kvtStTime, kvtDateTime});
  add({kvtDateTime}, {kvtDateTime, kvtStDate, kvtStTime});
  add(blobs, blobs);
  add({kvtByteArray}, join({kvtByteArray}, blobs));
  // Narrow texts are parsed into numbers, but Int8 and Boolean are not among the targets, even for
  // a text such as "1".
  add(narrow, join(join({kvtChar, kvtWideChar, kvtByte, kvtInt16, kvtInt32, kvtWord16, kvtWord32, kvtAutoInc},
                        numberTargets),
                   blobs));
  // A wide text goes to texts, characters and BLOBs only; it is not parsed into numbers.
  add({kvtWideString}, join(join(strings, {kvtChar, kvtWideChar}), blobs));
  return pairs;
}

TEST(FieldConversion, PairMatrixFollowsTheTable) {
  const auto allowed = AllowedPairs();
  // Runs over plain numbers instead of named types, so a number that stands in no allowed pair
  // must be refused too, both as source and as target.
  for (int s = 0; s < 60; ++s) {
    for (int t = 0; t < 60; ++t) {
      const bool want = allowed.count({s, t}) > 0;
      EXPECT_EQ(JudgeFieldConversion(static_cast<TkvFieldType>(s), static_cast<TkvFieldType>(t)), want ? 0 : kRefused)
          << FieldTypeName(s) << " -> " << FieldTypeName(t);
    }
  }
}

// A field length for each type in the all-pairs run.
std::int32_t LengthOf(int type) {
  // The lengths below apply to types without a fixed length. 22 bytes hold ten UTF-16 units and
  // the ending zero; 11 bytes hold ten characters plus a length byte or a terminator, enough for
  // the ten digits of the largest 32-bit number.
  if (const std::int32_t fixed = FixedFieldLength(type); fixed > 0) return fixed;
  if (type == kvtWideString) return 22;
  if (type == kvtByteArray) return 4;
  return 11;
}

// The value of a target as a plain text, decoded by the test itself.
std::string Decode(int type, const Bytes& b) {
  // Without a format, to_chars writes the shortest text that reads back as the same value, so 7.0
  // becomes "7" and can be compared with the same expected text as the integers.
  auto number = [](double v) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
  };
  // The argument only selects the type to read; its value is overwritten. memcpy is used because
  // the byte buffer need not be aligned for that type. The buffer must hold at least sizeof v
  // bytes.
  auto load = [&](auto v) {
    std::memcpy(&v, b.data(), sizeof v);
    return v;
  };
  switch (type) {
    case kvtBoolean: return std::to_string(static_cast<int>(b[0]));
    case kvtChar: return std::string(1, static_cast<char>(b[0]));
    // Keeps only the low byte, which is enough because the samples are plain ASCII.
    case kvtWideChar: return std::string(1, static_cast<char>(load(char16_t{})));
    case kvtByte: return std::to_string(load(std::uint8_t{}));
    case kvtWord16: return std::to_string(load(std::uint16_t{}));
    case kvtWord32:
    case kvtAutoInc: return std::to_string(load(std::uint32_t{}));
    case kvtInt8: return std::to_string(load(std::int8_t{}));
    case kvtInt16: return std::to_string(load(std::int16_t{}));
    case kvtInt32: return std::to_string(load(std::int32_t{}));
    case kvtSingle: return number(load(float{}));
    case kvtDouble: return number(load(double{}));
    case kvtExtended: {
      long double v = 0;
      // The field has 10 bytes while a long double usually takes more in memory, so copying sizeof
      // v would read past the buffer. Starting from 0 leaves the remaining bytes defined.
      std::memcpy(&v, b.data(), 10);
      return number(static_cast<double>(v));
    }
    case kvtComp: return std::to_string(load(std::int64_t{}));
    // Currency is an integer count of ten-thousandths: 70000 reads as 7.
    case kvtCurrency: return number(static_cast<double>(load(std::int64_t{})) / 10000.0);
    case kvtShortString:
    // The first byte is the text's length and the characters follow it; bytes after them are not
    // looked at.
    case kvtShortAnsiStr: return std::string(reinterpret_cast<const char*>(b.data() + 1), static_cast<std::size_t>(b[0]));
    case kvtNullString:
    // Reads up to a zero byte, so the conversion must have written one inside the field. The test
    // fills its targets with 0xEE beforehand and supplies none.
    case kvtNullAnsiStr: return std::string(reinterpret_cast<const char*>(b.data()));
    case kvtWideString: {
      std::string s;
      for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        // Joins two bytes, low one first: 0x37 0x00 gives 0x0037, the character '7'. The loop
        // condition keeps i + 1 inside the buffer, and a zero unit ends the text early.
        const auto c = static_cast<char16_t>(static_cast<unsigned>(b[i]) | static_cast<unsigned>(b[i + 1]) << 8);
        if (c == 0) break;
        s.push_back(static_cast<char>(c));
      }
      return s;
    }
    // Dates, byte arrays and BLOBs end here. The all-pairs run does not decode them, because their
    // samples have no expected text or their targets are compared as bytes.
    default: return "?";
  }
}

// A sample value of each source type and what every target should read.
struct Sample {
  // The source field's bytes. Where one of the two texts below is empty, the all-pairs run checks
  // the result code but decodes nothing.
  Bytes value;
  std::string numeric;  // read by numeric targets
  std::string text;     // read by character and text targets
};

// Uses the value 7 wherever a type can hold a number, so one expected text serves integers,
// floats, Currency and texts, and rounding plays no part. The value must be exactly LengthOf(type)
// bytes long, because the all-pairs run passes that length to the converter along with these
// bytes.
Sample SampleOf(int type) {
  const std::int32_t length = LengthOf(type);
  switch (type) {
    // True reads as 1 in a number but as the letter Y in a character or text, so the two
    // expectations differ.
    case kvtBoolean: return {Bytes{std::byte{1}}, "1", "Y"};
    case kvtChar: return {Bytes{std::byte{'A'}}, "", "A"};
    case kvtWideChar: return {ValueBytes<char16_t>(u'A'), "", "A"};
    case kvtByte: return {ValueBytes<std::uint8_t>(7), "7", "7"};
    case kvtWord16: return {ValueBytes<std::uint16_t>(7), "7", "7"};
    case kvtWord32:
    case kvtAutoInc: return {ValueBytes<std::uint32_t>(7), "7", "7"};
    case kvtInt8: return {ValueBytes<std::int8_t>(7), "7", "7"};
    case kvtInt16: return {ValueBytes<std::int16_t>(7), "7", "7"};
    case kvtInt32: return {ValueBytes<std::int32_t>(7), "7", "7"};
    case kvtSingle: return {ValueBytes(7.0f), "7", ""};
    case kvtDouble: return {ValueBytes(7.0), "7", ""};
    case kvtExtended: return {ExtendedBytes(7.0L), "7", ""};
    case kvtComp: return {ValueBytes<std::int64_t>(7), "7", ""};
    case kvtCurrency: return {ValueBytes<std::int64_t>(70000), "7", ""};
    // Date and time samples only have to be accepted here; the edge cases check their exact
    // results.
    case kvtStDate: return {ValueBytes<std::int32_t>(100), "", ""};
    case kvtStTime: return {ValueBytes<std::int32_t>(43200), "", ""};
    // This is the two samples above combined: day 0 of a StDate is 584023, so day 100 is 584123,
    // and 43200 of 86400 seconds is 0.5.
    case kvtDateTime: return {ValueBytes(584123.5), "", ""};
    case kvtByteArray: return {Bytes{std::byte{7}, std::byte{0}, std::byte{0}, std::byte{9}}, "", ""};
    case kvtShortString:
    case kvtShortAnsiStr: return {ShortBytes("7", static_cast<std::size_t>(length)), "7", "7"};
    case kvtNullString:
    case kvtNullAnsiStr: return {NullBytes("7", static_cast<std::size_t>(length)), "7", "7"};
    case kvtWideString: return {WideBytes(u"7", static_cast<std::size_t>(length)), "7", "7"};
    default: return {Bytes(static_cast<std::size_t>(length), std::byte{0x42}), "", ""};  // a BLOB number
  }
}

// Converts one sample for each allowed pair. Pairs of the same type are compared byte for byte,
// the others through Decode.
TEST(FieldConversion, EveryAllowedPairConvertsASampleValue) {
  int checked = 0;
  for (const auto& [s, t] : AllowedPairs()) {
    const Sample sample = SampleOf(s);
    // The 0xEE filling makes bytes that the conversion leaves unwritten visible in the
    // comparisons, and shows that BLOB targets are not touched.
    Bytes target(static_cast<std::size_t>(LengthOf(t)), std::byte{0xEE});
    const std::int32_t r = ConvertFieldValue(sample.value.data(), static_cast<TkvFieldType>(s), LengthOf(s),
                                             target.data(), static_cast<TkvFieldType>(t), LengthOf(t));
    SCOPED_TRACE(std::string(FieldTypeName(s)) + " -> " + std::string(FieldTypeName(t)));
    // A refusal ends the test here, since the target would then hold nothing worth decoding. The
    // trace above names the pair.
    ASSERT_EQ(r, 0);
    if (IsBlobType(t)) {
      // Only approved: the BLOB is the caller's to fill.
      EXPECT_EQ(target, Bytes(target.size(), std::byte{0xEE}));
      // Skips the counter too, so checked counts pairs without a BLOB target.
      continue;
    }
    const bool textTarget = IsStringType(t) || t == kvtChar || t == kvtWideChar;
    // A pair of the same type gets an empty text, as its bytes are compared instead. The
    // conditional yields a temporary string, and binding it to the const reference keeps it alive
    // to the end of the loop body.
    const std::string& want = s == t ? std::string() : (textTarget ? sample.text : sample.numeric);
    if (s == t) {
      EXPECT_EQ(target, sample.value);  // the same type is a copy
    } else if (!want.empty()) {
      EXPECT_EQ(Decode(t, target), want);
    }
    ++checked;
  }
  // Keeps the test from passing after hardly any work, for instance if AllowedPairs came back
  // nearly empty.
  EXPECT_GT(checked, 200);
}

// One conversion and its expected outcome. The source length is not stored: RunRows takes it from
// the size of value, so a row tests a source that is too short by giving fewer bytes. The row for
// Double with 4 bytes does this.
struct Row {
  const char* what;
  TkvFieldType source;
  Bytes value;
  TkvFieldType target;
  // Sizes the target buffer and is also passed to the converter, so it may be shorter than the
  // type needs, as in the Int32 row with 2 bytes.
  std::int32_t targetLength;
  std::int32_t result;
  Bytes want;  // the target's bytes when result is 0
};

// Uses non-fatal checks, so a failing row is reported by its what text and the remaining rows
// still run.
void RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    Bytes target(static_cast<std::size_t>(row.targetLength), std::byte{0xEE});
    const std::int32_t r =
        ConvertFieldValue(row.value.data(), row.source, static_cast<std::int32_t>(row.value.size()), target.data(),
                          row.target, row.targetLength);
    EXPECT_EQ(r, row.result) << row.what;
    // Bytes are compared only if the conversion was expected to succeed and did. The target's
    // content after a refusal is left unchecked.
    if (r == 0 && row.result == 0) {
      EXPECT_EQ(target, row.want) << row.what;
    }
    // Judging the pair alone never refuses an allowed pair for its value.
    if (row.result == 0) {
      // Nothing is claimed for refused rows, because the cause may be the value and not the pair:
      // Int16 to Word32 is allowed, yet -5 is refused.
      EXPECT_EQ(JudgeFieldConversion(row.source, row.target), 0) << row.what;
    }
  }
}

// Covers values at the limits of their target. A number must fit whole: "123456" needs 7 bytes as
// a short text, one for the length and six digits, and is refused with 6. Text going to text is
// cut instead: "abcdefg" in 4 bytes becomes "abc". A wide text is not cut between the two halves
// of a surrogate pair, so "a" and an emoji in 6 bytes leave just "a".
TEST(FieldConversion, EdgeCasesOfTheTable) {
  // Neither NaN nor infinity has a Currency form, and NaN is also refused by Extended and StTime,
  // so range checks alone are not enough: comparisons with NaN are false.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Single and Double keep four decimals in Currency, so 1.23456 gives 12346, but Extended and
  // text round to whole units, half to even: 1.5 and 2.5 both give 20000. 9.3e14 is refused
  // because 9.3e18 exceeds a 64-bit integer. For dates, 693594.75 less 584023 gives StDate 109571,
  // and 0.75 of 86400 seconds gives 64800. Seconds are cut, not rounded: just before midnight
  // gives 86399, as 86400 is no valid time.
  RunRows({
      {"Int16 -5 to Word32", kvtInt16, ValueBytes<std::int16_t>(-5), kvtWord32, 4, kRefused, {}},
      {"Int16 5 to Word32", kvtInt16, ValueBytes<std::int16_t>(5), kvtWord32, 4, 0, ValueBytes<std::uint32_t>(5)},
      {"Int8 -1 to AutoInc", kvtInt8, ValueBytes<std::int8_t>(-1), kvtAutoInc, 4, kRefused, {}},
      {"Int8 -1 to Int32 sign-extended", kvtInt8, ValueBytes<std::int8_t>(-1), kvtInt32, 4, 0,
       ValueBytes<std::int32_t>(-1)},
      {"Word32 max to Currency", kvtWord32, ValueBytes<std::uint32_t>(0xFFFFFFFFu), kvtCurrency, 8, 0,
       ValueBytes<std::int64_t>(42949672950000LL)},
      {"\"300\" to Byte", kvtShortString, ShortBytes("300", 6), kvtByte, 1, kRefused, {}},
      {"\"300\" to Word16", kvtShortString, ShortBytes("300", 6), kvtWord16, 2, 0, ValueBytes<std::uint16_t>(300)},
      {"\"255\" to Byte", kvtNullString, NullBytes("255", 6), kvtByte, 1, 0, ValueBytes<std::uint8_t>(255)},
      {"\"-1\" to Byte", kvtNullString, NullBytes("-1", 6), kvtByte, 1, kRefused, {}},
      {"\"70000\" to Word16", kvtShortString, ShortBytes("70000", 8), kvtWord16, 2, kRefused, {}},
      {"\"-1\" to Word32", kvtShortString, ShortBytes("-1", 8), kvtWord32, 4, kRefused, {}},
      {"\"4294967296\" to AutoInc", kvtShortString, ShortBytes("4294967296", 12), kvtAutoInc, 4, kRefused, {}},
      {"\"4294967295\" to AutoInc", kvtShortString, ShortBytes("4294967295", 12), kvtAutoInc, 4, 0,
       ValueBytes<std::uint32_t>(0xFFFFFFFFu)},
      {"\"-32769\" to Int16", kvtShortString, ShortBytes("-32769", 8), kvtInt16, 2, kRefused, {}},
      {"\"2147483648\" to Int32", kvtShortString, ShortBytes("2147483648", 12), kvtInt32, 4, kRefused, {}},
      {"\" 42 \" to Int32", kvtShortString, ShortBytes(" 42 ", 8), kvtInt32, 4, 0, ValueBytes<std::int32_t>(42)},
      {"\"+-4\" to Int32", kvtShortString, ShortBytes("+-4", 8), kvtInt32, 4, kRefused, {}},
      {"\"12a\" to Int32", kvtShortString, ShortBytes("12a", 8), kvtInt32, 4, kRefused, {}},
      {"\"\" to Int32", kvtShortString, ShortBytes("", 8), kvtInt32, 4, kRefused, {}},
      {"\"1,234\" with the default grouping", kvtShortString, ShortBytes("1,234", 8), kvtInt32, 4, 0,
       ValueBytes<std::int32_t>(1234)},
      {"Int32 123456 to a 6-byte text", kvtInt32, ValueBytes<std::int32_t>(123456), kvtShortString, 6, kRefused, {}},
      {"Int32 123456 to a 7-byte text", kvtInt32, ValueBytes<std::int32_t>(123456), kvtShortString, 7, 0,
       ShortBytes("123456", 7)},
      {"Int32 -5 to a wide text", kvtInt32, ValueBytes<std::int32_t>(-5), kvtWideString, 6, 0, WideBytes(u"-5", 6)},
      {"Int32 -50 to a too small wide text", kvtInt32, ValueBytes<std::int32_t>(-50), kvtWideString, 6, kRefused, {}},
      {"Word32 to a null text", kvtWord32, ValueBytes<std::uint32_t>(4000000000u), kvtNullAnsiStr, 11, 0,
       NullBytes("4000000000", 11)},
      {"Single 1.5 to Currency", kvtSingle, ValueBytes(1.5f), kvtCurrency, 8, 0, ValueBytes<std::int64_t>(15000)},
      {"Extended 1.5 to Currency", kvtExtended, ExtendedBytes(1.5L), kvtCurrency, 8, 0,
       ValueBytes<std::int64_t>(20000)},
      {"Extended 2.5 to Currency rounds half to even", kvtExtended, ExtendedBytes(2.5L), kvtCurrency, 8, 0,
       ValueBytes<std::int64_t>(20000)},
      {"Double 1.23456 to Currency", kvtDouble, ValueBytes(1.23456), kvtCurrency, 8, 0, ValueBytes<std::int64_t>(12346)},
      {"Double NaN to Currency", kvtDouble, ValueBytes(nan), kvtCurrency, 8, kRefused, {}},
      {"Double infinity to Currency", kvtDouble, ValueBytes(inf), kvtCurrency, 8, kRefused, {}},
      {"Double 1e300 to Currency", kvtDouble, ValueBytes(1e300), kvtCurrency, 8, kRefused, {}},
      {"Double 9.3e14 to Currency", kvtDouble, ValueBytes(9.3e14), kvtCurrency, 8, kRefused, {}},
      {"Extended 1e15 to Currency", kvtExtended, ExtendedBytes(1e15L), kvtCurrency, 8, kRefused, {}},
      {"Single -infinity to Currency", kvtSingle, ValueBytes(-std::numeric_limits<float>::infinity()), kvtCurrency, 8,
       kRefused, {}},
      {"Single to Double", kvtSingle, ValueBytes(0.1f), kvtDouble, 8, 0, ValueBytes(static_cast<double>(0.1f))},
      {"Double to Extended", kvtDouble, ValueBytes(0.1), kvtExtended, 10, 0, ExtendedBytes(static_cast<long double>(0.1))},
      {"Double NaN to Extended", kvtDouble, ValueBytes(nan), kvtExtended, 10, kRefused, {}},
      {"Currency to Double", kvtCurrency, ValueBytes<std::int64_t>(12345), kvtDouble, 8, 0, ValueBytes(1.2345)},
      {"Currency to Single", kvtCurrency, ValueBytes<std::int64_t>(-25000), kvtSingle, 4, 0, ValueBytes(-2.5f)},
      {"\"1.5\" to Double", kvtShortString, ShortBytes("1.5", 8), kvtDouble, 8, 0, ValueBytes(1.5)},
      {"\"-2.5e3\" to Single", kvtNullString, NullBytes("-2.5e3", 8), kvtSingle, 4, 0, ValueBytes(-2500.0f)},
      {"\"1e39\" to Single", kvtShortString, ShortBytes("1e39", 8), kvtSingle, 4, kRefused, {}},
      {"\"1e400\" to Double", kvtShortString, ShortBytes("1e400", 8), kvtDouble, 8, kRefused, {}},
      {"\"nan\" to Double", kvtShortString, ShortBytes("nan", 8), kvtDouble, 8, kRefused, {}},
      {"\"inf\" to Extended", kvtShortString, ShortBytes("inf", 8), kvtExtended, 10, kRefused, {}},
      {"\"abc\" to Double", kvtShortString, ShortBytes("abc", 8), kvtDouble, 8, kRefused, {}},
      {"\"2.5\" to Comp", kvtShortString, ShortBytes("2.5", 8), kvtComp, 8, 0, ValueBytes<std::int64_t>(2)},
      {"\"1e19\" to Comp", kvtShortString, ShortBytes("1e19", 8), kvtComp, 8, kRefused, {}},
      {"\"1.6\" to Currency", kvtShortString, ShortBytes("1.6", 8), kvtCurrency, 8, 0, ValueBytes<std::int64_t>(20000)},
      {"\"1e15\" to Currency", kvtShortString, ShortBytes("1e15", 8), kvtCurrency, 8, kRefused, {}},
      {"StDate to DateTime", kvtStDate, ValueBytes<std::int32_t>(0), kvtDateTime, 8, 0, ValueBytes(584023.0)},
      {"no date to DateTime", kvtStDate, ValueBytes<std::int32_t>(-1), kvtDateTime, 8, kRefused, {}},
      {"StDate to StDate keeps no date", kvtStDate, ValueBytes<std::int32_t>(-1), kvtStDate, 4, 0,
       ValueBytes<std::int32_t>(-1)},
      {"StTime to DateTime", kvtStTime, ValueBytes<std::int32_t>(21600), kvtDateTime, 8, 0, ValueBytes(693594.25)},
      {"StTime 86400 to DateTime", kvtStTime, ValueBytes<std::int32_t>(86400), kvtDateTime, 8, kRefused, {}},
      {"DateTime to StDate", kvtDateTime, ValueBytes(693594.75), kvtStDate, 4, 0, ValueBytes<std::int32_t>(109571)},
      {"DateTime to StTime", kvtDateTime, ValueBytes(693594.75), kvtStTime, 4, 0, ValueBytes<std::int32_t>(64800)},
      {"DateTime just before midnight to StTime", kvtDateTime, ValueBytes(693594.9999999999), kvtStTime, 4, 0,
       ValueBytes<std::int32_t>(86399)},
      {"DateTime of year 1500 to StDate", kvtDateTime, ValueBytes(547864.0), kvtStDate, 4, kRefused, {}},
      {"DateTime NaN to StTime", kvtDateTime, ValueBytes(nan), kvtStTime, 4, kRefused, {}},
      {"Boolean to Word16", kvtBoolean, Bytes{std::byte{1}}, kvtWord16, 2, 0, ValueBytes<std::uint16_t>(1)},
      {"Boolean to Char", kvtBoolean, Bytes{std::byte{0}}, kvtChar, 1, 0, Bytes{std::byte{'N'}}},
      {"Boolean to WideChar", kvtBoolean, Bytes{std::byte{1}}, kvtWideChar, 2, 0, ValueBytes<char16_t>(u'Y')},
      {"Boolean to a wide text", kvtBoolean, Bytes{std::byte{0}}, kvtWideString, 6, 0, WideBytes(u"N", 6)},
      {"Char to WideChar widens", kvtChar, Bytes{std::byte{0x80}}, kvtWideChar, 2, 0, ValueBytes<char16_t>(u'\u20AC')},
      {"WideChar to Char narrows", kvtWideChar, ValueBytes<char16_t>(u'\u20AC'), kvtChar, 1, 0, Bytes{std::byte{0x80}}},
      {"WideChar without a code", kvtWideChar, ValueBytes<char16_t>(u'\u4E2D'), kvtChar, 1, 0, Bytes{std::byte{'?'}}},
      {"WideChar to a wide text", kvtWideChar, ValueBytes<char16_t>(u'\u4E2D'), kvtWideString, 4, 0,
       WideBytes(u"\u4E2D", 4)},
      {"Char to a short text", kvtChar, Bytes{std::byte{0xE9}}, kvtShortAnsiStr, 4, 0, ShortBytes("\xE9", 4)},
      {"text to Char", kvtShortString, ShortBytes("xyz", 8), kvtChar, 1, 0, Bytes{std::byte{'x'}}},
      {"empty text to Char", kvtNullString, NullBytes("", 8), kvtChar, 1, 0, Bytes{std::byte{0}}},
      {"text to WideChar widens", kvtShortAnsiStr, ShortBytes("\x80x", 8), kvtWideChar, 2, 0,
       ValueBytes<char16_t>(u'\u20AC')},
      {"text cut to a shorter text", kvtShortString, ShortBytes("abcdefg", 8), kvtShortString, 4, 0,
       ShortBytes("abc", 4)},
      {"short to null text", kvtShortString, ShortBytes("abc", 8), kvtNullString, 8, 0, NullBytes("abc", 8)},
      {"null text cut", kvtNullAnsiStr, NullBytes("abcdef", 8), kvtNullString, 3, 0, NullBytes("ab", 3)},
      {"text widened", kvtShortAnsiStr, ShortBytes("\xE9t\xE9", 8), kvtWideString, 10, 0,
       WideBytes(u"\u00E9t\u00E9", 10)},
      {"text widened and cut", kvtShortString, ShortBytes("abcdef", 8), kvtWideString, 8, 0, WideBytes(u"abc", 8)},
      {"wide text narrowed", kvtWideString, WideBytes(u"\u20AC\u4E2Dz", 10), kvtShortAnsiStr, 8, 0,
       ShortBytes("\x80?z", 8)},
      {"wide text narrowed and cut", kvtWideString, WideBytes(u"abcdef", 14), kvtNullString, 4, 0, NullBytes("abc", 4)},
      {"wide text cut", kvtWideString, WideBytes(u"abcdef", 14), kvtWideString, 6, 0, WideBytes(u"ab", 6)},
      {"wide text not cut inside a pair", kvtWideString, WideBytes(u"a\U0001F600", 10), kvtWideString, 6, 0,
       WideBytes(u"a", 6)},
      {"wide text to WideChar", kvtWideString, WideBytes(u"\u4E2Dx", 6), kvtWideChar, 2, 0, ValueBytes<char16_t>(u'\u4E2D')},
      {"byte array shorter", kvtByteArray, Bytes{std::byte{1}, std::byte{2}, std::byte{3}}, kvtByteArray, 2, 0,
       Bytes{std::byte{1}, std::byte{2}}},
      {"byte array longer", kvtByteArray, Bytes{std::byte{1}}, kvtByteArray, 3, 0,
       Bytes{std::byte{1}, std::byte{0}, std::byte{0}}},
      {"Comp to Double is not allowed", kvtComp, ValueBytes<std::int64_t>(1), kvtDouble, 8, kRefused, {}},
      {"Double to Single is not allowed", kvtDouble, ValueBytes(1.0), kvtSingle, 4, kRefused, {}},
      {"Word16 to Int16 is not allowed", kvtWord16, ValueBytes<std::uint16_t>(1), kvtInt16, 2, kRefused, {}},
      {"Byte to Int8 is not allowed", kvtByte, ValueBytes<std::uint8_t>(1), kvtInt8, 1, kRefused, {}},
      {"text to Int8 is not allowed", kvtShortString, ShortBytes("1", 4), kvtInt8, 1, kRefused, {}},
      {"text to Boolean is not allowed", kvtShortString, ShortBytes("1", 4), kvtBoolean, 1, kRefused, {}},
      {"text to StDate is not allowed", kvtShortString, ShortBytes("1", 4), kvtStDate, 4, kRefused, {}},
      {"Int32 to Boolean is not allowed", kvtInt32, ValueBytes<std::int32_t>(1), kvtBoolean, 1, kRefused, {}},
      {"StDate to StTime is not allowed", kvtStDate, ValueBytes<std::int32_t>(1), kvtStTime, 4, kRefused, {}},
      {"StTime to StDate is not allowed", kvtStTime, ValueBytes<std::int32_t>(1), kvtStDate, 4, kRefused, {}},
      {"a source type of 51", static_cast<TkvFieldType>(51), Bytes(8), kvtInt32, 4, kRefused, {}},
      {"a target too short for its type", kvtInt32, ValueBytes<std::int32_t>(1), kvtInt32, 2, kRefused, {}},
      {"a source too short for its type", kvtDouble, Bytes(4), kvtDouble, 8, kRefused, {}},
  });
}

// With a null source value only the pair is judged and no target is needed. Int16 to Word32 and
// text to Byte answer 0 although some values would be refused; text to Int8 is still refused, as
// that pair is not in the table.
TEST(FieldConversion, JudgingAPairIgnoresTheValue) {
  EXPECT_EQ(JudgeFieldConversion(kvtInt32, kvtShortString), 0);
  EXPECT_EQ(ConvertFieldValue(nullptr, kvtInt16, 2, nullptr, kvtWord32, 4), 0);
  EXPECT_EQ(ConvertFieldValue(nullptr, kvtShortString, 4, nullptr, kvtByte, 1), 0);
  EXPECT_EQ(ConvertFieldValue(nullptr, kvtShortString, 4, nullptr, kvtInt8, 1), kRefused);
}

// For tests that change the storage settings. These outlive a single test, and the edge cases
// depend on the default separators, as in "1,234" read as 1234.
class ConversionWithSettings : public ::testing::Test {
 protected:
  void SetUp() override { saved = StorageSettings(); }
  // Runs even when the test body stopped at a failed assertion, so changed separators do not leak
  // into later tests.
  void TearDown() override {
    std::string error;
    ASSERT_TRUE(SetStorageSettings(saved, error)) << error;
  }
  // Changes both characters in one call. One after the other would fail when swapping the
  // defaults: the decimal character would become ',' while grouping still is ',', and equal
  // separators are refused.
  void Use(char decimal, char grouping) {
    TkvStorageSettings s = saved;
    s.decimalSeparator = decimal;
    s.groupingSeparator = grouping;
    std::string error;
    ASSERT_TRUE(SetStorageSettings(s, error)) << error;
  }
  TkvStorageSettings saved;
};

// With the two roles swapped, "1.234" is the integer 1234 and "1,5" is 1.5, while "1.5" is no
// longer a Double. "2,5" to Currency still rounds half to even and gives 20000.
TEST_F(ConversionWithSettings, GroupingAndDecimalCharactersComeFromTheSettings) {
  Use(',', '.');
  RunRows({
      {"\"1.234\" to Int32", kvtShortString, ShortBytes("1.234", 8), kvtInt32, 4, 0, ValueBytes<std::int32_t>(1234)},
      {"\"1.234.567\" to Word32", kvtNullString, NullBytes("1.234.567", 12), kvtWord32, 4, 0,
       ValueBytes<std::uint32_t>(1234567)},
      {"\"1,5\" to Double", kvtShortString, ShortBytes("1,5", 8), kvtDouble, 8, 0, ValueBytes(1.5)},
      {"\"1.5\" to Double is not a number here", kvtShortString, ShortBytes("1.5", 8), kvtDouble, 8, kRefused, {}},
      {"\"2,5\" to Currency", kvtShortString, ShortBytes("2,5", 8), kvtCurrency, 8, 0, ValueBytes<std::int64_t>(20000)},
  });
}

// Each set of settings here must be refused: equal separators, a digit as separator, and an
// unknown locale.
TEST_F(ConversionWithSettings, SeparatorsMustDiffer) {
  TkvStorageSettings s = saved;
  s.decimalSeparator = ',';
  s.groupingSeparator = ',';
  std::string error;
  EXPECT_FALSE(SetStorageSettings(s, error));
  EXPECT_FALSE(error.empty());
  s.groupingSeparator = '5';
  EXPECT_FALSE(SetStorageSettings(s, error));
  // Starts again from valid settings, so the locale is the only possible reason for the next
  // refusal.
  s = saved;
  s.collationLocale = "xx_NOWHERE";
  EXPECT_FALSE(SetStorageSettings(s, error));
  // A refused call must leave the active settings as they were; the locale is the field checked
  // for this.
  EXPECT_EQ(StorageSettings().collationLocale, saved.collationLocale);
}

}  // namespace
}  // namespace tabulon
