// Where a kvtool command's tables live, picked by the options before the
// command: none (a table named by its data file, worked in this process),
// --home DIR (the home folder of a server that is not running, worked in
// this process), --server HOST[:PORT] (a running server over TCP/IP) or
// --local HOME (the running server on that home folder, over the
// single-user channel). With a location, a table is named by an ALIAS
// TABLE pair. --user and the password are the log-in to a server.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace tabulon::kvtool {

enum class TkvLocationKind : std::uint8_t { Files, Home, Server, Local };

struct TkvLocation {
  std::string home;
  std::string server;  // HOST or HOST:PORT
  std::string local;   // the server's home folder
  std::string user;
  bool passwordStdin = false;

  TkvLocationKind Kind() const;
  bool Remote() const { return Kind() == TkvLocationKind::Server || Kind() == TkvLocationKind::Local; }
  // "--home DIR", "--server HOST" or "--local HOME", for messages.
  std::string Describe() const;
};

// The TCP port of a server named without one.
inline constexpr std::uint16_t kDefaultServerPort = 25445;

// The location the command line gave, filled by the options below while
// it is parsed (the tool's one command line).
TkvLocation& CommandLocation();

// Adds --home, --server, --local (each excluding the others), --user and
// --password-stdin to the tool's root.
void AddLocationOptions(CLI::App& app, TkvLocation& location = CommandLocation());

// The password of a log-in to a server: one line of standard input with
// --password-stdin, else the environment variable TABULON_PASSWORD when it
// is set, else, with --user, typed at the terminal without echo; else
// empty. Never from the command line. Ends command (exit 2) when it cannot
// be read.
std::string LoginPassword(const TkvLocation& location, const std::string& command);

// Splits "HOST[:PORT]" ("[::1]:PORT" for an IPv6 address); false (with why)
// for an empty host or a port that is not 1..65535.
bool ParseServerAddress(const std::string& text, std::string& host, std::uint16_t& port, std::string& why);

}  // namespace tabulon::kvtool
