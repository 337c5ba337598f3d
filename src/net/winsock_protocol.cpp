/*
 * Runs stream and discovery sockets on the protocol's event loop. OpenMedium binds the listener,
 * Listen then puts it under watch, and AcceptReady turns each waiting peer into a connection;
 * Connect builds the same kind of connection from an outgoing socket. From there ConnectionEvent
 * flushes output, reads into the connection's framer and hands whole packets to DeliverPacket.
 * Discovery has its own datagram socket, started and stopped apart from the listener. The bound
 * ports and the pause flag are atomics, since their getters may be called from another thread.
 */
#include "net/winsock_protocol.h"

#include "base/exceptions.h"
#include "base/format.h"
#include "net/discovery.h"
#include "os/socket_errors.h"

namespace tabulon {

namespace {

// Accepts and reads handled per event before the loop looks at the others.
constexpr int kAcceptsPerEvent = 64;
// Also caps the datagrams DiscoveryReady takes in one event.
constexpr int kReadsPerEvent = 16;

}  // namespace

TkvWinsockProtocol::TkvWinsockProtocol(std::string serverName, bool listen, TkvProtocolEvents& events,
                                       TkvProtocolOptions options)
    : TkvBaseCommsProtocol(std::move(serverName), listen, events, std::move(options), kNetworkMaxPacket) {}

TkvWinsockProtocol::~TkvWinsockProtocol() = default;

void TkvWinsockProtocol::OpenMedium() {
  if (!Listening()) return;
  std::unique_ptr<os::TkvSocket> listener;
  if (const int e = Environment().Network().ListenTcp(ListenAddress(), kBacklog, listener); e != 0) {
    RaiseWinsockError(e);
  }
  os::TkvSocketAddress bound;
  if (const int e = listener->LocalAddress(bound); e != 0) RaiseWinsockError(e);
  // The member is set after both steps have succeeded, so an error raised above leaves no
  // half-opened listener behind.
  listener_ = std::move(listener);
  listenPort_.store(bound.Port(), std::memory_order_release);
}

// The pause flag is cleared as well; left set, it would keep the next listener's first pause out
// of the log.
void TkvWinsockProtocol::CloseMedium() {
  CloseListener(listener_, listenerSource_);
  listenPort_.store(0, std::memory_order_release);
  acceptPaused_.store(false, std::memory_order_release);
}

void TkvWinsockProtocol::Listen() {
  TkvBaseCommsProtocol::Listen();
  // Without an opened listener, as in send mode, there is nothing to watch.
  if (listener_ != nullptr) WatchListener(*listener_, listenerSource_, [this] { AcceptReady(); });
}

void TkvWinsockProtocol::AcceptReady() {
  for (int i = 0; i < kAcceptsPerEvent && listener_ != nullptr; ++i) {
    std::unique_ptr<os::TkvSocket> socket;
    os::TkvSocketAddress peer;
    const int e = listener_->Accept(socket, &peer);
    if (e == os::wsa::WouldBlock) return;
    if (e == os::wsa::TooManyFiles) {
      // The connection stays queued; accepting resumes when a descriptor
      // may be free, instead of the loop waking for it again and again.
      Loop().ModifySource(listenerSource_, 0);
      // The exchange returns the old flag, so a pause is logged once however often this point is
      // reached.
      if (!acceptPaused_.exchange(true, std::memory_order_acq_rel)) {
        WriteProtocolError("Accepting paused: the process is out of file descriptors");
      }
      return;
    }
    // Other errors end this round alone; the listener stays open and watched.
    if (e != 0) {
      WriteProtocolError(FormatText("Unhandled Winsock Exception   %d", {e}));
      return;
    }
    Accepted(std::move(socket), peer);
  }
}

void TkvWinsockProtocol::Prepare(os::TkvSocket& socket) {
  socket.SetBufferSizes(kSocketBufferBytes, kSocketBufferBytes);
  if (socket.NoDelay()) socket.SetNoDelay(false);
}

void TkvWinsockProtocol::Accepted(std::unique_ptr<os::TkvSocket> socket, const os::TkvSocketAddress& peer) {
  Prepare(*socket);
  // The handle must be read before the move below, which leaves socket null.
  const int fd = socket->Handle();
  auto connection =
      std::make_shared<TkvWinsockConnection>(*this, NextLocalId(), NewSeed(), std::move(socket), peer.ToString());
  AddConnection(connection, fd);
}

// Does nothing unless accepting was paused. If descriptors are still short, the next AcceptReady
// pauses again and logs it again.
void TkvWinsockProtocol::ResumeAccepting() {
  if (!acceptPaused_.exchange(false, std::memory_order_acq_rel)) return;
  if (listener_ != nullptr && listenerSource_ != 0) Loop().ModifySource(listenerSource_, os::io_events::Readable);
}

void TkvWinsockProtocol::TimerTick() { ResumeAccepting(); }
void TkvWinsockProtocol::ConnectionClosed() { ResumeAccepting(); }

void TkvWinsockProtocol::ConnectionEvent(const std::shared_ptr<TkvConnection>& connection, std::uint32_t events) {
  auto& c = static_cast<TkvWinsockConnection&>(*connection);
  if ((events & os::io_events::Writable) != 0) c.Flush();
  // Closed and error events go through the read loop too, so bytes that arrived before the end are
  // still delivered.
  if ((events & (os::io_events::Readable | os::io_events::Closed | os::io_events::Error)) == 0) return;
  for (int i = 0; i < kReadsPerEvent; ++i) {
    // Tested before each read, because the flush or a packet just delivered may have closed the
    // connection.
    if (c.Closed()) {
      CloseConnection(connection, false);
      return;
    }
    TkvStreamFramer& framer = c.Framer();
    const os::TkvIoResult r = c.Socket().Receive(framer.Room());
    if (r.WouldBlock()) return;
    // With would-block ruled out, an error or 0 bytes (the peer ended the stream) closes with
    // true; the other two exits pass false.
    if (r.error != 0 || r.bytes == 0) {
      CloseConnection(connection, true);
      return;
    }
    framer.Commit(r.bytes);
    std::uint32_t badLength = 0;
    // The callback just notes a bad length; the close waits until Drain has returned and is done
    // with the framer.
    const bool ok = framer.Drain([&](TkvFrameKind kind, std::span<std::byte> packet, std::uint32_t length) {
      if (kind == TkvFrameKind::BadLength) {
        badLength = length;
        return;
      }
      // Packets left in the buffer after the connection closes are dropped.
      if (!c.Closed()) DeliverPacket(connection, packet);
    });
    if (!ok) {
      // A stream cannot find the next packet after a length it cannot use.
      WriteProtocolError(FormatText("Message size %d too large.", {badLength}));
      CloseConnection(connection, false);
      return;
    }
  }
}

// Failures come back as codes instead of being raised, and the new connection is stored in out
// just before the 0 is returned.
std::int32_t TkvWinsockProtocol::Connect(const std::string& address, std::uint32_t timeoutMs,
                                         std::shared_ptr<TkvConnection>& out) {
  TkvBaseCommsProtocol::Connect(address, timeoutMs, out);
  os::TkvSocketAddress server;
  if (const std::int32_t e = ServerAddress(address, server); e != 0) return e;
  std::unique_ptr<os::TkvSocket> socket;
  if (const int e = Environment().Network().ConnectTcp(server, timeoutMs, socket); e != 0) return e;
  Prepare(*socket);
  const int fd = socket->Handle();
  auto connection =
      std::make_shared<TkvWinsockConnection>(*this, NextLocalId(), NewSeed(), std::move(socket), server.ToString());
  AddConnection(connection, fd);
  out = connection;
  return 0;
}

// A second call while the socket is open changes nothing. An error raised here leaves discovery_
// null, so a later call can try again.
void TkvWinsockProtocol::StartAnsweringDiscovery() {
  if (discovery_ != nullptr) return;
  std::unique_ptr<os::TkvSocket> socket;
  if (const int e = Environment().Network().OpenUdp(DiscoveryAddress(), DiscoveryBroadcast(), socket); e != 0) {
    RaiseWinsockError(e);
  }
  os::TkvSocketAddress bound;
  socket->LocalAddress(bound);
  if (const int e = Loop().AddSource(socket->Handle(), os::io_events::Readable, [this](std::uint32_t) {
        DiscoveryReady();
      }, discoverySource_);
      e != 0) {
    RaiseWinsockError(e);
  }
  discovery_ = std::move(socket);
  discoveryPort_.store(bound.Port(), std::memory_order_release);
  SetAnswering(true);
}

void TkvWinsockProtocol::StopAnsweringDiscovery() {
  SetAnswering(false);
  if (discovery_ == nullptr) return;
  // The source leaves the loop before the socket closes, as the system may give a closed
  // descriptor's number to something else.
  if (discoverySource_ != 0) Loop().RemoveSource(discoverySource_);
  discoverySource_ = 0;
  discovery_->Close();
  discovery_.reset();
  discoveryPort_.store(0, std::memory_order_release);
}

void TkvWinsockProtocol::DiscoveryReady() {
  std::byte buffer[kDiscoveryAnswerSize];
  for (int i = 0; i < kReadsPerEvent && discovery_ != nullptr; ++i) {
    os::TkvSocketAddress from;
    const os::TkvIoResult r = discovery_->ReceiveFrom(buffer, from);
    if (r.error != 0) return;
    events_.DatagramReceived(from.HostText());
    // Such datagrams get no answer, though their sender has already been reported to events_.
    if (r.bytes > sizeof buffer || !IsDiscoveryQuery(std::span<const std::byte>(buffer, r.bytes))) continue;
    os::TkvSocketAddress to = from;
    // The answer goes to the sender's host but to the fixed answer port, whatever port the query
    // came from.
    to.SetPort(DiscoveryAnswerPort());
    const std::vector<std::byte> answer = DiscoveryAnswer(ServerName(), NetworkName());
    // An answer that would block is dropped without a log line.
    if (const os::TkvIoResult sent = discovery_->SendTo(answer, to); sent.error != 0 && !sent.WouldBlock()) {
      WriteProtocolError(FormatText("Unhandled Winsock Exception   %d", {sent.error}));
    }
  }
}

}  // namespace tabulon
