// Running a script of SQL statements as a client of a server engine: the
// work of "kvtool --home DIR sql ALIAS ...". It speaks only the engine's
// interface, so any engine that reaches the database (the in-process one of
// a home folder now, a server's later) runs scripts the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/base_server_engine.h"

namespace tabulon::kvtool {

// The statements of a script, split at the ";" tokens of the statement
// language (a ";" inside a string, a quoted name or a comment does not
// split); pieces holding no token are dropped.
std::vector<std::string> SplitSqlScript(std::string_view script);

struct TkvSqlScriptOptions {
  bool json = false;
  bool singleTransaction = false;
  // When set, each statement runs prepared and its plan (the lines this
  // answers for the statement's identifier) prints before its results.
  std::function<std::vector<std::string>(std::uint32_t statementId)> plan;
};

// Runs statements one after the other by direct execution on the database
// as caller: rows as dump prints them, results apart by an empty line, a
// write as "INSERT n", "UPDATE n" or "DELETE n" (JSON {"affected": n}). A
// statement that does not parse prints its listing on stderr and answers 1;
// one that fails prints its number, code and text on stderr and answers 2.
// Either stops the script: the statements before stay, or, with a single
// transaction, everything is rolled back. With options.plan, the plan's
// lines print first ("plan: " and the line; JSON {"plan": [...]}).
// Answers 0 when all ran.
int RunSqlScript(TkvBaseServerEngine& engine, const TkvCaller& caller, std::uint32_t databaseId,
                 const std::vector<std::string>& statements, const TkvSqlScriptOptions& options);

}  // namespace tabulon::kvtool
