/*
 * Converts packet headers between their struct and fixed byte offsets, and sorts received bytes
 * into packets, keep-alives and malformed input. ParsePacket relies on IsKeepAlive and
 * DecodePacketHeader, and the encoder and decoder must change together because each spells out the
 * same offsets.
 */
#include "net/packet.h"

#include <array>

#include "storage/file_header.h"

namespace tabulon {

void EncodePacketHeader(const TkvPacketHeader& header, std::span<std::byte, kPacketHeaderSize> out) {
  std::byte* p = out.data();
  StoreU32(p + 0, header.messageNumber);
  StoreU32(p + 4, header.packetLength);
  StoreU32(p + 8, header.totalLength);
  StoreU32(p + 12, header.clientId);
  StoreU32(p + 16, header.requestId);
  StoreI32(p + 20, header.result);
  StoreU32(p + 24, header.timeoutMs);
  p[28] = std::byte{header.first ? std::uint8_t{1} : std::uint8_t{0}};
  p[29] = std::byte{header.last ? std::uint8_t{1} : std::uint8_t{0}};
  p[30] = std::byte{header.reserved};
  p[31] = std::byte{header.kind};
}

TkvPacketHeader DecodePacketHeader(std::span<const std::byte, kPacketHeaderSize> in) {
  const std::byte* p = in.data();
  TkvPacketHeader header;
  header.messageNumber = LoadU32(p + 0);
  header.packetLength = LoadU32(p + 4);
  header.totalLength = LoadU32(p + 8);
  header.clientId = LoadU32(p + 12);
  header.requestId = LoadU32(p + 16);
  header.result = LoadI32(p + 20);
  header.timeoutMs = LoadU32(p + 24);
  // Any nonzero byte counts as true, so a 2 read here is written back as 1.
  header.first = p[28] != std::byte{0};
  header.last = p[29] != std::byte{0};
  header.reserved = std::to_integer<std::uint8_t>(p[30]);
  header.kind = std::to_integer<std::uint8_t>(p[31]);
  return header;
}

// Sets header and data only when it returns Packet. The data is a view into the caller's buffer
// and is valid only as long as that buffer.
TkvPacketCheck ParsePacket(std::span<const std::byte> packet, std::size_t maxPacket, TkvPacketHeader& header,
                           std::span<const std::byte>& data) {
  if (IsKeepAlive(packet)) return TkvPacketCheck::KeepAlive;
  if (packet.size() < kPacketHeaderSize || packet.size() > maxPacket) return TkvPacketCheck::Malformed;
  const TkvPacketHeader parsed = DecodePacketHeader(packet.first<kPacketHeaderSize>());
  if (parsed.packetLength != packet.size()) return TkvPacketCheck::Malformed;
  header = parsed;
  data = packet.subspan(kPacketHeaderSize);
  return TkvPacketCheck::Packet;
}

bool IsKeepAlive(std::span<const std::byte> packet) {
  // The size is compared first, so the load never reads past a shorter packet.
  return packet.size() == kKeepAliveSize && LoadU32(packet.data()) == kKeepAliveNumber;
}

std::span<const std::byte, kKeepAliveSize> KeepAlivePacket() {
  static constexpr std::array<std::byte, kKeepAliveSize> kBytes = {std::byte{kKeepAliveNumber}, std::byte{0},
                                                                   std::byte{0}, std::byte{0}};
  return kBytes;
}

// Rounds up: with room for 100 bytes, 200 need 2 packets and 250 need 3. An empty message still
// takes one, to carry its header. maxPacket must be larger than the header.
std::size_t PacketCount(std::size_t totalLength, std::size_t maxPacket) {
  const std::size_t room = maxPacket - kPacketHeaderSize;
  if (totalLength == 0) return 1;
  return (totalLength + room - 1) / room;
}

}  // namespace tabulon
