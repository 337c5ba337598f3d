// kvtool info FILE [--json]
#include <iomanip>
#include <sstream>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "schema.h"
#include "storage/btree.h"
#include "storage/file_header.h"
#include "storage/field_type.h"
#include "storage/record_store.h"
#include "table_access.h"

namespace tabulon::kvtool {

namespace {

using ordered_json = nlohmann::ordered_json;

struct InfoOptions {
  std::string file;
  bool json = false;
};

// The header fields of block 0, in their order in the block.
struct HeaderField {
  // Serves both as the JSON key and as the label in the text report.
  const char* key;
  std::size_t offset;
  // For a link, a value equal to kNoBlock is reported as null instead of as a number.
  bool isLink;  // -1 means none
};

// Adding a row is enough to show another 32-bit field in both outputs. The text report pads keys
// to 18 columns; the longest, "indexHeaderBlock", has 16 characters, so two blanks remain.
constexpr HeaderField kHeaderFields[] = {
    {"lastTransaction", kBlkLsn, false},        {"blockSize", kHdrBlockSize, false},
    {"encrypted", kHdrEncrypted, false},        {"usedBlocks", kHdrUsedBlocks, false},
    {"freeBlocks", kHdrFreeCount, false},       {"firstFreeBlock", kHdrFirstFree, true},
    {"recordCount", kHdrRecordCount, false},    {"deletedSlots", kHdrDeletedCount, false},
    {"recordLength", kHdrRecordLength, false},  {"slotLength", kHdrSlotLength, false},
    {"recordsPerBlock", kHdrRecordsPerBlock, false}, {"firstDataBlock", kHdrFirstDataBlock, true},
    {"lastDataBlock", kHdrLastDataBlock, true}, {"blobCount", kHdrBlobCount, false},
    {"lastAutoInc", kHdrLastAutoInc, false},    {"indexCount", kHdrIndexCount, false},
    {"holdsIndex0", kHdrHasIndex0, false},      {"indexHeaderBlock", kHdrIndexHeaderBlock, true},
    {"fieldCount", kHdrFieldCount, false},      {"dictionaryBlock", kHdrDictionaryStream, false},
    {"version", kHdrVersion, false},
};

// An unknown type N is reported as "type N" instead of failing, so the rest of the header can
// still be shown. std::to_string takes the byte as an integer, so digits come out, not a
// character.
std::string FileTypeName(std::uint8_t type) {
  switch (type) {
    case kFileData: return "data";
    case kFileIndex: return "index";
    case kFileBlob: return "blob";
    default: return "type " + std::to_string(type);
  }
}

// Builds the one document that both outputs use: --json dumps it whole and PrintText reads it by
// key, so a key renamed here must be renamed there too. ordered_json keeps the order of insertion,
// which makes the order of these statements the order of the output.
ordered_json Describe(TkvOpenTable& open, const TkvTablePath& path) {
  TkvTableStore& table = open.Table();
  const TkvDataDictionary& dict = open.Dictionary();
  ordered_json info;
  info["table"] = DisplayText(dict.TableName());
  info["file"] = DisplayText(path.dataFile);

  ordered_json files = ordered_json::array();
  for (std::int32_t f = 0; f < table.FileCount(); ++f) {
    TkvFileRecord& record = table.File(f);
    ordered_json file;
    file["number"] = f;
    file["name"] = DisplayText(os::NameOf(record.FullName()));
    file["type"] = FileTypeName(dict.File(f).type);
    ordered_json header;
    const TkvBlockHandle block0 = open.Buffers().GetHeaderBlock(record, nullptr, false);
    for (const HeaderField& field : kHeaderFields) {
      // Each field is read as an unsigned 32-bit number, so one with all bits set that is not a
      // link shows as 4294967295.
      const std::uint32_t value = LoadU32(block0.data() + field.offset);
      if (field.isLink && value == kNoBlock) {
        header[field.key] = nullptr;
      } else if (field.offset == kHdrEncrypted || field.offset == kHdrHasIndex0) {
        // Only the value 1 counts as true; a stored 2, for instance, is shown as false.
        header[field.key] = value == 1;
      } else {
        header[field.key] = value;
      }
    }
    file["header"] = std::move(header);
    files.push_back(std::move(file));
  }
  info["files"] = std::move(files);

  info["schema"] = SchemaOfDictionary(dict);

  ordered_json layout;
  layout["recordLength"] = dict.RecordLength();
  layout["logicalRecordLength"] = dict.LogicalRecordLength();
  layout["nullFlagBytes"] = dict.NullFlagBytes();
  ordered_json fields = ordered_json::array();
  // PrintText pairs these entries with the schema's fields by position, so they must keep the same
  // order and number.
  for (const TkvFieldDesc& desc : dict.Fields()) {
    fields.push_back(ordered_json{{"name", DisplayText(desc.name)}, {"offset", desc.offset}, {"length", desc.length}});
  }
  layout["fields"] = std::move(fields);
  info["layout"] = std::move(layout);

  ordered_json counts;
  const TkvRecordInfo records = table.Records().Info(nullptr);
  counts["records"] = records.recordCount;
  counts["deletedSlots"] = records.deletedSlots;
  ordered_json indexes = ordered_json::array();
  // Index 0 is included here, while the schema's list starts with index 1; PrintText allows for
  // the shift.
  for (std::int32_t i = 0; i < table.IndexCount(); ++i) {
    const TkvIndexDesc& desc = dict.Index(i);
    indexes.push_back(ordered_json{{"number", i},
                                   {"name", DisplayText(desc.name)},
                                   {"file", desc.fileNumber},
                                   {"keyLength", desc.keyLength},
                                   {"keys", table.Index(i).KeyCount(nullptr)},
                                   {"nodes", table.Index(i).NodeCount(nullptr)}});
  }
  counts["indexes"] = std::move(indexes);
  info["counts"] = std::move(counts);
  return info;
}

// Strings are taken out directly because dump() would put them in quotes: "data" gives data, null
// gives none, and true or 12 print as they are.
std::string Plain(const ordered_json& value) {
  if (value.is_null()) return "none";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// The report is first collected in a string stream, so that the escaping at the end covers all of
// it in one place.
void PrintText(const ordered_json& info) {
  std::ostringstream out;
  out << "Table " << info["table"].get<std::string>() << " (" << info["file"].get<std::string>() << ")\n";
  for (const auto& file : info["files"]) {
    out << "\nFile " << file["number"] << ": " << file["name"].get<std::string>() << " (" << Plain(file["type"])
        << ")\n";
    for (const auto& [key, value] : file["header"].items()) {
      // std::left stays in force, but std::setw holds only for the next item and must be given
      // again for each column.
      out << "  " << std::left << std::setw(18) << key << Plain(value) << "\n";
    }
  }
  const ordered_json& schema = info["schema"];
  const ordered_json& layout = info["layout"];
  out << "\nRecord length " << layout["recordLength"] << " (fields " << layout["logicalRecordLength"]
      << ", null flags " << layout["nullFlagBytes"] << ")\n";
  out << "\nFields:\n";
  std::size_t n = 0;
  for (const auto& field : schema["fields"]) {
    // Indexing a const JSON array is not bounds-checked, so layout must have an entry for each
    // schema field. The numbers are extracted as int below because the JSON stream operator takes
    // a set width as indentation and would not pad the column.
    const ordered_json& place = layout["fields"][n];
    out << "  " << std::right << std::setw(3) << n << "  " << std::left << std::setw(24)
        << field["name"].get<std::string>() << std::setw(18) << field["type"].get<std::string>() << "offset "
        << std::setw(6) << place["offset"].get<int>() << "length " << std::setw(6) << place["length"].get<int>();
    // These keys are optional, and reading a missing key from a const object is undefined, hence
    // the contains test before each access.
    for (const char* key : {"units", "decimals", "required", "default", "min", "max", "picture", "description"}) {
      if (field.contains(key)) out << "  " << key << " " << Plain(field[key]);
    }
    out << "\n";
    ++n;
  }
  out << "\nIndexes:\n";
  const ordered_json& counts = info["counts"];
  for (const auto& index : counts["indexes"]) {
    const int number = index["number"].get<int>();
    out << "  " << std::right << std::setw(3) << number << "  " << std::left << std::setw(24)
        << index["name"].get<std::string>() << "file " << index["file"] << "  key length " << index["keyLength"]
        << "  keys " << index["keys"] << "  nodes " << index["nodes"];
    if (number > 0) {
      // Index 1 is entry 0 of the schema's list and index 3 is entry 2; index 0 has no entry and
      // is skipped by the test above.
      const ordered_json& desc = schema["indexes"][static_cast<std::size_t>(number - 1)];
      if (desc.contains("fields")) {
        std::string names;
        // The separator goes in front of every name but the first: A and B give "A, B".
        for (const auto& name : desc["fields"]) names += (names.empty() ? "" : ", ") + name.get<std::string>();
        out << "  on (" << names << ")";
      } else {
        out << "  user-defined key";
      }
      // "unique" and "caseInsensitive" are read without a test, so every schema entry must carry
      // them. For "descending" only the presence of the key counts, not its value.
      out << (desc["unique"].get<bool>() ? "  unique" : "  duplicates");
      if (desc["caseInsensitive"].get<bool>()) out << "  case-insensitive";
      if (desc.contains("descending")) out << "  descending";
      if (desc.contains("helpers")) out << "  helpers " << desc["helpers"].dump();
      if (desc.contains("description")) out << "  description " << desc["description"].get<std::string>();
    }
    out << "\n";
  }
  out << "\nRecords " << counts["records"] << " (deleted slots " << counts["deletedSlots"] << ")\n";
  // Names, descriptions and texts of the table reach the terminal: every
  // control character they hold is shown escaped, line by line.
  std::istringstream lines(out.str());
  // std::getline removes the line break and it is written back after escaping, so the report's own
  // breaks are not escaped with the rest.
  for (std::string line; std::getline(lines, line);) std::cout << os::EscapeControls(line) << "\n";
}

void RunInfo(const InfoOptions& options) {
  TkvTablePath path;
  std::string why;
  if (!ParseTablePath(options.file, path, why)) FailWith("info", os::EscapeControls(options.file) + ": " + why);
  // Declared outside the try block so that printing starts only after the table has been read and
  // closed; a failure halfway leaves no partial report.
  ordered_json info;
  try {
    TkvOpenTable open(path, TkvOpenMode::ReadOnly, TkvShareMode::Shared);
    info = Describe(open, path);
    // Closed explicitly inside the try block, so that an exception from closing is reported like
    // one from reading.
    open.Close();
  } catch (const std::exception& e) {
    FailWith("info", os::EscapeControls(path.dataFile) + ": " + FailureText(e));
  }
  if (options.json) {
    // Names of damaged files may hold bytes that are not UTF-8: replaced
    // rather than refused.
    std::cout << info.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  } else {
    PrintText(info);
  }
}

}  // namespace

void AddInfoCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand("info", "Show a table's file headers, dictionary and counts");
  // The parser writes into these options and runs the callback after this function has returned;
  // the copy of the shared pointer in the callback keeps them alive until then.
  auto options = std::make_shared<InfoOptions>();
  cmd->add_option("FILE", options->file, "The table's data file (dir/Name.KV2)")->required();
  cmd->add_flag("--json", options->json,
                "Print JSON: table, files with their header fields, schema (the form create reads), layout, "
                "counts");
  cmd->callback([options] { RunInfo(*options); });
}

}  // namespace tabulon::kvtool
