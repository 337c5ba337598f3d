/*
 * Runs a parse for a derived grammar and reports its errors. Execute loads the source, reads the
 * first token and calls ParseStart, whose rules advance through Get and Expect. Syntax and
 * semantic errors pass the error distance check before they are recorded, while FatalError records
 * directly. AbortParse unwinds the rules back to Execute, which then builds the listing and calls
 * the events.
 */
#include "sql/cocor_grammar.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace tabulon {
namespace {

// Tokens that must be read after one error before the next is recorded; closer ones are taken as
// consequences of the first.
constexpr std::size_t kMinErrDist = 2;

std::string RightAligned5(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%5zu", n);
  return buf;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

bool TCocoRGrammar::Execute(std::string_view text) {
  ResetParse();
  listing_.clear();
  errors_.clear();
  errDist_ = kMinErrDist;
  source_.assign(text.data(), text.size());
  if (!sourceFileName.empty()) {
    std::ifstream in(sourceFileName, std::ios::binary);
    source_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The scanner must work on the same text as source_, because TextOf cuts source_ at the
  // positions in the tokens.
  scanner_.SetSource(source_);
  current_ = TCocoRToken{};
  previous_ = TCocoRToken{};
  try {
    Get();
    ParseStart();
  } catch (const AbortParse&) {
  }
  const bool ok = errors_.empty();
  // Runs while source_ is still filled, so a grammar can use TextOf here.
  if (ok) AfterSuccess();
  if (genListWhen == glAlways || (genListWhen == glOnError && !ok)) {
    if (onBeforeGenList) onBeforeGenList();
    listing_ = BuildListing(source_, errors_,
                            [this](const TCocoRError& e) { return ErrorText(e.number, e.data); });
    if (onAfterGenList) onAfterGenList();
  }
  // The listing needed the source, so it is cleared only now. onSuccess and onFailure run
  // afterwards and find SourceText empty when this setting is on.
  if (clearSourceStream) {
    source_.clear();
    scanner_.SetSource(source_);
  }
  if (ok) {
    if (onSuccess) onSuccess();
  } else if (onFailure) {
    onFailure(errors_.size());
  }
  return ok;
}

std::string TCocoRGrammar::ErrorText(int number, std::string_view data) const {
  std::string text = GrammarErrorText(number, data);
  if (!text.empty()) return text;
  if (onCustomError) text = onCustomError(number, data);
  if (!text.empty()) return text;
  text = "Error: " + std::to_string(number);
  const std::string_view trimmed = Trimmed(data);
  if (!trimmed.empty()) {
    text += " (";
    text += trimmed;
    text += ")";
  }
  return text;
}

std::string TCocoRGrammar::BuildListing(std::string_view source,
                                        const std::vector<TCocoRError>& errors,
                                        const std::function<std::string(const TCocoRError&)>& text) {
  // Errors in line order, keeping the recorded order within a line.
  std::vector<const TCocoRError*> sorted;
  sorted.reserve(errors.size());
  for (const TCocoRError& e : errors) sorted.push_back(&e);
  // The output loop below walks lines and errors side by side and needs them in line order, which
  // the list does not promise: FatalError takes any position.
  std::stable_sort(sorted.begin(), sorted.end(), [](const TCocoRError* a, const TCocoRError* b) {
    return a->position.line < b->position.line;
  });

  // The source lines; a text that ends with a line end has an empty last
  // piece, shown only when an error stands there (at the end of the text).
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = pos;
    while (end < source.size() && source[end] != '\n' && source[end] != '\r') ++end;
    lines.push_back(source.substr(pos, end - pos));
    if (end >= source.size()) break;
    // "\r\n" is one line end, while a lone "\r" or "\n" is one too: in "a\r\nb" the second line
    // starts at 3.
    pos = end + ((source[end] == '\r' && end + 1 < source.size() && source[end + 1] == '\n') ? 2 : 1);
  }
  std::size_t lastLine = lines.size();
  if (lastLine > 1 && lines.back().empty()) --lastLine;
  if (!sorted.empty()) lastLine = std::max(lastLine, sorted.back()->position.line);

  std::string out;
  out.reserve(source.size() + 8 * lastLine + 64);
  std::size_t next = 0;  // next error in sorted
  for (std::size_t lineNo = 1; lineNo <= lastLine; ++lineNo) {
    const std::string_view line = lineNo <= lines.size() ? lines[lineNo - 1] : std::string_view();
    out += RightAligned5(lineNo);
    out += "  ";
    out += line;
    out += '\n';
    for (; next < sorted.size() && sorted[next]->position.line <= lineNo; ++next) {
      const TCocoRError& e = *sorted[next];
      out += "*****  ";
      // Tabs of the source line are copied so that the marker lines up.
      for (std::size_t i = 0; i + 1 < e.position.col; ++i) {
        out += (i < line.size() && line[i] == '\t') ? '\t' : ' ';
      }
      out += "^ ";
      out += text(e);
      out += '\n';
    }
  }
  out += '\n';
  out += RightAligned5(errors.size());
  out += errors.size() == 1 ? " error\n" : " errors\n";
  return out;
}

void TCocoRGrammar::Get() {
  previous_ = current_;
  current_ = scanner_.Scan();
  ++errDist_;
  if (onAfterGet) onAfterGet(current_);
}

// On a mismatch the token is not consumed, so the calling rule goes on at the same token, and
// further errors there are suppressed.
void TCocoRGrammar::Expect(int n) {
  if (current_.kind == n) {
    Get();
  } else {
    SynError(n);
  }
}

void TCocoRGrammar::SynError(int n) {
  if (errDist_ >= kMinErrDist) Record(n, current_.position, {});
  // Reset even when nothing was recorded: after an error at token 10, one at 11 is suppressed, and
  // so is one at 12, since the distance then counts from 11.
  errDist_ = 0;
}

void TCocoRGrammar::SemError(int n, std::string data) {
  // A semantic check usually follows the Get that consumed its token, so the fault is placed at
  // previous_.
  if (errDist_ >= kMinErrDist) Record(n, previous_.position, std::move(data));
  errDist_ = 0;
}

void TCocoRGrammar::FatalError(int n, const TSymbolPosition& position) {
  errors_.push_back(TCocoRError{n, position, {}});
  errDist_ = 0;
  throw AbortParse{};
}

void TCocoRGrammar::Record(int n, const TSymbolPosition& position, std::string data) {
  errors_.push_back(TCocoRError{n, position, std::move(data)});
  // The error that reaches the limit is still kept, so the list holds 100 when the parse ends this
  // way.
  if (errors_.size() >= kMaxErrors) throw AbortParse{};
}

// errDist_ is not part of the mark. Use PeekGet, not Get, between saving and restoring, or the
// tokens read ahead would count twice for the error distance.
void TCocoRGrammar::RestoreLookAhead(const LookAheadMark& mark) {
  scanner_.RestoreBookmark(mark.scanner);
  current_ = mark.current;
  previous_ = mark.previous;
}

void TCocoRGrammar::PeekGet() {
  previous_ = current_;
  current_ = scanner_.Scan();
}

}  // namespace tabulon
