// kvtool find FILE (or with a location ALIAS TABLE) --index NAME KEY
#include <memory>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "commands.h"
#include "exit_codes.h"
#include "key_text.h"
#include "os/code_page.h"
#include "record_printer.h"
#include "table_access.h"
#include "table_session.h"
#include "table_target.h"

namespace tabulon::kvtool {

namespace {

// The key has no field here: it arrives as the last positional argument and is taken from the
// resolved target's rest.
struct FindOptions {
  std::vector<std::string> target;
  std::string index;
};

// Parses the key against the index the session opened, then repeats one search call until the
// engine reports that no record is left. Each record is printed as it arrives, so a late failure
// comes after the records already found.
void RunFind(const FindOptions& options) {
  const TkvTableTarget target = ResolveTableArgs(options.target, {"KEY"}, "find");
  TkvCommandTable table(target, TkvSessionMode::Read, options.index, "find");
  TkvTableSession& session = table.Session();
  const TkvDataDictionary& dict = session.Dictionary();
  TkvKeyImage key;
  try {
    // Index 0 keeps no key fields, so no KEY could be parsed for it.
    if (session.IndexNumber() == 0) {
      throw TkvUsageError("the sequential index has no keys; name an index with key fields");
    }
    key = ParseKeyText(dict, session.IndexNumber(), target.rest[0]);
  } catch (const TkvUsageError& e) {
    session.Fail(std::string("KEY: ") + e.what());
  }

  // The first call finds the first record with the key, each later call the
  // next one with the same key, until none is left.
  TkvRecordPrinter printer(dict, false, "find",
                           [&session](std::uint64_t number) { return session.BlobCellText(number); });
  printer.Begin();
  std::vector<std::byte> record;
  // first is true for a single pass only. Were it to stay true, each call would start the search
  // again and the loop would not get past the first match.
  for (bool first = true;; first = false) {
    // key.fieldCount limits the comparison to the fields given, so one value on an index of three
    // fields finds all records that share the first field.
    const std::int32_t code = session.Engine().RecordGetForKey(session.Caller(), session.Cursor(), false,
                                                               key.fieldCount, 0, key.record, first, kLockNone,
                                                               record);
    // The normal end. On the first pass it means no match, and only what Begin and End write is
    // printed.
    if (code == result::RecordNotFound) break;
    if (code != result::Success) {
      printer.End();
      session.Fail("searching the key: " + TkvTableSession::ResultText(code));
    }
    printer.Record(record);
  }
  session.Close();
  printer.End();
  printer.EndWithRawValuesAsFinding();
}

}  // namespace

void AddFindCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "find", "Print every record whose key in an index equals KEY, as CSV, searched through the server engine "
              "(inside kvtool, or the running server's with --server or --local)");
  auto options = std::make_shared<FindOptions>();
  cmd->add_option("--index", options->index, "The index to search (by name, without regard to case)")->required();
  // The 1 stands for the argument after the table, matching the one name {"KEY"} that RunFind
  // hands to ResolveTableArgs; dump and create pass 0 and an empty list.
  AddTableArgs(*cmd, options->target, 1,
                  "FILE: the table's data file (dir/Name.KV2); with --home, --server or --local before the "
                  "command, ALIAS TABLE. Then KEY: comma-separated values of the index's first fields in the text form load reads (quote a value "
                  "holding a comma; an empty value is null). n values compare the first n fields of the index, "
                  "each whole. Prints the CSV form dump writes (the header line, then the records in index "
                  "order); only the header when nothing matches")
      ->required();
  cmd->callback([options] { RunFind(*options); });
}

}  // namespace tabulon::kvtool
