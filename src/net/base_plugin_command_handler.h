// TkvBasePluginCommandHandler: a plug-in's handler of the messages the
// command handler has no operation for. It registers with its command
// handler (which offers it every unknown message) and with its plug-in
// engine (which walks it along), and unregisters when either link is
// changed or goes away.
#pragma once

#include <atomic>

#include "base/state_component.h"
#include "net/request_record.h"

namespace tabulon {

class TkvBaseCommandHandler;
class TkvBasePluginEngine;

class TkvBasePluginCommandHandler : public TkvStateComponent {
 public:
  TkvBasePluginCommandHandler();
  ~TkvBasePluginCommandHandler() override;

  TkvBaseCommandHandler* CommandHandler() const { return handler_.load(std::memory_order_acquire); }
  void SetCommandHandler(TkvBaseCommandHandler* handler);
  TkvBasePluginEngine* PluginEngine() const { return engine_.load(std::memory_order_acquire); }
  void SetPluginEngine(TkvBasePluginEngine* engine);

  // Offered every message no operation has, on the pooled thread that
  // received it. Sets handled when this handler took the message; it then
  // replies itself (TkvBaseTransport::Reply) or not at all. The record stays
  // the command handler's.
  virtual void ProcessMessage(TkvRequestRecord& record, bool& handled) = 0;

 protected:
  void ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) override;

 private:
  std::atomic<TkvBaseCommandHandler*> handler_{nullptr};
  std::atomic<TkvBasePluginEngine*> engine_{nullptr};
};

}  // namespace tabulon
