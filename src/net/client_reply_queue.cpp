/*
 * Buffers the replies one client receives in a deque, with one mutex guarding each access.
 * Combined replies are split lazily, while a taker holds the mutex, and the parts return to the
 * front, so they stay ahead of anything pushed later. TakeKept searches past replies of other
 * numbers, while TakeAnswer judges only the head.
 */
#include "net/client_reply_queue.h"

#include <utility>

#include "net/combined_reply.h"

namespace tabulon {

// Copies data before the other overload takes the lock, so the caller's buffer need not outlive
// the call. stream stays false.
void TkvClientReplyQueue::Push(std::uint32_t messageNumber, std::int32_t result, std::span<const std::byte> data,
                               std::uint32_t objectId) {
  TkvReply reply;
  reply.messageNumber = messageNumber;
  reply.result = result;
  reply.data.assign(data.begin(), data.end());
  reply.objectId = objectId;
  Push(std::move(reply));
}

void TkvClientReplyQueue::Push(TkvReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

// The caller must hold mutex_ and have checked that replies_ is not empty. combined stays alive
// through the split because each sub.data is a view into it.
bool TkvClientReplyQueue::SplitHeadLocked() {
  TkvReply combined = std::move(replies_.front());
  replies_.pop_front();
  std::vector<TkvReply> parts;
  const std::int32_t code = SplitCombinedReply(combined.data, [&](const TkvSubReply& sub) {
    TkvReply part;
    part.messageNumber = sub.messageNumber;
    part.result = sub.result;
    part.data.assign(sub.data.begin(), sub.data.end());
    part.stream = sub.stream;
    part.objectId = combined.objectId;
    parts.push_back(std::move(part));
  });
  // A reply that does not split is dropped whole: the steps before the bad
  // sub-header would otherwise answer later calls of a reply the server did
  // not send whole.
  if (code != 0) return false;
  // Pushing in reverse keeps the order: parts A, B, C go in as C, B, A, which leaves A at the
  // head.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) replies_.push_front(std::move(*it));
  return true;
}

bool TkvClientReplyQueue::TakeKept(std::uint32_t messageNumber, std::uint32_t objectId, TkvReply& reply) {
  std::lock_guard lock(mutex_);
  while (!replies_.empty()) {
    if (replies_.front().messageNumber == kCombinedMessage) {
      // The result can be ignored: split or dropped, the combined reply has left the head, so the
      // loop moves on.
      SplitHeadLocked();
      continue;
    }
    TkvReply head = std::move(replies_.front());
    replies_.pop_front();
    if (head.messageNumber != messageNumber) continue;
    if (head.objectId != objectId) return false;
    reply = std::move(head);
    return true;
  }
  return false;
}

std::int32_t TkvClientReplyQueue::TakeAnswer(std::uint32_t messageNumber, TkvReply& reply) {
  std::lock_guard lock(mutex_);
  if (replies_.empty()) return kNoReplyResult;
  if (replies_.front().messageNumber == kCombinedMessage && messageNumber != kCombinedMessage) {
    if (!SplitHeadLocked()) return kCombinedSplitFailure;
    // A combined reply with no data splits with code 0 into no parts, so the queue can be empty
    // here.
    if (replies_.empty()) return kNoReplyResult;
  }
  if (replies_.front().messageNumber != messageNumber) {
    // Only the head is dropped; replies behind it stay for later calls.
    replies_.pop_front();
    return kReplyMismatchResult;
  }
  reply = std::move(replies_.front());
  replies_.pop_front();
  return 0;
}

std::size_t TkvClientReplyQueue::Count() const {
  std::lock_guard lock(mutex_);
  return replies_.size();
}

void TkvClientReplyQueue::Clear() {
  std::lock_guard lock(mutex_);
  replies_.clear();
}

}  // namespace tabulon
