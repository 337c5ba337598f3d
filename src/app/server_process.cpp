/*
 * Takes the server through its whole life: it locks the home folder, reads the settings, builds
 * the manager and the console, runs the main loop and tears everything down in order. Work reaches
 * the main thread as posted items, which wake the queue or go to the console, and as stop signals,
 * which become a terminate message. The console ends the loop through its quit callback. The
 * locals capture and point to one another, so the order in which they are declared and reset
 * matters.
 */
#include "app/server_process.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

#include "app/activation_settings.h"
#include "app/engine_manager.h"
#include "app/server_console.h"
#include "base/ini_file.h"
#include "base/main_thread_queue.h"
#include "engine/build_settings.h"
#include "net/net_settings.h"
#include "os/code_page.h"
#include "os/event_loop.h"
#include "os/file_system.h"
#include "os/process_lock.h"
#include "os/system_info.h"
#include "txn/txn_settings.h"

namespace tabulon {

namespace {

// Octal: the owner has full access, the group may list and enter, others have none.
constexpr unsigned kHomeMode = 0750;

// The home folder as an absolute path without "." or "..": the canonical
// form of its existing part, so that its length is known before anything
// is created.
std::string HomeTooLongText(const std::string& home) {
  return "the home folder " + os::EscapeControls(home) + " is " + std::to_string(home.size()) +
         " characters long; at most " + std::to_string(MaxHomeLength()) +
         " fit the station database folders (\"JOURDATA20/\") within the 219-character alias path";
}

// The settings file with the command line's overrides, for the readers
// that take a TkvIniFile.
TkvIniFile SettingsWithOverrides(os::TkvFileSystem& fs, const std::string& home, const TkvServerCommandLine& line) {
  TkvIniFile ini;
  std::string error;
  // An unreadable file counts as an empty one, so the command line's overrides still apply.
  if (!TkvIniFile::Load(fs, os::JoinPath(home, kBuildSettingsFileName), ini, error)) ini = TkvIniFile{};
  std::vector<std::string> ignored;
  // The ignored list is dropped here; the caller passes the same overrides and keys to
  // LoadBuildSettings, which has its own list of problems.
  ApplySettingOverrides(ini, line.overrides, ServerSettingKeys(), ignored);
  return ini;
}

}  // namespace

int RunServerProcess(const TkvServerCommandLine& line, const os::TkvStopSignalMask& signals, std::ostream& out,
                     std::ostream& err) {
  os::TkvFileSystem& fs = os::TkvFileSystem::Default();
  // Flushes out first, so that earlier output appears ahead of the error text, and hands the code
  // back so that a caller can return it in one statement.
  const auto fail = [&](int code, const std::string& text) {
    out.flush();
    err << "tabulon: " << text << "\n";
    return code;
  };

  // ---- the home folder and its lock ---------------------------------------
  std::string home = fs.Canonical(line.home);
  // Checked before the folder is made, so that a home that is too long leaves nothing behind on
  // disk.
  if (home.size() > MaxHomeLength()) return fail(kExitUsage, HomeTooLongText(home));
  os::TkvFileInfo info;
  if (fs.Info(home, info).ok()) {
    if (!info.isFolder) return fail(kExitUsage, "the home folder " + os::EscapeControls(home) + " is not a folder");
  } else {
    const os::TkvIoStatus made = fs.CreateFolder(home, kHomeMode);
    if (!made.ok()) {
      return fail(kExitUsage, "cannot create the home folder " + os::EscapeControls(home) + ": " +
                                  os::ErrorText(made.error));
    }
  }
  // Now that the folder exists, its canonical form may differ from the first one, so the length is
  // checked again. The lock file and everything after it use this form.
  home = fs.Canonical(home);
  if (home.size() > MaxHomeLength()) return fail(kExitUsage, HomeTooLongText(home));

  // Declared ahead of the loop, the manager and the console, so it is destroyed after them and the
  // home stays locked until they are gone. It is taken before the settings are applied or the
  // manager is built.
  os::TkvProcessLock lock;
  int lockError = 0;
  const std::string lockFile = os::JoinPath(home, kFolderLockName);
  switch (lock.TryAcquire(lockFile, lockError)) {
    case os::TkvLockResult::Acquired:
      break;
    case os::TkvLockResult::HeldElsewhere:
      // The running server's pid comes from its control socket ("ping"),
      // which a later version opens; until then it is unknown.
      return fail(kExitHomeInUse, "another server (pid unknown) is running on the home folder " +
                                      os::EscapeControls(home) + " (it holds " + std::string(kFolderLockName) + ")");
    case os::TkvLockResult::Failed:
      return fail(kExitUsage, "cannot take the lock file " + os::EscapeControls(lockFile) + ": " +
                                  os::ErrorText(lockError));
  }

  // ---- settings -------------------------------------------------------------
  std::vector<std::string> problems;
  const TkvBuildSettings settings = LoadBuildSettings(fs, home, line.overrides, ServerSettingKeys(), problems);
  std::vector<std::string> netProblems;
  const TkvNetSettings net = ReadNetSettings(SettingsWithOverrides(fs, home, line), &netProblems);
  for (const std::string& problem : netProblems) {
    // Both readers go through the home's settings and may find the same fault; a text already in
    // the list is not added twice.
    if (std::find(problems.begin(), problems.end(), problem) == problems.end()) problems.push_back(problem);
  }
  std::string why;
  if (!ApplyStorageSettings(settings, why)) return fail(kExitUsage, why);
  const TkvInitialPassword password = ReadInitialPassword(fs, settings);

  // ---- the main loop and the components -------------------------------------
  int loopError = 0;
  // Made before the manager and the console because their callbacks hold a reference to it.
  std::unique_ptr<os::TkvEventLoop> loop = os::TkvEventLoop::Create(loopError);
  if (loop == nullptr) return fail(kExitUsage, "cannot make the main loop (error " + std::to_string(loopError) + ")");
  os::TkvStopSignalSource signalSource;
  if (const int error = signalSource.Open(signals); error != 0) {
    return fail(kExitUsage, "cannot watch the stop signals: " + os::ErrorText(error));
  }

  // The manager keeps a pointer to this queue, so the queue must outlive it.
  TkvMainThreadQueue mainQueue;
  TkvEngineManagerOptions managerOptions;
  managerOptions.home = home;
  managerOptions.engine = ServerEngineOptionsFor(settings, password);
  managerOptions.net = net;
  managerOptions.mainQueue = &mainQueue;
  auto manager = std::make_unique<TKVEngineManager>(std::move(managerOptions));
  TkvEventLog& log = manager->EventLog();
  log.WriteLine("Tabulon starting on " + home + " (pid " + std::to_string(os::CurrentProcessId()) + ").");
  // Kept until now because the event log comes with the manager; the operator sees each problem on
  // err too.
  for (const std::string& problem : problems) {
    log.WriteLine("Settings: " + problem);
    err << "tabulon: note: " << os::EscapeControls(problem) << "\n";
  }
  if (!password.note.empty()) log.WriteLine(password.note);
  if (!line.scriptFile.empty()) manager->SetScriptFile(line.scriptFile);

  TkvConsoleOptions consoleOptions;
  consoleOptions.home = home;
  consoleOptions.forceTcp = line.forceTcp;
  os::TkvEventLoop& mainLoop = *loop;
  // Posting instead of dispatching at once lets Activate finish and reach Down before the bring-up
  // message runs.
  consoleOptions.post = [&mainLoop](const os::TkvPostedItem& item) { mainLoop.Post(item); };
  consoleOptions.quit = [&mainLoop] { mainLoop.Quit(); };
  auto consoleObject = std::make_unique<TkvServerConsole>(*manager, consoleOptions);
  TkvServerConsole& console = *consoleObject;
  bool announced = false;
  bool firstStartFailed = false;
  // Once the first start has ended (the status files written), the
  // operator hears where the server serves.
  const auto announce = [&] {
    // Called after each console message, so it prints once, at the first one that leaves the
    // server up. With AutoUp off that may be a later remote start.
    if (announced || console.RunState() != TkvConsoleRunState::Up) return;
    announced = true;
    for (const std::string& text : console.StartLines()) out << text << "\n";
    out << "tabulon: stop with Ctrl+C, or kill -TERM " << os::CurrentProcessId() << "\n";
    out.flush();
  };

  // The configuration is loaded before activation changes it; the engine's
  // own start finds it loaded.
  TkvServerEngine& engine = manager->ServerEngine();
  try {
    // The folder is set first, since Load is given only the script file and the engine's name.
    engine.Configuration().SetConfigDir(home);
    engine.Configuration().Load(engine.ScriptFile(), engine.Name());
  } catch (const std::exception& e) {
    log.Flush();
    return fail(kExitUsage, "the configuration of " + os::EscapeControls(home) +
                                " cannot be loaded: " + os::EscapeControls(os::Cp1252ToUtf8(e.what())));
  }

  // Posted items: 0 wakes the loop for the main-thread queue; the rest are
  // the console's messages.
  mainQueue.SetWakeHandler([&mainLoop] { mainLoop.Post({}); });
  mainLoop.SetPostHandler([&](const os::TkvPostedItem& item) {
    // Queue wake-ups return early: they are not console messages and must not count as the end of
    // a start.
    if (item.message == 0) {
      mainQueue.Drain();
      return;
    }
    console.Dispatch(item);
    announce();
    // Only the automatic start ends the process when it fails. A remote start that fails, or a
    // failure after the announcement, leaves the server down and the loop running.
    if (item.message == kMsgBringUp && !announced && console.RunState() == TkvConsoleRunState::Down) {
      firstStartFailed = true;
      mainLoop.Quit();
    }
  });
  os::TkvEventLoop::SourceId signalId = 0;
  const auto onSignal = [&](std::uint32_t) {
    // One readable event can stand for several signals, so it reads until none is left.
    while (const std::optional<os::TkvStopSignal> signal = signalSource.Read()) {
      const std::string name(os::StopSignalName(*signal));
      if (console.SystemShuttingDown()) {
        console.WriteErrorLine(name + " received while the server is going down; ignored.");
        continue;
      }
      console.WriteErrorLine(name + " received: the server goes down (system shut-down).");
      // The last parameter must repeat the message number, or the console ignores the item.
      console.Dispatch({kMsgTerminate, 0, kMsgTerminate});
    }
  };
  if (const int error = mainLoop.AddSource(signalSource.Descriptor(), os::io_events::Readable, onSignal, signalId);
      error != 0) {
    return fail(kExitUsage, "cannot watch the stop signals (error " + std::to_string(error) + ")");
  }

  if (!console.Activate()) {
    log.Flush();
    return fail(kExitUsage, "the log-on at activation failed");
  }
  // An exception from one pass is logged and the loop goes on, so a single failing handler does
  // not end the server.
  while (!mainLoop.QuitRequested()) {
    try {
      mainLoop.RunOnce(-1);
    } catch (const std::exception& e) {
      console.WriteErrorLine(std::string("Main loop: ") + e.what());
    }
    // Drains after every pass, including the one that quit, so work queued during the last pass
    // still runs.
    mainQueue.Drain();
  }

  if (firstStartFailed) {
    // The server is already down, so this mainly raises the flags that refuse further commands.
    // The console goes before the manager, whose hooks it clears, and the log is flushed before
    // the message points the operator to it.
    console.SystemShutdown();
    consoleObject.reset();
    manager.reset();
    return fail(kExitUsage, "the server did not start on " + os::EscapeControls(home) + "; see " +
                                os::JoinPath(home, kEventLogFileName));
  }
  // Signals that came while the server went down.
  onSignal(0);
  // onSignal uses the console, so its source is removed before the console is destroyed.
  mainLoop.RemoveSource(signalId);
  // Has to come before the resets, as the console writes to the manager's log.
  console.WriteErrorLine("Tabulon ended.");
  consoleObject.reset();
  manager.reset();  // flushes the log
  // Printed after the manager is gone, so that "stopped" means the shutdown is complete.
  out << "tabulon: stopped\n";
  out.flush();
  return kExitClean;
}

}  // namespace tabulon
