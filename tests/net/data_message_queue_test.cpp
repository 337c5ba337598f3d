// Assembly of request packets into records: the ordinary paths, and a peer
// that lies about lengths or floods a connection with unfinished messages.
#include <gtest/gtest.h>

#include <limits>

#include "net/data_message_queue.h"
#include "net_test_util.h"

namespace tabulon {
namespace {

using test::CaptureConnection;

// Hand-made packet headers and payloads go straight into TkvDataMessageQueue::Add, and the tests
// check the outcome it returns and the record it hands out. First and Next build the headers and
// Filled builds payloads whose bytes show where they belong, so a wrongly joined message differs
// from the expected one. The tick is an argument of Add, so deadlines are exact and no test waits
// on a clock. Each test makes its own queue, and the hostile cases one apiece, because partials
// stay in a queue until they are completed, replaced or dropped with their connection.
TkvPacketHeader First(std::uint32_t total, std::uint32_t requestId = 1, std::uint32_t message = 0x805) {
  TkvPacketHeader h;
  h.messageNumber = message;
  h.totalLength = total;
  h.requestId = requestId;
  h.clientId = 5;
  h.timeoutMs = 3000;
  h.first = true;
  h.last = false;
  return h;
}

// Works on a copy of the first packet's header, so total, request ID and message number stay the
// same and the queue can match the packet to its partial. With last left false a message still
// completes once its bytes reach the total.
TkvPacketHeader Next(TkvPacketHeader h, bool last = false) {
  h.first = false;
  h.last = last;
  return h;
}

// Byte i is seed + i modulo 256, so consecutive pieces join up when the second seed is the first
// plus the first length: Filled(4, 10) then Filled(4, 14) equals Filled(8, 10).
std::vector<std::byte> Filled(std::size_t n, int seed) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>(seed + i);
  return v;
}

class AssemblyTest : public ::testing::Test {
 protected:
  // Shared pointers, because a finished record carries its connection; the counts and
  // DropConnection take the raw pointer instead.
  std::shared_ptr<CaptureConnection> a = std::make_shared<CaptureConnection>();
  std::shared_ptr<CaptureConnection> b = std::make_shared<CaptureConnection>();
};

TEST_F(AssemblyTest, ARequestInThreePacketsIsWholeAfterTheThird) {
  TkvDataMessageQueue queue;
  a->BindClient(5);
  const std::vector<std::byte> data = Filled(60000, 3);
  const std::span<const std::byte> all(data);
  TkvRequestPtr record;
  EXPECT_EQ(queue.Add(a, First(60000), all.subspan(0, 24544), 1000, record), TkvAssembly::Partial);
  EXPECT_EQ(queue.Add(a, Next(First(60000)), all.subspan(24544, 24544), 1010, record), TkvAssembly::Partial);
  EXPECT_EQ(record, nullptr);
  // Two packets of 24544 make 49088, so the last one brings the remaining 10912 bytes of 60000.
  EXPECT_EQ(queue.Add(a, Next(First(60000), true), all.subspan(49088), 1020, record), TkvAssembly::Complete);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->data, data);
  EXPECT_EQ(record->messageNumber, 0x805u);
  EXPECT_EQ(record->requestId, 1u);
  // Stamped when the first packet came, bound to the connection's client.
  EXPECT_EQ(record->receivedTick, 1000u);
  // 1000 + 3000: the time-out runs from the first packet, not from the one at 1020 that completed
  // the message.
  EXPECT_EQ(record->deadlineTick, 4000u);
  EXPECT_EQ(record->connection, a);
  EXPECT_EQ(record->boundClientId, 5u);
  EXPECT_EQ(queue.PartialCount(), 0u);
}

TEST_F(AssemblyTest, InterleavedRequestsAreKeptApartByRequestIdAndConnection) {
  TkvDataMessageQueue queue;
  TkvRequestPtr r1, r2, r3;
  // Two requests of one connection, and one of another connection with the
  // same number, request ID and client ID.
  EXPECT_EQ(queue.Add(a, First(8, 1), Filled(4, 10), 0, r1), TkvAssembly::Partial);
  // Only the request ID differs from the line before; each seed range is distinct so that a byte
  // put into the wrong partial would show.
  EXPECT_EQ(queue.Add(a, First(8, 2), Filled(4, 20), 0, r2), TkvAssembly::Partial);
  EXPECT_EQ(queue.Add(b, First(8, 1), Filled(4, 30), 0, r3), TkvAssembly::Partial);
  // The messages finish in another order than they began, so a queue that merely continued its
  // oldest or newest partial would fail here.
  EXPECT_EQ(queue.Add(a, Next(First(8, 2), true), Filled(4, 24), 0, r2), TkvAssembly::Complete);
  EXPECT_EQ(queue.Add(b, Next(First(8, 1), true), Filled(4, 34), 0, r3), TkvAssembly::Complete);
  EXPECT_EQ(queue.Add(a, Next(First(8, 1), true), Filled(4, 14), 0, r1), TkvAssembly::Complete);
  EXPECT_EQ(r1->data, Filled(8, 10));
  EXPECT_EQ(r2->data, Filled(8, 20));
  EXPECT_EQ(r3->data, Filled(8, 30));
  EXPECT_EQ(r3->connection, b);
}

TEST_F(AssemblyTest, TheDeadlineWrapsAndTimeOutZeroIsNone) {
  TkvDataMessageQueue queue;
  TkvRequestPtr record;
  // A total of zero needs no data, so the first packet alone completes the message and yields an
  // empty record.
  TkvPacketHeader h = First(0);
  h.timeoutMs = 100;
  // 0xFFFFFFC0 is 64 ticks short of the wrap; the remaining 36 of the 100 ms put the deadline at
  // 0x24.
  ASSERT_EQ(queue.Add(a, h, {}, 0xFFFF'FFC0u, record), TkvAssembly::Complete);
  EXPECT_EQ(record->deadlineTick, 0x24u);  // past the wrap
  // As a plain number this tick is far above 0x24, yet it lies before the deadline; the comparison
  // has to work modulo 2^32. The deadline tick itself already counts as passed.
  EXPECT_FALSE(record->DeadlinePassed(0xFFFF'FFFFu));
  EXPECT_FALSE(record->DeadlinePassed(0x23u));
  EXPECT_TRUE(record->DeadlinePassed(0x24u));
  EXPECT_EQ(record->RemainingMs(0x20u), 4u);

  h.timeoutMs = 0;
  ASSERT_EQ(queue.Add(a, h, {}, 5, record), TkvAssembly::Complete);
  EXPECT_FALSE(record->HasDeadline());
  // Half the tick range after arrival, where a wrapped comparison against a stored deadline would
  // be most likely to go wrong. Without a deadline the remaining time is reported as the largest
  // 32-bit value.
  EXPECT_FALSE(record->DeadlinePassed(5 + 0x7FFF'FFFFu));
  EXPECT_EQ(record->RemainingMs(123), 0xFFFF'FFFFu);

  // A time-out too long to compare across the wrap is cut.
  h.timeoutMs = 0xFFFF'FFFFu;
  ASSERT_EQ(queue.Add(a, h, {}, 0, record), TkvAssembly::Complete);
  // Uncut, the deadline would be 0 + 0xFFFFFFFF, which modulo 2^32 is one tick before the arrival
  // and could not be told from one just passed.
  EXPECT_EQ(record->timeoutMs, TkvRequestRecord::kMaxTimeoutMs);
  EXPECT_FALSE(record->DeadlinePassed(0x7FFF'FFFEu));
}

TEST_F(AssemblyTest, BytesBeyondTheTotalAreDropped) {
  TkvDataMessageQueue queue;
  TkvRequestPtr record;
  // A first packet with more data than its total is clamped to the total.
  ASSERT_EQ(queue.Add(a, First(3), Filled(10, 1), 0, record), TkvAssembly::Complete);
  EXPECT_EQ(record->data, Filled(3, 1));
  // A later packet that overshoots is cut where the message ends.
  ASSERT_EQ(queue.Add(a, First(6), Filled(4, 1), 0, record), TkvAssembly::Partial);
  // Four of six bytes are there already, so only 5 and 6 are taken from this packet. Reaching the
  // total completes the message although last is false.
  ASSERT_EQ(queue.Add(a, Next(First(6)), Filled(10, 5), 0, record), TkvAssembly::Complete);
  EXPECT_EQ(record->data, Filled(6, 1));
}

TEST_F(AssemblyTest, ANewFirstPacketReplacesAPartialOfTheSameKey) {
  TkvDataMessageQueue queue;
  TkvRequestPtr record;
  ASSERT_EQ(queue.Add(a, First(8), Filled(4, 1), 0, record), TkvAssembly::Partial);
  // The total is not part of the key: 6 instead of 8 still replaces the earlier partial.
  ASSERT_EQ(queue.Add(a, First(6), Filled(3, 50), 0, record), TkvAssembly::Partial);
  EXPECT_EQ(queue.PartialCount(a.get()), 1u);
  // 6 and not 14, so the replaced message's announced bytes were given back.
  EXPECT_EQ(queue.AnnouncedBytes(a.get()), 6u);
  ASSERT_EQ(queue.Add(a, Next(First(6), true), Filled(3, 53), 0, record), TkvAssembly::Complete);
  EXPECT_EQ(record->data, Filled(6, 50));
}

// Hostile packet sequences: each is refused or ignored, nothing grows past
// the caps, and the connection's next honest request is assembled.
TEST_F(AssemblyTest, HostileSequencesAreRefusedWithinTheCaps) {
  // The byte cap, 1048576, holds for a single message and also for the sum of what one
  // connection's partials announce; 16 caps their number.
  const TkvAssemblyLimits limits{1 << 20, 16};
  struct Case {
    const char* what;
    // Runs a whole sequence and returns the outcome of its last Add, the one compared with
    // lastOutcome.
    std::function<TkvAssembly(TkvDataMessageQueue&, TkvRequestPtr&)> run;
    TkvAssembly lastOutcome;
  };
  const Case cases[] = {
      {"a total above max_message_bytes",
       [&](TkvDataMessageQueue& q, TkvRequestPtr& r) { return q.Add(a, First((1 << 20) + 1), Filled(16, 0), 0, r); },
       TkvAssembly::Refused},
      {"a total of 4 GiB - 1 in one small packet",
       [&](TkvDataMessageQueue& q, TkvRequestPtr& r) {
         return q.Add(a, First(std::numeric_limits<std::uint32_t>::max()), Filled(16, 0), 0, r);
       },
       TkvAssembly::Refused},
      {"a later packet of a refused message",
       [&](TkvDataMessageQueue& q, TkvRequestPtr& r) {
         // The refusal leaves no partial behind, so the next packet finds nothing to continue and
         // is ignored.
         q.Add(a, First(std::numeric_limits<std::uint32_t>::max()), Filled(16, 0), 0, r);
         return q.Add(a, Next(First(std::numeric_limits<std::uint32_t>::max())), Filled(16, 0), 0, r);
       },
       TkvAssembly::Ignored},
      {"a later packet with no first",
       [&](TkvDataMessageQueue& q, TkvRequestPtr& r) { return q.Add(a, Next(First(100, 77)), Filled(10, 0), 0, r); },
       TkvAssembly::Ignored},
      {"a seventeenth unfinished message",
       [&](TkvDataMessageQueue& q, TkvRequestPtr& r) {
         TkvAssembly last = TkvAssembly::Partial;
         // 17 times 100 bytes is far below the byte cap, so it is the count of 16 that refuses the
         // last one.
         for (std::uint32_t id = 1; id <= 17; ++id) last = q.Add(a, First(100, id), Filled(10, 0), 0, r);
         return last;
       },
       TkvAssembly::Refused},
      {"unfinished messages announcing more than the cap in all",
       [&](TkvDataMessageQueue& q, TkvRequestPtr& r) {
         TkvAssembly last = TkvAssembly::Partial;
         // Two announce 800000, which fits; the third would make 1200000. Only 10 bytes of each
         // arrive, so the cap must count announced totals, not received data.
         for (std::uint32_t id = 1; id <= 3; ++id) last = q.Add(a, First(400'000, id), Filled(10, 0), 0, r);
         return last;
       },
       TkvAssembly::Refused},
  };
  for (const Case& c : cases) {
    TkvDataMessageQueue queue(limits);
    TkvRequestPtr record;
    EXPECT_EQ(c.run(queue, record), c.lastOutcome) << c.what;
    EXPECT_EQ(record, nullptr) << c.what;
    EXPECT_LE(queue.PartialCount(a.get()), limits.maxPartialsPerConnection) << c.what;
    EXPECT_LE(queue.AnnouncedBytes(a.get()), limits.maxMessageBytes) << c.what;
    // Another connection is not held up by this one's partials...
    TkvRequestPtr other;
    EXPECT_EQ(queue.Add(b, First(20, 1), Filled(20, 9), 0, other), TkvAssembly::Complete) << c.what;
    // ...and the same connection's next request in one packet is served.
    TkvRequestPtr next;
    // Request ID 500 is used by no case, so this cannot pass by replacing a partial. It needs no
    // partial of its own, which is why it is served even with 16 held.
    EXPECT_EQ(queue.Add(a, First(4, 500), Filled(4, 1), 0, next), TkvAssembly::Complete) << c.what;
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->data, Filled(4, 1));
    // When the connection goes, all its partials go.
    queue.DropConnection(a.get());
    EXPECT_EQ(queue.PartialCount(a.get()), 0u) << c.what;
    EXPECT_EQ(queue.AnnouncedBytes(a.get()), 0u) << c.what;
    EXPECT_EQ(queue.PartialCount(), 0u) << c.what;
  }
}

// The steps share one queue and build on the partials left by earlier ones, so their order
// matters.
TEST_F(AssemblyTest, EachCapRefusesTheFirstPacketBeyondIt) {
  TkvDataMessageQueue queue({1000, 2});
  TkvRequestPtr record;
  EXPECT_EQ(queue.Add(a, First(1001), Filled(1, 0), 0, record), TkvAssembly::Refused);
  // Exactly the cap is allowed, and as the message completes at once it leaves the announced sum
  // at zero for the next steps.
  EXPECT_EQ(queue.Add(a, First(1000), Filled(1000, 0), 0, record), TkvAssembly::Complete);
  EXPECT_EQ(queue.Add(a, First(600, 1), Filled(1, 0), 0, record), TkvAssembly::Partial);
  EXPECT_EQ(queue.Add(a, First(401, 2), Filled(1, 0), 0, record), TkvAssembly::Refused);  // 1001 announced
  EXPECT_EQ(queue.Add(a, First(400, 2), Filled(1, 0), 0, record), TkvAssembly::Partial);  // exactly 1000
  EXPECT_EQ(queue.Add(a, First(1, 3), {}, 0, record), TkvAssembly::Refused);              // a third partial
  // A message that completes in its first packet is never partial.
  EXPECT_EQ(queue.Add(a, First(10, 4), Filled(10, 0), 0, record), TkvAssembly::Complete);
  // Finishing one frees its room.
  EXPECT_EQ(queue.Add(a, Next(First(600, 1)), Filled(599, 0), 0, record), TkvAssembly::Complete);
  // With request 1 finished, 400 + 600 is again exactly 1000 and the partials are requests 2 and
  // 5.
  EXPECT_EQ(queue.Add(a, First(600, 5), Filled(1, 0), 0, record), TkvAssembly::Partial);
  EXPECT_EQ(queue.PartialCount(a.get()), 2u);
}

}  // namespace
}  // namespace tabulon
