/*
 * Runs the shared part of a protocol: the connection lists, one event loop with a keep-alive
 * timer, and the hand-over of packets to the transport. Start builds the loop and then opens the
 * derived class's medium; Pump dispatches sockets, posted items and the timer; Stop closes the
 * connections, the medium and then the loop. Arriving packets pass through DeliverPacket to
 * events_, and closes end in CloseConnection. mutex_ guards the lists, the network name and the
 * keep-alive values, while loopMutex_ guards the loop pointer against other threads. Neither is
 * recursive, so transport callbacks run after mutex_ is released.
 */
#include "net/base_comms_protocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/exceptions.h"
#include "base/format.h"
#include "engine/api/engine_types.h"
#include "net/packet.h"

namespace tabulon {

namespace {

constexpr int kNoWindowError = 368;
constexpr int kServersOnlyListen = 369;
constexpr int kClientsOnlyCall = 370;

// Takes 64 bits so that a negative value keeps its sign: -5 becomes 1 instead of wrapping to a
// huge count, and 5,000,000 becomes 3,600,000.
std::uint32_t Clamp(std::int64_t value) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(value, TkvKeepAliveSettings::kMin, TkvKeepAliveSettings::kMax));
}

}  // namespace

TkvKeepAliveSettings TkvKeepAliveSettings::Clamped() const {
  TkvKeepAliveSettings s;
  s.intervalMs = Clamp(intervalMs);
  s.retries = Clamp(retries);
  s.lastMessageIntervalMs = Clamp(lastMessageIntervalMs);
  return s;
}

TkvProtocolOptions ProtocolOptionsFor(const TkvNetSettings& settings, const TkvStoredNetSettings& stored,
                                      const std::string& homeFolder) {
  // sendQueueBytes and environment keep their defaults here; a caller that wants others sets them
  // on the result.
  TkvProtocolOptions options;
  options.ports = ResolvePorts(stored, settings);
  options.bindAddress = settings.bindAddress;
  options.interfaceIndex = stored.TCPInterface;
  options.localSocketFolder = settings.LocalSocketFolder(homeFolder);
  options.ipxEmulation = settings.ipxEmulation;
  options.ipxPortOffset = settings.ipxPortOffset;
  options.ipxNetwork = settings.ipxNetwork;
  TkvKeepAliveSettings keepAlive;
  keepAlive.intervalMs = Clamp(stored.KAInterval);
  keepAlive.retries = Clamp(stored.KARetries);
  keepAlive.lastMessageIntervalMs = Clamp(stored.LstMsgIntvl);
  options.keepAlive = keepAlive;
  return options;
}

// The initialisers read options_, not the moved-from parameter, so options_ must stay declared
// ahead of environment_ and keepAlive_ in the class.
TkvBaseCommsProtocol::TkvBaseCommsProtocol(std::string serverName, bool listen, TkvProtocolEvents& events,
                                           TkvProtocolOptions options, std::size_t maxPacket)
    : events_(events),
      serverName_(std::move(serverName)),
      listen_(listen),
      options_(std::move(options)),
      environment_(options_.environment != nullptr ? *options_.environment : os::TkvEnvironment::Default()),
      maxPacket_(maxPacket),
      keepAlive_(options_.keepAlive.Clamped()) {}

TkvBaseCommsProtocol::~TkvBaseCommsProtocol() = default;

std::string TkvBaseCommsProtocol::NetworkName() const {
  std::lock_guard lock(mutex_);
  return networkName_;
}

void TkvBaseCommsProtocol::SetNetworkName(std::string name) {
  std::lock_guard lock(mutex_);
  networkName_ = std::move(name);
}

TkvKeepAliveSettings TkvBaseCommsProtocol::KeepAlive() const {
  std::lock_guard lock(mutex_);
  return keepAlive_;
}

void TkvBaseCommsProtocol::SetKeepAlive(const TkvKeepAliveSettings& settings) {
  const TkvKeepAliveSettings clamped = settings.Clamped();
  {
    std::lock_guard lock(mutex_);
    keepAlive_ = clamped;
  }
  // Taken only after mutex_ is released, so the two locks are not nested.
  std::lock_guard lock(loopMutex_);
  if (loop_ != nullptr && timer_ != 0) loop_->SetTimerInterval(timer_, clamped.intervalMs);
}

std::uint64_t TkvBaseCommsProtocol::StallLimitMs() const {
  const TkvKeepAliveSettings k = KeepAlive();
  // Widened before multiplying: the defaults give 5000 x 5 = 25,000 ms, but two values at the
  // 3,600,000 limit would overflow 32 bits.
  return static_cast<std::uint64_t>(k.intervalMs) * k.retries;
}

std::uint32_t TkvBaseCommsProtocol::NewSeed() {
  std::byte bytes[4] = {};
  // bytes starts zeroed, so value is defined even when no random bytes come; got tells ChooseSeed
  // which case it has.
  const bool got = environment_.RandomBytes(bytes);
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return ChooseSeed(got, value);
}

std::uint32_t TkvBaseCommsProtocol::NextLocalId() {
  std::lock_guard lock(mutex_);
  for (;;) {
    // A value outside the range, or the last id itself, restarts at the first id, so both ends of
    // the range are used.
    if (nextLocal_ < kFirstConnectionLocalId || nextLocal_ >= kLastConnectionLocalId) {
      nextLocal_ = kFirstConnectionLocalId;
    } else {
      ++nextLocal_;
    }
    // An id still in the index is skipped, as a long-lived connection may hold it after a wrap.
    // The id is not reserved until AddConnection lists it.
    if (byId_.find(nextLocal_) == byId_.end()) return nextLocal_;
  }
}

void TkvBaseCommsProtocol::WriteProtocolLine(std::string_view text) const {
  const TkvLoggableComponent& log = logSource_ != nullptr ? *logSource_ : *this;
  log.WriteFormattedLine("%s: %s", {DisplayName(), text});
}

void TkvBaseCommsProtocol::WriteProtocolError(std::string_view text) const {
  const TkvLoggableComponent& log = logSource_ != nullptr ? *logSource_ : *this;
  log.WriteErrorFormattedLine("%s: %s", {DisplayName(), text});
}

// Before the first Start thread_ holds the default id, which matches no running thread, so the
// answer is false.
bool TkvBaseCommsProtocol::OnThread() const { return thread_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

void TkvBaseCommsProtocol::Start() {
  if (IsStarted()) return;
  // Stored early so that OnThread already holds while OpenMedium runs.
  thread_.store(std::this_thread::get_id(), std::memory_order_release);
  int error = 0;
  std::unique_ptr<os::TkvEventLoop> loop = environment_.CreateEventLoop(error);
  os::TkvEventLoop::SourceId timer = 0;
  if (loop != nullptr) {
    // Handler and timer are set while the loop is still local, before other threads can post to
    // it. A refused timer drops the loop, so both failures end in the same error.
    loop->SetPostHandler([this](const os::TkvPostedItem& item) { PostedItem(item); });
    if (loop->AddTimer(KeepAlive().intervalMs, [this] { KeepAliveCheck(); }, timer) != 0) loop.reset();
  }
  if (loop == nullptr) {
    WriteProtocolError("Could not create notification window.");
    RaiseGeneralError(kNoWindowError);
  }
  {
    std::lock_guard lock(loopMutex_);
    loop_ = std::move(loop);
    timer_ = timer;
  }
  // Clears an Interrupt left from an earlier run; otherwise Pump would not wait in this one.
  interrupted_.store(false, std::memory_order_release);
  try {
    OpenMedium();
  } catch (...) {
    // CloseMedium must cope with a half-opened medium. It runs while loop_ still exists, so that
    // CloseListener can remove its sources.
    CloseMedium();
    std::unique_ptr<os::TkvEventLoop> gone;
    {
      std::lock_guard lock(loopMutex_);
      gone = std::move(loop_);
      timer_ = 0;
    }
    throw;
  }
  started_.store(true, std::memory_order_release);
}

void TkvBaseCommsProtocol::Stop() {
  // Tests the loop without the lock, as loop_ is changed only on the protocol's thread.
  if (loop_ == nullptr) return;
  // Takes the newest connection afresh each round, because callbacks may change the list. The lock
  // ends before CloseConnection, which takes mutex_ itself.
  for (;;) {
    std::shared_ptr<TkvConnection> last;
    {
      std::lock_guard lock(mutex_);
      if (connections_.empty()) break;
      last = connections_.back();
    }
    CloseConnection(last, false);
  }
  StopAnsweringDiscovery();
  CloseMedium();
  started_.store(false, std::memory_order_release);
  // The pointer is cleared under the lock and the loop destroyed outside it; from then on posts
  // from other threads are dropped.
  std::unique_ptr<os::TkvEventLoop> gone;
  {
    std::lock_guard lock(loopMutex_);
    gone = std::move(loop_);
    timer_ = 0;
  }
  gone.reset();
  std::lock_guard lock(startedMutex_);
  // Makes waiters for the next start wait for a new signal.
  startedSignalled_ = false;
}

void TkvBaseCommsProtocol::SignalStarted() {
  std::lock_guard lock(startedMutex_);
  startedSignalled_ = true;
  startedSignal_.notify_all();
}

// The answer is the started flag, not the signal: SignalStarted does not set started_, so a signal
// without a successful Start wakes the waiter and yields false.
bool TkvBaseCommsProtocol::WaitStarted(std::uint32_t timeoutMs) {
  std::unique_lock lock(startedMutex_);
  startedSignal_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return startedSignalled_; });
  return IsStarted();
}

void TkvBaseCommsProtocol::Listen() {
  if (!listen_) RaiseGeneralError(kClientsOnlyCall);
}

// The base version opens nothing: in send mode it answers 292 and leaves the out pointer
// untouched, so a protocol that can call must override it.
std::int32_t TkvBaseCommsProtocol::Connect(const std::string&, std::uint32_t, std::shared_ptr<TkvConnection>&) {
  if (listen_) RaiseGeneralError(kServersOnlyListen);
  return kNoConnectionResult;
}

void TkvBaseCommsProtocol::StartAnsweringDiscovery() { SetAnswering(true); }
void TkvBaseCommsProtocol::StopAnsweringDiscovery() { SetAnswering(false); }

std::int32_t TkvBaseCommsProtocol::Send(std::uint32_t clientId, std::span<const std::byte> packet) {
  const std::shared_ptr<TkvConnection> connection = FindConnection(clientId);
  if (connection == nullptr) return kNoConnectionResult;
  // The loop's own thread must not wait here, since that would hold up the other connections it
  // serves. The shared_ptr keeps the connection alive after the index lock is released.
  return OnThread() ? connection->TrySend(packet) : connection->SendPacket(packet);
}

void TkvBaseCommsProtocol::HangUp(std::uint32_t clientId) {
  if (const std::shared_ptr<TkvConnection> connection = FindConnection(clientId)) HangUp(connection);
}

void TkvBaseCommsProtocol::HangUp(const std::shared_ptr<TkvConnection>& connection) {
  if (connection == nullptr) return;
  if (OnThread()) {
    CloseConnection(connection, false);
  } else {
    connection->HangUp();
  }
}

int TkvBaseCommsProtocol::Pump(int timeoutMs) {
  if (loop_ == nullptr) return 0;
  // interrupted_ is cleared only by Start, so after an Interrupt even a timeout of -1 becomes a 0
  // ms poll.
  return loop_->RunOnce(interrupted_.load(std::memory_order_acquire) ? 0 : timeoutMs);
}

void TkvBaseCommsProtocol::Post(const os::TkvPostedItem& item) {
  // Held across the post so that Stop cannot destroy the loop in the middle of it.
  std::lock_guard lock(loopMutex_);
  if (loop_ != nullptr) loop_->Post(item);
}

void TkvBaseCommsProtocol::PostTask(std::function<void()> task) {
  std::lock_guard lock(loopMutex_);
  if (loop_ != nullptr) loop_->PostTask(std::move(task));
}

void TkvBaseCommsProtocol::Interrupt() {
  // The flag goes first, so the Pump that follows the wake-up finds it set.
  interrupted_.store(true, std::memory_order_release);
  Wake();
}

void TkvBaseCommsProtocol::PostedItem(const os::TkvPostedItem& item) {
  if (item.message == 0) return;
  events_.ItemPosted(item);
}

void TkvBaseCommsProtocol::SetSeed(std::uint32_t clientId, std::uint32_t seed) {
  if (const std::shared_ptr<TkvConnection> connection = FindConnection(clientId)) connection->SetSeed(seed);
}

bool TkvBaseCommsProtocol::Rebind(std::uint32_t oldId, std::uint32_t newId) {
  std::lock_guard lock(mutex_);
  auto it = byId_.find(oldId);
  // Equal ids also answer false, since newId is then already in the index. Only the key changes;
  // connections_ keeps its order.
  if (it == byId_.end() || byId_.count(newId) != 0) return false;
  std::shared_ptr<TkvConnection> connection = std::move(it->second);
  byId_.erase(it);
  byId_.emplace(newId, std::move(connection));
  return true;
}

std::shared_ptr<TkvConnection> TkvBaseCommsProtocol::FindConnection(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<TkvConnection>> TkvBaseCommsProtocol::Connections() const {
  std::lock_guard lock(mutex_);
  // A copy, so a caller can walk it while CloseConnection changes the list.
  return connections_;
}

std::uint32_t TkvBaseCommsProtocol::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(connections_.size());
}

void TkvBaseCommsProtocol::WatchListener(os::TkvSocket& listener, os::TkvEventLoop::SourceId& source,
                                         std::function<void()> ready) {
  if (source != 0) return;
  if (const int e = loop_->AddSource(listener.Handle(), os::io_events::Readable,
                                     [ready = std::move(ready)](std::uint32_t) { ready(); }, source);
      e != 0) {
    RaiseWinsockError(e);
  }
}

void TkvBaseCommsProtocol::CloseListener(std::unique_ptr<os::TkvSocket>& listener,
                                         os::TkvEventLoop::SourceId& source) {
  if (listener != nullptr) {
    // Unwatched before the descriptor closes, as the system may give the same number to another
    // socket.
    if (source != 0 && loop_ != nullptr) loop_->RemoveSource(source);
    listener->Close();
    listener.reset();
  }
  source = 0;
}

void TkvBaseCommsProtocol::AddConnection(const std::shared_ptr<TkvConnection>& connection, int fd) {
  connection->NoteMessage(NowTick(), KeepAlive().lastMessageIntervalMs);
  {
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
    byId_[connection->Id()] = connection;
  }
  // The loop's callback holds a weak reference, so it does not keep a dropped connection alive,
  // and an event arriving after the last owner has gone is ignored.
  std::weak_ptr<TkvConnection> weak = connection;
  os::TkvEventLoop::SourceId source = 0;
  const int error = loop_->AddSource(
      fd, os::io_events::Readable,
      [this, weak](std::uint32_t events) {
        if (auto c = weak.lock()) ConnectionEvent(c, events);
      },
      source);
  if (error != 0) {
    // The connection is already listed, so the failure is both reported through ClientGone and
    // raised to the caller.
    CloseConnection(connection, false);
    RaiseWinsockError(error);
  }
  connection->AttachToLoop(*loop_, source);
}

void TkvBaseCommsProtocol::CloseConnection(const std::shared_ptr<TkvConnection>& connection, bool byPeer) {
  {
    // Unlisting first makes the report happen once: a second call finds nothing and returns. The
    // argument must not refer to an element of connections_ itself, as the erase would change it.
    std::lock_guard lock(mutex_);
    auto it = std::find(connections_.begin(), connections_.end(), connection);
    if (it == connections_.end()) return;
    connections_.erase(it);
    // Searched by pointer, because Rebind may have filed the connection under another id.
    for (auto entry = byId_.begin(); entry != byId_.end(); ++entry) {
      if (entry->second == connection) {
        byId_.erase(entry);
        break;
      }
    }
  }
  connection->CloseOnProtocolThread();
  ConnectionClosed();
  events_.ClientGone(connection, byPeer);
}

void TkvBaseCommsProtocol::DeliverPacket(const std::shared_ptr<TkvConnection>& connection, std::span<std::byte> packet) {
  const std::uint32_t lastMessage = KeepAlive().lastMessageIntervalMs;
  // Tested on the bytes as received, ahead of Unscramble.
  if (IsKeepAlive(packet)) {
    connection->NoteKeepAlive(NowTick(), lastMessage);
    return;
  }
  connection->NoteMessage(NowTick(), lastMessage);
  // An oversized packet has still been noted as a message; it is logged and dropped while the
  // connection stays open.
  if (packet.size() > maxPacket_) {
    WriteProtocolError(FormatText("Message size %d too large.", {static_cast<unsigned long long>(packet.size())}));
    return;
  }
  connection->Unscramble(packet);
  events_.PacketReceived(connection, packet);
}

void TkvBaseCommsProtocol::KeepAliveCheck() {
  const std::uint64_t now = NowTick();
  const TkvKeepAliveSettings k = KeepAlive();
  const std::uint64_t stallLimit = static_cast<std::uint64_t>(k.intervalMs) * k.retries;
  // Works on a copy, since CloseConnection edits the real list during the walk.
  std::vector<std::shared_ptr<TkvConnection>> list = Connections();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const std::shared_ptr<TkvConnection>& connection = *it;
    const std::uint64_t stalled = connection->StalledSince();
    if (stalled != 0 && now - stalled >= stallLimit) {
      WriteProtocolError(FormatText("Hanging up client %d: nothing could be sent for %d ms",
                                    {connection->Id(), static_cast<unsigned long long>(now - stalled)}));
      CloseConnection(connection, false);
      continue;
    }
    // With 5 retries, a count of 5 closes an idle connection here instead of sending again; a busy
    // one goes on to the next test.
    if (!connection->Busy() && connection->Retries() >= k.retries) {
      CloseConnection(connection, false);
      continue;
    }
    if (connection->TakeAnswer() || connection->TimerExpired(now)) {
      connection->TrySend(KeepAlivePacket());
      // Counted whatever TrySend answered, so a connection that refuses keep-alives still moves
      // towards the limit.
      connection->CountRetry();
    }
  }
  TimerTick();
}

bool TkvBaseCommsProtocol::WaitReadable(os::TkvSocket& socket, std::uint32_t timeoutMs) {
  int error = 0;
  std::unique_ptr<os::TkvEventLoop> loop = environment_.CreateEventLoop(error);
  if (loop == nullptr) return false;
  bool ready = false;
  os::TkvEventLoop::SourceId id = 0;
  if (loop->AddSource(socket.Handle(), os::io_events::Readable, [&](std::uint32_t) { ready = true; }, id) != 0) {
    return false;
  }
  // A wait for a peer is real time, whatever clock the keep-alives use.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // RunOnce may return early, so the time left is worked out anew each round: a quiet 2500 ms wait
  // runs in slices of about 1000, 1000 and 500. A timeout of 0 answers false without polling the
  // socket.
  while (!ready) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    loop->RunOnce(static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
  }
  loop->RemoveSource(id);
  return ready;
}

}  // namespace tabulon
