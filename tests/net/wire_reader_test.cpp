// The bounds-checked reader: every read checks the bytes really there, and
// a short string's length and characters are checked against its field.
#include <gtest/gtest.h>

#include "net/wire_reader.h"
#include "net_test_util.h"

namespace tabulon {
namespace {

using test::Hex;

TEST(WireReaderTest, ReadsPackedLittleEndianFields) {
  // Twenty bytes with no padding: 1, 2, 4, 4 and 8 for the integers and 1 for the flag. The 34 12
  // pair reads as 0x1234.
  const std::vector<std::byte> data = Hex("01 34 12 78 56 34 12 ff ff ff ff 08 07 06 05 04 03 02 01 05");
  TkvWireReader r(data);
  std::uint8_t b = 0;
  std::uint16_t w = 0;
  std::uint32_t d = 0;
  std::int32_t i = 0;
  std::uint64_t q = 0;
  bool flag = false;
  // The && chain runs from left to right, so the reads follow the order of the bytes.
  EXPECT_TRUE(r.UInt8(b) && r.UInt16(w) && r.UInt32(d) && r.Int32(i) && r.UInt64(q) && r.Flag(flag));
  EXPECT_EQ(b, 1);
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(d, 0x12345678u);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(q, 0x0102030405060708u);
  EXPECT_TRUE(flag);  // any value but 0
  EXPECT_TRUE(r.AtEnd());
  EXPECT_FALSE(r.UInt8(b));
  EXPECT_FALSE(r.Ok());
}

TEST(WireReaderTest, AFailedReadFailsEveryLaterOne) {
  const std::vector<std::byte> data = Hex("01 02 03");
  TkvWireReader r(data);
  std::uint32_t d = 0;
  // Three bytes are left and four are needed. The failure is remembered, so Remaining() below
  // gives 0 and not 3.
  EXPECT_FALSE(r.UInt32(d));
  std::uint8_t b = 0;
  EXPECT_FALSE(r.UInt8(b));  // the bytes are there, but the reader has failed
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(WireReaderTest, ShortStringsAreCheckedAgainstTheirField) {
  const struct {
    const char* what;
    std::vector<std::byte> data;
    std::size_t field;
    bool ok;
    std::string text;
  } cases[] = {
      {"three characters in a field of 8", Hex("03 41 42 43 00 00 00 00"), 8, true, "ABC"},
      {"the longest: field - 1", Hex("07 41 42 43 44 45 46 47"), 8, true, "ABCDEFG"},
      {"empty", Hex("00 ff ff ff"), 4, true, ""},
      {"a length byte of the whole field", Hex("08 41 42 43 44 45 46 47"), 8, false, ""},
      {"a length byte past the field", Hex("ff 41 42 43"), 4, false, ""},
      {"a NUL inside the text", Hex("03 41 00 43 00 00 00 00"), 8, false, ""},
      {"a field cut short", Hex("01 41 00"), 8, false, ""},
  };
  for (const auto& c : cases) {
    // A fresh reader for each case, since a failed one would refuse the next string too.
    TkvWireReader r(c.data);
    // Starting from other text makes the empty case prove that the string is really cleared.
    std::string text = "unchanged";
    EXPECT_EQ(r.ShortString(text, c.field), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(text, c.text) << c.what;
      // The whole field is consumed, not just the text: "ABC" uses 4 bytes, yet the position moves
      // to 8.
      EXPECT_EQ(r.Position(), c.field) << c.what;
    }
  }
}

TEST(WireReaderTest, LengthsAndCountsAreCheckedBeforeAnythingIsTaken) {
  const std::vector<std::byte> data(10, std::byte{7});
  TkvWireReader r(data);
  std::vector<std::byte> out;
  // One byte more than the 10 there are; nothing is handed out in part.
  EXPECT_FALSE(r.Bytes(out, 11));
  EXPECT_TRUE(out.empty());

  TkvWireReader counts(data);
  // Holds takes a count and an item size: 2 times 5 just fits in 10 bytes, 3 times 4 does not.
  // Items of size 0 fit in any number.
  EXPECT_TRUE(counts.Holds(2, 5));
  EXPECT_FALSE(counts.Holds(3, 4));
  EXPECT_FALSE(counts.Holds(0x1'0000'0001ull, 0x1'0000'0000ull));  // would overflow a product
  EXPECT_TRUE(counts.Holds(1'000'000, 0));

  const std::vector<std::byte> cut = Hex("03 41 42");
  // The prefix promises 3 characters but only 2 follow.
  TkvWireReader prefixed(cut);
  std::string text;
  EXPECT_FALSE(prefixed.LengthPrefixedString(text));
  const std::vector<std::byte> two = Hex("05 41 42 43 44 45 99");
  TkvWireReader rest(two);
  EXPECT_TRUE(rest.LengthPrefixedString(text));
  EXPECT_EQ(text, "ABCDE");
  // The string took its prefix and 5 characters, so only the last byte is left for Rest.
  EXPECT_TRUE(rest.Rest(out));
  EXPECT_EQ(out, Hex("99"));
}

}  // namespace
}  // namespace tabulon
