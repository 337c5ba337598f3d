// TkvBaseEngineManager: the container that owns the server's components,
// starts, stops and shuts down its engines, and knows the command handlers
// that named it as their engine manager.
//
// The operations over owned components run on the console thread; the list
// of command handlers may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/component.h"

namespace tabulon {

class TkvBaseEngineManager;
class TkvLoggableComponent;
class TkvStateComponent;

// What a command handler offers the engine manager it registers with.
class TkvEngineManagerClient {
 public:
  virtual ~TkvEngineManagerClient() = default;
  // The manager sets the handler's EngineManager back-reference: itself when
  // the handler is added, null when it is removed or the manager goes away.
  // Must not call back into the manager's handler list.
  virtual void SetEngineManagerLink(TkvBaseEngineManager* manager) = 0;
};

// What the manager asks of a server engine beyond its state walk.
class TkvManagedServerEngine {
 public:
  virtual ~TkvManagedServerEngine() = default;
  // The settings script to run (at most 255 characters).
  virtual void SetScriptFile(const std::string& path) = 0;
};

// What the manager asks of a plug-in engine beyond its state walk.
class TkvManagedPluginEngine {
 public:
  virtual ~TkvManagedPluginEngine() = default;
  // Ends every client's work in the plug-in before the engines go down.
  virtual void ReleaseAllClientWork() = 0;
};

// The role of an owned component in the manager's operations.
enum class TkvOwnedKind : std::uint8_t {
  ServerEngine,  // a TkvStateComponent and TkvManagedServerEngine
  PluginEngine,  // a TkvStateComponent and TkvManagedPluginEngine
  Transport,     // left out of SetLogging
  Other,
};

// The messages a command handler passes to the manager.
inline constexpr std::uint32_t kMsgEngineManagerRestart = 0x0A00;
inline constexpr std::uint32_t kMsgEngineManagerShutdown = 0x0A01;
inline constexpr std::uint32_t kMsgEngineManagerStartup = 0x0A02;
inline constexpr std::uint32_t kMsgEngineManagerStop = 0x0A03;

class TkvBaseEngineManager {
 public:
  static constexpr std::size_t kMaxScriptFileLength = 255;

  TkvBaseEngineManager() = default;
  TkvBaseEngineManager(const TkvBaseEngineManager&) = delete;
  TkvBaseEngineManager& operator=(const TkvBaseEngineManager&) = delete;
  // Tells every registered command handler, last first, to drop its link,
  // then releases the owned components, last first, each state component
  // after its Destroy() walk to Inactive.
  virtual ~TkvBaseEngineManager();

  // Takes ownership of component in the given role and answers it. The order
  // of adding is the component order of every operation. A server or
  // plug-in engine that is not a state component with the matching managed
  // interface is refused with an internal error.
  template <class T>
  T& AddComponent(std::unique_ptr<T> component, TkvOwnedKind kind) {
    T& added = *component;
    Adopt(std::unique_ptr<TkvComponent>(std::move(component)), kind);
    return added;
  }

  std::size_t ComponentCount() const { return owned_.size(); }

  // Every owned server engine, in component order.
  std::vector<TkvStateComponent*> ListServerEngines() const;

  // Startup on every server and plug-in engine, in component order; an
  // exception ends the operation and propagates.
  void Startup();
  // Releases the plug-ins' client work (exceptions swallowed), then shuts
  // down every server and plug-in engine that is neither Inactive nor
  // Stopped, in component order.
  void Shutdown();
  // Releases the plug-ins' client work (exceptions swallowed), then Stop on
  // every server and plug-in engine.
  void Stop();
  // Shutdown, then Startup.
  void Restart();

  // EventLogEnabled on every owned loggable component except transports.
  void SetLogging(bool enabled);
  // The script file of every server engine, cut to 255 characters.
  void SetScriptFile(std::string_view path);
  // Performs 0x0A00 restart, 0x0A01 Shutdown, 0x0A02 Startup, 0x0A03 Stop
  // and answers true; answers false for every other number. A server
  // process overrides it to run them through its console, so that the
  // console's run state and status files follow the engines.
  virtual bool ProcessCommand(std::uint32_t message);
  // Asked on the receiving thread before one of the four messages is
  // posted to the main thread: false (and why) drops it, and the command
  // handler logs the refusal. The base takes every message.
  virtual bool MayTakeCommand(std::uint32_t message, std::string& why) const;

  // The command handler list. Adding gives the handler this manager as its
  // link, removing clears it; adding twice keeps one entry, removing an
  // unknown handler does nothing. A handler removes itself before it is
  // destroyed.
  void AddCommandHandler(TkvEngineManagerClient& handler);
  void RemoveCommandHandler(TkvEngineManagerClient& handler);
  std::vector<TkvEngineManagerClient*> CommandHandlers() const;

 private:
  struct Owned {
    TkvOwnedKind kind;
    std::unique_ptr<TkvComponent> component;
    TkvStateComponent* state;            // null when not a state component
    TkvLoggableComponent* loggable;      // null when not loggable
    TkvManagedServerEngine* server;      // set for ServerEngine
    TkvManagedPluginEngine* plugin;      // set for PluginEngine
  };

  void Adopt(std::unique_ptr<TkvComponent> component, TkvOwnedKind kind);
  void ReleasePluginWork() noexcept;
  template <class F>
  void ForEachEngine(F&& action);

  std::vector<Owned> owned_;
  mutable std::mutex handlersLock_;
  std::vector<TkvEngineManagerClient*> handlers_;
};

}  // namespace tabulon
