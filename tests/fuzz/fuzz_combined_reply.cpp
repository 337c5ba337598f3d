// Fuzz target for the 255 splitter, which reads what a server sent: the
// sub-replies it hands on lie inside the data and follow each other; the
// split answers 0 exactly when they cover the data. The client reply queue
// takes the same bytes: a combined reply that does not split answers 293
// and leaves nothing, one that splits answers its steps in order.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/client_reply_queue.h"
#include "net/combined_reply.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon;
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  std::vector<TkvSubReply> subs;
  const std::byte* next = input.data();
  const std::int32_t code = SplitCombinedReply(input, [&](const TkvSubReply& sub) {
    Check(sub.data.data() == next + kSubHeaderSize);
    Check(sub.data.data() + sub.data.size() <= input.data() + input.size());
    next = sub.data.data() + sub.data.size();
    subs.push_back(sub);
  });
  Check(code == 0 || code == kCombinedSplitFailure);
  Check((code == 0) == (next == input.data() + input.size()) || input.empty());

  // A caller that asks for 255 itself takes the combined reply whole; the
  // steps of a server's reply are never 255.
  if (!subs.empty() && subs.front().messageNumber == kCombinedMessage) return 0;
  TkvClientReplyQueue queue;
  queue.Push(kCombinedMessage, 0, input, 7);
  TkvReply reply;
  const std::uint32_t first = subs.empty() ? 0x700 : subs.front().messageNumber;
  const std::int32_t answer = queue.TakeAnswer(first, reply);
  if (code != 0) {
    Check(answer == kCombinedSplitFailure && queue.Count() == 0);
    return 0;
  }
  if (subs.empty()) {
    Check(answer == kNoReplyResult);
    return 0;
  }
  Check(answer == 0 && reply.messageNumber == first && reply.objectId == 7);
  for (std::size_t i = 1; i < subs.size(); ++i) {
    // A nested 255 would be split again; the steps of a server's reply
    // never are one.
    if (subs[i].messageNumber == kCombinedMessage) break;
    TkvReply kept;
    Check(queue.TakeKept(subs[i].messageNumber, 7, kept));
    Check(kept.data.size() == subs[i].data.size());
  }
  return 0;
}
