// TkvNetwork: what the protocols ask of the machine's network: sockets
// (made non-blocking and close-on-exec), the interface addresses
// (getifaddrs), host names, and the machine's host name. The environment
// (environment.h) hands one out; TkvForwardingNetwork lets a test replace
// single operations.
//
// Every operation answers 0 or a Winsock error number (socket_errors.h).
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/socket.h"

namespace tabulon::os {

// One address of one interface, in the order getifaddrs gives them.
struct TkvInterfaceAddress {
  std::string interfaceName;
  TkvSocketAddress address;  // port 0
  bool loopback = false;
};

// One interface's hardware (link-layer) address.
struct TkvHardwareAddress {
  std::string interfaceName;
  std::array<std::uint8_t, 6> bytes{};
  bool loopback = false;
};

class TkvNetwork {
 public:
  TkvNetwork() = default;
  TkvNetwork(const TkvNetwork&) = delete;
  TkvNetwork& operator=(const TkvNetwork&) = delete;
  virtual ~TkvNetwork() = default;

  // A TCP socket bound to address (SO_REUSEADDR set, never SO_REUSEPORT)
  // and listening with the backlog. Port 0 binds a free port
  // (LocalAddress tells which).
  virtual int ListenTcp(const TkvSocketAddress& address, int backlog, std::unique_ptr<TkvSocket>& out) = 0;
  // Connects a TCP socket, waiting at most timeoutMs (0: the system's own
  // limit). The socket is non-blocking afterwards.
  virtual int ConnectTcp(const TkvSocketAddress& address, std::uint32_t timeoutMs,
                         std::unique_ptr<TkvSocket>& out) = 0;
  // A UDP socket bound to address; broadcast sets SO_BROADCAST.
  virtual int OpenUdp(const TkvSocketAddress& address, bool broadcast, std::unique_ptr<TkvSocket>& out) = 0;
  // A local SOCK_SEQPACKET socket bound to path (a socket file left there
  // is replaced; any other file there is refused with
  // wsa::AddressInUse) and listening with the backlog.
  virtual int ListenLocal(const std::string& path, int backlog, std::unique_ptr<TkvSocket>& out) = 0;
  // Connects a local SOCK_SEQPACKET socket to path. wsa::ConnectionRefused
  // when nothing listens there.
  virtual int ConnectLocal(const std::string& path, std::unique_ptr<TkvSocket>& out) = 0;

  // The numeric address or the addresses the name resolves to (IPv4
  // first), each with port.
  virtual int Resolve(std::string_view host, std::uint16_t port, std::vector<TkvSocketAddress>& out) = 0;
  // The IPv4 addresses of the machine's interfaces, loopback included.
  virtual int InterfaceAddresses(std::vector<TkvInterfaceAddress>& out) = 0;
  // The hardware addresses of the interfaces that have one.
  virtual int HardwareAddresses(std::vector<TkvHardwareAddress>& out) = 0;

  // The process's. Never null; lives for the process.
  static TkvNetwork& Default();
};

class TkvForwardingNetwork : public TkvNetwork {
 public:
  // base must outlive this network.
  explicit TkvForwardingNetwork(TkvNetwork& base) : base_(base) {}

  int ListenTcp(const TkvSocketAddress& address, int backlog, std::unique_ptr<TkvSocket>& out) override {
    return base_.ListenTcp(address, backlog, out);
  }
  int ConnectTcp(const TkvSocketAddress& address, std::uint32_t timeoutMs, std::unique_ptr<TkvSocket>& out) override {
    return base_.ConnectTcp(address, timeoutMs, out);
  }
  int OpenUdp(const TkvSocketAddress& address, bool broadcast, std::unique_ptr<TkvSocket>& out) override {
    return base_.OpenUdp(address, broadcast, out);
  }
  int ListenLocal(const std::string& path, int backlog, std::unique_ptr<TkvSocket>& out) override {
    return base_.ListenLocal(path, backlog, out);
  }
  int ConnectLocal(const std::string& path, std::unique_ptr<TkvSocket>& out) override {
    return base_.ConnectLocal(path, out);
  }
  int Resolve(std::string_view host, std::uint16_t port, std::vector<TkvSocketAddress>& out) override {
    return base_.Resolve(host, port, out);
  }
  int InterfaceAddresses(std::vector<TkvInterfaceAddress>& out) override { return base_.InterfaceAddresses(out); }
  int HardwareAddresses(std::vector<TkvHardwareAddress>& out) override { return base_.HardwareAddresses(out); }

 protected:
  TkvNetwork& Base() const { return base_; }

 private:
  TkvNetwork& base_;
};

}  // namespace tabulon::os
