// TkvIntermediateCommandHandler: the command handler that calls a server
// engine. It holds one operation per message of the catalogue in a table
// indexed by message number; each operation
//   1. decodes its request (bad input answers 9986 without data),
//   2. logs its name and parameters while logging is on,
//   3. calls the engine with TkvCaller::Client of the client bound to the
//      receiving connection (never an identifier from the body),
//   4. logs the outputs and "*ERROR*  %x",
//   5. replies through the thread's transport: the reply data only on
//      success, or a combined reply (255) for the operations that have one.
// It also answers the transports' attach and detach events, and reports
// its transports' figures to the engine for the statistics messages.
//
// The engine link: setting ServerEngine checks the handler is inactive,
// moves the attachment from the old engine to the new one, and registers
// for the engine's going-away notice, on which the handler drops the link
// (waiting for the requests using it) and walks itself to Inactive.
// Requests that find no engine answer 15459.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <atomic>

#include "engine/api/intermediate_server_engine.h"
#include "engine/api/served_engine.h"
#include "net/base_command_handler.h"
#include "net/base_transport.h"
#include "net/data_message_queue.h"
#include "net/guarded_link.h"
#include "os/clock.h"

namespace tabulon {

class TkvIntermediateCommandHandler : public TkvBaseCommandHandler, public TkvEngineCommandHandler {
 public:
  static constexpr std::int32_t kBadRequestResult = 9986;
  static constexpr std::int32_t kNotStartedResult = 15459;
  static constexpr std::int32_t kIncompatibleVersionResult = 12039;
  static constexpr std::int32_t kObjectNotFoundResult = 8712;
  static constexpr std::int32_t kBookmarkMismatchResult = 10021;

  // clock gives "GetServerDateTime" (null: the system clock); it must
  // outlive the handler.
  explicit TkvIntermediateCommandHandler(os::TkvClock* clock = nullptr);
  ~TkvIntermediateCommandHandler() override;

  // The engine whose operations run. Set while the handler is inactive
  // (component error 1285 otherwise).
  TkvIntermediateServerEngine* ServerEngine() const;
  void SetServerEngine(TkvIntermediateServerEngine* engine);

  // The largest reply; "RecordGetBatch" counts and "ReadBLOB" lengths are
  // cut so that a reply fits. Default: max_message_bytes' default; never
  // below 64. Set before requests arrive.
  void SetMaxMessageBytes(std::size_t bytes) { maxMessageBytes_ = bytes < 64 ? 64 : bytes; }
  std::size_t MaxMessageBytes() const { return maxMessageBytes_; }

  // The attach event (message 15): the version gate, the engine's
  // ClientAdd, the secure flag and the server version; logged as
  // "AddClientEvent" without the password hash.
  void AttachEvent(TkvBaseTransport& listener, const TkvAttachRequest& request, TkvAttachAnswer& answer);
  // The detach event (message 2, or a client gone): the engine's
  // ClientRemove; logged as "RemoveClientEvent".
  void DetachEvent(TkvBaseTransport& listener, std::uint32_t clientId, std::int32_t& result);

  // TkvEngineCommandHandler.
  TkvStateComponent& HandlerComponent() override { return *this; }
  std::uint32_t TransportCount() const override { return TkvBaseCommandHandler::TransportCount(); }
  bool TransportFigures(std::uint32_t index, TkvTransportFigures& figures) const override;

 protected:
  void Dispatch(TkvRequestRecord& record) override;
  bool MayRunManagerCommand(const TkvRequestRecord& record, std::string& why) const override;
  void ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) override;

 public:
  // The served engine's facts for the operations (command_operations.h);
  // an engine that does not offer them is served as an open server.
  bool EngineIsSecure() const;
  bool EngineIsReadOnly() const;
  os::TkvClock& Clock() const { return clock_; }

 private:
  os::TkvClock& clock_;
  std::size_t maxMessageBytes_ = TkvAssemblyLimits::kDefaultMaxMessageBytes;
  // The engine link: operations hold a use of it, changing it waits for
  // them. served_ is the same engine's TkvServedEngine side (or null), set
  // before the link and cleared after it.
  mutable TkvGuardedLink<TkvIntermediateServerEngine> engine_;
  std::atomic<TkvServedEngine*> served_{nullptr};
};

}  // namespace tabulon
