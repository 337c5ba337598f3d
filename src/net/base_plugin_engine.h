// TkvBasePluginEngine: the engine of a plug-in, the owner of the plug-in
// command handlers that name it. Its walk is the plug-in variant: before
// each step every registered handler is set to the walk's final target
// (not when that target is Stopping, Stopped, Unsupported or Failed);
// Inactive and Stopped run EnterInactive, ShuttingDown and Stopping
// EnterShuttingDown; the state byte changes after the entry action.
#pragma once

#include <vector>

#include "base/engine_manager.h"
#include "base/read_write_portal.h"
#include "base/state_component.h"

namespace tabulon {

class TkvBasePluginCommandHandler;

class TkvBasePluginEngine : public TkvStateComponent, public TkvManagedPluginEngine {
 public:
  TkvBasePluginEngine() = default;
  // Handlers hear the going-away notice and drop their link.
  ~TkvBasePluginEngine() override;

  // Called by TkvBasePluginCommandHandler::SetPluginEngine. Adding twice
  // keeps one entry; removing an unknown one does nothing; neither while
  // the engine walks.
  void AddHandler(TkvBasePluginCommandHandler& handler);
  void RemoveHandler(TkvBasePluginCommandHandler& handler);
  std::vector<TkvBasePluginCommandHandler*> Handlers() const;

  // Ends every client's work in the plug-in; the base has none.
  void ReleaseAllClientWork() override {}

 protected:
  void BeforeStep(TkvComponentState step, TkvComponentState target) override;
  void RunEntryAction(TkvComponentState entered) override;
  bool SetsStateAfterEntryAction() const override { return true; }

 private:
  mutable TkvReadWritePortal handlersPortal_;
  std::vector<TkvBasePluginCommandHandler*> handlers_;
};

}  // namespace tabulon
