// The transport's properties and state entries: deferred updates in their
// order, the inactive checks of Mode and ServerName, Enabled false walking
// to Inactive, the client configuration file "KV2.INI", and the codes the
// entries and protocols raise (290, 291, 368, 369, 370, 387, 1285).
#include <gtest/gtest.h>

#include <fstream>

#include "base/exceptions.h"
#include "net/tcpip_protocol.h"
#include "os/forwarding_environment.h"
#include "support/transport_client.h"
#include "transport_fixture.h"

namespace tabulon {
namespace {

using test::Eventually;
using test::SendModeTransport;
using test::TransportFixture;
using M = TkvMessage;

// Uses the fixture's defaults: one TCP listener on loopback, already started when a test body
// begins.
class TransportPropertiesTest : public TransportFixture {};

TEST_F(TransportPropertiesTest, AnUpdateDefersEverySetterUntilTheOutermostEndAndCancelDropsIt) {
  // A separate transport that is never started, so no setter here can be refused because of its
  // state.
  TkvLegacyTransport t;
  std::vector<std::string> changes;
  t.BeginUpdate();
  // Updates nest: two begins need two ends before anything is applied.
  t.BeginUpdate();
  t.SetServerName("NEW");
  t.SetMode(TkvTransportMode::kvtmListen);
  t.SetRespondToBroadcasts(true);
  t.SetEventLogOptions(kvtpLogRequests);
  t.SetTransportLogEnabled(true);
  t.SetEnabled(true);
  // The handler is deferred like the other values. It would record a step if applying Enabled
  // moved the state.
  t.SetTransportStateChange([&](TkvStateComponent&) { changes.push_back("step"); });
  EXPECT_EQ(t.UpdateCount(), 2);
  EXPECT_EQ(t.ServerName(), "");
  EXPECT_EQ(t.Mode(), TkvTransportMode::kvtmSend);
  EXPECT_FALSE(t.RespondToBroadcasts());
  EXPECT_EQ(t.EventLogOptions(), 0);
  EXPECT_FALSE(t.EventLogEnabled());
  EXPECT_FALSE(t.Enabled());
  t.EndUpdate();  // inner: nothing yet
  EXPECT_EQ(t.ServerName(), "");
  t.EndUpdate();
  EXPECT_EQ(t.UpdateCount(), 0);
  EXPECT_EQ(t.ServerName(), "NEW");
  EXPECT_EQ(t.Mode(), TkvTransportMode::kvtmListen);
  EXPECT_TRUE(t.RespondToBroadcasts());
  EXPECT_EQ(t.EventLogOptions(), kvtpLogRequests);
  EXPECT_TRUE(t.EventLogEnabled());
  EXPECT_TRUE(t.Enabled());
  EXPECT_TRUE(changes.empty());  // the saved state was Inactive: no walk
  EXPECT_TRUE(static_cast<bool>(t.OnStateChange()));

  t.BeginUpdate();
  t.SetServerName("DROPPED");
  t.SetMode(TkvTransportMode::kvtmSend);
  // One level is open here, so the cancel closes it and throws away both pending values.
  t.CancelUpdate();
  EXPECT_EQ(t.UpdateCount(), 0);
  EXPECT_EQ(t.ServerName(), "NEW");
  EXPECT_EQ(t.Mode(), TkvTransportMode::kvtmListen);
  // A name is cut to 63 characters.
  t.SetServerName(std::string(80, 'n'));
  EXPECT_EQ(t.ServerName().size(), 63u);
}

// Works on the fixture's running listener, since the checks depend on the state being Started.
TEST_F(TransportPropertiesTest, ModeAndServerNameChangeOnlyWhileInactiveAndEnabledFalseWalksToInactive) {
  TkvLegacyTransport& t = Tcp();
  ASSERT_EQ(t.State(), TkvComponentState::Started);
  try {
    t.SetMode(TkvTransportMode::kvtmSend);
    FAIL() << "no raise";
  } catch (const EkvServerComponentError& e) {
    EXPECT_EQ(e.ErrorNumber(), 1285);
  }
  EXPECT_THROW(t.SetServerName("OTHER"), EkvServerComponentError);
  t.SetServerName(t.ServerName());  // the same value needs no check
  t.SetMode(TkvTransportMode::kvtmListen);
  // An update applied while started hits the same check.
  t.BeginUpdate();
  t.SetMode(TkvTransportMode::kvtmSend);
  // The raise must still close the update. If the count stayed at 1, the SetEnabled(false) below
  // would only be stored and the walk to Inactive would not happen.
  EXPECT_THROW(t.EndUpdate(), EkvServerComponentError);
  EXPECT_EQ(t.UpdateCount(), 0);

  std::vector<TkvComponentState> steps;
  // The callback reads State() itself, so the test also shows that the state has already changed
  // when the callback runs.
  t.SetOnStateChange([&](TkvStateComponent& s) { steps.push_back(s.State()); });
  t.SetEnabled(false);
  EXPECT_EQ(t.State(), TkvComponentState::Inactive);
  EXPECT_EQ(steps, (std::vector<TkvComponentState>{TkvComponentState::ShuttingDown, TkvComponentState::Inactive}));
  EXPECT_EQ(t.ConnectionCount(), 0u);
  // Going Inactive drops the protocol object as well as the connections, which is why the pointer
  // is null and not merely idle.
  EXPECT_EQ(t.ProtocolObject(), nullptr);
  // steps is a local captured by reference, while the transport lives on into TearDown. A later
  // state change would otherwise write to a vector that is gone.
  t.SetOnStateChange(nullptr);
}

TEST_F(TransportPropertiesTest, TheClientConfigurationFileGivesTheProtocolAndServerOfASendModeTransport) {
  {
    // The inner scope closes the stream, so the text is on disk before the client reads it. The
    // port comes from the running listener, since it differs from run to run.
    std::ofstream ini(home.file("KV2.INI"));
    ini << "[Client Configuration]\r\nProtocol=TCP/IP\r\nServerName=127.0.0.1:" << Tcp().ListenPort() << "\r\n";
  }
  TkvLegacyTransport client;
  client.SetProgramFolder(home.str());
  client.SetProtocolOptions(options);
  // Protocol() keeps reporting the setting, while EffectiveProtocol() reports what the file
  // resolves it to, here even before Startup.
  EXPECT_EQ(client.Protocol(), TkvTransportProtocol::ClientConfiguration);
  EXPECT_EQ(client.EffectiveProtocol(), TkvTransportProtocol::TcpIp);
  EXPECT_EQ(client.TransportName(), "TCP/IP");
  client.Startup();
  ASSERT_EQ(client.State(), TkvComponentState::Started) << Dump();
  // No server name was set in code, so this value can only have come from the file.
  EXPECT_EQ(client.ServerName(), "127.0.0.1:" + std::to_string(Tcp().ListenPort()));
  std::uint32_t id = 0;
  ASSERT_EQ(test::Establish(client, "user", 0, 5000, id), 0);
  client.EndConnection(id);
  client.Shutdown();

  {
    // Opening the stream again truncates the file, so nothing of the first configuration is left.
    // This one ends its lines with a bare line feed, the first with a carriage return and line
    // feed.
    std::ofstream ini(home.file("KV2.INI"));
    ini << "[Client Configuration]\nProtocol=NetBEUI\n";
  }
  TkvLegacyTransport bad;
  bad.SetProgramFolder(home.str());
  try {
    bad.Startup();
    FAIL() << "no raise";
  } catch (const EkvException& e) {
    EXPECT_EQ(e.ErrorNumber(), 290);
    EXPECT_EQ(std::string(e.what()), "Protocol NetBEUI may not be specified for transport.");
  }
  // A start that raises must leave the transport Inactive, not halfway through the walk.
  EXPECT_EQ(bad.State(), TkvComponentState::Inactive);
}

TEST_F(TransportPropertiesTest, APortInUseFailsTheStartWith291AndTheThreadsLine) {
  TkvProtocolOptions taken = options;
  // Asks for the very port the fixture's listener holds, on the same loopback address, so the bind
  // has to fail.
  taken.ports.tcp = Tcp().ListenPort();
  auto second = std::make_unique<TkvLegacyTransport>();
  second->SetProtocol(TkvTransportProtocol::TcpIp);
  second->SetProtocolOptions(taken);
  second->SetMode(TkvTransportMode::kvtmListen);
  second->SetEventLog(&log);
  try {
    second->Startup();
    FAIL() << "no raise";
  } catch (const EkvException& e) {
    EXPECT_EQ(e.ErrorNumber(), 291);
    EXPECT_EQ(std::string(e.what()), "Could not start TCP/IP protocol.");
  }
  // The exception names only the protocol; the cause goes to the log. 10048 is the Winsock code
  // for an address already in use.
  EXPECT_TRUE(log.Contains("Transport thread startup (TCP/IP) error: Winsock communications: Unexpected Winsock error 10048"));
  EXPECT_EQ(second->State(), TkvComponentState::Inactive);
}

TEST_F(TransportPropertiesTest, AnInterfaceIndexWithoutAnAddressRaises387) {
  TkvProtocolOptions o = options;
  // The bind address is cleared so that the interface index has to supply one, and 100000 is far
  // above the index of a real interface.
  o.bindAddress.clear();
  o.interfaceIndex = 100000;
  TkvLegacyTransport t;
  t.SetProtocol(TkvTransportProtocol::TcpIp);
  t.SetProtocolOptions(o);
  t.SetMode(TkvTransportMode::kvtmListen);
  try {
    t.Startup();
    FAIL() << "no raise";
  } catch (const EkvException& e) {
    EXPECT_EQ(e.ErrorNumber(), 387);
    EXPECT_EQ(std::string(e.what()), "Winsock communications: Cannot retrieve local address information");
  }
}

// Passes everything to the default environment except the making of event loops, which fails with
// an error code and a null loop. This reaches a failure that is hard to bring about for real.
class NoLoopEnvironment : public os::TkvForwardingEnvironment {
 public:
  NoLoopEnvironment() : TkvForwardingEnvironment(os::TkvEnvironment::Default()) {}
  std::unique_ptr<os::TkvEventLoop> CreateEventLoop(int& error) override {
    error = os::wsa::TooManyFiles;
    return nullptr;
  }
};

TEST_F(TransportPropertiesTest, ALoopThatCannotBeMadeIsLoggedAndRaises368) {
  // Declared before the transport, so it is destroyed after it; the options carry only a pointer
  // to it.
  NoLoopEnvironment environment;
  TkvProtocolOptions o = options;
  o.environment = &environment;
  TkvLegacyTransport t;
  t.SetProtocol(TkvTransportProtocol::TcpIp);
  t.SetProtocolOptions(o);
  t.SetMode(TkvTransportMode::kvtmListen);
  t.SetEventLog(&log);
  EXPECT_THROW(t.Startup(), EkvException);
  EXPECT_TRUE(log.Contains("TCP/IP: Could not create notification window."));
  EXPECT_TRUE(log.Contains("No window resources left: Communications notify window creation failed"));
}

// Does nothing with its events. The protocol constructor needs a reference to a receiver, and the
// test below gets no traffic. The overrides may be private because they are called through the
// base class.
class NoEvents : public TkvProtocolEvents {
  void PacketReceived(const std::shared_ptr<TkvConnection>&, std::span<const std::byte>) override {}
  void ClientGone(const std::shared_ptr<TkvConnection>&, bool) override {}
  void DatagramReceived(const std::string&) override {}
  void ItemPosted(const os::TkvPostedItem&) override {}
};

// Needs no engine or fixture: the second constructor argument alone decides the role, and each
// object is asked for the one call its role forbids.
TEST(ProtocolModeTest, AListenerMayNotCallAndACallerMayNotListen) {
  NoEvents events;
  TkvProtocolOptions o;
  o.bindAddress = "127.0.0.1";
  o.ports.tcp = 0;
  TkvTCPIPProtocol listener("S", true, events, o);
  std::shared_ptr<TkvConnection> out;
  try {
    listener.Connect("127.0.0.1", 100, out);
    FAIL() << "no raise";
  } catch (const EkvException& e) {
    EXPECT_EQ(e.ErrorNumber(), 369);
    EXPECT_EQ(std::string(e.what()), "Servers cannot issue call requests, they only listen");
  }
  TkvTCPIPProtocol caller("S", false, events, o);
  try {
    caller.Listen();
    FAIL() << "no raise";
  } catch (const EkvException& e) {
    EXPECT_EQ(e.ErrorNumber(), 370);
    EXPECT_EQ(std::string(e.what()), "Clients cannot issue listen requests, they only call");
  }
}

TEST_F(TransportPropertiesTest, TrafficIsTracedOnlyWhileLoggingIsOnAndErrorsWhateverItSays) {
  // The client writes to the same log as the server but with error logging only, so the request
  // and reply lines looked for below come from the server.
  auto client = SendModeTransport(TkvTransportProtocol::TcpIp, options,
                                  "127.0.0.1:" + std::to_string(Tcp().ListenPort()), &log);
  client->Startup();
  std::uint32_t id = 0;
  ASSERT_EQ(test::Establish(*client, "user", 0, 5000, id), 0);
  TkvSendReply reply;
  // The options select what to trace and the switch decides whether to trace at all. With the
  // switch still off, the next request must leave no line.
  Tcp().SetEventLogOptions(kvtpLogErrors | kvtpLogRequests | kvtpLogReplies);
  ASSERT_EQ(client->Request(id, MessageNumber(M::CheckSecureComms), {}, 5000, reply), 0);
  EXPECT_FALSE(log.Contains("Req: "));
  EXPECT_FALSE(log.Contains("Reply: "));
  Tcp().SetEventLogEnabled(true);
  ASSERT_EQ(client->Request(id, MessageNumber(M::CheckSecureComms), {}, 5000, reply), 0);
  // The server may write its reply line after the client already has the answer, so the test waits
  // for it. The request line is written earlier and can then be checked directly.
  ASSERT_TRUE(Eventually([&] { return log.Contains("Reply: "); }));
  // The numbers follow from the call above: CheckSecureComms is message 9, the empty body gives
  // Len 0 and the time limit passed to Request gives Tmout 5000. The reply line ends in the result
  // instead of a time limit.
  EXPECT_TRUE(log.Contains(", Clnt " + std::to_string(id) + ", Msg 9, Len 0, Tmout 5000"));
  EXPECT_TRUE(log.Contains("BLOCK Data"));
  EXPECT_TRUE(log.Contains(", Clnt " + std::to_string(id) + ", Msg 9, Len 0, Err 0"));
  // Errors go through whatever the switch says.
  Tcp().SetEventLogEnabled(false);
  auto wire = test::WireClient::Tcp(Tcp().ListenPort());
  // Sends client ID 99 on a connection that never attached. WireClient writes the header by hand,
  // so it can carry an ID that a real transport would not send.
  wire->SendRequest(MessageNumber(M::CheckSecureComms), {}, 0, 99);
  EXPECT_TRUE(wire->WaitClosed());
  // Checked without a wait, so the server has to log the line before it closes the connection.
  EXPECT_TRUE(log.Contains("Hanging up due to bad client password"));
  client->EndConnection(id);
  // The shutdown line is not an error, so the switch has to be on again for it. TearDown then
  // shuts the engine down a second time.
  Tcp().SetEventLogEnabled(true);
  engine.Shutdown();
  EXPECT_TRUE(log.Contains("Transport thread (TCP/IP) shut down."));
}

}  // namespace
}  // namespace tabulon
