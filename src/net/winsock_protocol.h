// TkvWinsockProtocol: what the two socket protocols share (TCP/IP and
// IPX/SPX on its loopback emulation): a listening stream socket with a
// backlog of 5 (SO_REUSEADDR, never SO_REUSEPORT), accepted connections
// with 32 768-byte buffers and the Nagle delay on, the framing of each
// connection's byte stream (stream_framer.h: a length below 32 or above the
// maximum is logged "Message size %d too large." and closes that
// connection alone), sends through each connection's outgoing queue, and
// the discovery socket (discovery.h).
//
// Accepting pauses while the process is out of descriptors (EMFILE) and
// resumes at the next keep-alive tick or closed connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/base_comms_protocol.h"
#include "net/winsock_connection.h"
#include "os/socket.h"

namespace tabulon {

class TkvWinsockProtocol : public TkvBaseCommsProtocol {
 public:
  static constexpr int kBacklog = 5;
  static constexpr int kSocketBufferBytes = 32768;

  TkvWinsockProtocol(std::string serverName, bool listen, TkvProtocolEvents& events, TkvProtocolOptions options);
  ~TkvWinsockProtocol() override;

  // The ports the listening and discovery sockets are bound to (a setting
  // of 0 binds a free port, reported here); 0 while not bound.
  std::uint16_t ListenPort() const { return listenPort_.load(std::memory_order_acquire); }
  std::uint16_t DiscoveryPort() const { return discoveryPort_.load(std::memory_order_acquire); }
  bool AcceptPaused() const { return acceptPaused_.load(std::memory_order_acquire); }

  void Listen() override;
  std::int32_t Connect(const std::string& address, std::uint32_t timeoutMs,
                       std::shared_ptr<TkvConnection>& out) override;
  void StartAnsweringDiscovery() override;
  void StopAnsweringDiscovery() override;

 protected:
  // The listening socket's address and port, the discovery socket's, the
  // port answers go to, and whether the discovery socket allows broadcast.
  virtual os::TkvSocketAddress ListenAddress() const = 0;
  virtual os::TkvSocketAddress DiscoveryAddress() const = 0;
  virtual std::uint16_t DiscoveryAnswerPort() const = 0;
  virtual bool DiscoveryBroadcast() const = 0;
  // The server address a send-mode name stands for.
  virtual std::int32_t ServerAddress(const std::string& name, os::TkvSocketAddress& out) = 0;

  void OpenMedium() override;
  void CloseMedium() override;
  void ConnectionEvent(const std::shared_ptr<TkvConnection>& connection, std::uint32_t events) override;
  void TimerTick() override;
  void ConnectionClosed() override;

 private:
  void AcceptReady();
  void Accepted(std::unique_ptr<os::TkvSocket> socket, const os::TkvSocketAddress& peer);
  void ResumeAccepting();
  void DiscoveryReady();
  void Prepare(os::TkvSocket& socket);

  std::unique_ptr<os::TkvSocket> listener_;
  os::TkvEventLoop::SourceId listenerSource_ = 0;
  std::unique_ptr<os::TkvSocket> discovery_;
  os::TkvEventLoop::SourceId discoverySource_ = 0;
  std::atomic<std::uint16_t> listenPort_{0};
  std::atomic<std::uint16_t> discoveryPort_{0};
  std::atomic<bool> acceptPaused_{false};
};

}  // namespace tabulon
