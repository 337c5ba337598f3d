// IPX/SPX on its loopback emulation: a client attaches over the SPX port
// and is served, discovery answers on the IPX sockets, and without the
// emulation the transport reports "Driver not installed".
#include <gtest/gtest.h>

#include <cctype>

#include "net/discovery.h"
#include "net/ipxspx_protocol.h"
#include "transport_fixture.h"

namespace tabulon {
namespace {

using test::Eventually;
using test::TransportFixture;
using test::WireClient;
using M = TkvMessage;

// Runs the transport alone, with broadcast answers on and a known port for discovery replies.
// IpxSpxOffTest derives from it and replaces the configuration.
class IpxSpxTest : public TransportFixture {
 protected:
  std::vector<TkvTransportProtocol> Protocols() const override { return {TkvTransportProtocol::IpxSpx}; }
  void Configure(TkvProtocolOptions& o) override {
    std::unique_ptr<os::TkvSocket> probe;
    // Port 0 lets the system pick a free port. The probe exists only to learn that number and is
    // destroyed when Configure returns, before the discovery test uses the port.
    ASSERT_EQ(os::TkvNetwork::Default().OpenUdp(os::TkvSocketAddress::LoopbackIPv4(0), false, probe), 0);
    os::TkvSocketAddress bound;
    probe->LocalAddress(bound);
    answerPort = bound.Port();
    o.ports.ipxClient = answerPort;  // the offset is 0 in these tests
    // Shows up again as the 00C0FFEE at the start of the server's address.
    o.ipxNetwork = 0xC0FFEE;
  }
  void BeforeStart() override { Ipx().SetRespondToBroadcasts(true); }
  // Set by Configure and read by the discovery test; it stays 0 in IpxSpxOffTest, whose Configure
  // does not call this one.
  std::uint16_t answerPort = 0;
};

TEST_F(IpxSpxTest, AClientAttachesOverTheEmulatedSpxPortAndIsServed) {
  EXPECT_EQ(Ipx().TransportName(), "IPX/SPX");
  // The network and the node in hexadecimal: 26 characters.
  const std::string address = Ipx().ServerName();
  // Eight network digits, a colon, six node bytes of two digits and five dashes: 8 + 1 + 12 + 5 =
  // 26.
  EXPECT_EQ(address.size(), 26u) << address;
  EXPECT_EQ(address.substr(0, 9), "00C0FFEE:");
  for (std::size_t i = 9; i < address.size(); ++i) {
    // Counted from the first node digit, every third character is a dash: positions 11, 14, 17, 20
    // and 23.
    if ((i - 9) % 3 == 2) {
      EXPECT_EQ(address[i], '-') << address;
    } else {
      // Digits and A to F pass, a to f do not. The cast is needed because isxdigit is undefined
      // for negative char values.
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(address[i])) && !std::islower(address[i])) << address;
    }
  }
  // The emulated SPX port is an ordinary TCP listener, so the plain TCP client can be used.
  auto client = WireClient::Tcp(Ipx().ListenPort());
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->Attach("user"), 0);
  EXPECT_EQ(client->Call(MessageNumber(M::CheckSecureComms), {}), 0);
  EXPECT_EQ(Ipx().ConnectionCount(), 1u);
}

TEST_F(IpxSpxTest, DiscoveryAnswersOnTheEmulatedIpxSockets) {
  std::vector<std::string> found;
  // The question goes to the server's discovery port and the answer is awaited on answerPort, the
  // port Configure gave the protocol as ipxClient.
  ASSERT_EQ(DiscoverServers(os::TkvEnvironment::Default(), os::TkvSocketAddress::LoopbackIPv4(Ipx().DiscoveryPort()),
                            os::TkvSocketAddress::LoopbackIPv4(answerPort), true, 300, found),
            0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], "TABULON@" + Ipx().ServerName());
}

TEST(IpxSpxProtocolTest, SocketNumbersMapToPortsByTheOffsetAndTheNodeHasAFallback) {
  std::uint16_t port = 0;
  EXPECT_TRUE(TkvIPXSPXProtocol::PortOf(25957, 10000, port));
  EXPECT_EQ(port, 35957);
  // Socket 0 stays port 0 and does not become 10000, so the offset applies only to real socket
  // numbers.
  EXPECT_TRUE(TkvIPXSPXProtocol::PortOf(0, 10000, port));
  EXPECT_EQ(port, 0);
  // 60000 + 10000 = 70000 does not fit a 16-bit port, so it is refused and not wrapped to 4464.
  EXPECT_FALSE(TkvIPXSPXProtocol::PortOf(60000, 10000, port));
  EXPECT_EQ(TkvIPXSPXProtocol::AddressText(1, TkvIPXSPXProtocol::kFixedNode), "00000001:02-00-00-00-00-01");
}

class IpxSpxOffTest : public IpxSpxTest {
 protected:
  void Configure(TkvProtocolOptions& o) override { o.ipxEmulation = false; }
  // Tells the fixture that this transport is not expected to reach the started state.
  bool ExpectStarted(TkvTransportProtocol) const override { return false; }
};

TEST_F(IpxSpxOffTest, WithoutTheEmulationTheTransportReportsDriverNotInstalled) {
  EXPECT_EQ(Ipx().State(), TkvComponentState::Unsupported);
  TkvTransportFigures figures;
  ASSERT_TRUE(handler.TransportFigures(0, figures));
  EXPECT_EQ(figures.stateText, "Driver not installed");
  EXPECT_EQ(figures.name, "IPX/SPX");
  // A missing driver is a state of its own and must not be logged as a failure.
  EXPECT_FALSE(log.Contains("Transport state failure"));
  // The other transports are not held up, and a shutdown leaves it so.
  engine.Shutdown();
  EXPECT_EQ(Ipx().State(), TkvComponentState::Unsupported);
}

}  // namespace
}  // namespace tabulon
