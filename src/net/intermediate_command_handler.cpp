#include "net/intermediate_command_handler.h"

#include "base/exceptions.h"
#include "base/format.h"
#include "engine/api/engine_types.h"
#include "net/command_operations.h"

namespace tabulon {

TkvIntermediateCommandHandler::TkvIntermediateCommandHandler(os::TkvClock* clock)
    : clock_(clock != nullptr ? *clock : os::TkvClock::Default()) {}

TkvIntermediateCommandHandler::~TkvIntermediateCommandHandler() {
  NotifyGoingAway();
  TkvIntermediateServerEngine* engine = nullptr;
  {
    TkvPortalWriteLock lock(enginePortal_);
    engine = engine_;
    engine_ = nullptr;
    served_ = nullptr;
  }
  if (engine != nullptr) {
    engine->DetachCommandHandler(*this);
    engine->UnregisterDependent(*this);
  }
}

TkvIntermediateServerEngine* TkvIntermediateCommandHandler::ServerEngine() const {
  TkvPortalReadLock lock(enginePortal_);
  return engine_;
}

void TkvIntermediateCommandHandler::SetServerEngine(TkvIntermediateServerEngine* engine) {
  CheckInactive();
  TkvIntermediateServerEngine* old = nullptr;
  {
    TkvPortalWriteLock lock(enginePortal_);
    if (engine_ == engine) return;
    old = engine_;
    engine_ = engine;
    served_ = dynamic_cast<TkvServedEngine*>(engine);
  }
  if (old != nullptr) {
    old->DetachCommandHandler(*this);
    old->UnregisterDependent(*this);
  }
  if (engine != nullptr) {
    engine->RegisterDependent(*this);
    engine->AttachCommandHandler(*this);
  }
}

void TkvIntermediateCommandHandler::ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) {
  TkvBaseCommandHandler::ComponentNotice(sender, notice);
  if (notice.kind != TkvNoticeKind::GoingAway) return;
  TkvIntermediateServerEngine* engine = nullptr;
  {
    // Waits for the requests that use the engine.
    TkvPortalWriteLock lock(enginePortal_);
    if (engine_ == nullptr || static_cast<TkvComponent*>(engine_) != &sender) return;
    engine = engine_;
    engine_ = nullptr;
    served_ = nullptr;
  }
  engine->DetachCommandHandler(*this);
  sender.UnregisterDependent(*this);
  // Nothing is served without the engine: the transports go down with the
  // handler. (Stopped is not a target a command handler takes.)
  try {
    Shutdown();
  } catch (...) {
    WriteErrorFormattedLine("Command handler shutdown failure: %s", {CurrentExceptionText()});
  }
}

bool TkvIntermediateCommandHandler::EngineIsSecure() const { return served_ != nullptr && served_->IsSecure(); }

bool TkvIntermediateCommandHandler::EngineIsReadOnly() const {
  if (served_ != nullptr) return served_->IsReadOnly();
  return engine_ != nullptr && engine_->IsReadOnly();
}

void TkvIntermediateCommandHandler::Dispatch(TkvRequestRecord& record) {
  const TkvCommandOperation operation = CommandTable().Find(record.messageNumber);
  if (operation == nullptr) {
    UnknownMessage(record);
    return;
  }
  TkvPortalReadLock lock(enginePortal_);
  if (engine_ == nullptr) {
    TkvBaseTransport::Reply(record.messageNumber, kNotStartedResult);
    return;
  }
  TkvCommandCall call{*this, record, *engine_, TkvCaller::Client(record.boundClientId),
                      EventLogEnabled() && EventLog() != nullptr};
  operation(call);
}

bool TkvIntermediateCommandHandler::MayRunManagerCommand(const TkvRequestRecord& record, std::string& why) const {
  if (!TkvBaseCommandHandler::MayRunManagerCommand(record, why)) return false;
  TkvPortalReadLock lock(enginePortal_);
  std::uint8_t rights = 0;
  if (served_ == nullptr || !served_->ClientRights(record.boundClientId, rights)) {
    why = "the client is not attached";
    return false;
  }
  if (served_->IsSecure() && (rights & user_rights::Admin) == 0) {
    why = "the client has no Admin right";
    return false;
  }
  return true;
}

void TkvIntermediateCommandHandler::AttachEvent(TkvBaseTransport&, const TkvAttachRequest& request,
                                                TkvAttachAnswer& answer) {
  const bool logging = EventLogEnabled();
  if (logging) {
    const std::vector<std::string> lines = {"AddClientEvent", FormatText("  UserID   [%s]", {request.userName}),
                                            FormatText("  timeout  [%d]", {request.timeoutMs}),
                                            FormatText("  clientVersion  [%d]", {request.clientVersion})};
    WriteLines(lines);
  }
  answer.clientId = 0;
  answer.secure = false;
  answer.passwordHash = 0;
  std::int32_t result = 0;
  {
    TkvPortalReadLock lock(enginePortal_);
    if (engine_ == nullptr) {
      result = kNotStartedResult;
    } else if (kServerVersion / 100 != request.clientVersion / 100) {
      result = kIncompatibleVersionResult;
    } else {
      std::uint32_t clientId = 0;
      std::uint32_t hash = 0;
      result = engine_->ClientAddWithVersion(request.clientName, request.userName, request.timeoutMs,
                                             request.clientVersion, clientId, hash);
      if (result == 0) {
        answer.clientId = clientId;
        answer.passwordHash = hash;
        answer.secure = served_ != nullptr && served_->IsSecure();
      }
    }
  }
  answer.result = result;
  answer.serverVersion = kServerVersion;
  if (logging) {
    std::vector<std::string> lines;
    if (result == 0) {
      lines = {"  Successful", FormatText("  ClientID  %d", {answer.clientId}),
               FormatText("  IsSecure %d", {answer.secure ? 1 : 0})};
    }
    lines.push_back(FormatText("*ERROR*  %x", {result}));
    WriteLines(lines);
  }
}

void TkvIntermediateCommandHandler::DetachEvent(TkvBaseTransport&, std::uint32_t clientId, std::int32_t& result) {
  const bool logging = EventLogEnabled();
  if (logging) {
    const std::vector<std::string> lines = {"RemoveClientEvent", FormatText("  ClientID  %d", {clientId})};
    WriteLines(lines);
  }
  {
    TkvPortalReadLock lock(enginePortal_);
    result = engine_ == nullptr ? kNotStartedResult : engine_->ClientRemove(TkvCaller::Client(clientId), clientId);
  }
  if (logging) WriteFormattedLine("*ERROR*  %x", {result});
}

bool TkvIntermediateCommandHandler::TransportFigures(std::uint32_t index, TkvTransportFigures& figures) const {
  const std::vector<TkvBaseTransport*> transports = Transports();
  if (index >= transports.size()) return false;
  const TkvBaseTransport& transport = *transports[index];
  figures.name = transport.TransportName();
  figures.stateText = std::string(ComponentStateText(transport.State()));
  figures.address = transport.NetworkAddress();
  figures.clientCount = transport.ConnectionCount();
  figures.messageCount = transport.MsgCount();
  return true;
}

// ---- the operations' shared steps -------------------------------------------

std::vector<std::byte>& ReplyBuffer() {
  thread_local std::vector<std::byte> buffer;
  return buffer;
}

std::string_view LogTagOf(TkvMessage message) {
  const std::uint32_t number = MessageNumber(message);
  if (const TkvOperationInfo* info = OperationOfMessage(number)) {
    if (info->alternateMessage && *info->alternateMessage == message && !info->alternateLogTag.empty()) {
      return info->alternateLogTag;
    }
    return info->logTag;
  }
  return MessageName(number);
}

void TkvCommandCall::LogCode(std::int32_t code) {
  if (logging) handler.WriteFormattedLine("*ERROR*  %x", {code});
}

void TkvCommandCall::LogStep(std::string_view label, std::int32_t code) {
  if (!logging) return;
  const std::vector<std::string> lines = {std::string(label) + " (multipart)", FormatText("*ERROR*  %x", {code})};
  handler.WriteLines(lines);
}

void TkvCommandCall::LogBuffer(std::string_view label, std::span<const std::byte> data) {
  if (!logging) return;
  const std::vector<std::string> lines = {
      FormatText("  %s  (%d bytes)", {label, static_cast<unsigned long long>(data.size())})};
  handler.WriteLines(lines);
  handler.WriteBlock("  " + std::string(label), data);
}

void TkvCommandCall::SendBytes(std::int32_t code, std::span<const std::byte> data) {
  TkvBaseTransport::Reply(record.messageNumber, code, data);
}

void TkvCommandCall::SendCombined(std::span<const std::byte> subMessages) {
  TkvBaseTransport::Reply(kCombinedMessage, 0, subMessages);
}

const TkvCommandTable& CommandTable() {
  static const TkvCommandTable table = [] {
    TkvCommandTable t;
    AddConnectionOperations(t);
    AddSessionOperations(t);
    AddDatabaseOperations(t);
    AddTableOperations(t);
    AddRebuildOperations(t);
    AddTransactionOperations(t);
    AddBlobOperations(t);
    AddCursorOperations(t);
    AddRecordOperations(t);
    AddSqlOperations(t);
    AddServerOperations(t);
    return t;
  }();
  return table;
}

}  // namespace tabulon
