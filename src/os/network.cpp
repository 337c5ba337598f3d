/*
 * Carries out the network operations with Linux socket calls and hands failures back as Winsock
 * numbers. A TkvSocketAddress goes through ToSockaddr to the kernel, and addresses the kernel
 * reports come back through FromSockaddr. Each new descriptor is given to a TkvPosixSocket before
 * it is bound or connected, and the caller's out pointer is set only after the last step, so an
 * early return closes the descriptor. The network object keeps no state; a socket holds its
 * descriptor and whether it is a byte stream.
 */
#include "os/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/socket_errors.h"

namespace tabulon::os {

namespace {

// Must run directly after the failing call, because a later library call may overwrite errno.
int LastError() { return WinsockErrorOf(errno); }

// The sockaddr form of an address; false for a family it cannot take.
bool ToSockaddr(const TkvSocketAddress& address, sockaddr_storage& out, socklen_t& length) {
  // Clears the fields that are not set below, such as the IPv6 scope, and supplies the zero that
  // ends a local path.
  std::memset(&out, 0, sizeof out);
  switch (address.Family()) {
    case TkvAddressFamily::IPv4: {
      auto* in = reinterpret_cast<sockaddr_in*>(&out);
      in->sin_family = AF_INET;
      // Only the port needs swapping: 25445 (0x6365) must lie in memory as 63 65. The address
      // bytes are kept in network order already and are copied as they are.
      in->sin_port = htons(address.Port());
      std::memcpy(&in->sin_addr, address.Bytes().data(), 4);
      length = sizeof(sockaddr_in);
      return true;
    }
    case TkvAddressFamily::IPv6: {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(address.Port());
      std::memcpy(&in6->sin6_addr, address.Bytes().data(), 16);
      length = sizeof(sockaddr_in6);
      return true;
    }
    case TkvAddressFamily::Local: {
      auto* un = reinterpret_cast<sockaddr_un*>(&out);
      // A longer path would leave no room in sun_path for its terminating zero.
      if (address.Path().size() > kMaxLocalSocketPath) return false;
      un->sun_family = AF_UNIX;
      std::memcpy(un->sun_path, address.Path().data(), address.Path().size());
      // Counts the family field, the path and its zero: "/run/a.sock" gives 2 + 11 + 1 = 14.
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.Path().size() + 1);
      return true;
    }
    case TkvAddressFamily::None: break;
  }
  return false;
}

// Reverses ToSockaddr. A null pointer, another family or an IP form shorter than its structure
// gives an address of family None instead of an error, so callers that may meet one check
// Family(). The IPv6 scope is not kept.
TkvSocketAddress FromSockaddr(const sockaddr* sa, socklen_t length) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return TkvSocketAddress::IPv4(b, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return TkvSocketAddress::IPv6(b, ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    // An unnamed local socket comes back with the family field alone, so room is 0 and the path is
    // empty. Otherwise the scan stops at the reported length or the end of sun_path, since the
    // kernel need not terminate the path.
    const std::size_t room = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    return TkvSocketAddress::Local(std::string(un->sun_path, ::strnlen(un->sun_path, std::min(room, sizeof un->sun_path))));
  }
  return {};
}

int FamilyOf(const TkvSocketAddress& address) {
  switch (address.Family()) {
    case TkvAddressFamily::IPv4: return AF_INET;
    case TkvAddressFamily::IPv6: return AF_INET6;
    case TkvAddressFamily::Local: return AF_UNIX;
    case TkvAddressFamily::None: break;
  }
  return AF_UNSPEC;
}

// Owns fd from construction on. Reads and writes broken off by a signal are repeated here; an
// operation that cannot proceed yet returns its error at once, and waiting is left to the caller.
class TkvPosixSocket final : public TkvSocket {
 public:
  TkvPosixSocket(int fd, bool stream) : fd_(fd), stream_(stream) {}
  ~TkvPosixSocket() override { Close(); }

  int Handle() const override { return fd_; }

  TkvIoResult Receive(std::span<std::byte> buffer) override {
    for (;;) {
      // MSG_TRUNC makes a packet socket report the full length: a 1500-byte packet read into 512
      // bytes returns 1500 with 512 stored, so the count may exceed the buffer and callers must
      // compare before using it. On a TCP stream the same flag would throw the data away, so
      // streams pass 0.
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), stream_ ? 0 : MSG_TRUNC);
      if (n >= 0) return {0, static_cast<std::size_t>(n)};
      if (errno == EINTR) continue;
      return {LastError(), 0};
    }
  }

  TkvIoResult Send(std::span<const std::byte> data) override {
    for (;;) {
      // Without MSG_NOSIGNAL, writing to a stream whose peer has gone would raise SIGPIPE and by
      // default end the process; with it the failure is an ordinary error.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return {0, static_cast<std::size_t>(n)};
      if (errno == EINTR) continue;
      return {LastError(), 0};
    }
  }

  TkvIoResult ReceiveFrom(std::span<std::byte> buffer, TkvSocketAddress& from) override {
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    for (;;) {
      const ssize_t n =
          ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &length);
      if (n >= 0) {
        // The sender is filled in only for a datagram that arrived; on failure from keeps its old
        // value.
        from = FromSockaddr(reinterpret_cast<sockaddr*>(&sa), length);
        return {0, static_cast<std::size_t>(n)};
      }
      if (errno == EINTR) continue;
      return {LastError(), 0};
    }
  }

  TkvIoResult SendTo(std::span<const std::byte> data, const TkvSocketAddress& to) override {
    sockaddr_storage sa{};
    socklen_t length = 0;
    // Refuses an address without a family, or a local path that is too long, before any system
    // call.
    if (!ToSockaddr(to, sa, length)) return {wsa::FamilyNotSupported, 0};
    for (;;) {
      const ssize_t n =
          ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), length);
      if (n >= 0) return {0, static_cast<std::size_t>(n)};
      if (errno == EINTR) continue;
      return {LastError(), 0};
    }
  }

  int Accept(std::unique_ptr<TkvSocket>& accepted, TkvSocketAddress* peer) override {
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    for (;;) {
      // On Linux an accepted descriptor does not inherit the listener's non-blocking mode, so both
      // flags are asked for again here.
      const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        if (peer != nullptr) *peer = FromSockaddr(reinterpret_cast<sockaddr*>(&sa), length);
        // The connection takes over the listener's kind, so Receive picks the right flags for it.
        accepted = std::make_unique<TkvPosixSocket>(fd, stream_);
        return 0;
      }
      // ECONNABORTED concerns a client that gave up while queued, not the listener, so the next
      // one is tried. An empty queue ends the loop through LastError.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return LastError();
    }
  }

  int LocalAddress(TkvSocketAddress& address) const override {
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return LastError();
    address = FromSockaddr(reinterpret_cast<sockaddr*>(&sa), length);
    return 0;
  }

  int PeerCredentials(TkvPeerCredentials& credentials) const override {
    ucred cred{};
    socklen_t length = sizeof cred;
    // The kernel gives the identity recorded when the connection was set up, not what the peer
    // process has become since.
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return LastError();
    credentials.uid = cred.uid;
    credentials.gid = cred.gid;
    credentials.pid = cred.pid;
    return 0;
  }

  int PendingError() override {
    int value = 0;
    socklen_t length = sizeof value;
    // Reading SO_ERROR also clears it, so a connect's failure is reported once and a second call
    // no longer sees it.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return LastError();
    return WinsockErrorOf(value);
  }

  int SetBufferSizes(int receiveBytes, int sendBytes) override {
    // The two sizes are set one after the other; if the second is refused, the first stays
    // changed. Linux doubles the requested values and caps them at system limits.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes) != 0) return LastError();
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes) != 0) return LastError();
    return 0;
  }

  int SetNoDelay(bool on) override {
    const int value = on ? 1 : 0;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) return LastError();
    return 0;
  }

  bool NoDelay() const override {
    int value = 0;
    socklen_t length = sizeof value;
    // A socket that has no such option, such as a local one, fails the query and counts as false.
    return ::getsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
  }

  void Shutdown() override {
    const int fd = fd_;
    // Leaves fd_ as it is, so Handle() still names the descriptor for removal from a loop. The
    // result is ignored: a socket that is not connected has nothing to shut down.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      // Makes a second Close, such as the destructor's, do nothing. The kernel reuses descriptor
      // numbers, so closing the old number again could close an unrelated file.
      fd_ = -1;
    }
  }

 private:
  int fd_;
  const bool stream_;
};

int NewSocket(int family, int type, int& fd) {
  // Setting the flags in the call itself leaves no moment in which another thread's fork and exec
  // could pass the descriptor on.
  fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd < 0 ? LastError() : 0;
}

// A new socket of type for an Internet address, with the address in
// sockaddr form; 0 or the failure (a local address is refused).
int NewIpSocket(const TkvSocketAddress& address, int type, sockaddr_storage& sa, socklen_t& length,
                std::unique_ptr<TkvPosixSocket>& socket) {
  // The conversion also turns away family None, so FamilyOf below yields only AF_INET or AF_INET6.
  // The caller uses sa and length for its own bind or connect.
  if (address.Family() == TkvAddressFamily::Local || !ToSockaddr(address, sa, length)) {
    return wsa::FamilyNotSupported;
  }
  int fd = -1;
  if (const int e = NewSocket(FamilyOf(address), type, fd); e != 0) return e;
  socket = std::make_unique<TkvPosixSocket>(fd, type == SOCK_STREAM);
  return 0;
}

class TkvPosixNetwork final : public TkvNetwork {
 public:
  int ListenTcp(const TkvSocketAddress& address, int backlog, std::unique_ptr<TkvSocket>& out) override {
    sockaddr_storage sa{};
    socklen_t length = 0;
    std::unique_ptr<TkvPosixSocket> socket;
    if (const int e = NewIpSocket(address, SOCK_STREAM, sa, length, socket); e != 0) return e;
    // Borrowed for the calls below; socket remains the owner.
    const int fd = socket->Handle();
    const int one = 1;
    // A restarted server rebinds at once; two servers never share the port
    // (no SO_REUSEPORT).
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return LastError();
    // The error number is computed before the local socket is destroyed, so the close in its
    // destructor cannot change the errno reported.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) return LastError();
    if (::listen(fd, backlog) != 0) return LastError();
    out = std::move(socket);
    return 0;
  }

  int ConnectTcp(const TkvSocketAddress& address, std::uint32_t timeoutMs, std::unique_ptr<TkvSocket>& out) override {
    sockaddr_storage sa{};
    socklen_t length = 0;
    std::unique_ptr<TkvPosixSocket> socket;
    if (const int e = NewIpSocket(address, SOCK_STREAM, sa, length, socket); e != 0) return e;
    const int fd = socket->Handle();
    // On a non-blocking socket connect normally returns at once with EINPROGRESS; if it succeeds
    // directly, the wait is skipped.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) {
      // After EINTR the attempt goes on in the background too, so it is waited for like
      // EINPROGRESS instead of being started again.
      if (errno != EINPROGRESS && errno != EINTR) return LastError();
      pollfd p{fd, POLLOUT, 0};
      for (;;) {
        // poll takes a signed int and reads a negative value as no limit. So 0 becomes -1, leaving
        // the end to the kernel's own connect limit, and 3000000000 is cut to 2147483647 instead
        // of turning negative.
        const int n = ::poll(&p, 1, timeoutMs == 0 ? -1 : static_cast<int>(std::min<std::uint32_t>(timeoutMs, 0x7FFFFFFF)));
        if (n > 0) break;
        // Returning destroys the local socket, which abandons the attempt.
        if (n == 0) return wsa::TimedOut;
        if (errno != EINTR) return LastError();
      }
      // Writable means only that the attempt has ended; a refused connection wakes poll as well,
      // and SO_ERROR tells the two apart.
      if (const int e = socket->PendingError(); e != 0) return e;
    }
    out = std::move(socket);
    return 0;
  }

  int OpenUdp(const TkvSocketAddress& address, bool broadcast, std::unique_ptr<TkvSocket>& out) override {
    sockaddr_storage sa{};
    socklen_t length = 0;
    std::unique_ptr<TkvPosixSocket> socket;
    if (const int e = NewIpSocket(address, SOCK_DGRAM, sa, length, socket); e != 0) return e;
    const int fd = socket->Handle();
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return LastError();
    // Without this option the kernel refuses to send to a broadcast address.
    if (broadcast && ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return LastError();
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) return LastError();
    out = std::move(socket);
    return 0;
  }

  int ListenLocal(const std::string& path, int backlog, std::unique_ptr<TkvSocket>& out) override {
    sockaddr_storage sa{};
    socklen_t length = 0;
    // For a local address the conversion can fail only on length, hence this error.
    if (!ToSockaddr(TkvSocketAddress::Local(path), sa, length)) return wsa::NameTooLong;
    struct stat st {};
    // bind refuses a path that exists, even if nobody listens there. lstat judges a symbolic link
    // as the link itself, so one is refused rather than followed. If lstat fails, bind decides.
    if (::lstat(path.c_str(), &st) == 0) {
      // A socket left by an earlier run goes; anything else is not ours.
      if (!S_ISSOCK(st.st_mode)) return wsa::AddressInUse;
      if (::unlink(path.c_str()) != 0) return LastError();
    }
    int fd = -1;
    if (const int e = NewSocket(AF_UNIX, SOCK_SEQPACKET, fd); e != 0) return e;
    // Not a stream: SOCK_SEQPACKET keeps message boundaries, so Receive must report full lengths.
    auto socket = std::make_unique<TkvPosixSocket>(fd, false);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) return LastError();
    ::chmod(path.c_str(), 0600);
    // Comes after the chmod because clients are refused until the socket listens.
    if (::listen(fd, backlog) != 0) return LastError();
    out = std::move(socket);
    return 0;
  }

  int ConnectLocal(const std::string& path, std::unique_ptr<TkvSocket>& out) override {
    sockaddr_storage sa{};
    socklen_t length = 0;
    if (!ToSockaddr(TkvSocketAddress::Local(path), sa, length)) return wsa::NameTooLong;
    int fd = -1;
    if (const int e = NewSocket(AF_UNIX, SOCK_SEQPACKET, fd); e != 0) return e;
    auto socket = std::make_unique<TkvPosixSocket>(fd, false);
    for (;;) {
      // A local connect does not go on in the background: it succeeds or fails at once, with
      // EAGAIN when the listener's queue is full, so there is no poll as in ConnectTcp.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) == 0) break;
      if (errno == EINTR) continue;
      return LastError();
    }
    out = std::move(socket);
    return 0;
  }

  int Resolve(std::string_view host, std::uint16_t port, std::vector<TkvSocketAddress>& out) override {
    out.clear();
    // A numeric address is answered without asking the resolver.
    if (auto numeric = TkvSocketAddress::ParseNumeric(host, port)) {
      out.push_back(*numeric);
      return 0;
    }
    // 253 characters is the longest a DNS name can be in text form.
    if (host.empty() || host.size() > 253) return wsa::HostNotFound;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // A string_view need not end in a zero, which getaddrinfo requires.
    const std::string name(host);
    if (const int e = ::getaddrinfo(name.c_str(), nullptr, &hints, &list); e != 0) return WinsockErrorOfResolver(e);
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
      TkvSocketAddress address = FromSockaddr(a->ai_addr, a->ai_addrlen);
      if (address.Family() != TkvAddressFamily::IPv4 && address.Family() != TkvAddressFamily::IPv6) continue;
      // No service name was passed, so the results come with port 0.
      address.SetPort(port);
      if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    ::freeaddrinfo(list);
    std::stable_partition(out.begin(), out.end(),
                          [](const TkvSocketAddress& a) { return a.Family() == TkvAddressFamily::IPv4; });
    return out.empty() ? wsa::NoData : 0;
  }

  int InterfaceAddresses(std::vector<TkvInterfaceAddress>& out) override {
    out.clear();
    return EachInterface(AF_INET, [&](const ifaddrs& a) {
      TkvInterfaceAddress entry;
      entry.interfaceName = a.ifa_name != nullptr ? a.ifa_name : "";
      // getifaddrs gives no length; EachInterface has already matched AF_INET, so this size fits.
      entry.address = FromSockaddr(a.ifa_addr, sizeof(sockaddr_in));
      entry.loopback = (a.ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(entry));
    });
  }

  int HardwareAddresses(std::vector<TkvHardwareAddress>& out) override {
    out.clear();
    return EachInterface(AF_PACKET, [&](const ifaddrs& a) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a.ifa_addr);
      // Link-layer addresses vary in length, and some tunnels have none; only six-byte ones fit
      // entry.bytes.
      if (ll->sll_halen != 6) return;
      TkvHardwareAddress entry;
      entry.interfaceName = a.ifa_name != nullptr ? a.ifa_name : "";
      std::memcpy(entry.bytes.data(), ll->sll_addr, 6);
      entry.loopback = (a.ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(entry));
    });
  }

 private:
  // Calls each(entry) for every interface address of the family.
  template <class Each>
  static int EachInterface(int family, Each&& each) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return LastError();
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // An interface without an address has a null ifa_addr. One with several addresses of the
      // family is passed on once for each.
      if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == family) each(*a);
    }
    ::freeifaddrs(list);
    return 0;
  }
};

}  // namespace

TkvNetwork& TkvNetwork::Default() {
  static TkvPosixNetwork network;
  return network;
}

}  // namespace tabulon::os
