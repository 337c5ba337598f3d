// TkvComponent: the base of every server part. It has a version property and
// a list of dependent components that it tells about its state changes and,
// once, about going away, so that they drop their references to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/component_state.h"
#include "base/padlock.h"

namespace tabulon {

class TkvComponent;

// What a component tells its dependents.
enum class TkvNoticeKind : std::uint8_t {
  StateChanged,  // the sender entered notice.state
  GoingAway,     // the sender is being destroyed or removed; drop references
};

struct TkvComponentNotice {
  TkvNoticeKind kind = TkvNoticeKind::StateChanged;
  TkvComponentState state = TkvComponentState::Inactive;  // for StateChanged
};

class TkvComponent {
 public:
  // The engine version number; Version() shows it divided by 10000.
  static constexpr int kEngineVersion = 41300;

  TkvComponent();
  TkvComponent(const TkvComponent&) = delete;
  TkvComponent& operator=(const TkvComponent&) = delete;
  // Sends the going-away notice unless already sent, then unlinks this
  // component from its dependents and from the components it depends on.
  // A derived class whose dependents look at it while handling the notice
  // calls NotifyGoingAway() in its own destructor first.
  virtual ~TkvComponent();

  // "4.1300".
  std::string Version() const;

  // Registers dependent to receive this component's notices. Registering a
  // component twice keeps one entry; registering a component with itself is
  // an internal error. Both sides remember the link, so whichever of the two
  // goes first unlinks the other.
  void RegisterDependent(TkvComponent& dependent);
  // Forgets dependent; unknown components are ignored.
  void UnregisterDependent(TkvComponent& dependent);
  bool HasDependent(const TkvComponent& dependent) const;
  std::size_t DependentCount() const;

  // Tells every dependent, from the last registered to the first, that this
  // component entered state. Called without any of the caller's locks that
  // a dependent might need.
  void NotifyStateChange(TkvComponentState state);
  // Tells every dependent, last to first, that this component is going away.
  // Only the first call sends; later ones (and the destructor) do nothing.
  void NotifyGoingAway();
  bool GoingAwaySent() const;

 protected:
  // Receives a notice from a component this one is registered with. The
  // default does nothing. A handler of GoingAway typically clears its
  // reference to sender; it may unregister itself from sender.
  virtual void ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice);

 private:
  void Notify(const TkvComponentNotice& notice);
  void AddSubject(TkvComponent& subject);
  void RemoveSubject(TkvComponent& subject);

  mutable TkvPadlock padlock_;
  std::vector<TkvComponent*> dependents_;  // in registration order
  std::vector<TkvComponent*> subjects_;    // components this one is registered with
  bool goingAwaySent_ = false;
};

}  // namespace tabulon
