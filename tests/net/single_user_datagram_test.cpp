// The single-user channel's datagrams, as one table of cases: what is taken
// and what closes the connection.
#include <gtest/gtest.h>

#include "net/single_user_datagram.h"
#include "net_test_util.h"

namespace tabulon {
namespace {

using test::Hex;

// Parses datagrams written out in hex for one connection ID and compares the kind found with the
// kind expected; the later tests check the packet size limit and the exact bytes of the datagrams
// this end builds. Length and tag decide together: four bytes are a bare tag, eight add a
// connection ID, and anything longer is data whose packet follows that eight-byte prefix. A
// mismatch in ID, tag or length makes the datagram Bad.
TEST(SingleUserDatagramTest, EachDatagramIsReadOrRefusedAsTheChannelSays) {
  // In the table this ID appears as 05 00 00 80, lowest byte first. The rows with 06 or 07 in that
  // place belong to other connections.
  const std::uint32_t own = 0x80000005;
  const struct {
    const char* name;
    const char* hex;
    TkvSingleUserKind kind;
  } cases[] = {
      {"connect", "31 46 00 00 05 00 00 80", TkvSingleUserKind::Connect},
      {"connect with a byte more", "31 46 00 00 05 00 00 80 00", TkvSingleUserKind::Bad},
      {"accepted", "31 46 00 00", TkvSingleUserKind::Accepted},
      {"refused by a send-mode end", "00 00 00 00", TkvSingleUserKind::Refused},
      {"disconnect", "33 46 00 00", TkvSingleUserKind::Disconnect},
      {"an unknown 4-byte tag", "34 46 00 00", TkvSingleUserKind::Bad},
      {"too short", "31 46 00", TkvSingleUserKind::Bad},
      {"empty", "", TkvSingleUserKind::Bad},
      {"keep-alive", "32 46 00 00 05 00 00 80 0A 00 00 00", TkvSingleUserKind::Data},
      {"a keep-alive of another connection", "32 46 00 00 06 00 00 80 0A 00 00 00", TkvSingleUserKind::Bad},
      {"a packet of 32", "32 46 00 00 05 00 00 80  09 00 00 00 20 00 00 00 00 00 00 00 00 00 00 00"
                         "01 00 00 00 00 00 00 00 00 00 00 00 01 01 00 01",
       TkvSingleUserKind::Data},
      {"a header length one more than the datagram", "32 46 00 00 05 00 00 80  09 00 00 00 21 00 00 00 00 00 00 00"
                                                     "00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01 01 00 01",
       TkvSingleUserKind::Bad},
      {"a header length below 32", "32 46 00 00 05 00 00 80  09 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00"
                                   "01 00 00 00 00 00 00 00",
       TkvSingleUserKind::Bad},
      {"a packet of another connection", "32 46 00 00 07 00 00 80  09 00 00 00 20 00 00 00 00 00 00 00 00 00 00 00"
                                         "01 00 00 00 00 00 00 00 00 00 00 00 01 01 00 01",
       TkvSingleUserKind::Bad},
      {"data without a packet", "32 46 00 00 05 00 00 80", TkvSingleUserKind::Bad},
      {"an unknown 8-byte tag", "99 99 00 00 05 00 00 80 0A 00 00 00", TkvSingleUserKind::Bad},
  };
  for (const auto& c : cases) {
    const std::vector<std::byte> datagram = Hex(c.hex);
    const TkvSingleUserDatagram d = ParseSingleUserDatagram(datagram, own);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    if (d.kind == TkvSingleUserKind::Data) {
      // The packet is what remains after the eight-byte prefix: 4 bytes for the keep-alive of 12,
      // and 32 for the datagram of 40.
      EXPECT_EQ(d.packet.size(), datagram.size() - 8) << c.name;
      EXPECT_EQ(d.connectionId, own) << c.name;
    }
    if (d.kind == TkvSingleUserKind::Connect) {
      EXPECT_EQ(d.connectionId, own) << c.name;
    }
  }
}

TEST(SingleUserDatagramTest, APacketAboveTheChannelsMaximumIsRefused) {
  // One byte too many, with a header that states this same length. Header and datagram agree, so
  // only the maximum can be the reason for the refusal.
  std::vector<std::byte> datagram(8 + kLocalMaxPacket + 1, std::byte{0});
  WriteSingleUserDataPrefix(3, std::span<std::byte, 8>(datagram.data(), 8));
  TkvPacketHeader h;
  h.packetLength = static_cast<std::uint32_t>(kLocalMaxPacket + 1);
  EncodePacketHeader(h, std::span<std::byte, kPacketHeaderSize>(datagram.data() + 8, kPacketHeaderSize));
  EXPECT_EQ(ParseSingleUserDatagram(datagram, 3).kind, TkvSingleUserKind::Bad);
  datagram.pop_back();
  // The length in the header has to shrink along with the datagram. If it kept the old value, the
  // datagram would be refused for the mismatch and the limit would go untested.
  h.packetLength = static_cast<std::uint32_t>(kLocalMaxPacket);
  EncodePacketHeader(h, std::span<std::byte, kPacketHeaderSize>(datagram.data() + 8, kPacketHeaderSize));
  EXPECT_EQ(ParseSingleUserDatagram(datagram, 3).kind, TkvSingleUserKind::Data);
}

TEST(SingleUserDatagramTest, TheDatagramsThisEndSendsReadBack) {
  EXPECT_EQ(SingleUserConnectDatagram(0x80000001), Hex("31 46 00 00 01 00 00 80"));
  // The accepting answer is the connect datagram's tag without an ID, so only the length tells the
  // two apart.
  EXPECT_EQ(SingleUserAnswerDatagram(true), Hex("31 46 00 00"));
  EXPECT_EQ(SingleUserAnswerDatagram(false), Hex("00 00 00 00"));
  EXPECT_EQ(SingleUserDisconnectDatagram(), Hex("33 46 00 00"));
}

}  // namespace
}  // namespace tabulon
