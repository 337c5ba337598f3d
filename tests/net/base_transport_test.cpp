// The base transport: attach without a handler, the message count, replies
// of a transport that is not started, requests of a closed connection, and
// the command handler's walk of its transports.
#include <stdexcept>

#include "net/base_plugin_command_handler.h"
#include "net/base_plugin_engine.h"
#include "net_fixture.h"

namespace tabulon {
namespace {

using test::CaptureConnection;
using test::NetFixture;
using test::TestClient;
using test::TestTransport;
using M = TkvMessage;

class BaseTransportTest : public NetFixture {};

TEST_F(BaseTransportTest, AnAttachWithoutAHandlerIsRefusedWith15448) {
  TestTransport bare;
  bare.Startup();
  TestClient client(bare);
  msg::AttachReply reply;
  EXPECT_EQ(client.Attach("user", kServerVersion, &reply), 15448);
  EXPECT_EQ(reply.clientId, 0u);
  EXPECT_EQ(client.connection->ClientId(), 0u);
}

TEST_F(BaseTransportTest, TheMessageCountCountsRequestsButNotAttachOrDetach) {
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);
  EXPECT_EQ(transport.MsgCount(), 0u);
  TkvReply reply;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client.Call(msg::CheckSecureCommsRequest{}, reply), 0);
  EXPECT_EQ(transport.MsgCount(), 3u);
  transport.ResetMessageCount();
  EXPECT_EQ(transport.MsgCount(), 0u);
  ASSERT_EQ(client.Call(msg::CheckSecureCommsRequest{}, reply), 0);
  EXPECT_EQ(transport.MsgCount(), 1u);
}

TEST_F(BaseTransportTest, ARequestOfAClosedConnectionIsDropped) {
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);
  // The connection closes between the packet and its processing.
  client.connection->Close();
  client.SendRaw(MessageNumber(M::CheckSecureComms), {});
  EXPECT_FALSE(client.AnyReplyWithin(std::chrono::milliseconds(100)));
  EXPECT_EQ(transport.MsgCount(), 0u);
}

TEST_F(BaseTransportTest, AReplyWithoutAStartedTransportIsNotSent) {
  EXPECT_EQ(TkvBaseTransport::Reply(9, 0), 293);  // no transport on this thread
  TestTransport stopped;
  auto connection = std::make_shared<CaptureConnection>();
  TkvTransportContextScope scope({&stopped, connection, 1, 2});
  EXPECT_EQ(TkvBaseTransport::Reply(9, 0), 293);
  EXPECT_EQ(connection->PacketCount(), 0u);
  stopped.Startup();
  EXPECT_EQ(TkvBaseTransport::Reply(9, 0), 0);
  EXPECT_EQ(connection->PacketCount(), 1u);
  // A failed send is the answer.
  connection->Close();
  EXPECT_EQ(TkvBaseTransport::Reply(9, 0), 292);
}

// A transport whose protocol cannot start.
class FailingTransport : public TestTransport {
 public:
  void EnterStarting() override { throw std::runtime_error("Could not start TCP/IP protocol."); }
};

TEST_F(BaseTransportTest, ATransportThatCannotStartIsIsolatedAndLoggedWithLoggingOff) {
  engine.Shutdown();
  FailingTransport failing;
  failing.SetEnabled(true);
  failing.SetCommandHandler(&handler);
  TestTransport disabled;
  disabled.SetCommandHandler(&handler);  // not enabled: not walked
  handler.SetEventLogEnabled(false);
  engine.Startup();
  EXPECT_EQ(handler.State(), TkvComponentState::Started);
  EXPECT_EQ(transport.State(), TkvComponentState::Started);
  EXPECT_EQ(failing.State(), TkvComponentState::Failed);
  EXPECT_FALSE(failing.Enabled());
  EXPECT_EQ(disabled.State(), TkvComponentState::Inactive);
  EXPECT_TRUE(log.Contains(" Transport state failure: Could not start TCP/IP protocol.\r\n"));
  // Stop is not a target a command handler takes: its transports stay up.
  engine.Stop();
  EXPECT_EQ(transport.State(), TkvComponentState::Started);
  engine.Shutdown();
  EXPECT_EQ(transport.State(), TkvComponentState::Inactive);
  failing.SetCommandHandler(nullptr);
  disabled.SetCommandHandler(nullptr);
  engine.Startup();
}

TEST_F(BaseTransportTest, TheServerHandlerChainsTheTransportsOwnAttachHandler) {
  engine.Shutdown();
  TestTransport own;
  int earlierCalls = 0;
  own.SetOnAddClient([&](TkvBaseTransport&, const TkvAttachRequest& request, TkvAttachAnswer& answer) {
    ++earlierCalls;
    if (request.userName == "BLOCKED") answer.result = 10498;
  });
  own.SetEnabled(true);
  own.SetCommandHandler(&handler);
  engine.Startup();
  {
    TestClient client(own);
    EXPECT_EQ(client.Attach("BLOCKED"), 10498);  // the earlier handler's answer stops the attach
    EXPECT_EQ(engine.ClientCount(), 0u);
    TestClient other(own);
    EXPECT_EQ(other.Attach("fine"), 0);  // then the handler's own steps
    EXPECT_EQ(earlierCalls, 2);
  }
  // Leaving the handler gives the transport its own handler back.
  engine.Shutdown();
  own.SetCommandHandler(nullptr);
  own.Startup();
  TestClient alone(own);
  EXPECT_EQ(alone.Attach("x"), 0);  // the earlier handler answered 0 and set nothing
  EXPECT_EQ(earlierCalls, 3);
  own.Shutdown();
  engine.Startup();
}

// A plug-in engine and a handler of it, recording their steps.
class RecordingPluginHandler : public TkvBasePluginCommandHandler {
 public:
  ~RecordingPluginHandler() override { Destroy(); }
  void ProcessMessage(TkvRequestRecord&, bool&) override {}
};

class RecordingPluginEngine : public TkvBasePluginEngine {
 public:
  ~RecordingPluginEngine() override { Destroy(); }
  void EnterStarting() override { stateDuringStarting = State(); }
  void EnterInactive() override { ++inactive; }
  void EnterShuttingDown() override { ++shuttingDown; }
  TkvComponentState stateDuringStarting = TkvComponentState::Failed;
  int inactive = 0;
  int shuttingDown = 0;
};

TEST(PluginEngineTest, ItsHandlersFollowTheFinalTargetAndItsStateChangesAfterTheEntryAction) {
  RecordingPluginEngine engine;
  RecordingPluginHandler handler;
  handler.SetPluginEngine(&engine);
  ASSERT_EQ(engine.Handlers().size(), 1u);
  engine.Startup();
  EXPECT_EQ(handler.State(), TkvComponentState::Started);
  // The state byte moves after the entry action: Starting ran in the state
  // before it.
  EXPECT_EQ(engine.stateDuringStarting, TkvComponentState::Initializing);
  // Stopping and the states after it are not handed to the handlers.
  engine.Stop();
  EXPECT_EQ(engine.State(), TkvComponentState::Stopped);
  EXPECT_EQ(handler.State(), TkvComponentState::Started);
  EXPECT_EQ(engine.shuttingDown, 1);  // Stopping runs the shut-down action
  EXPECT_EQ(engine.inactive, 1);      // Stopped runs the inactive action
  engine.Shutdown();
  EXPECT_EQ(handler.State(), TkvComponentState::Inactive);
  // A handler whose engine goes away drops the link.
  {
    RecordingPluginEngine shortLived;
    handler.SetPluginEngine(&shortLived);
  }
  EXPECT_EQ(handler.PluginEngine(), nullptr);
}

}  // namespace
}  // namespace tabulon
