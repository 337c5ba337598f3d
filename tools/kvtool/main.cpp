// kvtool: command-line tool for the operator of a Tabulon server.
#include <exception>
#include <iostream>
#include <string_view>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "home_session.h"

int main(int argc, char** argv) {
  using namespace tabulon::kvtool;

  // kvtool --home DIR ...: the offline administration of a home folder.
  if (argc > 1 && std::string_view(argv[1]).substr(0, 6) == "--home") return RunHomeCommand(argc, argv);

  CLI::App app{"kvtool: tools for Tabulon result codes, table files and SQL", "kvtool"};
  app.require_subcommand(0, 1);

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

  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    // A command ended itself through ExitWith after reporting on its own.
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);  // prints help or the usage error
    return code == 0 ? kExitSuccess : kExitError;
  } catch (const std::exception& e) {
    std::cerr << "kvtool: error: " << e.what() << "\n";
    return kExitError;
  }

  if (app.get_subcommands().empty()) {
    std::cerr << app.help();
    return kExitError;
  }
  return kExitSuccess;
}
