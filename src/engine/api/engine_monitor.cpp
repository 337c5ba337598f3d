/*
 * Keeps sets of action numbers, ties a monitor to at most one server engine, and asks extenders in
 * turn to agree to an action. Attaching registers the monitor as dependent and as monitor; engine_
 * then stays set until a detach or the engine's going-away notice.
 */
#include "engine/api/engine_monitor.h"

#include <exception>

#include "base/result_codes.h"
#include "engine/api/base_server_engine.h"

namespace tabulon {

TkvEngineActionSet::TkvEngineActionSet(std::initializer_list<int> actions) {
  for (int action : actions) Add(action);
}

void TkvEngineActionSet::Add(int action) {
  // Tested before the cast, which would turn a negative number into a huge index; numbers out of
  // range are ignored.
  if (action >= 0 && action < engine_action::kSetSize) bits_.set(static_cast<std::size_t>(action));
}

void TkvEngineActionSet::Remove(int action) {
  if (action >= 0 && action < engine_action::kSetSize) bits_.reset(static_cast<std::size_t>(action));
}

bool TkvEngineActionSet::Holds(int action) const {
  return action >= 0 && action < engine_action::kSetSize && bits_.test(static_cast<std::size_t>(action));
}

// An empty set hears every action, so removing the last one widens it: {3} without 3 also hears 7.
bool TkvEngineActionSet::Hears(int action) const { return IsEmpty() || Holds(action); }

TkvBaseEngineMonitor::~TkvBaseEngineMonitor() { SetServerEngine(nullptr); }

void TkvBaseEngineMonitor::SetServerEngine(TkvBaseServerEngine* engine) {
  if (engine == engine_) return;
  if (engine_ != nullptr) {
    engine_->UnregisterMonitor(*this);
    engine_->UnregisterDependent(*this);
  }
  engine_ = engine;
  if (engine_ != nullptr) {
    // As a dependent the monitor hears when the engine goes away.
    engine_->RegisterDependent(*this);
    engine_->RegisterMonitor(*this);
  }
}

void TkvBaseEngineMonitor::ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) {
  TkvLoggableComponent::ComponentNotice(sender, notice);
  if (notice.kind != TkvNoticeKind::GoingAway || engine_ == nullptr) return;
  if (static_cast<TkvComponent*>(engine_) != &sender) return;
  engine_->UnregisterMonitor(*this);
  // Cleared so that the destructor's SetServerEngine(nullptr) returns early and makes no call into
  // the departed engine.
  engine_ = nullptr;
}

std::int32_t NotifyExtenders(std::span<const std::shared_ptr<TkvBaseEngineExtender>> extenders,
                             TkvServerObject& object, int action, int failAction) {
  for (std::size_t i = 0; i < extenders.size(); ++i) {
    TkvBaseEngineExtender& extender = *extenders[i];
    if (!extender.Actions().Hears(action)) continue;
    std::int32_t answer;
    try {
      answer = extender.Notify(object, action);
    } catch (...) {
      answer = ExceptionToResult(std::current_exception());
    }
    if (answer == result::Success) continue;
    // Those that already agreed learn that the action will not happen.
    for (std::size_t j = 0; j < i; ++j) {
      // After a refusal at index 2, extenders 0 and 1 get failAction, the refuser does not.
      // Answers and exceptions are dropped here, so the refusal stays the result.
      try {
        extenders[j]->Notify(object, failAction);
      } catch (...) {
      }
    }
    return answer;
  }
  return result::Success;
}

}  // namespace tabulon
