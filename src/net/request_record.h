// TkvRequestRecord: a fully assembled request as the command handler
// receives it. The transport's assembler makes it, the thread pool carries
// it to a worker, and whoever runs it owns it (std::unique_ptr) and frees it
// when done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "os/clock.h"

namespace tabulon {

class TkvBaseConnection;

struct TkvRequestRecord {
  // Longest time-out a deadline holds: the 32-bit tick compares wrap-safe
  // only for times under 2^31 ms, so longer ones are cut to that.
  static constexpr std::uint32_t kMaxTimeoutMs = 0x7FFF'FFFFu;

  std::uint32_t messageNumber = 0;
  std::uint32_t clientId = 0;      // from the header
  std::uint32_t requestId = 0;     // echoed in the reply
  std::uint32_t receivedTick = 0;  // 32-bit tick when the first packet arrived
  std::uint32_t timeoutMs = 0;     // the header's time-out, 0 = none
  std::uint32_t deadlineTick = 0;  // receivedTick + timeoutMs (wraps)
  std::int32_t result = 0;         // 0 for requests
  std::vector<std::byte> data;     // the whole message data

  // The connection that received the request and the client bound to it
  // when the request arrived: the engine is called for that client and the
  // reply goes to that connection, whatever the body says.
  std::shared_ptr<TkvBaseConnection> connection;
  std::uint32_t boundClientId = 0;

  std::uint32_t DataLength() const { return static_cast<std::uint32_t>(data.size()); }
  std::span<const std::byte> Data() const { return data; }

  // Sets the received tick and the deadline from the header's time-out.
  void Stamp(std::uint32_t nowTick, std::uint32_t headerTimeoutMs) {
    receivedTick = nowTick;
    timeoutMs = headerTimeoutMs < kMaxTimeoutMs ? headerTimeoutMs : kMaxTimeoutMs;
    deadlineTick = receivedTick + timeoutMs;
  }
  bool HasDeadline() const { return timeoutMs != 0; }
  // Whether the deadline has passed at nowTick (never without one).
  bool DeadlinePassed(std::uint32_t nowTick) const {
    return HasDeadline() && os::TickReached(nowTick, deadlineTick);
  }
  // Milliseconds left at nowTick: 0 once passed; UINT32_MAX without a
  // deadline.
  std::uint32_t RemainingMs(std::uint32_t nowTick) const {
    if (!HasDeadline()) return 0xFFFF'FFFFu;
    if (DeadlinePassed(nowTick)) return 0;
    return deadlineTick - nowTick;
  }
};

using TkvRequestPtr = std::unique_ptr<TkvRequestRecord>;

}  // namespace tabulon
