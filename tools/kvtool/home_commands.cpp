// kvtool --home DIR ...: the offline administration commands of a home
// folder (aliases, users, general settings, and tables through the
// engine's table operations). See home_session.h for who the tool is to the
// engine.
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "engine/api/wire_records.h"
#include "engine/config_script.h"
#include "engine/config_tables.h"
#include "engine/server_configuration.h"
#include "exit_codes.h"
#include "home_session.h"
#include "sql_script.h"
#include "os/code_page.h"
#include "os/terminal.h"
#include "schema.h"
#include "storage/buffer_manager.h"
#include "table_access.h"
#include "txn/txn_settings.h"
#include "storage/dictionary_stream.h"

namespace tabulon::kvtool {

namespace {

// Converts first and escapes second, so that EscapeControls sees the same UTF-8 text that goes to
// the terminal.
std::string Show(std::string_view stored) { return os::EscapeControls(os::Cp1252ToUtf8(stored)); }

// Names the operator types are UTF-8; the engine keeps Windows-1252.
std::string Stored(const TkvHomeSession& session, const std::string& utf8, const char* what) {
  // A character that does not fit ends the command instead of being replaced, because a replaced
  // character would make the name of a different alias, user or table.
  std::string out;
  if (!os::Utf8ToCp1252(utf8, out).ok) session.Fail(std::string(what) + " has a character without a Windows-1252 form");
  return out;
}

// Lists the set bits in the order of the table below, so Read and Update together give "r,u". Bits
// outside these five are ignored, and "-" stands for no rights.
std::string RightsText(std::uint8_t rights) {
  std::string text;
  const std::pair<std::uint8_t, char> letters[] = {{user_rights::Read, 'r'},
                                                   {user_rights::Insert, 'i'},
                                                   {user_rights::Update, 'u'},
                                                   {user_rights::Delete, 'd'},
                                                   {user_rights::Admin, 'a'}};
  for (const auto& [bit, letter] : letters) {
    if ((rights & bit) == 0) continue;
    if (!text.empty()) text += ',';
    text += letter;
  }
  return text.empty() ? "-" : text;
}

// Nothing is returned for an unknown letter, which callers must tell from 0, the valid answer for
// "none". Letters are combined with OR, so "u,r" and "r,u,r" give the same rights. Spaces are not
// trimmed: "r, u" is refused.
std::optional<std::uint8_t> ParseRights(const std::string& text) {
  if (text == "none" || text == "-") return 0;
  if (text == "all") return user_rights::All;
  std::uint8_t rights = 0;
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    if (part == "r") rights |= user_rights::Read;
    else if (part == "i") rights |= user_rights::Insert;
    else if (part == "u") rights |= user_rights::Update;
    else if (part == "d") rights |= user_rights::Delete;
    else if (part == "a") rights |= user_rights::Admin;
    else return std::nullopt;
  }
  return rights;
}

// The password: one line of standard input with --password-stdin, else typed
// twice at the terminal without echo. Never from the command line.
std::string ReadPassword(const TkvHomeSession& session, bool fromStdin) {
  std::string password;
  if (fromStdin) {
    if (!std::getline(std::cin, password)) session.Fail("no password on standard input");
    // getline strips only the LF. Input with CRLF line ends would otherwise leave a CR as part of
    // the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
  } else {
    const std::optional<std::string> first = os::ReadHiddenLine("Password: ");
    if (!first) session.Fail("no terminal to read the password from; use --password-stdin");
    const std::optional<std::string> again = os::ReadHiddenLine("Password again: ");
    // A second read that gives nothing is treated like a mismatch, so a password is never taken
    // from one entry alone.
    if (!again || *again != *first) session.Fail("the passwords differ");
    password = *first;
  }
  // Applies to both ways of reading, after the CR is gone.
  if (password.empty()) session.Fail("an empty password is not allowed");
  // The caller hashes the Windows-1252 bytes returned here, not the UTF-8 typed, so a password
  // with a character outside that code page is refused.
  return Stored(session, password, "the password");
}

void SaveOrFail(const TkvHomeSession& session, std::int32_t code, const char* what) {
  session.Check(code, std::string("saving the ") + what);
}

// ---- general settings: the fields of "KVSINFO" by name ----

struct SettingField {
  // get gives the text that "settings show" prints, and set parses and stores a value. The setters
  // below assign only after the value has passed its checks, so a refused value leaves the
  // settings as they were.
  std::function<std::string(const TkvGeneralSettings&)> get;
  // False when the value is refused.
  std::function<bool(TkvGeneralSettings&, const std::string&)> set;
};

// Builds the pair of accessors for one boolean member. The member pointer is captured by value, so
// the functions work on whatever settings object they are handed, including a copy not yet in
// force.
SettingField Flag(bool TkvGeneralSettings::*member) {
  return {[member](const TkvGeneralSettings& g) { return std::string(g.*member ? "true" : "false"); },
          [member](TkvGeneralSettings& g, const std::string& v) {
            const std::optional<bool> value = ParseScriptBoolean(v);
            if (!value) return false;
            g.*member = *value;
            return true;
          }};
}

// Builds the accessors for one numeric member with inclusive limits. The value is parsed as 64
// bits and compared with the limits before the cast to the member's type, so 70000 for TCPPort is
// refused against 65535 and not cut to fit. Limits must lie within what T can hold.
template <class T>
SettingField Number(T TkvGeneralSettings::*member, std::int64_t low, std::int64_t high) {
  return {[member](const TkvGeneralSettings& g) { return std::to_string(g.*member); },
          [member, low, high](TkvGeneralSettings& g, const std::string& v) {
            const std::optional<std::int64_t> value = ParseScriptNumber(v);
            if (!value || *value < low || *value > high) return false;
            g.*member = static_cast<T>(*value);
            return true;
          }};
}

// The one table behind both "settings show" and "settings set"; a setting not listed here can be
// neither shown nor set. It is built at the first call and kept, so pointers into it stay valid.
// The map orders names by byte value, which is the order show prints: IPXSPXLFB comes before
// IsSecure because 'P' sorts before 's'.
const std::map<std::string, SettingField>& SettingFields() {
  constexpr std::int64_t kMax = 0x7FFF'FFFF;
  static const std::map<std::string, SettingField> fields = {
      {"ServerName",
       {[](const TkvGeneralSettings& g) { return Show(g.ServerName); },
        [](TkvGeneralSettings& g, const std::string& v) {
          std::string stored;
          // The length is measured after conversion, in Windows-1252 bytes: an "é" counts as one
          // although it takes two bytes in UTF-8.
          if (!os::Utf8ToCp1252(v, stored).ok || stored.size() > TkvGeneralSettings::kMaxServerNameLength) return false;
          g.ServerName = stored;
          return true;
        }}},
      {"MaxRAM", Number(&TkvGeneralSettings::MaxRAM, 1, kMax)},
      {"UseSingleUser", Flag(&TkvGeneralSettings::UseSingleUser)},
      {"UseIPXSPX", Flag(&TkvGeneralSettings::UseIPXSPX)},
      {"IPXSPXLFB", Flag(&TkvGeneralSettings::IPXSPXLFB)},
      {"UseTCPIP", Flag(&TkvGeneralSettings::UseTCPIP)},
      {"TCPIPLFB", Flag(&TkvGeneralSettings::TCPIPLFB)},
      {"TCPPort", Number(&TkvGeneralSettings::TCPPort, 1, 65535)},
      {"UDPPortSr", Number(&TkvGeneralSettings::UDPPortSr, 1, 65535)},
      {"UDPPortCl", Number(&TkvGeneralSettings::UDPPortCl, 1, 65535)},
      {"IPXSocketSr", Number(&TkvGeneralSettings::IPXSocketSr, 1, 65535)},
      {"IPXSocketCl", Number(&TkvGeneralSettings::IPXSocketCl, 1, 65535)},
      {"SPXSocket", Number(&TkvGeneralSettings::SPXSocket, 1, 65535)},
      {"IsSecure", Flag(&TkvGeneralSettings::IsSecure)},
      {"AutoUp", Flag(&TkvGeneralSettings::AutoUp)},
      {"AutoMini", Flag(&TkvGeneralSettings::AutoMini)},
      {"DebugLog", Flag(&TkvGeneralSettings::DebugLog)},
      {"UseEncrypt", Flag(&TkvGeneralSettings::UseEncrypt)},
      {"ReadOnly", Flag(&TkvGeneralSettings::ReadOnly)},
      {"LstMsgIntvl", Number(&TkvGeneralSettings::LstMsgIntvl, 1000, 86400000)},
      {"KAInterval", Number(&TkvGeneralSettings::KAInterval, 1000, 86400000)},
      {"KARetries", Number(&TkvGeneralSettings::KARetries, 1, 100)},
      {"Priority", Number(&TkvGeneralSettings::Priority, -2, 2)},
      {"TCPInterface", Number(&TkvGeneralSettings::TCPInterface, 0, kMax)},
      {"NoAutoSaveCfg", Flag(&TkvGeneralSettings::NoAutoSaveCfg)},
      {"TempStoreSize", Number(&TkvGeneralSettings::TempStoreSize, 1, 2048)},
      {"CollectEnabld", Flag(&TkvGeneralSettings::CollectEnabld)},
      {"CollectFreq", Number(&TkvGeneralSettings::CollectFreq, 30001, 3599999)},
  };
  return fields;
}

// Compares names without regard to case and returns the table's own spelling in name, so that
// "tcpport" is reported as TCPPort. The result is null, and name unchanged, when nothing matches.
// The sizes must be compared first, because std::equal reads as many characters from key as field
// has.
const SettingField* FindSetting(const std::string& key, std::string& name) {
  for (const auto& [field, entry] : SettingFields()) {
    if (field.size() == key.size() &&
        std::equal(field.begin(), field.end(), key.begin(), [](char a, char b) {
          // tolower is undefined for negative values other than EOF, which a plain char can hold
          // for bytes above 127; hence the casts.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      name = field;
      return &entry;
    }
  }
  return nullptr;
}

// Splits a DOS time stamp: the upper 16 bits are the date (7 bits of years since 1980, 4 of month,
// 5 of day), the lower 16 the time (5 bits of hour, 6 of minute, 5 of seconds halved). 0x5A6773C5
// has date 0x5A67 and time 0x73C5 and prints as 2025-03-07 14:30:10. Odd seconds can't occur. The
// fill character persists in the stream, but setw must be repeated for each number.
std::string DosStamp(std::uint32_t stamp) {
  const std::uint32_t date = stamp >> 16, time = stamp & 0xFFFF;
  std::ostringstream out;
  out << std::setfill('0') << std::setw(4) << 1980 + (date >> 9) << '-' << std::setw(2) << ((date >> 5) & 15) << '-'
      << std::setw(2) << (date & 31) << ' ' << std::setw(2) << (time >> 11) << ':' << std::setw(2)
      << ((time >> 5) & 63) << ':' << std::setw(2) << (time & 31) * 2;
  return out.str();
}

}  // namespace

namespace {

// kvtool --home DIR repair-config: the operator's action for a configuration
// table the engine refuses to start with.
void RepairConfiguration(const std::string& home) {
  // The session is started with LockOnly because the ordinary start is what refuses a damaged
  // table. The table reader below is therefore built here on its own buffer manager and not taken
  // from the engine.
  TkvHomeSession session(home, "repair-config", TkvHomeStart::LockOnly);
  os::TkvFileSystem& fs = os::TkvFileSystem::Default();
  std::vector<os::TkvFolderEntry> entries;
  if (fs.ListFolder(session.Folder(), entries).ok()) {
    for (const os::TkvFolderEntry& entry : entries) {
      // A journal may hold the very blocks that make a table unreadable.
      if (entry.isRegular && IsJournalFileName(entry.name)) {
        session.Fail("the journal " + os::EscapeControls(entry.name) + " waits in " +
                     os::EscapeControls(session.Folder()) + "; run \"kvtool recover " +
                     os::EscapeControls(session.Folder()) + "\" first");
      }
    }
  }
  TkvBufferManager buffers(session.Folder());
  TkvConfigTables tables(buffers, fs, session.Folder());
  int moved = 0;
  // The tables are tried one by one, and one that is missing or readable does not stop the loop,
  // so a single run deals with all that are damaged.
  for (const TkvConfigTable table : {TkvConfigTable::Info, TkvConfigTable::Alias, TkvConfigTable::User,
                                     TkvConfigTable::Index}) {
    const std::string name = ConfigTableName(table);
    std::string why;
    try {
      // Reading is the test itself: the rows are thrown away, and what matters is whether Read
      // throws. False means there is no such table, which needs no repair.
      if (!tables.Read(table, [](const TkvConfigRow&) {})) {
        std::cout << name << ": none\n";
        continue;
      }
      std::cout << name << ": can be read; left as it is\n";
      continue;
    } catch (const std::exception& e) {
      // Kept outside the handler because both outcomes of the move below report it.
      why = DisplayText(e.what());
    }
    try {
      const std::string aside = tables.MoveAside(table);
      ++moved;
      std::cout << name << ": cannot be read (" << os::EscapeControls(why) << "); moved aside as "
                << os::EscapeControls(aside) << "\n";
    } catch (const std::exception& e) {
      // Ends the command at once. Tables moved aside earlier in the loop stay moved, and the lines
      // already printed name them.
      session.Fail(name + " cannot be read (" + os::EscapeControls(why) + ") and cannot be moved aside: " +
                   os::EscapeControls(DisplayText(e.what())));
    }
  }
  if (moved > 0) {
    std::cout << "the engine now starts with " << (moved == 1 ? "that part" : "those parts")
              << " empty (no users: the default administrator); the moved files are kept\n";
  }
}

}  // namespace

// Parses and runs one command on a home folder and returns the process's exit code. The work
// happens in the callbacks, which CLI11 calls from inside app.parse. They capture the locals here
// by reference, which holds because parse returns before those locals go. Failures leave the
// callbacks as exceptions and are turned into exit codes at the end.
int RunHomeCommand(int argc, char** argv) {
  CLI::App app{"kvtool --home DIR: offline administration of a server's home folder (no server may run on it)",
               "kvtool"};
  std::string home;
  app.add_option("--home", home, "The server's home folder")->required();
  // Exactly one subcommand, so one callback's work is done per run.
  app.require_subcommand(1, 1);

  // Shared by the subcommands as option targets. That works because only one of them runs; those
  // it does not declare keep these initial values. rightsText starts as "r", so a user added
  // without --rights may only read.
  std::string name, path, table, newName, mask, rightsText = "r", schemaFile, key, value;
  bool passwordStdin = false;

  // ---- aliases ----
  CLI::App* alias = app.add_subcommand("alias", "List, add or delete aliases");
  alias->require_subcommand(1, 1);
  alias->add_subcommand("list", "Every alias and its folder")->callback([&] {
    // The session is opened inside the callback, here and in the commands below, so that --help or
    // a usage error does not touch the home folder.
    TkvHomeSession session(home, "alias list");
    std::vector<std::byte> entries;
    session.Check(session.Engine().DatabaseAliasList(session.ClientCaller(), session.ClientId(), entries),
                  "listing the aliases");
    const std::optional<std::vector<TkvAliasListEntry>> list = ReadAliasList(entries);
    // An answer that can't be decoded ends the command, so that a broken list is not shown as a
    // short one.
    if (!list) session.Fail("the engine answered an alias list of " + std::to_string(entries.size()) + " bytes");
    for (const TkvAliasListEntry& entry : *list) std::cout << Show(entry.name) << '\t' << Show(entry.path) << '\n';
  });
  CLI::App* aliasAdd = alias->add_subcommand("add", "Add an alias for a folder (which need not exist yet)");
  aliasAdd->add_option("NAME", name)->required();
  aliasAdd->add_option("PATH", path)->required();
  aliasAdd->callback([&] {
    TkvHomeSession session(home, "alias add");
    // A relative path is the operator's, taken from the working folder.
    const std::string full = os::TkvFileSystem::Default().Canonical(path);
    session.Check(session.Engine().DatabaseAddAlias(session.OperatorCaller(), session.ClientId(),
                                                    Stored(session, name, "the alias"),
                                                    Stored(session, full, "the path"), false),
                  "adding the alias");
  });
  CLI::App* aliasDelete = alias->add_subcommand("delete", "Delete an alias (its folder stays)");
  aliasDelete->add_option("NAME", name)->required();
  aliasDelete->callback([&] {
    TkvHomeSession session(home, "alias delete");
    session.Check(session.Engine().DatabaseDeleteAlias(session.OperatorCaller(), session.ClientId(),
                                                       Stored(session, name, "the alias")),
                  "deleting the alias");
  });

  // ---- users ----
  CLI::App* user = app.add_subcommand("user", "List, add or delete users, or set a password");
  user->require_subcommand(1, 1);
  user->add_subcommand("list", "Every user and the rights (r,i,u,d,a)")->callback([&] {
    TkvHomeSession session(home, "user list");
    // Read from the configuration in memory, without a request to the engine as for aliases.
    for (const TkvUserItem& item : session.Configuration().Users().Items()) {
      std::cout << Show(item.userId) << '\t' << RightsText(item.rights) << '\t' << Show(item.lastName) << '\t'
                << Show(item.firstName) << '\n';
    }
  });
  CLI::App* userAdd = user->add_subcommand("add", "Add a user; the password is asked for");
  userAdd->add_option("NAME", name)->required();
  userAdd->add_option("--rights", rightsText, "Rights as letters: r,i,u,d,a (or all, none)");
  userAdd->add_flag("--password-stdin", passwordStdin, "Read the password from standard input");
  userAdd->callback([&] {
    TkvHomeSession session(home, "user add");
    // The rights and the user id are checked before the password is asked for, so the operator
    // does not type it twice only to be refused.
    const std::optional<std::uint8_t> rights = ParseRights(rightsText);
    if (!rights) session.Fail("--rights takes letters r,i,u,d,a separated by commas, or all, or none");
    const std::string id = Stored(session, name, "the user id");
    if (session.Configuration().Users().Find(id)) session.Fail("the user " + Show(id) + " exists");
    TkvUserItem item;
    item.userId = id;
    item.rights = *rights;
    item.pwdHash = PasswordHash(ReadPassword(session, passwordStdin));
    // A duplicate was ruled out above, so a refusal by Add is reported as an invalid id.
    if (!session.Configuration().Users().Add(item)) session.Fail("the user id " + Show(id) + " is not valid");
    // Add changed only the list in memory; without this save the new user would be gone when the
    // tool ends. The same holds for delete and passwd.
    SaveOrFail(session, session.Configuration().SaveUsers(), "users");
  });
  CLI::App* userDelete = user->add_subcommand("delete", "Delete a user");
  userDelete->add_option("NAME", name)->required();
  userDelete->callback([&] {
    TkvHomeSession session(home, "user delete");
    // The result of Remove tells whether the user existed, so an unknown name ends the command
    // before anything is saved.
    if (!session.Configuration().Users().Remove(Stored(session, name, "the user id"))) {
      session.Fail("there is no user " + os::EscapeControls(name));
    }
    SaveOrFail(session, session.Configuration().SaveUsers(), "users");
  });
  CLI::App* userPasswd = user->add_subcommand("passwd", "Set a user's password");
  userPasswd->add_option("NAME", name)->required();
  userPasswd->add_flag("--password-stdin", passwordStdin, "Read the password from standard input");
  userPasswd->callback([&] {
    TkvHomeSession session(home, "user passwd");
    // Find hands out a copy. The new hash goes into that copy, and Set has to put it back before
    // the save; the user's other fields are carried over unchanged.
    std::optional<TkvUserItem> item = session.Configuration().Users().Find(Stored(session, name, "the user id"));
    if (!item) session.Fail("there is no user " + os::EscapeControls(name));
    item->pwdHash = PasswordHash(ReadPassword(session, passwordStdin));
    session.Configuration().Users().Set(*item);
    SaveOrFail(session, session.Configuration().SaveUsers(), "users");
  });

  // ---- general settings ----
  CLI::App* settings = app.add_subcommand("settings", "Show or set the general settings");
  settings->require_subcommand(1, 1);
  settings->add_subcommand("show", "Every general setting as Name=value")->callback([&] {
    TkvHomeSession session(home, "settings show");
    // One copy for the whole listing, so all lines come from the same state.
    const TkvGeneralSettings general = session.Configuration().General();
    for (const auto& [field, entry] : SettingFields()) std::cout << field << '=' << entry.get(general) << '\n';
  });
  CLI::App* settingsSet = settings->add_subcommand("set", "Set one general setting");
  settingsSet->add_option("KEY", key)->required();
  settingsSet->add_option("VALUE", value)->required();
  settingsSet->callback([&] {
    TkvHomeSession session(home, "settings set");
    std::string field;
    const SettingField* entry = FindSetting(key, field);
    if (entry == nullptr) session.Fail("there is no general setting " + os::EscapeControls(key));
    // The setter works on this copy, so a refused value never reaches the configuration in use.
    TkvGeneralSettings general = session.Configuration().General();
    if (!entry->set(general, value)) session.Fail(os::EscapeControls(value) + " is not a value for " + field);
    // Puts the new settings into the running configuration; the Save below writes the same values
    // to the table.
    session.Configuration().SetGeneral(general);
    // Written directly, so that the record is saved also when it says
    // ReadOnly or NoAutoSaveCfg (which stop the server's own saves).
    TkvConfigTables configTables(session.Engine().BufferManager(), session.Configuration().FileSystem(),
                                 session.Configuration().ConfigDir());
    // Writes the table with a single row, made from the complete settings and not just the changed
    // field. The encryption choice comes from the new values, so setting UseEncrypt takes effect
    // with this very save.
    const std::int32_t code = configTables.Save(
        TkvConfigTable::Info, general.UseEncrypt, session.Configuration().TransactionManager(),
        [&](TkvConfigRowSink& sink) { sink.Add([&](TkvConfigRow& row) { WriteGeneralRow(row, general); }); });
    SaveOrFail(session, code, "general settings");
    // Printed from the configuration and not from the argument, which shows the value in the form
    // that show uses and under the table's spelling of the name.
    std::cout << field << '=' << entry->get(session.Configuration().General()) << '\n';
  });

  // ---- tables ----
  CLI::App* tables = app.add_subcommand("tables", "List the tables of an alias");
  tables->add_option("ALIAS", name)->required();
  tables->add_option("MASK", mask, "A file pattern such as S* (no folder)");
  tables->callback([&] {
    TkvHomeSession session(home, "tables");
    // The table list belongs to a database, so the alias has to be opened first. The other table
    // commands do the same and pass the number on.
    const std::uint32_t db = session.OpenDatabase(Stored(session, name, "the alias"));
    std::vector<std::byte> entries;
    session.Check(session.Engine().DatabaseTableList(session.ClientCaller(), db, Stored(session, mask, "the mask"),
                                                     entries),
                  "listing the tables");
    const std::optional<std::vector<TkvTableListEntry>> list = ReadTableList(entries);
    if (!list) session.Fail("the engine answered a table list of " + std::to_string(entries.size()) + " bytes");
    for (const TkvTableListEntry& entry : *list) {
      std::cout << Show(entry.name) << '\t' << entry.size << '\t' << DosStamp(entry.lastWrite) << '\n';
    }
  });
  CLI::App* create = app.add_subcommand("create", "Create an empty table from a JSON schema");
  create->add_option("ALIAS", name)->required();
  create->add_option("TABLE", table)->required();
  create->add_option("--schema", schemaFile, "The schema (see kvtool create --help)")->required();
  // The schema is read, checked and turned into a dictionary stream before the alias is opened, so
  // a mistake in the schema file ends the command before the engine is asked to make anything.
  create->callback([&] {
    TkvHomeSession session(home, "create");
    std::ifstream in(schemaFile, std::ios::binary);
    if (!in) session.Fail("cannot read the schema \"" + os::EscapeControls(schemaFile) + "\"");
    nlohmann::json schema;
    try {
      schema = nlohmann::json::parse(in);
    } catch (const nlohmann::json::parse_error& e) {
      session.Fail(os::EscapeControls(schemaFile) + " is not valid JSON: " + e.what());
    }
    // The same converted name goes into the dictionary and to BuildTable, so the two can't differ.
    const std::string stored = Stored(session, table, "the table name");
    std::vector<std::byte> stream;
    try {
      // BuildTable takes the dictionary in its serialized form, not as an object.
      stream = SaveDictionary(DictionaryFromSchema(schema, stored));
    } catch (const TkvSchemaError& e) {
      // Caught ahead of the general handler, which serves what else may be thrown while the
      // dictionary is built or serialized.
      session.Fail(os::EscapeControls(schemaFile) + ": " + e.what());
    } catch (const std::exception& e) {
      session.Fail(os::EscapeControls(schemaFile) + ": " + os::EscapeControls(e.what()));
    }
    const std::uint32_t db = session.OpenDatabase(Stored(session, name, "the alias"));
    session.Check(session.Engine().BuildTable(session.ClientCaller(), db, false, stream, stored), "creating the table");
  });
  CLI::App* drop = app.add_subcommand("drop", "Delete a table and its files");
  drop->add_option("ALIAS", name)->required();
  drop->add_option("TABLE", table)->required();
  drop->callback([&] {
    TkvHomeSession session(home, "drop");
    const std::uint32_t db = session.OpenDatabase(Stored(session, name, "the alias"));
    session.Check(session.Engine().DeleteTable(session.ClientCaller(), db, Stored(session, table, "the table name")),
                  "deleting the table");
  });
  CLI::App* rename = app.add_subcommand("rename", "Rename a table (never onto an existing one)");
  rename->add_option("ALIAS", name)->required();
  rename->add_option("TABLE", table)->required();
  rename->add_option("NEWNAME", newName)->required();
  rename->callback([&] {
    TkvHomeSession session(home, "rename");
    const std::uint32_t db = session.OpenDatabase(Stored(session, name, "the alias"));
    // Both names are converted first, so one that can't be stored ends the command before the
    // engine is called.
    session.Check(session.Engine().RenameTable(session.ClientCaller(), db, Stored(session, table, "the table name"),
                                               Stored(session, newName, "the new name")),
                  "renaming the table");
  });
  CLI::App* empty = app.add_subcommand("empty", "Delete every record of a table (it is made again, empty)");
  empty->add_option("ALIAS", name)->required();
  empty->add_option("TABLE", table)->required();
  empty->callback([&] {
    TkvHomeSession session(home, "empty");
    const std::uint32_t db = session.OpenDatabase(Stored(session, name, "the alias"));
    session.Check(session.Engine().EmptyTable(session.ClientCaller(), db, 0, Stored(session, table, "the table name")),
                  "emptying the table");
  });

  // ---- repair ----
  CLI::App* repair = app.add_subcommand(
      "repair-config",
      "Move each configuration table (KVSINFO, KVSALIAS, KVSUSER, KVSINDEX) that cannot be read aside as "
      "NAME.<n>.BAD (the first free number, never over an older copy), so that the engine starts again with "
      "that part empty; tables that can be read are left as they are. Use it after the start refused a table "
      "and setting config_scramble_seeds back did not help");
  // Opens no session here: RepairConfiguration starts its own, with the lock alone.
  repair->callback([&] { RepairConfiguration(home); });

  // ---- SQL ----
  std::string statementText, scriptFile, format = "csv";
  bool singleTransaction = false;
  bool showPlan = false;
  CLI::App* sql = app.add_subcommand("sql", "Run SQL statements on an alias, in this process, as the tool's client");
  sql->add_option("ALIAS", name)->required();
  CLI::Option* statementOption = sql->add_option(
      "STATEMENT", statementText, "Statements separated by \";\"; else --file, else standard input");
  sql->add_option("--file", scriptFile, "A file of statements separated by \";\"");
  sql->add_option("--format", format, "How result rows are printed: csv (as dump) or json")
      ->check(CLI::IsMember({"csv", "json"}));
  sql->add_flag("--single-transaction", singleTransaction,
                "Run every statement in one transaction: a failure rolls all of them back");
  sql->add_flag("--plan", showPlan,
                "Before each statement's results, print the plan it ran by: one line per table of each loop "
                "(\"plan: QUERY TERM: TABLE index NAME (RANGE)\" or \"... scan\")");
  sql->callback([&] {
    // The whole script is read before the session opens, so the home folder is not held while
    // standard input is still being typed or piped.
    std::string script;
    // STATEMENT wins over --file, and --file over standard input. The option's count is tested and
    // not its text, so a statement given as an empty argument does not make the command wait for
    // input.
    if (statementOption->count() > 0) {
      script = statementText;
    } else if (!scriptFile.empty()) {
      std::ifstream in(scriptFile, std::ios::binary);
      if (!in) {
        // Written directly because no session exists yet to report through.
        std::cerr << "kvtool sql: cannot read \"" << os::EscapeControls(scriptFile) << "\"\n";
        ExitWith(kExitError);
      }
      // Stream buffer iterators copy the bytes as they are; formatted reading would drop the white
      // space between words and inside string literals.
      script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      script.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    TkvHomeSession session(home, "sql");
    const std::uint32_t db = session.OpenDatabase(Stored(session, name, "the alias"));
    TkvSqlScriptOptions options;
    options.json = format == "json";
    options.singleTransaction = singleTransaction;
    if (showPlan) {
      // Set only for --plan. It captures the session by reference, which holds because options is
      // declared after the session and goes before it.
      options.plan = [&session](std::uint32_t statement) {
        std::vector<std::string> plan;
        session.Sql().Plan(session.ClientCaller(), statement, plan);
        return plan;
      };
    }
    // The script is split into statements here, and RunSqlScript answers with an exit code. A code
    // other than success has to be thrown, as the callback can't return it; the RuntimeError
    // handler below picks it up.
    const int code = RunSqlScript(session.Engine(), session.ClientCaller(), db, SplitSqlScript(script), options);
    if (code != kExitSuccess) ExitWith(code);
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    // This handler must stand before the one for ParseError, from which CLI::RuntimeError derives.
    // It passes on the code given to ExitWith, so a finding (1) stays apart from an error (2).
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help through the same exception type as usage errors, with code 0. app.exit
    // prints the help or the error text; the library's various error codes are all mapped to 2.
    const int code = app.exit(e);
    return code == 0 ? kExitSuccess : kExitError;
  } catch (const std::exception& e) {
    // Last, because the CLI11 exceptions also derive from std::exception. It catches what a
    // callback lets through, so the tool ends with a message and an exit code and not by
    // terminate.
    std::cerr << "kvtool: error: " << os::EscapeControls(e.what()) << "\n";
    return kExitError;
  }
  return kExitSuccess;
}

}  // namespace tabulon::kvtool
