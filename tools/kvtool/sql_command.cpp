// kvtool sql --check [STATEMENT]; with a location kvtool sql ALIAS [STATEMENT]
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "location.h"
#include "sql/kvsql.h"

namespace tabulon::kvtool {

namespace {

// The fields are bound to the command line by reference. What args means depends on check: with
// it, args[0] is the statement; without it, args[0] is the alias and args[1], when given, the
// statements.
struct SqlOptions {
  bool check = false;
  std::vector<std::string> args;
  std::string statement;
  std::string file;
  std::string format = "csv";
  bool singleTransaction = false;
  bool plan = false;
};

// Parses without running and without rewriting: success prints the tree
// rendered back to SQL, failure prints the numbered error listing.
void RunSqlCheck(const std::string& statement) {
  TKVSQL parser;
  // Set before Parse, because Listing() is what the failure branch prints.
  parser.genListWhen = glOnError;
  if (!parser.Parse(statement)) {
    std::cout << parser.Listing();
    std::cout.flush();
    // ExitWith does not return, so Statement() below is reached only after a successful parse.
    ExitWith(kExitFinding);
  }
  std::cout << parser.Statement()->AsSql() << "\n";
}

}  // namespace

void AddSqlCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "sql", "Check SQL statements (--check), or run them on an alias as the tool's client: kvtool --home DIR, "
             "--server HOST or --local HOME sql ALIAS ['STATEMENTS']");
  // CLI11 keeps references to these fields and fills them when the command line is parsed, after
  // this function has returned. The callback's copy of the pointer keeps the object alive until
  // then.
  auto options = std::make_shared<SqlOptions>();
  cmd->add_flag("--check", options->check,
                "Parse the statement without running it: print it rendered back to SQL "
                "(exit 0) or the numbered error listing (exit 1)");
  // One positional serves both forms, so the range 0 to 2 is the union of what they take. The
  // callback checks the count that fits the form in use.
  cmd->add_option("STATEMENT", options->args,
                  "--check: the statement, read from standard input when not given. With a location: ALIAS, then "
                  "statements separated by \";\" (else --file, else standard input)")
      ->expected(0, 2);
  cmd->add_option("--file", options->file, "With a location: a file of statements separated by \";\"");
  cmd->add_option("--format", options->format, "With a location: how result rows are printed: csv (as dump) or json")
      ->check(CLI::IsMember({"csv", "json"}));
  cmd->add_flag("--single-transaction", options->singleTransaction,
                "With a location: run every statement in one transaction: a failure rolls all of them back");
  cmd->add_flag("--plan", options->plan,
                "With --home: before each statement's results, print the plan it ran by: one line per table of "
                "each loop (\"plan: QUERY TERM: TABLE index NAME (RANGE)\" or \"... scan\")");
  cmd->callback([options] {
    const std::vector<std::string>& args = options->args;
    if (!options->check) {
      // A Files location names table files by path and gives no engine that could resolve an
      // alias, so running stops here.
      if (CommandLocation().Kind() == TkvLocationKind::Files) {
        std::cerr << "kvtool sql: running statements needs a home folder or a server: kvtool --home DIR (or "
                     "--server HOST, --local HOME) sql ALIAS ['STATEMENT'] (or --check to parse only)\n";
        ExitWith(kExitError);
      }
      if (args.empty()) {
        std::cerr << "kvtool sql: name the ALIAS whose database the statements run on\n";
        ExitWith(kExitError);
      }
      TkvSqlScriptOptions script;
      script.json = options->format == "json";
      script.singleTransaction = options->singleTransaction;
      // A null pointer says that no statement was given, which keeps a missing argument apart from
      // an empty one. The pointer leads into options->args, which outlives the call.
      RunLocatedSql(args[0], args.size() > 1 ? &args[1] : nullptr, options->file, script, options->plan);
      return;
    }
    // An unquoted statement of two words arrives here as two arguments and is refused rather than
    // cut to its first word.
    if (args.size() > 1) {
      std::cerr << "kvtool sql: --check takes one STATEMENT\n";
      ExitWith(kExitError);
    }
    // An empty argument is an empty statement; only a missing one reads stdin.
    if (args.empty()) {
      // Stream buffer iterators take the input byte for byte; formatted reading would drop blanks
      // and line ends.
      options->statement.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      options->statement = args[0];
    }
    RunSqlCheck(options->statement);
  });
}

}  // namespace tabulon::kvtool
