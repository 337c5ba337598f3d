// TkvBaseCommsProtocol: the base of the protocols. A protocol moves
// packets between its transport and the other ends over one medium (TCP/IP,
// IPX/SPX on its loopback emulation, the single-user channel): it keeps one
// TkvConnection per client (listen mode) or per channel to the server
// (send mode), scrambles packets per connection, keeps idle connections
// alive and drops dead ones, and reports arriving packets and departed
// clients to its transport (TkvProtocolEvents).
//
// Threads. The protocol lives on its transport's thread: Start makes its
// event loop (the notification window: the keep-alive timer, its sockets,
// the posted items) on that thread, Pump runs the loop there, Stop closes
// everything there. Other threads only send (through the connections),
// post and wake the loop, hang connections up (the close itself then runs
// on the protocol's thread) and read the lists and figures.
//
// Keep-alives (every keep-alive interval, connections last first): a
// connection that is not busy and whose retries reached the keep-alive
// retries is hung up; otherwise one whose answer flag is set or whose
// last-message timer (the last-message interval, on the environment's
// clock) has expired is sent a keep-alive and its retries counted. A
// connection whose outgoing queue has made no progress for retries x
// interval is hung up, busy or not.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/loggable_component.h"
#include "net/connection.h"
#include "net/net_settings.h"
#include "os/environment.h"
#include "os/event_loop.h"

namespace tabulon {

// The keep-alive values of a protocol (the general settings KAInterval,
// KARetries and LstMsgIntvl, or those an attach reply hands a client).
struct TkvKeepAliveSettings {
  static constexpr std::uint32_t kMin = 1;
  static constexpr std::uint32_t kMax = 3'600'000;

  std::uint32_t intervalMs = 5000;
  std::uint32_t retries = 5;
  std::uint32_t lastMessageIntervalMs = 30000;

  // Each value clamped to 1 to 3 600 000.
  TkvKeepAliveSettings Clamped() const;
  bool operator==(const TkvKeepAliveSettings&) const = default;
};

// Everything a protocol is made with beyond its server name and mode.
struct TkvProtocolOptions {
  static constexpr std::size_t kDefaultSendQueueBytes = 256 * 1024;

  TkvProtocolPorts ports;
  // TCP/IP: a numeric address to listen on; empty: the host address at
  // interfaceIndex (-1: any address).
  std::string bindAddress;
  std::int32_t interfaceIndex = -1;
  // The single-user channel: the folder LocalSocketFolder gives. A
  // listening protocol makes and checks it; a calling one checks it.
  std::string localSocketFolder;
  // IPX/SPX emulation ([net] ipx_emulation, ipx_port_offset, ipx_network).
  bool ipxEmulation = false;
  std::uint32_t ipxPortOffset = TkvNetSettings::kDefaultIpxPortOffset;
  std::uint32_t ipxNetwork = TkvNetSettings::kDefaultIpxNetwork;
  TkvKeepAliveSettings keepAlive;
  // The bound of each connection's outgoing queue.
  std::size_t sendQueueBytes = kDefaultSendQueueBytes;
  // Sockets, loop, clock and random bytes; null: the process's. Must
  // outlive the protocol.
  os::TkvEnvironment* environment = nullptr;
};

// The options of a run from the [net] settings, the stored general settings
// and the home folder (the local socket folder is computed, not made).
TkvProtocolOptions ProtocolOptionsFor(const TkvNetSettings& settings, const TkvStoredNetSettings& stored,
                                      const std::string& homeFolder);

// What a protocol tells its transport, always on the protocol's thread.
class TkvProtocolEvents {
 public:
  virtual ~TkvProtocolEvents() = default;
  // A whole packet arrived, unscrambled (keep-alives are the protocol's).
  virtual void PacketReceived(const std::shared_ptr<TkvConnection>& connection, std::span<const std::byte> packet) = 0;
  // The connection has gone: closed by the other end (byPeer) or here.
  // Reported once per connection, after it has been unlisted.
  virtual void ClientGone(const std::shared_ptr<TkvConnection>& connection, bool byPeer) = 0;
  // A datagram arrived on the discovery socket from the address.
  virtual void DatagramReceived(const std::string& from) = 0;
  // An item was posted to the loop (never the bare wake-up).
  virtual void ItemPosted(const os::TkvPostedItem& item) = 0;
};

class TkvBaseCommsProtocol : public TkvLoggableComponent {
 public:
  static constexpr std::int32_t kNoConnectionResult = 292;
  static constexpr std::uint32_t kKeepAliveTimerId = 1;

  TkvBaseCommsProtocol(std::string serverName, bool listen, TkvProtocolEvents& events, TkvProtocolOptions options,
                       std::size_t maxPacket);
  // Stop() must have run on the protocol's thread (the transport does it).
  ~TkvBaseCommsProtocol() override;

  // "TCP/IP", "IPX/SPX", "Windows Messaging" (in "Could not start %s
  // protocol.").
  virtual std::string DisplayName() const = 0;
  bool Listening() const { return listen_; }
  const std::string& ServerName() const { return serverName_; }
  // "Local" until the protocol has its address text.
  std::string NetworkName() const;
  std::size_t MaxPacketSize() const { return maxPacket_; }
  const TkvProtocolOptions& Options() const { return options_; }
  os::TkvEnvironment& Environment() const { return environment_; }

  TkvKeepAliveSettings KeepAlive() const;
  // Takes clamped values and restarts the timer when started. Any thread.
  void SetKeepAlive(const TkvKeepAliveSettings& settings);
  // retries x interval: how long an outgoing queue may make no progress.
  std::uint64_t StallLimitMs() const;

  // ---- life (the transport's thread) --------------------------------------------
  // Makes the event loop with the keep-alive timer (368 "No window
  // resources left..." when it cannot, after logging "Could not create
  // notification window.") and opens the medium (raises on failure); sets
  // the started flag.
  void Start();
  // Closes every connection (each reported gone), the medium and the loop;
  // clears the started flag. Safe to call when not started.
  void Stop();
  bool IsStarted() const { return started_.load(std::memory_order_acquire); }
  // The started event the state walk waits on.
  void SignalStarted();
  bool WaitStarted(std::uint32_t timeoutMs);

  // Starts accepting clients; in send mode raises 370 ("Clients cannot
  // issue listen requests, they only call").
  virtual void Listen();
  // Opens a channel to the server at address (send mode, the protocol's
  // thread), waiting at most timeoutMs; in listen mode raises 369
  // ("Servers cannot issue call requests, they only listen"). Answers 0
  // with out set, or a failure code.
  virtual std::int32_t Connect(const std::string& address, std::uint32_t timeoutMs,
                               std::shared_ptr<TkvConnection>& out);
  // Opens or closes the discovery socket (the protocol's thread).
  virtual void StartAnsweringDiscovery();
  virtual void StopAnsweringDiscovery();
  bool AnsweringDiscovery() const { return answering_.load(std::memory_order_acquire); }

  // Sends a packet to the connection of clientId: 292 when there is none.
  // On the protocol's thread it never waits.
  std::int32_t Send(std::uint32_t clientId, std::span<const std::byte> packet);
  // Closes the connection and reports its client gone. On the protocol's
  // thread at once; from another thread the close follows there.
  void HangUp(std::uint32_t clientId);
  void HangUp(const std::shared_ptr<TkvConnection>& connection);

  // Runs the loop once: waits up to timeoutMs (-1: until something
  // happens) and dispatches what is ready.
  int Pump(int timeoutMs);
  // Posts to the loop (dropped when not started). Any thread.
  void Post(const os::TkvPostedItem& item);
  void PostTask(std::function<void()> task);
  void Wake() { Post(os::TkvPostedItem{}); }
  // Makes a pending Pump return at once and further Pumps not wait. Any
  // thread.
  void Interrupt();

  // The connection's scrambler seed, and its index entry after attach.
  void SetSeed(std::uint32_t clientId, std::uint32_t seed);
  bool Rebind(std::uint32_t oldId, std::uint32_t newId);

  std::shared_ptr<TkvConnection> FindConnection(std::uint32_t id) const;
  std::vector<std::shared_ptr<TkvConnection>> Connections() const;
  std::uint32_t ConnectionCount() const;

  // The keep-alive timer's work; tests may run it on the protocol's thread
  // through PostTask.
  void KeepAliveCheck();
  // Whether the calling thread runs this protocol.
  bool OnThread() const;

  // Where the protocol's lines go: its transport, whose log and log switch
  // then hold for the protocol too (null: the protocol's own). Set before
  // Start; the source must outlive the protocol.
  void SetLogSource(const TkvLoggableComponent* source) { logSource_ = source; }
  // The protocol's own lines, as "%s: %s" with the display name: traffic
  // (only while logging is on) and errors (whenever a log is set).
  void WriteProtocolLine(std::string_view text) const;
  void WriteProtocolError(std::string_view text) const;

  // The seed of a new connection (random bytes, the fallback when 0).
  std::uint32_t NewSeed();
  std::uint64_t NowTick() const { return environment_.Clock().TickMs(); }

 protected:
  // The medium: OpenMedium binds what it needs (raises on failure),
  // CloseMedium closes it; both on the protocol's thread.
  virtual void OpenMedium() = 0;
  virtual void CloseMedium() = 0;
  // The events of a listed connection's descriptor.
  virtual void ConnectionEvent(const std::shared_ptr<TkvConnection>& connection, std::uint32_t events) = 0;
  // Extra work of each timer tick and of each closed connection.
  virtual void TimerTick() {}
  virtual void ConnectionClosed() {}

  os::TkvEventLoop& Loop() { return *loop_; }
  // Lists a new connection and watches its descriptor.
  void AddConnection(const std::shared_ptr<TkvConnection>& connection, int fd);
  // The receiving routine of one framed packet (writable: it is
  // unscrambled in place): keep-alive bookkeeping, the length check, then
  // the transport.
  void DeliverPacket(const std::shared_ptr<TkvConnection>& connection, std::span<std::byte> packet);
  // Unlists, closes and reports the connection (once); the protocol's
  // thread.
  void CloseConnection(const std::shared_ptr<TkvConnection>& connection, bool byPeer);
  std::uint32_t NextLocalId();
  void SetNetworkName(std::string name);
  // Watches a listening socket (once; a watched one stays as it is):
  // ready runs when a connection waits. Raises the loop's refusal.
  void WatchListener(os::TkvSocket& listener, os::TkvEventLoop::SourceId& source, std::function<void()> ready);
  // Unwatches and closes a listening socket; a null one stays null.
  void CloseListener(std::unique_ptr<os::TkvSocket>& listener, os::TkvEventLoop::SourceId& source);
  // Waits at most timeoutMs for socket to become readable, on a loop of
  // its own (the protocol's loop is not re-entered).
  bool WaitReadable(os::TkvSocket& socket, std::uint32_t timeoutMs);

  TkvProtocolEvents& events_;

 private:
  const TkvLoggableComponent* logSource_ = nullptr;
  void PostedItem(const os::TkvPostedItem& item);

  const std::string serverName_;
  const bool listen_;
  const TkvProtocolOptions options_;
  os::TkvEnvironment& environment_;
  const std::size_t maxPacket_;

  mutable std::mutex mutex_;  // the lists, the names, the keep-alive values
  std::vector<std::shared_ptr<TkvConnection>> connections_;  // creation order
  std::map<std::uint32_t, std::shared_ptr<TkvConnection>> byId_;
  std::string networkName_ = "Local";
  TkvKeepAliveSettings keepAlive_;
  std::uint32_t nextLocal_ = 0;

  std::mutex loopMutex_;  // the loop pointer for other threads' posts
  std::unique_ptr<os::TkvEventLoop> loop_;
  os::TkvEventLoop::SourceId timer_ = 0;
  std::atomic<std::thread::id> thread_{};
  std::atomic<bool> started_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> answering_{false};

  std::mutex startedMutex_;
  std::condition_variable startedSignal_;
  bool startedSignalled_ = false;

 protected:
  void SetAnswering(bool on) { answering_.store(on, std::memory_order_release); }
};

}  // namespace tabulon
