/*
 * Carries requests and replies between a send-mode transport and a listen-mode one by direct
 * calls, without sockets. Send cuts a request into packets for the server's ReceivePacket; the
 * server answers through the connection's SendPacket, and ReplyPacket reassembles those packets
 * and wakes the caller waiting under the request ID. EstablishConnection has to come first,
 * because it puts the link in the map where Request and Post look it up. The transport's mutex
 * guards that map, the sent list and the tamper hook, each link's mutex guards its waiters, and
 * the two are not held together.
 */
#include "access/in_process_transport.h"

#include <chrono>
#include <thread>

#include "engine/api/engine_types.h"
#include "engine/api/operation_catalogue.h"
#include "net/combined_reply.h"
#include "net/messages_connection.h"
#include "os/clock.h"

namespace tabulon::test {

namespace {

std::uint32_t NowTick() { return os::Tick32(os::TkvClock::Default().TickMs()); }

}  // namespace

// The server's end of one connection: what the server sends through it
// comes back to the send transport as reply packets.
class InProcessConnection : public TkvBaseConnection {
 public:
  InProcessConnection(InProcessSendTransport& owner, std::size_t maxPacket, std::uint32_t code)
      : owner_(owner), maxPacket_(maxPacket), code_(code) {}
  std::int32_t SendPacket(std::span<const std::byte> packet) override;
  bool Closed() const override { return closed.load(); }
  std::size_t MaxPacketSize() const override { return maxPacket_; }
  std::uint32_t ConnectionCode() const override { return code_; }

  // Set once, by Close. Atomic because SendPacket and Send read it without a lock.
  std::atomic<bool> closed{false};
  // Raw because the link already holds the connection by shared_ptr; an owning pointer back would
  // keep both alive for good. EstablishConnection sets it before the first packet goes out.
  InProcessSendTransport::Link* link = nullptr;

 private:
  InProcessSendTransport& owner_;
  const std::size_t maxPacket_;
  const std::uint32_t code_;
};

// The client's side of one connection. It is shared so that a Send still waiting on it keeps it
// alive after Close has taken it out of the map.
struct InProcessSendTransport::Link {
  // One request awaiting its reply. Send and ReplyPacket share it, so a reply that arrives while
  // Send is timing out still has somewhere to be written.
  struct Waiter {
    std::uint32_t messageNumber = 0;
    bool done = false;
    TkvSendReply reply;
  };

  std::shared_ptr<InProcessConnection> connection;
  std::uint32_t clientId = 0;
  std::uint32_t seed = 0;  // what the client scrambles with
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint32_t, std::shared_ptr<Waiter>> waiting;  // by request ID
  TkvDataMessageQueue assembler;
};

std::int32_t InProcessConnection::SendPacket(std::span<const std::byte> packet) {
  if (closed.load()) return TkvBaseTransport::kConnectionGoneResult;
  owner_.ReplyPacket(*link, packet);
  return 0;
}

InProcessSendTransport::InProcessSendTransport(TkvBaseTransport& server, std::size_t maxPacket)
    : server_(server), maxPacket_(maxPacket) {
  SetServerName("Local");
}

// The map is swapped out first because Close locks the same mutex, which is not recursive. Closing
// with lost false keeps OnConnectionLost from firing during destruction.
InProcessSendTransport::~InProcessSendTransport() {
  std::map<std::uint32_t, std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mutex_);
    links.swap(links_);
  }
  for (auto& [id, link] : links) Close(link, false);
  Destroy();
}

std::uint32_t InProcessSendTransport::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(links_.size());
}

std::shared_ptr<InProcessSendTransport::Link> InProcessSendTransport::Find(std::uint32_t clientId) const {
  std::lock_guard lock(mutex_);
  const auto it = links_.find(clientId);
  return it == links_.end() ? nullptr : it->second;
}

std::vector<std::uint32_t> InProcessSendTransport::SentNumbers() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void InProcessSendTransport::ClearSent() {
  std::lock_guard lock(mutex_);
  sent_.clear();
}

void InProcessSendTransport::SetTamper(Tamper tamper) {
  std::lock_guard lock(mutex_);
  tamper_ = std::move(tamper);
}

// Runs inside the server's SendPacket call. Packets that do not parse or are not replies are
// dropped, and nothing goes further until the assembler has the whole message.
void InProcessSendTransport::ReplyPacket(Link& link, std::span<const std::byte> packet) {
  TkvPacketHeader header;
  std::span<const std::byte> data;
  if (ParsePacket(packet, maxPacket_, header, data) != TkvPacketCheck::Packet) return;
  if (header.kind != kPacketKindReply) return;
  TkvRequestPtr whole;
  if (link.assembler.Add(link.connection, header, data, NowTick(), whole) != TkvAssembly::Complete) return;
  std::shared_ptr<Link::Waiter> waiter;
  {
    std::lock_guard lock(link.mutex);
    const auto it = link.waiting.find(whole->requestId);
    // A reply nobody waits for, or of another message (a combined reply
    // answers for any), is dropped.
    if (it == link.waiting.end()) return;
    if (it->second->messageNumber != whole->messageNumber && whole->messageNumber != kCombinedMessage) return;
    waiter = it->second;
    // Taken out before the reply is filled in, so a second reply with the same request ID finds no
    // waiter and is dropped.
    link.waiting.erase(it);
  }
  TkvSendReply reply;
  reply.messageNumber = whole->messageNumber;
  reply.result = whole->result;
  reply.data = std::move(whole->data);
  // Copied out so that the hook runs with no lock held. It is given the number of the request, not
  // of the reply, since a combined reply carries a number of its own.
  Tamper tamper;
  {
    std::lock_guard lock(mutex_);
    tamper = tamper_;
  }
  if (tamper) tamper(waiter->messageNumber, reply);
  // The waiting Send tests done under this mutex, so setting it here under the lock means the
  // wake-up cannot be missed.
  std::lock_guard lock(link.mutex);
  waiter->reply = std::move(reply);
  waiter->done = true;
  link.changed.notify_all();
}

// The return value tells whether the exchange worked; the server's own answer is in reply.result,
// so 0 can come back with a failing result inside. Without wait no waiter is registered, and
// ReplyPacket drops whatever the server answers.
std::int32_t InProcessSendTransport::Send(const std::shared_ptr<Link>& link, std::uint32_t clientId,
                                          std::uint32_t messageNumber, std::span<const std::byte> data,
                                          std::int32_t timeoutMs, bool wait, TkvSendReply& reply) {
  reply = TkvSendReply{};
  if (link->connection->closed.load()) return kConnectionGoneResult;
  // A client that scrambles with another seed than the connection's is
  // read as garbage: the server drops the connection.
  if (link->seed != link->connection->ConnectionCode()) {
    Close(link, true);
    return kConnectionGoneResult;
  }
  const std::uint32_t requestId = ++nextRequest_;
  auto waiter = std::make_shared<Link::Waiter>();
  waiter->messageNumber = messageNumber;
  // Registered before any packet goes out, because the reply may arrive while the packets are
  // still being handed over.
  if (wait) {
    std::lock_guard lock(link->mutex);
    link->waiting[requestId] = waiter;
  }
  {
    std::lock_guard lock(mutex_);
    sent_.push_back(messageNumber);
  }
  TkvPacketHeader header;
  header.messageNumber = messageNumber;
  header.clientId = clientId;
  header.requestId = requestId;
  header.timeoutMs = timeoutMs > 0 ? static_cast<std::uint32_t>(timeoutMs) : 0;
  header.kind = kPacketKindRequest;
  std::vector<std::byte> buffer;
  const std::shared_ptr<TkvBaseConnection> connection = link->connection;
  SplitIntoPackets(header, data, maxPacket_, buffer, [&](std::span<const std::byte> packet) -> std::int32_t {
    if (!server_.ReceivePacket(connection, packet, NowTick())) return kNotStartedResult;
    return 0;
  });
  if (!wait) return 0;

  std::unique_lock lock(link->mutex);
  // Close wakes the waiters without marking them done, so the predicate has to look at closed as
  // well.
  const auto ready = [&] { return waiter->done || link->connection->closed.load(); };
  if (timeoutMs > 0) {
    // Waits half a second past the request's own limit, so a timeout of 2000 gives up after 2500
    // ms and a reply sent right at the limit still gets through. Without a positive timeout only a
    // reply or a close ends the wait.
    if (!link->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs + 500), ready)) {
      link->waiting.erase(requestId);
      reply.messageNumber = messageNumber;
      reply.result = kTimedOutResult;
      return kTimedOutResult;
    }
  } else {
    link->changed.wait(lock, ready);
  }
  link->waiting.erase(requestId);
  // Testing done rather than closed lets a reply that arrived just before the close still be
  // delivered.
  if (!waiter->done) {
    reply.messageNumber = messageNumber;
    reply.result = kConnectionGoneResult;
    return kConnectionGoneResult;
  }
  reply = std::move(waiter->reply);
  return 0;
}

std::int32_t InProcessSendTransport::EstablishConnection(std::string_view userName, std::uint32_t passwordHash,
                                                         std::int32_t timeoutMs, std::uint32_t clientVersion,
                                                         TkvEstablishAnswer& answer) {
  auto link = std::make_shared<Link>();
  // fetch_add returns the old value, so the first connection gets code 0x13572468 and the second
  // 0xB18E9E21. The sum wraps at 32 bits.
  link->connection = std::make_shared<InProcessConnection>(*this, maxPacket_, nextSeed_.fetch_add(0x9E3779B9u));
  link->connection->link = link.get();
  link->seed = link->connection->ConnectionCode();
  if (auto* counted = dynamic_cast<InProcessServerTransport*>(&server_)) ++counted->connections;

  msg::AttachRequest attach;
  attach.clientName = std::string(userName);
  attach.userName = std::string(userName);
  attach.timeoutMs = timeoutMs;
  attach.clientVersion = clientVersion;
  TkvSendReply reply;
  std::int32_t code = Send(link, 0, MessageNumber(TkvMessage::Attach), EncodeMessage(attach), timeoutMs, true, reply);
  if (code == 0) code = reply.result;
  if (code == 0 && reply.data.size() < msg::AttachReply::kSize) code = kNotStartedResult;
  msg::AttachReply attached;
  if (code == 0 && !DecodeMessage(reply.data, attached)) code = kNotStartedResult;
  if (code != 0) {
    Close(link, false);
    return code;
  }
  link->clientId = attached.clientId;
  // On a secure server the password hash must turn the code in the reply back into the
  // connection's own. For code 0x13572468 and hash 0x11, a reply of 0x13572479 gives the code
  // back, while hash 0x12 gives 0x1357246B and the next Send closes the link.
  link->seed = attached.connectionCode ^ (attached.secure ? passwordHash : 0u);
  {
    std::lock_guard lock(mutex_);
    // Entered before the check below, because EndConnection finds the link through this map.
    links_[attached.clientId] = link;
  }
  // The first scrambled request proves the password.
  code = Send(link, attached.clientId, MessageNumber(TkvMessage::CheckSecureComms), {}, timeoutMs, true, reply);
  if (code == 0) code = reply.result;
  if (code != 0) {
    EndConnection(attached.clientId);
    // Apart from a timeout, each failure of the check becomes 10036, including the closed
    // connection that a wrong password leads to.
    return code == kTimedOutResult ? kTimedOutResult : 10036;
  }
  answer.clientId = attached.clientId;
  answer.secure = attached.secure;
  return 0;
}

std::int32_t InProcessSendTransport::Request(std::uint32_t clientId, std::uint32_t messageNumber,
                                             std::span<const std::byte> data, std::int32_t timeoutMs,
                                             TkvSendReply& reply) {
  const std::shared_ptr<Link> link = Find(clientId);
  if (!link) {
    reply = TkvSendReply{};
    return kConnectionGoneResult;
  }
  return Send(link, clientId, messageNumber, data, timeoutMs, true, reply);
}

std::int32_t InProcessSendTransport::Post(std::uint32_t clientId, std::uint32_t messageNumber,
                                          std::span<const std::byte> data, std::int32_t timeoutMs) {
  const std::shared_ptr<Link> link = Find(clientId);
  if (!link) return kConnectionGoneResult;
  TkvSendReply ignored;
  return Send(link, clientId, messageNumber, data, timeoutMs, false, ignored);
}

std::int32_t InProcessSendTransport::PostAndWait(std::uint32_t clientId, std::uint32_t messageNumber,
                                                 std::span<const std::byte> data, std::int32_t timeoutMs) {
  // Handing the packets to the server is the whole of sending here.
  return Post(clientId, messageNumber, data, timeoutMs);
}

void InProcessSendTransport::Close(const std::shared_ptr<Link>& link, bool lost) {
  // The exchange lets one caller through, so the count, the server and the handler hear of the
  // close once even when threads race.
  if (link->connection->closed.exchange(true)) return;
  {
    // Taking the lock keeps the wake-up from falling between a waiter's test of the predicate and
    // its going to sleep.
    std::lock_guard lock(link->mutex);
    link->changed.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    // Comparing the link as well as the ID keeps a link that was never entered, whose client ID is
    // still 0, from removing another's entry.
    if (const auto it = links_.find(link->clientId); it != links_.end() && it->second == link) links_.erase(it);
  }
  if (auto* counted = dynamic_cast<InProcessServerTransport*>(&server_)) --counted->connections;
  server_.ConnectionGone(link->connection);
  // A link that failed to attach has client ID 0 and is not reported as lost.
  if (lost && link->clientId != 0) {
    if (const TkvConnectionLostHandler handler = OnConnectionLost()) handler(*this, link->clientId);
  }
}

void InProcessSendTransport::EndConnection(std::uint32_t clientId) {
  if (const std::shared_ptr<Link> link = Find(clientId)) Close(link, false);
}

void InProcessSendTransport::DropConnection(std::uint32_t clientId) {
  if (const std::shared_ptr<Link> link = Find(clientId)) Close(link, true);
}

void InProcessSendTransport::DropAll() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mutex_);
    // Copied first, since Close locks this mutex and erases from the map being walked.
    for (const auto& [id, link] : links_) links.push_back(link);
  }
  for (const auto& link : links) Close(link, true);
}

}  // namespace tabulon::test
