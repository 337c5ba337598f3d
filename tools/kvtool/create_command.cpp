// kvtool create FILE --schema SCHEMA.json, or with a location ALIAS TABLE
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "commit_numbers.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "os/file_system.h"
#include "schema.h"
#include "table_access.h"
#include "table_target.h"

namespace tabulon::kvtool {

namespace {

// CLI11 fills target and schema while it parses. No option writes file: the callback sets it from
// the resolved target just before RunCreate.
struct CreateOptions {
  std::vector<std::string> target;
  std::string file;
  std::string schema;
};

nlohmann::json ReadSchema(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) FailWith("create", "cannot read the schema \"" + os::EscapeControls(path) + "\"");
  try {
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's text names the byte and what it expected there.
    FailWith("create", os::EscapeControls(path) + " is not valid JSON: " + e.what());
  }
}

// Every check that can refuse the command (path, schema, existing files) runs before the folder is
// locked or anything is written, so a failure up to there needs no cleanup. From the lock on, the
// catch block has to undo what was begun.
void RunCreate(const CreateOptions& options) {
  TkvTablePath path;
  std::string why;
  if (!ParseTablePath(options.file, path, why)) FailWith("create", os::EscapeControls(options.file) + ": " + why);
  const nlohmann::json schema = ReadSchema(options.schema);
  TkvDataDictionary dictionary;
  try {
    dictionary = DictionaryFromSchema(schema, path.tableName);
  } catch (const TkvSchemaError& e) {
    FailWith("create", os::EscapeControls(options.schema) + ": " + e.what());
  }

  os::TkvFileSystem& fs = os::TkvFileSystem::Default();
  // A table is never created over files that exist: the tool would destroy
  // their data.
  for (const std::string& name : TkvTableStore::FileNames(path.folder, dictionary)) {
    // FindName gives the name as the folder holds it, and the message shows that form. Each answer
    // other than Missing refuses the command.
    std::string actual;
    if (fs.FindName(path.folder, os::NameOf(name), actual) != os::TkvNameMatch::Missing) {
      FailWith("create", os::EscapeControls(os::JoinPath(path.folder, actual)) + " already exists");
    }
  }

  // Declared before the buffers and the table, so it is destroyed after them and the folder's lock
  // file is held until the table is gone.
  TkvCommitNumbers numbers(path.folder);
  auto buffers = MakeBufferManager(path.folder);
  std::unique_ptr<TkvTableStore> table;
  // Decides whether the catch block deletes files. It turns true before Create is called, because
  // Create can fail with some of the files already made; a failure in the transaction's
  // constructor leaves it false.
  bool created = false;
  try {
    TkvBlockTransaction txn(0);
    created = true;
    table = TkvTableStore::Create(*buffers, path.folder, dictionary, txn);
    CommitTableChanges(numbers, *buffers, txn, *table);
    // The table is closed and released before the folder is synced. The commit made the contents
    // of the files durable, and SyncFolder does the same for their entries in the folder.
    table->Close();
    table.reset();
    if (const os::TkvIoStatus synced = fs.SyncFolder(path.folder); !synced.ok()) {
      throw std::runtime_error("cannot make the new files durable in " + path.folder + ": " +
                               os::ErrorText(synced.error));
    }
  } catch (const std::exception& e) {
    const std::string message = FailureText(e);
    // The store must be gone before DeleteFiles removes the files under it. The transaction was
    // already destroyed when the exception left the try block.
    table.reset();
    if (created) {
      try {
        TkvTableStore::DeleteFiles(path.folder, dictionary);
      } catch (const std::exception& cleanup) {
        // A failed cleanup is only reported here, so that the command still ends below with the
        // error that caused it.
        std::cerr << "kvtool create: the partly created files remain: " << FailureText(cleanup) << "\n";
      }
    }
    FailWith("create", os::EscapeControls(options.file) + ": " + message);
  }
}

}  // namespace

void AddCreateCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand("create", "Create an empty table from a JSON schema");
  // Shared because the callback runs during parsing, after this function has returned; the
  // lambda's copy keeps the options alive.
  auto options = std::make_shared<CreateOptions>();
  AddTableArgs(*cmd, options->target, 0,
               "FILE: the table's data file (dir/Name.KV2), its other files beside it; with --home, --server or "
               "--local before the command, ALIAS TABLE: the table in the alias's folder, made by the engine");
  cmd->add_option("--schema", options->schema,
                  "JSON schema: {\"blockSize\":4096, \"encrypted\":false, \"files\":[{\"extension\",\"type\","
                  "\"blockSize\",\"description\"}], \"fields\":[{\"name\",\"type\" (kvt name),\"units\","
                  "\"decimals\",\"required\",\"description\",\"default\",\"min\",\"max\" (text form of load),"
                  "\"picture\"}], \"indexes\":[{\"name\",\"fields\":[names],\"unique\",\"caseInsensitive\","
                  "\"descending\",\"description\",\"helpers\":[names],\"file\" (extension)}]}")
      ->required();
  cmd->callback([options] {
    const TkvTableTarget target = ResolveTableArgs(options->target, {}, "create");
    if (!target.alias.empty()) {
      RunLocatedCreate(target.alias, target.table, options->schema);
      return;
    }
    options->file = target.file;
    RunCreate(*options);
  });
}

}  // namespace tabulon::kvtool
