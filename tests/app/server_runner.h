// The real tabulon as a child process on a temporary home, and clients of
// it through the remote engine over a send-mode transport (TCP/IP or the
// single-user channel), for the process tests. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "access/remote_server_engine.h"
#include "engine/api/engine_types.h"
#include "net/legacy_transport.h"
#include "storage/data_dictionary.h"

namespace tabulon::test {

// tabulon --home home args..., output captured in workDir. Killed (SIGKILL)
// when still running at destruction.
class ServerRun {
 public:
  struct Options {
    bool viaNohup = false;
    std::vector<std::string> environment;  // "NAME=value" added
    std::string tag = "server";            // names the output files
  };
  ServerRun(const std::string& home, const std::vector<std::string>& args, const std::string& workDir,
            Options options);
  ServerRun(const std::string& home, const std::vector<std::string>& args, const std::string& workDir)
      : ServerRun(home, args, workDir, Options{}) {}
  ~ServerRun();
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits for the start lines ("stop with ..."); false when the process
  // ended or the time ran out first.
  bool WaitUp(double seconds = 30);
  // The port of "TCP/IP listening on 127.0.0.1:PORT" (0 when none).
  std::uint16_t TcpPort() const;
  void Signal(int signal) const;
  void Kill();
  // The exit code (128 + signal when killed), or nothing when it still
  // runs after seconds.
  std::optional<int> WaitExit(double seconds = 30);
  bool Running();
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::string outPath_;
  std::string errPath_;
};

// A remote engine bound to a send-mode transport to a running server.
class RemoteSession {
 public:
  // TCP/IP to 127.0.0.1:port.
  static std::unique_ptr<RemoteSession> Tcp(std::uint16_t port);
  // The single-user channel of the server whose local socket folder this is.
  static std::unique_ptr<RemoteSession> SingleUser(const std::string& localSocketFolder);
  ~RemoteSession();

  // ClientAdd with the user and the password's hash; answers the result.
  std::int32_t Connect(const std::string& user = "user", const std::string& password = "");
  TkvRemoteServerEngine& Engine() { return *engine_; }
  TkvLegacyTransport& Transport() { return *transport_; }
  std::uint32_t ClientId() const { return clientId_; }
  TkvCaller Caller() const { return TkvCaller::Client(clientId_); }

  // The SONGS table of the alias: made when missing, opened; answers 0 or
  // the first failed result.
  std::int32_t OpenSongs(const std::string& alias);
  std::uint32_t Database() const { return database_; }
  std::uint32_t Cursor() const { return cursor_; }
  // One row inserted in the open transaction (or none).
  std::int32_t Insert(std::uint32_t id);
  // One row in a transaction of its own, committed.
  std::int32_t InsertCommitted(std::uint32_t id);
  // Every id of the table; fills ids, answers 0 or the failed result.
  std::int32_t ReadIds(std::set<std::uint32_t>& ids);

 private:
  RemoteSession(TkvTransportProtocol protocol, const std::string& serverName, TkvProtocolOptions options);

  std::unique_ptr<TkvLegacyTransport> transport_;
  std::unique_ptr<TkvRemoteServerEngine> engine_;
  std::uint32_t clientId_ = 0;
  std::uint32_t database_ = 0;
  std::uint32_t cursor_ = 0;
};

// SONGS: "ID" (32-bit, unique index "ByID"), "Title" (20 characters).
TkvDataDictionary SongsLayout();

// Whether any
// "*.KV$" journal is left there (which recovery would apply).
bool JournalLeft(const std::string& folder);

}  // namespace tabulon::test
