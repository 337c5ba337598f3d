/*
 * Turns a byte stream into records of cells, and single values back into cell text. Next drives
 * the reader: it takes bytes through Get, which counts them, looks one byte ahead with Peek, and
 * keeps the line number that RecordLine and the errors report. AppendCsvCell quotes an empty text
 * so that Next can tell it from null.
 */
#include "csv.h"

namespace tabulon::kvtool {

TkvCsvReader::TkvCsvReader(std::istream& in) : in_(in.rdbuf()) {}

int TkvCsvReader::Get() {
  const int c = in_->sbumpc();
  if (c != std::char_traits<char>::eof()) ++bytes_;
  return c;
}

int TkvCsvReader::Peek() { return in_->sgetc(); }

bool TkvCsvReader::Next(std::vector<TkvCsvCell>& cells) {
  constexpr int kEof = std::char_traits<char>::eof();
  cells.clear();
  if (!started_) {
    started_ = true;
    // A byte order mark is no part of the first header name.
    if (Peek() == 0xEF) {
      Get();
      if (Get() != 0xBB || Get() != 0xBF) throw TkvCsvError(1, "the file starts with a damaged byte order mark");
    }
  }
  // Tested before a record starts, so a line end closing the file adds no empty record.
  if (Peek() == kEof) return false;
  recordLine_ = line_;
  TkvCsvCell cell;
  for (;;) {
    int c = Get();
    if (c == '"' && cell.text.empty() && !cell.quoted) {
      cell.quoted = true;
      const std::uint64_t opened = line_;
      for (;;) {
        c = Get();
        if (c == kEof) throw TkvCsvError(opened, "a quoted cell opened on this line is never closed");
        // A doubled quote stands for one: "a""b" gives a"b. A single quote ends the cell.
        if (c == '"') {
          if (Peek() != '"') break;
          Get();
        } else if (c == '\n' || (c == '\r' && Peek() != '\n')) {
          // CRLF counts once, at its LF.
          ++line_;
        }
        cell.text.push_back(static_cast<char>(c));
      }
      c = Get();
      if (c != ',' && c != '\n' && c != '\r' && c != kEof) {
        throw TkvCsvError(line_, "characters follow the closing quote of a cell");
      }
    } else if (c == '"') {
      throw TkvCsvError(line_, "a quote inside a cell that does not start with one");
    } else if (c != ',' && c != '\n' && c != '\r' && c != kEof) {
      cell.text.push_back(static_cast<char>(c));
      continue;
    }
    // c ends the cell.
    cells.push_back(std::move(cell));
    cell = TkvCsvCell();
    if (c == ',') continue;
    if (c == '\r' && Peek() == '\n') Get();
    // The reader now stands on the next record's line.
    if (c != kEof) ++line_;
    return true;
  }
}

void AppendCsvCell(std::string& out, std::string_view text, bool null) {
  if (null) return;
  if (!text.empty() && text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace tabulon::kvtool
