/*
 * Keeps the attached command handlers as unowned pointers behind a read/write lock, and moves them
 * to each step of the engine's state walk before the base class handles that step.
 */
#include "engine/api/intermediate_server_engine.h"

#include <algorithm>

namespace tabulon {

TkvIntermediateServerEngine::~TkvIntermediateServerEngine() {
  // Handlers drop their link on the going-away notice.
  NotifyGoingAway();
  // Taken only after the notice has gone out, so that a handler detaching in response can still
  // get this lock.
  TkvPortalWriteLock lock(handlersPortal_);
  handlers_.clear();
}

void TkvIntermediateServerEngine::AttachCommandHandler(TkvEngineCommandHandler& handler) {
  TkvPortalWriteLock lock(handlersPortal_);
  if (std::find(handlers_.begin(), handlers_.end(), &handler) == handlers_.end()) handlers_.push_back(&handler);
}

void TkvIntermediateServerEngine::DetachCommandHandler(TkvEngineCommandHandler& handler) {
  TkvPortalWriteLock lock(handlersPortal_);
  std::erase(handlers_, &handler);
}

std::uint32_t TkvIntermediateServerEngine::CommandHandlerCount() const {
  TkvPortalReadLock lock(handlersPortal_);
  return static_cast<std::uint32_t>(handlers_.size());
}

void TkvIntermediateServerEngine::BeforeStep(TkvComponentState step, TkvComponentState target) {
  {
    // The inner scope releases the list before the base class does its part of the step.
    TkvPortalReadLock lock(handlersPortal_);
    std::vector<TkvStateComponent*> followers;
    followers.reserve(handlers_.size());
    for (TkvEngineCommandHandler* handler : handlers_) followers.push_back(&handler->HandlerComponent());
    SetStateOfEach(followers, step, TkvFollowerFailure::Raise);
  }
  TkvBaseServerEngine::BeforeStep(step, target);
}

}  // namespace tabulon
