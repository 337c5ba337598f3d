// Registration of kvtool's commands: each adds one subcommand with its
// options and callback to the application.
#pragma once

#include <CLI/CLI.hpp>

namespace tabulon::kvtool {

// kvtool result CODE: prints the text of a result code.
void AddResultCommand(CLI::App& app);

// kvtool sql --check [STATEMENT]: parses a statement and prints it rendered
// back to SQL, or its numbered error listing.
void AddSqlCommand(CLI::App& app);

}  // namespace tabulon::kvtool
