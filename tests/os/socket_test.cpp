// The socket layer on loopback: TCP, UDP and local sequenced packets, the
// Winsock numbers of errno values, peer credentials and random bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include "os/event_loop.h"
#include "os/network.h"
#include "os/random.h"
#include "os/socket_errors.h"
#include "support/temp_dir.h"

namespace tabulon::os {
namespace {

// Waits (bounded) until socket has something to read.
bool WaitReadable(TkvSocket& socket, int ms = 5000) {
  // Each call builds its own loop, so a source from an earlier wait cannot wake this one.
  int error = 0;
  auto loop = TkvEventLoop::Create(error);
  bool ready = false;
  TkvEventLoop::SourceId id = 0;
  // The callback writes to the local variable ready, so the source is removed again before the
  // function returns. If the time runs out first, ready stays false and the caller's assertion
  // fails instead of the test hanging.
  loop->AddSource(socket.Handle(), io_events::Readable, [&](std::uint32_t) { ready = true; }, id);
  loop->RunOnce(ms);
  loop->RemoveSource(id);
  return ready;
}

// Several errno values may share one number: ENOENT maps to 10061 like ECONNREFUSED, because a
// local socket path that does not exist means that nobody listens there.
TEST(SocketErrorsTest, ErrnoValuesMapOntoTheWinsockNumbers) {
  const struct {
    int e;
    int wsa;
  } cases[] = {{0, 0},
               {EWOULDBLOCK, 10035},
               {EAGAIN, 10035},
               {EINPROGRESS, 10036},
               {EMFILE, 10024},
               {EADDRINUSE, 10048},
               {EADDRNOTAVAIL, 10049},
               {ECONNRESET, 10054},
               {EPIPE, 10058},
               {ETIMEDOUT, 10060},
               {ECONNREFUSED, 10061},
               {ENOENT, 10061},
               {EHOSTUNREACH, 10065},
               {ENAMETOOLONG, 10063},
               {EXDEV, 10014}};
  for (const auto& c : cases) EXPECT_EQ(WinsockErrorOf(c.e), c.wsa) << c.e;
}

TEST(SocketTest, TcpOnAFreeLoopbackPortCarriesBytesBothWaysAndReportsTheClose) {
  TkvNetwork& network = TkvNetwork::Default();
  std::unique_ptr<TkvSocket> listener;
  // Port 0 lets the system pick a free port, so parallel runs do not collide; LocalAddress then
  // tells which one it was.
  ASSERT_EQ(network.ListenTcp(TkvSocketAddress::LoopbackIPv4(0), 5, listener), 0);
  TkvSocketAddress bound;
  ASSERT_EQ(listener->LocalAddress(bound), 0);
  ASSERT_NE(bound.Port(), 0);
  EXPECT_EQ(bound.HostText(), "127.0.0.1");
  // A second listener on the same port is refused: no SO_REUSEPORT.
  std::unique_ptr<TkvSocket> second;
  EXPECT_EQ(network.ListenTcp(bound, 5, second), wsa::AddressInUse);

  std::unique_ptr<TkvSocket> client;
  // The system completes the connection and queues it at the listener before Accept is called,
  // which is why one thread can play both sides.
  ASSERT_EQ(network.ConnectTcp(bound, 2000, client), 0);
  ASSERT_TRUE(WaitReadable(*listener));
  std::unique_ptr<TkvSocket> server;
  TkvSocketAddress peer;
  ASSERT_EQ(listener->Accept(server, &peer), 0);
  EXPECT_TRUE(peer.IsLoopback());
  std::unique_ptr<TkvSocket> none;
  // The only waiting connection has been taken, and Accept reports that instead of blocking.
  EXPECT_EQ(listener->Accept(none, nullptr), wsa::WouldBlock);

  std::byte buffer[16];
  // No data yet is WouldBlock. It must stay distinct from the end of the stream, which further
  // down is error 0 with 0 bytes.
  EXPECT_TRUE(server->Receive(buffer).WouldBlock());
  const std::byte hello[] = {std::byte{1}, std::byte{2}, std::byte{3}};
  EXPECT_EQ(client->Send(hello).bytes, 3u);
  ASSERT_TRUE(WaitReadable(*server));
  const TkvIoResult r = server->Receive(buffer);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.bytes, 3u);
  EXPECT_FALSE(server->NoDelay());
  EXPECT_EQ(server->SetNoDelay(true), 0);
  EXPECT_TRUE(server->NoDelay());

  client->Close();
  ASSERT_TRUE(WaitReadable(*server));
  const TkvIoResult end = server->Receive(buffer);
  EXPECT_EQ(end.error, 0);
  EXPECT_EQ(end.bytes, 0u);
  // Writing to a closed peer answers an error, never SIGPIPE.
  TkvIoResult w{};
  // The first send after the close can still succeed, because the system accepts the bytes before
  // the peer's reset arrives. Hence up to ten tries, ending at the first error.
  for (int i = 0; i < 10 && w.error == 0; ++i) w = server->Send(hello);
  EXPECT_NE(w.error, 0);
}

TEST(SocketTest, AConnectToAPortNobodyListensOnIsRefused) {
  TkvNetwork& network = TkvNetwork::Default();
  std::unique_ptr<TkvSocket> probe;
  // Listening for a moment yields a port number that was free; closing the probe then leaves it
  // without a listener.
  ASSERT_EQ(network.ListenTcp(TkvSocketAddress::LoopbackIPv4(0), 1, probe), 0);
  TkvSocketAddress bound;
  probe->LocalAddress(bound);
  probe->Close();
  std::unique_ptr<TkvSocket> client;
  EXPECT_EQ(network.ConnectTcp(bound, 2000, client), wsa::ConnectionRefused);
}

TEST(SocketTest, UdpDatagramsAreWholeAndTellTheirSender) {
  TkvNetwork& network = TkvNetwork::Default();
  std::unique_ptr<TkvSocket> a, b;
  ASSERT_EQ(network.OpenUdp(TkvSocketAddress::LoopbackIPv4(0), false, a), 0);
  ASSERT_EQ(network.OpenUdp(TkvSocketAddress::LoopbackIPv4(0), false, b), 0);
  TkvSocketAddress atB, atA;
  b->LocalAddress(atB);
  a->LocalAddress(atA);
  const std::byte six[] = {std::byte{6}, std::byte{0}, std::byte{0}, std::byte{0}};
  ASSERT_EQ(a->SendTo(six, atB).error, 0);
  ASSERT_TRUE(WaitReadable(*b));
  // Smaller than the four-byte datagram on purpose, to see what is reported when the data does not
  // fit.
  std::byte buffer[2];
  TkvSocketAddress from;
  const TkvIoResult r = b->ReceiveFrom(buffer, from);
  EXPECT_EQ(r.bytes, 4u);  // its full length, though cut to the buffer
  // Both sockets are bound to the loopback address itself, so the sender's address can be compared
  // exactly, port included.
  EXPECT_EQ(from, atA);
}

TEST(SocketTest, LocalSequencedPacketsKeepTheirBoundariesAndTellThePeersUser) {
  test::TempDir dir;
  const std::string path = dir.file("sock");
  TkvNetwork& network = TkvNetwork::Default();
  std::unique_ptr<TkvSocket> listener;
  ASSERT_EQ(network.ListenLocal(path, 5, listener), 0);
  std::unique_ptr<TkvSocket> client;
  ASSERT_EQ(network.ConnectLocal(path, client), 0);
  ASSERT_TRUE(WaitReadable(*listener));
  std::unique_ptr<TkvSocket> server;
  ASSERT_EQ(listener->Accept(server, nullptr), 0);
  TkvPeerCredentials peer;
  ASSERT_EQ(server->PeerCredentials(peer), 0);
  // Both ends belong to this process, so the peer's credentials have to be its own.
  EXPECT_EQ(peer.uid, static_cast<std::uint32_t>(::geteuid()));
  EXPECT_EQ(peer.pid, static_cast<std::int32_t>(::getpid()));

  const std::byte one[] = {std::byte{1}, std::byte{1}};
  const std::byte two[] = {std::byte{2}, std::byte{2}, std::byte{2}};
  // Both packets are sent before anything is read. A byte stream could hand over all 5 bytes at
  // once; here the reads must give 2 and then 3.
  ASSERT_EQ(client->Send(one).error, 0);
  ASSERT_EQ(client->Send(two).error, 0);
  ASSERT_TRUE(WaitReadable(*server));
  std::byte buffer[16];
  EXPECT_EQ(server->Receive(buffer).bytes, 2u);
  EXPECT_EQ(server->Receive(buffer).bytes, 3u);

  // A socket file left by an earlier run is replaced; nothing listens on a
  // path after its listener went.
  listener.reset();
  std::unique_ptr<TkvSocket> again;
  // The path is used a second time without being deleted by the test, so ListenLocal has to cope
  // with a socket file already there.
  EXPECT_EQ(network.ListenLocal(path, 5, again), 0);
  again.reset();
  std::unique_ptr<TkvSocket> late;
  EXPECT_EQ(network.ConnectLocal(path, late), wsa::ConnectionRefused);
  // A missing path gives the same answer as a path without a listener, so callers need to handle
  // just one case.
  EXPECT_EQ(network.ConnectLocal(dir.file("missing"), late), wsa::ConnectionRefused);
  // The path has 201 characters, more than the 108 bytes a local socket address can hold on Linux.
  // It has to be refused, not cut short.
  EXPECT_EQ(network.ListenLocal("/" + std::string(200, 'x'), 5, late), wsa::NameTooLong);
}

TEST(SocketTest, NamesResolveAndTheInterfacesIncludeLoopback) {
  TkvNetwork& network = TkvNetwork::Default();
  std::vector<TkvSocketAddress> found;
  ASSERT_EQ(network.Resolve("127.0.0.1", 80, found), 0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ToString(), "127.0.0.1:80");
  // Resolve accepts an IPv6 address in brackets, and ToString writes it the same way to keep the
  // port apart. The new result takes the place of the earlier one in found.
  ASSERT_EQ(network.Resolve("[::1]", 81, found), 0);
  EXPECT_EQ(found[0].ToString(), "[::1]:81");
  ASSERT_EQ(network.Resolve("localhost", 82, found), 0);
  // localhost may resolve to an IPv4 or an IPv6 address first, so only the loopback property is
  // checked.
  EXPECT_TRUE(found[0].IsLoopback());
  std::vector<TkvInterfaceAddress> interfaces;
  ASSERT_EQ(network.InterfaceAddresses(interfaces), 0);
  bool loopback = false;
  for (const auto& a : interfaces) loopback = loopback || (a.loopback && a.address.HostText() == "127.0.0.1");
  EXPECT_TRUE(loopback);
}

TEST(RandomTest, RandomBytesDiffer) {
  // Both arrays start as zeros, so a FillRandom that reports success without writing leaves them
  // equal and fails the test. Two truly random 16-byte values match with a chance of 1 in 2^128.
  std::byte a[16] = {}, b[16] = {};
  ASSERT_TRUE(FillRandom(a));
  ASSERT_TRUE(FillRandom(b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
}  // namespace tabulon::os
