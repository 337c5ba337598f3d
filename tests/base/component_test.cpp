/*
 * Checks how a TkvComponent keeps its dependents and sends them notices about state changes and
 * its own end. Watcher plays the dependent: Watch stores the subject and registers with it, and
 * ComponentNotice records what arrives and lets go of the subject when it goes away. Either side
 * may be destroyed first, and the tests cover both orders.
 */
#include "base/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/exceptions.h"

namespace tabulon {
namespace {

// A dependent that records its notices and, like a real component holding
// a published reference, drops the reference on the going-away notice.
class Watcher : public TkvComponent {
 public:
  Watcher(std::string name, std::vector<std::string>* journal) : name_(std::move(name)), journal_(journal) {}

  void Watch(TkvComponent& subject) {
    subject_ = &subject;
    subject.RegisterDependent(*this);
  }
  TkvComponent* subject() const { return subject_; }
  int goingAway = 0;
  std::vector<TkvComponentState> states;

 protected:
  // The journal may be shared by several watchers, which is how the order of delivery between them
  // becomes visible; null switches it off.
  void ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) override {
    if (journal_) journal_->push_back(name_);
    if (notice.kind == TkvNoticeKind::GoingAway) {
      ++goingAway;
      if (&sender == subject_) {
        subject_ = nullptr;
        // This removes the watcher while the sender is still delivering, so the sender's walk over
        // its dependents must survive an entry vanishing under it.
        sender.UnregisterDependent(*this);
      }
    } else {
      states.push_back(notice.state);
    }
  }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  TkvComponent* subject_ = nullptr;
};

TEST(Component, VersionIsShownWithFourDecimals) {
  TkvComponent component;
  EXPECT_EQ(component.Version(), "4.1300");
}

TEST(Component, RefusesToDependOnItselfAndKeepsOneEntryPerDependent) {
  TkvComponent component;
  // The refusal must come before the entry is stored, as the count of 0 shows.
  EXPECT_THROW(component.RegisterDependent(component), EkvInternalError);
  EXPECT_EQ(component.DependentCount(), 0u);
  Watcher w("w", nullptr);
  component.RegisterDependent(w);
  component.RegisterDependent(w);
  EXPECT_EQ(component.DependentCount(), 1u);
  component.UnregisterDependent(w);
  EXPECT_FALSE(component.HasDependent(w));
}

TEST(Component, NoticesGoFromLastRegisteredToFirst) {
  std::vector<std::string> journal;
  TkvComponent subject;
  Watcher a("a", &journal);
  Watcher b("b", &journal);
  Watcher c("c", &journal);
  a.Watch(subject);
  b.Watch(subject);
  c.Watch(subject);
  subject.NotifyStateChange(TkvComponentState::Started);
  EXPECT_EQ(journal, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(a.states, (std::vector<TkvComponentState>{TkvComponentState::Started}));
}

// Stopping is state 5, the same number the going-away notice once had; a
// dependent must keep its reference through a stop.
TEST(Component, StoppingIsNotMistakenForGoingAway) {
  TkvComponent subject;
  Watcher w("w", nullptr);
  w.Watch(subject);
  subject.NotifyStateChange(TkvComponentState::Stopping);
  subject.NotifyStateChange(TkvComponentState::Stopped);
  EXPECT_EQ(w.goingAway, 0);
  EXPECT_EQ(w.subject(), &subject);
  EXPECT_TRUE(subject.HasDependent(w));
  EXPECT_EQ(w.states, (std::vector<TkvComponentState>{TkvComponentState::Stopping, TkvComponentState::Stopped}));
}

TEST(Component, GoingAwayIsSentOnceOnRemovalOrDestruction) {
  Watcher w("w", nullptr);
  Watcher stays("stays", nullptr);
  {
    TkvComponent subject;
    w.Watch(subject);
    subject.RegisterDependent(stays);  // does not unregister on the notice
    subject.NotifyGoingAway();
    EXPECT_EQ(w.subject(), nullptr);
    EXPECT_FALSE(subject.HasDependent(w));
    // "stays" is still registered, so a second delivery would raise its count to 2; the subject
    // has to remember that the notice was sent.
    subject.NotifyGoingAway();
    EXPECT_TRUE(subject.GoingAwaySent());
  }  // destruction sends nothing more
  EXPECT_EQ(w.goingAway, 1);
  EXPECT_EQ(stays.goingAway, 1);

  auto subject = std::make_unique<TkvComponent>();
  Watcher fresh("fresh", nullptr);
  fresh.Watch(*subject);
  // No explicit notice here: destruction alone must send it, or the watcher would keep a dangling
  // pointer.
  subject.reset();
  EXPECT_EQ(fresh.goingAway, 1);
  EXPECT_EQ(fresh.subject(), nullptr);
}

TEST(Component, DependentDestroyedFirstIsForgotten) {
  TkvComponent subject;
  {
    Watcher w("w", nullptr);
    w.Watch(subject);
    EXPECT_EQ(subject.DependentCount(), 1u);
  }
  // Watcher has no destructor of its own, so the TkvComponent base has to take it off the
  // subject's list.
  EXPECT_EQ(subject.DependentCount(), 0u);
  subject.NotifyStateChange(TkvComponentState::Started);  // must not reach the dead watcher
}

}  // namespace
}  // namespace tabulon
