// The real tabulon on a temporary home and free loopback ports, its
// clients the remote engine over TCP/IP (or the single-user channel): stop
// signals with clients and an open transaction, a transport that cannot
// start, kill -9 and restart rounds, single instance, manager messages on a
// secure server, bad usage. Every wait is bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "base/engine_manager.h"
#include "base/result_codes.h"
#include "server_runner.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::RemoteSession;
using test::ServerRun;
using test::TempDir;

// Port 0 lets the system pick a free port, which the tests then read from the server's output.
// Arguments a test adds come after these, and a later --tcp-port replaces the 0 given here.
const std::vector<std::string> kLoopback = {"--tcp",        "--listen", "127.0.0.1",         "--tcp-port", "0",
                                            "--udp-server-port", "0",  "--udp-client-port", "0"};

// The home folder lies inside the temporary folder, while captured output goes beside it in work.
// Server output therefore never shows up in a snapshot of home.
class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = work.file("home");
    fs::create_directories(home + "/STANDATA");
  }
  // The log is printed only for a failed test, and here because the temporary folder is removed
  // once the fixture is destroyed.
  void TearDown() override {
    if (HasFailure() && fs::exists(home + "/KVServer.log")) std::cerr << ReadText(home + "/KVServer.log");
  }

  // A start that fails is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The caller gets the object in either case.
  std::unique_ptr<ServerRun> Start(std::vector<std::string> extra = {}, ServerRun::Options options = {}) {
    std::vector<std::string> args = kLoopback;
    args.insert(args.end(), extra.begin(), extra.end());
    auto run = std::make_unique<ServerRun>(home, args, work.str(), options);
    EXPECT_TRUE(run->WaitUp()) << run->Out() << run->Err();
    return run;
  }

  // As in Start, a failed Connect is recorded but the session is still returned, so later calls on
  // it can fail as well.
  std::unique_ptr<RemoteSession> Client(const ServerRun& run, const std::string& user = "user",
                                        const std::string& password = "") {
    auto session = RemoteSession::Tcp(run.TcpPort());
    EXPECT_EQ(session->Connect(user, password), 0);
    return session;
  }

  int Kvtool(const std::vector<std::string>& args, std::string* out = nullptr) {
    const test::TkvCapturedRun run =
        test::RunCaptured(KVTOOL_PATH, args, work.file("kvtool.out"), work.file("kvtool.err"));
    if (out != nullptr) *out = run.out + run.err;
    return run.exitCode;
  }

  // The names in the home folder (the log left out: a running server may
  // flush it at any time).
  std::map<std::string, std::string> HomeSnapshot() const {
    // Regular files under 4096 bytes are compared by content. Larger files and folders map to an
    // empty string and are compared by name only, and subfolders are not entered.
    std::map<std::string, std::string> names;
    for (const auto& entry : fs::directory_iterator(home)) {
      const std::string name = entry.path().filename().string();
      if (name == "KVServer.log") continue;
      names[name] = entry.is_regular_file() && entry.file_size() < 4096 ? ReadText(entry.path().string()) : "";
    }
    return names;
  }

  bool Exists(const std::string& name) const { return fs::exists(home + "/" + name); }

  TempDir work;
  std::string home;
};

TEST_F(ServerProcessTest, SigtermWithClientsAndAnOpenTransactionKeepsTheCommittedRowsOnly) {
  auto server = Start();
  // TcpPort gives 0 when the output has no listening line, so this stops the test before clients
  // try a useless port.
  ASSERT_NE(server->TcpPort(), 0) << server->Out();
  EXPECT_TRUE(Exists("tabhost.ini"));
  EXPECT_FALSE(Exists("halted.ini"));
  const std::string status = ReadText(home + "/tabhost.ini");
  EXPECT_NE(status.find("NetName=127.0.0.1\r\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Local=0\r\n"), std::string::npos);
  EXPECT_NE(status.find("STANDATACOUNT=20\r\n"), std::string::npos);
  EXPECT_NE(status.find("DCount=2\r\n"), std::string::npos);

  auto writer = Client(*server);
  ASSERT_EQ(writer->OpenSongs("STANDATA"), 0);
  for (std::uint32_t id = 1; id <= 10; ++id) ASSERT_EQ(writer->InsertCommitted(id), 0) << id;
  auto open = Client(*server);
  ASSERT_EQ(open->OpenSongs("STANDATA"), 0);
  // This transaction is never ended by the client. Rows 100 to 104 are inserted in it and must be
  // gone after the restart, while rows 1 to 10 were each committed on their own.
  ASSERT_EQ(open->Engine().StartTransaction(open->Caller(), open->Database(), true), 0);
  for (std::uint32_t id = 100; id < 105; ++id) ASSERT_EQ(open->Insert(id), 0);

  server->Signal(SIGTERM);
  ASSERT_EQ(server->WaitExit(), 0) << server->Err();
  EXPECT_TRUE(Exists("halted.ini"));
  EXPECT_NE(server->Out().find("tabulon: stopped"), std::string::npos);
  // The clients hear their connections gone.
  std::set<std::uint32_t> ids;
  // The call must come back with the connection-gone code; a different error, or a success from
  // stale data, would fail here.
  EXPECT_EQ(writer->ReadIds(ids), TkvBaseTransport::kConnectionGoneResult);
  writer.reset();
  open.reset();

  EXPECT_FALSE(test::JournalLeft(home + "/STANDATA"));
  std::string checked;
  // The table is checked while no server has it open, and before the second start could repair
  // anything.
  EXPECT_EQ(Kvtool({"check", home + "/STANDATA/SONGS.KV2"}, &checked), 0) << checked;
  const std::string log = ReadText(home + "/KVServer.log");
  EXPECT_NE(log.find("SIGTERM received"), std::string::npos);

  auto again = Start();
  auto reader = Client(*again);
  ASSERT_EQ(reader->OpenSongs("STANDATA"), 0);
  ASSERT_EQ(reader->ReadIds(ids), 0);
  std::set<std::uint32_t> committed;
  for (std::uint32_t id = 1; id <= 10; ++id) committed.insert(id);
  // Comparing for equality covers both directions: no committed row is lost and none of 100 to 104
  // has survived.
  EXPECT_EQ(ids, committed);
  reader.reset();
  again->Signal(SIGTERM);
  EXPECT_EQ(again->WaitExit(), 0);
}

TEST_F(ServerProcessTest, SigintAndSighupTakeTheServerDownLikeSigterm) {
  // Both rounds use one home, so the second start also has to remove the "halted.ini" that the
  // first stop left behind.
  for (const int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    auto server = Start();
    auto client = Client(*server);
    ASSERT_EQ(client->OpenSongs("STANDATA"), 0);
    // The signal number serves as the row ID. SIGINT is 2 and SIGHUP is 1, so the second round
    // does not insert a duplicate into the table kept from the first.
    ASSERT_EQ(client->InsertCommitted(static_cast<std::uint32_t>(signal)), 0);
    EXPECT_FALSE(Exists("halted.ini"));
    server->Signal(signal);
    ASSERT_EQ(server->WaitExit(), 0) << server->Err();
    EXPECT_TRUE(Exists("halted.ini"));
    EXPECT_FALSE(test::JournalLeft(home + "/STANDATA"));
    EXPECT_NE(ReadText(home + "/KVServer.log").find(signal == SIGINT ? "SIGINT received" : "SIGHUP received"),
              std::string::npos);
  }
}

// A second stop signal, while the first takes the server down, is logged
// and ignored (blocked signals stay pending, so the server reads it before
// it ends).
TEST_F(ServerProcessTest, ASecondStopSignalIsLoggedAndIgnored) {
  auto server = Start();
  auto client = Client(*server);
  ASSERT_EQ(client->OpenSongs("STANDATA"), 0);
  server->Signal(SIGTERM);
  // A different signal is sent on purpose: a standard signal that is already pending is not queued
  // again, so two SIGTERMs could arrive as one.
  server->Signal(SIGHUP);
  ASSERT_EQ(server->WaitExit(), 0) << server->Err();
  EXPECT_TRUE(Exists("halted.ini"));
  const std::string log = ReadText(home + "/KVServer.log");
  // The signal's name is left out of both searches, because when two signals are pending the
  // server may read either one first.
  EXPECT_NE(log.find("received: the server goes down (system shut-down)."), std::string::npos) << log;
  EXPECT_NE(log.find("received while the server is going down; ignored."), std::string::npos) << log;
}

TEST_F(ServerProcessTest, UnderNohupSighupIsIgnored) {
  ServerRun::Options options;
  options.viaNohup = true;
  auto server = Start({}, options);
  // nohup sets SIGHUP to ignored and the program it runs inherits that, so the server must not
  // install its own handling over it.
  server->Signal(SIGHUP);
  // There is no event to wait for when nothing should happen; the half second gives a wrongly
  // handled signal time to take the server down.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(server->Running());
  auto client = Client(*server);
  ASSERT_EQ(client->OpenSongs("STANDATA"), 0);
  EXPECT_EQ(client->InsertCommitted(7), 0);
  client.reset();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(), 0);
}

// Holds a TCP port on 127.0.0.1 so a server cannot listen there.
class PortHolder {
 public:
  // The port in the zeroed address is 0, so the system chooses a free one, and getsockname reads
  // back which. The port stays occupied until the destructor closes the socket.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(ServerProcessTest, ATransportThatCannotStartLeavesTheOthersServing) {
  PortHolder taken;
  // Start still expects the server to report itself ready: one transport that fails must not end
  // the process.
  auto server = Start({"--tcp-port", std::to_string(taken.Port())});
  // No listening line was printed, hence 0.
  EXPECT_EQ(server->TcpPort(), 0);
  EXPECT_NE(server->Out().find("TCP/IP is not serving (Failed"), std::string::npos) << server->Out();

  // The single-user channel uses a local socket folder under home and needs no TCP port, so it
  // shows that the server really works and is not merely running.
  auto local = RemoteSession::SingleUser(home + "/run");
  ASSERT_EQ(local->Connect(), 0);
  ASSERT_EQ(local->OpenSongs("STANDATA"), 0);
  EXPECT_EQ(local->InsertCommitted(1), 0);
  std::set<std::uint32_t> ids;
  EXPECT_EQ(local->ReadIds(ids), 0);
  EXPECT_EQ(ids, std::set<std::uint32_t>{1});
  local.reset();
  EXPECT_FALSE(Exists("halted.ini"));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(), 0);
  // The log is complete once the server has ended.
  const std::string log = ReadText(home + "/KVServer.log");
  EXPECT_NE(log.find("Transport state failure: Could not start TCP/IP protocol."), std::string::npos) << log;
}

// Rounds of one-row transactions over TCP ended by kill -9 at a random
// moment: after each restart every commit that was answered is there.
TEST_F(ServerProcessTest, KillNineDuringCommitsThenRestartKeepsEveryAnsweredCommit) {
  constexpr int kRounds = 3;
  // A fixed seed gives the same delays on each run, although the commit that the kill hits still
  // depends on timing.
  std::mt19937 random(20261219);
  std::set<std::uint32_t> answered;
  // The counter runs on across the rounds so that no ID is used twice. A commit cut off by the
  // kill may or may not be in the table, and sending its ID again could collide with it.
  std::uint32_t next = 1;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto server = Start();
    auto client = Client(*server);
    ASSERT_EQ(client->OpenSongs("STANDATA"), 0);
    std::set<std::uint32_t> ids;
    ASSERT_EQ(client->ReadIds(ids), 0);
    // If commits 1 to 56 were answered and 57 was under way at the kill, 1 to 56 must be present.
    // Row 57 may be present or missing, since its client never heard the result; the next check
    // allows it because 57 is below next.
    for (std::uint32_t id : answered) EXPECT_TRUE(ids.count(id)) << "answered commit " << id << " is missing";
    for (std::uint32_t id : ids) EXPECT_LT(id, next);  // nothing that was never sent

    std::atomic<bool> killed{false};
    // The delay lies between 100 and 499 ms.
    const int delayMs = 100 + static_cast<int>(random() % 400);
    // Between here and the join there must be no ASSERT: returning with the thread still joinable
    // would end the whole test program. The thread also uses server by reference, and the main
    // thread leaves that object alone until the join.
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      server->Signal(SIGKILL);
      killed = true;
    });
    // The kill normally ends the loop well before this; the ten seconds only keep it from running
    // on if inserts never fail.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const std::uint32_t id = next++;
      if (client->InsertCommitted(id) != 0) {
        // The flag is set just after the signal is sent, so an insert can fail a moment before it
        // is visible. Such a failure goes on to the next ID, and the loop ends on a later one.
        if (killed) break;
        continue;
      }
      // An ID is recorded only after its commit returned 0, so the set holds nothing the server
      // did not confirm.
      answered.insert(id);
    }
    killer.join();
    // WaitExit reports death by a signal as 128 plus its number, here 128 + 9 = 137. An ordinary
    // exit would mean that the kill did not end the server.
    ASSERT_EQ(server->WaitExit(), 128 + SIGKILL);
    client.reset();
  }
  // Without a single answered commit the loops over this set would check nothing and the test
  // would pass emptily.
  ASSERT_FALSE(answered.empty());
  auto server = Start();
  auto client = Client(*server);
  ASSERT_EQ(client->OpenSongs("STANDATA"), 0);
  std::set<std::uint32_t> ids;
  ASSERT_EQ(client->ReadIds(ids), 0);
  for (std::uint32_t id : answered) EXPECT_TRUE(ids.count(id)) << "answered commit " << id << " is missing";
  client.reset();
  server->Signal(SIGTERM);
  ASSERT_EQ(server->WaitExit(), 0);
  std::string checked;
  EXPECT_EQ(Kvtool({"check", home + "/STANDATA/SONGS.KV2"}, &checked), 0) << checked;
}

TEST_F(ServerProcessTest, ASecondInstanceExitsOneAndTouchesNothing) {
  auto first = Start();
  const auto before = HomeSnapshot();
  ServerRun::Options options;
  // The tag names the output files, so the second process does not write into those of the first.
  options.tag = "second";
  ServerRun second(home, kLoopback, work.str(), options);
  ASSERT_EQ(second.WaitExit(), 1) << second.Err();
  EXPECT_NE(second.Err().find("another server (pid unknown) is running"), std::string::npos) << second.Err();
  // The refused process must fail before it changes the folder: a rewritten status file or a new
  // "halted.ini" would show up as a difference.
  EXPECT_EQ(HomeSnapshot(), before);
  EXPECT_TRUE(first->Running());
  first->Signal(SIGTERM);
  EXPECT_EQ(first->WaitExit(), 0);
}

TEST_F(ServerProcessTest, TwoStartedTogetherOneRunsTheOtherExitsOne) {
  // With no home folder at all, the two processes also compete to create it.
  fs::remove_all(home);
  ServerRun::Options a;
  a.tag = "a";
  ServerRun::Options b;
  b.tag = "b";
  ServerRun one(home, kLoopback, work.str(), a);
  ServerRun two(home, kLoopback, work.str(), b);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The loop ends as soon as either process has exited, which is the only way to learn which one
  // lost.
  while (one.Running() && two.Running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // If one has exited it is the loser and two the winner, otherwise the reverse. Should both still
  // run after 30 seconds, two is taken as the loser and the check of its exit code fails the test.
  ServerRun& loser = one.Running() ? two : one;
  ServerRun& winner = one.Running() ? one : two;
  ASSERT_EQ(loser.WaitExit(), 1) << loser.Err();
  ASSERT_TRUE(winner.WaitUp()) << winner.Err();
  EXPECT_TRUE(winner.Running());
  winner.Signal(SIGTERM);
  EXPECT_EQ(winner.WaitExit(), 0);
}

// A secure server (USELOGIN=1 in the script file, the administrator's
// password from the environment): the manager messages of an Admin client
// take the server down and up, and the status files follow; those of a
// client without the Admin right change nothing.
TEST_F(ServerProcessTest, ManagerMessagesFollowTheClientsRights) {
  const std::string password = "s3cret-admin";
  // Set in the test's own environment for the kvtool run below and removed once the server is up.
  // The server gets the password through its own options.
  ASSERT_EQ(setenv("TABULON_ADMIN_PASSWORD", password.c_str(), 1), 0);
  test::WriteText(work.file("secure.sc"), "[ServerEngine]\nUSELOGIN=1\n");
  {
    // A user without the Admin right, with a password of its own.
    const pid_t pid = test::SpawnCaptured("/bin/sh",
                                          {"-c", std::string("printf 'plain-pass\\n' | ") + KVTOOL_PATH + " --home " +
                                                     home + " user add PLAIN --rights r,i,u,d --password-stdin"},
                                          work.file("user.out"), work.file("user.err"));
    ASSERT_EQ(test::WaitForExit(pid), 0) << ReadText(work.file("user.err"));
  }
  ServerRun::Options options;
  options.environment = {"TABULON_ADMIN_PASSWORD=" + password};
  // A fixed port: the restart below binds it again (port 0 would give
  // another one).
  std::uint16_t port = 0;
  {
    PortHolder probe;
    // The holder is closed at the end of this block, which frees the port for the server. The
    // check after Start confirms that the server got exactly this one.
    port = probe.Port();
  }
  auto server = Start({"--tcp-port", std::to_string(port), work.file("secure.sc")}, options);
  ASSERT_EQ(server->TcpPort(), port);
  unsetenv("TABULON_ADMIN_PASSWORD");

  auto plain = Client(*server, "PLAIN", "plain-pass");
  // Kept now because the log line about the refusal names this client, and the session is gone by
  // the time the log is read.
  const std::uint32_t plainId = plain->ClientId();
  auto admin = Client(*server, "ADMIN", password);
  EXPECT_NE(RemoteSession::Tcp(server->TcpPort())->Connect("ADMIN", "wrong"), 0);
  // A result of 0 says only that the message was delivered. The refused stop below returns 0 too,
  // so its effect has to be observed separately.
  const auto post = [](RemoteSession& session, std::uint32_t message) {
    return session.Transport().Post(session.ClientId(), message, {}, 5000);
  };
  const auto waitFor = [&](bool halted) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Exists("halted.ini") != halted && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Exists("halted.ini") == halted;
  };

  // Stop from a client without the Admin right: refused and logged.
  ASSERT_EQ(post(*plain, kMsgEngineManagerStop), 0);
  // A refusal changes nothing that could be polled for, so a fixed pause gives a wrongly accepted
  // stop time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(Exists("halted.ini"));
  ASSERT_EQ(plain->OpenSongs("STANDATA"), 0);
  EXPECT_EQ(plain->InsertCommitted(1), 0);

  // Restart from the administrator: down and up again; the connections go
  // with the transports, the status file is written anew.
  fs::remove(home + "/tabhost.ini");
  ASSERT_EQ(post(*admin, kMsgEngineManagerRestart), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Exists("tabhost.ini") && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Exists("tabhost.ini"));
  EXPECT_FALSE(Exists("halted.ini"));
  std::set<std::uint32_t> ids;
  // The plain client asked for nothing, yet its connection ended as well, since the restart takes
  // down the transports for everyone.
  EXPECT_EQ(plain->ReadIds(ids), TkvBaseTransport::kConnectionGoneResult);

  // Stop from the administrator: the engines stop (their clients with
  // them) and "halted.ini" appears; the process keeps running.
  admin = Client(*server, "ADMIN", password);
  ASSERT_EQ(post(*admin, kMsgEngineManagerStop), 0);
  ASSERT_TRUE(waitFor(true));
  EXPECT_TRUE(server->Running());
  plain.reset();
  admin.reset();
  // With the engines already stopped, SIGTERM must still end the process with exit code 0.
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(), 0);
  EXPECT_TRUE(Exists("halted.ini"));
  const std::string log = ReadText(home + "/KVServer.log");
  EXPECT_NE(log.find("Engine manager message a03 from client " + std::to_string(plainId) +
                     " refused: the client has no Admin right"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Engine manager message a00 from a client."), std::string::npos) << log;
  // Neither the logins nor the manager messages may leave the administrator's password in the log.
  EXPECT_EQ(log.find(password), std::string::npos);
}

// The fixture is not used here, because it would create the home folder whose absence is checked.
TEST(ServerUsageTest, BadUsageExitsTwoAndCreatesNothing) {
  TempDir work;
  const std::string home = work.file("home");
  const std::string longHome = work.str() + "/" + std::string(220, 'h');
  struct Case {
    std::vector<std::string> args;
    std::string errorPart;
  };
  // Some cases sit just past a limit: 256 characters against 255, port 99999 against the highest
  // possible 65535. In the last one each folder name is short enough by itself, so the length of
  // the whole path must be what is refused.
  const std::vector<Case> cases = {
      {{"--home", home, "--set", "net.nothing=1"}, "names no setting"},
      {{"--home", home, "--set", "net.tcp_port"}, "section.key=value"},
      {{"--home", home, "--set", "net.tcp_port=99999"}, "tcp_port"},
      {{"--home", home, "--set", "journal.recovery_policy=maybe"}, "recovery_policy"},
      {{"--home", home, std::string(256, 's')}, "longer than 255"},
      {{"--home", home, "--tcp-port", "-1"}, "tcp-port"},
      {{"--home", longHome}, "characters long"},
      {{"--home", home + "/" + std::string(200, 'x') + "/" + std::string(40, 'y')}, "characters long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorPart);
    const test::TkvCapturedRun run = test::RunCaptured(TABULON_PATH, c.args, work.file("out"), work.file("err"));
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find(c.errorPart), std::string::npos) << run.err;
    // Checked after each case, so a folder left behind is reported with the case that made it.
    EXPECT_FALSE(fs::exists(home));
    EXPECT_FALSE(fs::exists(longHome));
  }
  // A path that exists but is a regular file passes the length checks and must be refused for its
  // kind.
  test::WriteText(work.file("plain-file"), "x");
  const test::TkvCapturedRun notFolder =
      test::RunCaptured(TABULON_PATH, {"--home", work.file("plain-file")}, work.file("out"), work.file("err"));
  EXPECT_EQ(notFolder.exitCode, 2);
  EXPECT_NE(notFolder.err.find("is not a folder"), std::string::npos) << notFolder.err;
}

}  // namespace
}  // namespace tabulon
