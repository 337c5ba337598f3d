// TkvConnection: one connection of a protocol (one client in listen mode,
// one channel to the server in send mode): its identifiers, its scrambler,
// its keep-alive state and its outgoing queue.
//
// Identifiers. A connection is numbered with a local ID from the range the
// engine never issues (kFirstConnectionLocalId up, engine_types.h) until a
// client attaches; Id() is then the client's ID.
//
// Sending. Each connection has a short send lock of its own, held only to
// queue and write without blocking, and an outgoing queue bounded in bytes:
//   - TrySend (the protocol's thread: keep-alives, discovery, send-mode
//     requests) never waits: a full queue answers wsa::WouldBlock;
//   - SendPacket (workers' replies) waits for room, but never longer than
//     the stall limit (keep-alive retries x keep-alive interval): a queue
//     that makes no progress for that long hangs the connection up, busy or
//     not, and the send answers 10060.
// The protocol's write event flushes what is left. Each packet is scrambled
// into one block and written with one write where the medium takes it.
//
// Lifetime. Connections are shared: the protocol's lists, request records
// and workers each hold one. A connection that closes is marked (every
// send answers 292 from then on), unlisted, and reported gone once; its
// descriptor is closed on the protocol's thread only.
//
// Thread-safety: every public operation is safe from any thread unless it
// says otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "net/base_connection.h"
#include "net/scrambler.h"
#include "os/clock.h"
#include "os/event_loop.h"
#include "os/socket.h"

namespace tabulon {

class TkvBaseCommsProtocol;

class TkvConnection : public TkvBaseConnection, public std::enable_shared_from_this<TkvConnection> {
 public:
  // 292: the connection is gone.
  static constexpr std::int32_t kGoneResult = 292;

  TkvConnection(TkvBaseCommsProtocol& protocol, std::uint32_t localId, std::uint32_t seed);
  ~TkvConnection() override;

  std::uint32_t LocalId() const { return localId_; }
  // The client's ID once one is bound, else the local ID.
  std::uint32_t Id() const;

  // ---- TkvBaseConnection ---------------------------------------------------
  std::int32_t SendPacket(std::span<const std::byte> packet) override;
  bool Closed() const override { return closed_.load(std::memory_order_acquire); }
  std::size_t MaxPacketSize() const override { return maxPacket_; }
  std::uint32_t ConnectionCode() const override;
  bool BindClientIfOpen(std::uint32_t clientId) override;

  // ---- sending ----------------------------------------------------------------
  // Queues one packet (scrambled) and writes what the medium takes now.
  // 0, wsa::WouldBlock when the queue has no room, 292 when closed, or the
  // medium's failure (the connection is then hung up).
  std::int32_t TrySend(std::span<const std::byte> packet);
  // Writes queued blocks until the medium would block (the write event).
  void Flush();
  // Bytes queued and not yet written, and the tick since which the head of
  // the queue has made no progress (0: not stalled).
  std::size_t QueuedBytes() const;
  std::uint64_t StalledSince() const;

  // ---- scrambling ---------------------------------------------------------------
  std::uint32_t Seed() const;
  // Rebuilds the key (send mode, after attach).
  void SetSeed(std::uint32_t seed);
  void Unscramble(std::span<std::byte> packet) const;

  // ---- the attach gate ---------------------------------------------------------------
  // True for the first attach packet of the connection only.
  bool TakeFirstAttach() { return !attachSeen_.exchange(true, std::memory_order_acq_rel); }
  bool AttachSeen() const { return attachSeen_.load(std::memory_order_acquire); }

  // ---- keep-alive state (the protocol's thread) -------------------------------------
  // A packet other than a keep-alive arrived: retries 0, the last-message
  // timer restarted, the answer flag cleared.
  void NoteMessage(std::uint64_t nowTick, std::uint32_t lastMessageIntervalMs);
  // A keep-alive arrived: retries 0, timer restarted, answer flag set.
  void NoteKeepAlive(std::uint64_t nowTick, std::uint32_t lastMessageIntervalMs);
  std::uint32_t Retries() const { return retries_.load(std::memory_order_acquire); }
  void CountRetry() { retries_.fetch_add(1, std::memory_order_acq_rel); }
  // Reads and clears the answer flag.
  bool TakeAnswer() { return answer_.exchange(false, std::memory_order_acq_rel); }
  bool TimerExpired(std::uint64_t nowTick) const { return nowTick >= deadline_.load(std::memory_order_acquire); }

  // ---- closing ------------------------------------------------------------------
  // Marks the connection closed and asks its protocol to close it on the
  // protocol's thread (reporting its client gone). Any thread; idempotent.
  void HangUp();

 protected:
  // The medium, implemented by the protocol's connections. All are called
  // with the send lock held.
  // Bytes written before each packet in its block (a datagram's tag).
  virtual std::size_t BlockPrefix(std::span<std::byte, 8> out) const;
  // Writes bytes (a stream may take part; a datagram all or nothing).
  virtual os::TkvIoResult WriteBlock(std::span<const std::byte> bytes) = 0;
  // Shuts the medium down (any thread); the descriptor stays open.
  virtual void ShutdownMedium() = 0;
  // Closes the descriptor (the protocol's thread, after unregistering).
  virtual void CloseMedium() = 0;

  // For a derived SendPacket: queue under the lock, waiting at most until
  // deadlineTick (0: the stall limit alone) for room; answers as TrySend,
  // with 10060 when the wait ran out. sequence receives the block's number.
  std::int32_t QueueWaiting(std::span<const std::byte> packet, std::uint64_t deadlineTick, std::uint64_t* sequence);
  // Waits until the block numbered sequence has been written, or until
  // deadlineTick; false when it has not (it is then taken out of the queue
  // if none of it went).
  bool WaitWritten(std::uint64_t sequence, std::uint64_t deadlineTick);
  // An error line through the protocol, while the connection has one.
  void WriteConnectionError(std::string_view text) const;
  std::uint64_t NowTick() const;
  bool OnProtocolThread() const;

 private:
  friend class TkvBaseCommsProtocol;

  struct Block {
    std::vector<std::byte> bytes;
    std::uint64_t sequence = 0;
  };

  std::int32_t EnqueueLocked(std::span<const std::byte> packet, std::uint64_t* sequence);
  std::int32_t FlushLocked();
  void HangUpLocked();
  void ArmWriteLocked(bool on);
  // The protocol registered the connection's descriptor with its loop.
  void AttachToLoop(os::TkvEventLoop& loop, os::TkvEventLoop::SourceId source);
  // The protocol's close (its thread): unregister, close, forget it.
  void CloseOnProtocolThread();

  const std::uint32_t localId_;
  const std::size_t maxPacket_;
  os::TkvClock& clock_;

  mutable std::mutex sendMutex_;
  std::condition_variable progress_;
  TkvBaseCommsProtocol* protocol_;  // null once closed
  os::TkvEventLoop* loop_ = nullptr;
  os::TkvEventLoop::SourceId source_ = 0;
  bool writeArmed_ = false;
  std::deque<Block> queue_;
  std::size_t headOffset_ = 0;
  std::size_t queuedBytes_ = 0;
  std::uint64_t nextSequence_ = 1;
  std::uint64_t writtenSequence_ = 0;  // every block up to this one has gone
  std::atomic<std::uint64_t> stalledSince_{0};
  std::atomic<bool> closed_{false};

  mutable std::mutex keyMutex_;
  std::shared_ptr<const TkvScrambler> scrambler_;

  std::atomic<bool> attachSeen_{false};
  std::atomic<std::uint32_t> retries_{0};
  std::atomic<std::uint64_t> deadline_{0};
  std::atomic<bool> answer_{false};
};

}  // namespace tabulon
