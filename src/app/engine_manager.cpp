/*
 * Builds the server's components, wires them together and takes them down in a controlled order.
 * Each one is configured while still held locally, then handed to the base class, which owns it;
 * the pointers kept here are for wiring and access only. Requests go from the transports through
 * the thread pool to the command handler and on to the engine, so those are created before the
 * transports. Manager messages pass through a replaceable router and gate.
 */
#include "app/engine_manager.h"

#include "os/file_system.h"

namespace tabulon {

TKVEngineManager::TKVEngineManager(TkvEngineManagerOptions options)
    : home_(std::move(options.home)), net_(std::move(options.net)), mainQueue_(options.mainQueue) {
  auto log = std::make_unique<TkvEventLog>();
  log->SetCacheLimit(kLogCacheLimit);
  log->SetFileName(os::JoinPath(home_, kEventLogFileName));
  log->SetEnabled(true);
  log_ = &AddComponent(std::move(log), TkvOwnedKind::Other);

  auto engine = std::make_unique<TkvServerEngine>(std::move(options.engine));
  engine->SetName("ServerEngine");
  engine->SetEventLog(log_);
  engine->SetCollectGarbage(true);
  engine->SetMaxRAM(kInitialMaxRamMb);
  engine->SetSQLEngine(&sql_);
  if (mainQueue_ != nullptr) engine->SetMainThreadQueue(mainQueue_);
  // The plug-in's release of departed clients' work; nothing until a
  // plug-in is added.
  engine->SetOnCollectGarbage([](TkvServerEngine&) {});
  engine_ = &AddComponent(std::move(engine), TkvOwnedKind::ServerEngine);

  auto handler = std::make_unique<TkvServerCommandHandler>();
  handler->SetEventLog(log_);
  handler->SetServerEngine(engine_);
  handler->SetMainThreadQueue(mainQueue_);
  handler_ = &AddComponent(std::move(handler), TkvOwnedKind::Other);
  handler_->SetEngineManager(this);

  auto monitor = std::make_unique<TkvSecurityMonitor>();
  monitor->SetServerEngine(engine_);
  monitor_ = &AddComponent(std::move(monitor), TkvOwnedKind::Other);

  auto pool = std::make_unique<TkvThreadPool>();
  pool->SetEventLog(log_);
  pool->SetMaxCount(kThreadPoolMax);
  pool_ = &AddComponent(std::move(pool), TkvOwnedKind::Other);

  // MakeTransport uses log_, pool_ and handler_, so these calls must stay after the creation of
  // all three.
  sup_ = &MakeTransport(TkvTransportProtocol::SingleUser);
  ipx_ = &MakeTransport(TkvTransportProtocol::IpxSpx);
  tcp_ = &MakeTransport(TkvTransportProtocol::TcpIp);
}

TkvLegacyTransport& TKVEngineManager::MakeTransport(TkvTransportProtocol protocol) {
  auto transport = std::make_unique<TkvLegacyTransport>();
  transport->SetProtocol(protocol);
  transport->SetProgramFolder(home_);
  transport->SetEventLog(log_);
  transport->SetEventLogOptions(kvtpLogErrors);
  transport->SetMode(TkvTransportMode::kvtmListen);
  transport->SetRespondToBroadcasts(true);
  transport->SetThreadPool(pool_);
  // Starts from the transport's own limits so that only the message size is replaced and the
  // others keep their values.
  TkvAssemblyLimits limits = transport->AssemblyLimits();
  limits.maxMessageBytes = net_.maxMessageBytes;
  transport->SetAssemblyLimits(limits);
  transport->SetCommandHandler(handler_);
  // Comes after the pool, limits and handler are set, so a transport is not enabled without them.
  transport->SetEnabled(true);
  return AddComponent(std::move(transport), TkvOwnedKind::Transport);
}

TKVEngineManager::~TKVEngineManager() {
  // From here on a manager message takes the base class's path instead of the router's.
  router_ = nullptr;
  // An exception leaving a destructor would end the process, so a failed shut-down is logged and
  // the steps below still run. The log is still alive, as the base releases the components later.
  try {
    Shutdown();
  } catch (const std::exception& e) {
    log_->WriteLine(std::string("Shut-down at exit failed: ") + e.what());
  }
  // The transports are down now; the pool's workers end before the
  // handler and engine they call go.
  pool_->Destroy();
  handler_->SetMainThreadQueue(nullptr);
  // sql_ is a member and is destroyed before the base class releases the engine, which would
  // otherwise be left holding a dangling pointer.
  engine_->SetSQLEngine(nullptr);
}

void TKVEngineManager::AddPluginEngine(std::unique_ptr<TkvStateComponent> engine) {
  AddComponent(std::move(engine), TkvOwnedKind::PluginEngine);
}

bool TKVEngineManager::ProcessCommand(std::uint32_t message) {
  if (router_) return router_(message);
  return TkvBaseEngineManager::ProcessCommand(message);
}

bool TKVEngineManager::MayTakeCommand(std::uint32_t message, std::string& why) const {
  // Without a gate every message may be taken, and why is left untouched.
  return gate_ ? gate_(message, why) : true;
}

}  // namespace tabulon
