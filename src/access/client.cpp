/*
 * Takes a client from its configuration to a registered engine client and back. Open settles on an
 * engine, building one over its own transport when none is bound, starts transport and engine,
 * then adds the client until the log-in is accepted or given up. A nonzero clientId_ marks the
 * client as active, and changing its name or engine closes it first. Close removes the
 * registration but does not stop the engine or the transport.
 */
#include "access/client.h"

#include <mutex>

#include "access/access_error.h"
#include "access/remote_server_engine.h"
#include "access/session.h"
#include "base/elf_hash.h"
#include "base/ini_file.h"
#include "base/result_codes.h"
#include "os/file_system.h"

namespace tabulon {

namespace {

std::mutex& MakerMutex() {
  static std::mutex mutex;
  return mutex;
}

TkvClient::TkvTransportMaker& Maker() {
  static TkvClient::TkvTransportMaker maker;
  return maker;
}

}  // namespace

void TkvBaseClient::SetServerEngine(TkvBaseServerEngine* engine) {
  if (engine == engine_) return;
  if (Active()) Close();
  engine_ = engine;
}

TkvClient::TkvClient() = default;

TkvClient::~TkvClient() {
  try {
    Close();
  } catch (...) {
  }
  // The engine was handed a bare pointer to the transport, so it is freed first; engine_ is
  // cleared before that so it never points at a freed engine.
  engine_ = nullptr;
  ownEngine_.reset();
  if (ownTransport_ != nullptr) ownTransport_->Destroy();
  ownTransport_.reset();
}

void TkvClient::SetTransportMaker(TkvTransportMaker maker) {
  std::lock_guard lock(MakerMutex());
  Maker() = std::move(maker);
}

TkvClient* TkvClient::FindClient(std::string_view name) {
  return static_cast<TkvClient*>(TkvDBListItem::Find(TkvDBListKind::Client, [&](TkvDBListItem& item) {
    return SameName(static_cast<TkvClient&>(item).ClientName(), name);
  }));
}

void TkvClient::SetClientName(std::string name) {
  if (name == name_) return;
  if (Active()) Close();
  name_ = std::move(name);
}

void TkvClient::BindOwnEngine(std::unique_ptr<TkvBaseTransport> transport) {
  if (transport == nullptr) RaiseAccessError(access_text::NoTransport);
  // Closing comes before engine_ changes, because Close sends ClientRemove through engine_ with an
  // id which that engine issued.
  if (Active()) Close();
  engine_ = nullptr;
  ownEngine_.reset();
  if (ownTransport_ != nullptr) ownTransport_->Destroy();
  ownTransport_.reset();
  auto engine = std::make_unique<TkvRemoteServerEngine>();
  engine->SetTransport(transport.get());
  ownTransport_ = std::move(transport);
  ownEngine_ = std::move(engine);
  engine_ = ownEngine_.get();
}

void TkvClient::MakeOwnEngine() {
  TkvIniFile ini;
  std::string error;
  TkvIniFile::Load(os::TkvFileSystem::Default(), configFile_, ini, error);
  const std::string protocol = ini.GetString("Client Configuration", "Protocol", "TCP/IP");
  const std::string serverName = ini.GetString("Client Configuration", "ServerName", "");
  TkvTransportMaker maker;
  {
    // The maker is copied under the lock and called outside it, so a maker that itself calls
    // SetTransportMaker does not deadlock.
    std::lock_guard lock(MakerMutex());
    maker = Maker();
  }
  std::unique_ptr<TkvBaseTransport> transport = maker ? maker(protocol, serverName) : nullptr;
  if (!transport) RaiseAccessError(access_text::NoTransport);
  BindOwnEngine(std::move(transport));
}

void TkvClient::Open() {
  if (Active()) return;
  if (engine_ == nullptr) MakeOwnEngine();
  if (auto* remote = dynamic_cast<TkvRemoteServerEngine*>(engine_)) {
    TkvBaseTransport* transport = remote->Transport();
    if (transport == nullptr) RaiseAccessError(access_text::NoTransport);
    if (transport->ServerName().empty()) RaiseEngineError(result::NoServerName);
    if (transport->State() != TkvComponentState::Started) transport->Startup();
  }
  const TkvComponentState state = engine_->State();
  if (state == TkvComponentState::Inactive || state == TkvComponentState::Stopped) engine_->Startup();

  // Retries work on copies, so what the log-in event fills in does not replace the stored user
  // name and password.
  std::string userName = userName_;
  std::string password = password_;
  for (int attempt = 0;; ++attempt) {
    const std::uint32_t computed = ElfHash(password);
    std::uint32_t hash = computed;
    std::uint32_t id = 0;
    std::int32_t code = engine_->ClientAdd(name_, userName, timeOut_, id, hash);
    if (code == 0 && hash != computed) {
      // The engine holds another password for the user.
      engine_->ClientRemove(TkvCaller::Client(id), id);
      code = result::UnknownUserOrPassword;
    }
    if (code == 0) {
      clientId_ = id;
      return;
    }
    // With passwordRetries_ at 3 the event can be asked after attempts 0, 1 and 2; a refusal at
    // attempt 3 raises, so ClientAdd runs at most four times. Any other code raises at once.
    if (code != result::UnknownUserOrPassword || attempt >= passwordRetries_ || !onLogin_ ||
        !onLogin_(*this, userName, password)) {
      RaiseEngineError(code);
    }
  }
}

void TkvClient::Close() {
  if (!Active()) return;
  // Sessions go first, while the client is still active and registered with the engine.
  for (TkvDBListItem* item : TkvDBListItem::Items(TkvDBListKind::Session)) {
    auto* session = static_cast<TkvSession*>(item);
    if (session->Active() && session->OwnerClient() == this) session->Close();
  }
  const std::uint32_t id = clientId_;
  clientId_ = 0;
  if (engine_ != nullptr) engine_->ClientRemove(TkvCaller::Client(id), id);
}

}  // namespace tabulon
