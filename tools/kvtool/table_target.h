// How a table command names its table: by its data file (FILE), or, with
// --home, --server or --local before the command, by an ALIAS TABLE pair
// in that location; the command's own positionals follow. A command
// declares the whole list as one positional and resolves it here, so that
// one command tree serves every location.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "engine_host.h"
#include "table_session.h"

namespace tabulon::kvtool {

struct TkvTableTarget {
  std::string file;   // without a location
  std::string alias;  // with one
  std::string table;
  std::vector<std::string> rest;  // the command's own positionals
};

// Adds the positional list to cmd: FILE or ALIAS TABLE, then the
// command's own positionals (up to extra of them); help names them.
CLI::Option* AddTableArgs(CLI::App& cmd, std::vector<std::string>& values, std::size_t extra, const std::string& help);

// Splits values by the location the command line gave; extraNames are
// the command's own positionals, every one required. Ends command (exit 2)
// with a usage message when the count does not fit ("KEY is required").
TkvTableTarget ResolveTableArgs(const std::vector<std::string>& values, const std::vector<std::string>& extraNames,
                                const std::string& command);

// The engine host of the location the command line gave (--home: the home
// folder's engine in this process; --server, --local: the running server);
// null without a location.
std::unique_ptr<TkvEngineHost> MakeEngineHost(const std::string& command);

// A command's open table and what reaches it.
class TkvCommandTable {
 public:
  // Opens target's table in mode along indexName (see TkvTableSession);
  // ends the command on failure.
  TkvCommandTable(const TkvTableTarget& target, TkvSessionMode mode, const std::string& indexName,
                  const std::string& command, std::vector<std::string> fileBlobRoots = {});
  ~TkvCommandTable();
  TkvCommandTable(const TkvCommandTable&) = delete;
  TkvCommandTable& operator=(const TkvCommandTable&) = delete;

  TkvTableSession& Session() { return *session_; }
  // The host, null for a table named by its file.
  TkvEngineHost* Host() { return host_.get(); }

 private:
  std::unique_ptr<TkvEngineHost> host_;  // outlives the session
  std::unique_ptr<TkvTableSession> session_;
};

}  // namespace tabulon::kvtool
