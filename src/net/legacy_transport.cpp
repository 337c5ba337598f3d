/*
 * Moves requests and replies between callers and a protocol object, in send mode or listen mode as
 * Listening() tells. In send mode callers queue requests and wait; the transport thread cuts each
 * into packets in SendOneRequest, and ReceiveReplyPacket matches replies to waiting requests by
 * request id. In listen mode AcceptRequestPacket decides which incoming request packets go on.
 * EnterInitializing creates the protocol object and the thread, EnterStarting lets the thread run,
 * and EnterInactive stops it before freeing the object. object_ is shared between threads under
 * protocolMutex_, so methods work on the copy that ProtocolObject returns.
 */
#include "net/legacy_transport.h"

#include <algorithm>

#include "base/exceptions.h"
#include "base/format.h"
#include "base/ini_file.h"
#include "engine/api/engine_types.h"
#include "engine/api/operation_catalogue.h"
#include "net/combined_reply.h"
#include "net/ipxspx_protocol.h"
#include "net/messages_connection.h"
#include "net/single_user_protocol.h"
#include "net/tcpip_protocol.h"
#include "net/winsock_protocol.h"
#include "os/socket_errors.h"
#include "storage/file_header.h"

namespace tabulon {

namespace {

constexpr std::uint32_t kConnectMessage = 13;
constexpr std::uint32_t kAttachMessage = 15;
constexpr std::uint32_t kCheckSecureMessage = 9;

}  // namespace

TkvLegacyTransport::TkvLegacyTransport() = default;

TkvLegacyTransport::~TkvLegacyTransport() {
  Destroy();
  // The thread has to end here, while the overrides it calls still belong to a live object. The
  // requests are failed after that, so that callers still waiting are released and the thread
  // takes up none of them.
  StopThread();
  FailAllRequests(kConnectionGoneResult);
}

// ---- properties ---------------------------------------------------------------

void TkvLegacyTransport::SetProtocol(TkvTransportProtocol protocol) {
  // Setting the current value again is allowed in any state, because the return comes before
  // CheckInactive.
  if (protocol == protocol_) return;
  CheckInactive();
  protocol_ = protocol;
  if (protocol == TkvTransportProtocol::SingleUser) {
    SetRequiresServerName(false);
    SetServerName("Local");
  }
}

void TkvLegacyTransport::SetProtocolOptions(TkvProtocolOptions options) {
  CheckInactive();
  options_ = std::move(options);
}

void TkvLegacyTransport::SetProgramFolder(std::string folder) {
  CheckInactive();
  programFolder_ = std::move(folder);
}

std::string_view TkvLegacyTransport::DisplayNameOf(TkvTransportProtocol protocol) {
  switch (protocol) {
    case TkvTransportProtocol::SingleUser: return "Single User";
    case TkvTransportProtocol::TcpIp: return "TCP/IP";
    case TkvTransportProtocol::IpxSpx: return "IPX/SPX";
    case TkvTransportProtocol::ClientConfiguration: break;
  }
  return "Client Configuration";
}

TkvTransportProtocol TkvLegacyTransport::ReadClientConfiguration(std::string* serverName) const {
  os::TkvEnvironment& environment =
      options_.environment != nullptr ? *options_.environment : os::TkvEnvironment::Default();
  const std::string folder = programFolder_.empty() ? std::string(".") : programFolder_;
  TkvIniFile ini;
  std::string error;
  if (!TkvIniFile::Load(environment.FileSystem(), folder + "/" + std::string(kClientConfigFile), ini, error)) {
    RaiseGeneralError(kBadProtocolError, {error});
  }
  const std::string value = ini.GetString(kClientConfigSection, "Protocol", "");
  // Handed out before the protocol is matched, so the caller's string may have changed even when
  // this raises.
  if (serverName != nullptr) *serverName = ini.GetString(kClientConfigSection, "ServerName", "");
  for (TkvTransportProtocol p :
       {TkvTransportProtocol::TcpIp, TkvTransportProtocol::IpxSpx, TkvTransportProtocol::SingleUser}) {
    // The comparison is exact: "TCP/IP" is recognised, "tcp/ip" is not and raises
    // kBadProtocolError.
    if (value == DisplayNameOf(p)) return p;
  }
  RaiseGeneralError(kBadProtocolError, {value});
}

TkvTransportProtocol TkvLegacyTransport::EffectiveProtocol() const {
  if (protocol_ != TkvTransportProtocol::ClientConfiguration) return protocol_;
  // Reads the file on each call, so the answer can change between calls until EnterInitializing
  // fixes it in effective_.
  return ReadClientConfiguration(nullptr);
}

std::string TkvLegacyTransport::TransportName() const {
  if (protocol_ != TkvTransportProtocol::ClientConfiguration) return std::string(DisplayNameOf(protocol_));
  {
    std::lock_guard lock(protocolMutex_);
    // While a protocol object exists, the name is that of the protocol in use, even if the
    // configuration file has been edited since.
    if (object_ != nullptr) return std::string(DisplayNameOf(effective_));
  }
  try {
    return std::string(DisplayNameOf(ReadClientConfiguration(nullptr)));
  } catch (...) {
    // A name is wanted even when the file cannot be read, so this falls back to "Client
    // Configuration" instead of raising.
    return std::string(DisplayNameOf(protocol_));
  }
}

std::string TkvLegacyTransport::NetworkAddress() const { return ServerName(); }

std::shared_ptr<TkvBaseCommsProtocol> TkvLegacyTransport::ProtocolObject() const {
  std::lock_guard lock(protocolMutex_);
  // The copy keeps the object alive for the caller even if FreeProtocol drops it at that moment.
  // It is null before EnterInitializing and after EnterInactive, so callers have to test it.
  return object_;
}

std::uint32_t TkvLegacyTransport::ConnectionCount() const {
  const auto object = ProtocolObject();
  return object != nullptr ? object->ConnectionCount() : 0;
}

TkvKeepAliveFigures TkvLegacyTransport::KeepAliveFigures() const {
  const auto object = ProtocolObject();
  // Without a protocol object, the configured values are reported after clamping.
  const TkvKeepAliveSettings k = object != nullptr ? object->KeepAlive() : options_.keepAlive.Clamped();
  return {k.lastMessageIntervalMs, k.intervalMs, k.retries};
}

std::uint16_t TkvLegacyTransport::ListenPort() const {
  const auto object = ProtocolObject();
  // The cast gives null for a missing object as well as for a protocol that is not Winsock based,
  // so both answer 0.
  const auto* winsock = dynamic_cast<const TkvWinsockProtocol*>(object.get());
  return winsock != nullptr ? winsock->ListenPort() : 0;
}

std::uint16_t TkvLegacyTransport::DiscoveryPort() const {
  const auto object = ProtocolObject();
  const auto* winsock = dynamic_cast<const TkvWinsockProtocol*>(object.get());
  return winsock != nullptr ? winsock->DiscoveryPort() : 0;
}

// ---- state --------------------------------------------------------------------

bool TkvLegacyTransport::ProtocolAvailable() const {
  try {
    return EffectiveProtocol() != TkvTransportProtocol::IpxSpx || TkvIPXSPXProtocol::Available(options_);
  } catch (...) {
    return true;  // Initializing raises the reason
  }
}

void TkvLegacyTransport::SetState(TkvComponentState target) {
  // Only a step out of Inactive towards a working state is diverted. With IPX/SPX chosen and its
  // emulation off, asking for Started ends in Unsupported, while Failed and Unsupported themselves
  // pass through unchanged.
  if (State() == TkvComponentState::Inactive && target != TkvComponentState::Inactive &&
      target != TkvComponentState::Unsupported && target != TkvComponentState::Failed && !ProtocolAvailable()) {
    TkvThreadedTransport::SetState(TkvComponentState::Unsupported);
    return;
  }
  TkvThreadedTransport::SetState(target);
}

std::shared_ptr<TkvBaseCommsProtocol> TkvLegacyTransport::MakeProtocol(TkvTransportProtocol protocol,
                                                                       const std::string& name, bool listen) {
  TkvProtocolEvents& events = *this;
  // EnterInitializing has already replaced ClientConfiguration by the protocol read from the file;
  // that case would otherwise end up as TCP/IP here.
  switch (protocol) {
    case TkvTransportProtocol::SingleUser:
      return std::make_shared<TkvSingleUserProtocol>(name, listen, events, options_);
    case TkvTransportProtocol::IpxSpx: return std::make_shared<TkvIPXSPXProtocol>(name, listen, events, options_);
    case TkvTransportProtocol::TcpIp:
    case TkvTransportProtocol::ClientConfiguration: break;
  }
  return std::make_shared<TkvTCPIPProtocol>(name, listen, events, options_);
}

void TkvLegacyTransport::FreeProtocol() {
  std::shared_ptr<TkvBaseCommsProtocol> gone;
  {
    std::lock_guard lock(protocolMutex_);
    // Only the pointer is moved under the lock. The object may be destroyed when gone leaves
    // scope, after the lock has been released, so its destructor can still reach code that calls
    // ProtocolObject.
    gone = std::move(object_);
  }
  // The transport thread fills this buffer without a lock, so it must have stopped before this
  // runs; both callers stop it first.
  sendBuffer_.clear();
  sendBuffer_.shrink_to_fit();
}

void TkvLegacyTransport::EnterInitializing() {
  // An object left from an earlier run is cleared away first, and its thread is stopped before the
  // object goes.
  if (ProtocolObject() != nullptr) {
    StopThread();
    FreeProtocol();
  }
  std::string configuredName;
  const TkvTransportProtocol kind = protocol_ == TkvTransportProtocol::ClientConfiguration
                                        ? ReadClientConfiguration(&configuredName)
                                        : protocol_;
  std::string name = ServerName();
  // A name set on the transport wins over the one in the file, which is cut to kMaxServerName
  // characters.
  if (name.empty() && kind != TkvTransportProtocol::SingleUser) name = configuredName.substr(0, kMaxServerName);
  if (!Listening() && RequiresServerName() && kind != TkvTransportProtocol::SingleUser && name.empty()) {
    RaiseComponentError(1289);
  }
  NewMessageQueue();
  std::shared_ptr<TkvBaseCommsProtocol> object = MakeProtocol(kind, name, Listening());
  object->SetLogSource(this);
  // A listening transport takes the network name its protocol worked out; a sending one only fills
  // in a name that was empty.
  if (Listening()) ReplaceServerName(object->NetworkName());
  else if (ServerName().empty()) ReplaceServerName(name);
  {
    // Published only after the steps that may raise, so a failed initialization leaves no
    // half-prepared object behind. The thread is created after this, because ThreadStartup raises
    // when it finds no object.
    std::lock_guard lock(protocolMutex_);
    object_ = std::move(object);
    effective_ = kind;
  }
  headBlocked_ = false;
  CreateThread();
}

void TkvLegacyTransport::EnterStarting() {
  const auto object = ProtocolObject();
  ResumeThread();
  // The wait is ended by SignalStarted, which the thread calls from ThreadStarted or
  // ThreadStartFailed, or else by the limit of kStartWaitMs.
  if (object == nullptr || !object->WaitStarted(kStartWaitMs)) {
    RaiseGeneralError(kCouldNotStartError, {object != nullptr ? object->DisplayName() : TransportName()});
  }
}

void TkvLegacyTransport::EnterShuttingDown() {
  // The thread stops first, so it cannot take up another request while the open ones are being
  // failed.
  StopThread();
  FailAllRequests(kConnectionGoneResult);
}

void TkvLegacyTransport::EnterInactive() {
  // Stopping and failing are repeated here, so Inactive can also be entered without passing
  // through EnterShuttingDown. The object is freed last because the thread works with it.
  StopThread();
  FailAllRequests(kConnectionGoneResult);
  FreeProtocol();
  NewMessageQueue();
}

void TkvLegacyTransport::BroadcastsChanged() {
  const auto object = ProtocolObject();
  // In other states nothing needs doing, since ThreadStartup reads the setting itself when the
  // transport starts.
  if (object == nullptr || State() != TkvComponentState::Started || !Listening()) return;
  const bool on = RespondToBroadcasts();
  // Handed over as a task instead of being called directly. The task owns a copy of the shared
  // pointer and of the setting, so it stays valid if the transport drops the object or the setting
  // changes again.
  object->PostTask([object, on] {
    if (on) {
      object->StartAnsweringDiscovery();
    } else {
      object->StopAnsweringDiscovery();
    }
  });
}

// ---- the thread ------------------------------------------------------------------

void TkvLegacyTransport::ThreadStartup() {
  const auto object = ProtocolObject();
  if (object == nullptr) RaiseInternalError("transport thread without a protocol");
  // The protocol must be started before it listens, and it listens before discovery is answered,
  // so a client that finds this server can already connect.
  object->Start();
  if (Listening()) {
    object->Listen();
    if (RespondToBroadcasts()) object->StartAnsweringDiscovery();
  }
}

void TkvLegacyTransport::ThreadStarted() {
  if (const auto object = ProtocolObject()) object->SignalStarted();
}

void TkvLegacyTransport::ThreadStartFailed() {
  // Signals on failure too, or EnterStarting would sit out its whole time limit.
  if (const auto object = ProtocolObject()) object->SignalStarted();
}

void TkvLegacyTransport::ThreadShutdown() {
  if (const auto object = ProtocolObject()) object->Stop();
}

void TkvLegacyTransport::WakeTransportThread() {
  if (const auto object = ProtocolObject()) object->Wake();
}

void TkvLegacyTransport::ThreadPass() {
  const auto object = ProtocolObject();
  if (object == nullptr) return;
  // With a request ready, Pump only polls (0); otherwise it waits without limit (-1) until there
  // is traffic or WakeTransportThread is called. A blocked head counts as not ready, since polling
  // would only repeat a send that the full queue refuses.
  const bool more = !Listening() && !headBlocked_ && PeekQueued() != nullptr;
  object->Pump(more ? 0 : -1);
  // One request per pass, so that incoming packets are handled between requests. The termination
  // flag is tested again because it may have been set during Pump.
  if (!Listening() && !ThreadTerminated()) SendOneRequest();
}

// ---- protocol events -----------------------------------------------------------

void TkvLegacyTransport::PacketReceived(const std::shared_ptr<TkvConnection>& connection,
                                        std::span<const std::byte> packet) {
  const std::uint32_t now = os::Tick32(ProtocolObject()->NowTick());
  // A false answer means the connection cannot go on, and it is hung up.
  if (!ReceivePacket(connection, packet, now)) {
    if (const auto object = ProtocolObject()) object->HangUp(connection);
  }
}

void TkvLegacyTransport::ClientGone(const std::shared_ptr<TkvConnection>& connection, bool) {
  if (Listening()) {
    ConnectionGone(connection);
  } else {
    LostConnection(connection);
  }
}

void TkvLegacyTransport::DatagramReceived(const std::string& from) {
  if (LogsRequests()) WriteFormattedLine("Rcvd datagram from %s", {from});
}

void TkvLegacyTransport::ItemPosted(const os::TkvPostedItem& item) {
  if (item.message != kConnectionLostMessage) return;
  if (const TkvConnectionLostHandler handler = OnConnectionLost()) {
    // wParam carries the connection id that LostConnection put into the item.
    handler(*this, static_cast<std::uint32_t>(item.wParam));
  }
}

// ---- listen mode ------------------------------------------------------------------

void TkvLegacyTransport::HangUpForMismatch(const std::shared_ptr<TkvConnection>& connection,
                                           const TkvPacketHeader& header) {
  if (LogsErrors()) {
    const std::vector<std::string> lines = {
        "Hanging up due to bad client password", FormatText("  ClientID (actual) %d", {connection->Id()}),
        FormatText("  ClientID (msg)    %d", {header.clientId}),
        FormatText("  MsgID             %d", {header.messageNumber})};
    for (const std::string& line : lines) WriteErrorLine(line);
  }
  if (const auto object = ProtocolObject()) object->HangUp(connection);
}

bool TkvLegacyTransport::AcceptRequestPacket(const std::shared_ptr<TkvBaseConnection>& base,
                                             const TkvPacketHeader& header) {
  const auto connection = std::static_pointer_cast<TkvConnection>(base);
  if (!Listening()) {
    // A server sends no requests to its clients.
    WriteErrorFormattedLine("Bad msg type %d, Clnt %d, Msg %d", {header.kind, header.clientId, header.messageNumber});
    return false;
  }
  if (header.messageNumber == kAttachMessage) {
    // The test stops at the first true part, so TakeFirstAttach is called only for the first
    // packet of an attach. When an attach arrives in three packets, the first takes the permission
    // and the other two pass without asking again.
    if (!header.first || connection->TakeFirstAttach()) return true;
    // One attach per connection: a second one could unmask the stored
    // hash of another user with the same seed, and leaks the first client.
    if (LogsErrors()) {
      WriteErrorFormattedLine("Hanging up due to a second attach, Clnt %d", {connection->Id()});
    }
    if (const auto object = ProtocolObject()) object->HangUp(connection);
    return false;
  }
  const std::uint32_t bound = connection->ClientId();
  // A bound id of 0 fails even when the header says 0, so a connection without a client gets
  // nothing but an attach through.
  if (bound != 0 && header.clientId == bound) return true;
  HangUpForMismatch(connection, header);
  return false;
}

void TkvLegacyTransport::ClientAttached(TkvBaseConnection& base, std::uint32_t clientId) {
  auto& connection = static_cast<TkvConnection&>(base);
  // Until now the connection was filed under its local id; from here on FindConnection and HangUp
  // reach it by the client id.
  if (const auto object = ProtocolObject()) object->Rebind(connection.LocalId(), clientId);
}

// ---- send mode ----------------------------------------------------------------------

void TkvLegacyTransport::SendFailed(const std::shared_ptr<TkvRequest>& request, std::int32_t code,
                                    std::int32_t result) {
  PopQueued(request);
  WriteErrorFormattedLine("Snd Err %d: %s, Req %d, Clnt %d, Msg %d, Len %d, Tmout %d",
                          {code, "tpSendRequest", -1, request->clientId, request->messageNumber,
                           static_cast<unsigned long long>(request->data.size()), request->timeoutMs});
  // The request may not have joined the list yet, for example when no connection was found, so
  // LeaveWaiting has to cope with one that is not there.
  if (request->kind == TkvRequestKind::Req) LeaveWaiting(*request);
  // A result other than 0 is what the caller sees, while the log line above keeps code.
  request->Fail(result != 0 ? result : code);
}

void TkvLegacyTransport::SendOneRequest() {
  // The request stays at the head of the queue until it is sent completely or fails, so that a
  // later pass can go on with it.
  const std::shared_ptr<TkvRequest> request = PeekQueued();
  if (request == nullptr) return;
  headBlocked_ = false;
  // An abandoned request is dropped only while nothing of it has gone out. One that is partly sent
  // is finished, or the peer would hold its first packets and never get the last.
  if (request->aborted.load(std::memory_order_acquire) && request->bytesSent == 0 && !request->waiting) {
    PopQueued(request);
    return;
  }
  // A blocked request comes through here again on later passes, and the flag keeps it to one log
  // entry.
  if (!request->logged) {
    request->logged = true;
    if (LogsRequests()) {
      WriteFormattedLine("%s: %d, Clnt %d, Msg %d, Len %d, Tmout %d",
                         {RequestKindName(request->kind), request->requestId, request->clientId,
                          request->messageNumber, static_cast<unsigned long long>(request->data.size()),
                          request->timeoutMs});
      WriteBlock("Data", request->data);
    }
  }
  try {
    // A connect request is not sent as a packet: there is no connection yet, so SendConnect
    // carries it out locally and answers it.
    if (request->messageNumber == kConnectMessage) {
      PopQueued(request);
      SendConnect(request);
      return;
    }
    const auto object = ProtocolObject();
    const std::shared_ptr<TkvConnection> connection =
        object != nullptr ? object->FindConnection(request->clientId) : nullptr;
    if (connection == nullptr) {
      SendFailed(request, kConnectionGoneResult);
      return;
    }
    TkvPacketHeader header;
    header.messageNumber = request->messageNumber;
    header.totalLength = static_cast<std::uint32_t>(request->data.size());
    // The request's own clientId only finds the connection, and the header carries the id bound to
    // it. The two differ during an attach, which is queued under the local id.
    header.clientId = connection->ClientId();
    header.requestId = request->requestId;
    header.timeoutMs = request->timeoutMs;
    header.kind = kPacketKindRequest;
    const std::size_t room = object->MaxPacketSize() - kPacketHeaderSize;
    const std::size_t total = request->data.size();
    // With room for 1000 bytes, 2500 bytes go as 1000, 1000 and 500, the first packet marked first
    // and the third marked last. Testing at the end lets a request without data, such as the
    // secure check, still send one packet that is both first and last.
    do {
      const std::size_t sent = request->bytesSent;
      const std::size_t chunk = std::min(room, total - sent);
      header.packetLength = static_cast<std::uint32_t>(kPacketHeaderSize + chunk);
      header.first = sent == 0;
      header.last = sent + chunk == total;
      sendBuffer_.resize(kPacketHeaderSize + chunk);
      EncodePacketHeader(header, std::span<std::byte, kPacketHeaderSize>(sendBuffer_.data(), kPacketHeaderSize));
      std::copy_n(request->data.begin() + static_cast<std::ptrdiff_t>(sent), chunk,
                  sendBuffer_.begin() + static_cast<std::ptrdiff_t>(kPacketHeaderSize));
      // Joined before the bytes go out, so that a reply or a lost connection finds the request
      // from its first packet on. The waiting flag keeps later packets from adding it again.
      if (request->kind == TkvRequestKind::Req && !request->waiting) JoinWaiting(request);
      const std::int32_t code = connection->TrySend(sendBuffer_);
      if (code == os::wsa::WouldBlock) {
        // The connection's queue is full: the rest goes when it drains.
        headBlocked_ = true;
        return;
      }
      if (code != 0) {
        // The socket refused the bytes (reset or shut down under the
        // request): for the caller the connection is gone; the log keeps
        // the socket's own code.
        SendFailed(request, code, kConnectionGoneResult);
        return;
      }
      // Advanced only when the packet was accepted. After WouldBlock the next attempt builds the
      // same packet again from this position.
      request->bytesSent = sent + chunk;
    } while (request->bytesSent < total);
    PopQueued(request);
    // A PostAndWait caller waits for the sending and not for a reply, so Fail(0) releases it here
    // with the result 0.
    if (request->kind == TkvRequestKind::PostAndWait && !request->aborted.load(std::memory_order_acquire)) {
      request->Fail(0);
    }
  } catch (const EkvWinsockException& e) {
    // The handlers turn exceptions into failed requests, so the transport thread goes on. Only an
    // EkvException passes its own number to the caller; the other two become kNotStartedResult.
    WriteErrorFormattedLine("Transport failure %d: %s", {e.ErrorNumber(), e.what()});
    SendFailed(request, kNotStartedResult);
  } catch (const EkvException& e) {
    WriteErrorFormattedLine("tpSendRequest exception %d: %s", {e.ErrorNumber(), e.what()});
    SendFailed(request, e.ErrorNumber());
  } catch (const std::exception& e) {
    WriteErrorFormattedLine("tpSendRequest general exception %s:", {e.what()});
    SendFailed(request, kNotStartedResult);
  }
}

void TkvLegacyTransport::SendConnect(const std::shared_ptr<TkvRequest>& request) {
  msg::ConnectRequest connect;
  std::int32_t code = 0;
  std::shared_ptr<TkvConnection> connection;
  const auto object = ProtocolObject();
  if (!DecodeMessage(request->data, connect)) {
    code = kBadRequestResult;
  } else if (object == nullptr) {
    code = kConnectionGoneResult;
  } else {
    code = object->Connect(connect.serverName, request->timeoutMs, connection);
  }
  std::vector<std::byte> data;
  // The reply carries the local id, under which the caller queues its attach.
  if (code == 0) data = EncodeMessage(msg::ConnectReply{connection->LocalId()});
  if (LogsReplies()) {
    WriteFormattedLine("Reply: %d, Clnt %d, Msg %d, Len %d, Err %d",
                       {request->requestId, request->clientId, kConnectMessage,
                        static_cast<unsigned long long>(data.size()), code});
  }
  {
    std::lock_guard lock(request->mutex);
    if (request->aborted.load(std::memory_order_acquire)) {
      // Its caller gave up: nobody will attach on the new connection.
      if (connection != nullptr) object->HangUp(connection);
      return;
    }
    // The fields must be complete before Complete is called, because the released caller reads
    // them as its reply.
    request->replyNumber = kConnectMessage;
    request->replyResult = code;
    request->failure = code;
    request->replyData = std::move(data);
  }
  request->Complete();
}

void TkvLegacyTransport::ReceiveReplyPacket(const std::shared_ptr<TkvBaseConnection>& base,
                                            const TkvPacketHeader& header, std::span<const std::byte> data) {
  // A server's clients send it no replies; one that does gets nothing for
  // it, not even a log line.
  if (Listening()) return;
  const auto connection = std::static_pointer_cast<TkvConnection>(base);
  const std::shared_ptr<TkvRequest> request = FindWaiting(header.requestId);
  // This can be a late reply: a step that timed out in AwaitStep has already left the waiting
  // list.
  if (request == nullptr) {
    WriteErrorFormattedLine("Could not find Request %d, msgID %d", {header.requestId, header.messageNumber});
    return;
  }
  // A reply is outside input: it must be the one this request awaits, on
  // the connection the request went out on.
  const std::shared_ptr<TkvBaseCommsProtocol> object = ProtocolObject();
  const bool sameConnection = object != nullptr && object->FindConnection(request->clientId) == connection;
  if (!sameConnection ||
      (header.messageNumber != request->messageNumber && header.messageNumber != kCombinedMessage)) {
    WriteErrorFormattedLine("Reply of message %d dropped: request %d of client %d awaits message %d",
                            {header.messageNumber, header.requestId, request->clientId, request->messageNumber});
    return;
  }
  bool complete = false;
  {
    std::lock_guard lock(request->mutex);
    // The request may already have been answered or failed; further packets for it change nothing.
    if (request->completed) return;
    if (header.first) {
      request->replyStarted = true;
      request->replyNumber = header.messageNumber;
      request->replyResult = header.result;
      request->replyTotal = header.totalLength;
      request->replyData.clear();
      // An oversized reply is refused by its announced length, before any of it is stored. The
      // request stays in the waiting list until the last packet, so the remaining packets are
      // still recognised, and the caller then gets kNotStartedResult.
      request->discarding = header.totalLength > AssemblyLimits().maxMessageBytes;
      if (request->discarding) {
        WriteErrorFormattedLine("Reply of %d bytes to request %d dropped: larger than max_message_bytes",
                                {header.totalLength, header.requestId});
        request->replyNumber = request->messageNumber;
        request->replyResult = kNotStartedResult;
        request->failure = kNotStartedResult;
      }
    }
    // A continuation without a first packet has no total length to be measured against and is
    // ignored.
    if (!request->replyStarted) return;
    if (!request->discarding) {
      const std::size_t room = request->replyTotal - request->replyData.size();
      // Keeps replyData from growing past replyTotal, so the subtraction above cannot wrap. With a
      // total of 100 and 80 bytes held, a packet of 50 adds only 20.
      const std::size_t taken = std::min(room, data.size());
      request->replyData.insert(request->replyData.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    // The last flag ends the reply, not the number of bytes collected.
    complete = header.last;
  }
  if (!complete) return;
  LeaveWaiting(*request);
  // The caller has given up, so the reply is neither logged nor delivered, but the request had to
  // leave the list first.
  if (request->aborted.load(std::memory_order_acquire)) return;
  if (LogsReplies()) {
    WriteFormattedLine("Reply: %d, Clnt %d, Msg %d, Len %d, Err %d",
                       {header.requestId, request->clientId, request->replyNumber,
                        static_cast<unsigned long long>(request->replyData.size()), request->replyResult});
    WriteBlock("Data", request->replyData);
  }
  request->Complete();
}

void TkvLegacyTransport::LostConnection(const std::shared_ptr<TkvConnection>& connection) {
  const std::uint32_t id = connection->Id();
  // The loop works on its own list of shared pointers, so LeaveWaiting can take requests off the
  // shared one meanwhile.
  const std::vector<std::shared_ptr<TkvRequest>> waiting = WaitingOf(id);
  bool post = true;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    LeaveWaiting(*waiting[i]);
    waiting[i]->Fail(kConnectionGoneResult);
    // The check of an attach that fails says so through its answer.
    if (i == 0 && waiting[i]->messageNumber == kCheckSecureMessage) post = false;
  }
  if (post) {
    // Posted instead of calling the handler here, so the waiting requests have all been failed
    // before ItemPosted reports the loss.
    if (const auto object = ProtocolObject()) object->Post(os::TkvPostedItem{kConnectionLostMessage, id, 0});
  }
}

std::int32_t TkvLegacyTransport::AwaitStep(const std::shared_ptr<TkvRequest>& request, TkvSendReply& reply) {
  const std::int32_t code = AwaitReply(request, reply);
  // A step that timed out leaves the waiting list before it is answered.
  if (code == kTimedOutResult) LeaveWaiting(*request);
  return code;
}

std::int32_t TkvLegacyTransport::EstablishConnection(std::string_view userName, std::uint32_t passwordHash,
                                                     std::int32_t timeout, std::uint32_t clientVersion,
                                                     TkvEstablishAnswer& established) {
  CheckSendMode();
  // Reset first, so that each failure below leaves an empty answer. The object fetched next is
  // held through all four steps, even if the transport drops it meanwhile.
  established = TkvEstablishAnswer{};
  const auto object = ProtocolObject();
  if (object == nullptr) return kConnectionGoneResult;
  const std::uint32_t timeoutMs = WaitLimit(timeout);
  TkvSendReply reply;

  // 1. The channel.
  const std::int32_t connected = AwaitStep(
      QueueRequest(TkvRequestKind::Req, 0, kConnectMessage, EncodeMessage(msg::ConnectRequest{ServerName()}), timeoutMs),
      reply);
  // Nothing to hang up yet; from here on each failure has to close the channel itself.
  if (connected != 0) return connected;
  msg::ConnectReply channel;
  if (!DecodeMessage(reply.data, channel)) return kNotStartedResult;
  const std::uint32_t localId = channel.connectionId;

  // 2. The attach, in the clear.
  msg::AttachRequest attach;
  attach.clientName = std::string(userName);
  attach.userName = std::string(userName);
  attach.timeoutMs = timeout;
  attach.clientVersion = clientVersion;
  std::int32_t attached =
      AwaitStep(QueueRequest(TkvRequestKind::Req, localId, kAttachMessage, EncodeMessage(attach), timeoutMs), reply);
  // The first code tells whether an answer came at all, while reply.result is the server's own
  // verdict; either one ends the attach.
  if (attached == 0) attached = reply.result;
  if (attached != 0) {
    object->HangUp(localId);
    return attached;
  }
  msg::AttachReply answer;
  // A client id of 0 is refused because 0 stands for a connection without a client in
  // AcceptRequestPacket.
  if (reply.data.size() < msg::AttachReply::kSize || !DecodeMessage(reply.data, answer) || answer.clientId == 0) {
    object->HangUp(localId);
    return kNotStartedResult;
  }

  // 3. The connection becomes the client's.
  const std::shared_ptr<TkvConnection> connection = object->FindConnection(localId);
  // The connection may have closed while the answer was on its way, so each step is tested. If one
  // fails, the channel is hung up under its local id.
  if (connection == nullptr || !connection->BindClientIfOpen(answer.clientId) ||
      !object->Rebind(localId, answer.clientId)) {
    object->HangUp(localId);
    return kConnectionGoneResult;
  }
  // Must be set before the check below is queued, since that request already depends on it. On a
  // secure server code 0x0F0F and hash 0x00FF give 0x0FF0; on an open one the XOR with 0 leaves
  // 0x0F0F. The hash is not part of the attach request, so a wrong one shows only in step 4.
  connection->SetSeed(answer.connectionCode ^ (answer.secure ? passwordHash : 0u));
  TkvKeepAliveSettings keepAlive;
  keepAlive.intervalMs = answer.keepAliveIntervalMs;
  keepAlive.retries = answer.keepAliveRetries;
  keepAlive.lastMessageIntervalMs = answer.lastMessageIntervalMs;
  // The server's values are applied to the protocol object, not to this one connection.
  object->SetKeepAlive(keepAlive);

  // 4. The first scrambled request proves both ends hold the same key.
  std::int32_t checked =
      AwaitStep(QueueRequest(TkvRequestKind::Req, answer.clientId, kCheckSecureMessage, {}, timeoutMs), reply);
  if (checked == 0) checked = reply.result;
  if (checked != 0) {
    // After Rebind the connection is filed under the client id, so the local id is no longer the
    // one to hang up by.
    object->HangUp(answer.clientId);
    // A server that cannot match the request hangs up, which would otherwise reach the caller as a
    // lost connection. Every failure but a time-out is therefore reported as a failed login, and
    // LostConnection posts no notice for this check.
    return checked == kTimedOutResult ? kTimedOutResult : kLoginFailedResult;
  }
  established.clientId = answer.clientId;
  established.secure = answer.secure;
  return 0;
}

void TkvLegacyTransport::EndConnection(std::uint32_t clientId) {
  // Only the sending side ends connections this way; on a listening transport the call has no
  // effect.
  if (Listening()) return;
  if (const auto object = ProtocolObject()) object->HangUp(clientId);
}

}  // namespace tabulon
