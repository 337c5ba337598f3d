// kvtool load FILE DATA.csv [--commit-every N]
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "commands.h"
#include "commit_numbers.h"
#include "csv.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "progress.h"
#include "storage/field_text.h"
#include "table_access.h"

namespace tabulon::kvtool {

namespace {

struct LoadOptions {
  std::string file;
  std::string data;
  std::uint64_t commitEvery = 0;
};

// A row that cannot be loaded; the message says why.
struct RowFailure {
  std::string message;
};

class Loader {
 public:
  Loader(const LoadOptions& options, const TkvTablePath& path, std::istream& in, std::uint64_t size)
      : options_(options), path_(path), reader_(in), numbers_(path.folder), progress_("loading", size) {}

  void Run() {
    std::vector<TkvCsvCell> header;
    if (!reader_.Next(header)) Fail(1, "the file is empty; it needs a header line of field names");
    try {
      open_ = std::make_unique<TkvOpenTable>(path_, TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
    } catch (const std::exception& e) {
      FailWith("load", os::EscapeControls(path_.dataFile) + ": " + FailureText(e));
    }
    MapColumns(header);
    const TkvDataDictionary& dict = open_->Dictionary();
    record_.resize(dict.RecordLength());
    scratch_.resize(dict.RecordLength());

    std::vector<TkvCsvCell> cells;
    txn_ = std::make_unique<TkvBlockTransaction>(0);
    for (;;) {
      std::uint64_t line = 0;
      try {
        if (!reader_.Next(cells)) break;
        line = reader_.RecordLine();
        InsertRow(cells);
      } catch (const TkvCsvError& e) {
        Fail(e.Line(), e.what());
      } catch (const RowFailure& failure) {
        Fail(line, failure.message);
      } catch (const std::exception& e) {
        Fail(line, FailureText(e));
      }
      ++rows_;
      progress_.Update(reader_.BytesRead(), rows_);
      if (options_.commitEvery > 0 && rows_ % options_.commitEvery == 0) Commit(line);
    }
    if (rows_ > committed_ || options_.commitEvery == 0) Commit(reader_.RecordLine());
    progress_.Clear();
    txn_.reset();
    try {
      open_->Close();
    } catch (const std::exception& e) {
      FailWith("load", os::EscapeControls(path_.dataFile) + ": " + FailureText(e));
    }
  }

  std::uint64_t Rows() const { return rows_; }

 private:
  void MapColumns(const std::vector<TkvCsvCell>& header) {
    const TkvDataDictionary& dict = open_->Dictionary();
    std::vector<bool> seen(static_cast<std::size_t>(dict.FieldCount()), false);
    for (const TkvCsvCell& cell : header) {
      std::string stored;
      std::int32_t field = -1;
      if (!cell.text.empty() && os::Utf8ToCp1252(cell.text, stored).ok) field = dict.FindField(stored);
      if (field < 0) {
        Fail(1, "column " + std::to_string(fields_.size() + 1) + " (\"" + os::EscapeControls(cell.text) +
                    "\") names no field of table " + DisplayText(dict.TableName()));
      }
      if (seen[static_cast<std::size_t>(field)]) {
        Fail(1, "field \"" + os::EscapeControls(cell.text) + "\" is named by two columns");
      }
      seen[static_cast<std::size_t>(field)] = true;
      fields_.push_back(field);
    }
  }

  void InsertRow(const std::vector<TkvCsvCell>& cells) {
    const TkvDataDictionary& dict = open_->Dictionary();
    if (cells.size() != fields_.size()) {
      throw RowFailure{"the row has " + std::to_string(cells.size()) + " cells, the header " +
                       std::to_string(fields_.size())};
    }
    dict.ClearRecord(record_);
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (cells[c].IsNull()) continue;
      const TkvFieldDesc& field = dict.Field(fields_[c]);
      const TkvFieldTextStatus status = ParseFieldText(field, cells[c].text, scratch_);
      if (!status) throw RowFailure{status.error};
      dict.SetField(record_, field.number,
                    std::span<const std::byte>(scratch_).subspan(static_cast<std::size_t>(field.offset),
                                                                 static_cast<std::size_t>(field.length)));
    }
    const TkvChangeResult result = open_->Table().InsertRecord(*txn_, record_);
    if (result.result == result::FieldValueRequired) {
      for (std::int32_t f = 0; f < dict.FieldCount(); ++f) {
        if (dict.FieldRequired(f) && dict.IsFieldNull(record_, f)) {
          throw RowFailure{"field \"" + DisplayText(dict.FieldName(f)) + "\" is required, and the row leaves it null"};
        }
      }
      throw RowFailure{"a required field is null"};
    }
    if (result.result == result::KeyViolation) {
      throw RowFailure{"its key is already in the unique index \"" + DisplayText(dict.Index(result.keyIndex).name) +
                       "\""};
    }
    if (!result.ok()) throw RowFailure{"refused with result code " + std::to_string(result.result)};
  }

  void Commit(std::uint64_t line) {
    try {
      CommitTableChanges(numbers_, open_->Buffers(), *txn_, open_->Table());
    } catch (const std::exception& e) {
      Fail(line, "the commit failed: " + FailureText(e));
    }
    committed_ = rows_;
    if (options_.commitEvery > 0) {
      progress_.Clear();
      std::cout << "committed " << committed_ << std::endl;
    }
    txn_ = std::make_unique<TkvBlockTransaction>(0);
  }

  // Reports the row's failure, undoes what is not committed, and ends with
  // exit code 2.
  [[noreturn]] void Fail(std::uint64_t line, const std::string& message) {
    progress_.Clear();
    if (txn_ != nullptr && txn_->Active()) {
      try {
        open_->Buffers().Rollback(*txn_);
      } catch (const std::exception& e) {
        std::cerr << "kvtool load: the rollback failed: " << FailureText(e) << "\n";
      }
    }
    txn_.reset();
    std::string kept = committed_ == 0 ? "nothing was committed"
                                       : std::to_string(committed_) + " rows committed before it are kept";
    if (open_ != nullptr) {
      try {
        open_->Close();
      } catch (const std::exception& e) {
        kept += "; closing the table failed: " + FailureText(e);
      }
    }
    FailWith("load", os::EscapeControls(options_.data) + " line " + std::to_string(line) + ": " + message + " (" +
                         kept + ")");
  }

  const LoadOptions& options_;
  const TkvTablePath& path_;
  TkvCsvReader reader_;
  TkvCommitNumbers numbers_;
  TkvProgressBar progress_;
  std::unique_ptr<TkvOpenTable> open_;
  std::unique_ptr<TkvBlockTransaction> txn_;
  std::vector<std::int32_t> fields_;  // per column
  std::vector<std::byte> record_;
  std::vector<std::byte> scratch_;
  std::uint64_t rows_ = 0;
  std::uint64_t committed_ = 0;
};

void RunLoad(const LoadOptions& options) {
  TkvTablePath path;
  std::string why;
  if (!ParseTablePath(options.file, path, why)) FailWith("load", os::EscapeControls(options.file) + ": " + why);
  std::ifstream in(options.data, std::ios::binary);
  if (!in) FailWith("load", "cannot read \"" + os::EscapeControls(options.data) + "\"");
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(options.data, error);
  Loader loader(options, path, in, error ? 0 : static_cast<std::uint64_t>(size));
  loader.Run();
  if (in.bad()) FailWith("load", "reading \"" + os::EscapeControls(options.data) + "\" failed");
}

}  // namespace

void AddLoadCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand("load", "Add the rows of a CSV file to a table");
  auto options = std::make_shared<LoadOptions>();
  cmd->add_option("FILE", options->file, "The table's data file (dir/Name.KV2)")->required();
  cmd->add_option("DATA", options->data,
                  "CSV file, UTF-8, LF or CRLF line ends, RFC 4180 quoting. The header line names fields (any "
                  "order; fields not named are null). A cell holds the text form dump writes; an empty cell is "
                  "null (a field with a default then takes it), \"\" is an empty text. Texts are stored as "
                  "Windows-1252; a character without a form there, a text too long for its field or a value out "
                  "of range fails the row")
      ->required();
  cmd->add_option("--commit-every", options->commitEvery,
                  "Commit after every N rows and print \"committed <rows so far>\" after each commit; by "
                  "default all rows are one transaction. A failing row is reported with its line number and "
                  "ends the load (exit 2), keeping what was committed")
      ->check(CLI::PositiveNumber);
  cmd->callback([options] { RunLoad(*options); });
}

}  // namespace tabulon::kvtool
