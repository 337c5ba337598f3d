// TkvClientReplyQueue: the replies one client has received, first in,
// first out. A combined reply (255) stays whole until it reaches the head;
// then it is split into its sub-replies in order, so the later steps of a
// combined reply answer the client's next calls of those numbers without a
// request being sent.
//
// A call goes like this (the remote engine's request routine):
//   1. TakeKept(number, object): replies of other numbers at the head are
//      discarded; a kept reply of the number answers the call, unless it
//      belongs to another object (the request that produced it addressed
//      another cursor), which is refused and dropped.
//   2. Only when nothing was taken: send the request and Push its reply.
//   3. TakeAnswer(number, reply): the reply, or the first sub-reply of a
//      combined one; 10756 when none came, 10760 when the head carries
//      another number, 293 when a combined reply does not split.
//
// Thread-safe; one client calls one operation at a time, but the transport
// may push from its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace tabulon {

inline constexpr std::int32_t kNoReplyResult = 10756;          // "Operation not applicable."
inline constexpr std::int32_t kReplyMismatchResult = 10760;    // reply of another message

struct TkvReply {
  std::uint32_t messageNumber = 0;
  std::int32_t result = 0;
  std::vector<std::byte> data;
  bool stream = false;
  // The object the request addressed (a cursor identifier, 0 for none); a
  // sub-reply kept from a combined reply remembers it.
  std::uint32_t objectId = 0;
};

class TkvClientReplyQueue {
 public:
  TkvClientReplyQueue() = default;
  TkvClientReplyQueue(const TkvClientReplyQueue&) = delete;
  TkvClientReplyQueue& operator=(const TkvClientReplyQueue&) = delete;

  // Appends a received reply; objectId is what its request addressed.
  void Push(std::uint32_t messageNumber, std::int32_t result, std::span<const std::byte> data,
            std::uint32_t objectId = 0);
  void Push(TkvReply reply);

  // Step 1 above: true with reply set when a kept reply of messageNumber for
  // objectId was at the head. Discards what it passes.
  bool TakeKept(std::uint32_t messageNumber, std::uint32_t objectId, TkvReply& reply);
  // Step 3 above: 0 with reply set, or 10756, 10760 or 293.
  std::int32_t TakeAnswer(std::uint32_t messageNumber, TkvReply& reply);

  std::size_t Count() const;
  void Clear();

 private:
  // Splits a combined reply at the head into its sub-replies; false (the
  // whole reply dropped) when it does not split.
  bool SplitHeadLocked();

  mutable std::mutex mutex_;
  std::deque<TkvReply> replies_;
};

}  // namespace tabulon
