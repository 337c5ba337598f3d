/*
 * Exercises a state machine with nine states, where a request for a target is carried out as a
 * walk of single steps. A step may move followers first, then runs an entry action and fires a
 * change event; if an exception gets out of a step, the component goes back to the state the walk
 * began in. A table gives the expected walk for every pair of states, and small subclasses with
 * hooks check the order of work, failure handling and shutdown. Subclasses with entry actions call
 * Destroy() in their destructor, while their overrides and members still exist.
 */
#include "base/state_component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/event_log.h"
#include "base/exceptions.h"
#include "os/clock.h"

namespace tabulon {
namespace {

using S = TkvComponentState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A log that keeps its raw texts in memory.
class CaptureLog : public TkvBaseLog {
 public:
  // The log is switched on from the start, so tests vary only the component's own logging switch.
  CaptureLog() : TkvBaseLog(Clock()) { SetEnabled(true); }
  void WriteBlock(std::string_view, std::span<const std::byte>) override {}
  void WriteRaw(std::string_view text) override { texts.emplace_back(text); }
  void Flush() override {}
  std::vector<std::string> texts;

 private:
  // The base constructor needs a clock before any member of this class exists, so the clock is a
  // function-local static. All CaptureLog objects share it, and it outlives each log created in a
  // test.
  static os::TkvManualClock& Clock() {
    static os::TkvManualClock clock(1000, 45000.5);
    return clock;
  }
};

// Records every step it takes and every entry action it runs, with the
// state byte as the action saw it.
class Recorder : public TkvStateComponent {
 public:
  Recorder() {
    SetOnStateChange([this](TkvStateComponent& sender) {
      EXPECT_EQ(&sender, this);
      fired.push_back(sender.State());
    });
  }
  // Runs the last walk while Action() and the vectors are still alive; once this destructor ends,
  // virtual calls resolve to the base class.
  ~Recorder() override { Destroy(); }

  void EnterInitializing() override { Action("Initializing"); }
  void EnterShuttingDown() override { Action("ShuttingDown"); }
  void EnterInactive() override { Action("Inactive"); }
  void EnterStarting() override { Action("Starting"); }

  // Walks there from Inactive and forgets what that walk recorded.
  void Reach(S state) {
    SetState(state);
    // A fatal assertion returns from Reach() only; the calling test carries on.
    ASSERT_EQ(State(), state);
    // seenInAction keeps its entries, so a test that reads it must allow for what Reach() added.
    fired.clear();
    actions.clear();
  }

  std::vector<S> fired;
  std::vector<std::string> actions;
  std::vector<S> seenInAction;
  std::string failIn;  // name of the entry action that raises

 private:
  void Action(const std::string& name) {
    actions.push_back(name);
    seenInAction.push_back(State());
    // Raises after recording, so a failing action still shows in actions; an empty failIn matches
    // no name.
    if (name == failIn) throw std::runtime_error("entry action " + name + " failed");
  }
};

// The sequence of states fired for every (current, target) pair.
constexpr S IN = S::Inactive, IZ = S::Initializing, SG = S::Starting, SD = S::Started,
            SH = S::ShuttingDown, SP = S::Stopping, ST = S::Stopped, UN = S::Unsupported,
            FA = S::Failed;

// Indexed as [current][target] by the numeric state value, so rows and columns must stay in enum
// order. Row SP, column SD holds ST, IZ, SG, SD: a stopping component finishes stopping and then
// starts up again. An empty list means no step, as on the diagonal and in the UN and FA rows,
// which are never left. Started goes to Inactive through ShuttingDown, yet to Unsupported or
// Failed straight through Inactive.
const std::vector<S> kWalks[9][9] = {
    /* IN */ {{}, {IZ}, {IZ, SG}, {IZ, SG, SD}, {IZ, SG, SD, SH}, {IZ, SG, SD, SP},
              {IZ, SG, SD, SP, ST}, {UN}, {FA}},
    /* IZ */ {{IN}, {}, {SG}, {SG, SD}, {SG, SD, SH}, {SG, SD, SP}, {SG, SD, SP, ST},
              {IN, UN}, {IN, FA}},
    /* SG */ {{IN}, {SD, SP, ST, IZ}, {}, {SD}, {SD, SH}, {SD, SP}, {SD, SP, ST}, {IN, UN},
              {IN, FA}},
    /* SD */ {{SH, IN}, {SP, ST, IZ}, {SP, ST, IZ, SG}, {}, {SH}, {SP}, {SP, ST}, {IN, UN},
              {IN, FA}},
    /* SH */ {{IN}, {IN, IZ}, {IN, IZ, SG}, {IN, IZ, SG, SD}, {}, {IN, IZ, SG, SD, SP},
              {IN, IZ, SG, SD, SP, ST}, {IN, UN}, {IN, FA}},
    /* SP */ {{ST, IZ, IN}, {ST, IZ}, {ST, IZ, SG}, {ST, IZ, SG, SD}, {ST, IZ, SG, SD, SH}, {},
              {ST}, {IN, UN}, {IN, FA}},
    /* ST */ {{IZ, IN}, {IZ}, {IZ, SG}, {IZ, SG, SD}, {IZ, SG, SD, SH}, {IZ, SG, SD, SP}, {},
              {IN, UN}, {IN, FA}},
    /* UN */ {{}, {}, {}, {}, {}, {}, {}, {}, {}},
    /* FA */ {{}, {}, {}, {}, {}, {}, {}, {}, {}},
};

TEST(StateComponentWalk, EveryCurrentAndTargetFiresTheTableSteps) {
  for (int current = 0; current < 9; ++current) {
    for (int target = 0; target < 9; ++target) {
      // A fresh component for each of the 81 pairs, since one that reached Unsupported or Failed
      // could not be used again.
      Recorder component;
      component.Reach(static_cast<S>(current));
      component.SetState(static_cast<S>(target));
      const std::vector<S>& expected = kWalks[current][target];
      EXPECT_EQ(component.fired, expected) << "current " << current << " target " << target;
      const S end = expected.empty() ? static_cast<S>(current) : expected.back();
      EXPECT_EQ(component.State(), end) << "current " << current << " target " << target;
    }
  }
}

TEST(StateComponentWalk, SettingTheCurrentStateDoesNothing) {
  Recorder component;
  component.SetState(S::Inactive);
  component.Reach(S::Started);
  component.SetState(S::Started);
  component.Startup();
  EXPECT_TRUE(component.fired.empty());
  EXPECT_TRUE(component.actions.empty());
}

TEST(StateComponentWalk, EntryActionsRunWithTheNewStateAlreadySet) {
  Recorder component;
  component.Startup();
  EXPECT_THAT(component.actions, ElementsAre("Initializing", "Starting"));
  EXPECT_THAT(component.seenInAction, ElementsAre(S::Initializing, S::Starting));
  component.actions.clear();
  component.Stop();  // Stopping and Stopped have no entry action by default
  EXPECT_TRUE(component.actions.empty());
  EXPECT_EQ(component.State(), S::Stopped);
  component.Startup();
  EXPECT_THAT(component.actions, ElementsAre("Initializing", "Starting"));
  component.actions.clear();
  component.Shutdown();
  EXPECT_THAT(component.actions, ElementsAre("ShuttingDown", "Inactive"));
}

TEST(StateComponentWalk, ARaisingEntryActionPutsBackTheStateAndReraises) {
  Recorder component;
  component.failIn = "Starting";
  EXPECT_THROW(component.Startup(), std::runtime_error);
  // Rollback goes to where the whole walk began, not to Initializing, the last completed step.
  EXPECT_EQ(component.State(), S::Inactive);
  // Initializing completed and fired; Starting raised before its event.
  EXPECT_THAT(component.fired, ElementsAre(S::Initializing));

  // Must be cleared before Reach(), whose walk to Started passes through Starting.
  component.failIn.clear();
  component.Reach(S::Started);
  component.failIn = "Inactive";
  EXPECT_THROW(component.Shutdown(), std::runtime_error);
  EXPECT_EQ(component.State(), S::Started);
}

TEST(StateComponentWalk, ARaisingStateChangeHandlerAlsoRollsBack) {
  Recorder component;
  component.SetOnStateChange([](TkvStateComponent& sender) {
    // The event comes last in a step, so the state is already Started when this raises and has to
    // be undone.
    if (sender.State() == S::Started) throw std::runtime_error("listener failed");
  });
  EXPECT_THROW(component.Startup(), std::runtime_error);
  EXPECT_EQ(component.State(), S::Inactive);
}

TEST(StateComponentChecks, InactiveCheckPassesOnlyInRestingStates) {
  for (S state : kAllComponentStates) {
    Recorder component;
    component.Reach(state);
    // The check lets Unsupported and Failed pass besides Inactive; both are states the component
    // cannot leave.
    const bool passes = state == S::Inactive || state == S::Unsupported || state == S::Failed;
    if (passes) {
      EXPECT_NO_THROW(component.CheckInactive()) << ComponentStateText(state);
      continue;
    }
    // Caught by hand instead of with EXPECT_THROW, so the number and the full text can be
    // compared.
    try {
      component.CheckInactive();
      ADD_FAILURE() << "no error in " << ComponentStateText(state);
    } catch (const EkvServerComponentError& e) {
      EXPECT_EQ(e.ErrorNumber(), 1285);
      // The text repeats the number in hex and decimal: 0x505 is 1285.
      EXPECT_STREQ(e.what(),
                   "Korvid: This object must be inactive before performing this operation. [$505/1285]");
    }
  }
}

TEST(StateComponentChecks, StartedCheckPassesOnlyWhenStarted) {
  for (S state : kAllComponentStates) {
    Recorder component;
    component.Reach(state);
    if (state == S::Started) {
      EXPECT_NO_THROW(component.CheckStarted());
      continue;
    }
    try {
      component.CheckStarted();
      ADD_FAILURE() << "no error in " << ComponentStateText(state);
    } catch (const EkvServerComponentError& e) {
      EXPECT_EQ(e.ErrorNumber(), 1286);
      EXPECT_STREQ(e.what(),
                   "Korvid: This object must be started before performing this operation. [$506/1286]");
    }
  }
}

// A dependent that records the notices it receives.
class Watcher : public TkvComponent {
 public:
  std::vector<std::string> notices;

 protected:
  void ComponentNotice(TkvComponent&, const TkvComponentNotice& notice) override {
    if (notice.kind == TkvNoticeKind::GoingAway) {
      notices.push_back("GoingAway");
    } else {
      notices.emplace_back(ComponentStateText(notice.state));
    }
  }
};

TEST(StateComponentLifetime, DependentsHearEveryStepAndTheGoingAwayBeforeTheLastWalk) {
  // Declared before the component, so it is still alive for notices sent while the component is
  // destroyed.
  Watcher watcher;
  auto component = std::make_unique<Recorder>();
  component->RegisterDependent(watcher);
  component->Startup();
  EXPECT_THAT(watcher.notices, ElementsAre("Initializing", "Starting", "Started"));
  watcher.notices.clear();

  // Called directly so the object can still be inspected afterwards. Dependents are told of the
  // departure first and still receive the two steps that follow.
  component->Destroy();
  EXPECT_THAT(watcher.notices, ElementsAre("GoingAway", "Shutting down", "Inactive"));
  EXPECT_THAT(component->actions, ElementsAre("Initializing", "Starting", "ShuttingDown", "Inactive"));
  EXPECT_EQ(component->State(), S::Inactive);

  watcher.notices.clear();
  component.reset();  // a second going-away notice is not sent
  EXPECT_TRUE(watcher.notices.empty());
}

TEST(StateComponentLifetime, DestroySwallowsAFailingWalk) {
  Recorder component;
  component.Reach(S::Started);
  // Makes the walk fail at its second step; Destroy() catches that, and the rollback leaves
  // Started.
  component.failIn = "Inactive";
  EXPECT_NO_THROW(component.Destroy());
  EXPECT_EQ(component.State(), S::Started);
  component.failIn.clear();
  component.Destroy();  // may be tried again
  EXPECT_EQ(component.State(), S::Inactive);
}

// Without Destroy() the base destructor cannot reach derived actions; it
// still sends the going-away notice and fires no events.
TEST(StateComponentLifetime, BaseDestructorOnlyAnnouncesTheDeparture) {
  Watcher watcher;
  int fired = 0;
  {
    TkvStateComponent plain;
    plain.RegisterDependent(watcher);
    plain.Startup();
    // Set after Startup(), so the count can rise only through events fired during destruction.
    plain.SetOnStateChange([&fired](TkvStateComponent&) { ++fired; });
  }
  EXPECT_EQ(fired, 0);
  // GoingAway being last shows that no shutdown steps followed it; the component was simply left
  // in Started.
  EXPECT_EQ(watcher.notices.back(), "GoingAway");
}

TEST(LoggableComponent, WritesOnlyWhenEnabledAndALogIsSet) {
  CaptureLog log;
  TkvStateComponent component;
  component.WriteLine("no log yet");
  component.SetEventLog(&log);
  component.WriteLine("not enabled");
  EXPECT_TRUE(log.texts.empty());
  component.SetEventLogEnabled(true);
  component.WriteLine("first");
  component.WriteFormattedLine("value %d of %s", {42, "x"});
  ASSERT_EQ(log.texts.size(), 2u);
  EXPECT_THAT(log.texts[0], HasSubstr(" first\r\n"));
  EXPECT_THAT(log.texts[1], HasSubstr(" value 42 of x\r\n"));
}

TEST(LoggableComponent, TheLogReferenceIsClearedWhenTheLogGoesAway) {
  TkvStateComponent component;
  // Enabled, so the write after the log's scope would go through if the old pointer were kept.
  component.SetEventLogEnabled(true);
  {
    CaptureLog log;
    component.SetEventLog(&log);
    // Setting a log also registers the component as its dependent, which is how it learns of the
    // log's end.
    EXPECT_TRUE(log.HasDependent(component));
  }
  EXPECT_EQ(component.EventLog(), nullptr);
  component.WriteLine("after the log is gone");  // must not reach freed memory

  CaptureLog first;
  CaptureLog second;
  component.SetEventLog(&first);
  component.SetEventLog(&second);
  // Switching logs must drop the old registration, or the first log would still count a component
  // that no longer uses it.
  EXPECT_FALSE(first.HasDependent(component));
  EXPECT_TRUE(second.HasDependent(component));
}

// ---------------------------------------------------------------------------
// Class variants, each a small subclass that only plugs into the hooks.

// Shared trace of what happened, across components, in order.
struct Trace {
  std::vector<std::string> events;
};

class Follower : public TkvStateComponent {
 public:
  Follower(std::string name, Trace& trace) : name_(std::move(name)), trace_(trace) {
    SetOnStateChange([this](TkvStateComponent& sender) {
      // Recorded before the raise, so a failing state still appears in the trace.
      trace_.events.push_back(name_ + ":" + std::string(ComponentStateText(sender.State())));
      if (failAt == sender.State()) throw std::runtime_error(name_ + " cannot go on");
    });
  }
  ~Follower() override { Destroy(); }
  // 0xFF equals none of the nine states, so by default this handler does not raise.
  S failAt = static_cast<S>(0xFF);
  bool failAlways = false;

  void EnterInitializing() override {
    if (failAlways) throw std::runtime_error(name_ + " always fails");
  }

 private:
  std::string name_;
  Trace& trace_;
};

// Server-engine style: monitors are set to each step first, raising ends
// the walk; Stopped and Stopping have entry actions.
class ServerStyle : public TkvStateComponent {
 public:
  explicit ServerStyle(Trace& trace) : trace_(trace) {
    SetOnStateChange([this](TkvStateComponent& sender) {
      trace_.events.push_back("engine:" + std::string(ComponentStateText(sender.State())));
    });
  }
  ~ServerStyle() override { Destroy(); }
  // Not owned, and they must outlive the engine: its destructor can run a walk that sets them
  // again.
  std::vector<TkvStateComponent*> monitors;

  void EnterInitializing() override { trace_.events.push_back("engine.EnterInitializing"); }
  void EnterShuttingDown() override { trace_.events.push_back("engine.EnterShuttingDown"); }
  void EnterInactive() override { trace_.events.push_back("engine.EnterInactive"); }
  void EnterStarting() override { trace_.events.push_back("engine.EnterStarting"); }

 protected:
  // Passes the step, not the target, so monitors advance one state at a time with the engine.
  // Raise lets a monitor's exception out of the walk.
  void BeforeStep(S step, S) override { SetStateOfEach(monitors, step, TkvFollowerFailure::Raise); }
  // Selects the server mapping, under which Stopping runs EnterShuttingDown and Stopped runs
  // EnterInactive.
  void RunEntryAction(S entered) override { RunServerEntryAction(entered); }

 private:
  Trace& trace_;
};

TEST(StateComponentVariants, ServerEngineSetsMonitorsLastFirstBeforeEachStep) {
  Trace trace;
  Follower first("m1", trace);
  Follower second("m2", trace);
  ServerStyle engine(trace);
  engine.monitors = {&first, &second};
  engine.Startup();
  EXPECT_THAT(trace.events,
              ElementsAre("m2:Initializing", "m1:Initializing", "engine.EnterInitializing",
                          "engine:Initializing", "m2:Starting", "m1:Starting", "engine.EnterStarting",
                          "engine:Starting", "m2:Started", "m1:Started", "engine:Started"));
  trace.events.clear();
  engine.Stop();
  EXPECT_THAT(trace.events,
              ElementsAre("m2:Stopping", "m1:Stopping", "engine.EnterShuttingDown", "engine:Stopping",
                          "m2:Stopped", "m1:Stopped", "engine.EnterInactive", "engine:Stopped"));
}

TEST(StateComponentVariants, ServerEngineWalkEndsWhenAMonitorRaises) {
  Trace trace;
  Follower monitor("m", trace);
  // The first step succeeds for both. At the second, the monitor raises in BeforeStep, so the
  // engine never enters Starting and returns to Inactive, while the monitor keeps the Initializing
  // it began that step in.
  monitor.failAt = S::Starting;
  ServerStyle engine(trace);
  engine.monitors = {&monitor};
  EXPECT_THROW(engine.Startup(), std::runtime_error);
  EXPECT_EQ(engine.State(), S::Inactive);
  EXPECT_EQ(monitor.State(), S::Initializing);  // its own walk put back its own state
}

// Intermediate server engine: handlers first, then the server walk's own
// step (here its monitors).
class IntermediateStyle : public ServerStyle {
 public:
  using ServerStyle::ServerStyle;
  std::vector<TkvStateComponent*> handlers;

 protected:
  void BeforeStep(S step, S target) override {
    SetStateOfEach(handlers, step, TkvFollowerFailure::Raise);
    // Named explicitly, since this override replaces the monitors' step; its place after the
    // handlers fixes the order.
    ServerStyle::BeforeStep(step, target);
  }
};

TEST(StateComponentVariants, IntermediateEngineSetsHandlersBeforeMonitors) {
  Trace trace;
  Follower monitor("monitor", trace);
  Follower handler("handler", trace);
  IntermediateStyle engine(trace);
  engine.monitors = {&monitor};
  engine.handlers = {&handler};
  engine.SetState(S::Initializing);
  EXPECT_THAT(trace.events, ElementsAre("handler:Initializing", "monitor:Initializing",
                                        "engine.EnterInitializing", "engine:Initializing"));
}

// Command-handler style: only enabled transports follow, a failing one is
// isolated, and Stopping and Stopped are ignored as targets.
class HandlerStyle : public TkvStateComponent {
 public:
  explicit HandlerStyle(Trace& trace) : trace_(trace) {}
  ~HandlerStyle() override { Destroy(); }

  struct Transport {
    Follower* component;
    bool enabled;
  };
  std::vector<Transport> transports;
  bool outOfServiceRaises = false;

 protected:
  bool IgnoresTarget(S target) const override { return target == S::Stopping || target == S::Stopped; }
  void BeforeStep(S step, S) override {
    // Rebuilt on every step, so a transport disabled during one step is left out of the next. The
    // separate list also lets TakeOutOfService() change the flags while the followers are being
    // set.
    std::vector<TkvStateComponent*> enabled;
    for (const Transport& t : transports) {
      if (t.enabled) enabled.push_back(t.component);
    }
    // Isolate hands a failing follower to TakeOutOfService() and sends it to Failed while the walk
    // goes on.
    SetStateOfEach(enabled, step, TkvFollowerFailure::Isolate);
  }
  void TakeOutOfService(TkvStateComponent& follower) override {
    for (Transport& t : transports) {
      // Cleared before the possible throw below, so the transport stays disabled even if this hook
      // raises.
      if (t.component == &follower) t.enabled = false;
    }
    trace_.events.push_back("out of service");
    if (outOfServiceRaises) throw std::runtime_error("cannot disable");
  }

 private:
  Trace& trace_;
};

TEST(StateComponentVariants, CommandHandlerIsolatesAFailingTransport) {
  Trace trace;
  CaptureLog log;
  Follower tcp("tcp", trace);
  Follower ipx("ipx", trace);
  Follower local("local", trace);
  Follower disabled("disabled", trace);
  // tcp is set before ipx and local after it, so the failure falls in the middle of the Starting
  // step.
  ipx.failAt = S::Starting;
  HandlerStyle handler(trace);
  handler.SetEventLog(&log);
  handler.SetEventLogEnabled(true);
  handler.transports = {{&local, true}, {&ipx, true}, {&tcp, true}, {&disabled, false}};

  EXPECT_NO_THROW(handler.Startup());
  EXPECT_EQ(handler.State(), S::Started);
  EXPECT_EQ(tcp.State(), S::Started);
  EXPECT_EQ(local.State(), S::Started);
  // Its own walk put it back to Initializing; the isolation then moved it on to Failed, through
  // Inactive as the table says.
  EXPECT_EQ(ipx.State(), S::Failed);
  EXPECT_EQ(disabled.State(), S::Inactive);
  EXPECT_FALSE(handler.transports[1].enabled);
  // Only one line, because the disabled ipx is skipped at the Started step.
  ASSERT_EQ(log.texts.size(), 1u);
  EXPECT_THAT(log.texts[0], HasSubstr(" Transport state failure: ipx cannot go on\r\n"));
  // Last first: tcp moves before ipx, ipx before local.
  EXPECT_THAT(trace.events, testing::IsSupersetOf({"tcp:Initializing", "ipx:Initializing",
                                                   "local:Initializing", "out of service"}));
  EXPECT_EQ(trace.events[0], "tcp:Initializing");
  EXPECT_EQ(trace.events[1], "ipx:Initializing");
  EXPECT_EQ(trace.events[2], "local:Initializing");
}

TEST(StateComponentVariants, ATransportFailureIsLoggedEvenWithLoggingOff) {
  Trace trace;
  CaptureLog log;
  Follower tcp("tcp", trace);
  tcp.failAt = S::Starting;
  HandlerStyle handler(trace);
  // No SetEventLogEnabled() here: a failure line goes out although ordinary lines would be
  // dropped.
  handler.SetEventLog(&log);
  handler.transports = {{&tcp, true}};
  EXPECT_NO_THROW(handler.Startup());
  EXPECT_EQ(tcp.State(), S::Failed);
  ASSERT_EQ(log.texts.size(), 1u);
  EXPECT_THAT(log.texts[0], HasSubstr(" Transport state failure: tcp cannot go on\r\n"));
}

TEST(StateComponentVariants, CommandHandlerSwallowsFailuresOfTheIsolationItself) {
  Trace trace;
  Follower broken("broken", trace);
  Follower fine("fine", trace);
  broken.failAlways = true;
  // Its event raises on every state, so even the walk to Failed raises.
  broken.SetOnStateChange([](TkvStateComponent&) { throw std::runtime_error("no"); });
  HandlerStyle handler(trace);
  // The transport's startup, its move to Failed and this hook now all raise, and the handler must
  // still reach Started.
  handler.outOfServiceRaises = true;
  handler.transports = {{&fine, true}, {&broken, true}};
  EXPECT_NO_THROW(handler.Startup());
  EXPECT_EQ(handler.State(), S::Started);
  EXPECT_EQ(fine.State(), S::Started);
  // The walk to Failed was rolled back too, so it ends where it began.
  EXPECT_EQ(broken.State(), S::Inactive);
  EXPECT_FALSE(handler.transports[1].enabled);
}

TEST(StateComponentVariants, CommandHandlerIgnoresStopTargets) {
  Trace trace;
  Follower transport("t", trace);
  HandlerStyle handler(trace);
  handler.transports = {{&transport, true}};
  handler.Startup();
  // The whole request is dropped before any step, so the transport is not moved either.
  handler.Stop();
  handler.SetState(S::Stopping);
  EXPECT_EQ(handler.State(), S::Started);
  EXPECT_EQ(transport.State(), S::Started);
  handler.Shutdown();
  EXPECT_EQ(handler.State(), S::Inactive);
  EXPECT_EQ(transport.State(), S::Inactive);
}

// Plug-in style: handlers are set to the final target (not for Stopping
// and beyond), the state changes after the entry action, and the entry
// actions follow the server mapping.
class PluginStyle : public TkvStateComponent {
 public:
  explicit PluginStyle(Trace& trace) : trace_(trace) {}
  ~PluginStyle() override { Destroy(); }
  std::vector<TkvStateComponent*> handlers;

  void EnterInitializing() override { Seen("EnterInitializing"); }
  void EnterShuttingDown() override { Seen("EnterShuttingDown"); }
  void EnterInactive() override { Seen("EnterInactive"); }
  void EnterStarting() override { Seen("EnterStarting"); }

 protected:
  void BeforeStep(S, S target) override {
    // Uses the final target, so handlers finish their whole walk at the plug-in's first step and
    // later calls find nothing to do. The comparison relies on enum order and leaves out Stopping,
    // Stopped, Unsupported and Failed.
    if (target < S::Stopping) SetStateOfEach(handlers, target, TkvFollowerFailure::Raise);
  }
  void RunEntryAction(S entered) override { RunServerEntryAction(entered); }
  // The state byte changes after the action, so Seen() reports the state being left.
  bool SetsStateAfterEntryAction() const override { return true; }

 private:
  void Seen(const std::string& action) {
    trace_.events.push_back(action + " in " + std::string(ComponentStateText(State())));
  }
  Trace& trace_;
};

TEST(StateComponentVariants, PluginEngineSetsItsStateAfterTheEntryAction) {
  Trace trace;
  Follower handler("handler", trace);
  PluginStyle plugin(trace);
  plugin.handlers = {&handler};
  plugin.Startup();
  EXPECT_THAT(trace.events,
              ElementsAre("handler:Initializing", "handler:Starting", "handler:Started",
                          "EnterInitializing in Inactive", "EnterStarting in Initializing"));
  EXPECT_EQ(plugin.State(), S::Started);

  trace.events.clear();
  plugin.Stop();  // handlers are left alone for Stopping and beyond
  // Each action is paired with the state before it: Started for the step to Stopping, Stopping for
  // the step to Stopped.
  EXPECT_THAT(trace.events,
              ElementsAre("EnterShuttingDown in Started", "EnterInactive in Stopping"));
  EXPECT_EQ(plugin.State(), S::Stopped);
  EXPECT_EQ(handler.State(), S::Started);

  trace.events.clear();
  plugin.Shutdown();  // Stopped -> Initializing -> Inactive
  // Inactive is below Stopping, so handlers are set again: the still started handler gets target
  // Inactive at the plug-in's first step and goes through ShuttingDown.
  EXPECT_EQ(trace.events.front(), "handler:Shutting down");
  EXPECT_EQ(plugin.State(), S::Inactive);
  EXPECT_EQ(handler.State(), S::Inactive);
}

}  // namespace
}  // namespace tabulon
