// The TCP/IP transport in listen mode on loopback, against a client that
// speaks the wire by hand: framing under any read boundaries, bad lengths,
// scrambling, the attach rules and the client-ID gate, refused messages,
// discovery, and the transport thread surviving a failing pass.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "net/discovery.h"
#include "net/tcpip_protocol.h"
#include "net/winsock_protocol.h"
#include "os/forwarding_environment.h"
#include "transport_fixture.h"

namespace tabulon {
namespace {

using test::Eventually;
using test::TransportFixture;
using test::WireClient;
using M = TkvMessage;

// Adds three steps to the fixture that the tests chain: Connect opens a socket, Attached also
// performs the attach, and Check sends a small request whose result 0 means the server still
// serves that client. Tests that break one connection end with Check on another to show that the
// damage stayed local.
class TcpTransportTest : public TransportFixture {
 protected:
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed connect
  // is therefore recorded here without stopping the calling test.
  std::unique_ptr<WireClient> Connect() {
    auto client = WireClient::Tcp(Tcp().ListenPort());
    EXPECT_NE(client, nullptr);
    return client;
  }
  // Attach returns 0 on success and leaves the client with its ID and scrambling key, so requests
  // sent afterwards carry both.
  std::unique_ptr<WireClient> Attached(const std::string& user = "user") {
    auto client = Connect();
    EXPECT_EQ(client->Attach(user), 0);
    return client;
  }
  std::int32_t Check(WireClient& client) { return client.Call(MessageNumber(M::CheckSecureComms), {}); }
};

TEST_F(TcpTransportTest, TheTransportListensOnItsAddressAndNamesItself) {
  EXPECT_NE(Tcp().ListenPort(), 0);
  EXPECT_EQ(Tcp().ServerName(), "127.0.0.1");
  EXPECT_EQ(Tcp().NetworkAddress(), "127.0.0.1");
  EXPECT_EQ(Tcp().TransportName(), "TCP/IP");
  auto client = Attached();
  ASSERT_TRUE(Eventually([&] { return Tcp().ConnectionCount() == 1; }));
  TkvTransportFigures figures;
  ASSERT_TRUE(handler.TransportFigures(0, figures));
  EXPECT_EQ(figures.name, "TCP/IP");
  EXPECT_EQ(figures.stateText, "Started");
  EXPECT_EQ(figures.address, "127.0.0.1");
  EXPECT_EQ(figures.clientCount, 1u);
}

TEST_F(TcpTransportTest, AnOpenServersAttachHandsOutTheSeedAndEveryLaterPacketIsScrambledWithIt) {
  auto client = Connect();
  msg::AttachReply reply;
  std::size_t bytes = 0;
  // The hash argument is 0 because an open server masks nothing; the connection code can be
  // compared with the seed directly below.
  ASSERT_EQ(client->Attach("user", 0, &reply, &bytes), 0);
  EXPECT_EQ(bytes, 25u);
  EXPECT_FALSE(reply.secure);
  EXPECT_EQ(reply.serverVersion, kServerVersion);
  const auto connections = Tcp().ProtocolObject()->Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(reply.connectionCode, connections[0]->Seed());
  EXPECT_NE(reply.clientId, 0u);
  // Together with the check above this pins the ID to 1..kLastEngineId; 0 is what a refused attach
  // reports.
  EXPECT_LE(reply.clientId, kLastEngineId);
  // The reply to a scrambled request comes back scrambled with the same key.
  std::vector<std::byte> time;
  EXPECT_EQ(client->Call(MessageNumber(M::GetServerDateTime), {}, &time), 0);
  EXPECT_EQ(time.size(), 8u);
  // With the wrong key the header's client ID reads as another one: the
  // connection is dropped.
  client->scrambler = TkvScrambler(reply.connectionCode + 1);
  // SendRequest and not Call, since no reply will come; the proof is the close that follows.
  client->SendRequest(MessageNumber(M::CheckSecureComms), {});
  EXPECT_TRUE(client->WaitClosed());
  // Polled, because the client sees its socket close on its own thread and the engine's count may
  // drop a moment later.
  ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 0; }));
}

TEST_F(TcpTransportTest, ASecureServersCodeIsTheSeedMaskedByTheStoredHash) {
  constexpr std::uint32_t kHash = 0x0BADF00D;
  engine.secure = true;
  // The stored hash is the secret both sides share: the server masks the seed with it and the
  // client passes the same value to Attach to undo that.
  engine.users.push_back({"CHIEF", "", "", kHash, user_rights::All});
  auto client = Connect();
  msg::AttachReply reply;
  ASSERT_EQ(client->Attach("CHIEF", kHash, &reply), 0);
  EXPECT_TRUE(reply.secure);
  // The code is seed XOR hash, so a second XOR gives the seed back. A seed of 1 would travel as
  // 0x0BADF00C, and 0x0BADF00C ^ 0x0BADF00D is 1 again.
  EXPECT_EQ(reply.connectionCode ^ kHash, Tcp().ProtocolObject()->Connections()[0]->Seed());
  EXPECT_EQ(Check(*client), 0);

  // One who does not know the hash cannot unmask the seed: its first
  // scrambled request fails the gate.
  auto guesser = Connect();
  // The attach itself still succeeds with a wrong hash, since nothing in it proves knowledge of
  // the password. Unmasking with 0x12345678 leaves the seed XORed with 0x1999A675, so the failure
  // shows only at the next, scrambled packet.
  ASSERT_EQ(guesser->Attach("CHIEF", 0x12345678), 0);
  guesser->SendRequest(MessageNumber(M::CheckSecureComms), {});
  EXPECT_TRUE(guesser->WaitClosed());
  EXPECT_EQ(Check(*client), 0);
}

TEST_F(TcpTransportTest, ARefusedAttachAnswers25BytesThatCarryNoSeed) {
  engine.secure = true;
  engine.users.push_back({"CHIEF", "", "", 0x0BADF00D, user_rights::All});
  auto client = Connect();
  msg::AttachReply reply;
  std::size_t bytes = 0;
  const std::int32_t refused = client->Attach("NOBODY", 0, &reply, &bytes);
  EXPECT_NE(refused, 0);
  // A refusal has the same size as an accepted reply, so only the result and the fields tell them
  // apart.
  EXPECT_EQ(bytes, 25u);
  EXPECT_EQ(reply.clientId, 0u);
  EXPECT_EQ(reply.connectionCode, 0u);
  // False although the engine is secure: a refusal does not report the server's mode.
  EXPECT_FALSE(reply.secure);
  EXPECT_EQ(engine.ClientCount(), 0u);
  // And that connection may not try again.
  msg::AttachRequest again;
  // A known user and the server's own version, so neither the name nor the version can be the
  // reason for the drop.
  again.userName = "CHIEF";
  again.clientVersion = kServerVersion;
  client->SendRequest(15, EncodeMessage(again), 5000, 0);
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_EQ(engine.ClientCount(), 0u);
}

TEST_F(TcpTransportTest, ASecondAttachDropsTheConnectionAndRemovesItsClient) {
  auto other = Attached("other");
  auto client = Attached();
  ASSERT_EQ(engine.ClientCount(), 2u);
  msg::AttachRequest again;
  again.userName = "user";
  again.clientVersion = kServerVersion;
  // The header's client ID is 0, as in a first attach. The log line checked below shows that the
  // connection ends for the repeated attach and not for a mismatched ID.
  ASSERT_TRUE(client->SendRequest(15, EncodeMessage(again), 5000, 0));
  EXPECT_TRUE(client->WaitClosed());
  ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 1; }));
  EXPECT_TRUE(log.Contains("Hanging up due to a second attach"));
  EXPECT_EQ(Check(*other), 0);
}

TEST_F(TcpTransportTest, RequestsBeforeAttachNeverReachTheEngineAndDropTheConnection) {
  // With the handler's log on, a request that got through would leave its name there. Without this
  // the check that the name is absent would prove nothing.
  handler.SetEventLogEnabled(true);
  // Whatever ID the header carries, even one of the connections' range.
  for (std::uint32_t id : {0u, kFirstConnectionLocalId, kFirstConnectionLocalId + 1}) {
    auto client = Connect();
    // Connections() has an entry only once the transport has accepted. The wait for 0 at the end
    // of each round ensures that back() is this round's connection and not a dying one.
    ASSERT_TRUE(Eventually([&] { return Tcp().ConnectionCount() == 1; }));
    // Even knowing the seed (which no client can before its attach).
    client->scrambler = TkvScrambler(Tcp().ProtocolObject()->Connections().back()->Seed());
    ASSERT_TRUE(client->SendRequest(MessageNumber(M::DatabaseAliasList), {}, 0, id));
    EXPECT_TRUE(client->WaitClosed()) << id;
    ASSERT_TRUE(Eventually([&] { return Tcp().ConnectionCount() == 0; }));
  }
  // One line for each of the three IDs tried.
  EXPECT_EQ(log.Count("Hanging up due to bad client password"), 3);
  // The protocol logs the bare number of the refused message, 258 for DatabaseAliasList; the name
  // must not appear, because the handler never saw the request.
  EXPECT_TRUE(log.Contains("  MsgID             258"));
  EXPECT_FALSE(log.Contains("DatabaseAliasList"));
  EXPECT_EQ(Tcp().MsgCount(), 0u);
}

TEST_F(TcpTransportTest, AnotherClientsIdDropsTheConnectionAndRemovesItsOwnClient) {
  auto victim = Attached("victim");
  auto thief = Attached("thief");
  ASSERT_EQ(engine.ClientCount(), 2u);
  // The thief scrambles with its own valid key, so the header reads correctly and the foreign ID
  // is the only thing wrong with it.
  ASSERT_TRUE(thief->SendRequest(MessageNumber(M::SessionAdd), std::vector<std::byte>(4), 0, victim->clientId));
  EXPECT_TRUE(thief->WaitClosed());
  ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 1; }));
  // The ID logged is the one the message claimed, which is the victim's; the client removed is the
  // sender's.
  EXPECT_TRUE(log.Contains("  ClientID (msg)    " + std::to_string(victim->clientId)));
  EXPECT_EQ(Check(*victim), 0);
}

TEST_F(TcpTransportTest, BadLengthsCloseOnlyTheirConnectionWhileAnotherClientIsServed) {
  auto good = Attached("good");
  // Nothing at all, one byte less than the 32-byte header, one byte more than the largest packet
  // (24576 + 1 = 24577), and the largest value the field holds, which would turn negative if taken
  // as a signed int.
  for (std::uint32_t length : {0u, 31u, static_cast<std::uint32_t>(kNetworkMaxPacket) + 1, 0xFFFFFFFFu}) {
    auto bad = Attached("bad");
    std::vector<std::byte> header(32, std::byte{0});
    StoreU32(header.data(), MessageNumber(M::CheckSecureComms));
    StoreU32(header.data() + 4, length);
    // Only the message number and the length are sent. The server must judge the length from these
    // 8 bytes: if it waited for a whole header, the connection would stay open and WaitClosed
    // would fail. They go out unscrambled, and the log still shows 24577, so the length is read in
    // the clear.
    bad->SendRaw(std::span(header).first(8));
    EXPECT_TRUE(bad->WaitClosed()) << length;
    EXPECT_EQ(Check(*good), 0) << length;
  }
  EXPECT_EQ(log.Count("TCP/IP: Message size "), 4);
  EXPECT_TRUE(log.Contains("TCP/IP: Message size 24577 too large."));
  ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 1; }));
}

TEST_F(TcpTransportTest, KeepAlivesAndSeveralPacketsInOneWriteAreTakenInOrder) {
  auto client = Attached();
  // Two keep-alives, then three requests, in one write.
  std::vector<std::byte> stream;
  // The begin and end iterators come from separate calls, so KeepAlivePacket must hand out the
  // same storage each time.
  for (int i = 0; i < 2; ++i) stream.insert(stream.end(), KeepAlivePacket().begin(), KeepAlivePacket().end());
  for (std::uint32_t request = 1; request <= 3; ++request) {
    std::vector<std::byte> packet(32);
    TkvPacketHeader h;
    h.messageNumber = MessageNumber(M::GetServerDateTime);
    h.clientId = client->clientId;
    h.requestId = 100 + request;
    // The length counts the header itself, so a request without data is 32 long and not 0.
    h.packetLength = 32;
    EncodePacketHeader(h, std::span<std::byte, 32>(packet.data(), 32));
    // Each packet is scrambled on its own before it joins the stream, while the keep-alives before
    // it go in as they are.
    client->scrambler.Apply(packet);
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  ASSERT_TRUE(client->SendRaw(stream));
  // A set, so the replies may come back in any order. A request answered twice in place of another
  // would leave fewer than three IDs and fail the comparison.
  std::set<std::uint32_t> answered;
  for (int i = 0; i < 3; ++i) {
    TkvPacketHeader header;
    std::vector<std::byte> data;
    ASSERT_TRUE(client->ReadReply(header, data));
    EXPECT_EQ(header.result, 0);
    answered.insert(header.requestId);
  }
  EXPECT_EQ(answered, (std::set<std::uint32_t>{101, 102, 103}));
}

TEST_F(TcpTransportTest, AMessageTheAssemblerRefusesIsAnswered9986) {
  auto client = Attached();
  TkvPacketHeader header;
  header.messageNumber = MessageNumber(M::RecordInsert);
  // One byte over the limit is only announced here; 100 bytes are sent and last is false. The
  // refusal must thus come from the first packet's total, before the rest is received.
  header.totalLength = static_cast<std::uint32_t>(TkvAssemblyLimits::kDefaultMaxMessageBytes) + 1;
  header.clientId = client->clientId;
  header.requestId = 77;
  header.first = true;
  header.last = false;
  header.kind = kPacketKindRequest;
  ASSERT_TRUE(client->SendPacket(header, std::vector<std::byte>(100)));
  TkvPacketHeader reply;
  std::vector<std::byte> data;
  ASSERT_TRUE(client->ReadReply(reply, data));
  EXPECT_EQ(reply.result, 9986);
  // The error carries the request's ID, so the client can match it to the call that failed.
  EXPECT_EQ(reply.requestId, 77u);
  EXPECT_TRUE(data.empty());
  // Unlike a bad packet length, an oversized message costs only that request; the connection stays
  // usable.
  EXPECT_EQ(Check(*client), 0);
}

TEST_F(TcpTransportTest, AReplyPacketFromAClientGetsNothingNotEvenALogLineAndTheConnectionServesOn) {
  auto client = Attached();
  TkvPacketHeader header;
  header.kind = kPacketKindReply;
  header.messageNumber = MessageNumber(M::GetServerDateTime);
  header.clientId = client->clientId;
  header.requestId = 4242;
  header.first = true;
  header.last = true;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->SendPacket(header, {}));
  // Also a barrier: packets of one connection are taken in order, so once this is answered the
  // three replies have been dealt with and the log can be checked without waiting.
  EXPECT_EQ(Check(*client), 0);
  EXPECT_FALSE(log.Contains("Could not find Request")) << Dump();
  EXPECT_EQ(engine.ClientCount(), 1u);
}

TEST_F(TcpTransportTest, AMultiPacketRequestAndReplyCrossTheWire) {
  auto client = Attached();
  // 60 000 bytes asked for: a reply of three packets.
  std::vector<std::byte> ask(4);
  // The plugin answers with as many bytes as these four ask for. A packet of at most 24576 bytes
  // has room for 24544 after its header, so 60000 is split as 24544 + 24544 + 10912.
  StoreU32(ask.data(), 60000);
  std::vector<std::byte> big;
  ASSERT_EQ(client->Call(test::HoldingPlugin::kBig, ask, &big), 0);
  EXPECT_EQ(big.size(), 60000u);
  // The last byte shows that the tail of the final packet landed in its place, which the size
  // alone would not.
  EXPECT_EQ(big[59999], std::byte{0x5A});
}

// ---- discovery -------------------------------------------------------------

class DiscoveryTest : public TcpTransportTest {
 protected:
  void Configure(TkvProtocolOptions& o) override {
    // The client's answer port must be known before the server starts.
    std::unique_ptr<os::TkvSocket> probe;
    // Port 0 lets the system pick a free port. The probe closes when Configure returns, which
    // frees that port for the sockets that the test binds to it later.
    ASSERT_EQ(os::TkvNetwork::Default().OpenUdp(os::TkvSocketAddress::LoopbackIPv4(0), false, probe), 0);
    os::TkvSocketAddress bound;
    probe->LocalAddress(bound);
    answerPort = bound.Port();
    o.ports.udpClient = answerPort;
  }
  // Set before the start so that the discovery socket is already open when the test begins; the
  // test checks DiscoveryPort without polling.
  void BeforeStart() override {
    Tcp().SetRespondToBroadcasts(true);
    Tcp().SetEventLogOptions(kvtpLogErrors | kvtpLogRequests);
    Tcp().SetEventLogEnabled(true);
  }
  std::uint16_t answerPort = 0;
};

TEST_F(DiscoveryTest, AQueryOf6IsAnsweredWithTheServerAndNetworkNamesAndAnythingElseIsNot) {
  ASSERT_NE(Tcp().DiscoveryPort(), 0);
  std::vector<std::string> found;
  ASSERT_EQ(DiscoverServers(os::TkvEnvironment::Default(), os::TkvSocketAddress::LoopbackIPv4(Tcp().DiscoveryPort()),
                            os::TkvSocketAddress::LoopbackIPv4(answerPort), false, 300, found),
            0);
  EXPECT_EQ(found, (std::vector<std::string>{"TABULON@127.0.0.1"}));
  EXPECT_TRUE(log.Contains("Rcvd datagram from 127.0.0.1"));

  // A 4-byte datagram holding 5 gets no answer.
  std::unique_ptr<os::TkvSocket> socket;
  // Binds the answer port that DiscoverServers used, which must have been released by now. Any
  // answer to the next datagram would arrive here.
  ASSERT_EQ(os::TkvNetwork::Default().OpenUdp(os::TkvSocketAddress::LoopbackIPv4(answerPort), false, socket), 0);
  // The number 5 with its low byte first, so only the value differs from a real query.
  const std::byte five[] = {std::byte{5}, std::byte{0}, std::byte{0}, std::byte{0}};
  ASSERT_EQ(socket->SendTo(five, os::TkvSocketAddress::LoopbackIPv4(Tcp().DiscoveryPort())).error, 0);
  // Silence cannot be polled for, so the test gives the server a fixed time in which to answer
  // wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::byte buffer[128];
  os::TkvSocketAddress from;
  // The socket does not block: with nothing queued it reports WouldBlock at once.
  EXPECT_TRUE(socket->ReceiveFrom(buffer, from).WouldBlock());
  socket.reset();

  // Switching the answers off closes the socket at once.
  Tcp().SetRespondToBroadcasts(false);
  // DiscoveryPort reads 0 while no discovery socket is open, so it serves as the sign of both
  // closing and reopening.
  ASSERT_TRUE(Eventually([&] { return Tcp().DiscoveryPort() == 0; }));
  Tcp().SetRespondToBroadcasts(true);
  ASSERT_TRUE(Eventually([&] { return Tcp().DiscoveryPort() != 0; }));
}

// ---- injected sockets ----------------------------------------------------------

// Accepted sockets that read at most a few bytes at a time, or raise.
class ChunkedSocket : public os::TkvForwardingSocket {
 public:
  ChunkedSocket(std::unique_ptr<os::TkvSocket> base, std::size_t chunk, std::atomic<int>& raise)
      : TkvForwardingSocket(std::move(base)), chunk_(chunk), raise_(raise) {}
  // Hands the base a shortened buffer, so the caller gets a short read while the remaining bytes
  // stay in the socket for the next one.
  os::TkvIoResult Receive(std::span<std::byte> buffer) override {
    if (raise_.load() > 0) {
      // Taking the value resets it to 0, so one setting makes one read fail, on whichever
      // connection reads first.
      const int kind = raise_.exchange(0);
      if (kind == 1) throw std::runtime_error("injected failure");
      // Not a std::exception, so a handler that catches only that type lets it pass. This is how
      // the test ends the transport thread, where kind 1 is merely logged.
      throw 42;  // no text at all
    }
    return Base().Receive(buffer.first(std::min(buffer.size(), chunk_)));
  }

 private:
  const std::size_t chunk_;
  std::atomic<int>& raise_;
};

class ChunkedListener : public os::TkvForwardingSocket {
 public:
  int Accept(std::unique_ptr<os::TkvSocket>& accepted, os::TkvSocketAddress* peer) override {
    // Each failing call uses up one count and leaves the pending connection in the backlog, so a
    // later Accept can still take it.
    if (emfile_.load() > 0) {
      emfile_.fetch_sub(1);
      return os::wsa::TooManyFiles;
    }
    std::unique_ptr<os::TkvSocket> socket;
    const int e = Base().Accept(socket, peer);
    // The chunk size is read here, once for each connection. A later change of the network's value
    // affects only connections accepted after it.
    if (e == 0) accepted = std::make_unique<ChunkedSocket>(std::move(socket), chunk_.load(), raise_);
    return e;
  }
  // The references lead to the network's own atomics, so the network must outlive the listener and
  // the sockets it accepts.
  ChunkedListener(std::unique_ptr<os::TkvSocket> base, std::atomic<std::size_t>& chunk, std::atomic<int>& raise,
                  std::atomic<int>& emfile)
      : TkvForwardingSocket(std::move(base)), chunk_(chunk), raise_(raise), emfile_(emfile) {}

 private:
  std::atomic<std::size_t>& chunk_;
  std::atomic<int>& raise_;
  std::atomic<int>& emfile_;
};

class ChunkedNetwork : public os::TkvForwardingNetwork {
 public:
  using TkvForwardingNetwork::TkvForwardingNetwork;
  // Listening is the only operation replaced; the wrapped listener then wraps each socket it
  // accepts, which is how the settings below reach the server's reads.
  int ListenTcp(const os::TkvSocketAddress& address, int backlog, std::unique_ptr<os::TkvSocket>& out) override {
    std::unique_ptr<os::TkvSocket> socket;
    const int e = Base().ListenTcp(address, backlog, socket);
    if (e == 0) out = std::make_unique<ChunkedListener>(std::move(socket), chunk, raise, emfile);
    return e;
  }
  // Atomic, like the two below, because the test sets them while the transport thread reads them.
  std::atomic<std::size_t> chunk{1};
  // 0 lets reads through, 1 throws an exception with a text, and a larger value throws a plain
  // int.
  std::atomic<int> raise{0};
  std::atomic<int> emfile{0};
};

class NetworkEnvironment : public os::TkvForwardingEnvironment {
 public:
  explicit NetworkEnvironment(os::TkvNetwork& network)
      : TkvForwardingEnvironment(os::TkvEnvironment::Default()), network_(network) {}
  os::TkvNetwork& Network() override { return network_; }
  // Reports success even when it fills in zeros, so the fallback seed is tested against a zero
  // value and not against a failed source.
  bool RandomBytes(std::span<std::byte> out) override {
    if (zeroRandom) {
      std::fill(out.begin(), out.end(), std::byte{0});
      return true;
    }
    return Base().RandomBytes(out);
  }
  bool zeroRandom = false;

 private:
  os::TkvNetwork& network_;
};

class InjectedTcpTest : public TcpTransportTest {
 protected:
  void Configure(TkvProtocolOptions& o) override { o.environment = &environment; }
  // Declared before environment, which keeps a reference to it: members are destroyed in reverse
  // order, so the network goes last.
  ChunkedNetwork network{os::TkvNetwork::Default()};
  NetworkEnvironment environment{network};
};

TEST_F(InjectedTcpTest, RequestsAreFramedWhateverTheReadBoundaries) {
  // Sizes around the 32-byte header. The request below is 36 bytes, so 31 splits it at best into
  // 31 + 5, inside the header, and 33 into 33 + 3, inside the data; 1 delivers every byte alone.
  for (std::size_t chunk : {1u, 5u, 13u, 31u, 33u}) {
    // Must precede Attached, as a connection keeps the chunk size it was accepted with.
    network.chunk = chunk;
    auto client = Attached();
    std::vector<std::byte> ask(4);
    StoreU32(ask.data(), 30000);
    std::vector<std::byte> big;
    ASSERT_EQ(client->Call(test::HoldingPlugin::kBig, ask, &big), 0) << chunk;
    EXPECT_EQ(big.size(), 30000u);
    // Small requests after the large reply show that no byte was lost or left over to shift the
    // next packet's start.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Check(*client), 0) << chunk;
  }
}

TEST_F(InjectedTcpTest, ThePassThatRaisesIsLoggedAndTheThreadGoesOnOrIsReplaced) {
  network.chunk = 4096;
  auto client = Attached();
  auto other = Attached("other");
  // Set only after both attaches, which would otherwise use up the failure themselves.
  network.raise = 1;
  // The next read of either connection raises; the thread logs it and goes
  // on, and both are served.
  EXPECT_EQ(Check(*client), 0);
  EXPECT_EQ(Check(*other), 0);
  ASSERT_TRUE(Eventually([&] { return log.Contains("Transport thread (TCP/IP) error: injected failure"); }));

  // An exception without a text ends the thread; it is replaced, listening
  // anew (its clients were dropped with the old protocol's connections).
  network.raise = 2;
  // Any byte will do to make the server read and hit the exception. A keep-alive expects no reply,
  // which suits a connection about to be dropped.
  client->SendKeepAlive();
  ASSERT_TRUE(Eventually([&] { return log.Contains("Transport thread (TCP/IP) prematurely stopped."); }));
  // Both conditions are needed: a port shows that the new protocol listens, and a count of 0 that
  // the old connections are gone.
  ASSERT_TRUE(Eventually([&] { return Tcp().ListenPort() != 0 && Tcp().ConnectionCount() == 0; }));
  EXPECT_EQ(Tcp().State(), TkvComponentState::Started);
  // Connect asks for the port again, so this client reaches the new listener even if its port
  // differs.
  auto later = Attached("later");
  EXPECT_EQ(Check(*later), 0);
}

TEST_F(InjectedTcpTest, SeedsComeFromTheRandomSourceAndZeroGivesTheFallback) {
  network.chunk = 4096;
  auto first = Attached();
  auto second = Attached();
  const auto connections = Tcp().ProtocolObject()->Connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_NE(connections[0]->Seed(), connections[1]->Seed());
  // Set before the third client connects, so that its seed is drawn from the zeros.
  environment.zeroRandom = true;
  msg::AttachReply reply;
  auto third = Connect();
  ASSERT_EQ(third->Attach("user", 0, &reply), 0);
  // The server is open, so the code is the bare seed and can be compared with the constant.
  EXPECT_EQ(reply.connectionCode, TkvScrambler::kFallbackSeed);
  EXPECT_EQ(Check(*third), 0);
}

class EmfileTest : public InjectedTcpTest {
 protected:
  // The base call is needed: it puts in the environment whose listener can run out of descriptors.
  void Configure(TkvProtocolOptions& o) override {
    InjectedTcpTest::Configure(o);
    // Accepting resumes on the keep-alive tick, so a short interval keeps the pause brief.
    o.keepAlive.intervalMs = 50;
  }
};

TEST_F(EmfileTest, AcceptingPausesWhileOutOfDescriptorsAndResumesAtTheNextTick) {
  network.chunk = 4096;
  // Set before connecting, so that the first Accept is the one that fails. Connect still succeeds,
  // because the system completes the TCP handshake before the server accepts.
  network.emfile = 1;
  auto client = Connect();
  ASSERT_TRUE(Eventually([&] { return log.Contains("TCP/IP: Accepting paused: the process is out of file descriptors"); }));
  // The connection waited in the backlog and is taken once accepting resumes.
  EXPECT_EQ(client->Attach("user"), 0);
  EXPECT_EQ(Check(*client), 0);
  EXPECT_FALSE(static_cast<TkvWinsockProtocol&>(*Tcp().ProtocolObject()).AcceptPaused());
}

TEST(TcpIpProtocolTest, TheInterfaceListAndHostPortNamesReadAsTheConsoleAndKv2IniWriteThem) {
  const std::vector<std::string> list = TkvTCPIPProtocol::InterfaceList(os::TkvNetwork::Default());
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0], "<ALL INTERFACES>");
  // Starts after the all-interfaces entry and may run zero times, since a machine can have
  // loopback as its only address.
  for (std::size_t i = 1; i < list.size(); ++i) {
    EXPECT_EQ(list[i].rfind("Adapter ", 0), 0u) << list[i];
    EXPECT_EQ(list[i].find("127.0.0.1"), std::string::npos);
  }
  // A bare "::1" has several colons and is taken whole as the host, so an IPv6 address needs
  // brackets to carry a port. Port 0 is refused, and so is 70000, which would wrap to 4464 if it
  // were cut to 16 bits.
  const struct {
    const char* name;
    bool ok;
    const char* host;
    std::uint16_t port;
  } cases[] = {{"127.0.0.1", true, "127.0.0.1", 25445},   {"127.0.0.1:4000", true, "127.0.0.1", 4000},
               {"server", true, "server", 25445},         {"[::1]:4001", true, "::1", 4001},
               {"::1", true, "::1", 25445},               {"host:0", false, "", 0},
               {"host:70000", false, "", 0},             {"host:", false, "", 0},
               {":4000", false, "", 0},                   {"[::1", false, "", 0}};
  for (const auto& c : cases) {
    std::string host;
    std::uint16_t port = 0;
    EXPECT_EQ(TkvTCPIPProtocol::SplitHostPort(c.name, 25445, host, port), c.ok) << c.name;
    // After a refusal host and port are not looked at, so this test promises nothing about their
    // contents.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.name;
      EXPECT_EQ(port, c.port) << c.name;
    }
  }
  os::TkvSocketAddress any;
  // An index of -1 stands for all interfaces and gives the wildcard address; an index past the
  // last adapter returns false, as checked below.
  ASSERT_TRUE(TkvTCPIPProtocol::AddressOfInterface(os::TkvNetwork::Default(), -1, any));
  EXPECT_EQ(any.HostText(), "0.0.0.0");
  EXPECT_FALSE(TkvTCPIPProtocol::AddressOfInterface(os::TkvNetwork::Default(), 100000, any));
}

}  // namespace
}  // namespace tabulon
