// The client's reply queue: kept steps of combined replies answer later
// calls, stale replies are discarded, and a kept step of another object is
// refused.
#include <gtest/gtest.h>

#include "net/client_reply_queue.h"
#include "net/combined_reply.h"
#include "net_test_util.h"

namespace tabulon {
namespace {

using test::Hex;

std::vector<std::byte> Combined(std::initializer_list<std::pair<std::uint32_t, std::int32_t>> steps) {
  std::vector<std::byte> out;
  TkvCombinedReplyBuilder builder(out);
  std::uint8_t n = 1;
  for (auto [number, result] : steps) builder.Add(number, result, std::vector<std::byte>(n++, std::byte{0xEE}));
  return out;
}

TEST(ClientReplyQueueTest, TheBookmarkStepOfARecordReadAnswersTheNextCallWithoutARequest) {
  TkvClientReplyQueue queue;
  TkvReply reply;
  // The read: nothing kept, so the request goes out and its reply comes.
  EXPECT_FALSE(queue.TakeKept(0x800, 42, reply));
  queue.Push(kCombinedMessage, 0, Combined({{0x800, 0}, {0x703, 10021}}), 42);
  ASSERT_EQ(queue.TakeAnswer(0x800, reply), 0);
  EXPECT_EQ(reply.messageNumber, 0x800u);
  EXPECT_EQ(reply.data.size(), 1u);
  // The bookmark query of the same cursor is answered from the queue.
  ASSERT_TRUE(queue.TakeKept(0x703, 42, reply));
  EXPECT_EQ(reply.result, 10021);
  EXPECT_EQ(reply.objectId, 42u);
  EXPECT_EQ(queue.Count(), 0u);
}

TEST(ClientReplyQueueTest, StaleRepliesOfOtherNumbersAreDiscarded) {
  TkvClientReplyQueue queue;
  queue.Push(kCombinedMessage, 0, Combined({{0x805, 0}, {0x800, 0}, {0x703, 0}}), 7);
  TkvReply reply;
  ASSERT_EQ(queue.TakeAnswer(0x805, reply), 0);
  // The client never asks for 0x800; its next call is a bookmark query.
  ASSERT_TRUE(queue.TakeKept(0x703, 7, reply));
  EXPECT_EQ(reply.data.size(), 3u);
  // A later call of another number finds nothing and sends its request.
  queue.Push(kCombinedMessage, 0, Combined({{0x801, 0}, {0x703, 0}}), 7);
  ASSERT_EQ(queue.TakeAnswer(0x801, reply), 0);
  EXPECT_FALSE(queue.TakeKept(0x700, 7, reply));
  EXPECT_EQ(queue.Count(), 0u);
}

TEST(ClientReplyQueueTest, AKeptStepOfAnotherObjectIsRefused) {
  TkvClientReplyQueue queue;
  queue.Push(kCombinedMessage, 0, Combined({{0x800, 0}, {0x703, 0}}), 42);
  TkvReply reply;
  ASSERT_EQ(queue.TakeAnswer(0x800, reply), 0);
  // A bookmark query of cursor 43 must not get cursor 42's bookmark.
  EXPECT_FALSE(queue.TakeKept(0x703, 43, reply));
  EXPECT_EQ(queue.Count(), 0u);
}

TEST(ClientReplyQueueTest, MissingAndMismatchedRepliesAnswerTheirCodes) {
  TkvClientReplyQueue queue;
  TkvReply reply;
  EXPECT_EQ(queue.TakeAnswer(0x700, reply), kNoReplyResult);
  queue.Push(0x701, 0, {});
  EXPECT_EQ(queue.TakeAnswer(0x700, reply), kReplyMismatchResult);
  EXPECT_EQ(queue.Count(), 0u);
  // A combined reply whose first step is another number.
  queue.Push(kCombinedMessage, 0, Combined({{0x707, 0}, {0x700, 0}}));
  EXPECT_EQ(queue.TakeAnswer(0x700, reply), kReplyMismatchResult);
  // An empty combined reply holds no answer.
  queue.Clear();
  queue.Push(kCombinedMessage, 0, {});
  EXPECT_EQ(queue.TakeAnswer(0x700, reply), kNoReplyResult);
  // A plain reply answers as it is.
  queue.Push(0x700, 8705, {});
  EXPECT_EQ(queue.TakeAnswer(0x700, reply), 0);
  EXPECT_EQ(reply.result, 8705);
}

TEST(ClientReplyQueueTest, ACombinedReplyThatDoesNotSplitAnswers293AndIsDropped) {
  TkvClientReplyQueue queue;
  std::vector<std::byte> bad = Combined({{0x800, 0}});
  const std::vector<std::byte> broken = Hex("03 07 00 00  05 00 00 00  00 00 00 00");  // size 5
  bad.insert(bad.end(), broken.begin(), broken.end());
  queue.Push(kCombinedMessage, 0, bad, 1);
  TkvReply reply;
  EXPECT_EQ(queue.TakeAnswer(0x800, reply), kCombinedSplitFailure);
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_FALSE(queue.TakeKept(0x800, 1, reply));
}

}  // namespace
}  // namespace tabulon
