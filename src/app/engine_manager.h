// TKVEngineManager: the server's components, created in this order (the
// order of every walk) and wired as the server needs them:
//
//   EventLog          the log file home/"KVServer.log" (cache of 50 lines,
//                     flushed by its own timer thread a second after the
//                     last line)
//   ServerEngine      the local engine, collecting garbage, its SQL engine
//                     and the main-thread queue of the process
//   CommandHandler    the server command handler of the engine, with this
//                     manager and the main-thread queue (manager messages)
//   SecurityMonitor   on the engine
//   ThreadPool        up to 256 workers
//   SUPTransport      single-user channel, server name "Local"
//   IPXSPXTransport   IPX/SPX (on its loopback emulation, or unsupported)
//   TCPIPTransport    TCP/IP
//
// Every transport listens, answers discovery, logs its errors and hands its
// requests to the pool and the command handler. The SQL engine (not a
// component) is the manager's and outlives the engine's use of it. The
// scheduling plug-in's command handler and engine have their place at the
// end, behind AddPluginEngine; until one is added, releasing client work
// and the garbage notice do nothing.
//
// Everything here runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/engine_manager.h"
#include "base/event_log.h"
#include "base/main_thread_queue.h"
#include "engine/security_monitor.h"
#include "engine/server_engine.h"
#include "net/legacy_transport.h"
#include "net/net_settings.h"
#include "net/server_command_handler.h"
#include "net/thread_pool.h"
#include "sql/sql_engine.h"

namespace tabulon {

inline constexpr std::string_view kEventLogFileName = "KVServer.log";

struct TkvEngineManagerOptions {
  // The canonical home folder.
  std::string home;
  TkvServerEngineOptions engine;
  TkvNetSettings net;
  // The main thread's queue; must outlive the manager.
  TkvMainThreadQueue* mainQueue = nullptr;
};

class TKVEngineManager : public TkvBaseEngineManager {
 public:
  static constexpr std::uint32_t kThreadPoolMax = 256;
  static constexpr int kLogCacheLimit = 50;
  static constexpr std::uint32_t kInitialMaxRamMb = 50;

  // Runs a manager message through the console (0x0A00 to 0x0A03);
  // answers whether it was one.
  using CommandRouter = std::function<bool(std::uint32_t message)>;
  // Whether a manager message may be taken now (any thread).
  using CommandGate = std::function<bool(std::uint32_t message, std::string& why)>;

  explicit TKVEngineManager(TkvEngineManagerOptions options);
  // Shuts the engines down, detaches the SQL engine and the queue, then the
  // base releases the components, last first.
  ~TKVEngineManager() override;

  TkvEventLog& EventLog() const { return *log_; }
  TkvServerEngine& ServerEngine() const { return *engine_; }
  TkvServerCommandHandler& CommandHandler() const { return *handler_; }
  TkvThreadPool& ThreadPool() const { return *pool_; }
  TkvLegacyTransport& SUPTransport() const { return *sup_; }
  TkvLegacyTransport& IPXSPXTransport() const { return *ipx_; }
  TkvLegacyTransport& TCPIPTransport() const { return *tcp_; }
  // The three transports in component order.
  std::vector<TkvLegacyTransport*> Transports() const { return {sup_, ipx_, tcp_}; }
  const std::string& Home() const { return home_; }
  const TkvNetSettings& NetSettings() const { return net_; }

  // The plug-in's place: its engine joins the walks after the transports.
  void AddPluginEngine(std::unique_ptr<TkvStateComponent> engine);

  // With a router set (the console), the manager messages run through it;
  // without one, as the base runs them.
  void SetCommandRouter(CommandRouter router) { router_ = std::move(router); }
  void SetCommandGate(CommandGate gate) { gate_ = std::move(gate); }
  bool ProcessCommand(std::uint32_t message) override;
  bool MayTakeCommand(std::uint32_t message, std::string& why) const override;

 private:
  TkvLegacyTransport& MakeTransport(TkvTransportProtocol protocol);

  std::string home_;
  TkvNetSettings net_;
  TkvMainThreadQueue* mainQueue_ = nullptr;
  TkvSqlEngine sql_;
  TkvEventLog* log_ = nullptr;
  TkvServerEngine* engine_ = nullptr;
  TkvServerCommandHandler* handler_ = nullptr;
  TkvSecurityMonitor* monitor_ = nullptr;
  TkvThreadPool* pool_ = nullptr;
  TkvLegacyTransport* sup_ = nullptr;
  TkvLegacyTransport* ipx_ = nullptr;
  TkvLegacyTransport* tcp_ = nullptr;
  CommandRouter router_;
  CommandGate gate_;
};

}  // namespace tabulon
