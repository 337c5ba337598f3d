// TkvIPXSPXProtocol: IPX/SPX, which the kernel does not carry, emulated on
// loopback so every path runs: SPX connections are TCP connections and IPX
// datagrams UDP datagrams on 127.0.0.1, each socket number mapped to the
// port number + [net] ipx_port_offset (default 10000, so the emulated
// ports never meet the TCP/IP ones; a socket number 0 binds a free port).
// The network number is [net] ipx_network, the node the first hardware
// address of a non-loopback interface (or 02-00-00-00-00-01 when there is
// none); the network name is "NNNNNNNN:HH-HH-HH-HH-HH-HH" (26 characters).
//
// Without [net] ipx_emulation the protocol is not available and its
// transport reports Unsupported ("Driver not installed").
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "net/winsock_protocol.h"

namespace tabulon {

class TkvIPXSPXProtocol final : public TkvWinsockProtocol {
 public:
  static constexpr std::array<std::uint8_t, 6> kFixedNode = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

  // Raises 385 ("Winsock communications: Winsock not found, or DLL is
  // invalid") when the emulation is off, and a Winsock error when a socket
  // number and the offset exceed 65535.
  TkvIPXSPXProtocol(std::string serverName, bool listen, TkvProtocolEvents& events, TkvProtocolOptions options);

  std::string DisplayName() const override { return "IPX/SPX"; }

  // Whether the options make the protocol available.
  static bool Available(const TkvProtocolOptions& options) { return options.ipxEmulation; }
  // The node of this machine and the network name of a network and node.
  static std::array<std::uint8_t, 6> LocalNode(os::TkvNetwork& network);
  static std::string AddressText(std::uint32_t network, const std::array<std::uint8_t, 6>& node);
  // The loopback port of a socket number (0 stays 0); false past 65535.
  static bool PortOf(std::uint32_t socketNumber, std::uint32_t offset, std::uint16_t& port);

 protected:
  os::TkvSocketAddress ListenAddress() const override;
  os::TkvSocketAddress DiscoveryAddress() const override;
  std::uint16_t DiscoveryAnswerPort() const override { return answerPort_; }
  bool DiscoveryBroadcast() const override { return true; }
  std::int32_t ServerAddress(const std::string& name, os::TkvSocketAddress& out) override;

 private:
  std::uint16_t spxPort_ = 0;
  std::uint16_t serverPort_ = 0;
  std::uint16_t answerPort_ = 0;
};

}  // namespace tabulon
