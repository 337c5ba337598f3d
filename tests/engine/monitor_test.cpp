// Monitors and extenders: registration, interest, the notification rule
// with its fail actions, and the actions the client operations send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine_test_util.h"

namespace tabulon::test {
namespace {

using ::testing::ElementsAre;

// An extender that records what it hears and answers a fixed code for one
// action.
class RecordingExtender : public TkvBaseEngineExtender {
 public:
  // The journal is borrowed and must outlive the extender. Several extenders write to the same
  // one, which makes the order between them visible.
  RecordingExtender(std::string name, TkvEngineActionSet actions, std::vector<std::string>* journal)
      : TkvBaseEngineExtender(actions), name_(std::move(name)), journal_(journal) {}
  std::int32_t Notify(TkvServerObject&, int action) override {
    // Written before the throw or the refusal, so a failing call is in the journal as well.
    journal_->push_back(name_ + ":" + std::to_string(action));
    if (throwOn == action) throw std::runtime_error("extender failure");
    return action == refuse ? refusal : 0;
  }
  // The default of -1 matches none of the actions sent here, so an extender accepts everything
  // until a test sets this or throwOn.
  int refuse = -1;
  int throwOn = -1;
  std::int32_t refusal = result::InsufficientRights;

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

// Gives NotifyExtenders an object to pass along without an engine; RecordingExtender ignores it.
class DummyObject : public TkvSrClient {
 public:
  DummyObject() : TkvSrClient("x", "y", 0, kServerVersion) {}
};

TEST(ExtenderRuleTest, ActionSetsHearTheirActionsAndEmptySetsHearAll) {
  TkvEngineActionSet empty;
  EXPECT_TRUE(empty.Hears(0));
  EXPECT_TRUE(empty.Hears(79));
  EXPECT_TRUE(empty.Hears(80));
  // The set drops 80 and 200 and is left with 2, 5 and 79. As it is not empty, it does not hear
  // 80, which the empty set above does.
  TkvEngineActionSet some{2, 5, 79, 80, 200};
  EXPECT_TRUE(some.Holds(79));
  EXPECT_FALSE(some.Holds(80));  // 80 and above are never in a set
  EXPECT_TRUE(some.Hears(5));
  EXPECT_FALSE(some.Hears(3));
  EXPECT_FALSE(some.Hears(80));
}

TEST(ExtenderRuleTest, FirstRefusalMakesEveryEarlierExtenderHearTheFailAction) {
  std::vector<std::string> journal;
  auto a = std::make_shared<RecordingExtender>("A", TkvEngineActionSet{2}, &journal);
  auto b = std::make_shared<RecordingExtender>("B", TkvEngineActionSet{}, &journal);
  auto c = std::make_shared<RecordingExtender>("C", TkvEngineActionSet{5}, &journal);
  auto d = std::make_shared<RecordingExtender>("D", TkvEngineActionSet{}, &journal);
  // C is the one that refuses, placed between B, which has heard the action by then, and D, which
  // has not.
  c->refuse = 5;
  std::vector<std::shared_ptr<TkvBaseEngineExtender>> extenders{a, b, c, d};
  DummyObject object;
  // Action 5 with fail action 7: A is skipped, B accepts, C refuses. Then those before C hear 7
  // from the first on, while C itself does not.
  EXPECT_EQ(NotifyExtenders(extenders, object, 5, 7), result::InsufficientRights);
  // A does not hear 5 but hears the fail action; D is never asked.
  EXPECT_THAT(journal, ElementsAre("B:5", "C:5", "A:7", "B:7"));

  journal.clear();
  // Nobody refuses action 2, so no fail action is sent; C is skipped because its set holds just 5.
  EXPECT_EQ(NotifyExtenders(extenders, object, 2, 7), result::Success);
  EXPECT_THAT(journal, ElementsAre("A:2", "B:2", "D:2"));

  journal.clear();
  b->throwOn = 9;
  // An exception counts as a refusal with its own code. B throws on 9, so A, which was skipped for
  // 9, hears 74, and C and D are not asked.
  EXPECT_EQ(NotifyExtenders(extenders, object, 9, 74), result::UnexpectedException);
  EXPECT_THAT(journal, ElementsAre("B:9", "A:74"));
}

// A monitor that hands each object of its kinds one recording extender.
class TestMonitor : public TkvBaseEngineMonitor {
 public:
  explicit TestMonitor(std::vector<std::string>* journal, std::string name = "M")
      : journal_(journal), name_(std::move(name)) {
    // Sessions are left out on purpose of the checks on made: an object of another kind must not
    // lead to a call of MakeExtender.
    MutableInterest().Add(TkvServerObjectKind::Client);
    MutableInterest().Add(TkvServerObjectKind::Database);
  }
  // Detaches while this class is still whole; in the base destructor the overrides and journal_
  // would already be gone.
  ~TestMonitor() override { SetServerEngine(nullptr); }
  std::string ClassName() const override { return "TestMonitor"; }
  std::shared_ptr<TkvBaseEngineExtender> MakeExtender(TkvServerObject& object) override {
    // Noted before the possible throw, so a failed attempt is recorded too.
    made.push_back(object.Kind());
    if (failMaking) throw std::runtime_error("cannot make");
    auto extender = std::make_shared<RecordingExtender>(name_, TkvEngineActionSet{}, journal_);
    // Copied when the extender is made: a later change of the monitor's refuse reaches new
    // extenders but not those already handed out.
    extender->refuse = refuse;
    return extender;
  }
  void SetMonitorState(TkvComponentState state) override {
    // The base call comes first so that MonitorState already gives the new state when the journal
    // entry is written.
    TkvBaseEngineMonitor::SetMonitorState(state);
    journal_->push_back(name_ + " state " + std::to_string(static_cast<int>(state)));
  }
  std::vector<TkvServerObjectKind> made;
  bool failMaking = false;
  int refuse = -1;

 private:
  std::vector<std::string>* journal_;
  std::string name_;
};

// Monitors are locals of the tests, so they go before the engine and the journal they point to.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() { engine.SetEventLog(&log); }
  os::TkvManualClock clock{1000, 45000.0};
  CaptureLog log{clock};
  std::vector<std::string> journal;
  TestEngine engine{Options(&clock, 0)};
};

TEST_F(MonitorTest, RegistrationFollowsServerEngineAndEndsWithEitherSide) {
  {
    TestMonitor monitor(&journal);
    monitor.SetServerEngine(&engine);
    EXPECT_THAT(engine.Monitors(), ElementsAre(&monitor));
  }
  EXPECT_TRUE(engine.Monitors().empty());

  auto other = std::make_unique<TestEngine>(Options(&clock, 0));
  TestMonitor monitor(&journal);
  monitor.SetServerEngine(other.get());
  monitor.SetServerEngine(&engine);
  EXPECT_TRUE(other->Monitors().empty());
  // Registering with one engine takes the monitor off the other. Here it goes back to the engine
  // about to be destroyed, which must clear the monitor's pointer, since the monitor's own
  // destructor runs later.
  monitor.SetServerEngine(other.get());
  other.reset();
  EXPECT_EQ(monitor.ServerEngine(), nullptr);
}

TEST_F(MonitorTest, WalkSetsMonitorsToEachStepLastRegisteredFirst) {
  TestMonitor first(&journal, "first");
  TestMonitor second(&journal, "second");
  first.SetServerEngine(&engine);
  second.SetServerEngine(&engine);
  engine.Startup();
  // A step reaches both monitors before the next step begins, and within a step the later
  // registration comes first. The last value, 3, is Started.
  EXPECT_THAT(journal, ElementsAre("second state 1", "first state 1", "second state 2", "first state 2",
                                   "second state 3", "first state 3"));
  EXPECT_EQ(first.MonitorState(), TkvComponentState::Started);
}

TEST_F(MonitorTest, ClientAddAndRemoveSendTheirActions) {
  TestMonitor monitor(&journal);
  monitor.SetServerEngine(&engine);
  engine.Startup();
  // Drops the state entries written during Startup, so that just the client actions remain.
  journal.clear();
  const std::uint32_t id = AddClient(engine);
  // Asked for the client only: sessions are not among its interests.
  EXPECT_THAT(monitor.made, ElementsAre(TkvServerObjectKind::Client));
  EXPECT_THAT(journal, ElementsAre("M:73"));
  ASSERT_EQ(engine.ClientRemove(TkvCaller::Client(id), id), result::Success);
  EXPECT_THAT(journal, ElementsAre("M:73", "M:72"));
}

TEST_F(MonitorTest, RefusedClientAddFreesTheClientAndIsTheAnswer) {
  TestMonitor monitor(&journal);
  // Set before the client is added, because its extender takes the value over when it is made.
  monitor.refuse = engine_action::ClientAdded;
  monitor.SetServerEngine(&engine);
  engine.Startup();
  // The id starts at 5 so that the 0 checked below proves the failed call reset it.
  std::uint32_t id = 5, hash = 0;
  EXPECT_EQ(engine.ClientAdd("c", "u", 0, id, hash), result::InsufficientRights);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(engine.ClientCount(), 0u);
  EXPECT_EQ(engine.SessionListCount(), 0u);
  // Not added, so it never hears the removal.
  EXPECT_THAT(journal, ::testing::Not(::testing::Contains("M:72")));
}

TEST_F(MonitorTest, RaisingMonitorIsLoggedAndSkipped) {
  TestMonitor monitor(&journal);
  // MakeExtender now throws. The client is added all the same, without an extender from this
  // monitor, and the log line combines ClassName, the operation and the exception's text.
  monitor.failMaking = true;
  monitor.SetServerEngine(&engine);
  engine.Startup();
  const std::uint32_t id = AddClient(engine);
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(log.Contains("Monitor [TestMonitor] exception, ClientAdd: cannot make"));
}

TEST_F(MonitorTest, FrameAsksTheObjectsExtendersAndARefusalEndsTheOperation) {
  TestMonitor monitor(&journal);
  monitor.SetServerEngine(&engine);
  engine.Startup();
  const std::uint32_t id = AddClient(engine);
  std::uint32_t session = 0;
  ASSERT_EQ(engine.SessionGetCurrent(TkvCaller::Client(id), id, session), result::Success);
  // Set between the two objects: the client's extender already exists and keeps accepting, so the
  // refusal comes from the database's extender alone.
  monitor.refuse = engine_action::DatabaseRead;
  auto database = engine.AddDatabase(session);
  ASSERT_THAT(monitor.made, ElementsAre(TkvServerObjectKind::Client, TkvServerObjectKind::Database));
  bool ran = false;
  // The extenders are asked before the work runs, so the refusal code becomes the answer and ran
  // stays false.
  EXPECT_EQ(engine.RunOnDatabase(TkvCaller::Client(id), database->Id(), [&] {
    ran = true;
    return 0;
  }, engine_action::DatabaseRead),
            result::InsufficientRights);
  EXPECT_FALSE(ran);
  // Deactivated all the same.
  EXPECT_EQ(engine.StateOf(*database), TkvServerObjectState::Idle);
  // The same database and extender with another action: the work runs, so the earlier refusal has
  // left nothing behind that blocks the object.
  EXPECT_EQ(engine.RunOnDatabase(TkvCaller::Client(id), database->Id(), [&] {
    ran = true;
    return 0;
  }, engine_action::TableUpdate),
            result::Success);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tabulon::test
