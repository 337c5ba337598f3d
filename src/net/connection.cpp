/*
 * Queues outgoing packets for one peer, scrambles them, and writes as much as the medium takes
 * without blocking. A packet goes from TrySend or SendPacket into EnqueueLocked, which appends a
 * block and calls FlushLocked; what is left waits for the armed write event and a later Flush.
 * sendMutex_ guards the queue, the loop and the protocol pointer, and methods ending in Locked
 * expect it to be held. HangUp marks the connection closed and posts the rest of the close to the
 * loop, while CloseOnProtocolThread removes the source and drops both pointers.
 */
#include "net/connection.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "net/base_comms_protocol.h"
#include "os/socket_errors.h"

namespace tabulon {

namespace {

// A waiting sender looks at the clock at least this often, so a stall
// limit on a test's clock is noticed when that clock moves.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

}  // namespace

TkvConnection::TkvConnection(TkvBaseCommsProtocol& protocol, std::uint32_t localId, std::uint32_t seed)
    : localId_(localId),
      maxPacket_(protocol.MaxPacketSize()),
      clock_(protocol.Environment().Clock()),
      protocol_(&protocol),
      scrambler_(std::make_shared<const TkvScrambler>(seed)) {}

TkvConnection::~TkvConnection() = default;

std::uint32_t TkvConnection::Id() const {
  const std::uint32_t client = ClientId();
  return client != 0 ? client : localId_;
}

std::uint64_t TkvConnection::NowTick() const { return clock_.TickMs(); }

// Takes sendMutex_, which is not recursive, so it must not be called with that lock held. Answers
// false once the connection has let go of its protocol.
bool TkvConnection::OnProtocolThread() const {
  std::lock_guard lock(sendMutex_);
  return protocol_ != nullptr && protocol_->OnThread();
}

void TkvConnection::WriteConnectionError(std::string_view text) const {
  std::lock_guard lock(sendMutex_);
  if (protocol_ != nullptr) protocol_->WriteProtocolError(text);
}

std::uint32_t TkvConnection::ConnectionCode() const { return Seed(); }

std::uint32_t TkvConnection::Seed() const {
  std::lock_guard lock(keyMutex_);
  return scrambler_->Seed();
}

void TkvConnection::SetSeed(std::uint32_t seed) {
  // Built before the lock is taken, so keyMutex_ covers only the pointer swap. Blocks already
  // queued keep the old scrambling, since EnqueueLocked applied it when they were queued.
  auto next = std::make_shared<const TkvScrambler>(seed);
  std::lock_guard lock(keyMutex_);
  scrambler_ = std::move(next);
}

void TkvConnection::Unscramble(std::span<std::byte> packet) const {
  std::shared_ptr<const TkvScrambler> scrambler;
  {
    std::lock_guard lock(keyMutex_);
    scrambler = scrambler_;
  }
  scrambler->Apply(packet);
}

bool TkvConnection::BindClientIfOpen(std::uint32_t clientId) {
  std::lock_guard lock(sendMutex_);
  // The test and the bind share the lock under which closed_ is set, so no client can be bound to
  // a connection after it has closed.
  if (closed_.load(std::memory_order_acquire)) return false;
  BindClient(clientId);
  return true;
}

void TkvConnection::NoteMessage(std::uint64_t nowTick, std::uint32_t lastMessageIntervalMs) {
  retries_.store(0, std::memory_order_release);
  deadline_.store(nowTick + lastMessageIntervalMs, std::memory_order_release);
  answer_.store(false, std::memory_order_release);
}

void TkvConnection::NoteKeepAlive(std::uint64_t nowTick, std::uint32_t lastMessageIntervalMs) {
  retries_.store(0, std::memory_order_release);
  deadline_.store(nowTick + lastMessageIntervalMs, std::memory_order_release);
  answer_.store(true, std::memory_order_release);
}

std::size_t TkvConnection::BlockPrefix(std::span<std::byte, 8>) const { return 0; }

std::size_t TkvConnection::QueuedBytes() const {
  std::lock_guard lock(sendMutex_);
  return queuedBytes_;
}

std::uint64_t TkvConnection::StalledSince() const { return stalledSince_.load(std::memory_order_acquire); }

std::int32_t TkvConnection::TrySend(std::span<const std::byte> packet) {
  std::lock_guard lock(sendMutex_);
  return EnqueueLocked(packet, nullptr);
}

std::int32_t TkvConnection::SendPacket(std::span<const std::byte> packet) {
  // The protocol's own thread never waits for a peer.
  if (OnProtocolThread()) return TrySend(packet);
  return QueueWaiting(packet, 0, nullptr);
}

std::int32_t TkvConnection::QueueWaiting(std::span<const std::byte> packet, std::uint64_t deadlineTick,
                                         std::uint64_t* sequence) {
  std::unique_lock lock(sendMutex_);
  for (;;) {
    const std::int32_t code = EnqueueLocked(packet, sequence);
    if (code != os::wsa::WouldBlock) return code;
    // No room: wait for the queue to move, but not past the stall limit.
    const std::uint64_t now = clock_.TickMs();
    const std::uint64_t since = stalledSince_.load(std::memory_order_acquire);
    const std::uint64_t limit = protocol_ != nullptr ? protocol_->StallLimitMs() : 0;
    // With a limit of 30000 and a stall since tick 100000, the sender gives up at tick 130000.
    // EnqueueLocked answers WouldBlock only while protocol_ is set, so the 0 fallback for the
    // limit is not reached.
    if (since != 0 && now - since >= limit) {
      if (protocol_ != nullptr) {
        protocol_->WriteProtocolError(FormatText("Hanging up client %d: nothing could be sent for %d ms",
                                                 {Id(), static_cast<unsigned long long>(now - since)}));
      }
      HangUpLocked();
      return os::wsa::TimedOut;
    }
    // The caller's own deadline gives the same result code but leaves the connection open.
    if (deadlineTick != 0 && now >= deadlineTick) return os::wsa::TimedOut;
    progress_.wait_for(lock, kWaitSlice);
  }
}

bool TkvConnection::WaitWritten(std::uint64_t sequence, std::uint64_t deadlineTick) {
  std::unique_lock lock(sendMutex_);
  for (;;) {
    // Blocks leave in sequence order, so one number is enough to tell that this block has gone.
    if (writtenSequence_ >= sequence) return true;
    const auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Block& b) { return b.sequence == sequence; });
    if (it == queue_.end()) return writtenSequence_ >= sequence;  // dropped by a close
    if (closed_.load(std::memory_order_acquire) || clock_.TickMs() >= deadlineTick) {
      // Given up: a block none of which went is taken back.
      if (it != queue_.begin() || headOffset_ == 0) {
        queuedBytes_ -= it->bytes.size() - (it == queue_.begin() ? headOffset_ : 0);
        if (it == queue_.begin()) headOffset_ = 0;
        queue_.erase(it);
        if (queue_.empty()) {
          stalledSince_.store(0, std::memory_order_release);
          ArmWriteLocked(false);
        }
        progress_.notify_all();
      }
      return false;
    }
    progress_.wait_for(lock, kWaitSlice);
  }
}

std::int32_t TkvConnection::EnqueueLocked(std::span<const std::byte> packet, std::uint64_t* sequence) {
  if (closed_.load(std::memory_order_acquire) || protocol_ == nullptr) return kGoneResult;
  std::byte prefix[8];
  const std::size_t prefixSize = BlockPrefix(std::span<std::byte, 8>(prefix, 8));
  const std::size_t size = prefixSize + packet.size();
  // With a bound of 100000 and 90000 bytes queued, a block of 20000 is turned away; with nothing
  // queued the same block would go even under a bound of 10000.
  const std::size_t bound = protocol_->Options().sendQueueBytes;
  // An empty queue always takes one packet, so a packet larger than the
  // bound still goes.
  if (!queue_.empty() && queuedBytes_ + size > bound) return os::wsa::WouldBlock;
  Block block;
  block.bytes.resize(size);
  std::copy(prefix, prefix + prefixSize, block.bytes.begin());
  std::copy(packet.begin(), packet.end(), block.bytes.begin() + static_cast<std::ptrdiff_t>(prefixSize));
  {
    // keyMutex_ is taken inside sendMutex_; the reverse order anywhere would risk a deadlock. The
    // prefix is skipped, so it goes out unscrambled.
    std::shared_ptr<const TkvScrambler> scrambler;
    {
      std::lock_guard key(keyMutex_);
      scrambler = scrambler_;
    }
    scrambler->Apply(std::span<std::byte>(block.bytes).subspan(prefixSize));
  }
  block.sequence = nextSequence_++;
  if (sequence != nullptr) *sequence = block.sequence;
  queuedBytes_ += size;
  queue_.push_back(std::move(block));
  const std::int32_t code = FlushLocked();
  // WouldBlock from the flush means the packet is queued but not fully written, which is success
  // to the caller. Passing it on would make QueueWaiting queue the same packet twice.
  return code == os::wsa::WouldBlock ? 0 : code;
}

void TkvConnection::Flush() {
  std::lock_guard lock(sendMutex_);
  FlushLocked();
}

std::int32_t TkvConnection::FlushLocked() {
  bool moved = false;
  while (!queue_.empty()) {
    Block& head = queue_.front();
    const std::span<const std::byte> rest = std::span<const std::byte>(head.bytes).subspan(headOffset_);
    const os::TkvIoResult r = WriteBlock(rest);
    // An empty block counts as written with zero bytes. For a block of 1000 where the write takes
    // 600, headOffset_ becomes 600 and the next pass offers the last 400.
    if (r.error == 0 && (r.bytes > 0 || rest.empty())) {
      moved = true;
      headOffset_ += r.bytes;
      queuedBytes_ -= r.bytes;
      if (headOffset_ >= head.bytes.size()) {
        // Read before pop_front, which ends the life of head.
        writtenSequence_ = head.sequence;
        headOffset_ = 0;
        queue_.pop_front();
      }
      continue;
    }
    if (r.error == os::wsa::WouldBlock || r.error == 0) {
      // The stall tick is renewed only when something moved; otherwise the older one stands, so
      // repeated failed writes add up towards the limit. The floor of 1 keeps tick 0 from reading
      // as not stalled.
      if (moved || stalledSince_.load(std::memory_order_acquire) == 0) {
        stalledSince_.store(std::max<std::uint64_t>(clock_.TickMs(), 1), std::memory_order_release);
      }
      ArmWriteLocked(true);
      if (moved) progress_.notify_all();
      return os::wsa::WouldBlock;
    }
    if (protocol_ != nullptr) protocol_->WriteProtocolError(FormatText("Unhandled Winsock Exception   %d", {r.error}));
    HangUpLocked();
    return r.error;
  }
  stalledSince_.store(0, std::memory_order_release);
  ArmWriteLocked(false);
  if (moved) progress_.notify_all();
  return 0;
}

void TkvConnection::ArmWriteLocked(bool on) {
  if (writeArmed_ == on || loop_ == nullptr) return;
  // writeArmed_ follows only a successful change, so a failed one is tried again on the next call.
  // Readable stays on in both cases.
  if (loop_->ModifySource(source_, os::io_events::Readable | (on ? os::io_events::Writable : 0)) == 0) {
    writeArmed_ = on;
  }
}

void TkvConnection::AttachToLoop(os::TkvEventLoop& loop, os::TkvEventLoop::SourceId source) {
  std::lock_guard lock(sendMutex_);
  loop_ = &loop;
  source_ = source;
  writeArmed_ = false;
}

void TkvConnection::HangUp() {
  std::lock_guard lock(sendMutex_);
  HangUpLocked();
}

void TkvConnection::HangUpLocked() {
  // The exchange lets one caller through, so the medium is shut down and the close posted once,
  // while later calls only clear the queue.
  const bool first = !closed_.exchange(true, std::memory_order_acq_rel);
  queue_.clear();
  queuedBytes_ = 0;
  headOffset_ = 0;
  stalledSince_.store(0, std::memory_order_release);
  progress_.notify_all();
  if (!first || protocol_ == nullptr) return;
  ShutdownMedium();
  // The close itself (unregister, close, report) runs on the protocol's
  // thread; the protocol and its loop live while the connection is listed.
  TkvBaseCommsProtocol* protocol = protocol_;
  std::weak_ptr<TkvConnection> self = weak_from_this();
  if (loop_ != nullptr) {
    loop_->PostTask([protocol, self] {
      if (auto connection = self.lock()) protocol->HangUp(connection);
    });
  }
}

void TkvConnection::CloseOnProtocolThread() {
  std::lock_guard lock(sendMutex_);
  closed_.store(true, std::memory_order_release);
  queue_.clear();
  queuedBytes_ = 0;
  headOffset_ = 0;
  stalledSince_.store(0, std::memory_order_release);
  // The source leaves the loop before the descriptor closes, so the loop does not watch a closed
  // one.
  if (loop_ != nullptr) loop_->RemoveSource(source_);
  CloseMedium();
  loop_ = nullptr;
  protocol_ = nullptr;
  progress_.notify_all();
}

}  // namespace tabulon
