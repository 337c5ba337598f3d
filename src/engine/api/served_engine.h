// TkvServedEngine: what the command handler asks of the engine it serves
// beyond the operations of TkvBaseServerEngine. The local engine implements
// it; an engine that does not is served as an open server (not secure, no
// client has rights).
#pragma once

#include <cstdint>

namespace tabulon {

class TkvServedEngine {
 public:
  virtual ~TkvServedEngine() = default;

  // Whether logins and rights are checked (general setting IsSecure).
  virtual bool IsSecure() const = 0;
  // Whether the server changes nothing ("ServerIsReadOnly").
  virtual bool IsReadOnly() const = 0;
  // The rights bits (user_rights in engine_types.h) of a live client;
  // false when no live client has the identifier. Safe from any thread.
  virtual bool ClientRights(std::uint32_t clientId, std::uint8_t& rights) const = 0;
};

}  // namespace tabulon
