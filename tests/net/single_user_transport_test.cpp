// The single-user channel in listen mode: clients in this process and in
// another one, the private folder, peers of another user, bad datagrams,
// disconnects both ways, and a partner that stops reading.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "os/forwarding_environment.h"
#include "support/child_process.h"
#include "transport_fixture.h"

namespace tabulon {
namespace {

using test::Eventually;
using test::TransportFixture;
using test::WireClient;
using M = TkvMessage;

constexpr const char* kPeerVariable = "TABULON_TEST_SUP_PEER";

class SingleUserTest : public TransportFixture {
 protected:
  std::vector<TkvTransportProtocol> Protocols() const override { return {TkvTransportProtocol::SingleUser}; }
  std::unique_ptr<WireClient> Attached(const std::string& user = "user", std::uint32_t channel = 0x1234) {
    auto client = WireClient::Local(SocketPath(), channel);
    EXPECT_NE(client, nullptr);
    if (client != nullptr) {
      EXPECT_EQ(client->Attach(user), 0);
    }
    return client;
  }
};

TEST_F(SingleUserTest, AClientOfThisProcessAttachesAndIsServedThroughThePrivateFolder) {
  EXPECT_EQ(Sup().TransportName(), "Single User");
  EXPECT_EQ(Sup().ServerName(), "Local");
  struct stat st {};
  ASSERT_EQ(::lstat(options.localSocketFolder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  auto client = Attached();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Call(MessageNumber(M::CheckSecureComms), {}), 0);
  // A reply as large as the channel's packets allow, in one datagram each.
  std::vector<std::byte> ask(4);
  StoreU32(ask.data(), 200000);
  std::vector<std::byte> big;
  ASSERT_EQ(client->Call(test::HoldingPlugin::kBig, ask, &big), 0);
  EXPECT_EQ(big.size(), 200000u);
  EXPECT_EQ(Sup().ConnectionCount(), 1u);
}

TEST_F(SingleUserTest, BadDatagramsCloseTheirConnectionAndADisconnectIsSaidBothWays) {
  auto good = Attached("good", 1);
  ASSERT_NE(good, nullptr);
  {
    // Another connection's id.
    auto client = Attached("a", 2);
    std::vector<std::byte> datagram(8 + 32);
    WriteSingleUserDataPrefix(99, std::span<std::byte, 8>(datagram.data(), 8));
    ASSERT_TRUE(client->SendRaw(datagram));
    EXPECT_TRUE(client->WaitClosed());
  }
  EXPECT_TRUE(log.Contains("Windows Messaging: Could not find connection for client 99"));
  {
    // A header whose length is not the datagram's.
    auto client = Attached("b", 3);
    std::vector<std::byte> datagram(8 + 40);
    WriteSingleUserDataPrefix(3, std::span<std::byte, 8>(datagram.data(), 8));
    StoreU32(datagram.data() + 8 + 4, 41);
    ASSERT_TRUE(client->SendRaw(datagram));
    EXPECT_TRUE(client->WaitClosed());
  }
  {
    // The client says disconnect: its client goes.
    auto client = Attached("c", 4);
    ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 2; }));
    ASSERT_TRUE(client->SendRaw(SingleUserDisconnectDatagram()));
    ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 1; }));
  }
  {
    // The server hangs up (a request of another client's ID): the client
    // hears the disconnect datagram.
    auto client = Attached("d", 5);
    ASSERT_TRUE(client->SendRequest(MessageNumber(M::CheckSecureComms), {}, 0, 777));
    EXPECT_TRUE(client->WaitClosed());
  }
  EXPECT_EQ(good->Call(MessageNumber(M::CheckSecureComms), {}), 0);
  ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 1; }));
}

TEST_F(SingleUserTest, APartnerThatStopsReadingTimesOutTheSendOnceRetriedAndItIsLogged) {
  auto client = Attached();
  ASSERT_NE(client, nullptr);
  std::vector<std::byte> ask(4);
  StoreU32(ask.data(), 60000);
  // The client asks for far more than the socket holds and never reads.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(client->SendRequest(test::HoldingPlugin::kBig, ask));
  ASSERT_TRUE(Eventually([&] { return plugin.lastReplyCode.load() == os::wsa::TimedOut; },
                         std::chrono::seconds(20)));
  EXPECT_TRUE(log.Contains("Windows Messaging: Error 10060 sending message via SUP connection: The operation timed out"));
}

// A child process, started by the test below (disabled otherwise), that
// attaches as a client of the socket it is given and checks one request.
TEST(SingleUserPeer, DISABLED_ActsAsThePeerOfAnotherProcess) {
  const char* path = std::getenv(kPeerVariable);
  ASSERT_NE(path, nullptr);
  auto client = WireClient::Local(path, 0x4242);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->Attach("peer"), 0);
  ASSERT_EQ(client->Call(MessageNumber(M::CheckSecureComms), {}), 0);
}

TEST_F(SingleUserTest, AClientInAnotherProcessIsServed) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ::setenv(kPeerVariable, SocketPath().c_str(), 1);
  const test::TkvCapturedRun run = test::RunCaptured(
      self, {"--gtest_filter=SingleUserPeer.DISABLED_ActsAsThePeerOfAnotherProcess", "--gtest_also_run_disabled_tests"}, home.file("peer.out"), home.file("peer.err"));
  ::unsetenv(kPeerVariable);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  // The peer's client was removed when its process went.
  ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 0; }));
}

// ---- another user --------------------------------------------------------------

// Accepted local sockets report a peer of another user.
class StrangerSocket : public os::TkvForwardingSocket {
 public:
  using TkvForwardingSocket::TkvForwardingSocket;
  int PeerCredentials(os::TkvPeerCredentials& credentials) const override {
    const int e = TkvForwardingSocket::PeerCredentials(credentials);
    credentials.uid += 1;
    return e;
  }
};

class StrangerListener : public os::TkvForwardingSocket {
 public:
  using TkvForwardingSocket::TkvForwardingSocket;
  int Accept(std::unique_ptr<os::TkvSocket>& accepted, os::TkvSocketAddress* peer) override {
    std::unique_ptr<os::TkvSocket> socket;
    const int e = Base().Accept(socket, peer);
    if (e == 0) accepted = std::make_unique<StrangerSocket>(std::move(socket));
    return e;
  }
};

class StrangerNetwork : public os::TkvForwardingNetwork {
 public:
  using TkvForwardingNetwork::TkvForwardingNetwork;
  int ListenLocal(const std::string& path, int backlog, std::unique_ptr<os::TkvSocket>& out) override {
    std::unique_ptr<os::TkvSocket> socket;
    const int e = Base().ListenLocal(path, backlog, socket);
    if (e == 0) out = std::make_unique<StrangerListener>(std::move(socket));
    return e;
  }
};

class StrangerEnvironment : public os::TkvForwardingEnvironment {
 public:
  StrangerEnvironment() : TkvForwardingEnvironment(os::TkvEnvironment::Default()) {}
  os::TkvNetwork& Network() override { return network_; }

 private:
  StrangerNetwork network_{os::TkvNetwork::Default()};
};

class SingleUserStrangerTest : public SingleUserTest {
 protected:
  void Configure(TkvProtocolOptions& o) override { o.environment = &environment; }
  StrangerEnvironment environment;
};

TEST_F(SingleUserStrangerTest, APeerOfAnotherUserIsClosedAndLogged) {
  // The real peer check: the kernel says who connected. (Another user
  // cannot even enter the 0700 folder; the check stands behind it.)
  EXPECT_EQ(WireClient::Local(SocketPath()), nullptr);
  ASSERT_TRUE(Eventually([&] { return log.Contains("Windows Messaging: Refused a single-user peer of user"); }));
  EXPECT_EQ(Sup().ConnectionCount(), 0u);
}

// ---- the folder -------------------------------------------------------------------

class SingleUserFolderTest : public SingleUserTest {
 protected:
  void Configure(TkvProtocolOptions& o) override {
    std::filesystem::create_directories(o.localSocketFolder);
    ::chmod(o.localSocketFolder.c_str(), 0755);
  }
  bool ExpectStarted(TkvTransportProtocol) const override { return false; }
};

TEST_F(SingleUserFolderTest, AFolderOfAnotherModeRefusesToStartNamingTheSetting) {
  EXPECT_EQ(Sup().State(), TkvComponentState::Failed);
  EXPECT_TRUE(log.Contains("Transport thread startup (Single User) error: The folder of the local sockets"));
  EXPECT_TRUE(log.Contains("has mode 0755"));
  EXPECT_TRUE(log.Contains("[net] single_user_folder"));
  EXPECT_TRUE(log.Contains("Transport state failure: "));
  EXPECT_TRUE(log.Contains("Could not start Windows Messaging protocol."));
}

}  // namespace
}  // namespace tabulon
