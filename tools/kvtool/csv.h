// The CSV form kvtool's load reads and dump writes: UTF-8, fields separated
// by commas, records ended by LF or CRLF (dump writes LF), RFC 4180 quoting
// (a field in double quotes may hold commas, line ends and doubled quotes).
//
// Null and the empty text differ: an empty cell without quotes is null, a
// cell of two quotes ("") is a value whose text is empty (an empty string,
// no date, the character 0).
#pragma once

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tabulon::kvtool {

struct TkvCsvCell {
  std::string text;
  bool quoted = false;
  // An unquoted empty cell.
  bool IsNull() const { return !quoted && text.empty(); }
};

// A malformed record: line is where the fault lies (from 1).
class TkvCsvError : public std::runtime_error {
 public:
  TkvCsvError(std::uint64_t line, const std::string& message) : std::runtime_error(message), line_(line) {}
  std::uint64_t Line() const { return line_; }

 private:
  std::uint64_t line_;
};

// Reads records one at a time from a stream. A UTF-8 byte order mark at the
// start is skipped. Every line end outside quotes ends a record, so an empty
// line is a record of one null cell.
class TkvCsvReader {
 public:
  explicit TkvCsvReader(std::istream& in);

  // The next record into cells; false at the end of the input. A quote
  // inside an unquoted cell, text after a closing quote or an unterminated
  // quote raises TkvCsvError.
  bool Next(std::vector<TkvCsvCell>& cells);
  // The line on which the record last read starts.
  std::uint64_t RecordLine() const { return recordLine_; }
  // Bytes consumed so far.
  std::uint64_t BytesRead() const { return bytes_; }

 private:
  int Get();
  int Peek();

  std::streambuf* in_;
  std::uint64_t line_ = 1;
  std::uint64_t recordLine_ = 0;
  std::uint64_t bytes_ = 0;
  bool started_ = false;
};

// Appends one cell: null as nothing, an empty text as "", a text holding a
// comma, quote, CR or LF in quotes (inner quotes doubled), any other text as
// it is.
void AppendCsvCell(std::string& out, std::string_view text, bool null);

}  // namespace tabulon::kvtool
