/*
 * Keeps the links between components in step at both ends and sends notices along them. Each
 * component lists its dependents and its subjects under its own padlock. No function here holds
 * two padlocks at once, so components linking or unlinking in opposite directions do not wait on
 * each other. Notices go out from a copy of the list with no padlock held, which lets handlers
 * call back in.
 */
#include "base/component.h"

#include <algorithm>
#include <mutex>

#include "base/exceptions.h"
#include "base/format.h"

namespace tabulon {
namespace {

void EraseOne(std::vector<TkvComponent*>& list, const TkvComponent* item) {
  const auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

}  // namespace

TkvComponent::TkvComponent() = default;

TkvComponent::~TkvComponent() {
  // Must precede the swap below: once dependents_ is empty, nobody would be told.
  NotifyGoingAway();
  std::vector<TkvComponent*> dependents;
  std::vector<TkvComponent*> subjects;
  {
    std::lock_guard lock(padlock_);
    dependents.swap(dependents_);
    subjects.swap(subjects_);
  }
  for (TkvComponent* dependent : dependents) dependent->RemoveSubject(*this);
  for (TkvComponent* subject : subjects) {
    std::lock_guard lock(subject->padlock_);
    EraseOne(subject->dependents_, this);
  }
}

std::string TkvComponent::Version() const {
  // The divisor must be floating point: 41300 / 10000.0 gives 4.13, shown as "4.1300", while
  // integer division would give 4.
  return FormatText("%5.4f", {kEngineVersion / 10000.0});
}

void TkvComponent::RegisterDependent(TkvComponent& dependent) {
  if (&dependent == this) RaiseInternalError("a component cannot depend on itself");
  {
    std::lock_guard lock(padlock_);
    // A repeated registration can stop here, as the first one also records the back link.
    if (std::find(dependents_.begin(), dependents_.end(), &dependent) != dependents_.end()) return;
    dependents_.push_back(&dependent);
  }
  dependent.AddSubject(*this);
}

void TkvComponent::UnregisterDependent(TkvComponent& dependent) {
  {
    std::lock_guard lock(padlock_);
    EraseOne(dependents_, &dependent);
  }
  dependent.RemoveSubject(*this);
}

bool TkvComponent::HasDependent(const TkvComponent& dependent) const {
  std::lock_guard lock(padlock_);
  return std::find(dependents_.begin(), dependents_.end(), &dependent) != dependents_.end();
}

std::size_t TkvComponent::DependentCount() const {
  std::lock_guard lock(padlock_);
  return dependents_.size();
}

void TkvComponent::NotifyStateChange(TkvComponentState state) {
  Notify({TkvNoticeKind::StateChanged, state});
}

void TkvComponent::NotifyGoingAway() {
  {
    std::lock_guard lock(padlock_);
    if (goingAwaySent_) return;
    // Set before sending, so a handler that calls this again finds the flag and returns.
    goingAwaySent_ = true;
  }
  Notify({TkvNoticeKind::GoingAway, TkvComponentState::Inactive});
}

bool TkvComponent::GoingAwaySent() const {
  std::lock_guard lock(padlock_);
  return goingAwaySent_;
}

void TkvComponent::ComponentNotice(TkvComponent&, const TkvComponentNotice&) {}

void TkvComponent::Notify(const TkvComponentNotice& notice) {
  std::vector<TkvComponent*> snapshot;
  {
    std::lock_guard lock(padlock_);
    // Copied in registration order and walked backwards: A, B, C are called as C, B, A. If C's
    // handler unregisters B, B is skipped; a component registered during the walk misses this
    // notice.
    snapshot = dependents_;
  }
  // Handlers may unregister themselves or others; a component dropped from
  // the list meanwhile is skipped rather than called.
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    if (!HasDependent(**it)) continue;
    (*it)->ComponentNotice(*this, notice);
  }
}

void TkvComponent::AddSubject(TkvComponent& subject) {
  std::lock_guard lock(padlock_);
  if (std::find(subjects_.begin(), subjects_.end(), &subject) == subjects_.end()) {
    subjects_.push_back(&subject);
  }
}

void TkvComponent::RemoveSubject(TkvComponent& subject) {
  std::lock_guard lock(padlock_);
  EraseOne(subjects_, &subject);
}

}  // namespace tabulon
