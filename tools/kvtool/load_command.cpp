// kvtool load FILE (or with a location ALIAS TABLE) DATA.csv [--commit-every N]
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "commands.h"
#include "csv.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "progress.h"
#include "storage/blob_text.h"
#include "storage/field_text.h"
#include "storage/file_header.h"
#include "table_access.h"
#include "table_session.h"
#include "table_target.h"

namespace tabulon::kvtool {

namespace {

struct LoadOptions {
  std::vector<std::string> target;
  std::string data;
  // Zero, the value when the option is not given, makes the whole load one transaction.
  std::uint64_t commitEvery = 0;
  std::string fileBlobRoots;
};

// The folders of --file-blob-roots, absolute.
std::vector<std::string> RootsOf(const std::string& text) {
  std::vector<std::string> roots;
  std::size_t start = 0;
  // Empty pieces are skipped, so "a::b:" gives just a and b, and empty text gives no roots. The <=
  // admits a last pass at the end of the text; start then moves past it and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) roots.push_back(std::filesystem::absolute(text.substr(start, end - start)).string());
    start = end + 1;
  }
  return roots;
}

// Whether an engine answer says the server cannot be reached any more
// (the connection lost, or the transport failing).
bool IsConnectionLost(std::int32_t code) { return TkvTableSession::ConnectionLost(code); }

std::string LostText(std::int32_t code) {
  return "the connection to the server was lost: " + TkvTableSession::ResultText(code);
}

// A row that cannot be loaded; the message says why.
struct RowFailure {
  std::string message;
};

// Loads one CSV stream into one table and is meant for a single Run. Run reads the header, opens
// the table, maps columns to fields, then inserts row by row, with Start and Commit marking the
// transactions. InsertRow and its helpers report a bad row by throwing RowFailure, which Run turns
// into Fail with the line number. Fail rolls back the open transaction, closes the table and does
// not return. The options and the target are held by reference and must outlive the loader.
class Loader {
 public:
  Loader(const LoadOptions& options, const TkvTableTarget& target, std::istream& in, std::uint64_t size)
      : options_(options), target_(target), reader_(in), progress_("loading", size) {}

  void Run() {
    std::vector<TkvCsvCell> header;
    // The header is read before the table is opened, so an empty file fails without touching the
    // table; Fail copes with session_ still being null.
    if (!reader_.Next(header)) Fail(1, "the file is empty; it needs a header line of field names");
    table_ = std::make_unique<TkvCommandTable>(target_, TkvSessionMode::Write, "", "load",
                                               RootsOf(options_.fileBlobRoots));
    session_ = &table_->Session();
    MapColumns(header);
    const TkvDataDictionary& dict = session_->Dictionary();
    record_.resize(static_cast<std::size_t>(dict.RecordLength()));
    // ParseFieldText writes a value at its field's record offset, so the scratch buffer needs the
    // full record length.
    scratch_.resize(record_.size());

    std::vector<TkvCsvCell> cells;
    for (;;) {
      std::uint64_t line = 0;
      try {
        if (!reader_.Next(cells)) break;
        line = reader_.RecordLine();
        // A transaction starts with its first row, so that a commit falls
        // on the last row and no empty one follows it.
        if (!inTransaction_) Start(line);
        InsertRow(cells);
      } catch (const TkvCsvError& e) {
        // The reader's error carries its own line number; the local line is still 0 when Next
        // throws.
        Fail(e.Line(), e.what());
      } catch (const RowFailure& failure) {
        Fail(line, failure.message);
      } catch (const std::exception& e) {
        Fail(line, FailureText(e));
      }
      // Counted before the commit check, because Commit copies rows_ into committed_ and the row
      // just inserted belongs to that commit.
      ++rows_;
      progress_.Update(reader_.BytesRead(), rows_);
      // With N = 2 and five rows, commits fall after rows 2 and 4, and the one after the loop
      // takes row 5. With four rows, the commit after row 4 leaves no transaction open, so nothing
      // more is committed.
      if (options_.commitEvery > 0 && rows_ % options_.commitEvery == 0) Commit(line);
    }
    // Without --commit-every the load is one transaction, also when the file
    // has no rows.
    if (!inTransaction_ && options_.commitEvery == 0) Start(reader_.RecordLine());
    if (inTransaction_) Commit(reader_.RecordLine());
    progress_.Clear();
    session_->Close();
  }

  std::uint64_t Rows() const { return rows_; }

 private:
  // Fills fields_ so that fields_[c] is the dictionary index for column c, the order InsertRow
  // relies on. A header name that is unknown or repeated ends the load before any row is inserted.
  void MapColumns(const std::vector<TkvCsvCell>& header) {
    const TkvDataDictionary& dict = session_->Dictionary();
    std::vector<bool> seen(static_cast<std::size_t>(dict.FieldCount()), false);
    for (const TkvCsvCell& cell : header) {
      std::string stored;
      std::int32_t field = -1;
      if (!cell.text.empty() && os::Utf8ToCp1252(cell.text, stored).ok) field = dict.FindField(stored);
      if (field < 0) {
        // Each accepted column has added one entry, so size + 1 is the current column counted from
        // 1: after two good columns the message says column 3.
        Fail(1, "column " + std::to_string(fields_.size() + 1) + " (\"" + os::EscapeControls(cell.text) +
                    "\") names no field of table " + DisplayText(session_->TableName()));
      }
      if (seen[static_cast<std::size_t>(field)]) {
        Fail(1, "field \"" + os::EscapeControls(cell.text) + "\" is named by two columns");
      }
      seen[static_cast<std::size_t>(field)] = true;
      fields_.push_back(field);
    }
  }

  // Builds the row in record_ and inserts it. Failures are thrown as RowFailure because the line
  // number is known only to Run. On a key violation record_ must stay unchanged, since
  // DuplicatedIndex searches with it.
  void InsertRow(const std::vector<TkvCsvCell>& cells) {
    const TkvDataDictionary& dict = session_->Dictionary();
    if (cells.size() != fields_.size()) {
      throw RowFailure{"the row has " + std::to_string(cells.size()) + " cells, the header " +
                       std::to_string(fields_.size())};
    }
    // The buffer is shared by all rows; without clearing it, a null cell or an unnamed field would
    // keep the previous row's value.
    dict.ClearRecord(record_);
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (cells[c].IsNull()) continue;
      const TkvFieldDesc& field = dict.Field(fields_[c]);
      if (IsBlobType(field.type)) {
        // BLOB cells take their own path: the BLOB is stored first, and the record receives just
        // its number. This happens before RecordInsert, so a row refused afterwards relies on the
        // rollback in Fail to undo the BLOB.
        StoreBlob(field, cells[c].text);
        continue;
      }
      const TkvFieldTextStatus status = ParseFieldText(field, cells[c].text, scratch_);
      if (!status) throw RowFailure{status.error};
      dict.SetField(record_, field.number,
                    std::span<const std::byte>(scratch_).subspan(static_cast<std::size_t>(field.offset),
                                                                 static_cast<std::size_t>(field.length)));
    }
    const std::int32_t code =
        session_->Engine().RecordInsert(session_->Caller(), session_->Cursor(), kLockNone, record_);
    if (code == result::FieldValueRequired) {
      // The engine's code does not name the field, so the record is searched for the first
      // required field that is null. The general message below covers the case where none is
      // found.
      for (std::int32_t f = 0; f < dict.FieldCount(); ++f) {
        if (dict.FieldRequired(f) && dict.IsFieldNull(record_, f)) {
          throw RowFailure{"field \"" + DisplayText(dict.FieldName(f)) + "\" is required, and the row leaves it null"};
        }
      }
      throw RowFailure{"a required field is null"};
    }
    if (code == result::KeyViolation) {
      const std::string index = DuplicatedIndex();
      throw RowFailure{index.empty() ? std::string("its key is already in a unique index")
                                     : "its key is already in the unique index \"" + index + "\""};
    }
    // Checked before the general refusal so that a lost connection is reported as such and not as
    // a fault of the row.
    if (IsConnectionLost(code)) throw RowFailure{LostText(code)};
    if (code != result::Success) throw RowFailure{"refused: " + TkvTableSession::ResultText(code)};
  }

  // A BLOB field's cell: the BLOB made in the load's transaction, its number
  // stored in the record.
  void StoreBlob(const TkvFieldDesc& field, const std::string& text) {
    TkvBlobCell cell;
    const TkvFieldTextStatus status = ParseBlobCell(field, text, cell);
    if (!status) throw RowFailure{status.error};
    std::uint64_t number = 0;
    if (const std::int32_t code = session_->StoreBlobCell(cell, number); code != result::Success) {
      const char* what = cell.kind == TkvBlobCell::Kind::File   ? "the file BLOB"
                         : cell.kind == TkvBlobCell::Kind::Link ? "the link"
                                                                : "the BLOB";
      throw RowFailure{FieldTextLabel(field) + ": " + what + " was refused: " + TkvTableSession::ResultText(code)};
    }
    // The record holds the BLOB number as eight bytes written by StoreU64, and the whole array is
    // handed to SetField.
    std::byte value[8];
    StoreU64(value, number);
    session_->Dictionary().SetField(record_, field.number, value);
  }

  // The name of the first unique index that holds the key of the refused
  // record, looked up through a cursor on that index; "" when none can be
  // told.
  std::string DuplicatedIndex() {
    const TkvDataDictionary& dict = session_->Dictionary();
    // The search starts at index 1, so index 0 is not tried. Indexes that allow duplicates are
    // passed over, as they cannot cause the violation, and so are those with user-defined keys.
    for (std::int32_t i = 1; i < dict.IndexCount(); ++i) {
      const TkvIndexDesc& desc = dict.Index(i);
      if (desc.allowDuplicates || desc.IsUserDefined()) continue;
      // Cursors are opened on first need and kept for later calls, with 0 marking one not yet
      // opened. The resize must come before the reference is taken, because growing the vector
      // would leave the reference dangling.
      if (lookups_.size() <= static_cast<std::size_t>(i)) lookups_.resize(static_cast<std::size_t>(i) + 1, 0);
      std::uint32_t& cursor = lookups_[static_cast<std::size_t>(i)];
      if (cursor == 0) cursor = session_->OpenCursor(i);
      std::vector<std::byte> found;
      // The full field count is passed, so all fields of the index take part in the lookup and not
      // just a leading part of the key.
      const std::int32_t code =
          session_->Engine().RecordGetForKey(session_->Caller(), cursor, false, static_cast<std::uint32_t>(desc.fieldCount),
                                             0, record_, true, kLockNone, found);
      if (code == result::Success) return DisplayText(desc.name);
    }
    return {};
  }

  void Start(std::uint64_t line) {
    // Fail-safe: a tool killed in the middle of a commit leaves a journal
    // that recovery completes.
    const std::int32_t code = session_->Engine().StartTransaction(session_->Caller(), session_->Database(), true);
    if (IsConnectionLost(code)) Fail(line, LostText(code));
    if (code != result::Success) Fail(line, "starting a transaction failed: " + TkvTableSession::ResultText(code));
    // Set only after the engine has agreed, so a failed start does not make Fail roll back a
    // transaction that was not begun.
    inTransaction_ = true;
  }

  void Commit(std::uint64_t line) {
    // Cleared before the engine call, so that Fail, when called from here, does not send a
    // rollback after the commit attempt. Run also reads the flag to start a new transaction with
    // the next row.
    inTransaction_ = false;
    const std::int32_t code = session_->Engine().EndTransactionCommit(session_->Caller(), session_->Database());
    if (IsConnectionLost(code)) Fail(line, LostText(code) + " at the commit, which may not have taken place");
    if (code != result::Success) Fail(line, "the commit failed: " + TkvTableSession::ResultText(code));
    // Updated only after success, since Fail quotes this number as the rows that are kept. With N
    // = 100 and a failure in row 250, it reports 200.
    committed_ = rows_;
    if (options_.commitEvery > 0) {
      progress_.Clear();
      // The flush of std::endl lets a program reading the output see each commit as it happens;
      // the bar is cleared first so the two do not mix on a terminal.
      std::cout << "committed " << committed_ << std::endl;
    }
  }

  // Reports the row's failure, undoes what is not committed, and ends with
  // exit code 2.
  [[noreturn]] void Fail(std::uint64_t line, const std::string& message) {
    progress_.Clear();
    std::string kept = committed_ == 0 ? "nothing was committed"
                                       : std::to_string(committed_) + " rows committed before it are kept";
    // The session is null when the header could not be read, and then there is neither a
    // transaction nor a table to close.
    if (session_ != nullptr) {
      if (inTransaction_) {
        inTransaction_ = false;
        const std::int32_t code =
            session_->Engine().EndTransactionRollback(session_->Caller(), session_->Database());
        // Without the connection the server has rolled back itself.
        if (code != result::Success && code != result::NoTransaction && !IsConnectionLost(code)) {
          kept += "; the rollback failed: " + TkvTableSession::ResultText(code);
        }
      }
      // The session belongs to the table object, so the pointer is dropped before the table is
      // destroyed. Both happen before FailWith ends the command.
      session_ = nullptr;
      table_.reset();
    }
    FailWith("load", os::EscapeControls(options_.data) + " line " + std::to_string(line) + ": " + message + " (" +
                         kept + ")");
  }

  const LoadOptions& options_;
  const TkvTableTarget& target_;
  TkvCsvReader reader_;
  TkvProgressBar progress_;
  std::unique_ptr<TkvCommandTable> table_;
  // Points into table_ and does not own the session; null until Run has opened the table, and
  // again once Fail has closed it.
  TkvTableSession* session_ = nullptr;
  bool inTransaction_ = false;
  std::vector<std::int32_t> fields_;  // per column
  std::vector<std::uint32_t> lookups_;  // per index: a cursor for DuplicatedIndex
  std::vector<std::byte> record_;
  std::vector<std::byte> scratch_;
  std::uint64_t rows_ = 0;
  std::uint64_t committed_ = 0;
};

// Takes the options by value, so filling in data changes a local copy. The copy, the target and
// the stream are all declared before the loader that refers to them, and so outlive it.
void RunLoad(LoadOptions options) {
  const TkvTableTarget target = ResolveTableArgs(options.target, {"DATA"}, "load");
  options.data = target.rest[0];
  // Binary mode keeps the bytes read comparable with the file size, which the progress bar divides
  // by.
  std::ifstream in(options.data, std::ios::binary);
  if (!in) FailWith("load", "cannot read \"" + os::EscapeControls(options.data) + "\"");
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(options.data, error);
  // A size that cannot be determined does not stop the load: 0 makes the progress bar show a row
  // count without a percentage.
  Loader loader(options, target, in, error ? 0 : static_cast<std::uint64_t>(size));
  loader.Run();
  if (in.bad()) FailWith("load", "reading \"" + os::EscapeControls(options.data) + "\" failed");
}

}  // namespace

void AddLoadCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand("load", "Add the rows of a CSV file to a table, inserting them through the server engine (inside kvtool, or the running "
                                 "server's with --server or --local) in transactions");
  // The parser writes into these options after this function has returned. The callback's copy of
  // the shared pointer keeps them alive until then.
  auto options = std::make_shared<LoadOptions>();
  AddTableArgs(*cmd, options->target, 1,
                  "FILE: the table's data file (dir/Name.KV2); with --home, --server or --local before the "
                  "command, ALIAS TABLE. Then DATA: a CSV file, UTF-8, LF or CRLF line ends, RFC 4180 quoting. The header line names fields (any "
                  "order; fields not named are null). A cell holds the text form dump writes; an empty cell is "
                  "null (a field with a default then takes it), \"\" is an empty text. Texts are stored as "
                  "Windows-1252; a character without a form there, a text too long for its field or a value out "
                  "of range fails the row. A BLOB field's cell is its bytes in base64 (\"\" an empty BLOB), "
                  "file:NAME for a file BLOB or link:TABLE:HIGH:LOW for a link to a BLOB of another table of "
                  "the folder")
      ->required();
  cmd->add_option("--commit-every", options->commitEvery,
                  "Commit after every N rows and print \"committed <rows so far>\" after each commit; by "
                  "default all rows are one transaction. A failing row is reported with its line number and "
                  "ends the load (exit 2), keeping what was committed")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--file-blob-roots", options->fileBlobRoots,
                  "DIR[:DIR...]: the folders whose files file:NAME cells may name (default: the table's folder); "
                  "a file outside them, a table file or a journal is refused");
  cmd->callback([options] { RunLoad(*options); });
}

}  // namespace tabulon::kvtool
