// A command handler with fixed transports, for tests that attach one to a
// server engine: it walks with the engine through its state component and
// answers the transport figures it was given.
#pragma once

#include <cstdint>
#include <vector>

#include "base/state_component.h"
#include "engine/api/intermediate_server_engine.h"

namespace tabulon::test {

class FixedCommandHandler : public TkvEngineCommandHandler {
 public:
  TkvStateComponent& HandlerComponent() override { return component; }
  std::uint32_t TransportCount() const override { return static_cast<std::uint32_t>(transports.size()); }
  bool TransportFigures(std::uint32_t index, TkvTransportFigures& figures) const override {
    if (index >= transports.size()) return false;
    figures = transports[index];
    return true;
  }

  TkvStateComponent component;
  std::vector<TkvTransportFigures> transports;
};

}  // namespace tabulon::test
