/*
 * Tests an event log that writes stamped text lines and hexadecimal dumps to a file, either at
 * once or through a bounded cache. Most tests take a log from the fixture, which runs on a manual
 * clock and a fault-injecting file system, write to it, then read the file back and parse it with
 * the helpers. A cached line reaches the file through Flush, a due Tick, the write after a full
 * cache, switching the cache off, or destruction, so a test has to cause one of these before it
 * checks the content.
 */
#include "base/event_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/clock.h"
#include "support/fault_file_system.h"
#include "os/file_system.h"
#include "os/thread.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Opens the file directly instead of through faults, so an injected fault cannot spoil the check
// and reading does not move the operation count. Binary mode keeps CR LF as two bytes. A file that
// cannot be opened gives an empty string, just as an empty file does, so tests that must know that
// no file was made ask faults.Exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The file split after each CR LF (each element keeps its CR LF).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    // A last piece without CR LF is still returned, so a cut-off line shows up in the count: "a",
    // CR LF, "b" gives two elements.
    end = end == std::string::npos ? text.size() : end + 2;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The parts of a time-stamped line: "YYYY-MM-DD HH:MM:SS", the tick right-
// aligned in 12, the thread right-aligned in 8, the text, CR LF.
struct Stamped {
  std::string dateTime;
  std::string tick;
  std::string thread;
  std::string text;
};

// Accepts blanks followed by digits only. "   42" passes, while an all-blank field, "42 " and "4
// 2" fail, because nothing but digits may follow the first non-blank.
bool RightAlignedNumber(std::string_view field) {
  const std::size_t first = field.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  return field.substr(first).find_first_not_of("0123456789") == std::string_view::npos;
}

// Checks the fixed columns and returns an empty optional at the first mismatch. The date and time
// fill indexes 0 to 18, the tick 20 to 31 and the thread 33 to 40, with single blanks at 19, 32
// and 41, and the text starts at 42.
std::optional<Stamped> ParseStamped(const std::string& line) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  // The sum is 44, the length of a stamped line with an empty text. Testing it first keeps the
  // fixed indexes below in range and size() - 44 from wrapping around.
  if (line.size() < 19 + 1 + 12 + 1 + 8 + 1 + 2 || line.substr(line.size() - 2) != "\r\n") return {};
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return {};
  }
  if (line[19] != ' ' || line[32] != ' ' || line[41] != ' ') return {};
  Stamped parts{line.substr(0, 19), line.substr(20, 12), line.substr(33, 8),
                line.substr(42, line.size() - 44)};
  if (!RightAlignedNumber(parts.tick) || !RightAlignedNumber(parts.thread)) return {};
  return parts;
}

// The text part of a time-stamped line, or "" for any other line.
std::string TextOf(const std::string& line) {
  // A stamped line with an empty text gives "" as well, so a caller that must tell the two apart
  // uses ParseStamped.
  const auto parts = ParseStamped(line);
  return parts ? parts->text : std::string();
}

std::vector<std::byte> Bytes(std::initializer_list<int> values) {
  std::vector<std::byte> bytes;
  for (int v : values) bytes.push_back(static_cast<std::byte>(v));
  return bytes;
}

// Owns what a log is built on. The log gets pointers to faults and clock, and each test holds its
// log in a local variable, so the log and its last flush are over before these members are
// destroyed. dir must stay declared before path, whose initializer calls it.
struct EventLogFixture : ::testing::Test {
  EventLogFixture() : faults(os::TkvFileSystem::Default()) {}

  // A log over the fault-injecting file system and the manual clock, with
  // the timer driven by the test through Tick().
  std::unique_ptr<TkvEventLog> MakeLog() {
    TkvEventLog::Options options;
    options.fileSystem = &faults;
    options.clock = &clock;
    // With no thread running, a timed flush happens only inside Tick(), so moving the clock
    // changes nothing until the test calls it.
    options.timerThread = false;
    auto log = std::make_unique<TkvEventLog>(options);
    log->SetFileName(path);
    log->SetEnabled(true);
    return log;
  }

  std::string Content() const { return ReadFile(path); }

  test::TempDir dir;
  std::string path = dir.file("KVServer.log");
  os::TkvFaultFileSystem faults;
  // 2026-12-15 07:19:59 local time, tick 123456789.
  os::TkvManualClock clock{123456789, *os::EncodeDateTime({2026, 12, 15, 7, 19, 59, 0})};
};

TEST_F(EventLogFixture, StartsWithTheDocumentedDefaults) {
  TkvEventLog log;
  EXPECT_TRUE(log.CacheEnabled());
  EXPECT_EQ(log.CacheLimit(), 500);
  EXPECT_FALSE(log.Enabled());
  EXPECT_EQ(log.FileName(), "");
  // The two sizes have different units: the maximum counts megabytes and the truncate size
  // kilobytes, as the truncation tests below show.
  EXPECT_EQ(log.MaxSize(), 50);
  EXPECT_EQ(log.TruncateSize(), 1024);
  EXPECT_FALSE(log.WriteBlockData());
  EXPECT_EQ(log.BytesWritten(), 0u);
}

TEST_F(EventLogFixture, LineCarriesDateTimeTickThreadAndEscapedText) {
  auto log = MakeLog();
  log->SetCacheEnabled(false);
  log->WriteLine("hello world");
  clock.SetTick((std::uint64_t{1} << 32) + 5);  // the line shows the low 32 bits
  log->WriteFormattedLine("%s has %d rows", {"Music", 1200});
  // One call must give one line, so the line feed comes out as a backslash and an n, and byte 1 as
  // a backslash and x01. A raw line feed would break the one-entry-per-line layout.
  log->WriteLine("two\nlines\x01");
  const std::vector<std::string> lines = Lines(Content());
  // ASSERT stops the test here on a wrong count. With EXPECT the indexing below could run past the
  // end of lines.
  ASSERT_EQ(lines.size(), 3u);

  const auto first = ParseStamped(lines[0]);
  ASSERT_TRUE(first) << lines[0];
  EXPECT_EQ(first->dateTime, "2026-12-15 07:19:59");
  EXPECT_EQ(first->tick, "   123456789");
  // The field is padded with blanks on the left, which stoul skips.
  EXPECT_EQ(std::stoul(first->thread), os::CurrentThreadId());
  EXPECT_EQ(first->text, "hello world");
  EXPECT_EQ(lines[0], first->dateTime + " " + first->tick + " " + first->thread + " hello world\r\n");
  const auto second = ParseStamped(lines[1]);
  ASSERT_TRUE(second) << lines[1];
  EXPECT_EQ(second->tick, "           5");
  EXPECT_EQ(second->text, "Music has 1200 rows");
  EXPECT_EQ(TextOf(lines[2]), "two\\nlines\\x01");
}

TEST_F(EventLogFixture, WriteLinesLinesUpContinuations) {
  auto log = MakeLog();
  const std::vector<std::string> texts = {"Request 12", " continued here", "", "Reply 12"};
  log->WriteLines(texts);
  log->Flush();
  const std::vector<std::string> lines = Lines(Content());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(TextOf(lines[0]), "Request 12");
  // A text that starts with a blank counts as a continuation: it gets no stamp but 44 blanks in
  // front of its own text. An empty text becomes a bare CR LF without any indent.
  EXPECT_EQ(lines[1], std::string(44, ' ') + " continued here\r\n");
  EXPECT_EQ(lines[2], "\r\n");
  EXPECT_EQ(TextOf(lines[3]), "Reply 12");
}

TEST_F(EventLogFixture, NothingIsWrittenWhileDisabled) {
  auto log = MakeLog();
  log->SetEnabled(false);
  log->WriteLine("a");
  log->WriteFormattedLine("%d", {1});
  log->WriteLines(std::vector<std::string>{"b", " c", ""});
  log->Flush();
  // Lines written while disabled are dropped, not held back. If they were cached, they would turn
  // up in the file at a later flush.
  EXPECT_EQ(log->CachedCount(), 0u);
  EXPECT_FALSE(faults.Exists(path));
}

TEST_F(EventLogFixture, TwentyByteDumpHasTwoRowsAtExactPositions) {
  auto log = MakeLog();
  log->SetWriteBlockData(true);
  const std::vector<std::byte> data =
      Bytes({0x00, 0x1f, 0x20, 0x41, 0x7e, 0x80, 0xff, 0x61, 0x30, 0x31, 0x32, 0x33, 0x0d, 0x0a, 0x5b, 0x5d,
             0x48, 0x69, 0x21, 0x09});
  log->WriteBlock("Request", data);
  log->Flush();
  const std::vector<std::string> lines = Lines(Content());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(TextOf(lines[0]), "Request  (Size: 20)");
  const std::string indent(13, ' ');
  // Two blanks instead of one separate each group of four bytes. In the text part, bytes outside
  // the printable range become dots: 00, 1f, 80, ff, 0d and 0a do, while 20 stays a blank and 7e
  // stays a tilde.
  EXPECT_EQ(lines[1], indent + "00 1f 20 41  7e 80 ff 61  30 31 32 33  0d 0a 5b 5d  [.. A~..a0123..[]]\r\n");
  // A short row is padded so that the brackets stay in their columns. Four bytes take 11
  // characters, and 41 blanks bring the opening bracket to index 52. Inside, 4 characters and 12
  // blanks fill the 16 places.
  EXPECT_EQ(lines[2], indent + "48 69 21 09" + std::string(41, ' ') + "[Hi!." + std::string(12, ' ') + "]\r\n");
  for (std::size_t row : {1u, 2u}) {
    ASSERT_EQ(lines[row].size(), 13u + 70u + 2u);
    const std::string field = lines[row].substr(13, 70);
    EXPECT_EQ(field[52], '[');  // position 53, counted from 1
    EXPECT_EQ(field[69], ']');  // position 70
  }
  // Row 1's hexadecimal digits start at positions 1, 4, 7, 10, 14, ... 49.
  const std::string field = lines[1].substr(13, 70);
  const int starts[16] = {1, 4, 7, 10, 14, 17, 20, 23, 27, 30, 33, 36, 40, 43, 46, 49};
  const char* hex[16] = {"00", "1f", "20", "41", "7e", "80", "ff", "61",
                         "30", "31", "32", "33", "0d", "0a", "5b", "5d"};
  // The table counts from 1 and substr from 0, hence the - 1. For k = 4 the start 14 becomes index
  // 13, where "7e" stands after the first double gap.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(field.substr(starts[k] - 1, 2), hex[k]) << k;
}

TEST_F(EventLogFixture, LargeDumpIsCappedAtOneKilobyte) {
  auto log = MakeLog();
  log->SetWriteBlockData(true);
  std::vector<std::byte> data(5000);
  // The bytes past the cap differ from those before it, so a row that reached beyond 1024 would
  // show a Z and fail the match. 1024 bytes at 16 a row make 64 rows, after the title and the
  // notice.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i < 1024 ? 'a' : 'Z');
  log->WriteBlock("Big", data);
  log->Flush();
  const std::vector<std::string> lines = Lines(Content());
  ASSERT_EQ(lines.size(), 2u + 64u);
  EXPECT_EQ(TextOf(lines[0]), "Big  (Size: 5000)");
  EXPECT_EQ(lines[1], "             (writing first 1K of buffer only)\r\n");
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], HasSubstr("[aaaaaaaaaaaaaaaa]\r\n")) << i;
  }
}

// Each setting governs its own part. WriteBlockData alone decides whether the rows are written,
// while the title is a stamped line and so also needs Enabled. With Enabled off, the two later
// blocks leave one row each.
TEST_F(EventLogFixture, DumpsIgnoreEnabledButNeedWriteBlockData) {
  auto log = MakeLog();
  const std::vector<std::byte> data = Bytes({0x41, 0x42});
  log->WriteBlock("ignored", data);  // WriteBlockData is off
  log->SetEnabled(false);
  log->SetWriteBlockData(true);
  log->WriteLine("not written");
  log->WriteBlock("Reply", data);
  log->WriteBlock("Empty", {});
  log->Flush();
  const std::vector<std::string> lines = Lines(Content());
  ASSERT_EQ(lines.size(), 2u);  // no title lines, no stamped lines
  EXPECT_THAT(lines[0], StartsWith("             41 42 "));
  EXPECT_EQ(lines[1], "             buffer is nil\r\n");
}

TEST_F(EventLogFixture, TheLineAfterAFullCacheFlushesTheBatchFirst) {
  auto log = MakeLog();
  log->SetCacheLimit(50);
  for (int i = 1; i <= 50; ++i) log->WriteFormattedLine("line %d", {i});
  EXPECT_FALSE(faults.Exists(path));
  EXPECT_EQ(log->CachedCount(), 50u);
  log->WriteLine("line 51");
  const std::vector<std::string> lines = Lines(Content());
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(TextOf(lines.front()), "line 1");
  EXPECT_EQ(TextOf(lines.back()), "line 50");
  EXPECT_EQ(log->CachedCount(), 1u);
  // A burst that never pauses is written in batches of 50.
  for (int i = 52; i <= 150; ++i) log->WriteFormattedLine("line %d", {i});
  EXPECT_EQ(Lines(Content()).size(), 100u);
  EXPECT_EQ(log->CachedCount(), 50u);
}

TEST_F(EventLogFixture, TheTimerFlushesOneSecondAfterTheLastCachedLine) {
  auto log = MakeLog();
  log->WriteLine("first");
  EXPECT_TRUE(log->TimerActive());
  // The second line comes at 600 ms and moves the due time from 1000 to 1600. The Tick at 1599
  // must therefore do nothing, and the one at 1600 writes both lines together.
  clock.Advance(600);
  log->WriteLine("second");  // restarts the timer
  clock.Advance(999);
  log->Tick();
  EXPECT_FALSE(faults.Exists(path));
  clock.Advance(1);
  log->Tick();
  EXPECT_FALSE(log->TimerActive());
  const std::vector<std::string> lines = Lines(Content());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[1]), "second");
  clock.Advance(5000);
  log->Tick();  // nothing armed, nothing written
  EXPECT_EQ(Lines(Content()).size(), 2u);
}

TEST_F(EventLogFixture, TheTimerThreadFlushesWhenTheInjectedClockSaysSo) {
  // timerThread keeps its default here. Nothing in this test calls Tick or Flush, so only the
  // log's own thread can empty the cache.
  TkvEventLog::Options options;
  options.fileSystem = &faults;
  options.clock = &clock;
  TkvEventLog log(options);
  log.SetFileName(path);
  log.SetEnabled(true);
  log.WriteLine("from the timer");
  clock.Advance(1000);
  // Generous bound: the thread rechecks the clock at least once a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls in real time, because the thread wakes by real time even though the due time is judged
  // by the manual clock. The deadline turns a thread that never flushes into a failed check
  // instead of a hang.
  while (log.CachedCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(log.CachedCount(), 0u);
  EXPECT_THAT(Content(), HasSubstr(" from the timer\r\n"));
}

TEST_F(EventLogFixture, DestructionFlushesTheCache) {
  {
    // The inner scope ends the log's life before the file is read. Neither the cache limit nor the
    // timer is reached, so the destructor alone can have written the line.
    auto log = MakeLog();
    log->WriteLine("last words");
  }
  EXPECT_EQ(TextOf(Lines(Content()).at(0)), "last words");
}

TEST_F(EventLogFixture, TurningTheCacheOffWritesWhatItHeld) {
  auto log = MakeLog();
  log->WriteLine("cached");
  // The held line has to go out at this point. If it stayed in the cache, "direct" would get into
  // the file ahead of it.
  log->SetCacheEnabled(false);
  EXPECT_EQ(log->CachedCount(), 0u);
  log->WriteLine("direct");
  const std::vector<std::string> lines = Lines(Content());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[0]), "cached");
  EXPECT_EQ(TextOf(lines[1]), "direct");
}

TEST_F(EventLogFixture, PastMaxSizeTheNextWriteKeepsTheNewestTruncateSizeBytes) {
  auto log = MakeLog();
  log->SetCacheEnabled(false);
  log->SetMaxSize(1);        // 1 MB
  log->SetTruncateSize(16);  // 16 KB
  std::string expected;
  // Exactly 1 MB is not past the limit.
  for (int i = 0; i < 16; ++i) {
    // Each chunk is 64 KB with its own letter, so 16 of them make exactly 1048576 bytes and the
    // content shows which part of the file survives.
    const std::string chunk(65536, static_cast<char>('a' + i));
    log->WriteRaw(chunk);
    expected += chunk;
  }
  // The size is checked before a write, not after it. The file stands at exactly 1 MB here, so the
  // extra byte is simply appended, and the file may stay over the limit until the next write.
  log->WriteRaw("x");
  expected += "x";
  ASSERT_EQ(Content(), expected);
  EXPECT_EQ(log->BytesWritten(), 1048577u);

  const std::string newest = "the newest text\r\n";
  log->WriteRaw(newest);
  const std::string content = Content();
  ASSERT_EQ(content.size(), 16384u + newest.size());
  // What is kept is the tail: 16383 times the letter p and the final x. The new text follows it,
  // so the file ends at 16384 + 17 = 16401 bytes.
  EXPECT_EQ(content.substr(0, 16384), expected.substr(expected.size() - 16384));
  EXPECT_EQ(content.substr(16384), newest);
  EXPECT_EQ(log->BytesWritten(), 16384u + newest.size());
}

TEST_F(EventLogFixture, CachedFlushAlsoTruncates) {
  auto log = MakeLog();
  log->SetMaxSize(1);
  log->SetTruncateSize(1);
  log->SetCacheLimit(4);
  const std::string block(300000, 'b');
  // Four entries just fit the limit of 4, so they stay cached and go out as one batch of 1200000
  // bytes. That is past 1048576, yet the batch is written whole because the file was not over the
  // limit before it.
  for (int i = 0; i < 4; ++i) log->WriteRaw(block);
  log->Flush();
  EXPECT_EQ(Content().size(), 1200000u);
  // This flush finds the file over the limit and cuts it to its last 1024 bytes before appending
  // the line.
  log->WriteLine("after");
  log->Flush();
  const std::string content = Content();
  ASSERT_GT(content.size(), 1024u);
  EXPECT_EQ(content.substr(0, 1024), std::string(1024, 'b'));
  EXPECT_EQ(TextOf(content.substr(1024)), "after");
}

TEST_F(EventLogFixture, AFailingDiskNeverReachesTheWritersAndLosesOnlyTheOldestLines) {
  auto log = MakeLog();
  log->SetCacheLimit(5);
  log->WriteLine("before the failure");
  log->Flush();  // creates the file

  // The fault is placed on the next file operation, counted from those already done, and being
  // sticky it also fails every later one until ClearFault.
  faults.InjectFault(faults.OperationCount() + 1, os::TkvFault::IoError, /*sticky=*/true);
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 23; ++i) {
    EXPECT_NO_THROW(log->WriteFormattedLine("kept or lost %d", {i}));
    EXPECT_LE(log->CachedCount(), 5u);
  }
  EXPECT_NO_THROW(log->Flush());
  EXPECT_NO_THROW(log->Tick());
  const std::string errors = testing::internal::GetCapturedStderr();
  // The cache keeps the newest lines when it cannot be written: of 23 lines, 19 to 23 remain and
  // the 18 before them are counted as lost.
  EXPECT_EQ(log->CachedCount(), 5u);
  EXPECT_EQ(log->LostCount(), 18u);
  // Reported once, however many flushes failed.
  std::size_t reports = 0;
  // Counts how often the message occurs by searching on from one character past each hit.
  for (std::size_t at = errors.find("Event log: cannot"); at != std::string::npos;
       at = errors.find("Event log: cannot", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << errors;
  EXPECT_EQ(Lines(Content()).size(), 1u);

  faults.ClearFault();
  testing::internal::CaptureStderr();
  // The notice about the gap is written before the kept lines, which puts it where the 18 lines
  // are missing. Once it is in the file, both counters start again from 0.
  log->Flush();
  testing::internal::GetCapturedStderr();
  const std::vector<std::string> lines = Lines(Content());
  std::vector<std::string> texts;
  for (const std::string& line : lines) texts.push_back(TextOf(line));
  EXPECT_THAT(texts, ElementsAre("before the failure",
                                 "Event log: 18 lines were lost while the log file could not be written",
                                 "kept or lost 19", "kept or lost 20", "kept or lost 21", "kept or lost 22",
                                 "kept or lost 23"));
  EXPECT_EQ(log->LostCount(), 0u);
  EXPECT_EQ(log->CachedCount(), 0u);
}

TEST_F(EventLogFixture, AFailedTimerFlushIsRetriedByTheTimer) {
  auto log = MakeLog();
  log->WriteLine("created");
  log->Flush();
  // Without sticky the fault hits a single operation, so the second Tick finds a working disk.
  faults.InjectFault(faults.OperationCount() + 1, os::TkvFault::NoSpace);  // one shot
  log->WriteLine("survives one failure");
  clock.Advance(1000);
  testing::internal::CaptureStderr();
  log->Tick();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Event log: cannot"));
  EXPECT_EQ(log->CachedCount(), 1u);
  // A failed flush has to arm the timer again. Otherwise the line would sit in the cache until
  // some other write or Flush came along.
  EXPECT_TRUE(log->TimerActive());
  clock.Advance(1000);
  testing::internal::CaptureStderr();
  log->Tick();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(log->CachedCount(), 0u);
  const std::vector<std::string> lines = Lines(Content());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[1]), "survives one failure");
}

TEST_F(EventLogFixture, ATornWriteLeavesEveryLineOnceAndInOrder) {
  auto log = MakeLog();
  log->SetCacheLimit(100);
  log->WriteLine("created");
  log->Flush();
  for (int i = 1; i <= 40; ++i) log->WriteFormattedLine("line %d of a batch", {i});
  // The write stores its first half (whole 512-byte sectors) and fails.
  faults.InjectFault(faults.OperationCount() + 1, os::TkvFault::ShortWrite);
  testing::internal::CaptureStderr();
  log->Flush();
  testing::internal::GetCapturedStderr();
  // The bounds prove a partial success: lines that were stored have left the cache, and the others
  // wait for the next flush. Keeping all 40 would write some lines twice, and dropping all 40
  // would lose some.
  EXPECT_GT(log->CachedCount(), 0u);
  EXPECT_LT(log->CachedCount(), 40u);
  testing::internal::CaptureStderr();
  log->Flush();
  testing::internal::GetCapturedStderr();
  std::vector<std::string> texts;
  for (const std::string& line : Lines(Content())) texts.push_back(TextOf(line));
  ASSERT_EQ(texts.size(), 41u);
  // texts[0] is "created", so the index equals the line number. A line torn by the failed write
  // must appear once and whole, since a leftover fragment would not match or would raise the count
  // above 41.
  for (int i = 1; i <= 40; ++i) EXPECT_EQ(texts[i], "line " + std::to_string(i) + " of a batch");
}

TEST_F(EventLogFixture, UncachedWritesCountWhatAFailingDiskLost) {
  auto log = MakeLog();
  log->SetCacheEnabled(false);
  log->WriteLine("one");
  faults.InjectFault(faults.OperationCount() + 1, os::TkvFault::IoError, /*sticky=*/true);
  testing::internal::CaptureStderr();
  // With the cache off there is nowhere to keep a failed line, so each one is lost at once and
  // only counted.
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(log->WriteLine("lost"));
  testing::internal::GetCapturedStderr();
  faults.ClearFault();
  testing::internal::CaptureStderr();
  // The first write that succeeds reports the recovery on stderr and puts the notice about the 3
  // lost lines in front of its own text.
  log->WriteLine("two");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("works again"));
  std::vector<std::string> texts;
  for (const std::string& line : Lines(Content())) texts.push_back(TextOf(line));
  EXPECT_THAT(texts, ElementsAre("one", "Event log: 3 lines were lost while the log file could not be written",
                                 "two"));
}

TEST_F(EventLogFixture, WithoutAFileNameTheCacheStaysBounded) {
  auto log = MakeLog();
  log->SetFileName("");
  log->SetCacheLimit(10);
  // Having no file name is handled like a failing disk: the newest 10 lines stay and 90 are
  // counted as lost. After a name is set, the flush writes the notice and the 10 lines, 11 in all.
  for (int i = 0; i < 100; ++i) log->WriteLine("nowhere to go");
  EXPECT_LE(log->CachedCount(), 10u);
  log->SetFileName(path);
  log->Flush();
  const std::vector<std::string> lines = Lines(Content());
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(TextOf(lines[0]), "Event log: 90 lines were lost while the log file could not be written");
}

TEST_F(EventLogFixture, ConcurrentWritersKeepWholeLines) {
  auto log = MakeLog();
  log->SetCacheLimit(50);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. Calling
    // Tick from every writer mixes the timer path with the writes, though the clock stands still
    // and no timed flush falls due.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        log->WriteFormattedLine("writer %d line %d", {t, i});
        log->Tick();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  log->Flush();
  const std::vector<std::string> lines = Lines(Content());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1;
    int i = -1;
    // Two lines mixed into one would fail to parse here, and a lost or repeated line would break
    // the total of 1200 or the running number kept for its writer in next.
    ASSERT_EQ(std::sscanf(TextOf(line).c_str(), "writer %d line %d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]++);  // each writer's lines stay in its order
  }
}

}  // namespace
}  // namespace tabulon
