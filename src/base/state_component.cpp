/*
 * Moves a component towards a target run state by asking NextComponentState for one step after
 * another and, for each step, running BeforeStep, the entry action, the published event and the
 * notice to dependents. Startup, Stop, Shutdown and Destroy all end in SetState, so an override of
 * that one method governs them all. SetStateOfEach carries a state over to a list of other
 * components, each of which makes its own walk. The state is atomic, but nothing here serialises
 * two walks, so callers must not start a second one on another thread.
 */
#include "base/state_component.h"

#include <exception>
#include <string>

#include "base/exceptions.h"

namespace tabulon {

namespace {

constexpr int kMustBeInactive = 1285;
constexpr int kMustBeStarted = 1286;

}  // namespace

TkvStateComponent::~TkvStateComponent() {
  // Derived parts are gone, so no walk can run their entry actions here;
  // see Destroy().
  NotifyGoingAway();
  state_.store(TkvComponentState::Inactive, std::memory_order_release);
}

void TkvStateComponent::CheckInactive() const {
  switch (State()) {
    case TkvComponentState::Inactive:
    case TkvComponentState::Unsupported:
    case TkvComponentState::Failed:
      return;
    default:
      RaiseComponentError(kMustBeInactive);
  }
}

void TkvStateComponent::CheckStarted() const {
  if (State() != TkvComponentState::Started) RaiseComponentError(kMustBeStarted);
}

void TkvStateComponent::EnterInitializing() {}
void TkvStateComponent::EnterShuttingDown() {}
void TkvStateComponent::EnterInactive() {}
void TkvStateComponent::EnterStarting() {}

void TkvStateComponent::SetState(TkvComponentState target) {
  if (IgnoresTarget(target)) return;
  const TkvComponentState remembered = State();
  if (target == remembered) return;
  try {
    TkvComponentState current = remembered;
    while (current != target) {
      const TkvComponentState next = NextComponentState(current, target);
      // A next state equal to the current one means there is no way on; the walk then ends quietly
      // short of the target, so a normal return does not prove the target was reached.
      if (next == current) break;
      BeforeStep(next, target);
      // This order decides what State() answers inside the entry action: the state being left when
      // the action runs first, the state being entered otherwise.
      if (SetsStateAfterEntryAction()) {
        RunEntryAction(next);
        state_.store(next, std::memory_order_release);
      } else {
        state_.store(next, std::memory_order_release);
        RunEntryAction(next);
      }
      current = next;
      FireStateChange(next);
    }
  } catch (...) {
    // Only the state value goes back. Entry actions of steps already completed are not undone, so
    // if the third step raises, the effects of the first two remain.
    state_.store(remembered, std::memory_order_release);
    throw;
  }
}

void TkvStateComponent::Shutdown() { SetState(TkvComponentState::Inactive); }
void TkvStateComponent::Startup() { SetState(TkvComponentState::Started); }
void TkvStateComponent::Stop() { SetState(TkvComponentState::Stopped); }

void TkvStateComponent::Destroy() noexcept {
  NotifyGoingAway();
  // The notice above comes before this test, so dependents also hear of a component that was
  // Inactive all along.
  if (State() == TkvComponentState::Inactive) return;
  try {
    SetState(TkvComponentState::Inactive);
  } catch (...) {
    // Tear-down goes on; the walk has put back the state it started from.
  }
}

bool TkvStateComponent::IgnoresTarget(TkvComponentState) const { return false; }

void TkvStateComponent::BeforeStep(TkvComponentState, TkvComponentState) {}

void TkvStateComponent::RunEntryAction(TkvComponentState entered) { RunDefaultEntryAction(entered); }

bool TkvStateComponent::SetsStateAfterEntryAction() const { return false; }

void TkvStateComponent::TakeOutOfService(TkvStateComponent&) {}

void TkvStateComponent::RunDefaultEntryAction(TkvComponentState entered) {
  switch (entered) {
    case TkvComponentState::Inactive:
      EnterInactive();
      break;
    case TkvComponentState::Initializing:
      EnterInitializing();
      break;
    case TkvComponentState::Starting:
      EnterStarting();
      break;
    case TkvComponentState::ShuttingDown:
      EnterShuttingDown();
      break;
    default:
      break;
  }
}

// A component that enters Stopped and later Inactive runs EnterInactive both times, so an override
// must tolerate a second call.
void TkvStateComponent::RunServerEntryAction(TkvComponentState entered) {
  switch (entered) {
    case TkvComponentState::Stopped:
      EnterInactive();
      break;
    case TkvComponentState::Stopping:
      EnterShuttingDown();
      break;
    default:
      RunDefaultEntryAction(entered);
      break;
  }
}

void TkvStateComponent::SetStateOfEach(std::span<TkvStateComponent* const> followers,
                                       TkvComponentState state, TkvFollowerFailure failure) {
  for (auto it = followers.rbegin(); it != followers.rend(); ++it) {
    TkvStateComponent* follower = *it;
    if (follower == nullptr) continue;
    if (failure == TkvFollowerFailure::Raise) {
      follower->SetState(state);
      continue;
    }
    try {
      follower->SetState(state);
    } catch (...) {
      WriteErrorFormattedLine("Transport state failure: %s", {CurrentExceptionText()});
      // Each recovery step has its own try block: a follower that cannot even enter Failed is
      // still taken out of service, and the loop still reaches the rest.
      try {
        follower->SetState(TkvComponentState::Failed);
      } catch (...) {
      }
      try {
        TakeOutOfService(*follower);
      } catch (...) {
      }
    }
  }
}

void TkvStateComponent::FireStateChange(TkvComponentState entered) {
  if (onStateChange_) {
    // A handler may replace the event while it runs.
    const TkvStateChangeEvent handler = onStateChange_;
    handler(*this);
  }
  // A handler that raises skips this notice and makes SetState put the old state back.
  NotifyStateChange(entered);
}

}  // namespace tabulon
