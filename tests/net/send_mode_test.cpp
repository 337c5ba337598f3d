// Send mode: a client's transport establishing its connection to a
// listening server over TCP/IP and the single-user channel, requesting,
// posting, timing out (288), losing the connection (292), and the rules it
// holds a server's replies to, against a fake server spoken by hand.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/exceptions.h"
#include "support/transport_client.h"
#include "transport_fixture.h"

namespace tabulon {
namespace {

using test::Eventually;
using test::SendModeTransport;
using test::TransportFixture;
using test::WireClient;
using M = TkvMessage;

// Drives a send-mode transport from the client's side and checks the number each call answers, the
// reply it fills in and what it logs. Client starts a transport against the fixture's listening
// server; Establish then yields a client ID, under which the tests request, post and finally end
// the connection. Calls that block run on a thread of their own, while the test holds the server's
// plugin, drops the connection or shuts the client down. Effects that appear on other threads are
// polled with Eventually. For replies to be chosen byte by byte, FakeServer plays a script on its
// own thread instead, and Answer builds each reply from the request it belongs to.
class SendModeTest : public TransportFixture {
 protected:
  std::vector<TkvTransportProtocol> Protocols() const override {
    return {TkvTransportProtocol::TcpIp, TkvTransportProtocol::SingleUser};
  }
  std::unique_ptr<TkvLegacyTransport> Client(TkvTransportProtocol protocol) {
    // The TCP/IP name carries the port the listening transport reports, so it can only be built
    // once that transport is up. The single-user protocol gets an empty name because it needs
    // none.
    const std::string name = protocol == TkvTransportProtocol::TcpIp
                                 ? "127.0.0.1:" + std::to_string(Tcp().ListenPort())
                                 : std::string();
    auto client = SendModeTransport(protocol, options, name, &log);
    client->Startup();
    // An EXPECT, since a fatal assertion cannot leave a function that returns a value. The caller
    // therefore gets the transport even when the start failed, and its own assertions have to stop
    // the test.
    EXPECT_EQ(client->State(), TkvComponentState::Started) << Dump();
    return client;
  }
  // The number is the whole request body. For kBig it is the size of the reply wanted, so
  // Body(150000) must bring back 150000 bytes.
  static std::vector<std::byte> Body(std::uint32_t value) {
    std::vector<std::byte> b(4);
    StoreU32(b.data(), value);
    return b;
  }
};

TEST_F(SendModeTest, EstablishAttachesChecksAndCarriesRequestsOverEachProtocol) {
  // Both rounds share one engine and one log. Each round must therefore end with no client left,
  // or the count of 1 after the next Establish would be wrong.
  for (TkvTransportProtocol protocol : {TkvTransportProtocol::TcpIp, TkvTransportProtocol::SingleUser}) {
    auto client = Client(protocol);
    std::uint32_t id = 0;
    ASSERT_EQ(test::Establish(*client, "user", 0, 5000, id), 0) << Dump();
    EXPECT_NE(id, 0u);
    EXPECT_LE(id, kLastEngineId);
    EXPECT_EQ(engine.ClientCount(), 1u);
    EXPECT_EQ(client->ConnectionCount(), 1u);

    TkvSendReply reply;
    EXPECT_EQ(client->Request(id, MessageNumber(M::CheckSecureComms), {}, 5000, reply), 0);
    EXPECT_EQ(client->Request(id, MessageNumber(M::GetServerDateTime), {}, 5000, reply), 0);
    EXPECT_EQ(reply.messageNumber, MessageNumber(M::GetServerDateTime));
    EXPECT_EQ(reply.data.size(), 8u);
    // Several packets each way.
    EXPECT_EQ(client->Request(id, test::HoldingPlugin::kBig, Body(150000), 5000, reply), 0);
    EXPECT_EQ(reply.data.size(), 150000u);
    // A refusal by the server is a reply: the call answers 0 and the reply
    // carries the server's result, without data.
    EXPECT_EQ(client->Request(id, test::HoldingPlugin::kBig, {}, 5000, reply), 0);
    EXPECT_NE(reply.result, 0);
    EXPECT_EQ(reply.messageNumber, test::HoldingPlugin::kBig);
    EXPECT_TRUE(reply.data.empty());
    // Answered requests leave nothing behind, and that includes the refused one.
    EXPECT_EQ(client->WaitingRequests(), 0u);

    // Post and wait: sent, nothing awaited; "RemoveClient" removes it.
    EXPECT_EQ(client->PostAndWait(id, MessageNumber(M::RemoveClient), {}, 5000), 0);
    // PostAndWait returns without the server's answer, so the removal may still be under way and
    // has to be polled. The client's own connection is a separate matter and lasts until
    // EndConnection.
    ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 0; }));
    client->EndConnection(id);
    ASSERT_TRUE(Eventually([&] { return client->ConnectionCount() == 0; }));

    // Another client through the same transport, ended without a message.
    std::uint32_t second = 0;
    ASSERT_EQ(test::Establish(*client, "user", 0, 5000, second), 0);
    EXPECT_EQ(client->Post(second, MessageNumber(M::CheckSecureComms), {}, 5000), 0);  // its reply is not awaited
    // The unawaited reply finds no request to match, and this line is its only trace. Waiting for
    // it before EndConnection matters: the connection could otherwise go before the reply arrives,
    // and the line might never be written.
    ASSERT_TRUE(Eventually([&] { return log.Contains("Could not find Request"); }));
    client->EndConnection(second);
    // No RemoveClient was sent this time, so the end of the connection alone must make the server
    // drop its client.
    ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 0; })) << Dump();
    client->Shutdown();
    // Without this, the second round would find the first round's "Could not find Request" and
    // pass without waiting for its own.
    log.Clear();
  }
}

TEST_F(SendModeTest, ARequestWithoutAReplyInTimeAnswers288AndItsLateReplyIsDropped) {
  auto client = Client(TkvTransportProtocol::TcpIp);
  // The abort line checked below belongs to the request log, so the options are set and the log
  // enabled before the request is made.
  client->SetEventLogOptions(kvtpLogErrors | kvtpLogRequests);
  client->SetEventLogEnabled(true);
  std::uint32_t id = 0;
  ASSERT_EQ(test::Establish(*client, "user", 0, 5000, id), 0);
  TkvSendReply reply;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Request(id, test::HoldingPlugin::kHold, Body(7), 100, reply), 288);
  // The caller asks for 100 ms but the answer must take at least 550: the client waits beyond the
  // given time before it gives up, while the log line still quotes the 100.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
  // The reply names the message even though none arrived, so a caller can tell what timed out.
  EXPECT_EQ(reply.messageNumber, test::HoldingPlugin::kHold);
  EXPECT_TRUE(log.Contains("*** Req "));
  EXPECT_TRUE(log.Contains(" aborted, Clnt " + std::to_string(id) + ", Err 288, Tmout 100"));
  // The call has returned, yet its request still counts as waiting, because the server has not
  // answered it. The count falls only after the plugin is released.
  EXPECT_EQ(client->WaitingRequests(), 1u);
  // The late reply frees the aborted request and answers nobody.
  plugin.Release();
  ASSERT_TRUE(Eventually([&] { return client->WaitingRequests() == 0; }));
  EXPECT_EQ(client->Request(id, MessageNumber(M::CheckSecureComms), {}, 5000, reply), 0);
}

TEST_F(SendModeTest, ALostConnectionAnswers292AndCallsOnConnectionLost) {
  auto client = Client(TkvTransportProtocol::TcpIp);
  std::promise<std::uint32_t> lost;
  // set_value throws when called twice, so the handler must run once only for this connection.
  client->SetOnConnectionLost([&](TkvBaseTransport&, std::uint32_t clientId) { lost.set_value(clientId); });
  std::uint32_t id = 0;
  ASSERT_EQ(test::Establish(*client, "user", 0, 5000, id), 0);
  // The request blocks, so it needs its own thread. Its time-out of 0 must not end it at once: it
  // is expected to be still waiting when the connection goes. The future of std::async also joins
  // in its destructor, so a failed assertion below still waits for this call to return.
  auto waiting = std::async(std::launch::async, [&] {
    TkvSendReply reply;
    return client->Request(id, test::HoldingPlugin::kHold, {}, 0, reply);
  });
  // Only when the plugin has entered the request is it surely outstanding at the server. Hanging
  // up earlier could test a request that was never delivered.
  ASSERT_TRUE(Eventually([&] { return plugin.entered.load() == 1; }));
  // The server drops the connection.
  Tcp().ProtocolObject()->HangUp(Tcp().ProtocolObject()->Connections()[0]);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 292);
  // The handler may have run already. That is no race, since the promise keeps its value until the
  // future is taken.
  auto gone = lost.get_future();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(gone.get(), id);
  // Later requests of that client answer 292 at once.
  TkvSendReply reply;
  EXPECT_EQ(client->Request(id, MessageNumber(M::CheckSecureComms), {}, 5000, reply), 292);
  // The worker still holds the server's end of the connection: its reply
  // answers 292, and the connection is freed when it lets go.
  plugin.Release();
  // The result is read only after the worker reports that it has finished, as before that
  // lastReplyCode may not be set yet.
  ASSERT_TRUE(Eventually([&] { return plugin.finished.load() == 1; }));
  EXPECT_EQ(plugin.lastReplyCode.load(), 292);
}

TEST_F(SendModeTest, ASecureServersAttachNeedsTheRightHashAndAWrongOneAnswers10036) {
  constexpr std::uint32_t kHash = 0x600DCAFE;
  // The engine is made secure and given its user before any client attaches, so the first attempt
  // is already checked against the hash.
  engine.secure = true;
  engine.users.push_back({"CHIEF", "", "", kHash, user_rights::All});
  auto client = Client(TkvTransportProtocol::TcpIp);
  std::uint32_t id = 0;
  // One more than the stored hash is enough to be refused, and the ID stays 0 so that no caller
  // mistakes it for an attached client.
  EXPECT_EQ(test::Establish(*client, "CHIEF", kHash + 1, 5000, id), 10036);
  EXPECT_EQ(id, 0u);
  // A refused attach must leave neither a client in the engine nor a connection in the transport.
  // The same transport is then used again with the right hash.
  ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 0 && client->ConnectionCount() == 0; }));
  ASSERT_EQ(test::Establish(*client, "CHIEF", kHash, 5000, id), 0);
  TkvSendReply reply;
  EXPECT_EQ(client->Request(id, MessageNumber(M::CheckSecureComms), {}, 5000, reply), 0);
}

TEST_F(SendModeTest, NoServerAtTheAddressAnswersTheConnectFailure) {
  // The test relies on nothing listening at port 1 of the loopback address. Startup does not
  // connect, so the failure shows up only in Establish, which hands back the socket error as its
  // result.
  auto client = SendModeTransport(TkvTransportProtocol::TcpIp, options, "127.0.0.1:1", &log);
  client->Startup();
  std::uint32_t id = 0;
  EXPECT_EQ(test::Establish(*client, "user", 0, 2000, id), os::wsa::ConnectionRefused);
}

TEST_F(SendModeTest, TheSingleUserFindIsRetriedEverySecondUntilTheServerListensOrTheTimeOutEnds) {
  using namespace std::chrono_literals;
  // The listening end is stopped first so that the find has no partner. The client still starts,
  // because it looks for the server only when it establishes a connection.
  Sup().Shutdown();
  auto client = Client(TkvTransportProtocol::SingleUser);
  std::uint32_t id = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // With 1500 ms allowed and a try each second, the finds come at about 0 and 1000 ms; a third at
  // 2000 would be past the limit. The wait must thus exceed 900 ms, which leaves some slack below
  // the full second.
  EXPECT_NE(test::Establish(*client, "user", 0, 1500, id), 0);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 900ms);  // a second try, a second later
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(log.Contains("when finding SUP partner")) << Dump();
  EXPECT_EQ(client->ConnectionCount(), 0u);

  // A server that starts listening while the find is retried is found.
  auto pending = std::async(std::launch::async, [&] {
    // This thread has an ID of its own, so it shares no variable with the test's thread.
    std::uint32_t later = 0;
    return test::Establish(*client, "user", 0, 5000, later);
  });
  // The pause lets the first find fail before the server starts, well ahead of the retry at about
  // one second. Started sooner, the server could be found at the first try and the retry would go
  // untested.
  std::this_thread::sleep_for(300ms);
  Sup().Startup();
  ASSERT_EQ(Sup().State(), TkvComponentState::Started) << Dump();
  EXPECT_EQ(pending.get(), 0) << Dump();
  EXPECT_EQ(engine.ClientCount(), 1u);
}

TEST_F(SendModeTest, SendingOperationsNeedASendModeTransportThatIsStartedAndNamed) {
  std::uint32_t id = 0;
  TkvSendReply reply;
  // A try block instead of EXPECT_THROW, because the error number has to be read. FAIL catches the
  // case where nothing is thrown.
  try {
    // Tcp() is the fixture's listening transport. Sending through it raises 1288 whatever the
    // arguments are.
    test::Establish(Tcp(), "user", 0, 100, id);
    FAIL() << "no raise";
  } catch (const EkvServerComponentError& e) {
    EXPECT_EQ(e.ErrorNumber(), 1288);
  }
  EXPECT_THROW(Tcp().Request(1, 9, {}, 100, reply), EkvServerComponentError);
  // Never started, so even a well-formed request raises 1286 before any connection is tried.
  auto idle = SendModeTransport(TkvTransportProtocol::TcpIp, options, "127.0.0.1:1", &log);
  try {
    idle->Request(1, 9, {}, 100, reply);
    FAIL() << "no raise";
  } catch (const EkvServerComponentError& e) {
    EXPECT_EQ(e.ErrorNumber(), 1286);
  }
  // Creating a transport without a name is allowed, and only Startup objects. The failed start
  // must leave it Inactive, not Failed.
  auto nameless = SendModeTransport(TkvTransportProtocol::TcpIp, options, "", &log);
  try {
    nameless->Startup();
    FAIL() << "no raise";
  } catch (const EkvServerComponentError& e) {
    EXPECT_EQ(e.ErrorNumber(), 1289);
    EXPECT_NE(std::string(e.what()).find("A server name must be specified for the transport."), std::string::npos);
  }
  EXPECT_EQ(nameless->State(), TkvComponentState::Inactive);
  // The single-user protocol needs no name.
  auto local = SendModeTransport(TkvTransportProtocol::SingleUser, options, "", &log);
  EXPECT_FALSE(local->RequiresServerName());
  EXPECT_EQ(local->ServerName(), "Local");
  local->Startup();
  EXPECT_EQ(local->State(), TkvComponentState::Started);
}

TEST_F(SendModeTest, ShuttingTheClientDownAnswersItsWaitingRequests) {
  auto client = Client(TkvTransportProtocol::SingleUser);
  std::uint32_t id = 0;
  ASSERT_EQ(test::Establish(*client, "user", 0, 5000, id), 0);
  auto waiting = std::async(std::launch::async, [&] {
    TkvSendReply reply;
    return client->Request(id, test::HoldingPlugin::kHold, {}, 0, reply);
  });
  ASSERT_TRUE(Eventually([&] { return plugin.entered.load() == 1; }));
  // The plugin is not released in this test, so the 292 can only come from the client's own
  // shutdown and not from a server's reply.
  client->Shutdown();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 292);
}

// ---- a fake server ------------------------------------------------------------

// Accepts one connection and hands it to the script on a thread of its own.
class FakeServer {
 public:
  // Port 0 lets the system pick a free port, which is read back before the thread starts. The
  // socket is listening by the time the constructor returns, so a client may connect at once, even
  // before the script's thread accepts.
  explicit FakeServer(std::function<void(WireClient&)> script) {
    EXPECT_EQ(os::TkvNetwork::Default().ListenTcp(os::TkvSocketAddress::LoopbackIPv4(0), 5, listener_), 0);
    os::TkvSocketAddress bound;
    listener_->LocalAddress(bound);
    port = bound.Port();
    thread_ = std::thread([this, script = std::move(script)] {
      int error = 0;
      auto loop = os::TkvEventLoop::Create(error);
      bool ready = false;
      os::TkvEventLoop::SourceId id = 0;
      loop->AddSource(listener_->Handle(), os::io_events::Readable, [&](std::uint32_t) { ready = true; }, id);
      // The wait is limited to 10 seconds so that a client which never connects cannot block the
      // join in the destructor. The callback runs inside RunOnce on this same thread, so ready
      // needs no lock.
      loop->RunOnce(10000);
      std::unique_ptr<os::TkvSocket> socket;
      if (!ready || listener_->Accept(socket, nullptr) != 0) return;
      auto peer = WireClient::Adopt(std::move(socket));
      script(*peer);
      peer->WaitClosed(10000);
      // Set only after the script has ended and the wait for the close is over. It stays false if
      // the client keeps the connection open or never came.
      closedSeen = peer->Closed();
    });
  }
  // Joins the script, which may still be waiting for the client to close. Tests declare the server
  // before the client, so the client is destroyed first and the wait can end.
  ~FakeServer() { thread_.join(); }
  std::uint16_t port = 0;
  // Atomic because the script's thread writes it while the test polls it. The port needs no such
  // care, as it is written before that thread exists.
  std::atomic<bool> closedSeen{false};

 private:
  std::unique_ptr<os::TkvSocket> listener_;
  std::thread thread_;
};

// Reads the client's next request and answers it with header fields and
// data the script gives.
TkvPacketHeader ReadRequest(WireClient& peer, std::vector<std::byte>& data) {
  TkvPacketHeader header;
  // Requests and replies share one header layout, so the reply reader serves here too. A failed
  // read is only recorded, and the script goes on with whatever the header holds.
  EXPECT_TRUE(peer.ReadReply(header, data));
  return header;
}
// A number or requestId of 0 means "as in the request", so a reply that really carries 0 in either
// field cannot be made with this helper.
void Answer(WireClient& peer, const TkvPacketHeader& request, std::int32_t result, std::span<const std::byte> data,
            std::uint32_t number = 0, std::uint32_t requestId = 0) {
  TkvPacketHeader h;
  h.messageNumber = number != 0 ? number : request.messageNumber;
  // The length counts the data alone, without the header.
  h.totalLength = static_cast<std::uint32_t>(data.size());
  h.clientId = request.clientId;
  h.requestId = requestId != 0 ? requestId : request.requestId;
  h.result = result;
  h.kind = kPacketKindReply;
  EXPECT_TRUE(peer.SendPacket(h, data));
}

class FakeServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<TkvLegacyTransport> Client(std::uint16_t port) {
    TkvProtocolOptions options;
    auto client = SendModeTransport(TkvTransportProtocol::TcpIp, options, "127.0.0.1:" + std::to_string(port), &log);
    client->Startup();
    return client;
  }
  static std::vector<std::byte> AttachReply(std::uint32_t clientId, std::uint32_t code, std::uint32_t interval,
                                            std::uint32_t retries, std::uint32_t lastMessage) {
    msg::AttachReply reply;
    reply.clientId = clientId;
    reply.serverVersion = kServerVersion;
    reply.connectionCode = code;
    reply.keepAliveIntervalMs = interval;
    reply.keepAliveRetries = retries;
    reply.lastMessageIntervalMs = lastMessage;
    return EncodeMessage(reply);
  }
  test::CaptureLog log{os::TkvClock::Default()};
};

TEST_F(FakeServerTest, AResultZeroAttachReplyShorterThan25BytesAnswers293AndHangsUp) {
  FakeServer server([](WireClient& peer) {
    std::vector<std::byte> data;
    const TkvPacketHeader attach = ReadRequest(peer, data);
    EXPECT_EQ(attach.messageNumber, 15u);
    EXPECT_EQ(data.size(), 72u);
    // Ten bytes with result 0 claim success but cannot hold the reply's fields, so the client must
    // answer 293 and not read past them.
    Answer(peer, attach, 0, std::vector<std::byte>(10));
  });
  auto client = Client(server.port);
  std::uint32_t id = 0;
  EXPECT_EQ(test::Establish(*client, "user", 0, 5000, id), 293);
  // The client is still alive here, so the close the server sees is the client's own decision and
  // not its destruction.
  EXPECT_TRUE(Eventually([&] { return server.closedSeen.load(); }));
}

TEST_F(FakeServerTest, ARefusedAttachKeepsItsResultWhateverItsLength) {
  FakeServer server([](WireClient& peer) {
    std::vector<std::byte> data;
    const TkvPacketHeader attach = ReadRequest(peer, data);
    // With a result other than 0 the data is not read as an attach reply. Its 3 bytes therefore do
    // not turn 12345 into 293.
    Answer(peer, attach, 12345, std::vector<std::byte>(3));
  });
  auto client = Client(server.port);
  std::uint32_t id = 0;
  EXPECT_EQ(test::Establish(*client, "user", 0, 5000, id), 12345);
  EXPECT_TRUE(Eventually([&] { return server.closedSeen.load(); }));
}

TEST_F(FakeServerTest, RepliesOfAnotherRequestOrMessageAreDroppedAndAnOversizedOneAnswers293) {
  constexpr std::uint32_t kCode = 0x13572468;
  FakeServer server([&](WireClient& peer) {
    std::vector<std::byte> data;
    const TkvPacketHeader attach = ReadRequest(peer, data);
    // Keep-alive values outside 1 to 3 600 000 are clamped by the client.
    Answer(peer, attach, 0, AttachReply(5, kCode, 0, 4'000'000'000u, 4'000'000'000u));
    // Set between the attach reply and the next read: the reply that carries the code still
    // travels without it, and what follows is scrambled with it on both sides.
    peer.scrambler = TkvScrambler(kCode);
    const TkvPacketHeader check = ReadRequest(peer, data);
    // Establish sends this check itself, before it returns. The three answers below therefore all
    // arrive while the test is still inside Establish.
    EXPECT_EQ(check.messageNumber, 9u);
    EXPECT_EQ(check.clientId, 5u);
    Answer(peer, check, 0, {}, 0, check.requestId + 100);  // another request
    Answer(peer, check, 0, {}, 0x800);                      // another message
    Answer(peer, check, 0, {});                             // the right one
    const TkvPacketHeader get = ReadRequest(peer, data);
    // A reply announcing more than the client takes: its packets are
    // dropped and the request answers 293.
    TkvPacketHeader h;
    h.messageNumber = get.messageNumber;
    // The total of 10 000 is over the 4096 set below, so the first packet already gives the reply
    // away. The second must be swallowed as well, or its bytes would disturb the next request.
    h.totalLength = 10'000;
    h.clientId = 5;
    h.requestId = get.requestId;
    h.kind = kPacketKindReply;
    h.first = true;
    h.last = false;
    peer.SendPacket(h, std::vector<std::byte>(5000));
    h.first = false;
    h.last = true;
    peer.SendPacket(h, std::vector<std::byte>(5000));
    // A combined reply (255) answers the next request.
    const TkvPacketHeader next = ReadRequest(peer, data);
    // 255 differs from the requested message just as 0x800 did above, but it is accepted.
    Answer(peer, next, 0, std::vector<std::byte>(12), 255);
  });
  auto client = Client(server.port);
  // The caps are set while the transport is inactive.
  client->Shutdown();
  // The first limit, 4096 bytes, is the one the 10 000-byte reply breaks.
  client->SetAssemblyLimits(TkvAssemblyLimits{4096, 16});
  client->Startup();
  std::uint32_t id = 0;
  ASSERT_EQ(test::Establish(*client, "user", 0, 5000, id), 0) << log.Texts().size();
  EXPECT_EQ(id, 5u);
  // Both stray replies were sent before the right one on the same stream, so their log lines exist
  // once Establish has returned and need no polling.
  EXPECT_TRUE(log.Contains("Could not find Request"));
  EXPECT_TRUE(log.Contains("Reply of message 2048 dropped"));
  const TkvKeepAliveSettings k = client->ProtocolObject()->KeepAlive();
  // The interval of 0 is raised to 1, and the two values of 4 000 000 000 are lowered to 3 600
  // 000.
  EXPECT_EQ(k.intervalMs, 1u);
  EXPECT_EQ(k.retries, 3'600'000u);
  EXPECT_EQ(k.lastMessageIntervalMs, 3'600'000u);
  TkvSendReply reply;
  EXPECT_EQ(client->Request(id, MessageNumber(M::GetServerDateTime), {}, 5000, reply), 293);
  EXPECT_TRUE(log.Contains("larger than max_message_bytes"));
  EXPECT_EQ(client->Request(id, MessageNumber(M::RecordGetNext), {}, 5000, reply), 0);
  EXPECT_EQ(reply.messageNumber, 255u);
  // Closes the connection so that the script's final wait ends.
  client->EndConnection(id);
}

}  // namespace
}  // namespace tabulon
