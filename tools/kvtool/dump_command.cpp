// kvtool dump FILE [--index NAME] [--format csv|json]
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "csv.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "storage/field_text.h"
#include "storage/field_type.h"
#include "storage/key_path.h"
#include "table_access.h"

namespace tabulon::kvtool {

namespace {

struct DumpOptions {
  std::string file;
  std::string index;
  std::string format = "csv";
};

// The JSON value of a field: booleans and whole numbers as JSON's own,
// everything else (floating values, amounts, dates, texts, bytes) as the
// string of the text form, which keeps every value exact.
nlohmann::ordered_json JsonValue(const TkvFieldDesc& field, const std::string& text) {
  if (field.type == kvtBoolean) return text == "true";
  if (IsIntegerType(field.type) || field.type == kvtComp) {
    if (!text.empty() && text[0] == '-') return std::stoll(text);
    return std::stoull(text);
  }
  return text;
}

class Dumper {
 public:
  Dumper(TkvOpenTable& open, bool json) : open_(open), json_(json) {
    const TkvDataDictionary& dict = open.Dictionary();
    record_.resize(dict.RecordLength());
    for (const TkvFieldDesc& field : dict.Fields()) names_.push_back(DisplayText(field.name));
  }

  void Begin() {
    if (json_) {
      out_ = "[";
      return;
    }
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (i > 0) out_.push_back(',');
      AppendCsvCell(out_, names_[i], false);
    }
    out_.push_back('\n');
  }

  void Record(std::uint64_t reference) {
    const TkvDataDictionary& dict = open_.Dictionary();
    open_.Table().ReadRecord(nullptr, reference, record_);
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (std::int32_t f = 0; f < dict.FieldCount(); ++f) {
      const TkvFieldDesc& field = dict.Field(f);
      const bool null = dict.IsFieldNull(record_, f);
      std::string text;
      if (!null) {
        TkvFieldText value = FormatFieldText(field, record_);
        if (!value) Fail(reference, value.error);
        text = std::move(value.text);
      }
      if (json_) {
        object[names_[static_cast<std::size_t>(f)]] = null ? nlohmann::ordered_json() : JsonValue(field, text);
      } else {
        if (f > 0) out_.push_back(',');
        AppendCsvCell(out_, text, null);
      }
    }
    if (json_) {
      out_ += count_ == 0 ? "\n" : ",\n";
      out_ += object.dump();
    } else {
      out_.push_back('\n');
    }
    ++count_;
    if (out_.size() >= 1 << 16) Flush();
  }

  void End() {
    if (json_) out_ += count_ == 0 ? "]\n" : "\n]\n";
    Flush();
  }

 private:
  [[noreturn]] void Fail(std::uint64_t reference, const std::string& why) {
    Flush();
    FailWith("dump", "record at offset " + std::to_string(reference) + ": " + why);
  }

  void Flush() {
    std::cout.write(out_.data(), static_cast<std::streamsize>(out_.size()));
    out_.clear();
  }

  TkvOpenTable& open_;
  bool json_;
  std::vector<std::byte> record_;
  std::vector<std::string> names_;
  std::string out_;
  std::uint64_t count_ = 0;
};

void RunDump(const DumpOptions& options) {
  TkvTablePath path;
  std::string why;
  if (!ParseTablePath(options.file, path, why)) FailWith("dump", os::EscapeControls(options.file) + ": " + why);
  std::unique_ptr<TkvOpenTable> open;
  try {
    // Read-only, and no writer may open the table meanwhile, so the dump is
    // one state of it.
    open = std::make_unique<TkvOpenTable>(path, TkvOpenMode::ReadOnly, TkvShareMode::SharedRead);
  } catch (const std::exception& e) {
    FailWith("dump", os::EscapeControls(path.dataFile) + ": " + FailureText(e));
  }
  const TkvDataDictionary& dict = open->Dictionary();
  std::int32_t index = 0;
  if (!options.index.empty()) {
    std::string stored;
    if (os::Utf8ToCp1252(options.index, stored).ok) index = dict.FindIndex(stored);
    if (stored.empty() || index < 0) {
      std::string names;
      for (const TkvIndexDesc& desc : dict.Indexes()) names += "\n  " + DisplayText(desc.name);
      FailWith("dump", "the table has no index \"" + os::EscapeControls(options.index) + "\"; its indexes are:" + names);
    }
  }
  try {
    Dumper dumper(*open, options.format == "json");
    dumper.Begin();
    TkvKeyPath path;
    while (open->Table().NextKey(nullptr, index, path)) dumper.Record(path.reference);
    dumper.End();
    open->Close();
  } catch (const CLI::RuntimeError&) {
    throw;
  } catch (const std::exception& e) {
    std::cout.flush();
    FailWith("dump", os::EscapeControls(path.dataFile) + ": " + FailureText(e));
  }
  std::cout.flush();
  if (!std::cout) FailWith("dump", "standard output could not be written");
}

}  // namespace

void AddDumpCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand("dump", "Print every record of a table in index order, as CSV or JSON");
  auto options = std::make_shared<DumpOptions>();
  cmd->add_option("FILE", options->file, "The table's data file (dir/Name.KV2)")->required();
  cmd->add_option("--index", options->index,
                  "The index whose order to follow (by name, without regard to case); default the sequential "
                  "access index (the order records were added)");
  cmd->add_option("--format", options->format,
                  "csv (default): a header line of the field names, then one line per record in the text form "
                  "load reads; a null is an empty cell and an empty text is \"\". json: an array of objects, "
                  "null as null, booleans and whole numbers as JSON values, every other value as its text")
      ->check(CLI::IsMember({"csv", "json"}));
  cmd->callback([options] { RunDump(*options); });
}

}  // namespace tabulon::kvtool
