// The records find and dump print: CSV in the form load reads (a header
// line of the field names, then one line per record, fields in dictionary
// order; a null is an empty cell, an empty text ""), or JSON (an array of
// objects, null as null, booleans and whole numbers as JSON values, every
// other value as its text). A BLOB field's value is the text blob_text.h
// gives it (base64, "file:NAME", "link:TABLE:HIGH:LOW"), fetched through
// the callback; a BLOB number whose low half is -1 names no BLOB and prints
// as null. Output is buffered and written in large pieces.
//
// A stored value that has no text form (damage: a date-time out of range, a
// text without its terminator) does not stop the output: it is printed in
// the marked raw form "#raw:<hex bytes>" (in JSON as {"raw": "<hex>"}), and
// standard error names the record and the field.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "storage/data_dictionary.h"

namespace tabulon {
class TkvBaseServerEngine;
class TkvCaller;
}  // namespace tabulon

namespace tabulon::kvtool {

// The base64 text (blob_text.h) of the bytes of BLOB number, read through
// cursor of any engine: its length, then pieces of at most 1 MB. Answers 0,
// or the engine's code with text left empty.
std::int32_t ReadBlobBase64(TkvBaseServerEngine& engine, const TkvCaller& caller, std::uint32_t cursor,
                            std::uint64_t number, std::string& text);

class TkvRecordPrinter {
 public:
  // command names the command in messages.
  // The text of the BLOB a field names (it ends the command on failure).
  using BlobText = std::function<std::string(std::uint64_t number)>;

  TkvRecordPrinter(const TkvDataDictionary& dictionary, bool json, std::string command, BlobText blobText);
  TkvRecordPrinter(const TkvRecordPrinter&) = delete;
  TkvRecordPrinter& operator=(const TkvRecordPrinter&) = delete;

  // The CSV header line, or the opening of the JSON array.
  void Begin();
  // One record in the table's record layout.
  void Record(std::span<const std::byte> record);
  // Closes the JSON array and writes everything out; ends the command when
  // standard output cannot be written.
  void End();
  // After End: ends the command with exit 1 (a finding) when any value was
  // printed in its raw form, so that a copy made from the output is known
  // to be incomplete.
  void EndWithRawValuesAsFinding();
  std::uint64_t Count() const { return count_; }
  std::uint64_t RawCount() const { return raw_; }

 private:
  void Flush();

  const TkvDataDictionary& dictionary_;
  bool json_;
  std::string command_;
  BlobText blobText_;
  std::vector<std::string> names_;
  std::string out_;
  std::uint64_t count_ = 0;
  std::uint64_t raw_ = 0;
};

}  // namespace tabulon::kvtool
