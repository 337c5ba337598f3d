// TkvThreadedTransport: a transport with a thread of its own and the
// request lists of send mode.
//
// The transport thread (made suspended, resumed, ended by the derived
// transport's entry actions):
//   1. ThreadStartup (the protocol is started; listen mode starts listening
//      and, with RespondToBroadcasts, discovery). An exception there is
//      logged "Transport thread startup (%s) error: %s" and ends the thread
//      (ThreadStartFailed lets the waiting walk go on).
//   2. ThreadPass until terminated: the protocol's events, then at most one
//      queued request (send mode). An exception of a pass is logged
//      "Transport thread (%s) error: %s" and the loop goes on; one that is
//      not a std::exception (it has no text) ends the loop.
//   3. On leaving: "Transport thread (%s) shut down." when requests or
//      replies are logged, then ThreadShutdown (the protocol is stopped).
//   4. A thread that ended while the transport is still Started logs
//      "Transport thread (%s) prematurely stopped." and is replaced by a
//      new one.
//
// Send mode: Request queues a "Req" and waits for its reply (its time-out
// + 500 ms; 0 or less waits without a limit), then answers 0 with it; a request whose
// wait ran out is marked aborted, answers 288 and is logged "*** Req %d
// aborted, Clnt %d, Err %d, Tmout %d" when requests are logged. Post
// queues a "Post"; PostAndWait a "Post&Wait" and waits until it is sent.
// The derived transport's send loop takes them off the queue in order.
//
// Thread-safety: the request operations are safe from any thread; the
// thread management runs on the console thread (the state walks).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/base_transport.h"
#include "net/transport_request.h"

namespace tabulon {

class TkvThreadedTransport : public TkvBaseTransport {
 public:
  static constexpr std::uint32_t kReplyGraceMs = 500;
  static constexpr std::uint32_t kStartWaitMs = 2000;
  static constexpr std::uint32_t kStopWaitMs = 5000;

  TkvThreadedTransport();
  // Stops the thread. Owners call Destroy() first.
  ~TkvThreadedTransport() override;

  std::int32_t Request(std::uint32_t clientId, std::uint32_t messageNumber, std::span<const std::byte> data,
                       std::int32_t timeoutMs, TkvSendReply& reply) override;
  std::int32_t Post(std::uint32_t clientId, std::uint32_t messageNumber, std::span<const std::byte> data,
                    std::int32_t timeoutMs) override;
  std::int32_t PostAndWait(std::uint32_t clientId, std::uint32_t messageNumber, std::span<const std::byte> data,
                           std::int32_t timeoutMs) override;

  // Requests queued and not yet sent, and requests waiting for replies.
  std::size_t QueuedRequests() const;
  std::size_t WaitingRequests() const;
  // Whether a transport thread is running (started and not ended).
  bool ThreadRunning() const { return running_.load(std::memory_order_acquire) > 0; }

 protected:
  // ---- the thread ---------------------------------------------------------
  void CreateThread();
  void ResumeThread();
  // Asks the thread to end, waits up to 5000 ms for it and frees it.
  void StopThread();
  bool ThreadTerminated() const { return terminate_.load(std::memory_order_acquire); }

  virtual void ThreadStartup() = 0;
  virtual void ThreadStarted() {}
  virtual void ThreadStartFailed() {}
  virtual void ThreadPass() = 0;
  virtual void ThreadShutdown() = 0;
  // Wakes the thread (a bare wake-up posted to its loop). Any thread.
  virtual void WakeTransportThread() = 0;

  // ---- the requests ---------------------------------------------------------
  // A caller's time-out as the request keeps it: 0 or less waits without a
  // limit (0).
  static std::uint32_t WaitLimit(std::int32_t timeoutMs) {
    return timeoutMs <= 0 ? 0u : static_cast<std::uint32_t>(timeoutMs);
  }
  // A request with an ID no outstanding request holds, queued; the thread
  // is woken.
  std::shared_ptr<TkvRequest> QueueRequest(TkvRequestKind kind, std::uint32_t clientId, std::uint32_t messageNumber,
                                           std::span<const std::byte> data, std::uint32_t timeoutMs);
  // Waits for a "Req" as Request does and fills reply; answers 0 when the
  // reply came, else the transport's failure (reply.result says it too).
  std::int32_t AwaitReply(const std::shared_ptr<TkvRequest>& request, TkvSendReply& reply);
  std::shared_ptr<TkvRequest> PeekQueued() const;
  void PopQueued(const std::shared_ptr<TkvRequest>& request);
  void JoinWaiting(const std::shared_ptr<TkvRequest>& request);
  void LeaveWaiting(const TkvRequest& request);
  std::shared_ptr<TkvRequest> FindWaiting(std::uint32_t requestId) const;
  std::vector<std::shared_ptr<TkvRequest>> WaitingOf(std::uint32_t clientId) const;
  // Completes every queued and waiting request with result (the transport
  // goes down).
  void FailAllRequests(std::int32_t result);

 private:
  void ThreadBody();
  void StartThreadLocked();

  std::mutex threadMutex_;
  std::condition_variable threadSignal_;
  std::vector<std::thread> threads_;
  bool resumed_ = false;
  std::atomic<bool> terminate_{false};
  std::atomic<int> running_{0};

  mutable std::mutex queueMutex_;
  std::deque<std::shared_ptr<TkvRequest>> queue_;
  mutable std::mutex waitingMutex_;
  std::map<std::uint32_t, std::shared_ptr<TkvRequest>> waiting_;
  std::uint32_t nextRequestId_ = 0;
};

}  // namespace tabulon
