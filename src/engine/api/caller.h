// TkvCaller: who is asking the engine. Every operation that addresses an
// engine object takes one, and an identifier is resolved only among the
// objects of the caller's own client.
#pragma once

#include <cstdint>

namespace tabulon {

class TkvCaller {
 public:
  // A caller bound to one client. For the network that is the client bound
  // to the connection when it attached, never an identifier read from a
  // message body.
  static constexpr TkvCaller Client(std::uint32_t clientId) { return TkvCaller(clientId, false); }
  // The engine's own work inside the process (configuration client, rebuild
  // threads, SQL execution, garbage collection): may address the objects of
  // any client. clientId names the client it works for, 0 when none.
  static constexpr TkvCaller Internal(std::uint32_t clientId = 0) { return TkvCaller(clientId, true); }

  constexpr std::uint32_t ClientId() const { return clientId_; }
  constexpr bool IsInternal() const { return internal_; }

  // Whether this caller may address an object of the client ownerClientId.
  constexpr bool MayUse(std::uint32_t ownerClientId) const {
    return internal_ || (ownerClientId != 0 && ownerClientId == clientId_);
  }

 private:
  constexpr TkvCaller(std::uint32_t clientId, bool internal) : clientId_(clientId), internal_(internal) {}

  std::uint32_t clientId_;
  bool internal_;
};

}  // namespace tabulon
