/*
 * Checks a printf-like formatter that takes typed arguments, so a wrong, missing or surplus
 * argument gives a defined result instead of undefined behaviour. Each test passes a list of
 * pairs, the text produced and the text wanted, to Check, which compares them in turn. The last
 * test formats the engine's own message texts with arguments of the kinds they expect.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/texts.h"

namespace tabulon {
namespace {

// want is a view with its own length, so an expected text may contain a zero byte, as "[a\0b]"
// with length 5 does.
struct Case {
  std::string got;
  std::string_view want;
};

void Check(std::initializer_list<Case> cases) {
  int i = 0;
  for (const auto& c : cases) {
    // Adds the position in the list, counted from 0, to a failure message, since all cases share
    // the one EXPECT below.
    SCOPED_TRACE(i++);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FormatTextTest, NumbersFollowPrintfRules) {
  // The argument's value decides how wide a negative number prints when read as unsigned: -1 gives
  // the 32-bit ffffffff, while -0x100000000 does not fit in 32 bits and gives 16 digits. The
  // largest 64-bit unsigned value stays positive even under %d.
  Check({
      {FormatText("%5.4f", {5.0}), "5.0000"},
      {FormatText("%5.4f", {41300 / 10000.0}), "4.1300"},
      {FormatText("%08.3f", {3.14159}), "0003.142"},
      {FormatText("%e", {12345.678}), "1.234568e+04"},
      {FormatText("%g", {0.5}), "0.5"},
      {FormatText("%.1f", {3}), "3.0"},  // an integer serves a floating-point placeholder
      {FormatText("%d", {-5}), "-5"},
      {FormatText("%+d|%05d|%-4d|", {5, 42, 7}), "+5|00042|7   |"},
      {FormatText("%i", {123LL}), "123"},
      {FormatText("%ld %lu %hd", {7, 8u, 9}), "7 8 9"},  // length modifiers are ignored
      {FormatText("%d", {std::numeric_limits<std::uint64_t>::max()}), "18446744073709551615"},
      {FormatText("%u", {4294967295u}), "4294967295"},
      {FormatText("%u", {-1}), "4294967295"},
      {FormatText("%x", {1285}), "505"},
      {FormatText("%X", {0x2A0B}), "2A0B"},
      {FormatText("%#x", {255}), "0xff"},
      {FormatText("%#d", {5}), "5"},
      {FormatText("%o", {8}), "10"},
      {FormatText("$%x/%d", {-1, -1}), "$ffffffff/-1"},
      {FormatText("%x", {-0x100000000LL}), "ffffffff00000000"},
      {FormatText("%c%c", {72, 105u}), "Hi"},
      {FormatText("%p", {0x1234}), "00001234"},
      {FormatText("100%%", {}), "100%"},
  });
}

TEST(FormatTextTest, TextsArePaddedCutAndNeverUsedAsFormat) {
  // A precision cuts the text and a width pads it, on the left unless a minus sign is given. A
  // null pointer counts as an empty text.
  Check({
      {FormatText("[%s]", {"abc"}), "[abc]"},
      {FormatText("[%5s]", {"abc"}), "[  abc]"},
      {FormatText("[%-5s]", {std::string("abc")}), "[abc  ]"},
      {FormatText("[%.2s]", {std::string_view("abcdef")}), "[ab]"},
      {FormatText("[%s]", {"50%d %s %n"}), "[50%d %s %n]"},
      {FormatText("[%s]", {static_cast<const char*>(nullptr)}), "[]"},
      {FormatText("[%s]", {std::string_view("a\0b", 3)}), std::string_view("[a\0b]", 5)},
  });
}

TEST(FormatTextTest, MissingMismatchedAndSurplusArgumentsAreSafe) {
  // Markers take the place of values that cannot be used. %c refuses 300 because it does not fit
  // in one byte, and arguments left over are ignored.
  Check({
      {FormatText("%s and %d", {"a"}), "a and <missing>"},
      {FormatText("%d %d %d", {}), "<missing> <missing> <missing>"},
      {FormatText("%d", {"text"}), "<mismatch>"},
      {FormatText("%x", {2.5}), "<mismatch>"},
      {FormatText("%s", {5}), "<mismatch>"},
      {FormatText("%f", {"x"}), "<mismatch>"},
      {FormatText("%c", {300}), "<mismatch>"},
      {FormatText("%s|%d", {1, 2}), "<mismatch>|2"},  // a mismatch still uses up its argument
      {FormatText("plain", {1, "two"}), "plain"},
  });
}

TEST(FormatTextTest, MalformedPlaceholdersAreCopiedAsWritten) {
  // A placeholder that is not understood uses up no argument, so in "%q %d" the 7 is still there
  // for %d.
  Check({
      {FormatText("%q", {1}), "%q"},
      {FormatText("50%", {1}), "50%"},
      {FormatText("%5", {1}), "%5"},
      {FormatText("%-.", {1}), "%-."},
      {FormatText("%*d", {1, 2}), "%*d"},
      {FormatText("%q %d", {7}), "%q 7"},
  });
}

TEST(FormatTextTest, HugeWidthIsClamped) {
  // The width is limited to 1024, here 1023 blanks and the digit, so a bad format cannot demand a
  // huge buffer. The precision has the same limit, and "1." adds two characters.
  EXPECT_EQ(FormatText("%999999999d", {1}).size(), 1024u);
  EXPECT_EQ(FormatText("%.999999999f", {1.0}).size(), 1026u);  // "1." and 1024 decimals
}

TEST(FormatTextTest, FillsTheEnginesOwnTexts) {
  // An error number shown in decimal and in hexadecimal has to be passed twice, as with 28, which
  // also prints as $1c.
  Check({
      {FormatText(GetText(TkvTextTable::Server, 200), {"MUSIC", 5.0, 4.13}),
       "Cannot open table MUSIC. It was created with version 5.0000 of Korvid, which is newer than this "
       "server's version (4.1300)."},
      {FormatText(GetText(TkvTextTable::Server, 8), {"a.KV2", 1, 4096, 5, "Access denied"}),
       "INTERNAL: Error when seeking to position in file [a.KV2, offset 1:4096, error 5, Access denied]"},
      {FormatText(GetText(TkvTextTable::General, 0x100), {1024, 28, 28, "No space left on device"}),
       "Could not create temporary storage, size 1024. Error 28/$1c [No space left on device]"},
  });
}

}  // namespace
}  // namespace tabulon
