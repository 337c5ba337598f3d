// TkvIntermediateServerEngine: a server engine that knows the command
// handlers attached to it. Its walk carries them along: before each step
// every attached handler, last attached first, is set to the step's state
// (and walks its transports), then the monitors follow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/read_write_portal.h"
#include "engine/api/base_server_engine.h"

namespace tabulon {

// The figures of one transport that the statistics answer.
struct TkvTransportFigures {
  std::string name;       // up to 31 characters are answered
  std::string stateText;  // up to 255
  std::string address;    // up to 63
  std::uint32_t clientCount = 0;
  std::uint32_t messageCount = 0;
};

// What the engine asks of a command handler attached to it. The handler
// attaches itself when its ServerEngine is set and detaches before it goes
// away; it learns that the engine goes away through the engine's going-away
// notice (it registers as a dependent of the engine component).
class TkvEngineCommandHandler {
 public:
  virtual ~TkvEngineCommandHandler() = default;
  // The handler's state component, walked together with the engine.
  virtual TkvStateComponent& HandlerComponent() = 0;
  // Number of its transports. Safe from any thread.
  virtual std::uint32_t TransportCount() const = 0;
  // The figures of the transport at index; false when there is none. Safe
  // from any thread.
  virtual bool TransportFigures(std::uint32_t index, TkvTransportFigures& figures) const = 0;
};

class TkvIntermediateServerEngine : public TkvBaseServerEngine {
 public:
  TkvIntermediateServerEngine() = default;
  ~TkvIntermediateServerEngine() override;

  // Attaching twice keeps one entry; detaching an unknown handler does
  // nothing. Not while the engine walks (the walk holds the list's read
  // lock).
  void AttachCommandHandler(TkvEngineCommandHandler& handler);
  void DetachCommandHandler(TkvEngineCommandHandler& handler);
  std::uint32_t CommandHandlerCount() const;

 protected:
  // Runs fn(handler, index) for the handler at index under the list's read
  // lock; false when there is none.
  template <class Fn>
  bool WithCommandHandler(std::uint32_t index, Fn&& fn) const {
    TkvPortalReadLock lock(handlersPortal_);
    if (index >= handlers_.size()) return false;
    fn(*handlers_[index]);
    return true;
  }

  void BeforeStep(TkvComponentState step, TkvComponentState target) override;

 private:
  mutable TkvReadWritePortal handlersPortal_;
  std::vector<TkvEngineCommandHandler*> handlers_;
};

}  // namespace tabulon
