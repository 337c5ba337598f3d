// The command line of the server process:
//
//   tabulon [--home DIR] [--listen ADDR] [--tcp] [--tcp-port N]
//           [--udp-server-port N] [--udp-client-port N] [--data-roots DIRS]
//           [--set SECTION.KEY=VALUE]... [SCRIPTFILE]
//
// The port flags, --listen and --data-roots are shorthands for --set of
// net.tcp_port, net.udp_server_port, net.udp_client_port, net.bind_address
// and engine.data_roots; they come after the --set overrides, so a
// shorthand wins over a --set of the same key. Every override holds for
// this run only and is checked here, before the home folder is touched: a
// key no settings reader knows, a malformed override or a value its reader
// refuses is bad usage.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/ini_file.h"

namespace tabulon {

inline constexpr int kExitClean = 0;
inline constexpr int kExitHomeInUse = 1;
inline constexpr int kExitUsage = 2;

inline constexpr std::string_view kDefaultHome = "./tabulon-home";

struct TkvServerCommandLine {
  std::string home = std::string(kDefaultHome);
  // --tcp: TCP/IP serves whatever UseTCPIP says.
  bool forceTcp = false;
  // "section.key=value", in the order they apply.
  std::vector<std::string> overrides;
  // Every engine's ScriptFile (at most 255 characters); empty: none.
  std::string scriptFile;
};

struct TkvCommandLineOutcome {
  // True: run the server with line. False: end at once with exitCode,
  // printing output (help, version) to standard output and error to
  // standard error.
  bool run = false;
  int exitCode = kExitClean;
  std::string output;
  std::string error;
  TkvServerCommandLine line;
};

// The keys --set may name: every settings reader's of this program.
std::vector<TkvIniKey> ServerSettingKeys();

// Parses argv (argv[0] is the program). Never throws.
TkvCommandLineOutcome ParseServerCommandLine(int argc, const char* const* argv);

}  // namespace tabulon
