/*
 * Routes requests that no operation claims and leads the enabled transports through the handler's
 * state changes. Process passes a record to Dispatch, which in this base goes straight to
 * UnknownMessage: plug-ins are asked first, then engine manager commands are queued for the main
 * thread, and anything left gets an error reply. Transports and plug-ins sit in two lists of plain
 * pointers, each behind its own portal, while the manager and queue links are atomics that worker
 * threads can read without a lock.
 */
#include "net/base_command_handler.h"

#include <algorithm>

#include "base/format.h"
#include "base/texts.h"
#include "engine/api/operation_catalogue.h"
#include "net/base_plugin_command_handler.h"
#include "net/base_transport.h"

namespace tabulon {

TkvBaseCommandHandler::TkvBaseCommandHandler() = default;

TkvBaseCommandHandler::~TkvBaseCommandHandler() {
  // Sent while the lists and their portals still exist, because transports and plug-ins drop their
  // links in answer to it.
  NotifyGoingAway();
  SetEngineManager(nullptr);
}

void TkvBaseCommandHandler::SetEngineManager(TkvBaseEngineManager* manager) {
  TkvBaseEngineManager* old = EngineManager();
  if (old == manager) return;
  if (old != nullptr) old->RemoveCommandHandler(*this);
  if (manager != nullptr) {
    // The manager sets the link back through SetEngineManagerLink; with null there is no manager
    // to do so, hence the direct store in the other branch.
    manager->AddCommandHandler(*this);
  } else {
    manager_.store(nullptr, std::memory_order_release);
  }
}

void TkvBaseCommandHandler::SetEngineManagerLink(TkvBaseEngineManager* manager) {
  manager_.store(manager, std::memory_order_release);
}

void TkvBaseCommandHandler::AddTransport(TkvBaseTransport& transport) {
  TkvPortalWriteLock lock(transportsPortal_);
  if (std::find(transports_.begin(), transports_.end(), &transport) == transports_.end()) {
    transports_.push_back(&transport);
  }
}

void TkvBaseCommandHandler::RemoveTransport(TkvBaseTransport& transport) {
  TkvPortalWriteLock lock(transportsPortal_);
  std::erase(transports_, &transport);
}

std::vector<TkvBaseTransport*> TkvBaseCommandHandler::Transports() const {
  TkvPortalReadLock lock(transportsPortal_);
  // Returns a copy made under the lock. The pointers own nothing, so a transport may leave the
  // list after the call returns.
  return transports_;
}

std::uint32_t TkvBaseCommandHandler::TransportCount() const {
  TkvPortalReadLock lock(transportsPortal_);
  return static_cast<std::uint32_t>(transports_.size());
}

void TkvBaseCommandHandler::AddPluginHandler(TkvBasePluginCommandHandler& handler) {
  TkvPortalWriteLock lock(pluginsPortal_);
  if (std::find(plugins_.begin(), plugins_.end(), &handler) == plugins_.end()) plugins_.push_back(&handler);
}

void TkvBaseCommandHandler::RemovePluginHandler(TkvBasePluginCommandHandler& handler) {
  TkvPortalWriteLock lock(pluginsPortal_);
  std::erase(plugins_, &handler);
}

std::vector<TkvBasePluginCommandHandler*> TkvBaseCommandHandler::PluginHandlers() const {
  TkvPortalReadLock lock(pluginsPortal_);
  return plugins_;
}

void TkvBaseCommandHandler::Process(TkvRequestPtr record) {
  if (record == nullptr) return;
  Dispatch(*record);
}

void TkvBaseCommandHandler::Dispatch(TkvRequestRecord& record) { UnknownMessage(record); }

bool TkvBaseCommandHandler::IsManagerMessage(std::uint32_t number) const {
  // Relies on the manager's message numbers being contiguous: 0x0A00 to 0x0A03 pass, 0x0A04 does
  // not.
  return number >= kMsgEngineManagerRestart && number <= kMsgEngineManagerStop;
}

bool TkvBaseCommandHandler::MayRunManagerCommand(const TkvRequestRecord& record, std::string& why) const {
  if (record.boundClientId == 0) {
    why = "no client is attached";
    return false;
  }
  return true;
}

void TkvBaseCommandHandler::UnknownMessage(TkvRequestRecord& record) {
  {
    // Held while the plug-ins run, so none can be removed from the list in the middle of its call;
    // registration waits for the walk to end.
    TkvPortalReadLock lock(pluginsPortal_);
    for (TkvBasePluginCommandHandler* plugin : plugins_) {
      bool handled = false;
      plugin->ProcessMessage(record, handled);
      if (handled) return;
    }
  }
  const std::uint32_t number = record.messageNumber;
  // Without a manager these numbers fall through and are answered like any other unknown message.
  if (TkvBaseEngineManager* manager = EngineManager(); manager != nullptr && IsManagerMessage(number)) {
    // Handled either way, and never answered.
    std::string why;
    TkvMainThreadQueue* queue = MainThreadQueue();
    if (queue == nullptr) why = "no main-thread queue takes it";
    // The tests stop at the first refusal, so why carries that one's reason, and the manager is
    // asked only once a queue exists and the client has passed.
    if (queue == nullptr || !MayRunManagerCommand(record, why) || !manager->MayTakeCommand(number, why)) {
      WriteErrorFormattedLine("Engine manager message %x from client %d refused: %s",
                              {number, record.boundClientId, why});
      return;
    }
    // Run by the main thread, which owns the engines a shutdown frees.
    queue->Post([manager, number] { manager->ProcessCommand(number); });
    return;
  }
  if (EventLogEnabled()) WriteLine(FormatText(GetText(TkvTextTable::Server, 153), {number}));
  TkvBaseTransport::Reply(number, kUnknownMessageResult);
}

bool TkvBaseCommandHandler::IgnoresTarget(TkvComponentState target) const {
  return target == TkvComponentState::Stopping || target == TkvComponentState::Stopped;
}

void TkvBaseCommandHandler::BeforeStep(TkvComponentState step, TkvComponentState) {
  // Kept through the whole step, so no transport can leave the list while it is being moved to the
  // new state.
  TkvPortalReadLock lock(transportsPortal_);
  std::vector<TkvStateComponent*> enabled;
  enabled.reserve(transports_.size());
  for (TkvBaseTransport* transport : transports_) {
    if (transport->Enabled()) enabled.push_back(transport);
  }
  // With Isolate, one transport's failure does not hold back the others; the failed one is handed
  // to TakeOutOfService.
  SetStateOfEach(enabled, step, TkvFollowerFailure::Isolate);
}

void TkvBaseCommandHandler::TakeOutOfService(TkvStateComponent& follower) {
  // Disabling it makes the Enabled test in BeforeStep pass it over in later steps. A follower that
  // is not a transport is left alone.
  if (auto* transport = dynamic_cast<TkvBaseTransport*>(&follower)) transport->SetEnabled(false);
}

void TkvBaseCommandHandler::ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) {
  TkvStateComponent::ComponentNotice(sender, notice);
}

}  // namespace tabulon
