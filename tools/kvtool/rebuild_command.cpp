// kvtool pack FILE, kvtool reindex FILE --index NAME, kvtool restructure
// FILE --schema NEW.json [--map NEW=OLD ...] [--map-by-name]: the engine's
// rebuilds, run inside kvtool on the table's folder (see table_session.h).
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "rebuild_runner.h"
#include "schema.h"
#include "storage/dictionary_stream.h"
#include "table_access.h"
#include "table_session.h"
#include "table_target.h"

namespace tabulon::kvtool {

namespace {

// Filled by the command-line parser and read once a command's callback runs. target holds the
// positional arguments as typed; file stays empty until RunRebuildCommand has resolved them to a
// data file. A command that registers no --index, --schema or --map leaves those members at their
// defaults.
struct RebuildOptions {
  std::vector<std::string> target;
  std::string file;
  std::string index;
  std::string schema;
  std::vector<std::string> map;
  bool mapByName = false;
};

// The new layout of a restructure from its schema file, named table.
TkvDataDictionary ReadSchema(const std::string& command, const std::string& file, const std::string& table) {
  std::ifstream in(file, std::ios::binary);
  // Each failure in here goes through FailWith, which must not return: the catch blocks have no
  // value to hand back after it.
  if (!in) FailWith(command, "cannot read the schema \"" + os::EscapeControls(file) + "\"");
  nlohmann::json schema;
  try {
    schema = nlohmann::json::parse(in);
  } catch (const nlohmann::json::parse_error& e) {
    FailWith(command, os::EscapeControls(file) + " is not valid JSON: " + e.what());
  }
  try {
    return DictionaryFromSchema(schema, table);
  } catch (const TkvSchemaError& e) {
    FailWith(command, os::EscapeControls(file) + ": " + e.what());
  } catch (const std::exception& e) {
    FailWith(command, os::EscapeControls(file) + ": " + FailureText(e));
  }
}

// The steps build on each other: the path gives the table name, the schema is laid out under that
// name, the session opens the table, and the opened table's dictionary completes the request.
// Before the session exists errors go to FailWith, afterwards to session.Fail.
void RunFileRebuild(TkvRebuildCommand kind, const std::string& command, const RebuildOptions& options) {
  TkvTablePath path;
  std::string why;
  if (!ParseTablePath(options.file, path, why)) FailWith(command, os::EscapeControls(options.file) + ": " + why);
  TkvRebuildRequest request;
  request.command = kind;
  request.table = path.tableName;
  // The layout is read before the session starts, so that a bad schema
  // never opens the folder.
  TkvDataDictionary newLayout;
  if (kind == TkvRebuildCommand::Restructure) newLayout = ReadSchema(command, options.schema, path.tableName);
  TkvTableSession session(path, TkvSessionMode::Rebuild, kind == TkvRebuildCommand::Reindex ? options.index : "",
                          command);
  // The request carries the index's name as the dictionary stores it, not as the operator typed
  // it. With --index byname and a stored name ByName, the session finds the number and the engine
  // is asked for ByName.
  if (kind == TkvRebuildCommand::Reindex) request.index = session.Dictionary().Index(session.IndexNumber()).name;
  if (kind == TkvRebuildCommand::Restructure) {
    // The map needs both layouts, and the old one is known only from the open table, so this
    // cannot move up beside ReadSchema.
    if (!RestructureMap(session.Dictionary(), newLayout, options.mapByName, options.map, request.map, why)) {
      session.Fail(why);
    }
    try {
      // The engine takes the new layout in its stream form. Saving it can throw for a layout that
      // parsed well, and the message then names the schema file.
      request.dictionary = SaveDictionary(newLayout);
    } catch (const std::exception& e) {
      session.Fail(os::EscapeControls(options.schema) + ": " + FailureText(e));
    }
  }
  const int code = RunRebuild(*session.LocalEngine(), session.Caller(), session.ClientId(), session.Database(),
                              request, command, DisplayText(path.tableName));
  // The session is closed before the exit code is acted on, so a failed or cancelled run goes
  // through the same closing step as a successful one.
  session.Close();
  if (code != kExitSuccess) ExitWith(code);
}

constexpr const char* kFileHelp =
    "FILE: the table's data file (dir/Name.KV2); with --home before the command, ALIAS TABLE";

// The file form, or with --home the table of an alias.
void RunRebuildCommand(TkvRebuildCommand kind, const std::string& command, RebuildOptions& options) {
  const TkvTableTarget target = ResolveTableArgs(options.target, {}, command);
  // An alias means the --home form, which runs elsewhere and takes the options one by one;
  // options.file is not set on that path.
  if (!target.alias.empty()) {
    RunLocatedRebuild(kind, command, target.alias, target.table, options.index, options.schema, options.map,
                      options.mapByName);
    return;
  }
  options.file = target.file;
  RunFileRebuild(kind, command, options);
}
constexpr const char* kProgressNote =
    " Progress goes to stderr: a bar on a terminal, a line at each tenth otherwise; Ctrl-C stops the run and "
    "leaves the table as it was. Exit 0 with a summary line, or 2 with the run's error. The folder must not be "
    "in use by a server or another kvtool.";

}  // namespace

void AddPackCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "pack", std::string("Pack a table: its live records copied into a fresh table that takes its place, "
                          "dropping the space of deleted records; crash-safe at every moment.") +
                  kProgressNote);
  // The parser writes into these members and calls the callback after this function has returned.
  // The callback's copy of the shared pointer keeps them alive until then, so it must not become a
  // reference to a local.
  auto options = std::make_shared<RebuildOptions>();
  AddTableArgs(*cmd, options->target, 0, kFileHelp);
  cmd->callback([options] { RunRebuildCommand(TkvRebuildCommand::Pack, "pack", *options); });
}

void AddReindexCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "reindex", std::string("Rebuild one index of a table from its records (the other indexes and the records "
                             "stay as they are).") +
                     kProgressNote);
  auto options = std::make_shared<RebuildOptions>();
  AddTableArgs(*cmd, options->target, 0, kFileHelp);
  // Required, so a command line without it is refused in parsing and the callback does not run.
  cmd->add_option("--index", options->index, "The index to rebuild, by name (any case)")->required();
  cmd->callback([options] { RunRebuildCommand(TkvRebuildCommand::Reindex, "reindex", *options); });
}

void AddRestructureCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "restructure",
      std::string("Copy a table into a new layout that takes its place. Each field of the new layout is filled "
                  "from the old field a map names (converted as the engine converts values; unmapped fields "
                  "stay null); without any map the records are copied as they are, which the new layout must "
                  "then hold field for field.") +
          kProgressNote);
  auto options = std::make_shared<RebuildOptions>();
  AddTableArgs(*cmd, options->target, 0, kFileHelp);
  cmd->add_option("--schema", options->schema, "The new layout as a JSON schema (see kvtool create --help)")
      ->required();
  // The texts are kept in the order typed, which matters: in RestructureMap a later text for a new
  // field replaces an earlier one. With --map City=Town --map City=Place, City is filled from
  // Place.
  cmd->add_option("--map", options->map,
                  "NEW=OLD: fill the new field NEW from the old field OLD (NEW= for the field of the same name); "
                  "repeatable");
  cmd->add_flag("--map-by-name", options->mapByName,
                "Fill every new field from the old field of the same name (a --map for the same field wins)");
  cmd->callback([options] { RunRebuildCommand(TkvRebuildCommand::Restructure, "restructure", *options); });
}

}  // namespace tabulon::kvtool
