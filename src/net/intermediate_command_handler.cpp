/*
 * Routes client requests to operations on a server engine and manages the link to that engine
 * while requests run on several threads. Dispatch finds the operation by message number, holds a
 * Use of engine_ and passes the operation a TkvCommandCall, whose logging and reply helpers stand
 * at the end. engine_ and served_ are two views of one engine, so SetServerEngine, ComponentNotice
 * and the destructor change them in a matching order.
 */
#include "net/intermediate_command_handler.h"

#include <array>

#include "base/exceptions.h"
#include "base/format.h"
#include "engine/api/engine_types.h"
#include "net/command_operations.h"

namespace tabulon {

TkvIntermediateCommandHandler::TkvIntermediateCommandHandler(os::TkvClock* clock)
    : clock_(clock != nullptr ? *clock : os::TkvClock::Default()) {}

TkvIntermediateCommandHandler::~TkvIntermediateCommandHandler() {
  NotifyGoingAway();
  // Exchange returns once the requests using the old engine have ended, so the engine is detached
  // only after their last call through the link.
  TkvIntermediateServerEngine* engine = engine_.Exchange(nullptr);
  served_.store(nullptr, std::memory_order_release);
  if (engine != nullptr) {
    engine->DetachCommandHandler(*this);
    engine->UnregisterDependent(*this);
  }
}

TkvIntermediateServerEngine* TkvIntermediateCommandHandler::ServerEngine() const { return engine_.Peek(); }

void TkvIntermediateCommandHandler::SetServerEngine(TkvIntermediateServerEngine* engine) {
  CheckInactive();
  // Setting the same engine again must not detach and attach it a second time.
  if (engine_.Peek() == engine) return;
  // Null both for a null engine and for an engine without a TkvServedEngine side; either way
  // served_ is cleared below.
  TkvServedEngine* served = dynamic_cast<TkvServedEngine*>(engine);
  // A new served side is published before the link, and a null one only after the old link has
  // drained. Otherwise a request holding an engine that has a served side could find served_ empty
  // and treat a secure engine as an open one.
  if (served != nullptr) served_.store(served, std::memory_order_release);
  TkvIntermediateServerEngine* old = engine_.Exchange(engine);
  if (served == nullptr) served_.store(nullptr, std::memory_order_release);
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
  TkvIntermediateServerEngine* engine = engine_.Peek();
  // The notice may come from another component; only the departure of the linked engine breaks the
  // link.
  if (engine == nullptr || static_cast<TkvComponent*>(engine) != &sender) return;
  // Waits for the requests that use the engine.
  engine_.Exchange(nullptr);
  served_.store(nullptr, std::memory_order_release);
  engine->DetachCommandHandler(*this);
  sender.UnregisterDependent(*this);
  // Nothing is served without the engine: the transports go down with the
  // handler. (Stopped is not a target a command handler takes.)
  try {
    Shutdown();
  } catch (...) {
    // The failure is logged and goes no further, since the sender of the notice is in the middle
    // of going away.
    WriteErrorFormattedLine("Command handler shutdown failure: %s", {CurrentExceptionText()});
  }
}

bool TkvIntermediateCommandHandler::EngineIsSecure() const {
  TkvServedEngine* served = served_.load(std::memory_order_acquire);
  return served != nullptr && served->IsSecure();
}

bool TkvIntermediateCommandHandler::EngineIsReadOnly() const {
  // An engine without a served side is still asked through its own IsReadOnly, unlike in
  // EngineIsSecure, where a missing served side means false.
  if (TkvServedEngine* served = served_.load(std::memory_order_acquire)) return served->IsReadOnly();
  TkvIntermediateServerEngine* engine = engine_.Peek();
  return engine != nullptr && engine->IsReadOnly();
}

void TkvIntermediateCommandHandler::Dispatch(TkvRequestRecord& record) {
  const TkvCommandOperation operation = CommandTable().Find(record.messageNumber);
  // Tested before the engine link, so an unknown number is reported as unknown even when no engine
  // is set.
  if (operation == nullptr) {
    UnknownMessage(record);
    return;
  }
  // Held until the operation has returned. An operation must therefore not change this link on its
  // own thread: Exchange would wait for the very Use held here.
  const TkvGuardedLink<TkvIntermediateServerEngine>::Use engine(engine_);
  if (!engine) {
    TkvBaseTransport::Reply(record.messageNumber, kNotStartedResult);
    return;
  }
  // Whether to log is settled once per request, so switching the log during an operation does not
  // leave half an entry.
  TkvCommandCall call{*this, record, *engine.get(), TkvCaller::Client(record.boundClientId),
                      EventLogEnabled() && EventLog() != nullptr};
  operation(call);
}

bool TkvIntermediateCommandHandler::MayRunManagerCommand(const TkvRequestRecord& record, std::string& why) const {
  if (!TkvBaseCommandHandler::MayRunManagerCommand(record, why)) return false;
  // Keeps the engine in place while served_ is read and asked below, since clearing served_ waits
  // for this Use.
  const TkvGuardedLink<TkvIntermediateServerEngine>::Use engine(engine_);
  TkvServedEngine* served = served_.load(std::memory_order_acquire);
  std::uint8_t rights = 0;
  if (!engine || served == nullptr || !served->ClientRights(record.boundClientId, rights)) {
    why = "the client is not attached";
    return false;
  }
  // The Admin right counts only on a secure engine; on an open one it is enough that ClientRights
  // knows the client.
  if (served->IsSecure() && (rights & user_rights::Admin) == 0) {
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
  // Cleared before any test, so a refused attach hands back no client id and no hash.
  answer.clientId = 0;
  answer.secure = false;
  answer.passwordHash = 0;
  std::int32_t result = 0;
  {
    // The enclosing braces end this Use before the outcome is logged, so writing the log does not
    // hold up a change of engine.
    const TkvGuardedLink<TkvIntermediateServerEngine>::Use engine(engine_);
    if (!engine) {
      result = kNotStartedResult;
    } else if (kServerVersion / 100 != request.clientVersion / 100) {
      result = kIncompatibleVersionResult;
    } else {
      std::uint32_t clientId = 0;
      std::uint32_t hash = 0;
      result = engine->ClientAddWithVersion(request.clientName, request.userName, request.timeoutMs,
                                            request.clientVersion, clientId, hash);
      if (result == 0) {
        answer.clientId = clientId;
        answer.passwordHash = hash;
        answer.secure = EngineIsSecure();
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
    // Written after a success as well, with the code 0.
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
    const TkvGuardedLink<TkvIntermediateServerEngine>::Use engine(engine_);
    result = !engine ? kNotStartedResult : engine->ClientRemove(TkvCaller::Client(clientId), clientId);
  }
  if (logging) WriteFormattedLine("*ERROR*  %x", {result});
}

bool TkvIntermediateCommandHandler::TransportFigures(std::uint32_t index, TkvTransportFigures& figures) const {
  // figures is filled only if WithTransport runs the callback, and its answer is passed straight
  // on.
  return WithTransport(index, [&](const TkvBaseTransport& transport) {
    figures.name = transport.TransportName();
    figures.stateText = std::string(ComponentStateText(transport.State()));
    figures.address = transport.NetworkAddress();
    figures.clientCount = transport.ConnectionCount();
    figures.messageCount = transport.MsgCount();
  });
}

// ---- the operations' shared steps -------------------------------------------

std::vector<std::byte>& ReplyBuffer() {
  // One buffer per thread, kept between requests so that its capacity is reused. It still holds
  // what its last user left, and nested users on one thread would share it.
  thread_local std::vector<std::byte> buffer;
  return buffer;
}

namespace {

// The catalogue's tag of the operation a message reaches, else the
// message's name; looked up once per number instead of on every request.
std::string_view LookUpLogTag(std::uint32_t number) {
  if (const TkvOperationInfo* info = OperationOfMessage(number)) {
    // An operation can be reached by a second message with its own tag. If that tag is empty, the
    // main tag serves both numbers.
    if (info->alternateMessage && MessageNumber(*info->alternateMessage) == number && !info->alternateLogTag.empty()) {
      return info->alternateLogTag;
    }
    return info->logTag;
  }
  return MessageName(number);
}

}  // namespace

std::string_view LogTagOf(TkvMessage message) {
  // Filled on the first call; C++ makes other threads wait until that is done. The entries are
  // views, so the texts behind them must last as long as the program.
  static const std::array<std::string_view, TkvCommandTable::kSize> tags = [] {
    std::array<std::string_view, TkvCommandTable::kSize> t{};
    for (std::uint32_t number = 0; number < t.size(); ++number) t[number] = LookUpLogTag(number);
    return t;
  }();
  const std::uint32_t number = MessageNumber(message);
  // A number past the table's end is looked up each time instead of being read out of bounds.
  return number < tags.size() ? tags[number] : LookUpLogTag(number);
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
  // The outer result is fixed at 0, so a part that failed has to say so in its own sub-message.
  // The reply goes out under kCombinedMessage, which the client's ReceiveReplyPacket accepts in
  // place of the request's number.
  TkvBaseTransport::Reply(kCombinedMessage, 0, subMessages);
}

const TkvCommandTable& CommandTable() {
  // Built once on first use and constant from then on, which lets Dispatch read it on many threads
  // without a lock.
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
