/*
 * Keeps an unowned list of handler pointers under a read/write lock and walks those handlers ahead
 * of the engine's own state steps. AddHandler and RemoveHandler edit the list, Handlers hands out
 * a copy, and BeforeStep drives it.
 */
#include "net/base_plugin_engine.h"

#include <algorithm>

#include "net/base_plugin_command_handler.h"

namespace tabulon {

TkvBasePluginEngine::~TkvBasePluginEngine() {
  // Sent before the lock is taken, since a handler that answers by calling RemoveHandler needs the
  // same write lock.
  NotifyGoingAway();
  TkvPortalWriteLock lock(handlersPortal_);
  handlers_.clear();
}

void TkvBasePluginEngine::AddHandler(TkvBasePluginCommandHandler& handler) {
  TkvPortalWriteLock lock(handlersPortal_);
  if (std::find(handlers_.begin(), handlers_.end(), &handler) == handlers_.end()) handlers_.push_back(&handler);
}

void TkvBasePluginEngine::RemoveHandler(TkvBasePluginCommandHandler& handler) {
  TkvPortalWriteLock lock(handlersPortal_);
  std::erase(handlers_, &handler);
}

std::vector<TkvBasePluginCommandHandler*> TkvBasePluginEngine::Handlers() const {
  TkvPortalReadLock lock(handlersPortal_);
  return handlers_;
}

void TkvBasePluginEngine::BeforeStep(TkvComponentState, TkvComponentState target) {
  if (target >= TkvComponentState::Stopping) return;
  TkvPortalReadLock lock(handlersPortal_);
  // The read lock stays held until SetStateOfEach returns or throws.
  std::vector<TkvStateComponent*> followers(handlers_.begin(), handlers_.end());
  SetStateOfEach(followers, target, TkvFollowerFailure::Raise);
}

void TkvBasePluginEngine::RunEntryAction(TkvComponentState entered) { RunServerEntryAction(entered); }

}  // namespace tabulon
