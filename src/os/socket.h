// Sockets: TCP and UDP over IPv4 and IPv6, and local (AF_UNIX)
// SOCK_SEQPACKET sockets, always non-blocking. A TkvSocket owns its
// descriptor; TkvEventLoop (event_loop.h) reports when it is readable or
// writable. Every call answers 0 or a Winsock error number
// (socket_errors.h); wsa::WouldBlock means "try again when the loop says".
//
// Sockets are made by TkvNetwork (network.h), which the environment hands
// out, so a test can give the code under test its own sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tabulon::os {

enum class TkvAddressFamily : std::uint8_t { None, IPv4, IPv6, Local };

// An endpoint: an IPv4 or IPv6 address with a port, or a local socket path.
class TkvSocketAddress {
 public:
  TkvSocketAddress() = default;

  static TkvSocketAddress IPv4(std::array<std::uint8_t, 4> bytes, std::uint16_t port);
  static TkvSocketAddress IPv6(std::array<std::uint8_t, 16> bytes, std::uint16_t port);
  // 0.0.0.0 and 127.0.0.1.
  static TkvSocketAddress AnyIPv4(std::uint16_t port);
  static TkvSocketAddress LoopbackIPv4(std::uint16_t port);
  static TkvSocketAddress Local(std::string path);
  // A numeric address ("127.0.0.1", "::1", "[::1]"); nothing otherwise.
  static std::optional<TkvSocketAddress> ParseNumeric(std::string_view host, std::uint16_t port);

  TkvAddressFamily Family() const { return family_; }
  std::uint16_t Port() const { return port_; }
  void SetPort(std::uint16_t port) { port_ = port; }
  std::span<const std::uint8_t> Bytes() const;  // 4 or 16 bytes; empty for Local
  const std::string& Path() const { return path_; }
  bool IsAny() const;
  bool IsLoopback() const;

  // "127.0.0.1", "::1", or the path.
  std::string HostText() const;
  // "127.0.0.1:25445", "[::1]:25445", or the path.
  std::string ToString() const;

  bool operator==(const TkvSocketAddress&) const = default;

 private:
  TkvAddressFamily family_ = TkvAddressFamily::None;
  std::array<std::uint8_t, 16> bytes_{};
  std::uint16_t port_ = 0;
  std::string path_;
};

// The longest local socket path the kernel takes (sun_path less its
// terminating zero): 107 bytes.
inline constexpr std::size_t kMaxLocalSocketPath = 107;

// Who is at the other end of a local socket (SO_PEERCRED).
struct TkvPeerCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int32_t pid = 0;
};

// The outcome of one read or write: error 0 with the bytes moved, or a
// Winsock error (wsa::WouldBlock: nothing could move now). A stream read
// of 0 bytes with error 0 means the peer closed.
struct TkvIoResult {
  int error = 0;
  std::size_t bytes = 0;
  bool WouldBlock() const;
};

class TkvSocket {
 public:
  TkvSocket() = default;
  TkvSocket(const TkvSocket&) = delete;
  TkvSocket& operator=(const TkvSocket&) = delete;
  // Closes the descriptor.
  virtual ~TkvSocket() = default;

  // The descriptor for TkvEventLoop::AddSource; -1 once closed.
  virtual int Handle() const = 0;

  // Reads into buffer (a stream: what is there; a datagram or sequenced
  // packet socket: one whole datagram, cut to the buffer, with bytes its
  // full length so a caller sees the cut).
  virtual TkvIoResult Receive(std::span<std::byte> buffer) = 0;
  // Writes data (a stream may take part of it; a datagram socket all or
  // nothing). Never raises SIGPIPE.
  virtual TkvIoResult Send(std::span<const std::byte> data) = 0;
  // Datagram sockets.
  virtual TkvIoResult ReceiveFrom(std::span<std::byte> buffer, TkvSocketAddress& from) = 0;
  virtual TkvIoResult SendTo(std::span<const std::byte> data, const TkvSocketAddress& to) = 0;
  // A listening socket: the next connection, non-blocking. wsa::WouldBlock
  // when none waits; wsa::TooManyFiles when the process is out of
  // descriptors (the connection stays queued).
  virtual int Accept(std::unique_ptr<TkvSocket>& accepted, TkvSocketAddress* peer) = 0;

  virtual int LocalAddress(TkvSocketAddress& address) const = 0;
  // Local sockets only: the peer's user, group and process.
  virtual int PeerCredentials(TkvPeerCredentials& credentials) const = 0;
  // The error of a connect that was in progress (SO_ERROR), 0 when none.
  virtual int PendingError() = 0;
  // SO_RCVBUF and SO_SNDBUF.
  virtual int SetBufferSizes(int receiveBytes, int sendBytes) = 0;
  // TCP_NODELAY: true switches the Nagle delay off.
  virtual int SetNoDelay(bool on) = 0;
  virtual bool NoDelay() const = 0;
  // Shuts both directions down; the descriptor stays open (and registered
  // with a loop) until Close. Safe from any thread.
  virtual void Shutdown() = 0;
  // Closes the descriptor. The caller removes it from its loop first.
  virtual void Close() = 0;
};

// A socket that hands every call to another one, so a test can replace a
// single operation (a read that delivers few bytes, a write that blocks).
class TkvForwardingSocket : public TkvSocket {
 public:
  explicit TkvForwardingSocket(std::unique_ptr<TkvSocket> base) : base_(std::move(base)) {}

  int Handle() const override { return base_->Handle(); }
  TkvIoResult Receive(std::span<std::byte> buffer) override { return base_->Receive(buffer); }
  TkvIoResult Send(std::span<const std::byte> data) override { return base_->Send(data); }
  TkvIoResult ReceiveFrom(std::span<std::byte> buffer, TkvSocketAddress& from) override {
    return base_->ReceiveFrom(buffer, from);
  }
  TkvIoResult SendTo(std::span<const std::byte> data, const TkvSocketAddress& to) override {
    return base_->SendTo(data, to);
  }
  int Accept(std::unique_ptr<TkvSocket>& accepted, TkvSocketAddress* peer) override {
    return base_->Accept(accepted, peer);
  }
  int LocalAddress(TkvSocketAddress& address) const override { return base_->LocalAddress(address); }
  int PeerCredentials(TkvPeerCredentials& credentials) const override { return base_->PeerCredentials(credentials); }
  int PendingError() override { return base_->PendingError(); }
  int SetBufferSizes(int receiveBytes, int sendBytes) override { return base_->SetBufferSizes(receiveBytes, sendBytes); }
  int SetNoDelay(bool on) override { return base_->SetNoDelay(on); }
  bool NoDelay() const override { return base_->NoDelay(); }
  void Shutdown() override { base_->Shutdown(); }
  void Close() override { base_->Close(); }

 protected:
  TkvSocket& Base() { return *base_; }

 private:
  std::unique_ptr<TkvSocket> base_;
};

}  // namespace tabulon::os
