/*
 * Checks the registry of index helpers, the pairs of build and compare routines that shape and
 * order one key field. Tests find helpers by name in the one shared registry, run the build
 * routines on raw field bytes, and follow a registered helper through AddCompositeIndex, BuildKey
 * and CompareKeys. Names added here must differ from those already present, because registering
 * one twice raises an error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "storage/index_helper.h"
#include "storage/key_compare.h"
#include "dictionary_test_util.h"

namespace tabulon {
namespace {

using testing::Bytes;
using testing::Raised;
using testing::ShortBytes;

TEST(IndexHelper, TheTwoBuiltInHelpersAndTheirTypes) {
  auto& registry = TkvIndexHelperRegistry::Instance();
  const TkvSrIndexHelper* def = registry.Find("");
  ASSERT_NE(def, nullptr);
  EXPECT_TRUE(def->IsDefault());
  for (int code = 0; code < kFieldTypeCount; ++code) {
    // The default helper takes exactly the codes 0 to 17 and 45 to 50; code 30, for one, answers
    // false.
    const bool want = (code >= 0 && code <= 17) || (code >= 45 && code <= 50);
    EXPECT_EQ(def->Supports(code), want) << code;
  }
  // Lookup ignores letter case, while Name keeps the spelling of the registration.
  const TkvSrIndexHelper* digits = registry.Find("numbersONLY");
  ASSERT_NE(digits, nullptr);
  EXPECT_EQ(digits->Name(), "NumbersOnly");
  for (int code = 0; code < kFieldTypeCount; ++code) {
    EXPECT_EQ(digits->Supports(code), code == kvtShortString || code == kvtShortAnsiStr) << code;
  }
  EXPECT_FALSE(digits->Supports(-1));
  EXPECT_FALSE(digits->Supports(64));
}

TEST(IndexHelper, LookupFailuresNameTheHelperAndType) {
  auto& registry = TkvIndexHelperRegistry::Instance();
  const auto unknown = Raised([&] { registry.Lookup("Soundex", kvtShortString); });
  EXPECT_EQ(unknown.number, 0x158);
  EXPECT_EQ(unknown.message, "Index helper [Soundex] is not registered.");
  const auto type = Raised([&] { registry.Lookup("NumbersOnly", kvtInt32); });
  EXPECT_EQ(type.number, 0x159);
  EXPECT_EQ(type.message, "Index helper [NumbersOnly] does not support field type [kvtInt32].");
  const auto blob = Raised([&] { registry.Lookup("", kvtBLOB); });
  EXPECT_EQ(blob.number, 0x159);
  EXPECT_EQ(blob.message, "Index helper [] does not support field type [kvtBLOB].");
  // The name differs from the built-in one by case alone and still counts as a duplicate, even for
  // another field type.
  EXPECT_EQ(Raised([&] { registry.Register("NUMBERSONLY", FieldTypeBit(kvtInt32), DefaultHelperBuild,
                                           DefaultHelperCompare); })
                .number,
            0x157);
}

TEST(IndexHelper, NumbersOnlyKeepsDigitsAndByte254) {
  struct Case {
    std::string in;
    std::size_t length;
    std::string want;
  };
  // The length includes the length byte. The third text has 8 characters: a length of 10 has room
  // for 9, but a length of 8 keeps 7, so the final 4 is gone before filtering.
  const Case cases[] = {
      {"", 8, ""},
      {"abc", 8, ""},
      {"A1-2/3\xFE" "4", 10, "123\xFE" "4"},
      {"A1-2/3\xFE" "4", 8, "123\xFE"},  // the input is cut to the field first
      {"0049 (0) 89", 12, "0049089"},
      {"\xB2\xB3 12", 8, "12"},  // superscript digits are not digits
  };
  for (const Case& c : cases) {
    // The 0xEE filling would show up in the comparison if the build left bytes past the digits
    // unwritten.
    Bytes out(c.length, std::byte{0xEE});
    NumbersOnlyBuild(ShortBytes(c.in, c.length).data(), out.data(), static_cast<std::int32_t>(c.length),
                     kvtShortString);
    EXPECT_EQ(out, ShortBytes(c.want, c.length)) << c.in;
  }
  // A length byte past the field is cut to the field.
  Bytes damaged = {std::byte{200}, std::byte{'1'}, std::byte{'2'}, std::byte{'3'}};
  Bytes out(4);
  NumbersOnlyBuild(damaged.data(), out.data(), 4, kvtShortAnsiStr);
  EXPECT_EQ(out, ShortBytes("123", 4));
}

TEST(IndexHelper, DefaultBuildCopiesOnlyTheLiveShortString) {
  Bytes value = {std::byte{2}, std::byte{'a'}, std::byte{'b'}, std::byte{'z'}, std::byte{'z'}};
  Bytes out(5, std::byte{0xEE});
  // The z bytes lie past the length 2 and must not be copied; a byte array has no length byte, so
  // the call below copies all five.
  DefaultHelperBuild(value.data(), out.data(), 5, kvtShortString);
  EXPECT_EQ(out, ShortBytes("ab", 5));
  DefaultHelperBuild(value.data(), out.data(), 5, kvtByteArray);
  EXPECT_EQ(out, value);
}

// A helper of this test: compares byte arrays from the last byte backwards.
int ReverseCompare(const std::byte* a, const std::byte* b, std::int32_t length, TkvFieldType, bool) {
  for (std::int32_t i = length - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// The static registers the helper at the first call alone, since a second registration under the
// same name raises an error. Later calls return the same object.
const TkvSrIndexHelper& ReverseHelper() {
  static const TkvSrIndexHelper& helper = TkvIndexHelperRegistry::Instance().Register(
      "TestReverse", FieldTypeBit(kvtByteArray), DefaultHelperBuild, ReverseCompare);
  return helper;
}

TEST(IndexHelper, ARegisteredHelperOrdersItsIndex) {
  // Registration must come first: AddCompositeIndex looks the helper up by name.
  ReverseHelper();
  TkvDataDictionary d;
  d.AddFieldDesc("Bytes", "", kvtByteArray, 2, 0, false);
  const std::int32_t fields[] = {0};
  const std::string helpers[] = {"testreverse"};
  const std::int32_t index = d.AddCompositeIndex("Reverse", "", 0, fields, helpers, true, true, false);
  EXPECT_EQ(&d.KeyFieldHelper(index, 0), &ReverseHelper());
  const TkvCompareData cd(d, index);
  ASSERT_EQ(cd.Parts().size(), 1u);
  EXPECT_EQ(cd.Parts()[0].helperCompare, &ReverseCompare);

  auto key = [&](std::uint8_t first, std::uint8_t second) {
    Bytes r(static_cast<std::size_t>(d.RecordLength()));
    d.ClearRecord(r);
    d.SetField(r, 0, Bytes{std::byte{first}, std::byte{second}});
    Bytes k(static_cast<std::size_t>(d.Index(index).keyLength));
    BuildKey(d, r, index, k);
    return k;
  };
  // Ordered by the second byte first.
  EXPECT_EQ(CompareKeys(key(9, 1).data(), key(1, 2).data(), cd), -1);
  // The second bytes are equal, so the first bytes decide: 2 is above 1.
  EXPECT_EQ(CompareKeys(key(2, 5).data(), key(1, 5).data(), cd), 1);
  // Descending applies to helpers too.
  const TkvCompareData down(d, index, 0, 0, false, false);
  EXPECT_EQ(CompareKeys(key(9, 1).data(), key(1, 2).data(), down), 1);

  // The helper does not take other types.
  d.AddFieldDesc("Text", "", kvtShortString, 4, 0, false);
  const std::int32_t textField[] = {1};
  EXPECT_EQ(Raised([&] { d.AddCompositeIndex("X", "", 0, textField, helpers, true, true, false); }).number, 0x159);
}

TEST(IndexHelper, LookupsRunWhileHelpersAreRegistered) {
  auto& registry = TkvIndexHelperRegistry::Instance();
  std::atomic<bool> stop{false};
  std::atomic<long> found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Both calls must give the same object while other helpers are being added.
        if (&registry.Lookup("NumbersOnly", kvtShortString) == registry.Find("NumbersOnly")) ++found;
      }
    });
  }
  while (found.load() == 0) std::this_thread::yield();
  // A reader has already succeeded at this point, so these registrations run while lookups are
  // going on.
  for (int i = 0; i < 50; ++i) {
    registry.Register("Concurrent" + std::to_string(i), FieldTypeBit(kvtInt32), DefaultHelperBuild,
                      DefaultHelperCompare);
  }
  // The readers loop until this is set, so it must come before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_NE(registry.Find("concurrent49"), nullptr);
}

}  // namespace
}  // namespace tabulon
