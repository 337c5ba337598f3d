/*
 * Builds, parses, classifies and prints socket addresses without opening a socket. The factories
 * set the family, and the other methods choose by it which of the shared fields count: the first 4
 * or all 16 bytes with the port, or the path. Unused fields keep their defaults, which the
 * member-by-member comparison relies on.
 */
#include "os/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "os/socket_errors.h"

namespace tabulon::os {

bool TkvIoResult::WouldBlock() const { return error == wsa::WouldBlock; }

TkvSocketAddress TkvSocketAddress::IPv4(std::array<std::uint8_t, 4> bytes, std::uint16_t port) {
  TkvSocketAddress a;
  a.family_ = TkvAddressFamily::IPv4;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  a.port_ = port;
  return a;
}

TkvSocketAddress TkvSocketAddress::IPv6(std::array<std::uint8_t, 16> bytes, std::uint16_t port) {
  TkvSocketAddress a;
  a.family_ = TkvAddressFamily::IPv6;
  a.bytes_ = bytes;
  a.port_ = port;
  return a;
}

TkvSocketAddress TkvSocketAddress::AnyIPv4(std::uint16_t port) { return IPv4({0, 0, 0, 0}, port); }
TkvSocketAddress TkvSocketAddress::LoopbackIPv4(std::uint16_t port) { return IPv4({127, 0, 0, 1}, port); }

TkvSocketAddress TkvSocketAddress::Local(std::string path) {
  TkvSocketAddress a;
  a.family_ = TkvAddressFamily::Local;
  a.path_ = std::move(path);
  return a;
}

std::optional<TkvSocketAddress> TkvSocketAddress::ParseNumeric(std::string_view host, std::uint16_t port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string text(host);
  in_addr v4{};
  // inet_pton takes only the full four-part form, so "127.1" is not an address here, and host
  // names fall through to nullopt.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &v4, 4);
    return IPv4(b, port);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &v6, 16);
    return IPv6(b, port);
  }
  return std::nullopt;
}

// The span points into this object, so it must not outlive the address.
std::span<const std::uint8_t> TkvSocketAddress::Bytes() const {
  switch (family_) {
    case TkvAddressFamily::IPv4: return std::span<const std::uint8_t>(bytes_.data(), 4);
    case TkvAddressFamily::IPv6: return std::span<const std::uint8_t>(bytes_.data(), 16);
    default: return {};
  }
}

bool TkvSocketAddress::IsAny() const {
  const auto b = Bytes();
  // Without this, a local or empty address would pass the loop below and count as any.
  if (b.empty()) return false;
  for (std::uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}

bool TkvSocketAddress::IsLoopback() const {
  if (family_ == TkvAddressFamily::IPv4) return bytes_[0] == 127;
  if (family_ == TkvAddressFamily::IPv6) {
    for (int i = 0; i < 15; ++i) {
      if (bytes_[static_cast<std::size_t>(i)] != 0) return false;
    }
    return bytes_[15] == 1;
  }
  // A local socket's peer is on this machine.
  return family_ == TkvAddressFamily::Local;
}

std::string TkvSocketAddress::HostText() const {
  char text[INET6_ADDRSTRLEN] = {};
  switch (family_) {
    case TkvAddressFamily::IPv4:
      ::inet_ntop(AF_INET, bytes_.data(), text, sizeof text);
      return text;
    case TkvAddressFamily::IPv6:
      ::inet_ntop(AF_INET6, bytes_.data(), text, sizeof text);
      return text;
    case TkvAddressFamily::Local: return path_;
    case TkvAddressFamily::None: break;
  }
  return std::string();
}

std::string TkvSocketAddress::ToString() const {
  switch (family_) {
    case TkvAddressFamily::IPv4: return HostText() + ":" + std::to_string(port_);
    // The brackets keep the address's own colons apart from the one before the port.
    case TkvAddressFamily::IPv6: return "[" + HostText() + "]:" + std::to_string(port_);
    case TkvAddressFamily::Local: return path_;
    case TkvAddressFamily::None: break;
  }
  return std::string();
}

}  // namespace tabulon::os
