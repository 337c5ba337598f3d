// Framing of a stream connection: keep-alives and packets across any read
// boundaries, several in one read, and the lengths that can never be
// consumed.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "net/stream_framer.h"
#include "net_test_util.h"
#include "storage/file_header.h"

namespace tabulon {
namespace {

using test::Concat;

// Builds packets and keep-alives, feeds them to a TkvStreamFramer in chosen pieces and checks that
// the frames delivered do not depend on where the reads were cut. PacketOf makes the input,
// FeedInPieces cuts it, and Seen collects what the framer's callback reports. A framer keeps
// unfinished bytes between calls, so each stream starts with a fresh one. Lengths no packet can
// have must make Feed return false.
std::vector<std::byte> PacketOf(std::uint32_t number, std::size_t dataBytes, std::uint8_t fill) {
  std::vector<std::byte> p(kPacketHeaderSize + dataBytes, std::byte{fill});
  TkvPacketHeader h;
  h.messageNumber = number;
  h.packetLength = static_cast<std::uint32_t>(p.size());
  // The packet length includes the header while the total counts only data: 40 data bytes give 72
  // and 40.
  h.totalLength = static_cast<std::uint32_t>(dataBytes);
  EncodePacketHeader(h, std::span<std::byte, kPacketHeaderSize>(p.data(), kPacketHeaderSize));
  return p;
}

struct Seen {
  std::vector<std::vector<std::byte>> frames;
  std::vector<TkvFrameKind> kinds;
  std::uint32_t badLength = 0;
};

// Feeds one piece per cut and then whatever is left, so an empty list means a single read. Cuts
// that run past the end are shortened, and the last Feed may then be empty. It stops at the first
// refusal.
bool FeedInPieces(TkvStreamFramer& framer, std::span<const std::byte> stream, const std::vector<std::size_t>& cuts,
                  Seen& seen) {
  auto on = [&](TkvFrameKind kind, std::span<std::byte> frame, std::uint32_t length) {
    seen.kinds.push_back(kind);
    if (kind == TkvFrameKind::BadLength) seen.badLength = length;
    // The bytes are copied because the span is only lent for the duration of the callback.
    seen.frames.emplace_back(frame.begin(), frame.end());
  };
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    const std::size_t n = std::min(cut, stream.size() - at);
    if (!framer.Feed(stream.subspan(at, n), on)) return false;
    at += n;
  }
  return framer.Feed(stream.subspan(at), on);
}

TEST(StreamFramerTest, TwoKeepAlivesAndARequestInOneReadAreThreeFrames) {
  const auto ka = KeepAlivePacket();
  const auto request = PacketOf(0x800, 40, 0xAB);
  const auto stream = Concat({ka, ka, request});
  TkvStreamFramer framer;
  Seen seen;
  ASSERT_TRUE(FeedInPieces(framer, stream, {}, seen));
  ASSERT_EQ(seen.kinds.size(), 3u);
  EXPECT_EQ(seen.kinds[0], TkvFrameKind::KeepAlive);
  EXPECT_EQ(seen.kinds[1], TkvFrameKind::KeepAlive);
  EXPECT_EQ(seen.kinds[2], TkvFrameKind::Packet);
  EXPECT_EQ(seen.frames[2], request);
  EXPECT_EQ(framer.Buffered(), 0u);
}

TEST(StreamFramerTest, APacketInReadsOf10And30AndTheRestIsDeliveredOnceWhenWhole) {
  const auto request = PacketOf(0x500, 100, 0x11);
  TkvStreamFramer framer;
  Seen seen;
  auto on = [&](TkvFrameKind kind, std::span<std::byte> frame, std::uint32_t) {
    seen.kinds.push_back(kind);
    seen.frames.emplace_back(frame.begin(), frame.end());
  };
  // The first 10 bytes do not even complete the header. The next 30 complete it and add 8 data
  // bytes, so the length is known but the packet, 132 bytes in all, is still not whole.
  ASSERT_TRUE(framer.Feed(std::span(request).first(10), on));
  EXPECT_TRUE(seen.kinds.empty());
  ASSERT_TRUE(framer.Feed(std::span(request).subspan(10, 30), on));
  EXPECT_TRUE(seen.kinds.empty());
  ASSERT_TRUE(framer.Feed(std::span(request).subspan(40), on));
  ASSERT_EQ(seen.frames.size(), 1u);
  EXPECT_EQ(seen.frames[0], request);
}

TEST(StreamFramerTest, AnyCutOfAMixedStreamGivesTheSameFrames) {
  std::vector<std::vector<std::byte>> sent;
  std::vector<std::byte> stream;
  const auto ka = KeepAlivePacket();
  for (int i = 0; i < 40; ++i) {
    std::vector<std::byte> frame;
    if (i % 5 == 0) {
      frame.assign(ka.begin(), ka.end());
    } else {
      // Number, size and fill all depend on i, so a lost, swapped or merged frame cannot compare
      // equal. For i = 4 the size is 3908 % 3000 = 908.
      frame = PacketOf(0x100 + static_cast<std::uint32_t>(i), static_cast<std::size_t>((i * 977) % 3000),
                       static_cast<std::uint8_t>(i));
    }
    // A full-size packet too.
    if (i == 17) frame = PacketOf(0x801, kNetworkMaxPacket - kPacketHeaderSize, 0x77);
    stream.insert(stream.end(), frame.begin(), frame.end());
    sent.push_back(std::move(frame));
  }
  // The fixed seed gives the same cuts on every run, so a round that fails can be repeated.
  std::mt19937 random(20240611);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::size_t> cuts;
    std::size_t total = 0;
    while (total < stream.size()) {
      // Even rounds read 1 to 13 bytes and split nearly every header; odd rounds read up to 9000
      // and often take several frames at once.
      const std::size_t n = 1 + random() % (round % 2 == 0 ? 13 : 9000);
      cuts.push_back(n);
      total += n;
    }
    TkvStreamFramer framer;
    Seen seen;
    ASSERT_TRUE(FeedInPieces(framer, stream, cuts, seen)) << round;
    ASSERT_EQ(seen.frames, sent) << round;
  }
}

TEST(StreamFramerTest, LengthsBelowTheHeaderOrAboveTheMaximumCannotBeConsumed) {
  // 31 and the maximum plus one lie just outside the allowed range; the others are far from it.
  for (std::uint32_t length : {0u, 4u, 31u, static_cast<std::uint32_t>(kNetworkMaxPacket) + 1, 0xFFFFFFFFu}) {
    std::vector<std::byte> head(32, std::byte{0});
    StoreU32(head.data(), 0x800);
    StoreU32(head.data() + 4, length);
    TkvStreamFramer framer;
    Seen seen;
    // Even in pieces the bad length is seen as soon as it is there, never
    // left waiting for bytes that cannot come.
    EXPECT_FALSE(FeedInPieces(framer, head, {3, 5}, seen)) << length;
    ASSERT_FALSE(seen.kinds.empty());
    EXPECT_EQ(seen.kinds.back(), TkvFrameKind::BadLength);
    EXPECT_EQ(seen.badLength, length);
  }
  // The maximum itself is a packet.
  const auto largest = PacketOf(0x801, kNetworkMaxPacket - kPacketHeaderSize, 1);
  TkvStreamFramer framer;
  Seen seen;
  EXPECT_TRUE(FeedInPieces(framer, largest, {7000, 7000}, seen));
  EXPECT_EQ(seen.frames.size(), 1u);
}

}  // namespace
}  // namespace tabulon
