// TkvServerSession: kvtool as a client of a running server, as a
// workstation is one: the remote engine over a send-mode transport (TCP/IP
// for --server HOST[:PORT], the single-user channel for --local HOME), and
// the data access layer's client, session and databases on it. The log-in
// is --user's with the password location.h reads.
//
// Every failure ends the command with exit 2 and a message: no server
// answering, a refused log-in (10036), and a connection lost while the
// command runs each say so in plain words.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine_host.h"
#include "location.h"

namespace tabulon {
class TkvBaseTransport;
class TkvClient;
class TkvDatabase;
class TkvRemoteServerEngine;
class TkvSession;
}  // namespace tabulon

namespace tabulon::kvtool {

class TkvServerSession : public TkvEngineHost {
 public:
  // Connects and logs in; ends the command on failure.
  TkvServerSession(const TkvLocation& location, std::string command);
  // Closes the databases, the session and the client (failures are not
  // reported: the server frees what a client leaves), then the connection.
  ~TkvServerSession() override;
  TkvServerSession(const TkvServerSession&) = delete;
  TkvServerSession& operator=(const TkvServerSession&) = delete;

  TkvBaseServerEngine& Engine() override;
  std::uint32_t ClientId() const override;
  std::uint32_t OpenDatabase(const std::string& alias) override;
  void Check(std::int32_t code, const std::string& what) const override;
  [[noreturn]] void Fail(const std::string& message) const override;

 private:
  void Connect(const TkvLocation& location);
  void CloseAll() noexcept;

  std::string command_;
  std::string where_;  // "the server at HOST:PORT", "the server on HOME"
  std::unique_ptr<TkvBaseTransport> transport_;
  std::unique_ptr<TkvRemoteServerEngine> engine_;
  std::unique_ptr<TkvClient> client_;
  std::unique_ptr<TkvSession> session_;
  std::vector<std::unique_ptr<TkvDatabase>> databases_;
};

}  // namespace tabulon::kvtool
