// Fuzz target for the single-user channel's datagram check: the input is
// the connection's own id (4 bytes) and one datagram. Whatever arrives, a
// datagram taken as data carries that id and exactly a keep-alive or one
// packet whose header length is the rest of the datagram, never past the
// channel's maximum; a connect is exactly 8 bytes; the answers and the
// disconnect exactly 4.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/single_user_datagram.h"
#include "storage/file_header.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon;
  if (size < 4) return 0;
  const std::uint32_t own = LoadU32(reinterpret_cast<const std::byte*>(data));
  const std::span<const std::byte> datagram(reinterpret_cast<const std::byte*>(data) + 4, size - 4);
  const TkvSingleUserDatagram d = ParseSingleUserDatagram(datagram, own);
  switch (d.kind) {
    case TkvSingleUserKind::Data: {
      Check(d.connectionId == own && LoadU32(datagram.data() + 4) == own);
      Check(d.packet.data() == datagram.data() + kSingleUserPrefix);
      Check(d.packet.size() == datagram.size() - kSingleUserPrefix);
      if (!IsKeepAlive(d.packet)) {
        Check(d.packet.size() >= kPacketHeaderSize && d.packet.size() <= kLocalMaxPacket);
        TkvPacketHeader header;
        std::span<const std::byte> body;
        Check(ParsePacket(d.packet, kLocalMaxPacket, header, body) == TkvPacketCheck::Packet);
      }
      break;
    }
    case TkvSingleUserKind::Connect: Check(datagram.size() == kSingleUserPrefix); break;
    case TkvSingleUserKind::Accepted:
    case TkvSingleUserKind::Refused:
    case TkvSingleUserKind::Disconnect: Check(datagram.size() == 4); break;
    case TkvSingleUserKind::Bad: break;
  }
  return 0;
}
