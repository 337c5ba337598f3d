/*
 * Checks how index keys are built from records and how two keys are ordered. Tests describe fields
 * and an index in a dictionary, fill a record, build a key with BuildKey and compare it through a
 * TkvCompareData, which holds the direction and the parts to compare. CompareFieldValues is also
 * run directly on raw bytes, type by type. The global allocation operators are replaced for the
 * whole program, so that one test can count heap use on its own thread. The last tests cover
 * helper routines and routines supplied by the user, including who keeps these alive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "os/code_page.h"
#include "os/collation.h"
#include "storage/key_compare.h"
#include "storage/storage_settings.h"
#include "dictionary_test_util.h"

// Counts heap allocations made on the thread that asks, so a test can prove
// that key comparison takes no memory. Everything else passes straight to
// malloc and free.
namespace {
// Counting is off by default and per thread, so allocations by the test framework outside the
// measured stretch, or by other threads, do not count.
thread_local bool g_counting = false;
thread_local long g_allocations = 0;

void* Allocate(std::size_t size) {
  if (g_counting) ++g_allocations;
  // operator new must return a usable pointer even for size 0, where malloc may return null, so
  // one byte is asked for.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// These replacements apply to the whole program. Each new form here takes memory from malloc and
// each delete form returns it with free, so a block from one form can be released by another.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms must pair with the replaced ones, or a library routine
// that uses them (std::get_temporary_buffer) mixes two heaps.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
// The nothrow forms report failure by returning null, so they do not go through Allocate, which
// throws; their requests are not counted.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tabulon {
namespace {

using testing::Bytes;
using testing::Raised;
using testing::ShortBytes;
using testing::ValueBytes;

// ClearRecord makes every field null, so a test sets just the fields that should have a value.
Bytes NewRecord(const TkvDataDictionary& d) {
  Bytes r(static_cast<std::size_t>(d.RecordLength()));
  d.ClearRecord(r);
  return r;
}

// Builds the key and checks that BuildKey reports 0. Passing 2 and 3 for n and p means two whole
// key fields and three characters of the third, while 0 and 0 mean the whole key. The 0xCC filling
// makes bytes that BuildKey left unwritten stand out in later comparisons.
Bytes KeyOf(const TkvDataDictionary& d, const Bytes& record, std::int32_t index, std::int32_t n = 0,
            std::int32_t p = 0) {
  Bytes key(static_cast<std::size_t>(d.Index(index).keyLength), std::byte{0xCC});
  EXPECT_EQ(BuildKey(d, record, index, n, p, key), 0);
  return key;
}

TEST(KeyCompare, KeyHoldsFieldsThenTheirNullFlags) {
  TkvDataDictionary d;
  d.AddFieldDesc("A", "", kvtInt16, 0, 0, false);
  d.AddFieldDesc("B", "", kvtShortString, 4, 0, false);
  const std::int32_t fields[] = {1, 0};
  const std::int32_t index = d.AddCompositeIndex("I", "", 0, fields, {}, false, true, false);
  // The index puts B first: 5 bytes for a length byte and 4 characters, then 2 for A, then one
  // byte of null flags.
  EXPECT_EQ(d.Index(index).keyLength, 5 + 2 + 1);

  Bytes record = NewRecord(d);
  // A stale byte past the text's length must not reach the key.
  d.SetField(record, 1, Bytes{std::byte{2}, std::byte{'h'}, std::byte{'i'}, std::byte{'X'}, std::byte{'Y'}});
  const Bytes key = KeyOf(d, record, index);
  // The flag bits follow the order in the key, not in the record: A is field 0 of the record but
  // the second key field, so its bit is 0x02. Its value bytes are zero.
  const Bytes want = {std::byte{2}, std::byte{'h'}, std::byte{'i'}, std::byte{0}, std::byte{0},
                      std::byte{0}, std::byte{0},   std::byte{0x02}};  // A is null: key field 1
  EXPECT_EQ(key, want);
}

TEST(KeyCompare, NullsSortFirstInBothDirections) {
  TkvDataDictionary d;
  d.AddFieldDesc("A", "", kvtInt32, 0, 0, false);
  const std::int32_t fields[] = {0};
  const std::int32_t asc = d.AddCompositeIndex("Up", "", 0, fields, {}, true, true, false);
  const std::int32_t desc = d.AddCompositeIndex("Down", "", 0, fields, {}, true, false, false);

  Bytes nullRecord = NewRecord(d);
  Bytes five = NewRecord(d);
  d.SetField(five, 0, ValueBytes<std::int32_t>(5));
  Bytes three = NewRecord(d);
  d.SetField(three, 0, ValueBytes<std::int32_t>(3));

  // Direction turns the order of values but not of nulls: null against 5 gives -1 under both
  // indexes.
  for (std::int32_t index : {asc, desc}) {
    const TkvCompareData cd(d, index);
    const Bytes kNull = KeyOf(d, nullRecord, index);
    const Bytes k5 = KeyOf(d, five, index);
    EXPECT_EQ(CompareKeys(kNull.data(), k5.data(), cd), -1) << index;
    EXPECT_EQ(CompareKeys(k5.data(), kNull.data(), cd), 1) << index;
    EXPECT_EQ(CompareKeys(kNull.data(), kNull.data(), cd), 0) << index;
  }
  const Bytes k3 = KeyOf(d, three, desc);
  const Bytes k5 = KeyOf(d, five, desc);
  EXPECT_EQ(CompareKeys(k3.data(), k5.data(), TkvCompareData(d, desc)), 1);
  // The keys came from the descending index and are compared with the ascending one's data: both
  // indexes build the same bytes, and the direction lies in the compare data alone.
  EXPECT_EQ(CompareKeys(k3.data(), k5.data(), TkvCompareData(d, asc)), -1);
}

// One index over two integers and a text. Its key has A in bytes 0 to 3, B in 4 to 7, C in 8 to 18
// and the null flags in byte 19, which the tests below rely on.
class PartialKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    d.AddFieldDesc("A", "", kvtInt32, 0, 0, false);
    d.AddFieldDesc("B", "", kvtInt32, 0, 0, false);
    d.AddFieldDesc("C", "", kvtShortString, 10, 0, false);
    const std::int32_t fields[] = {0, 1, 2};
    index = d.AddCompositeIndex("I", "", 0, fields, {}, true, true, false);
  }
  Bytes Record(std::int32_t a, std::int32_t b, std::string_view c) {
    Bytes r = NewRecord(d);
    d.SetField(r, 0, ValueBytes(a));
    d.SetField(r, 1, ValueBytes(b));
    d.SetField(r, 2, ShortBytes(c, 11));
    return r;
  }
  TkvDataDictionary d;
  std::int32_t index = 0;
};

TEST_F(PartialKeys, TwoWholeFieldsThenFourBytesOfTheThird) {
  const TkvCompareData cd(d, index, 2, 3);
  ASSERT_EQ(cd.Parts().size(), 3u);
  EXPECT_EQ(cd.Parts()[0].length, 4);
  EXPECT_EQ(cd.Parts()[1].length, 4);
  EXPECT_EQ(cd.Parts()[2].length, 4);  // length byte + 3 characters

  // The search key is built with the same 2 and 3 as the compare data, so its text is cut to abc
  // with length 3. A stored abcdef then compares equal although its own length byte is 6.
  const Bytes search = KeyOf(d, Record(1, 2, "abc"), index, 2, 3);
  EXPECT_EQ(CompareKeys(search.data(), KeyOf(d, Record(1, 2, "abcdef"), index).data(), cd), 0);
  EXPECT_EQ(CompareKeys(search.data(), KeyOf(d, Record(1, 2, "abcxyz"), index).data(), cd), 0);
  EXPECT_EQ(CompareKeys(search.data(), KeyOf(d, Record(1, 2, "abd"), index).data(), cd), -1);
  EXPECT_EQ(CompareKeys(search.data(), KeyOf(d, Record(1, 3, "abc"), index).data(), cd), -1);
  EXPECT_EQ(CompareKeys(search.data(), KeyOf(d, Record(0, 9, "abc"), index).data(), cd), 1);
  // The whole-key comparison still sees the difference.
  const TkvCompareData whole(d, index);
  EXPECT_EQ(CompareKeys(KeyOf(d, Record(1, 2, "abcdef"), index).data(),
                        KeyOf(d, Record(1, 2, "abcxyz"), index).data(), whole),
            -1);
}

TEST_F(PartialKeys, APartialBuildCopiesOnlyTheLeadingCharacters) {
  const Bytes key = KeyOf(d, Record(1, 2, "abcdef"), index, 2, 3);
  const Bytes part(key.begin() + 8, key.begin() + 19);
  // The length byte is cut along with the text, from 6 to 3.
  EXPECT_EQ(part, ShortBytes("abc", 11));
  EXPECT_EQ(key[19], std::byte{0});  // every key field has a value
  // n = 1 with p takes one whole field and the partial second, which is not
  // a text.
  Bytes wrong(static_cast<std::size_t>(d.Index(index).keyLength));
  EXPECT_EQ(BuildKey(d, Record(1, 2, "x"), index, 2, 0, wrong), 0);
  // One whole field plus a partial length puts the partial part on B, an integer, which gives the
  // code 0x2710. The same holds below when B is null, so the type is checked whatever the value.
  EXPECT_EQ(BuildKey(d, Record(1, 2, "x"), index, 1, 3, wrong), 0x2710);
  Bytes nullB = Record(1, 2, "x");
  d.SetFieldNull(nullB, 1, true);
  EXPECT_EQ(BuildKey(d, nullB, index, 1, 3, wrong), 0x2710);
}

TEST_F(PartialKeys, ATextShorterThanThePartialLengthKeepsItsLength) {
  const Bytes search = KeyOf(d, Record(1, 2, "ab"), index, 2, 3);
  EXPECT_EQ(search[8], std::byte{2});
  const TkvCompareData cd(d, index, 2, 3);
  EXPECT_EQ(CompareKeys(search.data(), KeyOf(d, Record(1, 2, "ab"), index).data(), cd), 0);
  // With length 2 the search text is a prefix of abc and sorts before it, even within three
  // compared characters.
  EXPECT_EQ(CompareKeys(search.data(), KeyOf(d, Record(1, 2, "abc"), index).data(), cd), -1);
}

TEST_F(PartialKeys, APartialLengthBeyondTheFieldIsClamped) {
  const TkvCompareData cd(d, index, 2, 500);
  EXPECT_EQ(cd.Parts()[2].length, 11);
  const Bytes search = KeyOf(d, Record(1, 2, "abcdefghij"), index, 2, 500);
  EXPECT_EQ(CompareKeys(search.data(), KeyOf(d, Record(1, 2, "abcdefghij"), index).data(), cd), 0);
  EXPECT_EQ(CompareKeys(search.data(), KeyOf(d, Record(1, 2, "abcdefghiz"), index).data(), cd), -1);
}

TEST(KeyCompare, PartialLengthsOfEachTextType) {
  struct Case {
    TkvFieldType type;
    std::int32_t bytes;  // compared for p = 3 on units 10
  };
  // Three characters take 1 + 3 bytes in a short string, 3 in a null-terminated one and 3 * 2 in a
  // wide one.
  for (const Case& c : {Case{kvtShortString, 4}, Case{kvtShortAnsiStr, 4}, Case{kvtNullString, 3},
                        Case{kvtNullAnsiStr, 3}, Case{kvtWideString, 6}}) {
    TkvDataDictionary d;
    d.AddFieldDesc("T", "", c.type, 10, 0, false);
    const std::int32_t fields[] = {0};
    const std::int32_t index = d.AddCompositeIndex("I", "", 0, fields, {}, true, true, false);
    const TkvCompareData cd(d, index, 0, 3);
    ASSERT_EQ(cd.Parts().size(), 1u);
    EXPECT_EQ(cd.Parts()[0].length, c.bytes) << FieldTypeName(c.type);
  }
}

TEST(KeyCompare, SequentialIndexComparesReferencesUnsigned) {
  TkvDataDictionary d;
  d.AddFieldDesc("A", "", kvtInt32, 0, 0, false);
  const Bytes low = ValueBytes<std::uint64_t>(1);
  // As a signed number this would be negative and sort before 1.
  const Bytes high = ValueBytes<std::uint64_t>(0x8000000000000000ull);
  // Its low 32 bits are zero, so a comparison of just those would place it before 1.
  const Bytes mid = ValueBytes<std::uint64_t>(0x0000000100000000ull);
  const TkvCompareData up(d, 0);
  EXPECT_EQ(up.KeyKind(), TkvCompareData::Kind::RecordReference);
  EXPECT_EQ(CompareKeys(low.data(), high.data(), up), -1);
  EXPECT_EQ(CompareKeys(mid.data(), low.data(), up), 1);
  EXPECT_EQ(CompareKeys(mid.data(), mid.data(), up), 0);
  const TkvCompareData down(d, 0, 0, 0, false, false);
  EXPECT_EQ(CompareKeys(low.data(), high.data(), down), 1);
  Bytes key(8);
  // Index 0 is the sequential one; its key is the 8-byte record reference, not a set of field
  // values, so building one from a record raises an error.
  EXPECT_EQ(Raised([&] { BuildKey(d, NewRecord(d), 0, 0, 0, key); }).number, 0x152);
}

// One comparison, where want is the answer for a against b. The length is the size of the field in
// bytes, and it can be smaller than the data given, which shows that reading stops at the field's
// end.
struct ValueCase {
  const char* what;
  TkvFieldType type;
  std::int32_t length;
  Bytes a, b;
  bool caseInsensitive;
  int want;
};

TEST(KeyCompare, FieldValuesCompareByType) {
  using testing::NullBytes;
  using testing::WideBytes;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Some rows hold rules that are easy to miss. NaN compares equal to 1.0. A char folds a to z but
  // not accented letters, so 0xE9 stays above 0xC9, while the locale types fold them. A stored
  // length of 9 in a 3-byte field counts as 2 characters. The extended values differ by 1e-18,
  // which would be lost in a double, where the step above 1 is about 2.2e-16.
  const ValueCase cases[] = {
      {"false before true", kvtBoolean, 1, {std::byte{0}}, {std::byte{1}}, false, -1},
      {"char", kvtChar, 1, {std::byte{'a'}}, {std::byte{'B'}}, false, 1},
      {"char folded", kvtChar, 1, {std::byte{'a'}}, {std::byte{'A'}}, true, 0},
      {"char folds a-z only", kvtChar, 1, {std::byte{0xE9}}, {std::byte{0xC9}}, true, 1},
      {"byte unsigned", kvtByte, 1, {std::byte{200}}, {std::byte{100}}, false, 1},
      {"word16 unsigned", kvtWord16, 2, ValueBytes<std::uint16_t>(65535), ValueBytes<std::uint16_t>(1), false, 1},
      {"word32 unsigned", kvtWord32, 4, ValueBytes<std::uint32_t>(0x80000000u), ValueBytes<std::uint32_t>(1), false, 1},
      {"autoinc unsigned", kvtAutoInc, 4, ValueBytes<std::uint32_t>(7), ValueBytes<std::uint32_t>(0xFFFFFFFFu), false, -1},
      {"int8 signed", kvtInt8, 1, ValueBytes<std::int8_t>(-1), ValueBytes<std::int8_t>(1), false, -1},
      {"int16 signed", kvtInt16, 2, ValueBytes<std::int16_t>(-300), ValueBytes<std::int16_t>(-299), false, -1},
      {"int32 signed", kvtInt32, 4, ValueBytes<std::int32_t>(-5), ValueBytes<std::int32_t>(5), false, -1},
      {"date", kvtStDate, 4, ValueBytes<std::int32_t>(-1), ValueBytes<std::int32_t>(0), false, -1},
      {"time", kvtStTime, 4, ValueBytes<std::int32_t>(86399), ValueBytes<std::int32_t>(0), false, 1},
      {"single", kvtSingle, 4, ValueBytes(1.5f), ValueBytes(-2.5f), false, 1},
      {"single NaN is equal", kvtSingle, 4, ValueBytes(nan), ValueBytes(1.0f), false, 0},
      {"double", kvtDouble, 8, ValueBytes(1e-300), ValueBytes(0.0), false, 1},
      {"date-time", kvtDateTime, 8, ValueBytes(693594.5), ValueBytes(693594.25), false, 1},
      {"extended precision", kvtExtended, 10, testing::ExtendedBytes(1.0L + 1e-18L), testing::ExtendedBytes(1.0L),
       false, 1},
      {"comp", kvtComp, 8, ValueBytes<std::int64_t>(-1), ValueBytes<std::int64_t>(1), false, -1},
      {"currency", kvtCurrency, 8, ValueBytes<std::int64_t>(INT64_MIN), ValueBytes<std::int64_t>(0), false, -1},
      {"byte array", kvtByteArray, 3, {std::byte{1}, std::byte{0xFF}, std::byte{0}},
       {std::byte{1}, std::byte{0x7F}, std::byte{9}}, false, 1},
      {"short string", kvtShortString, 6, ShortBytes("abc", 6), ShortBytes("abd", 6), false, -1},
      {"short string prefix", kvtShortString, 6, ShortBytes("ab", 6), ShortBytes("abc", 6), false, -1},
      {"short string case", kvtShortString, 6, ShortBytes("ABC", 6), ShortBytes("abc", 6), false, -1},
      {"short string folded", kvtShortString, 6, ShortBytes("ABC", 6), ShortBytes("abc", 6), true, 0},
      {"short string cut at its field", kvtShortString, 3,
       Bytes{std::byte{9}, std::byte{'a'}, std::byte{'b'}}, ShortBytes("ab", 3), false, 0},
      {"short string bytes", kvtShortString, 6, ShortBytes("\xE9", 6), ShortBytes("f", 6), false, 1},
      {"null string", kvtNullString, 6, NullBytes("abc", 6), NullBytes("ab", 6), false, 1},
      {"null string folded", kvtNullString, 6, NullBytes("aBc", 6), NullBytes("AbC", 6), true, 0},
      {"null string without terminator", kvtNullString, 3, NullBytes("abc", 3), NullBytes("abd", 3), false, -1},
      // The locale types follow the collation: e-acute sorts before f.
      {"ansi short string collates", kvtShortAnsiStr, 6, ShortBytes("\xE9", 6), ShortBytes("f", 6), false, -1},
      {"ansi short string ignoring case", kvtShortAnsiStr, 6, ShortBytes("\xC9t\xE9", 6),
       ShortBytes("\xE9T\xC9", 6), true, 0},
      {"ansi null string collates", kvtNullAnsiStr, 6, NullBytes("\xE9", 6), NullBytes("f", 6), false, -1},
      {"ansi null string case", kvtNullAnsiStr, 6, NullBytes("a", 6), NullBytes("A", 6), false, -1},
      {"wide string collates", kvtWideString, 12, WideBytes(u"\u00E9", 12), WideBytes(u"f", 12), false, -1},
      {"wide string ignoring case", kvtWideString, 12, WideBytes(u"\u00C9T\u00C9", 12), WideBytes(u"\u00E9t\u00E9", 12),
       true, 0},
      {"wide string cut at its field", kvtWideString, 4, WideBytes(u"abX", 6), WideBytes(u"abY", 6), false, 0},
      {"wide char", kvtWideChar, 2, ValueBytes<char16_t>(u'\u00E9'), ValueBytes<char16_t>(u'f'), false, -1},
      {"wide char ignoring case", kvtWideChar, 2, ValueBytes<char16_t>(u'\u00C9'), ValueBytes<char16_t>(u'\u00E9'),
       true, 0},
  };
  for (const ValueCase& c : cases) {
    EXPECT_EQ(CompareFieldValues(c.a.data(), c.b.data(), c.type, c.caseInsensitive, c.length), c.want) << c.what;
    EXPECT_EQ(CompareFieldValues(c.b.data(), c.a.data(), c.type, c.caseInsensitive, c.length), -c.want) << c.what;
  }
}

TEST(KeyCompare, LocaleTextsAgreeWithTheCollator) {
  const std::string texts[] = {"", "a", "A", "ab", "Ab", "\xE9t\xE9", "ete", "\xC9T\xC9", "zebra", "Zoo", "co-op",
                               "coop", "\x80uro", "1", "10", "9", "na\xEFve", "naive"};
  for (bool ci : {false, true}) {
    // The collator is the reference: the field comparison must give its answer for every pair of
    // texts, both with case and without.
    const os::TkvCollator& collator = StorageCollator(ci);
    for (const auto& a : texts) {
      for (const auto& b : texts) {
        const int want = collator.Compare(a, b);
        EXPECT_EQ(CompareFieldValues(ShortBytes(a, 12).data(), ShortBytes(b, 12).data(), kvtShortAnsiStr, ci, 12),
                  want)
            << a << " " << b;
        EXPECT_EQ(
            CompareFieldValues(testing::NullBytes(a, 12).data(), testing::NullBytes(b, 12).data(), kvtNullAnsiStr, ci, 12),
            want);
        const std::u16string wa = os::Cp1252ToUtf16(a);
        const std::u16string wb = os::Cp1252ToUtf16(b);
        EXPECT_EQ(CompareFieldValues(testing::WideBytes(wa, 26).data(), testing::WideBytes(wb, 26).data(),
                                     kvtWideString, ci, 26),
                  collator.Compare(wa, wb));
      }
    }
  }
}

TEST(KeyCompare, LongWideTextsAtOddAddressesCompareInFull) {
  // 3000 characters at an odd address: past the stack buffer, unaligned.
  std::u16string a(3000, u'x');
  std::u16string b = a;
  // The difference lies in the last character, so a comparison that stopped early would answer 0.
  b.back() = u'y';
  // One byte in front makes the text start at an odd address, and 6002 bytes hold 3000 units with
  // a two-byte zero at the end.
  Bytes bufA(1 + 6002), bufB(1 + 6002);
  std::memcpy(bufA.data() + 1, a.data(), 6000);
  std::memcpy(bufB.data() + 1, b.data(), 6000);
  EXPECT_EQ(CompareFieldValues(bufA.data() + 1, bufB.data() + 1, kvtWideString, false, 6002), -1);
  EXPECT_EQ(CompareFieldValues(bufA.data() + 1, bufA.data() + 1, kvtWideString, false, 6002), 0);
}

TEST(KeyCompare, BlobAndUnknownTypesCannotBeCompared) {
  const Bytes v(16);
  const auto blob = Raised([&] { CompareFieldValues(v.data(), v.data(), kvtBLOBMemo, false, 8); });
  EXPECT_EQ(blob.number, 178);
  EXPECT_TRUE(blob.server);
  // Code 30 names no field type, and it gives a different error from a known type that has no
  // order.
  const auto unknown = Raised([&] { CompareFieldValues(v.data(), v.data(), static_cast<TkvFieldType>(30), false, 8); });
  EXPECT_EQ(unknown.number, 325);
  EXPECT_TRUE(unknown.server);
}

TEST(KeyCompare, ComparingKeysTakesNoHeapMemory) {
  TkvDataDictionary d;
  d.AddFieldDesc("Code", "", kvtShortString, 20, 0, false);
  d.AddFieldDesc("Name", "", kvtShortAnsiStr, 30, 0, false);
  d.AddFieldDesc("Wide", "", kvtWideString, 40, 0, false);
  d.AddFieldDesc("Title", "", kvtNullAnsiStr, 30, 0, false);
  d.AddFieldDesc("Initial", "", kvtWideChar, 0, 0, false);
  d.AddFieldDesc("Amount", "", kvtDouble, 0, 0, false);
  // Amount comes first and is 1.0 in all records, so each comparison goes on to the text fields. A
  // key compared with itself runs through all six fields to the constant Code.
  const std::int32_t fields[] = {5, 1, 2, 3, 4, 0};
  const std::int32_t index = d.AddCompositeIndex("I", "", 0, fields, {}, true, true, true);

  std::vector<Bytes> keys;
  const char* names[] = {"M\xFCller", "Mueller", "muller", "\xC9mile", "emile", "Zo\xEB"};
  for (int i = 0; i < 6; ++i) {
    Bytes r = NewRecord(d);
    d.SetField(r, 0, ShortBytes("code", 21));
    d.SetField(r, 1, ShortBytes(names[i], 31));
    d.SetField(r, 2, testing::WideBytes(os::Cp1252ToUtf16(names[5 - i]), 82));
    d.SetField(r, 3, testing::NullBytes(names[i], 31));
    d.SetField(r, 4, ValueBytes<char16_t>(u'\u00C9'));
    d.SetField(r, 5, ValueBytes(1.0));
    keys.push_back(KeyOf(d, r, index));
  }
  const TkvCompareData cd(d, index);
  // The counter sees allocations at all.
  g_allocations = 0;
  g_counting = true;
  // 100 characters are more than a string usually keeps inside itself, and the string object is on
  // the heap too. Without this probe, a counter that did not move at all would let the test pass.
  auto probe = std::make_unique<std::string>(100, 'x');
  g_counting = false;
  ASSERT_GE(g_allocations, 1);

  // One round first: the installation's collators are opened on first use.
  for (const Bytes& a : keys) {
    for (const Bytes& b : keys) CompareKeys(a.data(), b.data(), cd);
  }
  int sum = 0;
  g_allocations = 0;
  g_counting = true;
  for (int round = 0; round < 50; ++round) {
    for (const Bytes& a : keys) {
      for (const Bytes& b : keys) sum += CompareKeys(a.data(), b.data(), cd);
    }
  }
  // Counting stops before the checks, which may allocate for their own messages.
  g_counting = false;
  EXPECT_EQ(g_allocations, 0);
  EXPECT_EQ(sum, 0);  // antisymmetric over all pairs
}

TEST(KeyCompare, NumbersOnlyKeysCompareByDigits) {
  TkvDataDictionary d;
  d.AddFieldDesc("Phone", "", kvtShortString, 12, 0, false);
  const std::int32_t fields[] = {0};
  const std::string helpers[] = {"NumbersOnly"};
  const std::int32_t index = d.AddCompositeIndex("ByDigits", "", 0, fields, helpers, true, true, false);
  auto key = [&](std::string_view phone) {
    Bytes r = NewRecord(d);
    d.SetField(r, 0, ShortBytes(phone, 13));
    return KeyOf(d, r, index);
  };
  const Bytes k = key("+45 12-34\xFE" "5");
  EXPECT_EQ(Bytes(k.begin(), k.begin() + 13), ShortBytes("451234\xFE" "5", 13));
  const TkvCompareData cd(d, index);
  EXPECT_EQ(CompareKeys(key("12 34").data(), key("1234").data(), cd), 0);
  EXPECT_EQ(CompareKeys(key("(12) 35").data(), key("1234").data(), cd), 1);
}

// User routines of a test library: the key is the record's first byte
// doubled; records whose first byte is 0 get no key.
std::int32_t g_lastCompareIndex = -1;
std::int32_t g_lastCompareFields = -1;

extern "C" std::int32_t TestBuildKey(std::int32_t, const std::uint8_t* record, std::int32_t, std::uint8_t* key,
                                     std::int32_t keyLength) {
  // 0 reports that the record gets no key, which BuildKey passes on as kNoKeyBuilt.
  if (record[0] == 0) return 0;
  for (std::int32_t i = 0; i < keyLength; ++i) key[i] = record[0];
  return 1;
}

extern "C" std::int32_t TestCompareKey(const std::uint8_t* a, const std::uint8_t* b, const TkvUserCompareData* data) {
  g_lastCompareIndex = data->indexNumber;
  g_lastCompareFields = data->fieldCount;
  // Answers of -7 and 7 show whether CompareKeys brings them down to -1 and 1. The routine turns
  // the sign for a descending index itself.
  const int r = a[0] < b[0] ? -7 : (a[0] > b[0] ? 7 : 0);
  return data->ascending ? r : -r;
}

TEST(KeyCompare, UserDefinedIndexesCallTheirRoutines) {
  TkvDataDictionary d;
  d.AddFieldDesc("A", "", kvtByte, 0, 0, false);
  const std::int32_t index = d.AddUserIndex("Custom", "", 0, 2, true, false, false);
  // A user index has no built-in order, so without routines both the compare data and key building
  // raise error 171.
  EXPECT_EQ(Raised([&] { TkvCompareData cd(d, index); }).number, 171);
  Bytes key(2);
  EXPECT_EQ(Raised([&] { BuildKey(d, NewRecord(d), index, key); }).number, 171);

  // owner stands for whatever must outlive the routines, such as the library that contains them;
  // its use count shows how many still hold it.
  auto owner = std::make_shared<int>(1);
  auto routines = std::make_shared<TkvUserKeyRoutines>();
  routines->buildKey = TestBuildKey;
  routines->compareKey = TestCompareKey;
  routines->owner = owner;
  d.SetUserKeyRoutines(index, routines);
  // From here the dictionary holds the routines, and the test keeps just its own reference to
  // owner.
  routines.reset();

  Bytes r1 = NewRecord(d);
  d.SetField(r1, 0, Bytes{std::byte{3}});
  Bytes r2 = NewRecord(d);
  d.SetField(r2, 0, Bytes{std::byte{9}});
  Bytes k1(2), k2(2);
  EXPECT_EQ(BuildKey(d, r1, index, k1), 0);
  EXPECT_EQ(k1, (Bytes{std::byte{3}, std::byte{3}}));
  EXPECT_EQ(BuildKey(d, r2, index, k2), 0);
  EXPECT_EQ(BuildKey(d, NewRecord(d), index, k2), kNoKeyBuilt);
  // The build that gave no key was handed k2 too, so the key of r2 is built again before it is
  // compared.
  BuildKey(d, r2, index, k2);

  const TkvCompareData cd(d, index, 1, 0);
  d.SetUserKeyRoutines(index, nullptr);  // the compare data keeps its own hold
  // One count is the test's own, the other sits in the routines that the compare data still holds.
  // Without that hold, clearing them in the dictionary would leave the compare data with routines
  // already freed.
  EXPECT_EQ(owner.use_count(), 2);
  EXPECT_EQ(CompareKeys(k1.data(), k2.data(), cd), 1);  // descending, answer normalised
  EXPECT_EQ(g_lastCompareIndex, index);
  EXPECT_EQ(g_lastCompareFields, 1);
  EXPECT_EQ(Raised([&] { d.SetUserKeyRoutines(0, nullptr); }).number, 0x140);
}

}  // namespace
}  // namespace tabulon
