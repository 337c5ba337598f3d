#include "home_session.h"

#include <iostream>
#include <vector>

#include "base/texts.h"
#include "engine/build_settings.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "os/file_system.h"
#include "txn/txn_settings.h"
#include "base/ini_file.h"

namespace tabulon::kvtool {

TkvHomeSession::TkvHomeSession(const std::string& home, std::string command) : command_(std::move(command)) {
  os::TkvFileSystem& fs = os::TkvFileSystem::Default();
  os::TkvFileInfo info;
  if (!fs.Info(home, info).ok() || !info.isFolder) Fail("the home folder " + os::EscapeControls(home) + " does not exist");
  const std::string folder = fs.Canonical(home);
  int error = 0;
  const std::string lockFile = os::JoinPath(folder, std::string(kFolderLockName));
  switch (lock_.TryAcquire(lockFile, error)) {
    case os::TkvLockResult::Acquired:
      break;
    case os::TkvLockResult::HeldElsewhere:
      Fail("the home folder " + os::EscapeControls(folder) +
           " is in use by a running server (it holds " + std::string(kFolderLockName) +
           "); stop the server first, or change it through the server");
    case os::TkvLockResult::Failed:
      Fail("cannot take the lock file " + os::EscapeControls(lockFile) + ": " + os::ErrorText(error));
  }

  std::vector<std::string> problems;
  const TkvBuildSettings settings = LoadBuildSettings(fs, folder, {}, {}, problems);
  for (const std::string& problem : problems) std::cerr << "kvtool " << command_ << ": note: " << problem << "\n";
  std::string why;
  if (!ApplyStorageSettings(settings, why)) Fail(why);

  TkvServerEngineOptions options;
  options.configDir = folder;
  options.configuration.dataRoots = settings.dataRoots;
  options.configuration.fileBlobRoots = settings.fileBlobRoots;
  options.configuration.adminUserId = settings.adminUserId;
  options.configuration.adminPasswordHash = ReadInitialPassword(fs, settings).hash;
  // The tool holds the folder's lock itself.
  options.configuration.takeFolderLock = false;
  TkvIniFile ini;
  std::string iniError;
  TkvIniFile::Load(fs, os::JoinPath(folder, std::string(kBuildSettingsFileName)), ini, iniError);
  options.configuration.txnSettings = ReadTxnSettings(ini);
  options.sqlTraceFile = settings.sqlTraceFile;
  engine_ = std::make_unique<TkvServerEngine>(std::move(options));
  engine_->SetName("ServerEngine");
  engine_->SetSQLEngine(&sql_);
  engine_->Startup();
  if (engine_->State() != TkvComponentState::Started) Fail("the engine could not start on " + os::EscapeControls(folder));

  // The tool's client is the operator's: added without the log-in check
  // (the setting is put back before anything could save it).
  const bool secure = Configuration().General().IsSecure;
  Configuration().ChangeGeneral([](TkvGeneralSettings& general) { general.IsSecure = false; });
  std::uint32_t hash = 0;
  const std::int32_t code = engine_->ClientAdd("kvtool", settings.adminUserId, 0, clientId_, hash);
  Configuration().ChangeGeneral([&](TkvGeneralSettings& general) { general.IsSecure = secure; });
  Check(code, "adding the tool's client");
}

TkvHomeSession::~TkvHomeSession() {
  if (engine_ != nullptr) {
    if (clientId_ != 0) engine_->ClientRemove(TkvCaller::Internal(), clientId_);
    engine_->Shutdown();
    engine_->SetSQLEngine(nullptr);
    engine_.reset();
  }
}

std::uint32_t TkvHomeSession::OpenDatabase(const std::string& alias) {
  std::uint32_t id = 0;
  Check(engine_->DatabaseOpen(ClientCaller(), clientId_, alias, kOpenReadWrite, kShareShared, 0, id),
        "opening the alias \"" + os::EscapeControls(alias) + "\"");
  return id;
}

void TkvHomeSession::Check(std::int32_t code, const std::string& what) const {
  if (code == result::Success) return;
  Fail(what + ": " + os::EscapeControls(os::Cp1252ToUtf8(GetResultText(code))) + " (result " +
       std::to_string(code) + ")");
}

void TkvHomeSession::Fail(const std::string& message) const {
  std::cout.flush();
  std::cerr << "kvtool " << command_ << ": " << message << "\n";
  ExitWith(kExitError);
}

}  // namespace tabulon::kvtool
