/*
 * Registers the options that say where a command's tables live, and interprets what they hold. The
 * parser writes into a TkvLocation, by default the single one from CommandLocation, so its
 * contents are meaningful only after parsing. Kind derives the location from which text is filled,
 * and Describe builds on Kind. LoginPassword and ParseServerAddress prepare the log-in and the
 * address for a server; the first ends the command on failure, the second returns false with a
 * reason.
 */
#include "location.h"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "os/terminal.h"
#include "table_access.h"

namespace tabulon::kvtool {

TkvLocationKind TkvLocation::Kind() const {
  // An empty string means the option was not given. The options exclude each other, so the order
  // matters just for a location filled in some other way, where home wins over server and server
  // over local.
  if (!home.empty()) return TkvLocationKind::Home;
  if (!server.empty()) return TkvLocationKind::Server;
  if (!local.empty()) return TkvLocationKind::Local;
  return TkvLocationKind::Files;
}

std::string TkvLocation::Describe() const {
  switch (Kind()) {
    case TkvLocationKind::Home: return "--home " + home;
    case TkvLocationKind::Server: return "--server " + server;
    case TkvLocationKind::Local: return "--local " + local;
    case TkvLocationKind::Files: break;
  }
  return "no location";
}

TkvLocation& CommandLocation() {
  static TkvLocation location;
  return location;
}

void AddLocationOptions(CLI::App& app, TkvLocation& location) {
  // A CLI11 check returns an error text, and an empty string accepts the value. Without this
  // check, --home "" would look to Kind as if no location had been given.
  const auto notEmpty = [](const std::string& text) { return text.empty() ? std::string("must not be empty") : std::string(); };
  CLI::Option* home = app.add_option("--home", location.home,
                                     "Work on the home folder DIR of a server that is not running, in this "
                                     "process: its aliases, users and settings, and its tables by ALIAS TABLE")
                          ->check(notEmpty)
                          ->type_name("DIR");
  CLI::Option* server = app.add_option("--server", location.server,
                                       "HOST[:PORT]: work through the server running there, over TCP/IP (port " +
                                           std::to_string(kDefaultServerPort) +
                                           " by default); tables by ALIAS TABLE. Commands: alias list, tables, "
                                           "dump, find, load, sql")
                            ->check(notEmpty)
                            ->type_name("HOST[:PORT]");
  CLI::Option* local = app.add_option("--local", location.local,
                                      "HOME: work through the server running on the home folder HOME on this "
                                      "machine, over the single-user channel; tables by ALIAS TABLE. Commands "
                                      "as for --server")
                           ->check(notEmpty)
                           ->type_name("HOME");
  // An exclusion works in both directions in CLI11, so these three pairs cover every combination.
  home->excludes(server)->excludes(local);
  server->excludes(local);
  app.add_option("--user", location.user,
                 "The user name of the log-in to the server (--server, --local); the password is read from the "
                 "terminal without echo, from standard input with --password-stdin, or from the environment "
                 "variable TABULON_PASSWORD, never from the command line. Without --user the log-in has an empty "
                 "user name and password")
      ->type_name("NAME");
  app.add_flag("--password-stdin", location.passwordStdin,
               "Read the log-in password from the first line of standard input");
}

std::string LoginPassword(const TkvLocation& location, const std::string& command) {
  std::string password;
  if (location.passwordStdin) {
    if (!std::getline(std::cin, password)) FailWith(command, "no password on standard input");
    // Input with CRLF line ends leaves the carriage return on the line, where it would become part
    // of the password. An empty line is accepted as an empty password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
  }
  // A variable that is set but empty counts as an answer: the password is then empty and no prompt
  // appears.
  if (const char* value = std::getenv("TABULON_PASSWORD")) return value;
  if (location.user.empty()) return password;
  const std::optional<std::string> typed = os::ReadHiddenLine("Password for " + location.user + ": ");
  // No value means there was no terminal to read from, which differs from an empty password typed
  // at the prompt.
  if (!typed) {
    FailWith(command, "no terminal to read the password from; use --password-stdin or TABULON_PASSWORD");
  }
  return *typed;
}

// The outputs are usable only when the result is true: on failure host may already be overwritten,
// and port may hold the default.
bool ParseServerAddress(const std::string& text, std::string& host, std::uint16_t& port, std::string& why) {
  std::string portText;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) {
      why = "an IPv6 address in [ ] lacks its ]";
      return false;
    }
    // For "[::1]:80" the bracket closes at position 4, so the host is the three characters from
    // position 1, and the port text starts at position 6.
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        why = "only :PORT may follow the address";
        return false;
      }
      portText = text.substr(close + 2);
      if (portText.empty()) {
        why = "the port after : is missing";
        return false;
      }
    }
  } else {
    const std::size_t colon = text.rfind(':');
    // More than one colon without brackets: an IPv6 address without port.
    if (colon != std::string::npos && text.find(':') == colon) {
      host = text.substr(0, colon);
      portText = text.substr(colon + 1);
      if (portText.empty()) {
        why = "the port after : is missing";
        return false;
      }
    } else {
      host = text;
    }
  }
  // Catches empty text, "[]" and ":80" alike, after both branches have set the host.
  if (host.empty()) {
    why = "names no host";
    return false;
  }
  port = kDefaultServerPort;
  if (!portText.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // The end check rejects trailing characters, as in "80x", and from_chars reports overflow
    // itself. The range is tested while the value is still wide, since 65537 cast to 16 bits would
    // become 1.
    if (error != std::errc() || end != portText.data() + portText.size() || value < 1 || value > 65535) {
      why = "\"" + portText + "\" is not a port (1 to 65535)";
      return false;
    }
    port = static_cast<std::uint16_t>(value);
  }
  return true;
}

}  // namespace tabulon::kvtool
