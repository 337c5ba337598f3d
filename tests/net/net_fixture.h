// The in-process request path the handler tests use: a real engine with
// real tables in a temporary home, the server command handler, a thread
// pool, a small transport derived from TkvBaseTransport, and a client that
// speaks packets to it and keeps its replies in a TkvClientReplyQueue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/songs_fixture.h"
#include "net/client_reply_queue.h"
#include "net/combined_reply.h"
#include "net/data_message_queue.h"
#include "net/messages.h"
#include "net/server_command_handler.h"
#include "net/thread_pool.h"
#include "net_test_util.h"
#include "os/clock.h"
#include "storage/dictionary_stream.h"

namespace tabulon::test {

// The smallest transport: packets handed to it by the test go the whole
// request path.
class TestTransport : public TkvBaseTransport {
 public:
  TestTransport() = default;
  ~TestTransport() override { Destroy(); }
  std::string TransportName() const override { return "Test"; }
  std::string NetworkAddress() const override { return "in-process"; }
  std::uint32_t ConnectionCount() const override { return connections; }
  TkvKeepAliveFigures KeepAliveFigures() const override { return {30000, 5000, 3}; }

  std::uint32_t connections = 1;
};

// One client on one connection: requests go in as packets, replies come
// back as packets and are assembled and queued like a remote engine's.
class TestClient {
 public:
  static constexpr auto kWait = std::chrono::seconds(20);

  TestClient(TkvBaseTransport& transport, std::size_t maxPacket = kNetworkMaxPacket)
      : transport_(transport), connection(std::make_shared<CaptureConnection>(maxPacket)) {}

  // Sends one message as packets (client ID: the connection's).
  void SendRaw(std::uint32_t number, std::span<const std::byte> data, std::uint32_t timeoutMs = 0) {
    TkvPacketHeader header;
    header.messageNumber = number;
    header.clientId = connection->ClientId();
    header.requestId = ++requestId_;
    header.timeoutMs = timeoutMs;
    header.kind = kPacketKindRequest;
    std::vector<std::byte> buffer;
    SplitIntoPackets(header, data, connection->MaxPacketSize(), buffer, [&](std::span<const std::byte> packet) {
      EXPECT_TRUE(transport_.ReceivePacket(connection, packet, os::Tick32(os::TkvClock::Default().TickMs())));
      return 0;
    });
  }
  void SendPacket(std::span<const std::byte> packet) {
    transport_.ReceivePacket(connection, packet, os::Tick32(os::TkvClock::Default().TickMs()));
  }

  // Waits for one whole reply message and queues it; false when none came.
  bool ReceiveReply(std::uint32_t objectId = 0, std::chrono::milliseconds limit = kWait) {
    for (;;) {
      std::vector<std::byte> packet;
      if (!connection->TakePacket(packet, limit)) return false;
      TkvPacketHeader header;
      std::span<const std::byte> data;
      EXPECT_EQ(ParsePacket(packet, connection->MaxPacketSize(), header, data), TkvPacketCheck::Packet);
      EXPECT_EQ(header.kind, kPacketKindReply);
      lastHeader = header;
      TkvRequestPtr whole;
      if (assembler_.Add(nullptr, header, data, 0, whole) == TkvAssembly::Complete) {
        replies.Push(whole->messageNumber, whole->result, whole->data, objectId);
        return true;
      }
    }
  }
  // Whether any packet arrives within limit (for messages that get none).
  bool AnyReplyWithin(std::chrono::milliseconds limit) {
    return connection->WaitForPackets(connection->PacketCount() + 1, limit);
  }

  // A call as a remote engine makes it: a kept reply answers without a
  // request; otherwise the request goes out and its reply (or the first
  // step of a combined reply) is taken. Answers the result code.
  std::int32_t Call(std::uint32_t number, std::span<const std::byte> data, TkvReply& reply,
                    std::uint32_t objectId = 0) {
    if (replies.TakeKept(number, objectId, reply)) return reply.result;
    SendRaw(number, data);
    if (!ReceiveReply(objectId)) return kNoReplyResult;
    const std::int32_t code = replies.TakeAnswer(number, reply);
    return code != 0 ? code : reply.result;
  }

  template <class Request>
  std::int32_t Call(const Request& request, TkvReply& reply, std::uint32_t objectId = 0) {
    return Call(MessageNumber(Request::kMessage), EncodeMessage(request), reply, objectId);
  }
  // Calls and decodes the reply's data (on success).
  template <class Request, class Reply>
  std::int32_t Call(const Request& request, Reply& decoded, std::uint32_t objectId = 0) {
    TkvReply reply;
    const std::int32_t code = Call(request, reply, objectId);
    if (code == 0) {
      EXPECT_TRUE(DecodeMessage(reply.data, decoded)) << MessageName(reply.messageNumber);
    }
    return code;
  }

  // Attaches with the user and version; answers the result and keeps the
  // reply.
  std::int32_t Attach(const std::string& user = "user", std::uint32_t version = kServerVersion,
                      msg::AttachReply* out = nullptr) {
    msg::AttachRequest request;
    request.clientName = "tests";
    request.userName = user;
    request.timeoutMs = 0;
    request.clientVersion = version;
    TkvReply reply;
    const std::int32_t code = Call(request, reply);
    msg::AttachReply decoded;
    EXPECT_TRUE(DecodeMessage(reply.data, decoded));
    EXPECT_EQ(reply.data.size(), msg::AttachReply::kSize);
    if (out != nullptr) *out = decoded;
    return code;
  }

  TkvClientReplyQueue replies;
  TkvPacketHeader lastHeader;
  TkvBaseTransport& transport_;
  std::shared_ptr<CaptureConnection> connection;

 private:
  TkvDataMessageQueue assembler_;
  std::uint32_t requestId_ = 0;
};

// The engine, the handler, the pool and one transport, started; the
// engine's home holds the database folder "db1".
class NetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.SetEventLog(&log);
    handler.SetEventLog(&log);
    pool.SetEventLog(&log);
    pool.SetEventLogEnabled(true);
    handler.SetServerEngine(&engine);
    handler.SetEngineManager(&manager);
    handler.SetMainThreadQueue(&mainQueue);
    transport.SetThreadPool(&pool);
    transport.SetEnabled(true);
    transport.SetCommandHandler(&handler);
    BeforeStart();
    engine.Startup();
    ASSERT_EQ(engine.State(), TkvComponentState::Started);
    ASSERT_EQ(handler.State(), TkvComponentState::Started);
    ASSERT_EQ(transport.State(), TkvComponentState::Started);
  }
  // Settings a fixture makes while everything is still inactive.
  virtual void BeforeStart() {}

  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& text : log.Texts()) std::cerr << "log: " << text;
    }
    pool.Destroy();
    engine.Shutdown();
    transport.SetCommandHandler(nullptr);
    engine.SetEventLog(nullptr);
    handler.SetEventLog(nullptr);
    pool.SetEventLog(nullptr);
  }

  std::string Home() const { return std::filesystem::canonical(engine.ConfigFolder().path()).string(); }
  std::string Folder(const std::string& name) const {
    const std::string path = Home() + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }

  CaptureLog log{os::TkvClock::Default()};
  TestEngine engine{Options(nullptr, 0)};
  TkvMainThreadQueue mainQueue;
  TkvBaseEngineManager manager;
  TkvServerCommandHandler handler;
  TkvThreadPool pool;
  TestTransport transport;
};

}  // namespace tabulon::test
