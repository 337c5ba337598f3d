// kvtool: command-line tool for the operator of a Tabulon server. One
// command tree: the options before a command pick where its tables live
// (location.h), and each command works there.
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "location.h"
#include "os/code_page.h"

int main(int argc, char** argv) {
  using namespace tabulon::kvtool;

  CLI::App app{"kvtool: tools for Tabulon result codes, table files and SQL; with --home DIR the offline "
               "administration of a server's home folder; with --server HOST[:PORT] or --local HOME the tables "
               "of a running server",
               "kvtool"};
  app.require_subcommand(0, 1);
  AddLocationOptions(app);

  // One line per command; each lives in its own <name>_command.cpp.
  AddResultCommand(app);
  AddSqlCommand(app);
  AddInfoCommand(app);
  AddCheckCommand(app);
  AddCreateCommand(app);
  AddLoadCommand(app);
  AddDumpCommand(app);
  AddFindCommand(app);
  AddRecoverCommand(app);
  AddPackCommand(app);
  AddReindexCommand(app);
  AddRestructureCommand(app);
  // alias, user, settings, tables, drop, rename, empty, repair-config.
  AddHomeCommands(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    // A command ended itself through ExitWith after reporting on its own.
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);  // prints help or the usage error
    return code == 0 ? kExitSuccess : kExitError;
  } catch (const std::exception& e) {
    std::cerr << "kvtool: error: " << tabulon::os::EscapeControls(e.what()) << "\n";
    return kExitError;
  }

  if (app.get_subcommands().empty()) {
    std::cerr << app.help();
    return kExitError;
  }
  return kExitSuccess;
}
