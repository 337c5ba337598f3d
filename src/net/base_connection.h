// TkvBaseConnection: what the request path asks of one client connection.
// The protocols' connections (TCP/IP, IPX/SPX, the single-user channel)
// implement it; tests use an in-process one. A received request holds its
// connection as a std::shared_ptr, so the reply goes back to the
// connection that carried the request even when the protocol has dropped
// it meanwhile (sending then simply fails).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace tabulon {

class TkvBaseConnection {
 public:
  TkvBaseConnection() = default;
  TkvBaseConnection(const TkvBaseConnection&) = delete;
  TkvBaseConnection& operator=(const TkvBaseConnection&) = delete;
  virtual ~TkvBaseConnection() = default;

  // Sends one whole packet (header and data, in the clear: scrambling is
  // the connection's business). Answers 0, or the failure's result code
  // (a closed connection answers 292, "Connection to server is no longer
  // valid."). Safe from any thread; packets of one call are not
  // interleaved with another thread's only if the caller holds
  // ProcessingLock() or sends one packet per message.
  virtual std::int32_t SendPacket(std::span<const std::byte> packet) = 0;
  // Whether the connection has gone (closed by either end or dropped).
  virtual bool Closed() const = 0;
  // The largest packet this connection's protocol carries.
  virtual std::size_t MaxPacketSize() const = 0;
  // The seed of the connection's scrambler, sent in the attach reply.
  virtual std::uint32_t ConnectionCode() const = 0;

  // The client bound to the connection: 0 until an attach succeeds, then
  // the client ID the engine issued. Safe from any thread.
  std::uint32_t ClientId() const { return clientId_.load(std::memory_order_acquire); }
  void BindClient(std::uint32_t clientId) { clientId_.store(clientId, std::memory_order_release); }
  // Binds the client unless the connection has closed meanwhile; false then
  // (the caller removes the client it made, since no report of the
  // connection's going will name it). A protocol connection makes the
  // check and the bind one step with its closing.
  virtual bool BindClientIfOpen(std::uint32_t clientId) {
    if (Closed()) return false;
    BindClient(clientId);
    return true;
  }

  // Whether a worker is processing a request of this connection: read
  // without waiting (the keep-alive check keeps a busy connection).
  bool Busy() const { return busy_.load(std::memory_order_acquire) > 0; }
  // Marks the connection busy for the life of the scope.
  class BusyScope {
   public:
    explicit BusyScope(TkvBaseConnection& connection) : connection_(connection) {
      connection_.busy_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~BusyScope() { connection_.busy_.fetch_sub(1, std::memory_order_acq_rel); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    TkvBaseConnection& connection_;
  };

  // Held by the worker for the whole processing of one request of this
  // connection, so that one connection's requests run one at a time and a
  // keep-alive check can tell a busy connection from a dead one.
  std::recursive_mutex& ProcessingLock() { return processing_; }

  // True the first time only: the transport reports a connection's client
  // gone once, whether through message 2 or the protocol.
  bool TakeRemovalReport() { return !removalReported_.exchange(true, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint32_t> clientId_{0};
  std::recursive_mutex processing_;
  std::atomic<bool> removalReported_{false};
  std::atomic<int> busy_{0};
};

}  // namespace tabulon
