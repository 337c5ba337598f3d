/*
 * Runs lifecycle operations over a list of owned components and keeps a separate list of command
 * handlers it does not own. Adopt looks up each component's interfaces once and stores the
 * pointers, which the later loops use according to the component's kind. Operations walk the list
 * in the order of adding, while destruction walks it backwards. Only the handler list has a lock,
 * so work on the owned components must stay on one thread.
 */
#include "base/engine_manager.h"

#include <algorithm>

#include "base/exceptions.h"
#include "base/loggable_component.h"
#include "base/state_component.h"

namespace tabulon {

TkvBaseEngineManager::~TkvBaseEngineManager() {
  std::vector<TkvEngineManagerClient*> handlers;
  {
    std::lock_guard lock(handlersLock_);
    handlers.swap(handlers_);
  }
  // Links are cleared before any component is released and with the lock free. A handler that
  // removes itself later finds the list already empty, and nothing happens.
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) (*it)->SetEngineManagerLink(nullptr);

  while (!owned_.empty()) {
    Owned& last = owned_.back();
    // Runs while the component is still in the list; last must not be used after pop_back.
    if (last.state != nullptr) last.state->Destroy();
    // Destroying a component may reach back here (a handler removing
    // itself); take it out of the list first.
    std::unique_ptr<TkvComponent> component = std::move(last.component);
    owned_.pop_back();
    component.reset();
  }
}

// The checks come before the component enters the list, so a refused one leaves the manager
// unchanged. The server and plugin pointers stay null for other kinds, so code must test the kind
// before using them.
void TkvBaseEngineManager::Adopt(std::unique_ptr<TkvComponent> component, TkvOwnedKind kind) {
  if (!component) RaiseInternalError("engine manager: no component to add");
  Owned owned{kind, std::move(component), nullptr, nullptr, nullptr, nullptr};
  TkvComponent* base = owned.component.get();
  owned.state = dynamic_cast<TkvStateComponent*>(base);
  owned.loggable = dynamic_cast<TkvLoggableComponent*>(base);
  if (kind == TkvOwnedKind::ServerEngine) {
    owned.server = dynamic_cast<TkvManagedServerEngine*>(base);
    if (owned.state == nullptr || owned.server == nullptr) {
      RaiseInternalError("engine manager: a server engine must be a managed state component");
    }
  } else if (kind == TkvOwnedKind::PluginEngine) {
    owned.plugin = dynamic_cast<TkvManagedPluginEngine*>(base);
    if (owned.state == nullptr || owned.plugin == nullptr) {
      RaiseInternalError("engine manager: a plug-in engine must be a managed state component");
    }
  }
  owned_.push_back(std::move(owned));
}

std::vector<TkvStateComponent*> TkvBaseEngineManager::ListServerEngines() const {
  std::vector<TkvStateComponent*> engines;
  for (const Owned& owned : owned_) {
    if (owned.kind == TkvOwnedKind::ServerEngine) engines.push_back(owned.state);
  }
  return engines;
}

template <class F>
void TkvBaseEngineManager::ForEachEngine(F&& action) {
  for (const Owned& owned : owned_) {
    if (owned.kind == TkvOwnedKind::ServerEngine || owned.kind == TkvOwnedKind::PluginEngine) {
      // state cannot be null here, because Adopt refuses engines of these two kinds without it. An
      // exception from action leaves the remaining engines untouched.
      action(*owned.state);
    }
  }
}

void TkvBaseEngineManager::ReleasePluginWork() noexcept {
  for (const Owned& owned : owned_) {
    if (owned.kind != TkvOwnedKind::PluginEngine) continue;
    // The try stands inside the loop, so one failing plug-in does not keep the others from
    // releasing their work.
    try {
      owned.plugin->ReleaseAllClientWork();
    } catch (...) {
      // Going down must not be stopped by a plug-in that cannot let go.
    }
  }
}

void TkvBaseEngineManager::Startup() {
  ForEachEngine([](TkvStateComponent& engine) { engine.Startup(); });
}

void TkvBaseEngineManager::Shutdown() {
  ReleasePluginWork();
  ForEachEngine([](TkvStateComponent& engine) {
    const TkvComponentState state = engine.State();
    // Lets Shutdown be repeated, or follow Stop, without sending a resting engine through the walk
    // again.
    if (state == TkvComponentState::Inactive || state == TkvComponentState::Stopped) return;
    engine.Shutdown();
  });
}

void TkvBaseEngineManager::Stop() {
  ReleasePluginWork();
  // Unlike Shutdown, this has no state test: each engine gets the call whatever its state.
  ForEachEngine([](TkvStateComponent& engine) { engine.Stop(); });
}

void TkvBaseEngineManager::Restart() {
  // If an engine's Shutdown throws, Startup is not reached.
  Shutdown();
  Startup();
}

void TkvBaseEngineManager::SetLogging(bool enabled) {
  for (const Owned& owned : owned_) {
    if (owned.kind == TkvOwnedKind::Transport || owned.loggable == nullptr) continue;
    owned.loggable->SetEventLogEnabled(enabled);
  }
}

void TkvBaseEngineManager::SetScriptFile(std::string_view path) {
  // substr shortens only longer paths: 300 bytes become the first 255. The path is not stored
  // here, so an engine added later does not receive it.
  const std::string shortPath(path.substr(0, kMaxScriptFileLength));
  for (const Owned& owned : owned_) {
    if (owned.kind == TkvOwnedKind::ServerEngine) owned.server->SetScriptFile(shortPath);
  }
}

bool TkvBaseEngineManager::MayTakeCommand(std::uint32_t, std::string&) const { return true; }

bool TkvBaseEngineManager::ProcessCommand(std::uint32_t message) {
  switch (message) {
    case kMsgEngineManagerRestart:
      Restart();
      return true;
    case kMsgEngineManagerShutdown:
      Shutdown();
      return true;
    case kMsgEngineManagerStartup:
      Startup();
      return true;
    case kMsgEngineManagerStop:
      Stop();
      return true;
    default:
      return false;
  }
}

void TkvBaseEngineManager::AddCommandHandler(TkvEngineManagerClient& handler) {
  {
    std::lock_guard lock(handlersLock_);
    if (std::find(handlers_.begin(), handlers_.end(), &handler) == handlers_.end()) {
      handlers_.push_back(&handler);
    }
  }
  // Called outside the lock, and also for a handler already in the list, whose link is simply set
  // again.
  handler.SetEngineManagerLink(this);
}

void TkvBaseEngineManager::RemoveCommandHandler(TkvEngineManagerClient& handler) {
  bool removed = false;
  {
    std::lock_guard lock(handlersLock_);
    const auto it = std::find(handlers_.begin(), handlers_.end(), &handler);
    if (it != handlers_.end()) {
      handlers_.erase(it);
      removed = true;
    }
  }
  // Only a handler found in this list loses its link, so one registered with another manager keeps
  // it.
  if (removed) handler.SetEngineManagerLink(nullptr);
}

std::vector<TkvEngineManagerClient*> TkvBaseEngineManager::CommandHandlers() const {
  std::lock_guard lock(handlersLock_);
  // Answers a copy, so the caller can walk it without the lock; the pointers stay valid only while
  // the handlers live.
  return handlers_;
}

}  // namespace tabulon
