// The generic scanner base of the recursive-descent parsers: it walks a
// source text that is bounded by its length (a zero byte is an ordinary
// character), keeps line and column of the current character, and lets a
// parser save and restore its position for look-ahead.
#pragma once

#include <cstddef>
#include <string_view>

namespace tabulon {

// Where a symbol stands in the source: 1-based line and column, 0-based byte
// position and byte length.
struct TSymbolPosition {
  std::size_t line = 1;
  std::size_t col = 1;
  std::size_t pos = 0;
  std::size_t len = 0;
};

// One symbol read by a scanner: its token number and where it stands.
struct TCocoRToken {
  int kind = 0;
  TSymbolPosition position;
};

class TCocoRScanner {
 public:
  // A saved scanner position; restoring it makes the scanner read the same
  // symbols again.
  struct Bookmark {
    std::size_t pos = 0;
    std::size_t line = 1;
    std::size_t lineStart = 0;
  };

  TCocoRScanner() = default;
  TCocoRScanner(const TCocoRScanner&) = delete;
  TCocoRScanner& operator=(const TCocoRScanner&) = delete;
  virtual ~TCocoRScanner() = default;

  // Starts over on text; the text must outlive the scanning.
  void SetSource(std::string_view text);
  std::string_view Source() const { return src_; }

  // Reads the next symbol; at the end of the text it answers the end token
  // (number 0) again and again.
  virtual TCocoRToken Scan() = 0;

  Bookmark SaveBookmark() const { return {pos_, line_, lineStart_}; }
  void RestoreBookmark(const Bookmark& mark);

 protected:
  static constexpr int kEndOfText = -1;

  // The current character as 0..255, or kEndOfText.
  int Ch() const { return pos_ < src_.size() ? static_cast<unsigned char>(src_[pos_]) : kEndOfText; }
  // The character after the current one, or kEndOfText.
  int PeekCh() const {
    return pos_ + 1 < src_.size() ? static_cast<unsigned char>(src_[pos_ + 1]) : kEndOfText;
  }
  // Steps past the current character, counting line ends (CR LF, LF or a
  // lone CR each end one line).
  void NextCh();
  // Position of the current character, for the start of a symbol.
  TSymbolPosition Here() const;
  std::size_t Pos() const { return pos_; }

 private:
  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t lineStart_ = 0;
};

}  // namespace tabulon
