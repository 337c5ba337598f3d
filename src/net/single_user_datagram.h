// The datagrams of the single-user channel: one local SOCK_SEQPACKET
// connection per client, one datagram per packet. All numbers are 32-bit
// little-endian.
//
//   connect     [0x4631][connection id]          8 bytes, client to server
//   answer      [0x4631], or [0] from an end in   4 bytes, server to client
//               send mode
//   data        [0x4632][connection id][packet]  8 + the packet (a header
//               of 32 bytes whose packet length is the rest of the
//               datagram, or exactly the 4-byte keep-alive)
//   disconnect  [0x4633]                         4 bytes, either way
//
// The connection id is the one the client chose in its connect; both ends
// carry it in every data datagram for the life of the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/packet.h"

namespace tabulon {

inline constexpr std::uint32_t kSingleUserConnectTag = 0x4631;
inline constexpr std::uint32_t kSingleUserDataTag = 0x4632;
inline constexpr std::uint32_t kSingleUserDisconnectTag = 0x4633;
inline constexpr std::size_t kSingleUserPrefix = 8;  // tag and connection id of a data datagram
// The largest datagram: the prefix and one packet of the channel's maximum.
inline constexpr std::size_t kSingleUserMaxDatagram = kSingleUserPrefix + kLocalMaxPacket;

enum class TkvSingleUserKind : std::uint8_t {
  Connect,     // connectionId set
  Accepted,    // the answer 0x4631
  Refused,     // the answer 0 (the other end is in send mode)
  Data,        // packet set (a whole packet or a keep-alive)
  Disconnect,
  Bad,         // anything else: the connection is closed
};

struct TkvSingleUserDatagram {
  TkvSingleUserKind kind = TkvSingleUserKind::Bad;
  std::uint32_t connectionId = 0;
  std::span<const std::byte> packet;  // a view into the datagram
};

// Reads one received datagram. A data datagram is Data only when it
// carries ownId and a well-formed packet of at most maxPacket bytes (a
// header length equal to the rest and at least 32, or exactly a
// keep-alive); else Bad. Never reads past the datagram.
TkvSingleUserDatagram ParseSingleUserDatagram(std::span<const std::byte> datagram, std::uint32_t ownId,
                                              std::size_t maxPacket = kLocalMaxPacket);

// The datagrams this end sends.
std::vector<std::byte> SingleUserConnectDatagram(std::uint32_t connectionId);
std::vector<std::byte> SingleUserAnswerDatagram(bool accepted);
std::vector<std::byte> SingleUserDisconnectDatagram();
// Writes the 8-byte prefix of a data datagram.
void WriteSingleUserDataPrefix(std::uint32_t connectionId, std::span<std::byte, kSingleUserPrefix> out);

}  // namespace tabulon
