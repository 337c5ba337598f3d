/*
 * Turns a command's positional words into an open table session. The argument list is declared
 * loosely, because how many words name the table depends on the location; ResolveTableArgs then
 * checks the count and splits the list. TkvCommandTable takes that result and opens the session
 * either straight from a file or through an engine host, which it keeps for as long as the session
 * lives.
 */
#include "table_target.h"

#include "home_session.h"
#include "location.h"
#include "os/code_page.h"
#include "server_session.h"
#include "table_access.h"

namespace tabulon::kvtool {

CLI::Option* AddTableArgs(CLI::App& cmd, std::vector<std::string>& values, std::size_t extra, const std::string& help) {
  const std::string form = extra == 0 ? "FILE | ALIAS TABLE" : "FILE ... | ALIAS TABLE ...";
  // The range spans both forms, so a count that is wrong for the location still parses and
  // ResolveTableArgs reports it.
  return cmd.add_option("TABLE", values, help)
      ->required()
      ->expected(1, static_cast<int>(2 + extra))
      ->type_name(form);
}

TkvTableTarget ResolveTableArgs(const std::vector<std::string>& values, const std::vector<std::string>& extraNames,
                                const std::string& command) {
  const TkvLocation& location = CommandLocation();
  const std::size_t named = location.Kind() == TkvLocationKind::Files ? 1 : 2;
  const std::size_t extra = extraNames.size();
  // Catches a list that names the table but lacks some of the command's own words. With ALIAS
  // TABLE, extraNames {KEY} and two values, the index is 2 - 2 = 0, so KEY is reported. Fewer
  // values than named fall to the next check, which keeps the subtraction from wrapping.
  if (values.size() >= named && values.size() < named + extra) {
    FailWith(command, extraNames[values.size() - named] + " is required" +
                          (named == 2 ? " (after the table's ALIAS TABLE)" : ""));
  }
  if (values.size() != named + extra) {
    FailWith(command, named == 1 ? std::string("name the table by its data file (FILE); ALIAS TABLE needs --home, "
                                               "--server or --local before the command")
                                 : "with " + os::EscapeControls(location.Describe()) +
                                       " name the table by ALIAS TABLE");
  }
  TkvTableTarget target;
  if (named == 1) {
    target.file = values[0];
  } else {
    target.alias = values[0];
    target.table = values[1];
  }
  target.rest.assign(values.begin() + static_cast<std::ptrdiff_t>(named), values.end());
  return target;
}

std::unique_ptr<TkvEngineHost> MakeEngineHost(const std::string& command) {
  const TkvLocation& location = CommandLocation();
  switch (location.Kind()) {
    case TkvLocationKind::Home: return std::make_unique<TkvHomeSession>(location.home, command);
    case TkvLocationKind::Server:
    case TkvLocationKind::Local: return std::make_unique<TkvServerSession>(location, command);
    case TkvLocationKind::Files: break;
  }
  return nullptr;
}

TkvCommandTable::TkvCommandTable(const TkvTableTarget& target, TkvSessionMode mode, const std::string& indexName,
                                 const std::string& command, std::vector<std::string> fileBlobRoots) {
  // An empty alias selects the file path, the only one that uses fileBlobRoots.
  if (target.alias.empty()) {
    TkvTablePath path;
    std::string why;
    if (!ParseTablePath(target.file, path, why)) FailWith(command, os::EscapeControls(target.file) + ": " + why);
    session_ = std::make_unique<TkvTableSession>(path, mode, indexName, command, std::move(fileBlobRoots));
    return;
  }
  host_ = MakeEngineHost(command);
  std::string alias, table;
  if (!os::Utf8ToCp1252(target.alias, alias).ok) host_->Fail("the alias has a character without a Windows-1252 form");
  // The name is checked in its converted Windows-1252 form, while messages keep the UTF-8 text.
  if (!os::Utf8ToCp1252(target.table, table).ok || !IsValidTableName(table)) {
    host_->Fail("\"" + os::EscapeControls(target.table) +
                "\" is not a table name (1 to 31 characters, none of \" * . / : < > ? \\ | or control characters)");
  }
  const std::uint32_t database = host_->OpenDatabase(alias);
  session_ = std::make_unique<TkvTableSession>(*host_, database, table,
                                               "table " + target.table + " of alias " + target.alias,
                                               mode, indexName, command);
}

// The session was built on a reference to the host, so it must go first; declaring host_ before
// session_ gives the same order.
TkvCommandTable::~TkvCommandTable() { session_.reset(); }

}  // namespace tabulon::kvtool
