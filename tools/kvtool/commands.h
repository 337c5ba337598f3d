// Registration of kvtool's commands: each adds one subcommand with its
// options and callback to the application.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "rebuild_runner.h"
#include "sql_script.h"

namespace tabulon::kvtool {

// kvtool result CODE: prints the text of a result code.
void AddResultCommand(CLI::App& app);

// kvtool sql --check [STATEMENT]: parses a statement and prints it rendered
// back to SQL, or its numbered error listing.
void AddSqlCommand(CLI::App& app);

// kvtool info FILE [--json]: a table's file headers, dictionary and counts.
void AddInfoCommand(CLI::App& app);

// kvtool check FILE: the full integrity check of a table; ok or findings.
void AddCheckCommand(CLI::App& app);

// kvtool create FILE --schema SCHEMA.json: an empty table from a schema.
void AddCreateCommand(CLI::App& app);

// kvtool load FILE DATA.csv [--commit-every N]: rows from CSV.
void AddLoadCommand(CLI::App& app);

// kvtool dump FILE [--index NAME] [--from KEY] [--to KEY] [--where FIELD=VALUE ...]
// [--format csv|json]: the records of a range that meet the conditions.
void AddDumpCommand(CLI::App& app);

// kvtool find FILE --index NAME KEY: every record with the key.
void AddFindCommand(CLI::App& app);

// kvtool recover FOLDER [--policy commit|rollback|keep]: journal recovery.
void AddRecoverCommand(CLI::App& app);

// kvtool pack FILE, kvtool reindex FILE --index NAME, kvtool restructure
// FILE --schema NEW.json [--map NEW=OLD ...] [--map-by-name]: the engine's
// rebuilds of a table.
void AddPackCommand(CLI::App& app);
void AddReindexCommand(CLI::App& app);
void AddRestructureCommand(CLI::App& app);

// The commands of a location (kvtool --home DIR, --server HOST, --local
// HOME): alias, user, settings, tables, drop, rename, empty, repair-config.
// Those that change the configuration need --home.
void AddHomeCommands(CLI::App& app);

// The located forms of create (ALIAS TABLE --schema FILE) and sql (ALIAS
// [STATEMENT]: statement, else scriptFile, else standard input), run by
// those commands when a location is given.
void RunLocatedCreate(const std::string& alias, const std::string& table, const std::string& schemaFile);
// showPlan prints each statement's plan first (--home only).
void RunLocatedSql(const std::string& alias, const std::string* statement, const std::string& scriptFile,
                   TkvSqlScriptOptions options, bool showPlan);
// The --home form of pack, reindex and restructure (ALIAS TABLE): the run
// through the home folder's engine in this process.
void RunLocatedRebuild(TkvRebuildCommand kind, const std::string& command, const std::string& alias,
                       const std::string& table, const std::string& indexName, const std::string& schemaFile,
                       const std::vector<std::string>& fieldMap, bool mapByName);

}  // namespace tabulon::kvtool
