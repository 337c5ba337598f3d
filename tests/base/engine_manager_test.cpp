/*
 * Tests the engine manager, which owns components and walks its server and plugin engines up and
 * down as a group, and which links command handlers it does not own. Fake engines write their
 * state changes, releases and destruction into one shared Trace, so a test can compare the order
 * across engines and not just the final states. ManagerFixture supplies a manager with five
 * components, and the tests usually clear the trace after Startup to see only the operation in
 * question. The handler tests use managers of their own and check the back reference a handler is
 * given.
 */
#include "base/engine_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/state_component.h"

namespace tabulon {
namespace {

using S = TkvComponentState;
using ::testing::ElementsAre;

struct Trace {
  std::vector<std::string> events;
};

class FakeServerEngine : public TkvStateComponent, public TkvManagedServerEngine {
 public:
  FakeServerEngine(std::string name, Trace& trace) : name_(std::move(name)), trace_(trace) {
    SetOnStateChange([this](TkvStateComponent& sender) {
      trace_.events.push_back(name_ + ":" + std::string(ComponentStateText(sender.State())));
    });
  }
  // Destroy() is called here because the walk down reaches EnterInactive and the state callback,
  // which need this class's overrides, name_ and trace_. In a base destructor these would already
  // be gone.
  ~FakeServerEngine() override {
    Destroy();
    trace_.events.push_back(name_ + " freed");
  }
  void SetScriptFile(const std::string& path) override { scriptFile = path; }
  void EnterInactive() override {
    if (failShutdown) throw std::runtime_error(name_ + " will not stop");
  }
  std::string scriptFile;
  bool failShutdown = false;

 private:
  std::string name_;
  Trace& trace_;
};

class FakePluginEngine : public TkvStateComponent, public TkvManagedPluginEngine {
 public:
  FakePluginEngine(Trace& trace) : trace_(trace) {
    SetOnStateChange([this](TkvStateComponent& sender) {
      trace_.events.push_back("plugin:" + std::string(ComponentStateText(sender.State())));
    });
  }
  ~FakePluginEngine() override { Destroy(); }
  void ReleaseAllClientWork() override {
    // Recorded before the throw, so that a release that fails still shows in the trace.
    trace_.events.push_back("plugin released");
    if (releaseRaises) throw std::runtime_error("busy");
  }
  bool releaseRaises = false;

 private:
  Trace& trace_;
};

class FakeHandler : public TkvEngineManagerClient {
 public:
  FakeHandler(std::string name, Trace* trace = nullptr) : name_(std::move(name)), trace_(trace) {}
  // The manager passes itself when the handler is added and null when it is removed or the manager
  // is destroyed.
  void SetEngineManagerLink(TkvBaseEngineManager* manager) override {
    link = manager;
    if (trace_ && !manager) trace_->events.push_back(name_ + " unlinked");
  }
  TkvBaseEngineManager* link = nullptr;

 private:
  std::string name_;
  Trace* trace_;
};

// The two server engines stand first and last, with the transport, the other component and the
// plugin between them, so a walk in component order differs from one that takes the kinds in turn.
// The plain pointers refer to objects the manager owns and dangle once it is reset.
struct ManagerFixture : ::testing::Test {
  ManagerFixture() {
    manager = std::make_unique<TkvBaseEngineManager>();
    first = &manager->AddComponent(std::make_unique<FakeServerEngine>("first", trace),
                                   TkvOwnedKind::ServerEngine);
    transport = &manager->AddComponent(std::make_unique<TkvStateComponent>(), TkvOwnedKind::Transport);
    other = &manager->AddComponent(std::make_unique<TkvStateComponent>(), TkvOwnedKind::Other);
    plugin = &manager->AddComponent(std::make_unique<FakePluginEngine>(trace), TkvOwnedKind::PluginEngine);
    second = &manager->AddComponent(std::make_unique<FakeServerEngine>("second", trace),
                                    TkvOwnedKind::ServerEngine);
  }
  // Must be declared before manager: members are destroyed in reverse order, and the engines still
  // write to the trace while the manager frees them.
  Trace trace;
  std::unique_ptr<TkvBaseEngineManager> manager;
  FakeServerEngine* first;
  TkvStateComponent* transport;
  TkvStateComponent* other;
  FakePluginEngine* plugin;
  FakeServerEngine* second;
};

TEST_F(ManagerFixture, ListsTheServerEnginesInComponentOrder) {
  EXPECT_THAT(manager->ListServerEngines(), ElementsAre(first, second));
  EXPECT_EQ(manager->ComponentCount(), 5u);
}

// The plugin comes up before "second" because it was added earlier; its kind gives it no special
// place in a startup.
TEST_F(ManagerFixture, StartupWalksEveryEngineInComponentOrder) {
  manager->Startup();
  EXPECT_THAT(trace.events,
              ElementsAre("first:Initializing", "first:Starting", "first:Started", "plugin:Initializing",
                          "plugin:Starting", "plugin:Started", "second:Initializing", "second:Starting",
                          "second:Started"));
  EXPECT_EQ(transport->State(), S::Inactive);  // transports follow their handler, not the manager
  EXPECT_EQ(other->State(), S::Inactive);
}

TEST_F(ManagerFixture, ShutdownReleasesThePluginFirstAndSkipsRestingEngines) {
  manager->Startup();
  second->Stop();
  trace.events.clear();
  // An error from releasing client work must not keep the engines from being shut down.
  plugin->releaseRaises = true;
  manager->Shutdown();
  // A Stopped engine is left alone rather than walked through Initializing.
  EXPECT_THAT(trace.events, ElementsAre("plugin released", "first:Shutting down", "first:Inactive",
                                        "plugin:Shutting down", "plugin:Inactive"));
  EXPECT_EQ(second->State(), S::Stopped);
  trace.events.clear();
  // The second call finds no engine to walk down but still asks the plugin to release its work.
  manager->Shutdown();
  EXPECT_THAT(trace.events, ElementsAre("plugin released"));
}

TEST_F(ManagerFixture, StopAndRestart) {
  manager->Startup();
  trace.events.clear();
  plugin->releaseRaises = true;
  manager->Stop();
  EXPECT_EQ(trace.events.front(), "plugin released");
  EXPECT_EQ(first->State(), S::Stopped);
  EXPECT_EQ(plugin->State(), S::Stopped);
  EXPECT_EQ(second->State(), S::Stopped);

  // Restart from Stopped: Shutdown leaves them, Startup walks them up again.
  trace.events.clear();
  // releaseRaises is still set, so a restart must get past the failed release too. No "Shutting
  // down" appears, because the engines were already at rest.
  manager->Restart();
  EXPECT_THAT(trace.events,
              ElementsAre("plugin released", "first:Initializing", "first:Starting", "first:Started",
                          "plugin:Initializing", "plugin:Starting", "plugin:Started",
                          "second:Initializing", "second:Starting", "second:Started"));
}

// Unlike a failed release, an engine's own error reaches the caller. The walk ends at "first", so
// "second" is not reached and stays Started.
TEST_F(ManagerFixture, AFailingEngineEndsTheOperationWithItsError) {
  manager->Startup();
  first->failShutdown = true;
  EXPECT_THROW(manager->Shutdown(), std::runtime_error);
  EXPECT_EQ(first->State(), S::Started);
  EXPECT_EQ(second->State(), S::Started);
}

// The neighbours 0x09FF and 0x0A04 check both ends of the range, and 0x1A00 shows that the whole
// number counts, not just its low bits.
TEST_F(ManagerFixture, ProcessCommandHandlesOnlyTheFourManagerMessages) {
  const struct {
    std::uint32_t message;
    bool handled;
    S after;  // of the engines, starting from Started
  } cases[] = {
      {0x0A00, true, S::Started},   {0x0A01, true, S::Inactive}, {0x0A02, true, S::Started},
      {0x0A03, true, S::Stopped},   {0x09FF, false, S::Started}, {0x0A04, false, S::Started},
      {0x0000, false, S::Started},  {0x1A00, false, S::Started},
  };
  for (const auto& c : cases) {
    // Brings the engines back to Started after a round that left them Inactive or Stopped, so the
    // cases do not depend on their order.
    manager->Startup();
    trace.events.clear();
    EXPECT_EQ(manager->ProcessCommand(c.message), c.handled) << std::hex << c.message;
    EXPECT_EQ(first->State(), c.after) << std::hex << c.message;
    EXPECT_EQ(plugin->State(), c.after) << std::hex << c.message;
    // 0x0A00 and 0x0A02 both end in Started, so the final state cannot tell a restart from a
    // startup; the trace can. Entry 0 is "plugin released", which puts the first engine's way down
    // at entry 1.
    if (c.message == 0x0A00) {
      ASSERT_GE(trace.events.size(), 2u);
      EXPECT_EQ(trace.events[1], "first:Shutting down");  // restart really went down
    }
    if (!c.handled) {
      EXPECT_TRUE(trace.events.empty());
    }
  }
}

TEST_F(ManagerFixture, LoggingIsSetOnEveryLoggableComponentButTransports) {
  manager->SetLogging(true);
  EXPECT_TRUE(first->EventLogEnabled());
  EXPECT_TRUE(second->EventLogEnabled());
  EXPECT_TRUE(plugin->EventLogEnabled());
  EXPECT_TRUE(other->EventLogEnabled());
  EXPECT_FALSE(transport->EventLogEnabled());
  manager->SetLogging(false);
  EXPECT_FALSE(first->EventLogEnabled());
  EXPECT_FALSE(other->EventLogEnabled());
}

// A longer path is cut without an error: of 300 characters the engine receives the first 255.
TEST_F(ManagerFixture, ScriptFileGoesToEveryServerEngineCutTo255Characters) {
  manager->SetScriptFile("/srv/tabulon/setup.sql");
  EXPECT_EQ(first->scriptFile, "/srv/tabulon/setup.sql");
  EXPECT_EQ(second->scriptFile, "/srv/tabulon/setup.sql");
  const std::string longPath(300, 'p');
  manager->SetScriptFile(longPath);
  EXPECT_EQ(first->scriptFile, std::string(255, 'p'));
}

TEST_F(ManagerFixture, DestructionWalksOwnedEnginesDownAndFreesThemLastFirst) {
  manager->Startup();
  trace.events.clear();
  // The order is the reverse of the component order, and each server engine is down before it is
  // freed. No "plugin released" is expected: destruction, unlike Shutdown, does not ask for client
  // work to be released. The transport and the other component record nothing.
  manager.reset();
  EXPECT_THAT(trace.events,
              ElementsAre("second:Shutting down", "second:Inactive", "second freed", "plugin:Shutting down",
                          "plugin:Inactive", "first:Shutting down", "first:Inactive", "first freed"));
}

// A plain TkvStateComponent implements neither managed interface. The check has to come before the
// component is stored, so a refused one leaves the count at 0.
TEST(EngineManagerTest, RefusesEnginesWithoutTheManagedInterface) {
  TkvBaseEngineManager manager;
  EXPECT_THROW(manager.AddComponent(std::make_unique<TkvStateComponent>(), TkvOwnedKind::ServerEngine),
               EkvException);
  EXPECT_THROW(manager.AddComponent(std::make_unique<TkvStateComponent>(), TkvOwnedKind::PluginEngine),
               EkvException);
  EXPECT_EQ(manager.ComponentCount(), 0u);
}

TEST(EngineManagerHandlers, AddingAndRemovingSetsAndClearsTheBackReference) {
  FakeHandler a("a");
  FakeHandler b("b");
  TkvBaseEngineManager manager;
  manager.AddCommandHandler(a);
  manager.AddCommandHandler(b);
  // Adding a handler again neither duplicates it nor moves it to the end: "a" stays before "b".
  manager.AddCommandHandler(a);  // kept once
  EXPECT_EQ(a.link, &manager);
  EXPECT_EQ(b.link, &manager);
  EXPECT_THAT(manager.CommandHandlers(), ElementsAre(&a, &b));
  manager.RemoveCommandHandler(a);
  EXPECT_EQ(a.link, nullptr);
  EXPECT_THAT(manager.CommandHandlers(), ElementsAre(&b));
  manager.RemoveCommandHandler(a);  // unknown: nothing happens
  EXPECT_EQ(b.link, &manager);
}

// Handlers outlive the manager here, so without the unlinking they would be left holding a pointer
// to a destroyed object.
TEST(EngineManagerHandlers, ADestroyedManagerUnlinksItsHandlersLastFirst) {
  Trace trace;
  FakeHandler a("a", &trace);
  FakeHandler b("b", &trace);
  FakeHandler c("c", &trace);
  {
    TkvBaseEngineManager manager;
    manager.AddCommandHandler(a);
    manager.AddCommandHandler(b);
    manager.AddCommandHandler(c);
  }
  EXPECT_THAT(trace.events, ElementsAre("c unlinked", "b unlinked", "a unlinked"));
  EXPECT_EQ(a.link, nullptr);
  EXPECT_EQ(c.link, nullptr);
}

TEST(EngineManagerHandlers, TheHandlerListIsSafeToChangeFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::unique_ptr<FakeHandler>> handlers;
  TkvBaseEngineManager manager;
  for (int i = 0; i < kThreads; ++i) handlers.push_back(std::make_unique<FakeHandler>("h"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The handler pointer is taken by value when the thread is made; capturing i by reference
    // would race with the loop that advances it.
    threads.emplace_back([&manager, handler = handlers[i].get()] {
      for (int round = 0; round < kRounds; ++round) {
        manager.AddCommandHandler(*handler);
        (void)manager.CommandHandlers();
        manager.RemoveCommandHandler(*handler);
      }
      // One last add after the balanced rounds leaves each handler in the list exactly once, so a
      // lost or doubled entry shows in the final size.
      manager.AddCommandHandler(*handler);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(manager.CommandHandlers().size(), static_cast<std::size_t>(kThreads));
  for (const auto& handler : handlers) EXPECT_EQ(handler->link, &manager);
}

}  // namespace
}  // namespace tabulon
