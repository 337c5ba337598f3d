// Server information: the statistics records byte by byte, the server ID
// and GUIDs, the time answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <set>

#include "engine/api/fixed_command_handler.h"
#include "engine_test_util.h"
#include "storage/buffer_manager.h"

namespace tabulon::test {
namespace {

// Checks the engine's information calls by decoding the raw bytes they return at fixed offsets.
// Three small readers turn those bytes into integers and text, and the fixture gives each test its
// own engine on a manual clock, so uptime and rates come out as exact numbers. Tests that need
// uptime attach a handler, start the engine, advance the clock and then read records; they shut
// down and detach before the handler goes out of scope.
std::uint32_t U32(const std::vector<std::byte>& r, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint32_t>(r.at(at + i));
  return v;
}

// Low byte first, like U32: bytes E8 07 give 0x07E8, which is 2024. The at() calls throw if a
// record is too short, so a wrong size fails the test instead of reading past the end.
std::uint16_t U16(const std::vector<std::byte>& r, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(r.at(at)) | (std::to_integer<unsigned>(r.at(at + 1)) << 8));
}

// The first byte holds the length and the characters follow it, so a text of n characters takes n
// + 1 bytes of its field.
std::string Short(const std::vector<std::byte>& r, std::size_t at) {
  const auto length = std::to_integer<std::size_t>(r.at(at));
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += static_cast<char>(r.at(at + 1 + i));
  return text;
}

using FakeHandler = FixedCommandHandler;

class StatisticsTest : public ::testing::Test {
 protected:
  // Must stay declared before engine: members are built in declaration order and engine's
  // initializer takes this clock's address. Destruction runs in reverse, so the clock also
  // outlives the engine.
  os::TkvManualClock clock{5'000'000, 45000.5};
  static TkvServerEngineOptions Make(os::TkvClock* clock) {
    TkvServerEngineOptions options = Options(clock, 0);
    // A fixed UTC moment, separate from the manual clock: advancing the clock does not move it.
    options.utcNow = [] {
      using namespace std::chrono;
      return sys_days{year{2024} / 3 / 5} + hours{13} + minutes{7} + seconds{9} + milliseconds{345};
    };
    return options;
  }
  TestEngine engine{Make(&clock)};
};

TEST_F(StatisticsTest, ServerStatisticsRecordHasEveryFieldAtItsOffset) {
  FakeHandler handler;
  engine.AttachCommandHandler(handler);
  engine.SetServerName("TABULON");
  engine.SetMaxRAM(50);
  engine.Startup();
  const std::uint32_t a = AddClient(engine);
  AddClient(engine);
  std::uint32_t session = 0;
  ASSERT_EQ(engine.SessionAdd(TkvCaller::Client(a), a, 0, session), result::Success);
  ASSERT_EQ(engine.SessionAdd(TkvCaller::Client(a), a, 0, session), result::Success);
  auto database = engine.AddDatabase(session);
  engine.AddCursor(database);
  engine.AddCursor(database);
  // 7,900 ms is deliberately not a whole number of seconds: the uptime field below must read 7, so
  // the fraction is dropped, not rounded up to 8.
  clock.Advance(7'900);

  std::vector<std::byte> record;
  ASSERT_EQ(engine.ServerStatistics(record), result::Success);
  ASSERT_EQ(record.size(), 328u);
  EXPECT_EQ(Short(record, 0), "TABULON");
  EXPECT_EQ(U32(record, 32), 41300u);
  EXPECT_EQ(Short(record, 36), "Started");
  EXPECT_EQ(U32(record, 292), 2u);   // clients
  EXPECT_EQ(U32(record, 296), 3u);   // sessions
  EXPECT_EQ(U32(record, 300), 1u);   // databases
  EXPECT_EQ(U32(record, 304), 0u);   // tables
  EXPECT_EQ(U32(record, 308), 2u);   // cursors
  EXPECT_EQ(U32(record, 312), static_cast<std::uint32_t>(engine.BufferManager().RAMInUseMB()));
  EXPECT_EQ(U32(record, 316), 50u);  // RAM limit
  EXPECT_EQ(U32(record, 320), 7u);   // whole seconds since Starting
  EXPECT_EQ(U32(record, 324), 1u);   // command handlers
  // Unused text bytes are zero.
  EXPECT_EQ(record[8], std::byte{0});
  // "TABULON" with its length byte fills bytes 0 to 7, so byte 8 is the first one after it. Byte
  // 291 is the last one before the counters that start at 292.
  EXPECT_EQ(record[291], std::byte{0});
  // The attached handler walked with the engine.
  EXPECT_EQ(handler.component.State(), TkvComponentState::Started);
  engine.Shutdown();
  EXPECT_EQ(handler.component.State(), TkvComponentState::Inactive);
  // The statistics still answer after a shutdown, and the state text follows the engine.
  ASSERT_EQ(engine.ServerStatistics(record), result::Success);
  EXPECT_EQ(Short(record, 36), "Inactive");
  // The handler is a local and dies before the fixture's engine, so it has to be detached here.
  engine.DetachCommandHandler(handler);
}

TEST_F(StatisticsTest, TransportStatisticsAndBadIndexes) {
  FakeHandler handler;
  // The second name is 40 characters long to overrun its field, which has room for 31 after the
  // length byte because the state text starts at offset 32.
  handler.transports = {{"Local", "Started", "local", 3, 100}, {std::string(40, 'T'), "Failed", "10.0.0.1:25445", 0, 7}};
  engine.AttachCommandHandler(handler);
  engine.Startup();
  clock.Advance(4'000);

  std::uint32_t count = 0;
  ASSERT_EQ(engine.CmdHandlerStatistics(0, count), result::Success);
  EXPECT_EQ(count, 2u);
  // A marker value: the failed call below must leave the caller's count as it was.
  count = 77;
  EXPECT_EQ(engine.CmdHandlerStatistics(1, count), result::ObjectNotFound);
  EXPECT_EQ(count, 77u);

  std::vector<std::byte> record;
  ASSERT_EQ(engine.TransportStatistics(0, 0, record), result::Success);
  ASSERT_EQ(record.size(), 368u);
  EXPECT_EQ(Short(record, 0), "Local");
  EXPECT_EQ(Short(record, 32), "Started");
  EXPECT_EQ(Short(record, 288), "local");
  EXPECT_EQ(U32(record, 352), 3u);
  EXPECT_EQ(U32(record, 356), 100u);
  double perSecond = 0;
  // The rate is an 8-byte double that ends the 368-byte record. 100 messages over the 4 seconds
  // advanced above give 25.
  std::memcpy(&perSecond, record.data() + 360, 8);
  EXPECT_DOUBLE_EQ(perSecond, 25.0);
  ASSERT_EQ(engine.TransportStatistics(0, 1, record), result::Success);
  EXPECT_EQ(Short(record, 0), std::string(31, 'T'));  // cut to the field

  std::vector<std::byte> untouched{std::byte{1}};
  // Transports are numbered from 0, so 2 is the first index past the two set up. The next call
  // uses a handler index that does not exist; neither may touch the vector.
  EXPECT_EQ(engine.TransportStatistics(0, 2, untouched), result::ObjectNotFound);
  EXPECT_EQ(engine.TransportStatistics(1, 0, untouched), result::ObjectNotFound);
  EXPECT_EQ(untouched.size(), 1u);
  engine.Shutdown();
  engine.DetachCommandHandler(handler);
}

TEST_F(StatisticsTest, MessagesPerSecondIsZeroBeforeAWholeSecondOfUptime) {
  FakeHandler handler;
  handler.transports = {{"Local", "Started", "", 0, 9}};
  engine.AttachCommandHandler(handler);
  engine.Startup();
  // One millisecond short of a second, so uptime counts as 0 whole seconds. The 9 messages must
  // then give a rate of 0, not a division by zero.
  clock.Advance(999);
  std::vector<std::byte> record;
  ASSERT_EQ(engine.TransportStatistics(0, 0, record), result::Success);
  // Starts at -1 so that the 0 checked below can only have come from the record.
  double perSecond = -1;
  std::memcpy(&perSecond, record.data() + 360, 8);
  EXPECT_EQ(perSecond, 0.0);
  engine.Shutdown();
  engine.DetachCommandHandler(handler);
}

TEST_F(StatisticsTest, ServerIdIsStableUntilRestartAndGuidsAreFreshVersion4) {
  engine.Startup();
  TkvGuid first{}, again{}, afterRestart{};
  ASSERT_EQ(engine.GetServerID(first), result::Success);
  ASSERT_EQ(engine.GetServerID(again), result::Success);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, TkvGuid{});
  // Stop alone keeps the ID; only the Startup after it brings a new one.
  engine.Stop();
  ASSERT_EQ(engine.GetServerID(again), result::Success);
  EXPECT_EQ(first, again);
  engine.Startup();
  ASSERT_EQ(engine.GetServerID(afterRestart), result::Success);
  EXPECT_NE(first, afterRestart);

  std::set<TkvGuid> guids;
  for (int i = 0; i < 100; ++i) {
    TkvGuid guid{};
    ASSERT_EQ(engine.GetServerGUID(guid), result::Success);
    // insert reports false for a value already in the set, so a repeat among the 100 GUIDs fails
    // here.
    EXPECT_TRUE(guids.insert(guid).second);
    // The third field is stored low byte first, so its high byte, with the version in the top four
    // bits, is byte 7 and not byte 6.
    EXPECT_EQ(std::to_integer<int>(guid[7]) >> 4, 4);          // version nibble of the third field
    EXPECT_EQ(std::to_integer<int>(guid[8]) & 0xC0, 0x80);     // variant
  }
  EXPECT_EQ(std::to_integer<int>(first[7]) >> 4, 4);
}

// The engine is not started here, so these calls must answer without a Startup. The date-time
// comes from the manual clock and the system time from the utcNow option.
TEST_F(StatisticsTest, TimeAnswers) {
  double now = 0;
  ASSERT_EQ(engine.GetServerDateTime(now), result::Success);
  EXPECT_DOUBLE_EQ(now, 45000.5);
  std::vector<std::byte> time;
  ASSERT_EQ(engine.GetServerSystemTime(time), result::Success);
  // Eight 16-bit values; the day of the week sits between the month and the day.
  ASSERT_EQ(time.size(), 16u);
  EXPECT_EQ(U16(time, 0), 2024);
  EXPECT_EQ(U16(time, 2), 3);
  EXPECT_EQ(U16(time, 4), 2);  // Tuesday, Sunday being 0
  EXPECT_EQ(U16(time, 6), 5);
  EXPECT_EQ(U16(time, 8), 13);
  EXPECT_EQ(U16(time, 10), 7);
  EXPECT_EQ(U16(time, 12), 9);
  EXPECT_EQ(U16(time, 14), 345);
  std::vector<std::string> names;
  ASSERT_EQ(engine.ServerList(names), result::Success);
  EXPECT_THAT(names, ::testing::ElementsAre("Direct"));
}

}  // namespace
}  // namespace tabulon::test
