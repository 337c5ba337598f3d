// kvtool dump FILE (or with a location ALIAS TABLE) [--index NAME] [--from KEY] [--to KEY] [--where FIELD=VALUE ...] [--format csv|json]
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "commands.h"
#include "exit_codes.h"
#include "key_text.h"
#include "net/base_transport.h"
#include "os/code_page.h"
#include "record_printer.h"
#include "table_access.h"
#include "table_session.h"
#include "table_target.h"

namespace tabulon::kvtool {

namespace {

// hasFrom and hasTo record whether the option was given at all, because an empty key text is
// itself a key (a null value) and can't stand for "no bound".
struct DumpOptions {
  std::vector<std::string> target;
  std::string index;
  std::string from;
  std::string to;
  bool hasFrom = false;
  bool hasTo = false;
  std::vector<std::string> where;
  std::string format = "csv";
};

// A filter walk is bounded by its time-out; the tool waits for as long as
// the walk takes (a time-out of 0 would end it at the first record that
// fails the conditions).
constexpr std::int32_t kNoFilterTimeoutMs = 0x7FFF'FFFF;

// The bytes of records one batch of the walk asks for, at most.
constexpr std::size_t kDumpBatchBytes = 256 * 1024;

// The walk is set up on one cursor in a fixed order: open the table on the chosen index, parse the
// keys and conditions, set the range, set the filter, then read batches until the end. The range
// and filter must be in place before the first read, since the engine applies them and this
// function does not check the records again.
void RunDump(const DumpOptions& options) {
  const TkvTableTarget target = ResolveTableArgs(options.target, {}, "dump");
  // Checked on the options alone, before a table is opened.
  if ((options.hasFrom || options.hasTo) && options.index.empty()) {
    FailWith("dump", "--from and --to are keys of an index; name it with --index");
  }
  TkvCommandTable table(target, TkvSessionMode::Read, options.index, "dump");
  TkvTableSession& session = table.Session();
  const TkvDataDictionary& dict = session.Dictionary();
  TkvBaseServerEngine& engine = session.Engine();

  // Declared outside the try block because the range ends further down are built from them.
  TkvKeyImage from;
  TkvKeyImage to;
  std::vector<TkvWhereCondition> conditions;
  try {
    // An index name was given, but it may name index 0, the sequential one. That is known only
    // once the session has resolved the name.
    if ((options.hasFrom || options.hasTo) && session.IndexNumber() == 0) {
      throw TkvUsageError("the sequential index has no keys; --from and --to need an index with key fields");
    }
    if (options.hasFrom) from = ParseKeyText(dict, session.IndexNumber(), options.from);
    if (options.hasTo) to = ParseKeyText(dict, session.IndexNumber(), options.to);
    for (const std::string& text : options.where) conditions.push_back(ParseWhere(dict, text));
  } catch (const TkvUsageError& e) {
    session.Fail(e.what());
  }

  if (options.hasFrom || options.hasTo) {
    // Both ends inclusive; an end not given is open.
    TkvKeyRangeEnd start;
    TkvKeyRangeEnd end;
    if (options.hasFrom) {
      start.key = from.record;
      // The field count goes along with the key image so that a key of fewer values than the index
      // has fields bounds by those first fields only.
      start.fieldCount = from.fieldCount;
    }
    if (options.hasTo) {
      end.key = to.record;
      end.fieldCount = to.fieldCount;
    }
    session.Check(engine.SetRange(session.Caller(), session.Cursor(), false, start, end), "setting the range");
  }
  if (!conditions.empty()) {
    const std::vector<std::byte> block = WhereFilterBlock(dict, conditions);
    session.Check(engine.SetFilter(session.Caller(), session.Cursor(), block, kNoFilterTimeoutMs),
                  "setting the --where conditions");
  }

  // The printer calls back into the session for the text of a BLOB, so the session has to stay
  // open while records are printed.
  TkvRecordPrinter printer(dict, options.format == "json", "dump",
                           [&session](std::uint64_t number) { return session.BlobCellText(number); });
  printer.Begin();
  // Records in batches, so that a dump through a running server takes one
  // request per batch instead of one per record.
  const std::size_t length = static_cast<std::size_t>(dict.RecordLength());
  // As many records as fit in 256 KiB, but from 1 to 1000. Records of 4096 bytes give 64 per
  // batch, records of 100 bytes would give 2621 and are held to 1000, and a record longer than 256
  // KiB gives 0, which is raised to 1 so that the walk still advances.
  const std::uint32_t batch = static_cast<std::uint32_t>(std::clamp<std::size_t>(kDumpBatchBytes / length, 1, 1000));
  std::vector<std::byte> records;
  for (;;) {
    std::uint32_t got = 0;
    std::int32_t stopped = result::Success;
    std::int32_t code = engine.RecordGetBatch(session.Caller(), session.Cursor(), batch,
                                              static_cast<std::uint32_t>(length), records, got, stopped);
    // The answer may come from another process, so its count is compared with the request and with
    // the bytes received before the loop below slices the buffer by it. The product is taken in
    // size_t, where a large 32-bit count does not wrap as it could in 32 bits.
    if (code == result::Success && (got > batch || std::size_t{got} * length > records.size())) {
      code = TkvBaseTransport::kNotStartedResult;  // a batch that is not what was asked for
    }
    if (code != result::Success && code != result::AtEndOfTable) {
      // The output is ended before the error is reported. Count() + 1 names the record that could
      // not be read, since the records before it are printed.
      printer.End();
      session.Fail("reading record " + std::to_string(printer.Count() + 1) + ": " + TkvTableSession::ResultText(code));
    }
    // Runs before the test for the end, because a batch that reports AtEndOfTable can still carry
    // the last records.
    for (std::uint32_t i = 0; i < got; ++i) {
      printer.Record(std::span<const std::byte>(records).subspan(std::size_t{i} * length, length));
    }
    // A batch shorter than asked for also ends the walk, and stopped tells why it was short.
    // Success or AtEndOfTable there is a normal end; another code is an error that would otherwise
    // pass for a complete dump.
    if (code == result::AtEndOfTable || got < batch) {
      if (code == result::Success && stopped != result::Success && stopped != result::AtEndOfTable) {
        printer.End();
        session.Fail("reading record " + std::to_string(printer.Count() + 1) + ": " +
                     TkvTableSession::ResultText(stopped));
      }
      break;
    }
  }
  session.Close();
  printer.End();
  printer.EndWithRawValuesAsFinding();
}

}  // namespace

void AddDumpCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "dump", "Print the records of a table in index order, as CSV or JSON, read through the server engine (inside "
              "kvtool, or the running server's with --server or --local)");
  auto options = std::make_shared<DumpOptions>();
  AddTableArgs(*cmd, options->target, 0,
               "FILE: the table's data file (dir/Name.KV2); with --home, --server or --local before the command, "
               "ALIAS TABLE");
  cmd->add_option("--index", options->index,
                  "The index whose order to follow (by name, without regard to case); default the sequential "
                  "access index (the order records were added)");
  // The returned pointer is kept so that the callback can ask whether the option appeared; the
  // text alone can't tell an empty key from none.
  CLI::Option* from = cmd->add_option("--from", options->from,
                  "Start at this key of --index (inclusive): comma-separated values of the index's first fields "
                  "in the text form load reads (quote a value holding a comma; an empty value is null). n values "
                  "compare the first n fields of the index, each whole");
  CLI::Option* to =
      cmd->add_option("--to", options->to, "End at this key of --index (inclusive), written as for --from");
  // One value per --where, so that an argument following it is not taken as a further condition;
  // take_all gathers the repeated options into the list.
  cmd->add_option("--where", options->where,
                  "FIELD=VALUE: print only records whose field equals the value (field by name, without regard to "
                  "case; the value in the field's text form as load reads it, compared whole and with case). "
                  "Repeat for more conditions; all must hold. An empty VALUE selects nulls, \"\" the empty text")
      ->expected(1)
      ->take_all();
  cmd->add_option("--format", options->format,
                  "csv (default): a header line of the field names, then one line per record in the text form "
                  "load reads; a null is an empty cell and an empty text is \"\". json: an array of objects, "
                  "null as null, booleans and whole numbers as JSON values, every other value as its text")
      ->check(CLI::IsMember({"csv", "json"}));
  cmd->callback([options, from, to] {
    options->hasFrom = from->count() > 0;
    options->hasTo = to->count() > 0;
    RunDump(*options);
  });
}

}  // namespace tabulon::kvtool
