// Combined replies: the builder against a hand-written fixture, and the
// splitter's end on a sub-size that cannot be.
#include <gtest/gtest.h>

#include "net/combined_reply.h"
#include "net_test_util.h"

namespace tabulon {
namespace {

using test::Hex;

// "RecordGet" answered with a 6-byte record and a 4-byte bookmark.
const std::vector<std::byte> kRecordGetCombined = Hex(R"(
  00 08 00 00   // sub-message 0x800
  12 00 00 00   // size 18 = 12 + 6
  00 00         // result 0
  00            // stream flag: bytes
  00            // reserved
  01 02 03 04 05 06               // the record
  03 07 00 00   // sub-message 0x703
  10 00 00 00   // size 16 = 12 + 4
  00 00 00 00   // result 0, bytes, reserved
  aa bb cc dd                     // the bookmark
)");

// The comparison is byte for byte against data written by hand, so a changed field order, width or
// byte order shows up even if builder and splitter were changed together and still agree with each
// other.
TEST(CombinedReplyTest, TheBuilderWritesTheFixture) {
  std::vector<std::byte> out;
  TkvCombinedReplyBuilder builder(out);
  builder.Add(0x800, 0, Hex("01 02 03 04 05 06"));
  builder.Add(0x703, 0, Hex("aa bb cc dd"));
  EXPECT_EQ(out, kRecordGetCombined);
}

TEST(CombinedReplyTest, SetRangeOnAnUnknownCursorIsTwentyFourBytes) {
  std::vector<std::byte> out;
  TkvCombinedReplyBuilder builder(out);
  // A step added without data is its 12-byte head alone, so two steps make 24 bytes. The result is
  // stored low byte first: 15511 is 0x3C97, hence 97 3c 00 00.
  builder.Add(0x707, 15511);
  builder.Add(0x700, 15511);
  EXPECT_EQ(out, Hex(R"(
    07 07 00 00  0c 00 00 00  97 3c 00 00   // 0x707, size 12, result 15511
    00 07 00 00  0c 00 00 00  97 3c 00 00   // 0x700, size 12, result 15511
  )"));
}

TEST(CombinedReplyTest, SplittingGivesTheSubRepliesInOrder) {
  std::vector<TkvSubReply> subs;
  EXPECT_EQ(SplitCombinedReply(kRecordGetCombined, [&](const TkvSubReply& s) { subs.push_back(s); }), 0);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].messageNumber, 0x800u);
  EXPECT_EQ(std::vector<std::byte>(subs[0].data.begin(), subs[0].data.end()), Hex("01 02 03 04 05 06"));
  EXPECT_EQ(subs[1].messageNumber, 0x703u);
  EXPECT_EQ(subs[1].data.size(), 4u);
}

TEST(CombinedReplyTest, ABadSubSizeEndsTheSplitWith293) {
  const struct {
    const char* what;
    std::vector<std::byte> data;
    // How many sub-replies reach the callback before the split fails. Steps ahead of the bad one
    // have already been passed on by then, so a caller must be ready to drop a partial result.
    std::size_t handedOn;
  } cases[] = {
      {"a size below 12", Hex("00 08 00 00  0b 00 00 00  00 00 00 00"), 0},
      {"a size of 0 (would loop for ever)", Hex("00 08 00 00  00 00 00 00  00 00 00 00"), 0},
      {"a size past the data", Hex("00 08 00 00  0d 00 00 00  00 00 00 00"), 0},
      {"a header cut short", Hex("00 08 00 00  0c 00 00"), 0},
      {"a good step, then a bad one",
       Hex("00 08 00 00  0c 00 00 00  00 00 00 00   03 07 00 00  ff ff ff ff  00 00 00 00"), 1},
  };
  for (const auto& c : cases) {
    std::size_t seen = 0;
    // In the last case the first size, 12, covers exactly one head and is handed on; the next
    // size, ff ff ff ff, runs far past the 12 bytes left, so one step is seen and the failure is
    // still returned.
    EXPECT_EQ(SplitCombinedReply(c.data, [&](const TkvSubReply&) { ++seen; }), kCombinedSplitFailure) << c.what;
    EXPECT_EQ(seen, c.handedOn) << c.what;
  }
}

}  // namespace
}  // namespace tabulon
