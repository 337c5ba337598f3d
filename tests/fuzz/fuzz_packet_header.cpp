// Fuzz target for the packet parser, the first thing a connection's bytes
// meet: any bytes are a packet, a keep-alive or malformed, never read past;
// a packet's header writes back to the bytes it came from (flags as 0 or 1).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "net/packet.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon;
  const std::span<const std::byte> packet(reinterpret_cast<const std::byte*>(data), size);
  for (std::size_t maxPacket : {kNetworkMaxPacket, kLocalMaxPacket}) {
    TkvPacketHeader header;
    std::span<const std::byte> body;
    switch (ParsePacket(packet, maxPacket, header, body)) {
      case TkvPacketCheck::KeepAlive:
        Check(size == kKeepAliveSize);
        break;
      case TkvPacketCheck::Malformed:
        break;
      case TkvPacketCheck::Packet: {
        Check(header.packetLength == size && size >= kPacketHeaderSize && size <= maxPacket);
        Check(body.size() == size - kPacketHeaderSize && body.data() == packet.data() + kPacketHeaderSize);
        std::vector<std::byte> again(kPacketHeaderSize);
        EncodePacketHeader(header, std::span<std::byte, kPacketHeaderSize>(again.data(), kPacketHeaderSize));
        std::vector<std::byte> expected(packet.begin(), packet.begin() + kPacketHeaderSize);
        expected[28] = std::byte{header.first ? std::uint8_t{1} : std::uint8_t{0}};
        expected[29] = std::byte{header.last ? std::uint8_t{1} : std::uint8_t{0}};
        Check(again == expected);
        Check(DecodePacketHeader(std::span<const std::byte, kPacketHeaderSize>(again.data(), kPacketHeaderSize)) ==
              header);
        break;
      }
    }
  }
  return 0;
}
