// TkvBaseCommandHandler: the command handler's base. It knows its engine
// manager, its transports and its plug-in command handlers, walks its
// enabled transports along with its own state, and answers the messages no
// operation has: first the plug-in handlers, then the engine manager's four
// messages, else result 153.
//
// Registration: a transport joins the list when its CommandHandler is set,
// a plug-in handler when its CommandHandler is set; both lists are locked
// lists (walks and the unknown-message routine read, registration writes).
//
// Threads: Process runs on pooled threads, many at once; registration and
// the walk on the console thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/engine_manager.h"
#include "base/main_thread_queue.h"
#include "base/read_write_portal.h"
#include "base/state_component.h"
#include "net/request_record.h"

namespace tabulon {

class TkvBasePluginCommandHandler;
class TkvBaseTransport;

class TkvBaseCommandHandler : public TkvStateComponent, public TkvEngineManagerClient {
 public:
  // The unknown message's result.
  static constexpr std::int32_t kUnknownMessageResult = 153;

  TkvBaseCommandHandler();
  // Leaves the engine manager; transports and plug-in handlers hear the
  // going-away notice and drop their link.
  ~TkvBaseCommandHandler() override;

  // ---- Engine manager -----------------------------------------------------

  // Setting it registers with the manager (which sets the link back).
  TkvBaseEngineManager* EngineManager() const { return manager_.load(std::memory_order_acquire); }
  void SetEngineManager(TkvBaseEngineManager* manager);
  void SetEngineManagerLink(TkvBaseEngineManager* manager) override;

  // Where the engine manager's messages (0x0A00 to 0x0A03) are posted; they
  // run there through ProcessCommand, never on the worker that received
  // them. The queue's owner drains it on the main thread and must stop
  // draining before the manager goes. Without a queue they are refused.
  void SetMainThreadQueue(TkvMainThreadQueue* queue) { mainQueue_.store(queue, std::memory_order_release); }
  TkvMainThreadQueue* MainThreadQueue() const { return mainQueue_.load(std::memory_order_acquire); }

  // ---- Transports and plug-in handlers ------------------------------------

  // Called by TkvBaseTransport::SetCommandHandler. Adding twice keeps one
  // entry; removing an unknown one does nothing.
  virtual void AddTransport(TkvBaseTransport& transport);
  virtual void RemoveTransport(TkvBaseTransport& transport);
  std::vector<TkvBaseTransport*> Transports() const;
  std::uint32_t TransportCount() const;

  // Called by TkvBasePluginCommandHandler::SetCommandHandler.
  void AddPluginHandler(TkvBasePluginCommandHandler& handler);
  void RemovePluginHandler(TkvBasePluginCommandHandler& handler);
  std::vector<TkvBasePluginCommandHandler*> PluginHandlers() const;

  // ---- Requests -------------------------------------------------------------

  // Dispatches the record by its message number, then frees it. Replies go
  // through TkvBaseTransport::Reply (the thread's context).
  void Process(TkvRequestPtr record);
  // The same for a record its caller keeps (and may use again).
  void Process(TkvRequestRecord& record) { Dispatch(record); }

 protected:
  // Runs fn(transport) for the transport at index under the list's read
  // lock (it cannot leave meanwhile); false when there is none.
  template <class Fn>
  bool WithTransport(std::uint32_t index, Fn&& fn) const {
    TkvPortalReadLock lock(transportsPortal_);
    if (index >= transports_.size()) return false;
    fn(*transports_[index]);
    return true;
  }

  // Runs the operation of the record's message number; the base knows none
  // and runs UnknownMessage.
  virtual void Dispatch(TkvRequestRecord& record);
  // The plug-in handlers in registration order (the first that reports it
  // handled ends the walk), then the engine manager's messages, else
  // result 153 without data (its text logged while logging is on).
  void UnknownMessage(TkvRequestRecord& record);
  // Whether the record's client may have an engine manager message run;
  // the base asks only that a client be attached. why names the refusal.
  virtual bool MayRunManagerCommand(const TkvRequestRecord& record, std::string& why) const;

  // The walk: enabled transports, last first, follow each step; a
  // transport that fails its step is logged, set Failed and disabled, and
  // the others go on. Stopping and Stopped are not taken as targets.
  bool IgnoresTarget(TkvComponentState target) const override;
  void BeforeStep(TkvComponentState step, TkvComponentState target) override;
  void TakeOutOfService(TkvStateComponent& follower) override;

  void ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) override;

 private:
  bool IsManagerMessage(std::uint32_t number) const;

  std::atomic<TkvBaseEngineManager*> manager_{nullptr};
  std::atomic<TkvMainThreadQueue*> mainQueue_{nullptr};
  mutable TkvReadWritePortal transportsPortal_;
  std::vector<TkvBaseTransport*> transports_;
  mutable TkvReadWritePortal pluginsPortal_;
  std::vector<TkvBasePluginCommandHandler*> plugins_;
};

}  // namespace tabulon
