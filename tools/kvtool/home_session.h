// The offline administration of a home folder ("kvtool --home DIR ..."):
// the tool takes the folder's lock file, so that no server runs on it
// meanwhile, and works through a server engine of its own in this process.
//
// Who the tool is to the engine: the operator at the machine, who owns the
// files anyway. Alias changes run as the engine's own work (not confined to
// the data roots, like aliases an operator adds in the console). Table
// commands run as a client with the administrator's user id and no rights
// check, so the configuration tables stay closed to them as to every
// client; users and settings are changed in the configuration directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/build_settings.h"
#include "engine/server_engine.h"
#include "os/process_lock.h"
#include "sql/sql_engine.h"

namespace tabulon::kvtool {

// How far a session goes: the whole engine, or only the lock and the
// settings (for repairs of what keeps the engine from starting).
enum class TkvHomeStart : std::uint8_t { Engine, LockOnly };

class TkvHomeSession {
 public:
  // Opens the home folder for command (the name used in messages): refuses
  // a missing folder and one whose lock a running server holds, reads
  // "tabulon.ini", starts the engine and adds the tool's client. Ends the
  // command with a message on failure; when the engine refuses to start,
  // its log lines that explain why come first.
  TkvHomeSession(const std::string& home, std::string command, TkvHomeStart start = TkvHomeStart::Engine);
  ~TkvHomeSession();
  TkvHomeSession(const TkvHomeSession&) = delete;
  TkvHomeSession& operator=(const TkvHomeSession&) = delete;

  // The canonical home folder.
  const std::string& Folder() const { return folder_; }
  // Engine and Configuration only when the session started the engine.
  TkvServerEngine& Engine() { return *engine_; }
  TkvSqlEngine& Sql() { return sql_; }
  TkvServerConfiguration& Configuration() { return engine_->Configuration(); }
  std::uint32_t ClientId() const { return clientId_; }
  // The client's caller (table commands) and the engine's own (aliases).
  TkvCaller ClientCaller() const { return TkvCaller::Client(clientId_); }
  TkvCaller OperatorCaller() const { return TkvCaller::Internal(clientId_); }

  // Opens the alias as a database of the tool's client.
  std::uint32_t OpenDatabase(const std::string& alias);
  // Ends the command with the text of a failed result code.
  void Check(std::int32_t code, const std::string& what) const;
  [[noreturn]] void Fail(const std::string& message) const;

 private:
  void StartEngine(const TkvBuildSettings& settings);

  std::string command_;
  std::string folder_;
  std::string databaseFolder_;  // of the alias OpenDatabase opened last
  os::TkvProcessLock lock_;
  // Before the engine, which it outlives.
  TkvSqlEngine sql_;
  std::unique_ptr<TkvServerEngine> engine_;
  std::uint32_t clientId_ = 0;
};

// Runs "kvtool --home DIR <command> ...": argv[1] is "--home" (or
// "--home=DIR"). Answers the exit code.
int RunHomeCommand(int argc, char** argv);

}  // namespace tabulon::kvtool
