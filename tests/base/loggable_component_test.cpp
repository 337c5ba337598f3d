// The writers of a loggable component: the ordinary ones only while
// EventLogEnabled is on, the error writer whenever a log is set.
#include "base/loggable_component.h"

#include <gtest/gtest.h>

#include "support/capture_log.h"

namespace tabulon {
namespace {

TEST(LoggableComponentTest, OrdinaryWritersNeedEventLogEnabledTheErrorWriterOnlyALog) {
  test::CaptureLog log(os::TkvClock::Default());
  TkvLoggableComponent component;
  const std::vector<std::string> block = {"AcqTableLock", "  CursorID  7"};
  const auto writeAll = [&] {
    component.WriteLine("plain");
    component.WriteFormattedLine("formatted %d", {1});
    component.WriteLines(block);
    component.WriteBlock("  Key1", std::vector<std::byte>(3));
    component.WriteErrorLine("error line");
    component.WriteErrorFormattedLine("Transport state failure: %s", {"no port"});
  };

  writeAll();  // no log: nothing, and no crash
  component.SetEventLog(&log);
  writeAll();  // a log, logging off: only the error writer
  EXPECT_EQ(log.Texts().size(), 2u);
  EXPECT_TRUE(log.Contains(" error line\r\n"));
  EXPECT_TRUE(log.Contains(" Transport state failure: no port\r\n"));

  log.Clear();
  component.SetEventLogEnabled(true);
  writeAll();
  EXPECT_TRUE(log.Contains(" plain\r\n"));
  EXPECT_TRUE(log.Contains(" formatted 1\r\n"));
  EXPECT_TRUE(log.Contains(" AcqTableLock\r\n"));
  EXPECT_TRUE(log.Contains("  CursorID  7\r\n"));
  EXPECT_TRUE(log.Contains("BLOCK   Key1"));
  EXPECT_TRUE(log.Contains(" error line\r\n"));
  component.SetEventLog(nullptr);
}

}  // namespace
}  // namespace tabulon
