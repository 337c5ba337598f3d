/*
 * Translates between raw datagrams and the channel's message kinds, in both directions. Size is
 * tested along with the tag, so a known tag at the wrong length is not accepted. The results are
 * plain values, except that the parsed packet points back into the caller's bytes.
 */
#include "net/single_user_datagram.h"

#include "storage/file_header.h"

namespace tabulon {

namespace {

std::vector<std::byte> Word(std::uint32_t value) {
  std::vector<std::byte> out(4);
  StoreU32(out.data(), value);
  return out;
}

}  // namespace

TkvSingleUserDatagram ParseSingleUserDatagram(std::span<const std::byte> datagram, std::uint32_t ownId,
                                              std::size_t maxPacket) {
  // Starts as Bad, so an early return reports Bad unless a kind was set before it.
  TkvSingleUserDatagram d;
  if (datagram.size() < 4) return d;
  const std::uint32_t tag = LoadU32(datagram.data());
  if (datagram.size() == 4) {
    if (tag == kSingleUserConnectTag) d.kind = TkvSingleUserKind::Accepted;
    if (tag == 0) d.kind = TkvSingleUserKind::Refused;
    if (tag == kSingleUserDisconnectTag) d.kind = TkvSingleUserKind::Disconnect;
    return d;
  }
  if (datagram.size() < kSingleUserPrefix) return d;
  const std::uint32_t id = LoadU32(datagram.data() + 4);
  if (tag == kSingleUserConnectTag) {
    if (datagram.size() == kSingleUserPrefix) {
      d.kind = TkvSingleUserKind::Connect;
      d.connectionId = id;
    }
    return d;
  }
  if (tag != kSingleUserDataTag || id != ownId) return d;
  const std::span<const std::byte> packet = datagram.subspan(kSingleUserPrefix);
  // Tested first because its 4 bytes are too short for the header length read below. With 10 data
  // bytes a packet is 42 long, says 42 at offset 4, and arrives as a 50-byte datagram.
  if (IsKeepAlive(packet)) {
    d.kind = TkvSingleUserKind::Data;
  } else if (packet.size() >= kPacketHeaderSize && packet.size() <= maxPacket &&
             LoadU32(packet.data() + 4) == packet.size()) {
    d.kind = TkvSingleUserKind::Data;
  } else {
    return d;
  }
  d.connectionId = id;
  // Valid only while the caller's buffer is unchanged.
  d.packet = packet;
  return d;
}

std::vector<std::byte> SingleUserConnectDatagram(std::uint32_t connectionId) {
  std::vector<std::byte> out(kSingleUserPrefix);
  StoreU32(out.data(), kSingleUserConnectTag);
  StoreU32(out.data() + 4, connectionId);
  return out;
}

// Acceptance echoes the connect tag; refusal is zero.
std::vector<std::byte> SingleUserAnswerDatagram(bool accepted) { return Word(accepted ? kSingleUserConnectTag : 0); }

std::vector<std::byte> SingleUserDisconnectDatagram() { return Word(kSingleUserDisconnectTag); }

void WriteSingleUserDataPrefix(std::uint32_t connectionId, std::span<std::byte, kSingleUserPrefix> out) {
  StoreU32(out.data(), kSingleUserDataTag);
  StoreU32(out.data() + 4, connectionId);
}

}  // namespace tabulon
