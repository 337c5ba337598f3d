// An in-process transport pair: a listen-mode transport that a command
// handler serves, and a send-mode transport whose connections hand their
// request packets straight to it and assemble the reply packets it sends
// back. The remote engine runs over it exactly as over a protocol, without
// sockets: the fast fixture of the remote-engine tests.
//
// The pair imitates what a protocol contributes to the request path: a
// connection code per connection, and the scrambling the password proves
// (a client whose seed is not the connection's is read as garbage, so the
// server drops the connection). Test hooks drop connections as a protocol
// would report them, record the message numbers sent, and let a test
// rewrite replies before they are read, as a hostile server would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/base_connection.h"
#include "net/base_transport.h"
#include "net/data_message_queue.h"
#include "net/packet.h"

namespace tabulon::test {

// The server end; the command handler's walk starts and stops it.
class InProcessServerTransport : public TkvBaseTransport {
 public:
  InProcessServerTransport() = default;
  ~InProcessServerTransport() override { Destroy(); }
  std::string TransportName() const override { return "In-process"; }
  std::string NetworkAddress() const override { return "Local"; }
  std::uint32_t ConnectionCount() const override { return connections.load(); }
  TkvKeepAliveFigures KeepAliveFigures() const override { return {30000, 5000, 3}; }

  std::atomic<std::uint32_t> connections{0};
};


class InProcessSendTransport : public TkvBaseTransport {
 public:
  // A reply as it arrives, before the waiting request reads it.
  using Tamper = std::function<void(std::uint32_t requestNumber, TkvSendReply& reply)>;

  explicit InProcessSendTransport(TkvBaseTransport& server, std::size_t maxPacket = kLocalMaxPacket);
  ~InProcessSendTransport() override;

  std::string TransportName() const override { return "In-process send"; }
  std::uint32_t ConnectionCount() const override;

  std::int32_t EstablishConnection(std::string_view userName, std::uint32_t passwordHash, std::int32_t timeoutMs,
                                   std::uint32_t clientVersion, TkvEstablishAnswer& answer) override;
  std::int32_t Request(std::uint32_t clientId, std::uint32_t messageNumber, std::span<const std::byte> data,
                       std::int32_t timeoutMs, TkvSendReply& reply) override;
  std::int32_t Post(std::uint32_t clientId, std::uint32_t messageNumber, std::span<const std::byte> data,
                    std::int32_t timeoutMs) override;
  std::int32_t PostAndWait(std::uint32_t clientId, std::uint32_t messageNumber, std::span<const std::byte> data,
                           std::int32_t timeoutMs) override;
  void EndConnection(std::uint32_t clientId) override;

  // ---- Test hooks -------------------------------------------------------------
  // The connection of clientId is lost, as a protocol reports it: waiting
  // requests answer 292, the server hears the client gone, and
  // OnConnectionLost fires.
  void DropConnection(std::uint32_t clientId);
  void DropAll();
  // Every request message number sent to the server, in order.
  std::vector<std::uint32_t> SentNumbers() const;
  void ClearSent();
  void SetTamper(Tamper tamper);

  struct Link;

 private:
  std::shared_ptr<Link> Find(std::uint32_t clientId) const;
  std::int32_t Send(const std::shared_ptr<Link>& link, std::uint32_t clientId, std::uint32_t messageNumber,
                    std::span<const std::byte> data, std::int32_t timeoutMs, bool wait, TkvSendReply& reply);
  void Close(const std::shared_ptr<Link>& link, bool lost);
  friend class InProcessConnection;
  void ReplyPacket(Link& link, std::span<const std::byte> packet);

  TkvBaseTransport& server_;
  const std::size_t maxPacket_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<Link>> links_;  // by client ID
  std::vector<std::uint32_t> sent_;
  Tamper tamper_;
  std::atomic<std::uint32_t> nextRequest_{0};
  std::atomic<std::uint32_t> nextSeed_{0x13572468};
};

}  // namespace tabulon::test
