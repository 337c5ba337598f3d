/*
 * Runs the single-user channel over a local socket: the listening end takes sockets in, the
 * sending end finds its partner, and both turn received datagrams into delivered packets. An
 * accepted socket passes the user check and waits in pending_ until its first datagram proves to
 * be a connect; only then does it become a TkvSingleUserConnection. Connect plays the other side
 * and blocks until the answer comes or time runs out. From there both ends share ConnectionEvent,
 * while TimerTick drops sockets that stayed silent and resumes paused accepting.
 */
#include "net/single_user_protocol.h"

#include <vector>

#include "base/exceptions.h"
#include "base/format.h"
#include "base/texts.h"
#include "os/private_folder.h"
#include "os/socket_errors.h"
#include "storage/file_header.h"

namespace tabulon {

namespace {

// Bounds the accepts or reads of one callback, so a busy peer cannot hold the loop's thread.
constexpr int kReadsPerEvent = 16;

std::string WinsockText(int error) {
  return std::string(GetText(TkvTextTable::Winsock, static_cast<std::uint32_t>(error)));
}

}  // namespace

TkvSingleUserProtocol::TkvSingleUserProtocol(std::string serverName, bool listen, TkvProtocolEvents& events,
                                             TkvProtocolOptions options)
    : TkvBaseCommsProtocol(std::move(serverName), listen, events, std::move(options), kLocalMaxPacket) {}

TkvSingleUserProtocol::~TkvSingleUserProtocol() = default;

std::string TkvSingleUserProtocol::SocketPath() const {
  return LocalSocketPath(Options().localSocketFolder, kSingleUserSocketName);
}

bool TkvSingleUserProtocol::SameUser(os::TkvSocket& socket) {
  os::TkvPeerCredentials peer;
  // Credentials that cannot be read count as another user, but without a log entry.
  if (socket.PeerCredentials(peer) != 0) return false;
  if (peer.uid == os::EffectiveUserId()) return true;
  WriteProtocolError(FormatText("Refused a single-user peer of user %d (process %d)", {peer.uid, peer.pid}));
  return false;
}

void TkvSingleUserProtocol::OpenMedium() {
  if (!Listening()) return;
  std::string error;
  if (!PrepareLocalSocketFolder(Options().localSocketFolder, true, error)) throw EkvCommsException(0, error);
  std::unique_ptr<os::TkvSocket> listener;
  if (const int e = Environment().Network().ListenLocal(SocketPath(), kBacklog, listener); e != 0) {
    RaiseWinsockError(e);
  }
  listener_ = std::move(listener);
}

void TkvSingleUserProtocol::CloseMedium() {
  while (!pending_.empty()) DropPending(pending_.begin()->first);
  CloseListener(listener_, listenerSource_);
  acceptPaused_ = false;
}

void TkvSingleUserProtocol::Listen() {
  TkvBaseCommsProtocol::Listen();
  // An end in send mode has no listener, as OpenMedium returned early, so there is nothing to
  // watch.
  if (listener_ != nullptr) WatchListener(*listener_, listenerSource_, [this] { AcceptReady(); });
}

void TkvSingleUserProtocol::AcceptReady() {
  for (int i = 0; i < kReadsPerEvent && listener_ != nullptr; ++i) {
    std::unique_ptr<os::TkvSocket> socket;
    const int e = listener_->Accept(socket, nullptr);
    if (e == os::wsa::WouldBlock) return;
    if (e == os::wsa::TooManyFiles) {
      // The waiting connection would keep the listener readable and wake the loop over and over,
      // so its events are masked until TimerTick restores them.
      Loop().ModifySource(listenerSource_, 0);
      acceptPaused_ = true;
      WriteProtocolError("Accepting paused: the process is out of file descriptors");
      return;
    }
    if (e != 0) {
      WriteProtocolError(FormatText("Unhandled Winsock Exception   %d", {e}));
      return;
    }
    if (!SameUser(*socket)) continue;
    if (pending_.size() >= kMaxPending) {
      WriteProtocolError("Refused a single-user connection: too many have not said connect");
      continue;
    }
    // The callback holds this key rather than a pointer or iterator, so an event that comes after
    // the entry was dropped finds nothing and returns.
    const std::uint64_t key = ++nextPending_;
    Pending pending;
    pending.since = NowTick();
    // Registered while the socket is still held locally: on failure no entry is made and the
    // socket goes with its unique_ptr.
    if (Loop().AddSource(socket->Handle(), os::io_events::Readable, [this, key](std::uint32_t) { PendingReady(key); },
                         pending.source) != 0) {
      continue;
    }
    pending.socket = std::move(socket);
    pending_.emplace(key, std::move(pending));
  }
}

void TkvSingleUserProtocol::DropPending(std::uint64_t key) {
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  Loop().RemoveSource(it->second.source);
  it->second.socket->Close();
  pending_.erase(it);
}

void TkvSingleUserProtocol::PendingReady(std::uint64_t key) {
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  // Larger than the 8-byte connect, so a datagram of, say, 12 bytes is seen at its real length and
  // rejected by the parser.
  std::byte buffer[kSingleUserPrefix + 8];
  const os::TkvIoResult r = it->second.socket->Receive(buffer);
  if (r.WouldBlock()) return;
  if (r.error != 0 || r.bytes == 0 || r.bytes > sizeof buffer) {
    DropPending(key);
    return;
  }
  // The own id of 0 has no bearing here: only data datagrams are checked against it, and those are
  // dropped too.
  const TkvSingleUserDatagram d = ParseSingleUserDatagram(std::span<const std::byte>(buffer, r.bytes), 0);
  if (d.kind != TkvSingleUserKind::Connect) {
    DropPending(key);
    return;
  }
  // The socket leaves the pending entry and its old source goes before AddConnection takes over
  // the same descriptor.
  std::unique_ptr<os::TkvSocket> socket = std::move(it->second.socket);
  Loop().RemoveSource(it->second.source);
  pending_.erase(it);
  const std::vector<std::byte> answer = SingleUserAnswerDatagram(true);
  // Sent before the connection exists, so the answer is the first datagram the client reads;
  // Connect would take any other for a failure.
  if (socket->Send(answer).error != 0) return;
  // Read now, because the socket is moved away in the next statement.
  const int fd = socket->Handle();
  auto connection =
      std::make_shared<TkvSingleUserConnection>(*this, NextLocalId(), NewSeed(), std::move(socket), d.connectionId);
  AddConnection(connection, fd);
}

void TkvSingleUserProtocol::TimerTick() {
  const std::uint64_t now = NowTick();
  const std::uint64_t limit = KeepAlive().lastMessageIntervalMs;
  // Keys are collected first, since DropPending erases from the map and would invalidate the
  // iterator of the loop.
  std::vector<std::uint64_t> stale;
  for (const auto& [key, pending] : pending_) {
    if (now - pending.since >= limit) stale.push_back(key);
  }
  for (std::uint64_t key : stale) DropPending(key);
  if (acceptPaused_ && listener_ != nullptr) {
    acceptPaused_ = false;
    Loop().ModifySource(listenerSource_, os::io_events::Readable);
  }
}

void TkvSingleUserProtocol::ConnectionEvent(const std::shared_ptr<TkvConnection>& connection, std::uint32_t events) {
  auto& c = static_cast<TkvSingleUserConnection&>(*connection);
  if ((events & os::io_events::Writable) != 0) c.Flush();
  if ((events & (os::io_events::Readable | os::io_events::Closed | os::io_events::Error)) == 0) return;
  std::vector<std::byte>& buffer = c.ReceiveBuffer();
  for (int i = 0; i < kReadsPerEvent; ++i) {
    // Tested before each receive, so a connection closed between two datagrams reads no more.
    if (c.Closed()) {
      CloseConnection(connection, false);
      return;
    }
    const os::TkvIoResult r = c.Socket().Receive(buffer);
    if (r.WouldBlock()) return;
    if (r.error != 0 || r.bytes == 0) {
      // Marked before closing, so that SayDisconnect sends nothing to a partner that has left.
      c.MarkPartnerGone();
      CloseConnection(connection, true);
      return;
    }
    // The buffer holds 8 + 65536 = 65544 bytes; a longer datagram has been cut and cannot be
    // parsed.
    if (r.bytes > buffer.size()) {
      WriteProtocolError(FormatText("Message size %d too large.", {static_cast<unsigned long long>(r.bytes)}));
      CloseConnection(connection, false);
      return;
    }
    const std::span<const std::byte> datagram(buffer.data(), r.bytes);
    const TkvSingleUserDatagram d = ParseSingleUserDatagram(datagram, c.ChannelId(), MaxPacketSize());
    switch (d.kind) {
      case TkvSingleUserKind::Data:
        // The parsed packet is a read-only view, so a writable span is made over the same bytes,
        // just past the prefix.
        DeliverPacket(connection, std::span<std::byte>(buffer.data() + kSingleUserPrefix, d.packet.size()));
        continue;
      case TkvSingleUserKind::Disconnect:
        c.MarkPartnerGone();
        CloseConnection(connection, true);
        return;
      case TkvSingleUserKind::Connect:
        if (!Listening()) {
          // An end in send mode takes no connections.
          const std::vector<std::byte> refusal = SingleUserAnswerDatagram(false);
          c.Socket().Send(refusal);
          continue;
        }
        // A connect on an established connection of a listening end is an error and falls to the
        // closing path below.
        break;
      default:
        break;
    }
    // Chooses the log text only: a data datagram with a foreign id gets its own message, and both
    // cases close the connection.
    if (r.bytes >= kSingleUserPrefix && LoadU32(datagram.data()) == kSingleUserDataTag &&
        LoadU32(datagram.data() + 4) != c.ChannelId()) {
      WriteProtocolError(FormatText("Could not find connection for client %d", {LoadU32(datagram.data() + 4)}));
    } else {
      WriteProtocolError(FormatText("Bad datagram of %d bytes from client %d",
                                    {static_cast<unsigned long long>(r.bytes), c.Id()}));
    }
    CloseConnection(connection, false);
    return;
  }
}

std::int32_t TkvSingleUserProtocol::Connect(const std::string& address, std::uint32_t timeoutMs,
                                            std::shared_ptr<TkvConnection>& out) {
  TkvBaseCommsProtocol::Connect(address, timeoutMs, out);
  std::string error;
  if (!PrepareLocalSocketFolder(Options().localSocketFolder, false, error)) {
    WriteProtocolError(error);
    return os::wsa::AccessDenied;
  }
  const std::uint64_t deadline = NowTick() + timeoutMs;
  std::unique_ptr<os::TkvSocket> socket;
  for (;;) {
    const int e = Environment().Network().ConnectLocal(SocketPath(), socket);
    if (e == 0) break;
    // Gives up when another pause would overrun the deadline, so a time-out shorter than
    // kFindRetryMs still gets one attempt. Whatever the error, it is retried the same way.
    if (NowTick() + kFindRetryMs > deadline) {
      WriteProtocolError(FormatText("Error %d when finding SUP partner: %s", {e, WinsockText(e)}));
      return e;
    }
    Environment().SleepMs(kFindRetryMs);
  }
  if (!SameUser(*socket)) return os::wsa::AccessDenied;
  // One number serves as local id and channel id on this end; the accepting end picks its own
  // local id and keeps this one as the channel.
  const std::uint32_t channel = NextLocalId();
  const std::vector<std::byte> hello = SingleUserConnectDatagram(channel);
  if (const os::TkvIoResult r = socket->Send(hello); r.error != 0) {
    WriteProtocolError(FormatText("Error %d when finding SUP partner: %s", {r.error, WinsockText(r.error)}));
    return r.error;
  }
  const std::uint64_t now = NowTick();
  const std::uint32_t wait = static_cast<std::uint32_t>(deadline > now ? deadline - now : 0);
  std::byte answer[kSingleUserPrefix];
  // Preset to a time-out, which stands if no answer becomes readable.
  os::TkvIoResult r{os::wsa::TimedOut, 0};
  // Waits at least kFindRetryMs, even when finding the partner used up the time.
  if (WaitReadable(*socket, std::max<std::uint32_t>(wait, kFindRetryMs))) r = socket->Receive(answer);
  const TkvSingleUserDatagram d =
      r.error == 0 && r.bytes <= sizeof answer ? ParseSingleUserDatagram(std::span<const std::byte>(answer, r.bytes), channel)
                                               : TkvSingleUserDatagram{};
  if (d.kind != TkvSingleUserKind::Accepted) {
    // A refusal or malformed answer arrives without a socket error, so it is reported as a refused
    // connection.
    const int e = r.error != 0 ? r.error : os::wsa::ConnectionRefused;
    WriteProtocolError(FormatText("Error %d when finding SUP partner: %s", {e, WinsockText(e)}));
    return e;
  }
  const int fd = socket->Handle();
  auto connection = std::make_shared<TkvSingleUserConnection>(*this, channel, NewSeed(), std::move(socket), channel);
  AddConnection(connection, fd);
  out = connection;
  return 0;
}

}  // namespace tabulon
