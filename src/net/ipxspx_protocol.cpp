/*
 * Maps IPX/SPX socket numbers to loopback ports and makes up the network name, while the base
 * class carries the traffic. The constructor works out the three ports once, and the address
 * overrides hand them to the base class.
 */
#include "net/ipxspx_protocol.h"

#include <cstdio>

#include "base/exceptions.h"
#include "os/socket_errors.h"

namespace tabulon {

namespace {

constexpr int kNoDriver = 385;

}  // namespace

TkvIPXSPXProtocol::TkvIPXSPXProtocol(std::string serverName, bool listen, TkvProtocolEvents& events,
                                     TkvProtocolOptions options)
    : TkvWinsockProtocol(std::move(serverName), listen, events, std::move(options)) {
  // Reads Options() and not the options parameter, which was moved from in the base class call.
  if (!Available(Options())) RaiseGeneralError(kNoDriver);
  const TkvProtocolPorts& ports = Options().ports;
  const std::uint32_t offset = Options().ipxPortOffset;
  if (!PortOf(ports.spx, offset, spxPort_) || !PortOf(ports.ipxServer, offset, serverPort_) ||
      !PortOf(ports.ipxClient, offset, answerPort_)) {
    RaiseWinsockError(os::wsa::AddressNotAvailable);
  }
  if (listen) SetNetworkName(AddressText(Options().ipxNetwork, LocalNode(Environment().Network())));
}

bool TkvIPXSPXProtocol::PortOf(std::uint32_t socketNumber, std::uint32_t offset, std::uint16_t& port) {
  if (socketNumber == 0) {
    port = 0;
    return true;
  }
  const std::uint32_t value = socketNumber + offset;
  // With an offset of 10000, socket number 5000 gives port 15000, while 60000 gives 70000 and
  // fails, leaving port unchanged.
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

std::array<std::uint8_t, 6> TkvIPXSPXProtocol::LocalNode(os::TkvNetwork& network) {
  std::vector<os::TkvHardwareAddress> addresses;
  if (network.HardwareAddresses(addresses) == 0) {
    for (const os::TkvHardwareAddress& a : addresses) {
      if (a.loopback) continue;
      bool zero = true;
      for (std::uint8_t b : a.bytes) zero = zero && b == 0;
      // An address of all zeros identifies no interface and is passed over. If none remains, or
      // the query fails, kFixedNode is the answer.
      if (!zero) return a.bytes;
    }
  }
  return kFixedNode;
}

std::string TkvIPXSPXProtocol::AddressText(std::uint32_t network, const std::array<std::uint8_t, 6>& node) {
  // The text takes 8 + 1 + 17 = 26 characters, which with the terminator fits in 32.
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%02X-%02X-%02X-%02X-%02X-%02X", static_cast<unsigned>(network), node[0],
                node[1], node[2], node[3], node[4], node[5]);
  return text;
}

os::TkvSocketAddress TkvIPXSPXProtocol::ListenAddress() const { return os::TkvSocketAddress::LoopbackIPv4(spxPort_); }

os::TkvSocketAddress TkvIPXSPXProtocol::DiscoveryAddress() const {
  return os::TkvSocketAddress::LoopbackIPv4(serverPort_);
}

std::int32_t TkvIPXSPXProtocol::ServerAddress(const std::string&, os::TkvSocketAddress& out) {
  // The emulation reaches this machine only, whatever network and node the
  // name gives.
  out = os::TkvSocketAddress::LoopbackIPv4(spxPort_);
  // Port 0 can be bound, where it means any free port, but it cannot be connected to.
  return spxPort_ == 0 ? os::wsa::AddressNotAvailable : 0;
}

}  // namespace tabulon
