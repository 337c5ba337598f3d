// TkvRequest: one outgoing request of a send-mode transport, from the
// caller that makes it through the transport thread that sends it to the
// reply that completes it.
//
// Kinds: "Req" (the caller waits for the reply), "Post" (nobody waits),
// "Post&Wait" (the caller waits until it is sent). Requests are shared: the
// caller, the outgoing queue and the waiting list each hold one, so an
// aborted request (its caller timed out) is freed by whoever finishes with
// it last.
//
// Thread-safety: the reply fields and the completion are guarded by mutex;
// bytesSent belongs to the transport thread; aborted is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace tabulon {

enum class TkvRequestKind : std::uint8_t { Req, Post, PostAndWait };

inline std::string_view RequestKindName(TkvRequestKind kind) {
  switch (kind) {
    case TkvRequestKind::Req: return "Req";
    case TkvRequestKind::Post: return "Post";
    case TkvRequestKind::PostAndWait: return "Post&Wait";
  }
  return "Req";
}

struct TkvRequest {
  TkvRequest(TkvRequestKind k, std::uint32_t client, std::uint32_t message, std::vector<std::byte> body,
             std::uint32_t timeout)
      : kind(k), clientId(client), messageNumber(message), timeoutMs(timeout), data(std::move(body)) {}
  TkvRequest(const TkvRequest&) = delete;
  TkvRequest& operator=(const TkvRequest&) = delete;

  const TkvRequestKind kind;
  // The connection's identifier when the request was made (its local ID
  // before attach, the client's ID after).
  const std::uint32_t clientId;
  const std::uint32_t messageNumber;
  const std::uint32_t timeoutMs;
  const std::vector<std::byte> data;
  std::uint32_t requestId = 0;

  // The transport thread's progress.
  std::size_t bytesSent = 0;
  bool logged = false;
  bool waiting = false;

  std::atomic<bool> aborted{false};

  std::mutex mutex;
  std::condition_variable done;
  bool completed = false;
  bool replyStarted = false;
  bool discarding = false;  // a reply above the cap: its packets are dropped
  std::uint32_t replyNumber = 0;
  std::int32_t replyResult = 0;
  // The transport's own failure (288, 292, 293 ...), 0 when the reply came
  // from the server.
  std::int32_t failure = 0;
  std::uint32_t replyTotal = 0;
  std::vector<std::byte> replyData;

  // Completes the request with its own number and the transport's result
  // (no data); 0 completes a sent Post&Wait.
  void Fail(std::int32_t result) {
    std::lock_guard lock(mutex);
    if (completed) return;
    replyNumber = messageNumber;
    replyResult = result;
    failure = result;
    replyData.clear();
    completed = true;
    done.notify_all();
  }
  void Complete() {
    std::lock_guard lock(mutex);
    completed = true;
    done.notify_all();
  }
  // Waits until completed; timeoutMs 0 waits without a limit. False when
  // the time ran out.
  bool Wait(std::uint64_t timeoutMs) {
    std::unique_lock lock(mutex);
    if (timeoutMs == 0) {
      done.wait(lock, [&] { return completed; });
      return true;
    }
    return done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return completed; });
  }
};

}  // namespace tabulon
