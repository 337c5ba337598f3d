// TkvStateComponent: a component with a run state that moves one step at a
// time along the next-state table (component_state.h), running an entry
// action for the states that have one.
//
// The walk is the same for every class; the classes that drive other
// components along with their own walk (server engine, command handler,
// plug-in engine) plug in through the protected hooks below instead of
// writing their own walk.
//
// Tear-down: virtual calls made from a destructor do not reach a derived
// class's overrides, so the walk to Inactive that must precede destruction
// is the explicit Destroy() step. Owners call Destroy() before they release
// the component, or a class that overrides entry actions calls it from its
// own destructor. The base destructor only covers a forgotten Destroy():
// it sends the going-away notice and marks the component Inactive without
// running entry actions or events.
#pragma once

#include <atomic>
#include <functional>
#include <span>

#include "base/component_state.h"
#include "base/loggable_component.h"

namespace tabulon {

class TkvStateComponent;

// Fired after every step of a walk, with the component that moved.
using TkvStateChangeEvent = std::function<void(TkvStateComponent& sender)>;

class TkvStateComponent : public TkvLoggableComponent {
 public:
  TkvStateComponent() = default;
  ~TkvStateComponent() override;

  TkvComponentState State() const { return state_.load(std::memory_order_acquire); }

  // Published event; called on the walking thread after each step.
  void SetOnStateChange(TkvStateChangeEvent handler) { onStateChange_ = std::move(handler); }
  const TkvStateChangeEvent& OnStateChange() const { return onStateChange_; }

  // Virtual operations, in slot order.

  // Passes in Inactive, Unsupported and Failed; otherwise raises component
  // error 1285 (EkvServerComponentError).
  virtual void CheckInactive() const;
  // Passes only in Started; otherwise raises component error 1286.
  virtual void CheckStarted() const;
  // Entry actions; the defaults do nothing.
  virtual void EnterInitializing();
  virtual void EnterShuttingDown();
  virtual void EnterInactive();
  virtual void EnterStarting();
  // Walks to target one table step at a time. After each step (entry action
  // done) OnStateChange fires and the dependents receive a StateChanged
  // notice. If anything raises, the state from before the walk is put back
  // (without events) and the exception propagates. A target equal to the
  // current state does nothing.
  virtual void SetState(TkvComponentState target);
  virtual void Shutdown();  // SetState(Inactive)
  virtual void Startup();   // SetState(Started)
  virtual void Stop();      // SetState(Stopped)

  // Tells the dependents that this component goes away (once), then walks
  // to Inactive unless it is Inactive already. Exceptions of the walk are
  // swallowed (the state is then the one the walk put back). Safe to call
  // more than once.
  void Destroy() noexcept;

 protected:
  // How a walk treats the components driven along with it when one of them
  // raises.
  enum class TkvFollowerFailure : std::uint8_t {
    Raise,    // the exception ends the walk of this component too
    Isolate,  // log "Transport state failure: %s", set that one to Failed,
              // take it out of service, and go on with the others
  };

  // Hooks of the class variants. All are called on the walking thread.

  // A target for which this answers true is ignored by SetState (a command
  // handler ignores Stopping and Stopped).
  virtual bool IgnoresTarget(TkvComponentState target) const;
  // Called before each step, with the state about to be entered and the
  // walk's final target; raising aborts the walk like an entry action.
  virtual void BeforeStep(TkvComponentState step, TkvComponentState target);
  // Runs the entry action of an entered state; the default mapping is
  // RunDefaultEntryAction. Server-style classes override it with
  // RunServerEntryAction.
  virtual void RunEntryAction(TkvComponentState entered);
  // Whether the state byte changes after the entry action (plug-in engine)
  // instead of before it (default).
  virtual bool SetsStateAfterEntryAction() const;
  // Takes a follower that failed an isolated step out of service (a command
  // handler disables the transport). The default does nothing.
  virtual void TakeOutOfService(TkvStateComponent& follower);

  // Inactive → EnterInactive, Initializing → EnterInitializing, Starting →
  // EnterStarting, ShuttingDown → EnterShuttingDown; others none.
  void RunDefaultEntryAction(TkvComponentState entered);
  // As the default, and also Stopped → EnterInactive, Stopping →
  // EnterShuttingDown.
  void RunServerEntryAction(TkvComponentState entered);

  // Sets each of followers to state, last first, with the given failure
  // rule. The caller holds whatever read lock guards the list it passes.
  void SetStateOfEach(std::span<TkvStateComponent* const> followers, TkvComponentState state,
                      TkvFollowerFailure failure);

 private:
  void FireStateChange(TkvComponentState entered);

  std::atomic<TkvComponentState> state_{TkvComponentState::Inactive};
  TkvStateChangeEvent onStateChange_;
};

}  // namespace tabulon
