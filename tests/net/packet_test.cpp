// The packet header, the keep-alive and the splitter, against byte fixtures
// written by hand from the protocol's tables.
#include <gtest/gtest.h>

#include <numeric>

#include "net/packet.h"
#include "net_test_util.h"

namespace tabulon {
namespace {

using test::Hex;

// "SetToBegin" on cursor 42: one packet, a request.
const std::vector<std::byte> kSetToBeginPacket = Hex(R"(
  00 07 00 00   // message number 0x700
  24 00 00 00   // packet length 36 = 32 + 4
  04 00 00 00   // total data length 4
  07 00 00 00   // client ID 7
  78 56 34 12   // request ID 0x12345678
  00 00 00 00   // result 0 in requests
  88 13 00 00   // time-out 5000 ms
  01            // first
  01            // last
  00            // reserved
  01            // kind 1 = request
  2a 00 00 00   // data: cursor ID 42
)");

// The same fixture is used in both directions, so an encoder and a parser that share one mistake
// about the layout cannot pass by agreeing with each other.
TEST(PacketTest, HeaderWritesAndReadsTheFixture) {
  TkvPacketHeader header;
  header.messageNumber = 0x700;
  header.packetLength = 36;
  header.totalLength = 4;
  header.clientId = 7;
  header.requestId = 0x12345678;
  header.timeoutMs = 5000;
  header.kind = kPacketKindRequest;

  std::array<std::byte, kPacketHeaderSize> bytes{};
  EncodePacketHeader(header, bytes);
  // Only the 32 header bytes are compared; the fixture's last four bytes are data, which
  // EncodePacketHeader does not write.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), kSetToBeginPacket.begin()));

  TkvPacketHeader parsed;
  std::span<const std::byte> data;
  ASSERT_EQ(ParsePacket(kSetToBeginPacket, kNetworkMaxPacket, parsed, data), TkvPacketCheck::Packet);
  EXPECT_EQ(parsed, header);
  EXPECT_EQ(data.size(), 4u);
  // The cursor ID is little-endian, so its low byte 0x2a (42) comes first.
  EXPECT_EQ(data[0], std::byte{42});
}

// Result and time-out are separate header fields: 97 3c 00 00 read little-endian is 0x3c97, or
// 15511. A packet of exactly 32 bytes is valid and yields an empty data span.
TEST(PacketTest, AReplyHeaderCarriesItsResultAndNoTimeOut) {
  const std::vector<std::byte> reply = Hex(R"(
    00 07 00 00  20 00 00 00  00 00 00 00   // 0x700, 32 bytes, no data
    07 00 00 00  78 56 34 12                // client 7, request echoed
    97 3c 00 00                             // result 15511 (unknown cursor)
    00 00 00 00                             // time-out 0 in replies
    01 01 00 02                             // first, last, reserved, kind 2 = reply
  )");
  TkvPacketHeader parsed;
  std::span<const std::byte> data;
  ASSERT_EQ(ParsePacket(reply, kNetworkMaxPacket, parsed, data), TkvPacketCheck::Packet);
  EXPECT_EQ(parsed.result, 15511);
  EXPECT_EQ(parsed.kind, kPacketKindReply);
  EXPECT_TRUE(data.empty());
}

TEST(PacketTest, KeepAliveIsFourBytesHoldingTen) {
  const std::vector<std::byte> keepAlive = Hex("0a 00 00 00");
  EXPECT_TRUE(std::equal(KeepAlivePacket().begin(), KeepAlivePacket().end(), keepAlive.begin(), keepAlive.end()));
  TkvPacketHeader header;
  std::span<const std::byte> data;
  // Four bytes are far less than a header, so the keep-alive has to be recognised before a short
  // packet is called malformed. Both its size and its value count, as the two near misses below
  // show.
  EXPECT_EQ(ParsePacket(keepAlive, kNetworkMaxPacket, header, data), TkvPacketCheck::KeepAlive);
  EXPECT_FALSE(IsKeepAlive(Hex("0b 00 00 00")));
  EXPECT_FALSE(IsKeepAlive(Hex("0a 00 00 00 00")));
}

TEST(PacketTest, MalformedPacketsAreToldApart) {
  std::vector<std::byte> longer = kSetToBeginPacket;
  longer.push_back(std::byte{0});  // one byte more than the packet length says
  std::vector<std::byte> lying = kSetToBeginPacket;
  // Offset 4 is the low byte of the packet length. The 36 bytes present stay as they were, so only
  // the announced length is wrong.
  lying[4] = std::byte{0x10};      // packet length 16: below a header
  std::vector<std::byte> huge(kNetworkMaxPacket + 32);
  const struct {
    const char* what;
    std::vector<std::byte> bytes;
  } cases[] = {
      {"empty", {}},
      {"three bytes", Hex("0a 00 00")},
      {"a header cut short", std::vector<std::byte>(kSetToBeginPacket.begin(), kSetToBeginPacket.begin() + 31)},
      {"longer than its length", longer},
      {"length below a header", lying},
      {"beyond the protocol maximum", huge},
  };
  for (const auto& c : cases) {
    TkvPacketHeader header;
    std::span<const std::byte> data;
    EXPECT_EQ(ParsePacket(c.bytes, kNetworkMaxPacket, header, data), TkvPacketCheck::Malformed) << c.what;
  }
}

TEST(PacketTest, A60000ByteRequestOnTcpTakesThreePackets) {
  std::vector<std::byte> data(60000);
  // The pattern repeats every 256 bytes, and 24544 is not a multiple of 256, so a part copied from
  // the wrong packet's offset shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7);
  // Lengths and the first and last flags are left to the splitter; the kind keeps its default,
  // which the expected headers show as 1, a request.
  TkvPacketHeader header;
  header.messageNumber = 0x805;
  header.clientId = 3;
  header.requestId = 99;
  header.timeoutMs = 10000;

  std::vector<std::vector<std::byte>> packets;
  std::vector<std::byte> buffer;
  ASSERT_EQ(SplitIntoPackets(header, data, kNetworkMaxPacket, buffer,
                             [&](std::span<const std::byte> p) {
                               // The packets share one buffer, so each is copied out while the
                               // callback runs.
                               packets.emplace_back(p.begin(), p.end());
                               return 0;
                             }),
            0);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(PacketCount(60000, kNetworkMaxPacket), 3u);

  // The three headers as the table gives them: 24 544, 24 544 and 10 912
  // data bytes, all announcing 60 000.
  const std::vector<std::byte> headers[] = {
      Hex("05 08 00 00  00 60 00 00  60 ea 00 00  03 00 00 00  63 00 00 00  00 00 00 00  10 27 00 00  01 00 00 01"),
      Hex("05 08 00 00  00 60 00 00  60 ea 00 00  03 00 00 00  63 00 00 00  00 00 00 00  10 27 00 00  00 00 00 01"),
      Hex("05 08 00 00  c0 2a 00 00  60 ea 00 00  03 00 00 00  63 00 00 00  00 00 00 00  10 27 00 00  00 01 00 01"),
  };
  // These are data sizes; the headers hold them plus 32: 24544 + 32 = 24576 (0x6000) and 10912 +
  // 32 = 10944 (0x2ac0).
  const std::size_t sizes[] = {24544, 24544, 10912};
  std::size_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(packets[i].size(), 32 + sizes[i]);
    EXPECT_TRUE(std::equal(headers[i].begin(), headers[i].end(), packets[i].begin())) << "packet " << i;
    // The running offset proves that the parts join up without a gap or an overlap.
    EXPECT_TRUE(std::equal(packets[i].begin() + 32, packets[i].end(), data.begin() + offset)) << "packet " << i;
    offset += sizes[i];
  }
}

TEST(PacketTest, AMessageWithoutDataIsOneHeaderWithBothFlags) {
  std::vector<std::vector<std::byte>> packets;
  std::vector<std::byte> buffer;
  TkvPacketHeader header;
  header.messageNumber = 9;
  header.kind = kPacketKindReply;
  // With no data there is still one packet to send, or the receiver would see nothing of the
  // message. Its length is 32 (0x20) and its total 0.
  SplitIntoPackets(header, {}, kLocalMaxPacket, buffer, [&](std::span<const std::byte> p) {
    packets.emplace_back(p.begin(), p.end());
    return 0;
  });
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], Hex("09 00 00 00  20 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  "
                            "00 00 00 00  01 01 00 02"));
}

TEST(PacketTest, TheSplitterStopsAtTheFirstFailedSend) {
  std::vector<std::byte> data(100000);
  std::vector<std::byte> buffer;
  int calls = 0;
  // 100000 bytes need five packets at 24544 each. The send's non-zero code must end the loop at
  // the second and come back unchanged as the splitter's result.
  const std::int32_t code = SplitIntoPackets({}, data, kNetworkMaxPacket, buffer, [&](std::span<const std::byte>) {
    return ++calls == 2 ? 292 : 0;
  });
  EXPECT_EQ(code, 292);
  EXPECT_EQ(calls, 2);
}

TEST(PacketTest, SplitsFitEveryProtocolMaximum) {
  // Exact multiples, one byte over and one under, at both maxima.
  for (std::size_t max : {kNetworkMaxPacket, kLocalMaxPacket}) {
    const std::size_t room = max - kPacketHeaderSize;
    // With room = 24544, room + 1 gives a second packet of one byte, 3 * room gives exactly three
    // with no empty fourth, and 3 * room + 1 gives four.
    for (std::size_t total : {std::size_t{1}, room - 1, room, room + 1, 3 * room, 3 * room + 1}) {
      std::vector<std::byte> data(total, std::byte{1});
      std::vector<std::byte> buffer;
      std::size_t packets = 0, bytes = 0;
      bool lastSeen = false;
      SplitIntoPackets({}, data, max, buffer, [&](std::span<const std::byte> p) {
        TkvPacketHeader h;
        std::span<const std::byte> part;
        EXPECT_EQ(ParsePacket(p, max, h, part), TkvPacketCheck::Packet);
        EXPECT_EQ(h.first, packets == 0);
        EXPECT_EQ(h.totalLength, total);
        // Overwritten by each packet, so it ends up true only if the final one carries the flag.
        lastSeen = h.last;
        ++packets;
        bytes += part.size();
        return 0;
      });
      // PacketCount predicts by arithmetic what the splitter does by sending; the two must agree
      // at the edges.
      EXPECT_EQ(packets, PacketCount(total, max)) << max << " " << total;
      EXPECT_EQ(bytes, total);
      EXPECT_TRUE(lastSeen);
    }
  }
}

}  // namespace
}  // namespace tabulon
