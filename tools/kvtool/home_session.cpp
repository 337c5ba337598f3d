/*
 * Opens a home folder for one offline command and keeps its lock while the session lives. The
 * constructor goes from folder check to lock to settings and, if asked, to an engine in this
 * process with one client added. OpenDatabase then opens aliases for that client, and the
 * destructor takes client and engine down again. Result codes go through Check, which hands
 * failures to Fail.
 */
#include "home_session.h"

#include <iostream>
#include <vector>

#include "base/texts.h"
#include "engine/build_settings.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "os/file_system.h"
#include "base/ini_file.h"
#include "base/result_codes.h"
#include "table_access.h"

namespace tabulon::kvtool {

// command_ is set in the initializer list because Fail, callable from the first check on, prints
// it.
TkvHomeSession::TkvHomeSession(const std::string& home, std::string command, TkvHomeStart start)
    : command_(std::move(command)) {
  os::TkvFileSystem& fs = os::TkvFileSystem::Default();
  os::TkvFileInfo info;
  if (!fs.Info(home, info).ok() || !info.isFolder) Fail("the home folder " + os::EscapeControls(home) + " does not exist");
  const std::string folder = fs.Canonical(home);
  folder_ = folder;
  int error = 0;
  // The lock is taken before the settings are read or an engine touches the files.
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
  // These problems are only notes; a refusal by ApplyStorageSettings below ends the command, even
  // in a lock-only session.
  for (const std::string& problem : problems) std::cerr << "kvtool " << command_ << ": note: " << problem << "\n";
  std::string why;
  if (!ApplyStorageSettings(settings, why)) Fail(why);
  if (start == TkvHomeStart::Engine) StartEngine(settings);
}

void TkvHomeSession::StartEngine(const TkvBuildSettings& settings) {
  os::TkvFileSystem& fs = os::TkvFileSystem::Default();
  const std::string& folder = folder_;
  // The tool holds the folder's lock itself (ServerEngineOptionsFor leaves
  // it to the caller).
  TkvServerEngineOptions options = ServerEngineOptionsFor(settings, ReadInitialPassword(fs, settings));
  engine_ = std::make_unique<TkvServerEngine>(std::move(options));
  engine_->SetName("ServerEngine");
  // What the engine logs while it starts is kept; when it refuses to start,
  // those lines say why and are shown first.
  auto lines = std::make_shared<std::vector<std::string>>();
  engine_->Configuration().SetLog([lines](std::string_view text) { lines->emplace_back(text); });
  engine_->SetSQLEngine(&sql_);
  std::string failure;
  try {
    engine_->Startup();
  } catch (const std::exception& e) {
    failure = DisplayText(e.what());
  }
  // Startup can fail by throwing or by returning in a state other than Started; the second case
  // leaves failure empty.
  if (!failure.empty() || engine_->State() != TkvComponentState::Started) {
    std::cout.flush();
    for (const std::string& line : *lines) {
      // A logged line equal to the exception's text clears failure, so that reason is not printed
      // again after the loop.
      if (line == failure) failure.clear();
      std::cerr << "kvtool " << command_ << ": " << os::EscapeControls(DisplayText(line)) << "\n";
    }
    if (!failure.empty()) std::cerr << "kvtool " << command_ << ": " << os::EscapeControls(failure) << "\n";
    engine_.reset();
    Fail("the engine could not start on " + os::EscapeControls(folder));
  }
  engine_->Configuration().SetLog(nullptr);

  // The tool's client is the operator's: added without the log-in check
  // (the setting is put back before anything could save it).
  const bool secure = Configuration().General().IsSecure;
  Configuration().ChangeGeneral([](TkvGeneralSettings& general) { general.IsSecure = false; });
  std::uint32_t hash = 0;
  const std::int32_t code = engine_->ClientAdd("kvtool", settings.adminUserId, 0, clientId_, hash);
  // Restored before Check sees the code, because Check may end the command.
  Configuration().ChangeGeneral([&](TkvGeneralSettings& general) { general.IsSecure = secure; });
  Check(code, "adding the tool's client");
}

TkvHomeSession::~TkvHomeSession() {
  // engine_ is null in a lock-only session, and clientId_ stays 0 until a client is added. lock_
  // is declared ahead of engine_, so it is destroyed only after the engine is gone.
  if (engine_ != nullptr) {
    if (clientId_ != 0) engine_->ClientRemove(TkvCaller::Internal(), clientId_);
    engine_->Shutdown();
    engine_->SetSQLEngine(nullptr);
    engine_.reset();
  }
}

std::uint32_t TkvHomeSession::OpenDatabase(const std::string& alias) {
  std::uint32_t id = 0;
  const std::int32_t code = engine_->DatabaseOpen(ClientCaller(), clientId_, alias, kOpenReadWrite, kShareShared, 0, id);
  // Set before Check, and kept, so that this and later Check calls can test the lock of the
  // alias's folder.
  databaseFolder_ = Configuration().Aliases().Path(alias);
  Check(code, "opening the alias \"" + os::EscapeControls(alias) + "\"");
  return id;
}

// Returns only for Success. ExclusiveUseDenied without a held folder lock falls through to the
// general message, "what: text (result code)".
void TkvHomeSession::Check(std::int32_t code, const std::string& what) const {
  if (code == result::Success) return;
  // Refused because a server or another kvtool holds the alias's folder.
  if (code == result::ExclusiveUseDenied && !databaseFolder_.empty() && FolderLockHeld(databaseFolder_)) {
    Fail(FolderInUseText(databaseFolder_));
  }
  Fail(what + ": " + os::EscapeControls(os::Cp1252ToUtf8(GetResultText(code))) + " (result " +
       std::to_string(code) + ")");
}

void TkvHomeSession::Fail(const std::string& message) const {
  // Flushed first so that earlier results come before the error. The message is written as it is,
  // so callers escape the names they put in it.
  std::cout.flush();
  std::cerr << "kvtool " << command_ << ": " << message << "\n";
  ExitWith(kExitError);
}

}  // namespace tabulon::kvtool
