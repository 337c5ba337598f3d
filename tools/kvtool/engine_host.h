// TkvEngineHost: what a command that reaches tables by ALIAS TABLE works
// through: an engine, the tool's client on it, and the databases it opens.
// The home folder's engine in this process (home_session.h) and a running
// server reached through the remote engine (server_session.h) are the two;
// the commands do not tell them apart.
#pragma once

#include <cstdint>
#include <string>

#include "engine/api/base_server_engine.h"

namespace tabulon {
class TkvServerEngine;
}

namespace tabulon::kvtool {

class TkvEngineHost {
 public:
  virtual ~TkvEngineHost() = default;

  virtual TkvBaseServerEngine& Engine() = 0;
  virtual std::uint32_t ClientId() const = 0;
  TkvCaller ClientCaller() const { return TkvCaller::Client(ClientId()); }
  // The engine when it runs in this process (what only it can tell, such
  // as the kind of a BLOB), else null.
  virtual TkvServerEngine* LocalEngine() { return nullptr; }

  // Opens the alias as a database of the tool's client; ends the command on
  // failure.
  virtual std::uint32_t OpenDatabase(const std::string& alias) = 0;
  // Ends the command with the text of a failed result code.
  virtual void Check(std::int32_t code, const std::string& what) const = 0;
  [[noreturn]] virtual void Fail(const std::string& message) const = 0;
};

}  // namespace tabulon::kvtool
