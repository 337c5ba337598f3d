// Keep-alives on an injected clock with short intervals: a peer that
// answers survives, a silent one is dropped after the last-message interval
// and the retries, a busy connection is kept, and a connection whose peer
// stops reading is hung up once its queue has not moved for retries x
// interval.
#include <gtest/gtest.h>

#include <thread>

#include "support/test_environment.h"
#include "transport_fixture.h"

namespace tabulon {
namespace {

using test::Eventually;
using test::TransportFixture;
using test::WireClient;
using M = TkvMessage;

constexpr std::uint32_t kIntervalMs = 50;
constexpr std::uint32_t kRetries = 3;
constexpr std::uint32_t kLastMessageMs = 60000;

class KeepAliveTest : public TransportFixture {
 protected:
  void Configure(TkvProtocolOptions& o) override {
    o.environment = &environment;
    o.keepAlive = {kIntervalMs, kRetries, kLastMessageMs};
    o.sendQueueBytes = 64 * 1024;
  }
  std::unique_ptr<WireClient> Attached() {
    auto client = WireClient::Tcp(Tcp().ListenPort());
    EXPECT_EQ(client->Attach("user"), 0);
    return client;
  }
  // Lets the transport's timer tick n times (real time; the clock stays).
  void Ticks(int n) { std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs * n)); }

  os::TkvManualClock clock{1'000'000};
  os::TkvTestEnvironment environment{nullptr, &clock};
};

TEST_F(KeepAliveTest, TheAttachReplyHandsTheValuesOut) {
  auto client = WireClient::Tcp(Tcp().ListenPort());
  msg::AttachReply reply;
  ASSERT_EQ(client->Attach("user", 0, &reply), 0);
  EXPECT_EQ(reply.keepAliveIntervalMs, kIntervalMs);
  EXPECT_EQ(reply.keepAliveRetries, kRetries);
  EXPECT_EQ(reply.lastMessageIntervalMs, kLastMessageMs);
}

TEST_F(KeepAliveTest, APeerThatAnswersSurvivesAndASilentOneIsDroppedAfterTheRetries) {
  auto answering = Attached();
  auto silent = Attached();
  silent->answerKeepAlives = false;
  // Within the last-message interval nothing is sent.
  Ticks(10);
  TkvPacketHeader header;
  std::vector<std::byte> data;
  EXPECT_FALSE(silent->ReadPacket(header, data, 50));
  EXPECT_EQ(silent->keepAlivesSeen, 0);

  clock.Advance(kLastMessageMs);
  // The silent peer hears a keep-alive per tick, then is dropped; the one
  // that answers goes on being asked and stays. Both are read side by side
  // (bounded), the answering one answering as it reads.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!silent->Closed() && std::chrono::steady_clock::now() < end) {
    EXPECT_FALSE(answering->ReadPacket(header, data, 5));  // keep-alives only
    silent->ReadPacket(header, data, 5);
  }
  EXPECT_TRUE(silent->Closed());
  EXPECT_GE(silent->keepAlivesSeen, static_cast<int>(kRetries));
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(answering->ReadPacket(header, data, 5));
  EXPECT_GT(answering->keepAlivesSeen, static_cast<int>(kRetries));
  EXPECT_FALSE(answering->Closed());
  EXPECT_EQ(answering->Call(MessageNumber(M::CheckSecureComms), {}), 0);
  ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 1; }));
}

TEST_F(KeepAliveTest, ABusyConnectionIsKeptWhileItsRequestRuns) {
  auto client = Attached();
  client->answerKeepAlives = false;
  ASSERT_TRUE(client->SendRequest(test::HoldingPlugin::kHold, {}));
  ASSERT_TRUE(Eventually([&] { return plugin.entered.load() == 1; }));
  clock.Advance(kLastMessageMs);
  // Many more ticks than retries: kept, because a worker holds it.
  Ticks(static_cast<int>(kRetries) * 6);
  EXPECT_EQ(Tcp().ConnectionCount(), 1u);
  plugin.Release();
  TkvPacketHeader header;
  std::vector<std::byte> data;
  ASSERT_TRUE(client->ReadReply(header, data));
  EXPECT_EQ(header.messageNumber, test::HoldingPlugin::kHold);
  // Idle and silent again: now it goes.
  EXPECT_TRUE(client->WaitClosed(5000));
}

TEST_F(KeepAliveTest, AReaderThatStopsIsHungUpWhenItsQueueHasNotMovedForTheBound) {
  auto client = Attached();
  std::vector<std::byte> ask(4);
  StoreU32(ask.data(), 4 << 20);
  // The client never reads the 4 MB; the worker fills the socket and the
  // bounded queue and waits.
  ASSERT_TRUE(client->SendRequest(test::HoldingPlugin::kBig, ask));
  ASSERT_TRUE(Eventually([&] {
    const auto connections = Tcp().ProtocolObject()->Connections();
    return !connections.empty() && connections[0]->StalledSince() != 0;
  }));
  EXPECT_EQ(plugin.finished.load(), 0);
  // Once the buffers are full nothing moves any more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Within the bound nothing happens...
  clock.Advance(kIntervalMs * kRetries - 1);
  Ticks(5);
  EXPECT_EQ(Tcp().ConnectionCount(), 1u);
  // ...past it the connection is hung up, busy or not, and the worker is
  // free again.
  clock.Advance(2);
  ASSERT_TRUE(Eventually([&] { return Tcp().ConnectionCount() == 0; }, std::chrono::seconds(5)));
  ASSERT_TRUE(Eventually([&] { return plugin.finished.load() == 1; }, std::chrono::seconds(5)));
  EXPECT_NE(plugin.lastReplyCode.load(), 0);
  EXPECT_TRUE(log.Contains("nothing could be sent for"));
  ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 0; }));
}

}  // namespace
}  // namespace tabulon
