/*
 * Settles which local address a listening end binds to and turns a send-mode server name into an
 * address to connect to. The constructor fixes the listening address once, with port 0; the
 * connection and discovery addresses are copies of it that differ only in the port put in. On the
 * sending side the name is split into host and port, and the host is then resolved through the
 * environment's network.
 */
#include "net/tcpip_protocol.h"

#include <charconv>

#include "base/exceptions.h"
#include "base/format.h"
#include "os/socket_errors.h"

namespace tabulon {

namespace {

constexpr int kNoLocalAddress = 387;

}  // namespace

TkvTCPIPProtocol::TkvTCPIPProtocol(std::string serverName, bool listen, TkvProtocolEvents& events,
                                   TkvProtocolOptions options)
    : TkvWinsockProtocol(std::move(serverName), listen, events, std::move(options)) {
  // In send mode address_ keeps its default value and no network name is set here.
  if (!listen) return;
  if (!Options().bindAddress.empty()) {
    const auto parsed = os::TkvSocketAddress::ParseNumeric(Options().bindAddress, 0);
    if (!parsed) RaiseGeneralError(kNoLocalAddress);
    address_ = *parsed;
  } else if (!AddressOfInterface(Environment().Network(), Options().interfaceIndex, address_)) {
    RaiseGeneralError(kNoLocalAddress);
  }
  SetNetworkName(address_.HostText());
}

bool TkvTCPIPProtocol::AddressOfInterface(os::TkvNetwork& network, std::int32_t index, os::TkvSocketAddress& out) {
  if (index == -1) {
    out = os::TkvSocketAddress::AnyIPv4(0);
    return true;
  }
  std::vector<os::TkvInterfaceAddress> addresses;
  // Other negative indexes are refused here, before the cast to size_t would turn them into huge
  // positions.
  if (index < 0 || network.InterfaceAddresses(addresses) != 0) return false;
  if (static_cast<std::size_t>(index) >= addresses.size()) return false;
  out = addresses[static_cast<std::size_t>(index)].address;
  out.SetPort(0);
  return true;
}

std::vector<std::string> TkvTCPIPProtocol::InterfaceList(os::TkvNetwork& network) {
  std::vector<std::string> list = {"<ALL INTERFACES>"};
  std::vector<os::TkvInterfaceAddress> addresses;
  if (network.InterfaceAddresses(addresses) != 0) return list;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string text = addresses[i].address.HostText();
    // The skipped loopback entry still counts in i, so the number shown stays a valid index for
    // AddressOfInterface: with loopback at 0, the next address is listed as "Adapter 1".
    if (text == "127.0.0.1") continue;
    list.push_back(FormatText("Adapter %d: %s", {static_cast<unsigned long long>(i), text}));
  }
  return list;
}

bool TkvTCPIPProtocol::SplitHostPort(const std::string& name, std::uint16_t defaultPort, std::string& host,
                                     std::uint16_t& port) {
  port = defaultPort;
  host.clear();
  const std::string_view text = name;
  std::string_view portText;
  bool hasPort = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:80" close is 4, so three characters from offset 1 give "::1" and the rest is
    // ":80".
    host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
      hasPort = true;
    }
  } else {
    const std::size_t first = text.find(':');
    // Two colons or more: a bare IPv6 address, without a port.
    if (first != std::string_view::npos && first == text.rfind(':')) {
      host = std::string(text.substr(0, first));
      portText = text.substr(first + 1);
      hasPort = true;
    } else {
      host = std::string(text);
    }
  }
  if (host.empty()) return false;
  if (hasPort) {
    unsigned value = 0;
    const char* end = portText.data() + portText.size();
    const auto [ptr, ec] = std::from_chars(portText.data(), end, value);
    // The whole text must be a number from 1 to 65535: "HOST:", "HOST:80x" and "HOST:70000" all
    // fail. The range is checked while the value is still an unsigned, before it is narrowed to 16
    // bits.
    if (portText.empty() || ec != std::errc() || ptr != end || value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
  }
  return true;
}

os::TkvSocketAddress TkvTCPIPProtocol::ListenAddress() const {
  os::TkvSocketAddress a = address_;
  a.SetPort(Options().ports.tcp);
  return a;
}

os::TkvSocketAddress TkvTCPIPProtocol::DiscoveryAddress() const {
  os::TkvSocketAddress a = address_;
  a.SetPort(Options().ports.udpServer);
  return a;
}

std::int32_t TkvTCPIPProtocol::ServerAddress(const std::string& name, os::TkvSocketAddress& out) {
  std::string host;
  std::uint16_t port = 0;
  // A malformed name gets the same error code as an unknown host.
  if (!SplitHostPort(name, Options().ports.tcp, host, port)) return os::wsa::HostNotFound;
  std::vector<os::TkvSocketAddress> found;
  if (const int e = Environment().Network().Resolve(host, port, found); e != 0) return e;
  out = found.front();
  return 0;
}

}  // namespace tabulon
