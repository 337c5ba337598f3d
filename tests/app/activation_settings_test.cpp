// What activation forces and what it keeps, the forced MaxRAM for the
// memory the process may use, and the command line's usage checks.
#include <gtest/gtest.h>

#include <limits>

#include "app/activation_settings.h"
#include "app/command_line.h"
#include "engine/server_configuration.h"

namespace tabulon {
namespace {

// Checks the settings that activation imposes on a server and the parsing of its command line,
// without starting a server. The settings tests call the calculating functions directly and
// compare whole results. The command line tests go through Parse, which builds an argument array
// as main would receive it, and then look at the outcome's run flag, exit code, texts and parsed
// values.
constexpr std::uint64_t kMb = 1024 * 1024;

// Works in whole megabytes: the smaller of memory less 256 and two thirds of memory, but never
// below 50. Both rules meet at 768 MB; below that the subtraction decides, above it the two
// thirds. Inputs under 256 MB must not wrap round in the subtraction, which the zero case covers.
TEST(ForcedMaxRamTest, SmallerOfMemoryLess256AndTwoThirdsAtLeast50) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {0, 50},
      {300 * kMb, 50},                  // 44 and 200: the minimum
      {512 * kMb, 256},                 // 256 and 341
      {768 * kMb, 512},                 // 512 and 512
      {1536 * kMb, 1024},               // 1280 and 1024
      {1000 * kMb + kMb / 2, 666},      // whole MB, rounded down
      {64ull * 1024 * kMb, 43690},      // a large machine: two thirds
      {std::numeric_limits<std::uint64_t>::max(),
       static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())},  // saturated
  };
  for (const Case& c : cases) EXPECT_EQ(ForcedMaxRam(c.bytes), c.expected) << c.bytes;
}

// The fields to be forced start with values other than the forced ones, so a setting that was
// merely left alone would fail the checks.
TEST(ForcedSettingsTest, ForcesTheServerSettingsAndKeepsTheOperatorsOwn) {
  TkvGeneralSettings settings;
  settings.ServerName = "OLDNAME";
  settings.UseSingleUser = false;
  settings.UseIPXSPX = true;
  settings.IPXSPXLFB = true;
  settings.TCPIPLFB = false;
  settings.AutoUp = false;
  settings.DebugLog = true;
  settings.LstMsgIntvl = 1;
  settings.KAInterval = 2;
  settings.KARetries = 3;
  settings.Priority = 2;
  // Kept as stored:
  settings.UseTCPIP = true;
  settings.IsSecure = true;
  settings.AutoMini = true;
  settings.TCPPort = 4000;
  settings.UDPPortSr = 4001;
  settings.UDPPortCl = 4002;
  settings.ReadOnly = true;
  settings.TCPInterface = 3;
  settings.CollectEnabld = true;
  settings.CollectFreq = 1234;
  settings.TempStoreSize = 77;
  const TkvGeneralSettings before = settings;

  ForceGeneralSettings(settings, 2048 * kMb);
  EXPECT_EQ(settings.ServerName, "TABULON");
  // 2048 MB less 256 is 1792 and two thirds is 1365 rounded down; the smaller wins.
  EXPECT_EQ(settings.MaxRAM, 1365u);
  EXPECT_TRUE(settings.UseSingleUser);
  EXPECT_FALSE(settings.UseIPXSPX);
  EXPECT_FALSE(settings.IPXSPXLFB);
  EXPECT_TRUE(settings.TCPIPLFB);
  EXPECT_TRUE(settings.AutoUp);
  EXPECT_FALSE(settings.DebugLog);
  EXPECT_EQ(settings.LstMsgIntvl, 30000);
  EXPECT_EQ(settings.KAInterval, 5000);
  EXPECT_EQ(settings.KARetries, 30);
  EXPECT_EQ(settings.Priority, 0);

  // Undoing the forced fields on a copy lets one comparison cover all the rest, including fields
  // this test never sets. A setting that is newly forced has to be added to this list, or the
  // comparison fails.
  TkvGeneralSettings kept = settings;
  // Put the forced fields back: what is left must be untouched.
  kept.ServerName = before.ServerName;
  kept.MaxRAM = before.MaxRAM;
  kept.UseSingleUser = before.UseSingleUser;
  kept.UseIPXSPX = before.UseIPXSPX;
  kept.IPXSPXLFB = before.IPXSPXLFB;
  kept.TCPIPLFB = before.TCPIPLFB;
  kept.AutoUp = before.AutoUp;
  kept.DebugLog = before.DebugLog;
  kept.LstMsgIntvl = before.LstMsgIntvl;
  kept.KAInterval = before.KAInterval;
  kept.KARetries = before.KARetries;
  kept.Priority = before.Priority;
  EXPECT_EQ(kept, before);
}

TEST(StationAliasTest, HomeLengthLeavesRoomForTheLongestStationFolder) {
  // The folder part has 12 characters, so the home path itself may have up to 207.
  EXPECT_EQ(MaxHomeLength() + std::string_view("/JOURDATA20/").size(), 219u);
}

struct UsageCase {
  std::vector<std::string> args;
  int exitCode;
  std::string errorPart;  // empty: no error text expected
};

// Puts a program name in front, since the first argument is not parsed as an option. The array
// only points into args, which therefore has to outlive the call.
TkvCommandLineOutcome Parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"tabulon"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return ParseServerCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Several cases sit just past a limit: port 65536, and a script name of 256 characters where the
// next test accepts 255. The others cover malformed or unknown settings, an unknown flag, a second
// script file and an empty home.
TEST(CommandLineTest, BadUsageIsRefusedBeforeAnythingRuns) {
  const std::vector<UsageCase> cases = {
      {{"--set", "net.no_such_key=1"}, kExitUsage, "names no setting"},
      {{"--set", "nodot=1"}, kExitUsage, "is not section.key=value"},
      {{"--set", "net.tcp_port"}, kExitUsage, "is not section.key=value"},
      {{"--set", "net.tcp_port=70000"}, kExitUsage, "tcp_port"},
      {{"--set", "storage.scramble_seeds=xyz"}, kExitUsage, "scramble_seeds"},
      {{"--tcp-port", "65536"}, kExitUsage, "tcp-port"},
      {{"--tcp-port", "x"}, kExitUsage, "tcp-port"},
      {{"--listen", "not-an-address"}, kExitUsage, "bind_address"},
      {{"--no-such-flag"}, kExitUsage, "no-such-flag"},
      {{std::string(256, 's')}, kExitUsage, "255"},
      {{"a.sc", "b.sc"}, kExitUsage, ""},
      {{"--home", ""}, kExitUsage, "home"},
  };
  for (const UsageCase& c : cases) {
    // Labels a failure with up to two of the arguments, as the loop alone would not tell which
    // case failed.
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const TkvCommandLineOutcome outcome = Parse(c.args);
    EXPECT_FALSE(outcome.run);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    // The case with two script files gives no text to look for, so only its refusal and exit code
    // are checked.
    if (!c.errorPart.empty()) {
      EXPECT_NE(outcome.error.find(c.errorPart), std::string::npos) << outcome.error;
    }
  }
}

TEST(CommandLineTest, ShorthandsBecomeOverridesAfterTheSetOnes) {
  const TkvCommandLineOutcome outcome =
      Parse({"--home", "/srv/x", "--set", "net.tcp_port=5", "--tcp", "--tcp-port", "0", "--listen", "127.0.0.1",
             "--udp-server-port", "7", "--udp-client-port", "8", "--data-roots", "/a:/b", std::string(255, 's')});
  ASSERT_TRUE(outcome.run) << outcome.error;
  EXPECT_EQ(outcome.line.home, "/srv/x");
  EXPECT_TRUE(outcome.line.forceTcp);
  EXPECT_EQ(outcome.line.scriptFile, std::string(255, 's'));
  // The port appears twice, 5 from --set and then 0 from the shorthand, because nothing is merged
  // here. The shorthands follow a fixed order, not the typed one: --listen came before the UDP
  // ports but its override comes after them. --tcp adds no override and only sets forceTcp.
  EXPECT_EQ(outcome.line.overrides,
            (std::vector<std::string>{"net.tcp_port=5", "net.tcp_port=0", "net.udp_server_port=7",
                                      "net.udp_client_port=8", "net.bind_address=127.0.0.1",
                                      "engine.data_roots=/a:/b"}));
}

TEST(CommandLineTest, HelpAndVersionEndAtOnceWithSuccess) {
  const TkvCommandLineOutcome help = Parse({"--help"});
  EXPECT_FALSE(help.run);
  EXPECT_EQ(help.exitCode, 0);
  for (std::string_view part : {"--home", "--set", "SIGTERM", "SIGHUP", "rotated", "next start", "SCRIPTFILE"}) {
    EXPECT_NE(help.output.find(part), std::string::npos) << part;
  }
  const TkvCommandLineOutcome version = Parse({"--version"});
  EXPECT_FALSE(version.run);
  EXPECT_EQ(version.exitCode, 0);
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(version.output.rfind("tabulon ", 0), 0u);
  // An empty command line is valid and runs with the default home.
  const TkvCommandLineOutcome none = Parse({});
  EXPECT_TRUE(none.run);
  EXPECT_EQ(none.line.home, "./tabulon-home");
}

}  // namespace
}  // namespace tabulon
