/*
 * Carries packets up to the command handler and replies back down. ReceivePacket parses and
 * assembles on the receiving thread, Deliver picks the thread, and RunRequest processes the
 * message under its connection's lock. A thread-local context links RunRequest to the static
 * Reply, so a handler can answer without being given the transport or the connection. Separate
 * locks guard the deferred update copy, the callback slots and the server name; callbacks and
 * state walks run after these are released.
 */
#include "net/base_transport.h"

#include <utility>

#include "base/exceptions.h"
#include "engine/api/operation_catalogue.h"
#include "net/base_command_handler.h"
#include "net/base_connection.h"
#include "net/messages_connection.h"
#include "os/socket_errors.h"

namespace tabulon {

namespace {

// Starts out empty on each thread, so Reply called outside a RunRequest scope finds no transport
// and answers 293.
thread_local TkvTransportContext tCurrent;

// One reusable packet buffer per thread for the replies it sends.
std::vector<std::byte>& PacketBuffer() {
  // Being thread-local it needs no lock, and the capacity it has grown to can serve the next
  // message sent from this thread.
  thread_local std::vector<std::byte> buffer;
  return buffer;
}

}  // namespace

// Scopes nest: each keeps the context it displaced, so an inner scope hands the outer one back
// when it ends. A scope must end on the thread that opened it, because tCurrent is per thread.
TkvTransportContextScope::TkvTransportContextScope(TkvTransportContext context) : saved_(std::move(tCurrent)) {
  tCurrent = std::move(context);
}

TkvTransportContextScope::~TkvTransportContextScope() { tCurrent = std::move(saved_); }

TkvBaseTransport::TkvBaseTransport() : queue_(std::make_unique<TkvDataMessageQueue>()) {}

TkvBaseTransport::~TkvBaseTransport() {
  NotifyGoingAway();
  // Takes this transport off the handler's list and dependents, which would otherwise keep a
  // pointer to a destroyed object.
  SetCommandHandler(nullptr);
}

TkvBaseCommandHandler* TkvBaseTransport::CommandHandler() const { return handler_.Peek(); }

void TkvBaseTransport::SetCommandHandler(TkvBaseCommandHandler* handler) {
  if (handler_.Peek() == handler) return;
  // The link is switched before the old handler is told, so a request that starts during the
  // unlinking below already goes to the new handler.
  TkvBaseCommandHandler* old = handler_.Exchange(handler);
  if (old != nullptr) {
    old->RemoveTransport(*this);
    old->UnregisterDependent(*this);
  }
  if (handler != nullptr) {
    handler->RegisterDependent(*this);
    handler->AddTransport(*this);
  }
}

void TkvBaseTransport::ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) {
  TkvStateComponent::ComponentNotice(sender, notice);
  if (notice.kind != TkvNoticeKind::GoingAway) return;
  TkvBaseCommandHandler* handler = handler_.Peek();
  // Notices can come from other components too, so the sender is compared with the linked handler.
  // The cast brings both pointers to the same base type, as the address of a base part can differ
  // from that of the whole object.
  if (handler == nullptr || static_cast<TkvComponent*>(handler) != &sender) return;
  handler_.Exchange(nullptr);
  sender.UnregisterDependent(*this);
}

// Returns a copy, so callers run the callback with slotsMutex_ free and the callback may itself
// change the slots. A callback replaced meanwhile can therefore still finish a call already begun.
TkvAddClientHandler TkvBaseTransport::OnAddClient() const {
  std::lock_guard lock(slotsMutex_);
  return onAddClient_;
}

void TkvBaseTransport::SetOnAddClient(TkvAddClientHandler handler) {
  std::lock_guard lock(slotsMutex_);
  onAddClient_ = std::move(handler);
}

TkvRemoveClientHandler TkvBaseTransport::OnRemoveClient() const {
  std::lock_guard lock(slotsMutex_);
  return onRemoveClient_;
}

void TkvBaseTransport::SetOnRemoveClient(TkvRemoveClientHandler handler) {
  std::lock_guard lock(slotsMutex_);
  onRemoveClient_ = std::move(handler);
}

// The lock covers just the choice between the saved copy and the live value. ApplyEnabled may walk
// the state, and runs unlocked so that setters on other threads do not wait for the walk.
void TkvBaseTransport::SetEnabled(bool value) {
  {
    std::lock_guard lock(updateMutex_);
    if (updateCount_ > 0) {
      saved_.enabled = value;
      return;
    }
  }
  ApplyEnabled(value);
}

void TkvBaseTransport::ApplyEnabled(bool value) {
  // Stored before the walk, so code that reads Enabled() during it already sees false. Setting
  // true changes the flag and starts nothing.
  enabled_.store(value, std::memory_order_release);
  if (!value && State() != TkvComponentState::Inactive) SetState(TkvComponentState::Inactive);
}

void TkvBaseTransport::SetEventLogOptions(TkvTransportLogOptions options) {
  std::lock_guard lock(updateMutex_);
  if (updateCount_ > 0) {
    saved_.logOptions = options;
    return;
  }
  logOptions_.store(options, std::memory_order_release);
}

void TkvBaseTransport::SetTransportLogEnabled(bool value) {
  std::lock_guard lock(updateMutex_);
  if (updateCount_ > 0) {
    saved_.logEnabled = value;
    return;
  }
  SetEventLogEnabled(value);
}

void TkvBaseTransport::SetMode(TkvTransportMode mode) {
  {
    std::lock_guard lock(updateMutex_);
    if (updateCount_ > 0) {
      saved_.mode = mode;
      return;
    }
  }
  ApplyMode(mode);
}

void TkvBaseTransport::ApplyMode(TkvTransportMode mode) {
  // An unchanged mode returns before the inactive check, so setting kvtmListen again on a running
  // listener does not raise.
  if (mode == Mode()) return;
  CheckInactive();
  mode_.store(mode, std::memory_order_release);
}

void TkvBaseTransport::SetRespondToBroadcasts(bool value) {
  {
    std::lock_guard lock(updateMutex_);
    if (updateCount_ > 0) {
      saved_.broadcasts = value;
      return;
    }
  }
  // The exchange returns the previous value, so the hook runs on a real change: false to true
  // calls it, true to true does not. Of two threads setting the same new value, one sees the
  // change.
  if (broadcasts_.exchange(value, std::memory_order_acq_rel) != value) BroadcastsChanged();
}

std::string TkvBaseTransport::ServerName() const {
  std::lock_guard lock(nameMutex_);
  return serverName_;
}

void TkvBaseTransport::SetServerName(const std::string& name) {
  // Cut before it is saved or compared, so the comparison in ApplyServerName works on the stored
  // form. A 70-character name is kept as its first 63 characters, and setting the same 70 again
  // counts as no change.
  const std::string cut = name.substr(0, kMaxServerName);
  {
    std::lock_guard lock(updateMutex_);
    if (updateCount_ > 0) {
      saved_.serverName = cut;
      return;
    }
  }
  ApplyServerName(cut);
}

void TkvBaseTransport::ApplyServerName(const std::string& name) {
  if (name == ServerName()) return;
  CheckInactive();
  ReplaceServerName(name);
}

void TkvBaseTransport::ReplaceServerName(const std::string& name) {
  std::lock_guard lock(nameMutex_);
  serverName_ = name.substr(0, kMaxServerName);
}

TkvConnectionLostHandler TkvBaseTransport::OnConnectionLost() const {
  std::lock_guard lock(slotsMutex_);
  return onConnectionLost_;
}

void TkvBaseTransport::SetOnConnectionLost(TkvConnectionLostHandler handler) {
  std::lock_guard lock(slotsMutex_);
  onConnectionLost_ = std::move(handler);
}

void TkvBaseTransport::SetTransportStateChange(TkvStateChangeEvent handler) {
  std::lock_guard lock(updateMutex_);
  if (updateCount_ > 0) {
    saved_.stateChange = std::move(handler);
    return;
  }
  SetOnStateChange(std::move(handler));
}

void TkvBaseTransport::BeginUpdate() {
  std::lock_guard lock(updateMutex_);
  // The outermost call sees 0 and takes the snapshot. A nested call sees 1 or more and leaves the
  // copy alone, or it would overwrite values already set in this update.
  if (updateCount_++ > 0) return;
  saved_.handler = CommandHandler();
  saved_.state = State();
  saved_.enabled = Enabled();
  saved_.logEnabled = EventLogEnabled();
  saved_.logOptions = EventLogOptions();
  saved_.mode = Mode();
  saved_.stateChange = OnStateChange();
  saved_.broadcasts = RespondToBroadcasts();
  saved_.serverName = ServerName();
}

void TkvBaseTransport::EndUpdate() {
  Saved saved;
  {
    std::lock_guard lock(updateMutex_);
    // An EndUpdate without an open update, such as one that follows CancelUpdate, does nothing.
    if (updateCount_ == 0) return;
    if (--updateCount_ > 0) return;
    // The copy is moved out and the count is already 0 before anything is applied, so the work
    // below runs without updateMutex_ and setters called from it act directly. If a step throws,
    // the steps before it stay applied and the rest are lost.
    saved = std::move(saved_);
    saved_ = Saved{};
  }
  SetCommandHandler(saved.handler);
  SetState(saved.state);
  // Comes before mode and server name, which raise on a change unless the transport is Inactive: a
  // saved Enabled of false brings it there first.
  ApplyEnabled(saved.enabled);
  SetEventLogEnabled(saved.logEnabled);
  logOptions_.store(saved.logOptions, std::memory_order_release);
  ApplyMode(saved.mode);
  SetOnStateChange(std::move(saved.stateChange));
  if (broadcasts_.exchange(saved.broadcasts, std::memory_order_acq_rel) != saved.broadcasts) BroadcastsChanged();
  ApplyServerName(saved.serverName);
}

void TkvBaseTransport::CancelUpdate() {
  std::lock_guard lock(updateMutex_);
  // Closes all nested levels at once: with three updates open the count goes from 3 to 0, and
  // their remaining EndUpdate calls find nothing to end.
  updateCount_ = 0;
  saved_ = Saved{};
}

int TkvBaseTransport::UpdateCount() const {
  std::lock_guard lock(updateMutex_);
  return updateCount_;
}

void TkvBaseTransport::CheckSendMode() const {
  // The mode is tested first, so a listening transport that is also not Started raises 1288, not
  // 1286.
  if (Listening()) RaiseComponentError(1288);
  CheckStarted();
}

std::int32_t TkvBaseTransport::EstablishConnection(std::string_view, std::uint32_t, std::int32_t, std::uint32_t,
                                                   TkvEstablishAnswer& answer) {
  // Runs before the answer is cleared, so a raised error leaves the caller's answer as it was.
  CheckSendMode();
  answer = TkvEstablishAnswer{};
  return kNotSupportedResult;
}

std::int32_t TkvBaseTransport::Request(std::uint32_t, std::uint32_t messageNumber, std::span<const std::byte>,
                                       std::int32_t, TkvSendReply& reply) {
  CheckSendMode();
  reply = TkvSendReply{messageNumber, kNotSupportedResult, {}};
  return kNotSupportedResult;
}

std::int32_t TkvBaseTransport::Post(std::uint32_t, std::uint32_t, std::span<const std::byte>, std::int32_t) {
  CheckSendMode();
  return kNotSupportedResult;
}

std::int32_t TkvBaseTransport::PostAndWait(std::uint32_t, std::uint32_t, std::span<const std::byte>, std::int32_t) {
  CheckSendMode();
  return kNotSupportedResult;
}

void TkvBaseTransport::EndConnection(std::uint32_t) {}

void TkvBaseTransport::LogRequestPacket(std::string_view kind, const TkvPacketHeader& header,
                                        std::span<const std::byte> data) const {
  if (!LogsRequests()) return;
  WriteFormattedLine("%s: %d, Clnt %d, Msg %d, Len %d, Tmout %d",
                     {kind, header.requestId, header.clientId, header.messageNumber,
                      static_cast<unsigned long long>(data.size()), header.timeoutMs});
  WriteBlock("Data", data);
}

void TkvBaseTransport::SetAssemblyLimits(TkvAssemblyLimits limits) {
  CheckInactive();
  // Destroys the old queue with its unfinished messages, and ends references got from
  // MessageQueue() or AssemblyLimits(). The inactive check keeps this from happening under a
  // running ReceivePacket.
  queue_ = std::make_unique<TkvDataMessageQueue>(limits);
}

// The new queue is built from the old one's limits before the assignment destroys the old one.
void TkvBaseTransport::NewMessageQueue() { queue_ = std::make_unique<TkvDataMessageQueue>(queue_->Limits()); }

std::string TkvBaseTransport::TransportName() const { return "Transport"; }
std::string TkvBaseTransport::NetworkAddress() const { return std::string(); }
std::uint32_t TkvBaseTransport::ConnectionCount() const { return 0; }
TkvKeepAliveFigures TkvBaseTransport::KeepAliveFigures() const { return {}; }

bool TkvBaseTransport::AcceptRequestPacket(const std::shared_ptr<TkvBaseConnection>&, const TkvPacketHeader&) {
  return true;
}

void TkvBaseTransport::ReceiveReplyPacket(const std::shared_ptr<TkvBaseConnection>&, const TkvPacketHeader&,
                                          std::span<const std::byte>) {}

const TkvTransportContext& TkvBaseTransport::CurrentContext() { return tCurrent; }

bool TkvBaseTransport::ReceivePacket(const std::shared_ptr<TkvBaseConnection>& connection,
                                     std::span<const std::byte> packet, std::uint32_t nowTick) {
  TkvPacketHeader header;
  std::span<const std::byte> data;
  const std::size_t maxPacket = connection != nullptr ? connection->MaxPacketSize() : kLocalMaxPacket;
  switch (ParsePacket(packet, maxPacket, header, data)) {
    case TkvPacketCheck::KeepAlive:
      return true;
    case TkvPacketCheck::Malformed:
      return false;
    case TkvPacketCheck::Packet:
      break;
  }
  if (header.kind == kPacketKindReply) {
    ReceiveReplyPacket(connection, header, data);
    return true;
  }
  if (header.kind != kPacketKindRequest) {
    WriteErrorFormattedLine("Bad msg type %d, Clnt %d, Msg %d", {header.kind, header.clientId, header.messageNumber});
  }
  // A packet turned away here still answers true, as its framing was sound and the connection can
  // go on. It is neither traced nor added to the queue.
  if (!AcceptRequestPacket(connection, header)) return true;
  LogRequestPacket("Req", header, data);

  TkvRequestPtr record;
  switch (queue_->Add(connection, header, data, nowTick, record)) {
    case TkvAssembly::Complete:
      Deliver(std::move(record));
      break;
    case TkvAssembly::Refused: {
      // Too large for this server, or the connection holds too much
      // unfinished: refused at once, before anything was kept of it.
      TkvPacketHeader reply;
      // Addressed from the packet itself: Reply() reads the thread context, which RunRequest sets
      // up only once a message is complete.
      reply.messageNumber = header.messageNumber;
      reply.clientId = header.clientId;
      reply.requestId = header.requestId;
      reply.result = kBadRequestResult;
      reply.kind = kPacketKindReply;
      if (connection != nullptr) SendMessage(*connection, reply, {});
      break;
    }
    case TkvAssembly::Partial:
    case TkvAssembly::Ignored:
      break;
  }
  return true;
}

void TkvBaseTransport::Deliver(TkvRequestPtr record) {
  // The pool pointer is read once, so the pool tested is the pool used even if SetThreadPool runs
  // in between.
  if (TkvThreadPool* pool = ThreadPool()) {
    pool->ProcessRequest(std::move(record), *this);
  } else {
    RunRequest(std::move(record));
  }
}

void TkvBaseTransport::RunRequest(TkvRequestPtr record) {
  if (record == nullptr) return;
  // A reference of its own, because the record is moved into Process below and may be destroyed
  // there, while the busy scope and the lock still need the connection.
  const std::shared_ptr<TkvBaseConnection> connection = record->connection;
  if (connection == nullptr || connection->Closed()) return;
  // Opened before the lock is taken, so a request waiting its turn already marks the connection
  // busy. Destruction runs in reverse: context, lock, then busy mark.
  const TkvBaseConnection::BusyScope busy(*connection);
  std::lock_guard processing(connection->ProcessingLock());
  TkvTransportContextScope context({this, connection, record->clientId, record->requestId});
  switch (record->messageNumber) {
    case MessageNumber(TkvMessage::Attach):
      ProcessAttach(*record);
      return;
    case MessageNumber(TkvMessage::RemoveClient):
      ProcessDetach(*record);
      return;
    default:
      break;
  }
  msgCount_.fetch_add(1, std::memory_order_relaxed);
  // Held until Process returns. With no handler linked the request ends here without a reply.
  const TkvGuardedLink<TkvBaseCommandHandler>::Use handler(handler_);
  if (handler) handler->Process(std::move(record));
}

void TkvBaseTransport::ProcessAttach(TkvRequestRecord& record) {
  msg::AttachRequest request;
  if (!DecodeMessage(record.Data(), request)) {
    Reply(record.messageNumber, kBadRequestResult);
    return;
  }
  const TkvAttachRequest asked{request.clientName, request.userName, request.timeoutMs, request.clientVersion};
  TkvAttachAnswer answer;
  if (const TkvAddClientHandler handler = OnAddClient()) {
    handler(*this, asked, answer);
  } else {
    // A refused attach still gets a full reply with the keep-alive figures, but no client is bound
    // and the client ID, secure flag and connection code are not filled in.
    answer.result = kNoAttachHandlerResult;
  }
  msg::AttachReply reply;
  reply.serverVersion = answer.serverVersion;
  const TkvKeepAliveFigures figures = KeepAliveFigures();
  reply.lastMessageIntervalMs = figures.lastMessageIntervalMs;
  reply.keepAliveIntervalMs = figures.keepAliveIntervalMs;
  reply.keepAliveRetries = figures.keepAliveRetries;
  if (answer.result == 0) {
    // Bound before the reply goes, so that the client's next request,
    // which may come as soon as it reads the reply, finds its client. A
    // connection that closed meanwhile reports no client gone any more:
    // the client made for it is removed here.
    if (!record.connection->BindClientIfOpen(answer.clientId)) {
      answer.passwordHash = 0;
      if (const TkvRemoveClientHandler handler = OnRemoveClient()) {
        std::int32_t result = 0;
        handler(*this, answer.clientId, result);
      }
      return;
    }
    // Also ahead of the reply, so whatever a derived transport records for the client is in place
    // before its next request.
    ClientAttached(*record.connection, answer.clientId);
    reply.clientId = answer.clientId;
    reply.secure = answer.secure;
    // With code 0x1234 and hash 0x00FF a secure reply carries 0x12CB, and a client that XORs in
    // the same hash gets 0x1234 back. When not secure, the XOR with 0 leaves the code unchanged.
    reply.connectionCode = record.connection->ConnectionCode() ^ (answer.secure ? answer.passwordHash : 0u);
  }
  answer.passwordHash = 0;
  Reply(record.messageNumber, answer.result, EncodeMessage(reply));
}

void TkvBaseTransport::ClientAttached(TkvBaseConnection&, std::uint32_t) {}

void TkvBaseTransport::ProcessDetach(TkvRequestRecord& record) {
  // No reply is sent. The removal report is used up here, so a later ConnectionGone for this
  // connection does not report the client again.
  if (record.connection != nullptr) ReportClientGone(*record.connection);
}

void TkvBaseTransport::ReportClientGone(TkvBaseConnection& connection) {
  // A detach on a pooled thread and a lost connection on the transport's thread can both arrive
  // for one client. The first takes the report and the other stops here.
  if (!connection.TakeRemovalReport()) return;
  const std::uint32_t clientId = connection.ClientId();
  // A connection that never attached has no client to remove.
  if (clientId == 0) return;
  if (const TkvRemoveClientHandler handler = OnRemoveClient()) {
    std::int32_t result = 0;
    handler(*this, clientId, result);
  } else {
    WriteErrorFormattedLine("No RemoveClientHandler for transport %d", {clientId});
  }
}

void TkvBaseTransport::ConnectionGone(const std::shared_ptr<TkvBaseConnection>& connection) {
  if (connection == nullptr) return;
  // The queue identifies the connection by address, which the shared pointer keeps from being
  // reused by a new connection during the call.
  queue_->DropConnection(connection.get());
  ReportClientGone(*connection);
}

std::int32_t TkvBaseTransport::SendMessage(TkvBaseConnection& connection, const TkvPacketHeader& header,
                                           std::span<const std::byte> data) {
  return SplitIntoPackets(header, data, connection.MaxPacketSize(), PacketBuffer(),
                          [&](std::span<const std::byte> packet) { return connection.SendPacket(packet); });
}

std::int32_t TkvBaseTransport::Reply(std::uint32_t messageNumber, std::int32_t result,
                                     std::span<const std::byte> data) {
  const TkvTransportContext& context = tCurrent;
  if (context.transport == nullptr || context.connection == nullptr) return kNotStartedResult;
  // The request may have outlasted the transport's Started time, for instance when a stop began
  // while it was being processed.
  if (context.transport->State() != TkvComponentState::Started) return kNotStartedResult;
  TkvPacketHeader header;
  header.messageNumber = messageNumber;
  header.clientId = context.clientId;
  header.requestId = context.requestId;
  header.result = result;
  header.kind = kPacketKindReply;
  TkvBaseTransport& transport = *context.transport;
  std::int32_t code = 0;
  try {
    code = transport.SendMessage(*context.connection, header, data);
  } catch (const EkvWinsockException& e) {
    transport.WriteErrorFormattedLine("Transport failure %d: %s", {e.ErrorNumber(), e.what()});
    return kNotStartedResult;
  }
  if (code != 0) {
    transport.WriteErrorFormattedLine("Snd Err %d: %s, Req %d, Clnt %d, Msg %d, Len %d, Tmout %d",
                                      {code, "tpSendReply", -1, context.clientId, messageNumber,
                                       static_cast<unsigned long long>(data.size()), 0});
  }
  // Also written after a failed send. Err is the result meant for the client, not the send code: a
  // result of 0 whose send failed with 292 is logged here as Err 0.
  if (transport.LogsReplies()) {
    transport.WriteFormattedLine("Reply: %d, Clnt %d, Msg %d, Len %d, Err %d",
                                 {context.requestId, context.clientId, messageNumber,
                                  static_cast<unsigned long long>(data.size()), result});
  }
  return code;
}

}  // namespace tabulon
