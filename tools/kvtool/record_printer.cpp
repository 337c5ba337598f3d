/*
 * Turns stored records into CSV or JSON text, one record at a time. Begin, then Record for each
 * row, then End have to be called in that order, because the separators and closing text depend on
 * the running record count. Each field becomes a null, a BLOB text from the callback, a formatted
 * text or, where formatting fails, a marked raw text. The text gathers in one buffer that goes to
 * standard output when it grows large, before a BLOB is fetched, and at the end. Raw values are
 * counted along the way and turned into an exit code only after the output is complete.
 */
#include "record_printer.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "base/result_codes.h"
#include "csv.h"
#include "engine/api/base_server_engine.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "storage/blob_engine.h"
#include "storage/blob_text.h"
#include "storage/field_text.h"
#include "storage/field_type.h"
#include "storage/file_header.h"
#include "table_access.h"

namespace tabulon::kvtool {

namespace {

// The JSON value of a field: booleans and whole numbers as JSON's own,
// everything else (floating values, amounts, dates, texts, bytes) as the
// string of the text form, which keeps every value exact.
nlohmann::ordered_json JsonValue(const TkvFieldDesc& field, const std::string& text) {
  if (IsBlobType(field.type)) return text;
  if (field.type == kvtBoolean) return text == "true";
  if (IsIntegerType(field.type) || field.type == kvtComp) {
    // The sign picks the parser so that both ends of the 64-bit range fit: -5 needs the signed
    // one, while 18446744073709551615 is too large for it and needs the unsigned one.
    if (!text.empty() && text[0] == '-') return std::stoll(text);
    return std::stoull(text);
  }
  return text;
}

// Raw values beyond this many are counted, not each named.
constexpr std::uint64_t kRawValuesNamed = 20;

}  // namespace

std::int32_t ReadBlobBase64(TkvBaseServerEngine& engine, const TkvCaller& caller, std::uint32_t cursor,
                            std::uint64_t number, std::string& text) {
  // Cleared at the start and set only after the last piece, so each failure on the way leaves it
  // empty.
  text.clear();
  std::uint32_t length = 0;
  if (const std::int32_t code = engine.GetBLOBLength(caller, cursor, number, length); code != result::Success) {
    return code;
  }
  std::vector<std::byte> bytes;
  bytes.reserve(length);
  std::vector<std::byte> piece;
  // The offset is the number of bytes received so far, so a piece shorter than asked for is simply
  // continued. A length of 0 skips the loop and succeeds.
  while (bytes.size() < length) {
    const auto offset = static_cast<std::uint32_t>(bytes.size());
    const std::int32_t code = engine.ReadBLOB(caller, cursor, number, offset,
                                              std::min<std::uint32_t>(length - offset, kBlobCopyPiece), piece);
    if (code != result::Success) return code;
    // A BLOB that ends before its length has no more to give.
    if (piece.empty()) return result::GeneralBlobError;
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  // Encoded in one go: base64 works in groups of three bytes, and pieces encoded separately could
  // put padding in the middle of the text.
  text = EncodeBase64(bytes);
  return result::Success;
}

// The dictionary is held by reference and must outlive the printer. The display names are
// converted once here and serve the CSV header and the JSON keys.
TkvRecordPrinter::TkvRecordPrinter(const TkvDataDictionary& dictionary, bool json, std::string command,
                                   BlobText blobText)
    : dictionary_(dictionary), json_(json), command_(std::move(command)), blobText_(std::move(blobText)) {
  for (const TkvFieldDesc& field : dictionary.Fields()) names_.push_back(DisplayText(field.name));
}

void TkvRecordPrinter::Begin() {
  if (json_) {
    out_ = "[";
    return;
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i > 0) out_.push_back(',');
    // A stored name reaches the terminal: its control characters escaped
    // (JSON escapes them by itself).
    AppendCsvCell(out_, os::EscapeControls(names_[i]), false);
  }
  out_.push_back('\n');
}

void TkvRecordPrinter::Record(std::span<const std::byte> record) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  std::string line;
  for (std::int32_t f = 0; f < dictionary_.FieldCount(); ++f) {
    const TkvFieldDesc& field = dictionary_.Field(f);
    bool null = dictionary_.IsFieldNull(record, f);
    std::string text;
    bool raw = false;
    if (!null && IsBlobType(field.type)) {
      std::byte value[8]{};
      dictionary_.GetField(record, f, value);
      const std::uint64_t number = LoadU64(value);
      // The cast keeps the low 32 bits, so the high half plays no part in deciding that no BLOB is
      // named.
      if (static_cast<std::uint32_t>(number) == kNoBlock) {
        null = true;
      } else {
        // The callback may end the command on a failure, so the records finished so far are
        // written first. The current record is still in its own line or object and is not part of
        // that output.
        Flush();
        text = blobText_(number);
      }
    } else if (!null) {
      TkvFieldText value = FormatFieldText(field, record);
      if (!value) {
        raw = true;
        text = RawFieldText(field, record);
        // The count rises for each raw value, also past the limit, since End's follow-up needs the
        // total. count_ is raised only after the record, hence the + 1 for a number starting at 1.
        if (++raw_ <= kRawValuesNamed) {
          std::cerr << "kvtool " << command_ << ": record " << count_ + 1 << " of the output: " << value.error
                    << "; printed as " << text << "\n";
        }
      } else {
        text = std::move(value.text);
      }
    }
    if (json_) {
      nlohmann::ordered_json& cell = object[names_[static_cast<std::size_t>(f)]];
      if (null) {
        cell = nlohmann::ordered_json();
      } else if (raw) {
        // The mark is cut off because the key already says raw: "#raw:0aff" becomes
        // {"raw":"0aff"}.
        cell = nlohmann::ordered_json{{"raw", text.substr(kRawFieldTextMark.size())}};
      } else {
        cell = JsonValue(field, text);
      }
    } else {
      if (f > 0) line.push_back(',');
      AppendCsvCell(line, text, null);
    }
  }
  if (json_) {
    // The separator goes before a record, not after it, so the last one has no trailing comma.
    out_ += count_ == 0 ? "\n" : ",\n";
    out_ += object.dump();
  } else {
    out_ += line;
    out_.push_back('\n');
  }
  ++count_;
  // 1 << 16 is 65536 bytes. The test follows a whole record, so the buffer can exceed that by the
  // size of one record.
  if (out_.size() >= 1 << 16) Flush();
}

void TkvRecordPrinter::End() {
  // Without records the opening bracket is still alone on its line, and the result is "[]".
  if (json_) out_ += count_ == 0 ? "]\n" : "\n]\n";
  Flush();
  std::cout.flush();
  // Checked after the flush, since a full disk or closed pipe may show only then; Flush itself
  // tests nothing.
  if (!std::cout) FailWith(command_, "standard output could not be written");
}

void TkvRecordPrinter::EndWithRawValuesAsFinding() {
  if (raw_ == 0) return;
  // With 23 raw values, 20 were named as they came, this line reports 3 more, and the next gives
  // the total of 23.
  if (raw_ > kRawValuesNamed) {
    std::cerr << "kvtool " << command_ << ": " << raw_ - kRawValuesNamed << " more values printed in their raw form\n";
  }
  std::cerr << "kvtool " << command_ << ": " << raw_ << (raw_ == 1 ? " stored value has" : " stored values have")
            << " no text form (the table is damaged; kvtool check tells more); load does not read the raw form\n";
  ExitWith(kExitFinding);
}

void TkvRecordPrinter::Flush() {
  std::cout.write(out_.data(), static_cast<std::streamsize>(out_.size()));
  out_.clear();
}

}  // namespace tabulon::kvtool
