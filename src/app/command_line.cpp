/*
 * Turns the program's arguments into either a command line to run with or a finished outcome
 * holding text and an exit code. Parsing fills plain variables first; the shorthand options among
 * them are then rewritten as overrides and appended to those from --set. The whole override list
 * is finally tried against the settings readers, and the outcome is marked runnable only when they
 * report no problem.
 */
#include "app/command_line.h"

#include <CLI/CLI.hpp>

#include "engine/build_settings.h"
#include "engine/server_engine.h"
#include "net/net_settings.h"
#include "txn/txn_settings.h"

namespace tabulon {

namespace {

// The exit statuses are written out as text here, so a change to kExitClean, kExitHomeInUse or
// kExitUsage must be repeated in it.
constexpr std::string_view kDescription =
    "tabulon: the Tabulon database server.\n"
    "\n"
    "Runs in the foreground on the home folder (created, mode 0750, on first run)\n"
    "until it is stopped: Ctrl+C (SIGINT), SIGTERM or SIGHUP (the terminal went\n"
    "away) take the server down cleanly (connections closed, open transactions\n"
    "rolled back, \"halted.ini\" written) and end it with exit status 0; under\n"
    "nohup SIGHUP stays ignored. Exit status 1: another server holds the home\n"
    "folder; 2: bad usage or an unusable home folder.\n"
    "\n"
    "Settings are read at start from the configuration tables and \"tabulon.ini\"\n"
    "in the home folder; changes apply at the next start. The event log\n"
    "\"KVServer.log\" is opened anew for every batch it writes, so it may be\n"
    "rotated (moved away) at any time without a signal.\n";

std::string Version() { return "tabulon " + std::string(TABULON_VERSION_TEXT); }

}  // namespace

// A new settings reader must add its keys to this list, or --set refuses them as unknown.
std::vector<TkvIniKey> ServerSettingKeys() {
  return JoinIniKeys({BuildSettingKeys(), TxnSettingKeys(), NetSettingKeys()});
}

TkvCommandLineOutcome ParseServerCommandLine(int argc, const char* const* argv) {
  TkvCommandLineOutcome outcome;
  TkvServerCommandLine& line = outcome.line;
  CLI::App app{std::string(kDescription), "tabulon"};
  app.set_version_flag("--version", Version(), "Print the version and exit");
  app.get_formatter()->column_width(34);

  std::string listen;
  // -1 means the option was not given. It cannot come from the user, as the range checks refuse
  // negative numbers, and 0 is not free for this purpose because it is a valid port.
  int tcpPort = -1, udpServerPort = -1, udpClientPort = -1;
  std::string dataRoots;
  // A later value of an option wins (scripts/run gives --home first).
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Option defaults reach only options added after they are set, so the policy above has to stay
  // ahead of the first add_option.
  app.add_option("--home", line.home, "The home folder (default ./tabulon-home)");
  app.add_option("--listen", listen, "The numeric address TCP/IP listens on (net.bind_address)");
  app.add_flag("--tcp", line.forceTcp, "Serve TCP/IP whatever the stored setting UseTCPIP says");
  app.add_option("--tcp-port", tcpPort, "The TCP port, 0 for a free one (net.tcp_port)")->check(CLI::Range(0, 65535));
  app.add_option("--udp-server-port", udpServerPort, "The UDP discovery port (net.udp_server_port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--udp-client-port", udpClientPort, "The UDP port discovery answers go to (net.udp_client_port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--data-roots", dataRoots, "Folders aliases may lead into, ':'-separated (engine.data_roots)");
  // Without allow_extra_args(false) a vector option would go on taking the words after it, and in
  // "--set net.tcp_port=0 my.txt" the script file would be read as a second override.
  app.add_option("--set", line.overrides, "Override a tabulon.ini setting for this run (SECTION.KEY=VALUE)")
      ->allow_extra_args(false);
  app.add_option("SCRIPTFILE", line.scriptFile, "A script file of settings every engine runs at start");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    outcome.output = app.help();
    return outcome;
  } catch (const CLI::CallForVersion&) {
    outcome.output = Version() + "\n";
    return outcome;
  } catch (const CLI::ParseError& e) {
    outcome.exitCode = kExitUsage;
    outcome.error = "tabulon: " + std::string(e.what()) + "\nRun with --help for more information.\n";
    return outcome;
  }

  const auto usage = [&](const std::string& text) {
    outcome.exitCode = kExitUsage;
    outcome.error = "tabulon: " + text + "\n";
    return outcome;
  };
  // The default is not empty, so this catches only a home folder explicitly given as empty text.
  if (line.home.empty()) return usage("--home: the home folder may not be empty");
  if (line.scriptFile.size() > TkvServerEngine::kMaxScriptFileLength) {
    return usage("the script file name is longer than " + std::to_string(TkvServerEngine::kMaxScriptFileLength) +
                 " characters");
  }
  // Appends at the end of the list, which is what makes a shorthand win: "--tcp-port 0 --set
  // net.tcp_port=5000" yields net.tcp_port=5000 followed by net.tcp_port=0, whatever their order
  // on the command line.
  const auto shorthand = [&](std::string_view section, std::string_view key, const std::string& value) {
    line.overrides.push_back(std::string(section) + "." + std::string(key) + "=" + value);
  };
  if (tcpPort >= 0) shorthand(kNetSection, kTcpPortKey, std::to_string(tcpPort));
  if (udpServerPort >= 0) shorthand(kNetSection, kUdpServerPortKey, std::to_string(udpServerPort));
  if (udpClientPort >= 0) shorthand(kNetSection, kUdpClientPortKey, std::to_string(udpClientPort));
  // The text options are tested by count, not by content, so an explicitly empty value is still
  // passed on as an override.
  if (app.count("--listen") > 0) shorthand(kNetSection, kBindAddressKey, listen);
  if (app.count("--data-roots") > 0) shorthand(kEngineSection, kDataRootsKey, dataRoots);

  // Every override is checked against the readers now, on an empty file:
  // what they refuse would otherwise become a note in the log after the
  // home folder was touched.
  const std::vector<TkvIniKey> keys = ServerSettingKeys();
  std::vector<std::string> problems;
  TkvIniFile ini;
  ApplySettingOverrides(ini, line.overrides, keys, problems);
  ReadBuildSettings(ini, "/", &problems);
  ReadNetSettings(ini, &problems);
  if (!problems.empty()) {
    std::string text;
    // usage() puts "tabulon: " before the first problem only, so the separator supplies it for the
    // rest: problems a and b print as "tabulon: a" and "tabulon: b" on two lines.
    for (const std::string& problem : problems) text += (text.empty() ? "" : "\ntabulon: ") + problem;
    return usage(text);
  }
  outcome.run = true;
  return outcome;
}

}  // namespace tabulon
