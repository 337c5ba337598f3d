/*
 * Walks the source byte by byte and derives the column from the offset at which the current line
 * began.
 */
#include "sql/cocor_scanner.h"

namespace tabulon {

void TCocoRScanner::SetSource(std::string_view text) {
  src_ = text;
  pos_ = 0;
  line_ = 1;
  lineStart_ = 0;
}

void TCocoRScanner::RestoreBookmark(const Bookmark& mark) {
  pos_ = mark.pos <= src_.size() ? mark.pos : src_.size();
  line_ = mark.line;
  lineStart_ = mark.lineStart <= pos_ ? mark.lineStart : pos_;
}

void TCocoRScanner::NextCh() {
  if (pos_ >= src_.size()) return;
  const char c = src_[pos_++];
  // The CR of a CR LF pair is not counted, so the pair ends one line at its LF.
  const bool lineEnd = c == '\n' || (c == '\r' && (pos_ >= src_.size() || src_[pos_] != '\n'));
  if (lineEnd) {
    ++line_;
    lineStart_ = pos_;
  }
}

TSymbolPosition TCocoRScanner::Here() const {
  TSymbolPosition p;
  p.line = line_;
  p.col = pos_ - lineStart_ + 1;
  p.pos = pos_;
  p.len = 0;
  return p;
}

}  // namespace tabulon
