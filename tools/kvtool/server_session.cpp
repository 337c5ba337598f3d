/*
 * Links the tool to a running server and owns the client-side objects while the command runs.
 * Connect sets up the transport for the location, reads the password, then joins engine, client
 * and session and opens the session. OpenDatabase adds one database per call on that session,
 * while Check and Fail turn result codes into the message that ends the command. CloseAll takes
 * everything down from the databases to the transport, because the upper objects use the lower
 * ones through plain pointers and names.
 */
#include "server_session.h"

#include "access/access_error.h"
#include "access/client.h"
#include "access/database.h"
#include "access/remote_server_engine.h"
#include "access/session.h"
#include "base/ini_file.h"
#include "base/result_codes.h"
#include "base/texts.h"
#include "engine/build_settings.h"
#include "net/legacy_transport.h"
#include "net/net_settings.h"
#include "os/code_page.h"
#include "os/file_system.h"
#include "table_access.h"
#include "table_session.h"

namespace tabulon::kvtool {

namespace {

// The names of the tool's objects in the access layer's lists.
constexpr const char* kToolName = "kvtool";

// What a failed connect says: a socket error number's own text (the
// protocols answer those), else the error's.
std::string ConnectFailureText(const EkvDataAccessError& e) {
  const std::int32_t code = e.Code();
  std::string_view text;
  // Codes from 10000 to 11999 are looked up as socket errors; without a text there, the
  // exception's own is used. The refused log-in, 10036, lies in the same range, so Connect must
  // deal with it before calling this.
  if (code >= 10000 && code < 12000) text = GetText(TkvTextTable::Winsock, static_cast<std::uint32_t>(code));
  const std::string shown = text.empty() ? DisplayText(e.what()) : DisplayText(text);
  return os::EscapeControls(shown) + " (result " + std::to_string(code) + ")";
}

}  // namespace

TkvServerSession::TkvServerSession(const TkvLocation& location, std::string command) : command_(std::move(command)) {
  Connect(location);
}

TkvServerSession::~TkvServerSession() { CloseAll(); }

void TkvServerSession::Connect(const TkvLocation& location) {
  auto transport = std::make_unique<TkvLegacyTransport>();
  transport->SetMode(TkvTransportMode::kvtmSend);
  if (location.Kind() == TkvLocationKind::Server) {
    std::string host;
    std::uint16_t port = 0;
    std::string why;
    if (!ParseServerAddress(location.server, host, port, why)) {
      FailWith(command_, "--server " + os::EscapeControls(location.server) + ": " + why);
    }
    // An IPv6 host holds colons itself and needs brackets to set off the port: host ::1 with port
    // 5000 gives [::1]:5000.
    const std::string name = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                             std::to_string(port);
    where_ = "the server at " + os::EscapeControls(name);
    transport->SetProtocol(TkvTransportProtocol::TcpIp);
    transport->SetServerName(name);
  } else {
    // The channel's folder as the server on that home computes it: from
    // the home's [net] settings, with the same fallback for a long path.
    os::TkvFileSystem& fs = os::TkvFileSystem::Default();
    os::TkvFileInfo info;
    if (!fs.Info(location.local, info).ok() || !info.isFolder) {
      FailWith(command_, "the home folder " + os::EscapeControls(location.local) + " does not exist");
    }
    const std::string home = fs.Canonical(location.local);
    where_ = "the server on " + os::EscapeControls(home);
    TkvIniFile ini;
    std::string error;
    TkvIniFile::Load(fs, os::JoinPath(home, std::string(kBuildSettingsFileName)), ini, error);
    const TkvNetSettings settings = ReadNetSettings(ini);
    const TkvProtocolOptions options = ProtocolOptionsFor(settings, TkvStoredNetSettings{}, home);
    std::string why;
    if (!PrepareLocalSocketFolder(options.localSocketFolder, false, why)) {
      FailWith(command_, "no server answers on " + os::EscapeControls(home) + ": " + os::EscapeControls(why));
    }
    // Without its socket no server listens there: said at once, instead of
    // after the channel's retries until the time-out.
    const std::string socket = LocalSocketPath(options.localSocketFolder, kSingleUserSocketName);
    if (!fs.Info(socket, info).ok()) {
      FailWith(command_, "no server answers on " + os::EscapeControls(home) + ": there is no " +
                             os::EscapeControls(socket));
    }
    transport->SetProtocol(TkvTransportProtocol::SingleUser);
    transport->SetProtocolOptions(options);
  }
  transport->SetEnabled(true);
  // Read only after the address or the home has passed its checks, so a wrong location ends the
  // command first.
  const std::string password = LoginPassword(location, command_);

  engine_ = std::make_unique<TkvRemoteServerEngine>();
  // The engine gets a plain pointer. Moving the unique_ptr into transport_ leaves the object where
  // it is, so the pointer stays valid as long as transport_ holds it; the client's pointer to the
  // engine works the same way.
  engine_->SetTransport(transport.get());
  transport_ = std::move(transport);
  client_ = std::make_unique<TkvClient>();
  client_->SetClientName(kToolName);
  client_->SetUserName(location.user);
  client_->SetPassword(password);
  client_->SetPasswordRetries(0);
  client_->SetServerEngine(engine_.get());
  session_ = std::make_unique<TkvSession>();
  session_->SetSessionName(kToolName);
  // No pointer passes from client to session: the name ties them, so it must be the one given to
  // SetClientName above. OpenDatabase refers to the session by name in the same way.
  session_->SetClientName(kToolName);
  try {
    session_->Open();
  } catch (const EkvDataAccessError& e) {
    if (e.Code() == result::UnknownUserOrPassword) {
      Fail("the server refused the log-in" +
           (location.user.empty() ? std::string(" without a user name") : " of user " + os::EscapeControls(location.user)) +
           ": " + TkvTableSession::ResultText(e.Code()));
    }
    // Both forms of where_ begin with "the server ", which is cut off here: "the server at
    // db:5000" becomes "no server answers at db:5000". A new form of where_ must keep that
    // beginning.
    Fail("no server answers " + where_.substr(std::string_view("the server ").size()) + ": " +
         ConnectFailureText(e));
  } catch (const std::exception& e) {
    Fail("no server answers: " + FailureText(e));
  }
}

TkvBaseServerEngine& TkvServerSession::Engine() { return *engine_; }

std::uint32_t TkvServerSession::ClientId() const { return client_ != nullptr ? client_->ClientId() : 0; }

std::uint32_t TkvServerSession::OpenDatabase(const std::string& alias) {
  auto database = std::make_unique<TkvDatabase>();
  database->SetSessionName(kToolName);
  // The number is one more than the databases already open, giving kvtool1, kvtool2 and so on; the
  // list only grows until CloseAll, so no name comes up twice.
  database->SetDatabaseName(std::string(kToolName) + std::to_string(databases_.size() + 1));
  database->SetAliasName(alias);
  try {
    database->Open();
  } catch (const EkvDataAccessError& e) {
    // Check ends the command for a failing code but returns for Success, so the Fail after it
    // covers an exception that carries no failing code.
    Check(e.Code(), "opening the alias \"" + os::EscapeControls(os::Cp1252ToUtf8(alias)) + "\"");
    Fail("opening the alias \"" + os::EscapeControls(os::Cp1252ToUtf8(alias)) + "\": " + FailureText(e));
  }
  databases_.push_back(std::move(database));
  return databases_.back()->DatabaseId();
}

void TkvServerSession::Check(std::int32_t code, const std::string& what) const {
  if (code == result::Success) return;
  if (TkvTableSession::ConnectionLost(code)) {
    Fail(what + ": the connection to " + where_ + " was lost: " + TkvTableSession::ResultText(code));
  }
  Fail(what + ": " + TkvTableSession::ResultText(code));
}

void TkvServerSession::Fail(const std::string& message) const { FailWith(command_, message); }

// Each close has its own try, so a failure in one, likely once the connection is lost, does not
// keep the rest from being released. Pointers are reset as it goes, which makes a second call
// harmless.
void TkvServerSession::CloseAll() noexcept {
  try {
    for (auto it = databases_.rbegin(); it != databases_.rend(); ++it) (*it)->Close();
  } catch (...) {
  }
  databases_.clear();
  try {
    if (session_ != nullptr) session_->Close();
  } catch (...) {
  }
  session_.reset();
  try {
    if (client_ != nullptr) client_->Close();
  } catch (...) {
  }
  // The client goes before the engine and the engine before the transport, since each holds a
  // plain pointer to the next.
  client_.reset();
  engine_.reset();
  if (transport_ != nullptr) {
    try {
      transport_->Shutdown();
    } catch (...) {
    }
    transport_->Destroy();
    transport_.reset();
  }
}

}  // namespace tabulon::kvtool
