/*
 * Ties a plug-in command handler to one command handler and one plug-in engine, either of which
 * may be null. Each setter swaps the atomic pointer, leaves the old partner and then joins the new
 * one. ComponentNotice uses the same setters to drop a partner that is going away, so a link can
 * end from either side.
 */
#include "net/base_plugin_command_handler.h"

#include "net/base_command_handler.h"
#include "net/base_plugin_engine.h"

namespace tabulon {

TkvBasePluginCommandHandler::TkvBasePluginCommandHandler() = default;

TkvBasePluginCommandHandler::~TkvBasePluginCommandHandler() {
  // Sent first, while both links still stand.
  NotifyGoingAway();
  SetCommandHandler(nullptr);
  SetPluginEngine(nullptr);
}

void TkvBasePluginCommandHandler::SetCommandHandler(TkvBaseCommandHandler* handler) {
  TkvBaseCommandHandler* old = handler_.exchange(handler, std::memory_order_acq_rel);
  // Setting the same partner again stops here, which avoids a second registration.
  if (old == handler) return;
  if (old != nullptr) {
    old->RemovePluginHandler(*this);
    old->UnregisterDependent(*this);
  }
  if (handler != nullptr) {
    handler->RegisterDependent(*this);
    handler->AddPluginHandler(*this);
  }
}

void TkvBasePluginCommandHandler::SetPluginEngine(TkvBasePluginEngine* engine) {
  TkvBasePluginEngine* old = engine_.exchange(engine, std::memory_order_acq_rel);
  if (old == engine) return;
  if (old != nullptr) {
    old->RemoveHandler(*this);
    old->UnregisterDependent(*this);
  }
  if (engine != nullptr) {
    engine->RegisterDependent(*this);
    engine->AddHandler(*this);
  }
}

void TkvBasePluginCommandHandler::ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) {
  TkvStateComponent::ComponentNotice(sender, notice);
  if (notice.kind != TkvNoticeKind::GoingAway) return;
  TkvBaseCommandHandler* handler = CommandHandler();
  // Clearing the link calls back into the sender, so a departing handler must send its notice
  // while it can still take those calls.
  if (handler != nullptr && static_cast<TkvComponent*>(handler) == &sender) SetCommandHandler(nullptr);
  TkvBasePluginEngine* engine = PluginEngine();
  if (engine != nullptr && static_cast<TkvComponent*>(engine) == &sender) SetPluginEngine(nullptr);
}

}  // namespace tabulon
