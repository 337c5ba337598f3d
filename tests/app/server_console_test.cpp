// The console in-process on a temporary home, with the memory it sees
// injected and its posted messages collected: what activation forces and
// keeps, the gates of remote start and stop, the busy queue, and manager
// messages during a take-down.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/engine_manager.h"
#include "app/server_console.h"
#include "base/ini_file.h"
#include "engine/build_settings.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMb = 1024 * 1024;

// Each test builds its console through MakeConsole rather than in SetUp, so it can change the
// configuration first and see what activation does to it. The manager is real, with every port 0
// and the address on loopback.
class ServerConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is made canonical because alias paths are later compared with home as plain text; a
    // symbolic link in the temporary path could give two spellings of one folder.
    home = fs::canonical(work.path()).string();
    TkvEngineManagerOptions options;
    const TkvBuildSettings settings = ReadBuildSettings(TkvIniFile{}, home);
    options.home = home;
    options.engine = ServerEngineOptionsFor(settings, TkvInitialPassword{});
    options.net.tcpPort = 0;
    options.net.udpServerPort = 0;
    options.net.udpClientPort = 0;
    options.net.bindAddress = "127.0.0.1";
    // The manager gets only a pointer to the queue. The queue is a member declared before the
    // manager, so it is destroyed after it.
    options.mainQueue = &queue;
    manager = std::make_unique<TKVEngineManager>(std::move(options));
    TkvServerEngine& engine = manager->ServerEngine();
    engine.Configuration().SetConfigDir(home);
    engine.Configuration().Load("", engine.Name());
  }
  void TearDown() override {
    // The console was built on a reference to the manager, so it has to go first.
    console.reset();
    manager.reset();
  }

  // Calling this again destroys the earlier console, and references returned before then dangle.
  // The default is 1536 MB, the same amount the activation test passes by hand.
  TkvServerConsole& MakeConsole(std::uint64_t memory = 1536 * kMb) {
    TkvConsoleOptions options;
    options.home = home;
    options.physicalMemory = [memory] { return memory; };
    options.setPriority = [this](std::int32_t priority) { priorities.push_back(priority); };
    // Posted messages are only recorded, never run. A test that wants one carried out has to
    // Dispatch it itself, which is why the console is still Down right after Activate.
    options.post = [this](const os::TkvPostedItem& item) { posted.push_back(item.message); };
    options.quit = [this] { ++quits; };
    console = std::make_unique<TkvServerConsole>(*manager, options);
    return *console;
  }
  TkvGeneralSettings General() const { return manager->ServerEngine().Configuration().General(); }
  bool Exists(const std::string& name) const { return fs::exists(home + "/" + name); }

  test::TempDir work;
  std::string home;
  TkvMainThreadQueue queue;
  std::unique_ptr<TKVEngineManager> manager;
  std::unique_ptr<TkvServerConsole> console;
  std::vector<std::uint32_t> posted;
  std::vector<std::int32_t> priorities;
  int quits = 0;
};

TEST_F(ServerConsoleTest, ActivationForcesItsSettingsKeepsTheRestAndRegistersTheAliases) {
  TkvServerConfiguration& configuration = manager->ServerEngine().Configuration();
  // These values are chosen to differ from what activation forces (name, debug log, priority) or
  // to be recognisable when kept (port 4000, AutoMini). An interface index of 99 stands for one
  // beyond the list.
  configuration.ChangeGeneral([](TkvGeneralSettings& general) {
    general.ServerName = "OTHER";
    general.UseTCPIP = true;
    general.TCPPort = 4000;
    general.AutoMini = true;
    general.DebugLog = true;
    general.Priority = 2;
    general.TCPInterface = 99;
  });
  // An alias made by hand shows below that activation replaces the list instead of adding to it.
  configuration.Aliases().Add({"HANDMADE", home, false});
  TkvServerConsole& c = MakeConsole(1536 * kMb);
  ASSERT_TRUE(c.Activate());

  const TkvGeneralSettings general = General();
  EXPECT_EQ(general.ServerName, "TABULON");
  EXPECT_EQ(general.MaxRAM, 1024u);
  // The engine is asked as well as the configuration: the limit must take effect in the engine,
  // not just be stored. With 1536 MB of memory both must say 1024.
  EXPECT_EQ(manager->ServerEngine().MaxRAM(), 1024u);
  EXPECT_FALSE(general.DebugLog);
  EXPECT_EQ(general.Priority, 0);
  EXPECT_EQ(general.KARetries, 30);
  EXPECT_TRUE(general.UseTCPIP);  // kept
  EXPECT_EQ(general.TCPPort, 4000);
  EXPECT_TRUE(general.AutoMini);
  EXPECT_LE(general.TCPInterface, 0);  // clamped into the interface list
  // Comparing the whole vector also proves that the priority was applied exactly once.
  EXPECT_EQ(priorities, std::vector<std::int32_t>{0});
  // AutoUp is forced on: the start is posted, then the minimise.
  EXPECT_EQ(posted, (std::vector<std::uint32_t>{kMsgBringUp, kMsgMinimize}));
  EXPECT_EQ(c.RunState(), TkvConsoleRunState::Down);
  EXPECT_TRUE(Exists("halted.ini"));
  EXPECT_EQ(c.ServerName(), "TABULON");

  // The alias list is replaced by the station aliases, in order.
  const std::vector<TkvAliasItem> aliases = configuration.Aliases().Items();
  // 1 + 24 + 96 = 121 entries, the same count the second configuration must read back at the end.
  ASSERT_EQ(aliases.size(), 1u + 24u + 16u * 6u);
  EXPECT_EQ(aliases[0].name, "TABULON");
  EXPECT_EQ(aliases[0].path, home);
  EXPECT_EQ(aliases[1].name, "STANDATA");
  EXPECT_EQ(aliases[1].path, home + "/STANDATA");
  EXPECT_TRUE(aliases[1].checkDisk);
  EXPECT_EQ(aliases[7].name, "ROTADATA2");
  EXPECT_EQ(aliases.back().name, "JOURDATA20");
  EXPECT_FALSE(configuration.Aliases().Find("HANDMADE"));
  EXPECT_FALSE(General().UseEncrypt);
  for (std::int32_t count : c.StationCounts().kinds) EXPECT_EQ(count, 20);

  // What was forced was saved: a second configuration reads it back.
  TkvEngineManagerOptions options;
  options.home = home;
  options.engine = ServerEngineOptionsFor(ReadBuildSettings(TkvIniFile{}, home), TkvInitialPassword{});
  // From here on the references c and configuration dangle. The first manager is gone before the
  // second loads from the folder, so the values below can come only from what was saved on disk.
  console.reset();
  manager.reset();
  TKVEngineManager again(std::move(options));
  again.ServerEngine().Configuration().SetConfigDir(home);
  again.ServerEngine().Configuration().Load("", "ServerEngine");
  EXPECT_EQ(again.ServerEngine().Configuration().General().MaxRAM, 1024u);
  EXPECT_EQ(again.ServerEngine().Configuration().General().ServerName, "TABULON");
  EXPECT_EQ(again.ServerEngine().Configuration().Aliases().Count(), 121u);
}

TEST_F(ServerConsoleTest, RemoteStartAndStopNeedTheirParametersAndNoModalWindow) {
  TkvServerConsole& c = MakeConsole();
  ASSERT_TRUE(c.Activate());
  ASSERT_EQ(c.RunState(), TkvConsoleRunState::Down);

  c.SetModalOpen(true);
  // Both parameters are right here, so the open modal window alone blocks the start. The message
  // is dropped and not kept for later: the console is still Down after the window has closed.
  c.Dispatch({kMsgRemoteStart, kMsgRemoteStart, kMsgRemoteStart});
  EXPECT_EQ(c.RunState(), TkvConsoleRunState::Down);
  c.SetModalOpen(false);
  // Each of these two messages has one correct parameter and one wrong one, so a check that looked
  // at only one of them would be caught.
  c.Dispatch({kMsgRemoteStart, 0, kMsgRemoteStart});
  c.Dispatch({kMsgRemoteStart, kMsgRemoteStart, 1});
  EXPECT_EQ(c.RunState(), TkvConsoleRunState::Down);
  c.Dispatch({kMsgRemoteStart, kMsgRemoteStart, kMsgRemoteStart});
  ASSERT_EQ(c.RunState(), TkvConsoleRunState::Up);
  EXPECT_EQ(manager->ServerEngine().State(), TkvComponentState::Started);
  EXPECT_FALSE(Exists("halted.ini"));
  const std::string status = test::ReadText(home + "/tabhost.ini");
  EXPECT_NE(status.find("NetName=\r\nLocal=1\r\n"), std::string::npos) << status;  // only local

  c.SetModalOpen(true);
  c.Dispatch({kMsgRemoteStop, kMsgRemoteStop, kMsgRemoteStop});
  EXPECT_EQ(c.RunState(), TkvConsoleRunState::Up);
  c.SetModalOpen(false);
  // The first parameter is the right one and the second carries the start number: a stop must
  // repeat its own number twice.
  c.Dispatch({kMsgRemoteStop, kMsgRemoteStart, kMsgRemoteStop});
  EXPECT_EQ(c.RunState(), TkvConsoleRunState::Up);
  c.Dispatch({kMsgRemoteStop, kMsgRemoteStop, kMsgRemoteStop});
  EXPECT_EQ(c.RunState(), TkvConsoleRunState::Down);
  // A remote stop leaves the engine Inactive, while the manager's stop message in the last test
  // leaves it Stopped. The console reports Down for both.
  EXPECT_EQ(manager->ServerEngine().State(), TkvComponentState::Inactive);
  EXPECT_TRUE(Exists("halted.ini"));

  // A start request while up does not restart: the status file is rewritten.
  c.Dispatch({kMsgBringUp, 0, 0});
  ASSERT_EQ(c.RunState(), TkvConsoleRunState::Up);
  // Removing the file first makes its return the proof that the second request wrote it again.
  fs::remove(home + "/tabhost.ini");
  c.Dispatch({kMsgBringUp, 0, 0});
  EXPECT_EQ(c.RunState(), TkvConsoleRunState::Up);
  EXPECT_TRUE(Exists("tabhost.ini"));
}

// A message dispatched while a start walks waits in the busy queue and runs
// after it: here a remote stop sent when the server reports Starting.
TEST_F(ServerConsoleTest, MessagesWhileBusyWaitForTheRunningAction) {
  TkvServerConsole& c = MakeConsole();
  ASSERT_TRUE(c.Activate());
  std::vector<TkvConsoleRunState> seen;
  std::size_t queuedWhileStarting = 0;
  // The notice is called from inside the outer Dispatch, so the Dispatch within it is a nested
  // call made while the start is still under way.
  c.SetRunStateNotice([&](TkvConsoleRunState state) {
    seen.push_back(state);
    if (state == TkvConsoleRunState::Starting) {
      c.Dispatch({kMsgRemoteStop, kMsgRemoteStop, kMsgRemoteStop});
      queuedWhileStarting = c.BusyQueueLength();
      // Still Starting after the nested call returned: the stop was queued, not run in the middle
      // of the start.
      EXPECT_EQ(c.RunState(), TkvConsoleRunState::Starting);
    }
  });
  c.Dispatch({kMsgBringUp, 0, 0});
  EXPECT_EQ(queuedWhileStarting, 1u);
  EXPECT_EQ(c.BusyQueueLength(), 0u);
  // The start reaches Up before the queued stop takes effect, and both are finished by the time
  // the outer Dispatch returns.
  EXPECT_EQ(seen, (std::vector<TkvConsoleRunState>{TkvConsoleRunState::Starting, TkvConsoleRunState::Up,
                                                    TkvConsoleRunState::Down}));
  EXPECT_EQ(c.RunState(), TkvConsoleRunState::Down);
  EXPECT_TRUE(Exists("halted.ini"));
}

TEST_F(ServerConsoleTest, ManagerMessagesFollowTheConsoleAndAreDroppedDuringTheShutDown) {
  TkvServerConsole& c = MakeConsole();
  ASSERT_TRUE(c.Activate());
  std::string why;
  // MayTakeCommand asks whether a command would be accepted and ProcessCommand carries it out.
  // Neither goes through Dispatch, yet the console's run state has to follow.
  EXPECT_TRUE(manager->MayTakeCommand(kMsgEngineManagerStartup, why));
  EXPECT_TRUE(manager->ProcessCommand(kMsgEngineManagerStartup));
  EXPECT_EQ(c.RunState(), TkvConsoleRunState::Up);
  EXPECT_TRUE(manager->ProcessCommand(kMsgEngineManagerStop));
  EXPECT_EQ(c.RunState(), TkvConsoleRunState::Down);
  EXPECT_EQ(manager->ServerEngine().State(), TkvComponentState::Stopped);
  EXPECT_TRUE(Exists("halted.ini"));
  EXPECT_TRUE(manager->ProcessCommand(kMsgEngineManagerRestart));
  EXPECT_EQ(c.RunState(), TkvConsoleRunState::Up);
  EXPECT_FALSE(Exists("halted.ini"));
  // False means the number is not a manager command at all; a known command gives true even when
  // it is dropped, as seen further down.
  EXPECT_FALSE(manager->ProcessCommand(0x0A04));

  c.Dispatch({kMsgTerminate, 0, 0});  // parameters do not match
  EXPECT_EQ(c.RunState(), TkvConsoleRunState::Up);
  // The accepted form has 0 first and the message's own number second, unlike the remote messages,
  // which need it in both.
  c.Dispatch({kMsgTerminate, 0, kMsgTerminate});
  EXPECT_EQ(c.RunState(), TkvConsoleRunState::Down);
  EXPECT_EQ(quits, 1);
  // After the termination the refusal stays in force, with its reason in why.
  EXPECT_FALSE(manager->MayTakeCommand(kMsgEngineManagerStartup, why));
  EXPECT_EQ(why, "the server is being taken down");
  EXPECT_TRUE(manager->ProcessCommand(kMsgEngineManagerStartup));  // handled: dropped
  EXPECT_EQ(c.RunState(), TkvConsoleRunState::Down);
  // A system shut-down after the termination must not call quit a second time, so the count stays
  // at 1.
  c.SystemShutdown();
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace tabulon
