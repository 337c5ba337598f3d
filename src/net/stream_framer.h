// TkvStreamFramer: cuts the byte stream of one stream connection (TCP/IP,
// and SPX on its emulation) into packets. Bytes are read into Room() and
// committed; Drain then consumes, as often as it can:
//   - 4 bytes holding 10: a keep-alive;
//   - a header (at least 8 bytes buffered to see its length at offset 4)
//     whose packet length lies in 32 .. the protocol maximum, once that
//     many bytes are buffered: one packet.
// A packet length below 32 or above the maximum can never be consumed, and
// a stream cannot be resynchronised: Drain reports it and the connection
// must be closed.
//
// Not thread-safe: one connection's reading thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/packet.h"

namespace tabulon {

enum class TkvFrameKind : std::uint8_t { KeepAlive, Packet, BadLength };

class TkvStreamFramer {
 public:
  explicit TkvStreamFramer(std::size_t maxPacket = kNetworkMaxPacket);

  std::size_t MaxPacket() const { return buffer_.size(); }
  // Where the next read goes: never empty while Drain has consumed what it
  // could (a full buffer always holds a whole packet or a bad length).
  std::span<std::byte> Room();
  // n bytes were read into Room().
  void Commit(std::size_t n);
  std::size_t Buffered() const { return fill_ - start_; }

  // Consumes every whole frame: on(kind, packet, length) is called with
  // KeepAlive (the 4 bytes), Packet (the whole packet, writable so it can
  // be unscrambled in place; valid during the call) or BadLength (the
  // length found, packet empty), after which Drain stops and answers false.
  // True when everything consumable was consumed.
  template <class On>
  bool Drain(On&& on);

  // Room, Commit and Drain over bytes, in as many pieces as the buffer
  // needs (tests and fuzzing). False at a bad length.
  template <class On>
  bool Feed(std::span<const std::byte> bytes, On&& on);

 private:
  void Compact();

  std::vector<std::byte> buffer_;
  std::size_t start_ = 0;
  std::size_t fill_ = 0;
};

// ---- implementation ---------------------------------------------------------

std::uint32_t FramerLoadU32(const std::byte* p);

template <class On>
bool TkvStreamFramer::Drain(On&& on) {
  for (;;) {
    const std::size_t have = fill_ - start_;
    std::byte* head = buffer_.data() + start_;
    if (have >= kKeepAliveSize && FramerLoadU32(head) == kKeepAliveNumber) {
      on(TkvFrameKind::KeepAlive, std::span<std::byte>(head, kKeepAliveSize), static_cast<std::uint32_t>(kKeepAliveSize));
      start_ += kKeepAliveSize;
      continue;
    }
    if (have < 8) break;
    const std::uint32_t length = FramerLoadU32(head + 4);
    if (length < kPacketHeaderSize || length > buffer_.size()) {
      on(TkvFrameKind::BadLength, std::span<std::byte>(), length);
      return false;
    }
    if (have < length) break;
    on(TkvFrameKind::Packet, std::span<std::byte>(head, length), length);
    start_ += length;
  }
  Compact();
  return true;
}

template <class On>
bool TkvStreamFramer::Feed(std::span<const std::byte> bytes, On&& on) {
  while (!bytes.empty()) {
    std::span<std::byte> room = Room();
    const std::size_t n = room.size() < bytes.size() ? room.size() : bytes.size();
    for (std::size_t i = 0; i < n; ++i) room[i] = bytes[i];
    Commit(n);
    bytes = bytes.subspan(n);
    if (!Drain(on)) return false;
  }
  return true;
}

}  // namespace tabulon
