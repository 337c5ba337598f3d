// TkvTCPIPProtocol: packets over TCP, discovery over UDP.
//
// The listening address is [net] bind_address when set, else the host
// address the interface index chooses (-1: any address); its dotted form
// is the network name. Ports: the TCP port for connections, the UDP server
// port for discovery queries, the UDP client port for the answers. In send
// mode the server name is "HOST" or "HOST:PORT" ("[v6]:PORT"), the port
// defaulting to the TCP port.
#pragma once

#include <string>
#include <vector>

#include "net/winsock_protocol.h"

namespace tabulon {

class TkvTCPIPProtocol final : public TkvWinsockProtocol {
 public:
  // In listen mode the address is settled here: an index with no address
  // raises 387 ("Winsock communications: Cannot retrieve local address
  // information").
  TkvTCPIPProtocol(std::string serverName, bool listen, TkvProtocolEvents& events, TkvProtocolOptions options);

  std::string DisplayName() const override { return "TCP/IP"; }

  // The interface list the console offers: "<ALL INTERFACES>", then
  // "Adapter %d: %s" for each host address but 127.0.0.1 (%d its position
  // in the host's list).
  static std::vector<std::string> InterfaceList(os::TkvNetwork& network);
  // The address the index chooses (-1: any); false when there is none.
  static bool AddressOfInterface(os::TkvNetwork& network, std::int32_t index, os::TkvSocketAddress& out);
  // "HOST[:PORT]" of a send-mode server name; false when malformed.
  static bool SplitHostPort(const std::string& name, std::uint16_t defaultPort, std::string& host, std::uint16_t& port);

 protected:
  os::TkvSocketAddress ListenAddress() const override;
  os::TkvSocketAddress DiscoveryAddress() const override;
  std::uint16_t DiscoveryAnswerPort() const override { return Options().ports.udpClient; }
  bool DiscoveryBroadcast() const override { return false; }
  std::int32_t ServerAddress(const std::string& name, os::TkvSocketAddress& out) override;

 private:
  os::TkvSocketAddress address_;  // port 0
};

}  // namespace tabulon
