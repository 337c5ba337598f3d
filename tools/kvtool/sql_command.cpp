// kvtool sql --check [STATEMENT]
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "sql/kvsql.h"

namespace tabulon::kvtool {

namespace {

struct SqlOptions {
  bool check = false;
  std::string statement;
};

// Parses without running and without rewriting: success prints the tree
// rendered back to SQL, failure prints the numbered error listing.
void RunSqlCheck(const std::string& statement) {
  TKVSQL parser;
  parser.genListWhen = glOnError;
  if (!parser.Parse(statement)) {
    std::cout << parser.Listing();
    std::cout.flush();
    ExitWith(kExitFinding);
  }
  std::cout << parser.Statement()->AsSql() << "\n";
}

}  // namespace

void AddSqlCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "sql", "Check SQL statements (kvtool --home DIR sql ALIAS ... runs them; see kvtool --home DIR sql --help)");
  auto options = std::make_shared<SqlOptions>();
  cmd->add_flag("--check", options->check,
                "Parse the statement without running it: print it rendered back to SQL "
                "(exit 0) or the numbered error listing (exit 1)");
  auto* statement = cmd->add_option("STATEMENT", options->statement,
                                    "The statement; read from standard input when not given");
  cmd->callback([options, statement] {
    if (!options->check) {
      std::cerr << "kvtool sql: running statements needs a home folder: kvtool --home DIR sql ALIAS "
                   "['STATEMENT'] (or --check to parse only)\n";
      ExitWith(kExitError);
    }
    // An empty argument is an empty statement; only a missing one reads stdin.
    if (statement->count() == 0) {
      options->statement.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    RunSqlCheck(options->statement);
  });
}

}  // namespace tabulon::kvtool
