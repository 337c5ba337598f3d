/*
 * Checks the SQL scanner by itself, without the parser: which token kinds a text gives, where each
 * token stands, and how the keyword table answers. Most texts go through Kinds, which runs a new
 * scanner to the end of the text and collects the kinds. The position and bookmark tests drive a
 * scanner by hand, because they need the whole token and not just its kind. The keyword test needs
 * no scanner; it walks the token numbers and asks the lookup functions about each name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/kvsql_scanner.h"

namespace tabulon {
namespace {

// Returns the kinds in order without the closing tkEOF, so an empty text gives an empty list. The
// scanner is local, and no state passes from one case to the next.
std::vector<int> Kinds(std::string_view text) {
  TKVSQLScanner scanner;
  scanner.SetSource(text);
  std::vector<int> kinds;
  // The bound ends the loop even if the scanner stops moving forward and never answers tkEOF; the
  // test then fails instead of hanging.
  for (int guard = 0; guard < 1000; ++guard) {
    const TCocoRToken t = scanner.Scan();
    if (t.kind == tkEOF) break;
    kinds.push_back(t.kind);
  }
  return kinds;
}

TEST(SqlScannerTest, EveryKeywordIsFoundInAnyLetterCaseAndNinetySevenAreReserved) {
  int keywords = 0;
  int reserved = 0;
  // Keywords and symbols share this range of token numbers, so the names come from the scanner's
  // own table and a new keyword is picked up without a list here.
  for (int token = tkNOINDEX; token < tkNoSym; ++token) {
    std::string name(SqlTokenDisplayName(token));
    // The next line cuts off the first and the last character, and three is the least length that
    // leaves one to test.
    ASSERT_GE(name.size(), 3u);
    name = name.substr(1, name.size() - 2);
    if (!(name[0] >= 'A' && name[0] <= 'Z')) continue;  // a symbol
    ++keywords;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(SqlKeywordToken(name), token) << name;
    EXPECT_EQ(SqlKeywordToken(lower), token) << lower;
    if (IsSqlReservedWord(lower)) ++reserved;
  }
  // The difference, 102 - 97 = 5, is the five words tried below: they are keywords, but not
  // reserved.
  EXPECT_EQ(keywords, 102);
  EXPECT_EQ(reserved, 97);
  for (const char* word : {"IGNORE", "into", "Natural", "ON", "union"}) {
    EXPECT_FALSE(IsSqlReservedWord(word)) << word;
    EXPECT_NE(SqlKeywordToken(word), tkIdent) << word;
  }
  EXPECT_EQ(SqlKeywordToken("SELECTS"), tkIdent);
  EXPECT_EQ(SqlKeywordToken(""), tkIdent);
}

TEST(SqlScannerTest, TokenSequences) {
  struct Case {
    std::string text;
    std::vector<int> kinds;
  };
  // A float needs digits on both sides of the dot, so "1." is an integer and a dot. A string or
  // quoted name left open ends at the line end as one tkNoSym, and scanning goes on with the next
  // line. The case with a zero byte states its length, 6, because the zero would otherwise end the
  // text, and its "c" is a separate literal to keep it out of the hex escape.
  const std::vector<Case> cases = {
      {"sElEcT Select", {tkSELECT, tkSELECT}},
      {"a_1$#@!b x\\y", {tkIdent, tkIdent}},
      {"1 12.5 1. .5", {tkInteger, tkFloat, tkInteger, tkDot, tkDot, tkInteger}},
      {"1.2.3", {tkFloat, tkDot, tkInteger}},
      {"'it''s' ''", {tkString, tkString}},
      {"'open\nx", {tkNoSym, tkIdent}},
      {"'open", {tkNoSym}},
      {"\"a name\" \"x\ny\"", {tkQuotedName, tkNoSym, tkIdent, tkNoSym}},
      {"; ( ) , = * < <= <> > >= + - || / ? .",
       {tkSemicolon, tkLParen, tkRParen, tkComma, tkEqual, tkStar, tkLess, tkLessEqual, tkNotEqual,
        tkGreater, tkGreaterEqual, tkPlus, tkMinus, tkConcat, tkSlash, tkQuestion, tkDot}},
      {"| # ! [", {tkNoSym, tkNoSym, tkNoSym, tkNoSym}},
      {"a -- comment\nb // another\r\nc", {tkIdent, tkIdent, tkIdent}},
      {"a - -b", {tkIdent, tkMinus, tkMinus, tkIdent}},
      {"a /* one /* two */ still */ b", {tkIdent, tkIdent}},
      {"a /* never closed", {tkIdent}},
      {"a */ b", {tkIdent, tkStar, tkSlash, tkIdent}},
      {std::string("a\0b\x01\x7f" "c", 6), {tkIdent, tkIdent, tkIdent}},
      {"\xc3\xa9t\xc3\xa9 x\x80", {tkIdent, tkIdent}},
      {"1abc", {tkInteger, tkIdent}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Kinds(c.text), c.kinds) << "text: " << c.text;
}

TEST(SqlScannerTest, PositionsCountLinesAfterLfCrLfAndLoneCr) {
  TKVSQLScanner scanner;
  const std::string text = "a\r\n  bb\rc\n\td";
  scanner.SetSource(text);
  struct Want {
    std::size_t line, col, pos, len;
  };
  const Want wants[] = {{1, 1, 0, 1}, {2, 3, 5, 2}, {3, 1, 8, 1}, {4, 2, 11, 1}, {4, 3, 12, 0}};
  for (const Want& w : wants) {
    const TCocoRToken t = scanner.Scan();
    EXPECT_EQ(t.position.line, w.line);
    EXPECT_EQ(t.position.col, w.col);
    EXPECT_EQ(t.position.pos, w.pos);
    EXPECT_EQ(t.position.len, w.len);
  }
}

TEST(SqlScannerTest, BookmarkReadsTheSameSymbolsAgain) {
  TKVSQLScanner scanner;
  scanner.SetSource("a\nb c");
  scanner.Scan();
  const auto mark = scanner.SaveBookmark();
  const TCocoRToken b1 = scanner.Scan();
  // Moves past c, so that the restore has to go back over more than one symbol.
  scanner.Scan();
  scanner.RestoreBookmark(mark);
  const TCocoRToken b2 = scanner.Scan();
  EXPECT_EQ(b1.position.pos, b2.position.pos);
  EXPECT_EQ(b2.position.line, 2u);
  EXPECT_EQ(b2.position.col, 1u);
}

}  // namespace
}  // namespace tabulon
