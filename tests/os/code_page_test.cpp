/*
 * Checks the conversions between Windows-1252 bytes, UTF-8 and UTF-16, the upper and lower case
 * tables for single bytes, and the escaping of control characters for logs. A conversion to bytes
 * fills an output string and returns ok together with the position of the input it refused. What
 * was converted before that position stays in the output.
 */
#include "os/code_page.h"

#include <gtest/gtest.h>

namespace tabulon::os {
namespace {

TEST(CodePage, EveryByteRoundTripsThroughUtf8AndUtf16) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string back;
  auto r = Utf8ToCp1252(Cp1252ToUtf8(all), back);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(back, all);
  // The output string still holds the first result here, so a conversion must replace old output
  // rather than append to it.
  r = Utf16ToCp1252(Cp1252ToUtf16(all), back);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(back, all);
  // The mapping is one-to-one.
  for (int i = 0; i < 256; ++i) {
    auto byte = UnicodeToCp1252(Cp1252ToUnicode(static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(byte.has_value()) << i;
    EXPECT_EQ(*byte, i);
  }
}

TEST(CodePage, HighRangeFollowsWindows1252) {
  struct Case {
    std::uint8_t byte;
    char32_t ch;
  };
  // 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no character in Windows-1252. They map to the code point
  // of the same number, which keeps the mapping reversible.
  for (auto c : {Case{0x80, 0x20AC}, Case{0x81, 0x81}, Case{0x8A, 0x160}, Case{0x8D, 0x8D}, Case{0x8F, 0x8F},
                 Case{0x90, 0x90}, Case{0x93, 0x201C}, Case{0x99, 0x2122}, Case{0x9D, 0x9D}, Case{0x9F, 0x178},
                 Case{0xA0, 0xA0}, Case{0xE9, 0xE9}}) {
    EXPECT_EQ(Cp1252ToUnicode(c.byte), c.ch) << int(c.byte);
  }
  EXPECT_EQ(Cp1252ToUtf8("\x80"), "\xE2\x82\xAC");
}

TEST(CodePage, UnmappableOrInvalidInputIsRefusedWithItsPosition) {
  struct Case {
    std::string utf8;
    // Counts input bytes, not characters: in the first case 2 for ab, 3 for the euro sign and 1
    // for x put omega at 6.
    std::size_t position;
    std::string before;
  };
  const Case cases[] = {
      {"ab\xE2\x82\xACx\xCE\xA9", 6, "ab\x80x"},  // Greek omega has no byte
      {"a\x80", 1, "a"},                         // stray continuation byte
      {"ab\xC3", 2, "ab"},                       // truncated sequence
      {"\xC0\xAF", 0, ""},                       // overlong slash
      {"x\xED\xA0\x80", 1, "x"},                 // encoded surrogate
      {"\xC2\x80", 0, ""},                       // U+0080 is not in the code page
      {"\xF0\x9F\x98\x80", 0, ""},               // outside the plane
  };
  for (const auto& c : cases) {
    std::string out;
    auto r = Utf8ToCp1252(c.utf8, out);
    EXPECT_FALSE(r.ok) << c.utf8;
    EXPECT_EQ(r.position, c.position) << c.utf8;
    EXPECT_EQ(out, c.before) << c.utf8;
  }
  std::string out;
  auto r = Utf16ToCp1252(u"ok\u03A9", out);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.position, 2u);
  r = Utf16ToCp1252(std::u16string(u"a") + char16_t(0xD83D) + char16_t(0xDE00), out);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.position, 1u);
}

TEST(CodePage, CaseTablesPairLettersOnly) {
  const std::pair<std::uint8_t, std::uint8_t> pairs[] = {
      {'a', 'A'}, {'z', 'Z'}, {0xE9, 0xC9}, {0xE0, 0xC0}, {0xFE, 0xDE}, {0x9A, 0x8A}, {0x9C, 0x8C}, {0x9E, 0x8E}, {0xFF, 0x9F}};
  for (auto [lower, upper] : pairs) {
    EXPECT_EQ(Cp1252Upper(lower), upper);
    EXPECT_EQ(Cp1252Lower(upper), lower);
    EXPECT_EQ(Cp1252Upper(upper), upper);
    EXPECT_EQ(Cp1252Lower(lower), lower);
  }
  // 0xF7 and 0xD7 lie 0x20 apart like a letter pair but are the division and multiplication signs;
  // '@' and '[' border the range A to Z.
  for (std::uint8_t unchanged : {std::uint8_t{0xF7}, std::uint8_t{0xD7}, std::uint8_t{0xDF}, std::uint8_t{0xB5},
                                 std::uint8_t{0x83}, std::uint8_t{'1'}, std::uint8_t{'@'}, std::uint8_t{'['}}) {
    EXPECT_EQ(Cp1252Upper(unchanged), unchanged);
    EXPECT_EQ(Cp1252Lower(unchanged), unchanged);
  }
}

TEST(CodePage, EscapeMakesOneSafeLogLine) {
  EXPECT_EQ(EscapeControls("plain \xC3\xA9t\xC3\xA9"), "plain \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(EscapeControls("a\nb\rc\td\\e"), "a\\nb\\rc\\td\\\\e");
  // The explicit length 5 keeps the NUL, at which a plain literal would end.
  EXPECT_EQ(EscapeControls(std::string("x\0y\x1B\x7F", 5)), "x\\x00y\\x1B\\x7F");
  EXPECT_EQ(EscapeControls("\xC2\x85"), "\\u0085");
  EXPECT_EQ(EscapeControls("bad\xFF\xC3"), "bad\\xFF\\xC3");
}

}  // namespace
}  // namespace tabulon::os
