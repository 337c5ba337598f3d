/*
 * Runs a transport's work on one thread of its own and carries requests from calling threads to it
 * and back. A created thread waits until it is resumed or stopped, then goes through startup,
 * repeated passes and shutdown. Callers queue a request, wake the thread and, unless they merely
 * post, block on the request itself until it completes or times out. Three mutexes guard the
 * thread state, the queue and the waiting map; the queue and waiting locks are never held together
 * here.
 */
#include "net/threaded_transport.h"

#include <algorithm>
#include <chrono>

#include "base/exceptions.h"

namespace tabulon {

TkvThreadedTransport::TkvThreadedTransport() = default;

TkvThreadedTransport::~TkvThreadedTransport() {
  // The thread is joined first, so it can no longer move requests between the queue and the
  // waiting map while they are being failed.
  StopThread();
  FailAllRequests(kConnectionGoneResult);
}

// ---- the thread -------------------------------------------------------------

void TkvThreadedTransport::CreateThread() {
  std::lock_guard lock(threadMutex_);
  terminate_.store(false, std::memory_order_release);
  resumed_ = false;
  StartThreadLocked();
}

void TkvThreadedTransport::StartThreadLocked() {
  // Counted before the thread exists, so StopThread cannot read 0 while a new thread has yet to
  // run.
  running_.fetch_add(1, std::memory_order_acq_rel);
  threads_.emplace_back([this] { ThreadBody(); });
}

void TkvThreadedTransport::ResumeThread() {
  std::lock_guard lock(threadMutex_);
  // Kept as a flag under the lock, so a resume that comes before the thread reaches its wait is
  // not lost.
  resumed_ = true;
  threadSignal_.notify_all();
}

void TkvThreadedTransport::StopThread() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(threadMutex_);
    terminate_.store(true, std::memory_order_release);
    threadSignal_.notify_all();
    // Taken out under the lock but joined without it, because an ending thread needs threadMutex_
    // to count itself out. A second call finds the list empty and returns.
    threads.swap(threads_);
  }
  if (threads.empty()) return;
  WakeTransportThread();
  {
    std::unique_lock lock(threadMutex_);
    // The limit only decides whether the error line is written; the joins below wait as long as
    // the thread takes.
    threadSignal_.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                           [&] { return running_.load(std::memory_order_acquire) == 0; });
  }
  if (running_.load(std::memory_order_acquire) != 0) {
    WriteErrorFormattedLine("Transport thread (%s) error: %s", {TransportName(), "it did not end within 5000 ms"});
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

void TkvThreadedTransport::ThreadBody() {
  auto ended = [this] {
    std::lock_guard lock(threadMutex_);
    running_.fetch_sub(1, std::memory_order_acq_rel);
    threadSignal_.notify_all();
  };
  {
    std::unique_lock lock(threadMutex_);
    threadSignal_.wait(lock, [&] { return resumed_ || terminate_.load(std::memory_order_acquire); });
  }
  // Stopped before it was resumed: ThreadStartup has not run, so ThreadShutdown is not called
  // either.
  if (terminate_.load(std::memory_order_acquire)) {
    ThreadStartFailed();
    ended();
    return;
  }
  std::string failure;
  try {
    ThreadStartup();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    try {
      // Releases whatever a startup that failed halfway had already set up; a second exception
      // must not hide the first failure, so it is dropped.
      ThreadShutdown();
    } catch (...) {
    }
    // Logged before the started event lets the waiting walk go on, so the
    // line is there when the walk's 291 is.
    WriteErrorFormattedLine("Transport thread startup (%s) error: %s", {TransportName(), failure});
    ThreadStartFailed();
    ended();
    return;
  }
  ThreadStarted();
  try {
    while (!terminate_.load(std::memory_order_acquire)) {
      // A standard exception costs only the pass it broke: it is logged and the loop goes on.
      // Anything else leaves the loop through the outer handler.
      try {
        ThreadPass();
      } catch (const std::exception& e) {
        WriteErrorFormattedLine("Transport thread (%s) error: %s", {TransportName(), e.what()});
      }
    }
  } catch (...) {
    // Without a text there is nothing to log; the thread ends and, the
    // transport being Started, is replaced below.
  }
  if (LogsRequests() || LogsReplies()) WriteFormattedLine("Transport thread (%s) shut down.", {TransportName()});
  try {
    ThreadShutdown();
  } catch (...) {
  }
  {
    std::lock_guard lock(threadMutex_);
    // Checked under threadMutex_, where StopThread sets terminate_ and takes the list: either the
    // stop is seen here and no replacement starts, or the replacement is already in the list that
    // StopThread joins.
    if (!terminate_.load(std::memory_order_acquire) && State() == TkvComponentState::Started) {
      WriteErrorFormattedLine("Transport thread (%s) prematurely stopped.", {TransportName()});
      // Lets the replacement pass its first wait without another ResumeThread.
      resumed_ = true;
      StartThreadLocked();
    }
  }
  // Comes after the replacement was counted, so running_ goes 1, 2, 1 and does not touch 0 in
  // between. The lock above must be released first, as ended() takes it again.
  ended();
}

// ---- the requests -------------------------------------------------------------

std::shared_ptr<TkvRequest> TkvThreadedTransport::QueueRequest(TkvRequestKind kind, std::uint32_t clientId,
                                                               std::uint32_t messageNumber,
                                                               std::span<const std::byte> data,
                                                               std::uint32_t timeoutMs) {
  auto request = std::make_shared<TkvRequest>(kind, clientId, messageNumber,
                                              std::vector<std::byte>(data.begin(), data.end()), timeoutMs);
  {
    std::lock_guard lock(waitingMutex_);
    do {
      // Skips 0 and the IDs still awaiting a reply, so a reply's ID finds one request only: after
      // 0xFFFFFFFF the counter wraps to 0 and moves on to 1.
      ++nextRequestId_;
    } while (nextRequestId_ == 0 || waiting_.count(nextRequestId_) != 0);
    request->requestId = nextRequestId_;
  }
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(request);
  }
  // Woken only after the push, so the thread finds the request when it looks.
  WakeTransportThread();
  return request;
}

std::int32_t TkvThreadedTransport::AwaitReply(const std::shared_ptr<TkvRequest>& request, TkvSendReply& reply) {
  // The sum is made in 64 bits so that a large time-out plus the grace cannot wrap; a time-out of
  // 0 stays 0 and gets no grace.
  const std::uint64_t limit =
      request->timeoutMs == 0 ? 0 : static_cast<std::uint64_t>(request->timeoutMs) + kReplyGraceMs;
  const bool done = request->Wait(limit);
  bool aborted = false;
  std::int32_t failure = 0;
  {
    std::lock_guard lock(request->mutex);
    // The request may complete between the end of the wait and this lock; completed is therefore
    // looked at again, and such a late reply is used rather than aborted.
    if (!done && !request->completed) {
      request->aborted.store(true, std::memory_order_release);
      request->replyNumber = request->messageNumber;
      request->replyResult = kTimedOutResult;
      request->failure = kTimedOutResult;
      request->replyData.clear();
      aborted = true;
    }
    failure = request->failure;
    reply.messageNumber = request->replyNumber;
    reply.result = request->replyResult;
    // The data is moved out, not copied, so a request's reply can be collected once; a failed
    // request yields no data.
    reply.data = failure != 0 ? std::vector<std::byte>() : std::move(request->replyData);
  }
  if (aborted && LogsRequests()) {
    WriteFormattedLine("*** Req %d aborted, Clnt %d, Err %d, Tmout %d",
                       {request->requestId, request->clientId, reply.result, request->timeoutMs});
  }
  return failure;
}

std::int32_t TkvThreadedTransport::Request(std::uint32_t clientId, std::uint32_t messageNumber,
                                           std::span<const std::byte> data, std::int32_t timeoutMs,
                                           TkvSendReply& reply) {
  CheckSendMode();
  return AwaitReply(QueueRequest(TkvRequestKind::Req, clientId, messageNumber, data, WaitLimit(timeoutMs)), reply);
}

std::int32_t TkvThreadedTransport::Post(std::uint32_t clientId, std::uint32_t messageNumber,
                                        std::span<const std::byte> data, std::int32_t timeoutMs) {
  CheckSendMode();
  QueueRequest(TkvRequestKind::Post, clientId, messageNumber, data, WaitLimit(timeoutMs));
  // Means queued, not sent: a later failure is not reported to the caller.
  return 0;
}

std::int32_t TkvThreadedTransport::PostAndWait(std::uint32_t clientId, std::uint32_t messageNumber,
                                               std::span<const std::byte> data, std::int32_t timeoutMs) {
  CheckSendMode();
  const std::shared_ptr<TkvRequest> request =
      QueueRequest(TkvRequestKind::PostAndWait, clientId, messageNumber, data, WaitLimit(timeoutMs));
  // Waits for the bare time-out, without the grace that AwaitReply adds.
  const bool done = request->Wait(request->timeoutMs);
  std::lock_guard lock(request->mutex);
  if (!done && !request->completed) {
    request->aborted.store(true, std::memory_order_release);
    return kTimedOutResult;
  }
  return request->failure;
}

std::size_t TkvThreadedTransport::QueuedRequests() const {
  std::lock_guard lock(queueMutex_);
  return queue_.size();
}

std::size_t TkvThreadedTransport::WaitingRequests() const {
  std::lock_guard lock(waitingMutex_);
  return waiting_.size();
}

std::shared_ptr<TkvRequest> TkvThreadedTransport::PeekQueued() const {
  std::lock_guard lock(queueMutex_);
  return queue_.empty() ? nullptr : queue_.front();
}

void TkvThreadedTransport::PopQueued(const std::shared_ptr<TkvRequest>& request) {
  std::lock_guard lock(queueMutex_);
  // Searched by identity rather than popped from the front, since the queue may have changed after
  // PeekQueued released the lock; a request no longer there is ignored.
  auto it = std::find(queue_.begin(), queue_.end(), request);
  if (it != queue_.end()) queue_.erase(it);
}

void TkvThreadedTransport::JoinWaiting(const std::shared_ptr<TkvRequest>& request) {
  std::lock_guard lock(waitingMutex_);
  waiting_[request->requestId] = request;
  request->waiting = true;
}

void TkvThreadedTransport::LeaveWaiting(const TkvRequest& request) {
  std::lock_guard lock(waitingMutex_);
  auto it = waiting_.find(request.requestId);
  // The entry goes only if it is this very request, so another one registered under the same ID
  // stays.
  if (it != waiting_.end() && it->second.get() == &request) waiting_.erase(it);
}

std::shared_ptr<TkvRequest> TkvThreadedTransport::FindWaiting(std::uint32_t requestId) const {
  std::lock_guard lock(waitingMutex_);
  auto it = waiting_.find(requestId);
  return it == waiting_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<TkvRequest>> TkvThreadedTransport::WaitingOf(std::uint32_t clientId) const {
  std::vector<std::shared_ptr<TkvRequest>> found;
  std::lock_guard lock(waitingMutex_);
  for (const auto& [id, request] : waiting_) {
    if (request->clientId == clientId) found.push_back(request);
  }
  // Oldest first: request IDs grow with time, apart from a wrap.
  return found;
}

void TkvThreadedTransport::FailAllRequests(std::int32_t result) {
  std::deque<std::shared_ptr<TkvRequest>> queued;
  std::map<std::uint32_t, std::shared_ptr<TkvRequest>> waiting;
  {
    std::lock_guard lock(queueMutex_);
    // Both containers are emptied under their own locks and the requests failed afterwards, so no
    // lock of the transport is held during Fail.
    queued.swap(queue_);
  }
  {
    std::lock_guard lock(waitingMutex_);
    waiting.swap(waiting_);
  }
  for (const auto& request : queued) request->Fail(result);
  for (const auto& [id, request] : waiting) request->Fail(result);
}

}  // namespace tabulon
