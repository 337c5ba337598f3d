/*
 * Implements what server engines share: guarded event-log writers, the component name and the list
 * of monitors. Registration changes that list under the portal's write lock, while state steps
 * walk it under the read lock. The list holds plain pointers and owns no monitor.
 */
#include "engine/api/base_server_engine.h"

#include <algorithm>
#include <utility>

#include "base/event_log.h"
#include "engine/api/engine_monitor.h"

namespace tabulon {

TkvBaseServerEngine::TkvBaseServerEngine() = default;

TkvBaseServerEngine::~TkvBaseServerEngine() {
  // Monitors unregister themselves when they hear this; the lists they
  // touch are still whole here.
  NotifyGoingAway();
  // Taken only after the notice, since UnregisterMonitor asks for this same write lock.
  TkvPortalWriteLock lock(monitorsPortal_);
  monitors_.clear();
}

void TkvBaseServerEngine::LogLine(std::string_view text) {
  if (!LoggingOn()) return;
  if (TkvBaseLog* log = EventLog()) log->WriteLine(text);
}

void TkvBaseServerEngine::LogBlock(std::string_view title, std::span<const std::byte> data) {
  if (!LoggingOn()) return;
  if (TkvBaseLog* log = EventLog()) {
    // An exception from the dump is swallowed, so a failed log write does not reach the calling
    // operation.
    try {
      log->WriteBlock(title, data);
    } catch (...) {
    }
  }
}

void TkvBaseServerEngine::LogFormattedLine(std::string_view format, std::initializer_list<TkvFormatArg> args) {
  if (!LoggingOn()) return;
  if (TkvBaseLog* log = EventLog()) log->WriteFormattedLine(format, args);
}

bool TkvBaseServerEngine::LoggingOn() const { return EventLog() != nullptr && EventLogEnabled() && !IsReadOnly(); }

std::string TkvBaseServerEngine::Name() const {
  std::lock_guard lock(nameMutex_);
  return name_;
}

void TkvBaseServerEngine::SetName(std::string name) {
  std::lock_guard lock(nameMutex_);
  name_ = std::move(name);
}

void TkvBaseServerEngine::RegisterMonitor(TkvBaseEngineMonitor& monitor) {
  TkvPortalWriteLock lock(monitorsPortal_);
  if (std::find(monitors_.begin(), monitors_.end(), &monitor) == monitors_.end()) monitors_.push_back(&monitor);
}

void TkvBaseServerEngine::UnregisterMonitor(TkvBaseEngineMonitor& monitor) {
  TkvPortalWriteLock lock(monitorsPortal_);
  std::erase(monitors_, &monitor);
}

std::vector<TkvBaseEngineMonitor*> TkvBaseServerEngine::Monitors() const {
  TkvPortalReadLock lock(monitorsPortal_);
  // The copy is made under the lock; once that is released, nothing here stops a listed monitor
  // from unregistering.
  return monitors_;
}

void TkvBaseServerEngine::BeforeStep(TkvComponentState step, TkvComponentState) {
  TkvPortalReadLock lock(monitorsPortal_);
  // With A, B and C registered, C gets the step first and A last. The lock spans the calls, so no
  // other thread can unregister a monitor mid-walk.
  for (auto it = monitors_.rbegin(); it != monitors_.rend(); ++it) (*it)->SetMonitorState(step);
}

void TkvBaseServerEngine::RunEntryAction(TkvComponentState entered) { RunServerEntryAction(entered); }

}  // namespace tabulon
