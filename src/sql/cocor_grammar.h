// The generic base of the recursive-descent parsers: token reading with the
// error distance, the error list, the numbered error listing, and the parse
// run with its settings and events. A grammar derives from it, supplies its
// scanner, its start rule and its error texts.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/cocor_scanner.h"

namespace tabulon {

// When the error listing is written.
enum TGenListWhen { glNever, glOnError, glAlways };

// One recorded error: its number, where it stands, and for semantic errors a
// data text that the error text includes.
struct TCocoRError {
  int number = 0;
  TSymbolPosition position;
  std::string data;
};

class TCocoRGrammar {
 public:
  // Most errors one parse records; the parse ends at this many, so that the
  // listing of a long faulty text stays in proportion to the text.
  static constexpr std::size_t kMaxErrors = 100;

  TCocoRGrammar(const TCocoRGrammar&) = delete;
  TCocoRGrammar& operator=(const TCocoRGrammar&) = delete;
  virtual ~TCocoRGrammar() = default;

  // Parses text (bounded by its length) with the start rule. Answers true
  // when no error was recorded. Never raises for a fault in the text.
  bool Execute(std::string_view text);

  const std::vector<TCocoRError>& Errors() const { return errors_; }
  std::size_t ErrorCount() const { return errors_.size(); }
  // The error listing of the last parse (empty unless it was generated).
  const std::string& Listing() const { return listing_; }
  // The source of the last parse; empty after it when ClearSourceStream.
  const std::string& SourceText() const { return source_; }

  // The text of error number with data: the grammar's own text, else the
  // OnCustomError answer, else "Error: " and the number, with " (data)"
  // when the trimmed data is not empty.
  std::string ErrorText(int number, std::string_view data = {}) const;

  // Writes the listing of source and errors: each line numbered, a marker
  // line under every error, and the error count.
  static std::string BuildListing(std::string_view source, const std::vector<TCocoRError>& errors,
                                  const std::function<std::string(const TCocoRError&)>& text);

  TGenListWhen genListWhen = glOnError;
  bool clearSourceStream = true;
  // When not empty, the source is read from this file instead of the text
  // given to Execute; a file that cannot be read is an empty source.
  std::string sourceFileName;

  std::function<void()> onBeforeGenList;
  std::function<void()> onAfterGenList;
  std::function<void(const TCocoRToken&)> onAfterGet;
  std::function<void()> onSuccess;
  std::function<void(std::size_t errorCount)> onFailure;
  // Answers the text of an error number the grammar has none for; an empty
  // answer falls back to "Error: " and the number.
  std::function<std::string(int number, std::string_view data)> onCustomError;

 protected:
  // Thrown inside the parse to end it at once; Execute catches it.
  struct AbortParse {};

  explicit TCocoRGrammar(TCocoRScanner& scanner) : scanner_(scanner) {}

  // Clears the results of an earlier parse before a new one.
  virtual void ResetParse() = 0;
  // Parses the start rule from the first token.
  virtual void ParseStart() = 0;
  // Runs after a parse that recorded no error.
  virtual void AfterSuccess() {}
  // The grammar's text for an error number, or an empty text when it has
  // none.
  virtual std::string GrammarErrorText(int number, std::string_view data) const = 0;

  int Sym() const { return current_.kind; }
  const TCocoRToken& Current() const { return current_; }
  const TCocoRToken& Previous() const { return previous_; }
  std::string_view TextOf(const TCocoRToken& t) const {
    return std::string_view(source_).substr(t.position.pos, t.position.len);
  }
  TCocoRScanner& Scanner() { return scanner_; }

  // Reads the next token; counts it for the error distance.
  void Get();
  // Consumes the current token when it is token n, else syntax error n.
  void Expect(int n);
  // Records syntax error n at the current token.
  void SynError(int n);
  // Records semantic error n at the previous token.
  void SemError(int n, std::string data);
  // Records error n at position whatever the error distance, and ends the
  // parse.
  [[noreturn]] void FatalError(int n, const TSymbolPosition& position);

  // Look-ahead: the scanner position and current tokens, saved and restored.
  struct LookAheadMark {
    TCocoRScanner::Bookmark scanner;
    TCocoRToken current;
    TCocoRToken previous;
  };
  LookAheadMark SaveLookAhead() const { return {scanner_.SaveBookmark(), current_, previous_}; }
  void RestoreLookAhead(const LookAheadMark& mark);
  // Reads the next token for look-ahead only: no event, no error distance.
  void PeekGet();

 private:
  void Record(int n, const TSymbolPosition& position, std::string data);

  TCocoRScanner& scanner_;
  std::string source_;
  std::string listing_;
  std::vector<TCocoRError> errors_;
  TCocoRToken current_;
  TCocoRToken previous_;
  // Tokens read since the last error; starts at 2 so that an error at the
  // first token is recorded.
  std::size_t errDist_ = 2;
};

}  // namespace tabulon
