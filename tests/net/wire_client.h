// A client that speaks the wire protocol by hand, over TCP (or the SPX
// emulation) or the single-user channel, for the transport tests: it frames
// and scrambles packets itself (never through the transport it tests),
// answers keep-alives when asked, and waits for replies with bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/messages.h"
#include "net/packet.h"
#include "net/scrambler.h"
#include "net/single_user_datagram.h"
#include "net/stream_framer.h"
#include "os/event_loop.h"
#include "os/network.h"
#include "os/socket_errors.h"
#include "storage/file_header.h"

namespace tabulon::test {

class WireClient {
 public:
  static constexpr int kWaitMs = 10000;

  // A TCP client of 127.0.0.1:port; null when it cannot connect.
  static std::unique_ptr<WireClient> Tcp(std::uint16_t port) {
    std::unique_ptr<os::TkvSocket> socket;
    if (os::TkvNetwork::Default().ConnectTcp(os::TkvSocketAddress::LoopbackIPv4(port), 5000, socket) != 0) {
      return nullptr;
    }
    return std::unique_ptr<WireClient>(new WireClient(std::move(socket), false, 0));
  }
  // The server end of an accepted stream socket (a fake server in a test).
  static std::unique_ptr<WireClient> Adopt(std::unique_ptr<os::TkvSocket> socket) {
    return std::unique_ptr<WireClient>(new WireClient(std::move(socket), false, 0));
  }
  // A single-user client: connects to path and says connect with channel;
  // null when it cannot or is not answered 0x4631.
  static std::unique_ptr<WireClient> Local(const std::string& path, std::uint32_t channel = 0x1234) {
    std::unique_ptr<os::TkvSocket> socket;
    if (os::TkvNetwork::Default().ConnectLocal(path, socket) != 0) return nullptr;
    auto client = std::unique_ptr<WireClient>(new WireClient(std::move(socket), true, channel));
    const std::vector<std::byte> hello = SingleUserConnectDatagram(channel);
    if (client->socket_->Send(hello).error != 0) return nullptr;
    std::vector<std::byte> answer;
    if (!client->ReceiveDatagram(answer, kWaitMs)) return nullptr;
    if (ParseSingleUserDatagram(answer, channel).kind != TkvSingleUserKind::Accepted) return nullptr;
    return client;
  }

  os::TkvSocket& Socket() { return *socket_; }
  bool answerKeepAlives = true;
  int keepAlivesSeen = 0;
  std::uint32_t clientId = 0;
  TkvScrambler scrambler{0};

  // Raw bytes on the stream (TCP) or one datagram (single-user).
  bool SendRaw(std::span<const std::byte> bytes) {
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (sent < bytes.size()) {
      const os::TkvIoResult r = socket_->Send(bytes.subspan(sent));
      if (r.error == 0) {
        sent += r.bytes;
        if (local_) return r.bytes == bytes.size();
        continue;
      }
      if (!r.WouldBlock() || std::chrono::steady_clock::now() > end) return false;
      Wait(os::io_events::Writable, 50);
    }
    return true;
  }

  // One packet: header fields as given, scrambled with the current key.
  bool SendPacket(TkvPacketHeader header, std::span<const std::byte> data) {
    header.packetLength = static_cast<std::uint32_t>(kPacketHeaderSize + data.size());
    std::vector<std::byte> packet(header.packetLength);
    EncodePacketHeader(header, std::span<std::byte, kPacketHeaderSize>(packet.data(), kPacketHeaderSize));
    std::copy(data.begin(), data.end(), packet.begin() + kPacketHeaderSize);
    scrambler.Apply(packet);
    return SendFrame(packet);
  }
  // A whole message in one packet, as a request of this client.
  bool SendRequest(std::uint32_t number, std::span<const std::byte> data, std::uint32_t timeoutMs = 0,
                   std::uint32_t headerClient = 0xFFFFFFFFu) {
    TkvPacketHeader header;
    header.messageNumber = number;
    header.totalLength = static_cast<std::uint32_t>(data.size());
    header.clientId = headerClient == 0xFFFFFFFFu ? clientId : headerClient;
    header.requestId = ++requestId_;
    header.timeoutMs = timeoutMs;
    header.kind = kPacketKindRequest;
    return SendPacket(header, data);
  }
  bool SendKeepAlive() { return SendFrame(KeepAlivePacket()); }

  // The next packet (keep-alives are counted, and answered when asked);
  // false when none came within ms or the server closed.
  bool ReadPacket(TkvPacketHeader& header, std::vector<std::byte>& data, int ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (!pending_.empty()) {
        std::vector<std::byte> packet = std::move(pending_.front());
        pending_.erase(pending_.begin());
        if (IsKeepAlive(packet)) {
          ++keepAlivesSeen;
          if (answerKeepAlives) SendKeepAlive();
          continue;
        }
        scrambler.Apply(packet);
        header = DecodePacketHeader(std::span<const std::byte, kPacketHeaderSize>(packet.data(), kPacketHeaderSize));
        data.assign(packet.begin() + kPacketHeaderSize, packet.end());
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed_) return false;
      if (!Fill(static_cast<int>(left.count()))) return false;
    }
  }
  // A whole reply message (several packets joined); false on none.
  bool ReadReply(TkvPacketHeader& header, std::vector<std::byte>& data, int ms = kWaitMs) {
    data.clear();
    std::vector<std::byte> part;
    for (;;) {
      TkvPacketHeader h;
      if (!ReadPacket(h, part, ms)) return false;
      if (h.first) {
        header = h;
        data.clear();
      }
      data.insert(data.end(), part.begin(), part.end());
      if (h.last) return true;
    }
  }
  // Waits until the server has closed the connection (bounded).
  bool WaitClosed(int ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      Fill(static_cast<int>(left.count()));
      pending_.clear();
    }
    return true;
  }
  bool Closed() const { return closed_; }

  // Attach as user; answers the result. On success the client takes the
  // client ID and the seed (the connection code XOR-ed with hash when the
  // server says it is secure).
  std::int32_t Attach(const std::string& user, std::uint32_t hash = 0, msg::AttachReply* out = nullptr,
                      std::size_t* replyBytes = nullptr) {
    msg::AttachRequest request;
    request.clientName = "wire";
    request.userName = user;
    request.timeoutMs = 5000;
    request.clientVersion = kServerVersion;
    if (!SendRequest(15, EncodeMessage(request), 5000, 0)) return -1;
    TkvPacketHeader header;
    std::vector<std::byte> data;
    if (!ReadReply(header, data)) return -1;
    if (replyBytes != nullptr) *replyBytes = data.size();
    msg::AttachReply reply;
    EXPECT_TRUE(DecodeMessage(data, reply));
    if (out != nullptr) *out = reply;
    if (header.result == 0) {
      clientId = reply.clientId;
      scrambler = TkvScrambler(reply.connectionCode ^ (reply.secure ? hash : 0));
    }
    return header.result;
  }
  // A request and its reply; answers the result (-1: no reply).
  std::int32_t Call(std::uint32_t number, std::span<const std::byte> data, std::vector<std::byte>* reply = nullptr) {
    if (!SendRequest(number, data, 5000)) return -1;
    TkvPacketHeader header;
    std::vector<std::byte> body;
    if (!ReadReply(header, body)) return -1;
    if (reply != nullptr) *reply = std::move(body);
    return header.result;
  }

 private:
  WireClient(std::unique_ptr<os::TkvSocket> socket, bool local, std::uint32_t channel)
      : socket_(std::move(socket)), local_(local), channel_(channel), framer_(kNetworkMaxPacket) {}

  bool SendFrame(std::span<const std::byte> frame) {
    if (!local_) return SendRaw(frame);
    std::vector<std::byte> datagram(kSingleUserPrefix + frame.size());
    WriteSingleUserDataPrefix(channel_, std::span<std::byte, kSingleUserPrefix>(datagram.data(), kSingleUserPrefix));
    std::copy(frame.begin(), frame.end(), datagram.begin() + kSingleUserPrefix);
    return SendRaw(datagram);
  }

  bool Wait(std::uint32_t events, int ms) {
    int error = 0;
    auto loop = os::TkvEventLoop::Create(error);
    bool ready = false;
    os::TkvEventLoop::SourceId id = 0;
    loop->AddSource(socket_->Handle(), events, [&](std::uint32_t) { ready = true; }, id);
    loop->RunOnce(ms);
    loop->RemoveSource(id);
    return ready;
  }

  bool ReceiveDatagram(std::vector<std::byte>& out, int ms) {
    if (!Wait(os::io_events::Readable, ms)) return false;
    out.resize(kSingleUserMaxDatagram);
    const os::TkvIoResult r = socket_->Receive(out);
    if (r.error != 0 || r.bytes == 0 || r.bytes > out.size()) return false;
    out.resize(r.bytes);
    return true;
  }

  // Reads what is there into pending_; false when nothing came in time.
  bool Fill(int ms) {
    if (!Wait(os::io_events::Readable, ms)) return false;
    if (local_) {
      std::vector<std::byte> datagram(kSingleUserMaxDatagram);
      const os::TkvIoResult r = socket_->Receive(datagram);
      if (r.WouldBlock()) return true;
      if (r.error != 0 || r.bytes == 0) {
        closed_ = true;
        return false;
      }
      datagram.resize(r.bytes);
      const TkvSingleUserDatagram d = ParseSingleUserDatagram(datagram, channel_);
      if (d.kind == TkvSingleUserKind::Disconnect) {
        closed_ = true;
        return false;
      }
      EXPECT_EQ(d.kind, TkvSingleUserKind::Data);
      if (d.kind == TkvSingleUserKind::Data) pending_.emplace_back(d.packet.begin(), d.packet.end());
      return true;
    }
    const os::TkvIoResult r = socket_->Receive(framer_.Room());
    if (r.WouldBlock()) return true;
    if (r.error != 0 || r.bytes == 0) {
      closed_ = true;
      return false;
    }
    framer_.Commit(r.bytes);
    const bool ok = framer_.Drain([&](TkvFrameKind kind, std::span<std::byte> frame, std::uint32_t) {
      if (kind != TkvFrameKind::BadLength) pending_.emplace_back(frame.begin(), frame.end());
    });
    EXPECT_TRUE(ok);
    return true;
  }

  std::unique_ptr<os::TkvSocket> socket_;
  const bool local_;
  const std::uint32_t channel_;
  TkvStreamFramer framer_;
  std::vector<std::vector<std::byte>> pending_;
  bool closed_ = false;
  std::uint32_t requestId_ = 0;
};

}  // namespace tabulon::test
