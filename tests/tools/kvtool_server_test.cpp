// kvtool as a client of a running server, as a workstation is one: the
// server is composed in this test process (a real engine with a temporary
// home, the server command handler, a thread pool, TCP/IP and the
// single-user channel listening on loopback at free ports), and kvtool runs
// as a process against it with --server and --local: load, dump, find, the
// listings and SQL; a refused log-in; no server; a server stopped mid-load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "access/loopback_front.h"
#include "base/elf_hash.h"
#include "engine/engine_test_util.h"
#include "kvtool_runner.h"
#include "sql/sql_engine.h"
#include "support/temp_dir.h"

namespace tabulon::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ID is a plain integer under a unique index, so the CSV chooses the keys and a test can provoke a
// duplicate on purpose.
constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "kvtInt32"}, {"name": "Title", "type": "kvtShortString", "units": 20}],
  "indexes": [{"name": "ByID", "fields": ["ID"], "unique": true}]
})";

// Both ends are included and a header comes first: Rows(301, 305) gives six lines.
std::string Rows(int first, int last) {
  std::string csv = "ID,Title\n";
  for (int id = first; id <= last; ++id) csv += std::to_string(id) + ",Song " + std::to_string(id) + "\n";
  return csv;
}

// Counts line breaks, so a dump of n rows gives n + 1 because of its header line.
std::size_t Lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Runs the server inside the test process and kvtool outside it. The order of the members matters:
// home is read from the engine's configuration folder, and front is built from engine, home and
// log, so each has to be declared after what it uses.
class KvtoolServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = dir.str();
    folder = home + "/db1";
    std::filesystem::create_directories(folder);
    WriteText(work + "/schema.json", kSchema);
    // The table is made before the server holds its folder.
    ASSERT_EQ(RunKvtool({"create", folder + "/SONGS.KV2", "--schema", work + "/schema.json"}, work).exitCode, 0);
    // The SQL engine is attached before Startup and detached in StopServer only after Shutdown, so
    // it is there for as long as the engine runs.
    engine.SetSQLEngine(&sql);
    engine.Startup();
    ASSERT_EQ(engine.State(), TkvComponentState::Started);
    // A started engine is not enough for kvtool to connect; each transport of the front must be
    // listening too.
    for (auto& [protocol, transport] : front.listening) ASSERT_EQ(transport->State(), TkvComponentState::Started);
    std::uint32_t hash = 0;
    // This client serves to add the alias DB1. Its id starts as 0, which StopServer takes to mean
    // that there is no client to remove.
    ASSERT_EQ(engine.ClientAdd("test", "", 0, client, hash), 0);
    ASSERT_EQ(engine.DatabaseAddAlias(TkvCaller::Internal(), client, "DB1", folder, false), 0);
    serverName = front.TcpServerName();
  }
  // Prints the server's log only for a failed test, where it can explain what kvtool saw from
  // outside.
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& text : log.Texts()) std::cerr << "log: " << text;
    }
    StopServer();
  }

  // May be called twice: tests stop the server midway and TearDown calls it again, when the flag
  // makes it return at once. The client is removed while the engine still runs, and the thread
  // pool goes before the engine that its requests work on.
  void StopServer() {
    if (stopped) return;
    stopped = true;
    if (client != 0) engine.ClientRemove(TkvCaller::Internal(), client);
    front.pool.Destroy();
    engine.Shutdown();
    engine.SetSQLEngine(nullptr);
  }

  // --local takes the server's home folder, while --server takes the TCP/IP name with its port.
  std::vector<std::string> Where(bool local) const {
    return local ? std::vector<std::string>{"--local", home} : std::vector<std::string>{"--server", serverName};
  }
  // Puts the channel options in front of the command and allows 60 seconds, so a connection that
  // hangs fails the test.
  TkvToolRun Tool(bool local, std::vector<std::string> args) {
    std::vector<std::string> all = Where(local);
    all.insert(all.end(), args.begin(), args.end());
    return RunKvtoolWithin(60, all, work);
  }
  // Runs a shell command line (for the environment and standard input).
  int Shell(const std::string& line) {
    // system returns a wait status, not an exit code, so it has to be unpacked; -1 stands for a
    // shell that did not exit normally.
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Opens the table file directly, with no server between, so the tests call it only after
  // StopServer.
  std::string InProcessDump() { return RunKvtool({"dump", folder + "/SONGS.KV2"}, work).out; }

  TempDir dir;
  CaptureLog log{os::TkvClock::Default()};
  TkvSqlEngine sql;
  TestEngine engine{Options(nullptr, 0)};
  std::string home = std::filesystem::canonical(engine.ConfigFolder().path()).string();
  LoopbackFront front{engine, home, &log};
  std::string work;
  std::string folder;
  std::string serverName;
  std::uint32_t client = 0;
  bool stopped = false;
};

// The parameter picks the channel: false is TCP/IP, true the single-user channel. Both must give
// the same answers.
class KvtoolChannelTest : public KvtoolServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KvtoolChannelTest, LoadDumpFindListingsAndSqlAnswerAsInProcess) {
  const bool local = GetParam();
  WriteText(work + "/rows.csv", Rows(1, 300));
  // 300 rows at 100 a commit make three commits, and the count printed is the running total.
  TkvToolRun run = Tool(local, {"load", "DB1", "SONGS", work + "/rows.csv", "--commit-every", "100"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("committed 300"));

  const TkvToolRun dump = Tool(local, {"dump", "DB1", "SONGS"});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_EQ(Lines(dump.out), 301u);
  // Both bounds belong to the range: 10 to 12 gives three rows.
  const TkvToolRun ranged = Tool(local, {"dump", "DB1", "SONGS", "--index", "ByID", "--from", "10", "--to", "12"});
  ASSERT_EQ(ranged.exitCode, 0) << ranged.err;
  EXPECT_EQ(ranged.out, "ID,Title\n10,Song 10\n11,Song 11\n12,Song 12\n");
  // The arguments reach kvtool without a shell, so the space in the value needs no quotes.
  const TkvToolRun where = Tool(local, {"dump", "DB1", "SONGS", "--where", "Title=Song 77"});
  ASSERT_EQ(where.exitCode, 0) << where.err;
  EXPECT_EQ(where.out, "ID,Title\n77,Song 77\n");

  run = Tool(local, {"find", "DB1", "SONGS", "--index", "ByID", "7"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "ID,Title\n7,Song 7\n");
  // A key that is not found is no error: the exit code is 0 and only the header is printed.
  run = Tool(local, {"find", "DB1", "SONGS", "--index", "ByID", "999"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "ID,Title\n");

  // A row the server refuses: its line, and what stays committed.
  WriteText(work + "/again.csv", Rows(301, 305) + "3,dup\n");
  run = Tool(local, {"load", "DB1", "SONGS", work + "/again.csv", "--commit-every", "5"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("line 7: its key is already in the unique index \"ByID\" (5 rows committed"));

  run = Tool(local, {"alias", "list"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("DB1\t" + folder + "\n"));
  run = Tool(local, {"tables", "DB1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("SONGS\t"));
  run = Tool(local, {"sql", "DB1", "SELECT Title FROM SONGS WHERE ID = 42"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "Title\nSong 42\n");

  // Commands that change the configuration need the home folder itself.
  run = Tool(local, {"user", "list"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("needs the home folder"));

  // The same table read in this process once the server has stopped.
  const TkvToolRun after = Tool(local, {"dump", "DB1", "SONGS"});
  ASSERT_EQ(after.exitCode, 0);
  StopServer();
  EXPECT_EQ(InProcessDump(), after.out);
  // 300 rows from the first load, 5 from the second and the header make 306.
  EXPECT_EQ(Lines(after.out), 306u);
}

INSTANTIATE_TEST_SUITE_P(Channels, KvtoolChannelTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SingleUser" : "TcpIp");
                         });

TEST_F(KvtoolServerTest, ARefusedLogInExitsTwoAndTheRightPasswordIsTaken) {
  // The user is put straight into the test engine's list, with the hash of the password in place
  // of the password.
  engine.users.push_back({"ALICE", "", "", ElfHash("secret"), user_rights::All});
  // Turned on only now, because SetUp has already added its own client with an empty password.
  engine.secure = true;
  const std::string tool = std::string("'") + KVTOOL_PATH + "' --server " + serverName + " --user ALICE ";
  // Each run overwrites the same two files, so a check reads the output of the latest run only.
  const std::string out = " > '" + work + "/login.out' 2> '" + work + "/login.err'";
  EXPECT_EQ(Shell("TABULON_PASSWORD=wrong " + tool + "alias list < /dev/null" + out), 2);
  EXPECT_THAT(ReadText(work + "/login.err"), HasSubstr("the server refused the log-in of user ALICE"));
  // The word is the password that was tried; the error message must not repeat it.
  EXPECT_THAT(ReadText(work + "/login.err"), Not(HasSubstr("wrong")));
  EXPECT_EQ(Shell("TABULON_PASSWORD=secret " + tool + "alias list < /dev/null" + out), 0);
  EXPECT_THAT(ReadText(work + "/login.out"), HasSubstr("DB1\t"));
  // The file ends in a line break, which must not count as part of the password.
  WriteText(work + "/password.txt", "secret\n");
  EXPECT_EQ(Shell(tool + "--password-stdin tables DB1 < '" + work + "/password.txt'" + out), 0);
  EXPECT_THAT(ReadText(work + "/login.out"), HasSubstr("SONGS\t"));
  // No terminal and no other source: refused before any connection.
  EXPECT_EQ(Shell("unset TABULON_PASSWORD; " + tool + "tables DB1 < /dev/null" + out), 2);
  EXPECT_THAT(ReadText(work + "/login.err"), HasSubstr("no terminal to read the password from"));
}

TEST_F(KvtoolServerTest, WithoutAServerEachChannelExitsTwoWithAMessage) {
  StopServer();
  // The stopped server's port, and a home no server ever ran on.
  TempDir other;
  for (const std::vector<std::string>& where :
       {std::vector<std::string>{"--server", serverName}, std::vector<std::string>{"--local", other.str()}}) {
    std::vector<std::string> args = where;
    args.insert(args.end(), {"dump", "DB1", "SONGS"});
    const TkvToolRun run = RunKvtoolWithin(30, args, work);
    // where[0] is --server or --local and tells which channel failed.
    EXPECT_EQ(run.exitCode, 2) << where[0];
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("no server answers")) << run.err;
  }
  // Port numbers end at 65535, so 99999 has to be refused as a bad argument rather than reported
  // as a server that does not answer.
  const TkvToolRun bad = RunKvtool({"--server", "127.0.0.1:99999", "alias", "list"}, work);
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_THAT(bad.err, HasSubstr("is not a port"));
}

TEST_F(KvtoolServerTest, AServerStoppedMidLoadLeavesTheCommittedRowsAndSaysHowMany) {
  // Enough rows that the load is still under way when the server stops after the first thousand.
  WriteText(work + "/rows.csv", Rows(1, 40000));
  const std::string outPath = work + "/load.out";
  const std::string errPath = work + "/load.err";
  // Spawned without waiting, because the server has to be stopped while the load runs.
  const pid_t pid = SpawnCaptured(KVTOOL_PATH,
                                  {"--server", serverName, "load", "DB1", "SONGS", work + "/rows.csv",
                                   "--commit-every", "250"},
                                  outPath, errPath);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for the fourth commit, 4 x 250 = 1000 rows. The line break in the pattern keeps
  // "committed 10000" from matching. After 60 seconds the wait ends anyway and the checks below
  // decide.
  while (ReadText(outPath).find("committed 1000\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  StopServer();
  const int code = WaitForExit(pid);
  const std::string err = ReadText(errPath);
  ASSERT_EQ(code, 2) << err;
  EXPECT_THAT(err, HasSubstr("the connection to the server was lost"));
  // match refers into err instead of copying from it, so err must stay alive and unchanged while
  // match is used.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(err, match, std::regex("\\((\\d+) rows committed before it are kept")) ||
              std::regex_search(err, match, std::regex("(nothing) was committed")))
      << err;
  // Both patterns capture in group 1, either the number or the word nothing, so one lookup serves
  // both messages.
  const std::size_t committed = match[1] == "nothing" ? 0 : std::stoul(match[1]);
  // At least 1000, as that commit was seen before the stop; fewer than 40000, as the load was cut
  // short; and a multiple of 250, as only whole commits are kept.
  EXPECT_GE(committed, 1000u);
  EXPECT_LT(committed, 40000u);
  EXPECT_EQ(committed % 250, 0u);
  // Compares the number kvtool reported with the rows really in the table file, plus one line for
  // the header.
  EXPECT_EQ(Lines(InProcessDump()), committed + 1);
}

}  // namespace
}  // namespace tabulon::test
