// The packet every transport carries: a 32-byte header and up to the
// protocol maximum less 32 bytes of data; the 4-byte keep-alive; and the
// splitter that cuts a message into packets.
//
// Header layout (little-endian, packed):
//   0 message number   4 packet length (32 + data)   8 total data length
//  12 client ID       16 request ID                 20 result code
//  24 time-out (ms)   28 first flag  29 last flag  30 reserved  31 kind
//
// Everything here works on caller-owned buffers, allocates nothing but the
// splitter's one reusable packet buffer, and is safe to use from any
// thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tabulon {

inline constexpr std::size_t kPacketHeaderSize = 32;
// Protocol maxima: TCP/IP and IPX/SPX, and the single-user channel.
inline constexpr std::size_t kNetworkMaxPacket = 0x6000;
inline constexpr std::size_t kLocalMaxPacket = 65536;
// The keep-alive: a 4-byte packet holding only the number 10; no header, no
// reply.
inline constexpr std::uint32_t kKeepAliveNumber = 10;
inline constexpr std::size_t kKeepAliveSize = 4;

// The kind byte. Any other value is logged and taken as a request.
inline constexpr std::uint8_t kPacketKindRequest = 1;
inline constexpr std::uint8_t kPacketKindReply = 2;

struct TkvPacketHeader {
  std::uint32_t messageNumber = 0;
  std::uint32_t packetLength = kPacketHeaderSize;  // 32 + this packet's data
  std::uint32_t totalLength = 0;                   // data bytes of the whole message
  std::uint32_t clientId = 0;
  std::uint32_t requestId = 0;
  std::int32_t result = 0;
  std::uint32_t timeoutMs = 0;
  bool first = true;
  bool last = true;
  std::uint8_t reserved = 0;
  std::uint8_t kind = kPacketKindRequest;

  bool operator==(const TkvPacketHeader&) const = default;
};

// Writes header into the first 32 bytes of out (which must hold them).
void EncodePacketHeader(const TkvPacketHeader& header, std::span<std::byte, kPacketHeaderSize> out);
// Reads the 32 header bytes; any values are taken (flags: non-zero is set).
TkvPacketHeader DecodePacketHeader(std::span<const std::byte, kPacketHeaderSize> in);

// What one received packet is.
enum class TkvPacketCheck : std::uint8_t {
  Packet,     // a header and its data
  KeepAlive,  // the 4-byte keep-alive
  Malformed,  // shorter than a header, a packet length that is not the
              // packet's size, or longer than the protocol maximum
};

// Parses one whole packet as a protocol delivers it. For Packet, header and
// data (a view into packet) are set; otherwise they are left alone. Never
// reads past packet.
TkvPacketCheck ParsePacket(std::span<const std::byte> packet, std::size_t maxPacket, TkvPacketHeader& header,
                           std::span<const std::byte>& data);

bool IsKeepAlive(std::span<const std::byte> packet);
// The keep-alive packet's bytes.
std::span<const std::byte, kKeepAliveSize> KeepAlivePacket();

// Number of packets a message of totalLength data bytes takes at maxPacket
// (at least one; a message without data is one 32-byte packet).
std::size_t PacketCount(std::size_t totalLength, std::size_t maxPacket);

// Cuts a message into packets of at most maxPacket bytes: header gives the
// message's fields (number, client, request, result, time-out, kind); the
// packet length, total length and flags are set per packet. Each packet is
// built in buffer (resized as needed, so a caller can keep one per thread)
// and handed to send, which answers 0 or a failure code. Stops at the
// first failure and answers it; 0 when every packet was sent. maxPacket
// must exceed the header's 32 bytes.
template <class Send>
std::int32_t SplitIntoPackets(TkvPacketHeader header, std::span<const std::byte> data, std::size_t maxPacket,
                              std::vector<std::byte>& buffer, Send&& send);

// ---- implementation ---------------------------------------------------------

template <class Send>
std::int32_t SplitIntoPackets(TkvPacketHeader header, std::span<const std::byte> data, std::size_t maxPacket,
                              std::vector<std::byte>& buffer, Send&& send) {
  const std::size_t room = maxPacket - kPacketHeaderSize;
  header.totalLength = static_cast<std::uint32_t>(data.size());
  std::size_t sent = 0;
  do {
    const std::size_t chunk = data.size() - sent < room ? data.size() - sent : room;
    header.packetLength = static_cast<std::uint32_t>(kPacketHeaderSize + chunk);
    header.first = sent == 0;
    header.last = sent + chunk == data.size();
    buffer.resize(kPacketHeaderSize + chunk);
    EncodePacketHeader(header, std::span<std::byte, kPacketHeaderSize>(buffer.data(), kPacketHeaderSize));
    if (chunk > 0) {
      const std::byte* from = data.data() + sent;
      std::copy(from, from + chunk, buffer.begin() + static_cast<std::ptrdiff_t>(kPacketHeaderSize));
    }
    const std::int32_t code = send(std::span<const std::byte>(buffer.data(), buffer.size()));
    if (code != 0) return code;
    sent += chunk;
  } while (sent < data.size());
  return 0;
}

}  // namespace tabulon
