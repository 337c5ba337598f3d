#include "sql/kvsql_scanner.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tabulon {
namespace {

struct KeywordEntry {
  std::string_view word;
  int token;
};

// Sorted by word so that a look-up is a binary search.
constexpr std::array<KeywordEntry, 102> kKeywords = {{
    {"ABS", tkABS},
    {"ALL", tkALL},
    {"AND", tkAND},
    {"ANY", tkANY},
    {"AS", tkAS},
    {"ASC", tkASC},
    {"AVG", tkAVG},
    {"BETWEEN", tkBETWEEN},
    {"BOTH", tkBOTH},
    {"BY", tkBY},
    {"CASE", tkCASE},
    {"CEILING", tkCEILING},
    {"CHARACTER_LENGTH", tkCHARACTER_LENGTH},
    {"CHAR_LENGTH", tkCHAR_LENGTH},
    {"COALESCE", tkCOALESCE},
    {"COUNT", tkCOUNT},
    {"CROSS", tkCROSS},
    {"CURRENT_DATE", tkCURRENT_DATE},
    {"CURRENT_TIME", tkCURRENT_TIME},
    {"CURRENT_TIMESTAMP", tkCURRENT_TIMESTAMP},
    {"CURRENT_USER", tkCURRENT_USER},
    {"DATE", tkDATE},
    {"DAY", tkDAY},
    {"DEFAULT", tkDEFAULT},
    {"DELETE", tkDELETE},
    {"DESC", tkDESC},
    {"DISTINCT", tkDISTINCT},
    {"ELSE", tkELSE},
    {"END", tkEND},
    {"ESCAPE", tkESCAPE},
    {"EXISTS", tkEXISTS},
    {"EXP", tkEXP},
    {"EXTRACT", tkEXTRACT},
    {"FALSE", tkFALSE},
    {"FLOOR", tkFLOOR},
    {"FOR", tkFOR},
    {"FROM", tkFROM},
    {"FULL", tkFULL},
    {"GROUP", tkGROUP},
    {"HAVING", tkHAVING},
    {"HOUR", tkHOUR},
    {"IGNORE", tkIGNORE},
    {"IN", tkIN},
    {"INNER", tkINNER},
    {"INSERT", tkINSERT},
    {"INTERVAL", tkINTERVAL},
    {"INTO", tkINTO},
    {"IS", tkIS},
    {"JOIN", tkJOIN},
    {"LEADING", tkLEADING},
    {"LEFT", tkLEFT},
    {"LIKE", tkLIKE},
    {"LOG", tkLOG},
    {"LOWER", tkLOWER},
    {"MATCH", tkMATCH},
    {"MAX", tkMAX},
    {"MIN", tkMIN},
    {"MINUTE", tkMINUTE},
    {"MONTH", tkMONTH},
    {"NATURAL", tkNATURAL},
    {"NOINDEX", tkNOINDEX},
    {"NOREDUCE", tkNOREDUCE},
    {"NOT", tkNOT},
    {"NULL", tkNULL},
    {"NULLIF", tkNULLIF},
    {"ON", tkON},
    {"OR", tkOR},
    {"ORDER", tkORDER},
    {"OUTER", tkOUTER},
    {"PARTIAL", tkPARTIAL},
    {"POSITION", tkPOSITION},
    {"POWER", tkPOWER},
    {"RAND", tkRAND},
    {"RIGHT", tkRIGHT},
    {"ROUND", tkROUND},
    {"SECOND", tkSECOND},
    {"SELECT", tkSELECT},
    {"SESSION_USER", tkSESSION_USER},
    {"SET", tkSET},
    {"SOME", tkSOME},
    {"SUBSTRING", tkSUBSTRING},
    {"SUM", tkSUM},
    {"SYSTEM_USER", tkSYSTEM_USER},
    {"TABLE", tkTABLE},
    {"THEN", tkTHEN},
    {"TIME", tkTIME},
    {"TIMESTAMP", tkTIMESTAMP},
    {"TO", tkTO},
    {"TRAILING", tkTRAILING},
    {"TRIM", tkTRIM},
    {"TRUE", tkTRUE},
    {"UNION", tkUNION},
    {"UNIQUE", tkUNIQUE},
    {"UNKNOWN", tkUNKNOWN},
    {"UPDATE", tkUPDATE},
    {"UPPER", tkUPPER},
    {"USER", tkUSER},
    {"USING", tkUSING},
    {"VALUES", tkVALUES},
    {"WHEN", tkWHEN},
    {"WHERE", tkWHERE},
    {"YEAR", tkYEAR},
}};

constexpr std::size_t kLongestKeyword = 17;  // CURRENT_TIMESTAMP

constexpr std::array<std::string_view, kSqlTokenCount> kTokenNames = {{
    "EOF", "ident", "integer_", "float", "SQLString", "SQLNameString", "\"NOINDEX\"",
    "\"NOREDUCE\"", "\";\"", "\"SELECT\"", "\"ALL\"", "\"DISTINCT\"", "\"FROM\"", "\"WHERE\"",
    "\"GROUP\"", "\"BY\"", "\"HAVING\"", "\"ORDER\"", "\"INSERT\"", "\"INTO\"", "\"DEFAULT\"",
    "\"VALUES\"", "\"(\"", "\")\"", "\"CROSS\"", "\"JOIN\"", "\"NATURAL\"", "\"INNER\"",
    "\"LEFT\"", "\"OUTER\"", "\"RIGHT\"", "\"FULL\"", "\"UNION\"", "\"ON\"", "\"USING\"",
    "\",\"", "\"TABLE\"", "\"NULL\"", "\"DELETE\"", "\"UPDATE\"", "\"SET\"", "\"=\"", "\"ASC\"",
    "\"DESC\"", "\".\"", "\"*\"", "\"AS\"", "\"COUNT\"", "\"MIN\"", "\"MAX\"", "\"SUM\"",
    "\"AVG\"", "\"OR\"", "\"AND\"", "\"NOT\"", "\"<=\"", "\"<\"", "\">\"", "\">=\"", "\"<>\"",
    "\"ANY\"", "\"SOME\"", "\"EXISTS\"", "\"UNIQUE\"", "\"IS\"", "\"TRUE\"", "\"FALSE\"",
    "\"UNKNOWN\"", "\"BETWEEN\"", "\"LIKE\"", "\"ESCAPE\"", "\"IGNORE\"", "\"CASE\"", "\"IN\"",
    "\"MATCH\"", "\"PARTIAL\"", "\"+\"", "\"-\"", "\"||\"", "\"/\"", "\"CHARACTER_LENGTH\"",
    "\"CHAR_LENGTH\"", "\"COALESCE\"", "\"CURRENT_DATE\"", "\"CURRENT_TIME\"",
    "\"CURRENT_TIMESTAMP\"", "\"CURRENT_USER\"", "\"USER\"", "\"LOWER\"", "\"UPPER\"",
    "\"POSITION\"", "\"SESSION_USER\"", "\"SUBSTRING\"", "\"FOR\"", "\"SYSTEM_USER\"",
    "\"TRIM\"", "\"LEADING\"", "\"TRAILING\"", "\"BOTH\"", "\"EXTRACT\"", "\"YEAR\"",
    "\"MONTH\"", "\"DAY\"", "\"HOUR\"", "\"MINUTE\"", "\"SECOND\"", "\"NULLIF\"", "\"ABS\"",
    "\"CEILING\"", "\"FLOOR\"", "\"EXP\"", "\"LOG\"", "\"POWER\"", "\"RAND\"", "\"ROUND\"",
    "\"ELSE\"", "\"END\"", "\"WHEN\"", "\"THEN\"", "\"?\"", "\"DATE\"", "\"TIME\"",
    "\"TIMESTAMP\"", "\"INTERVAL\"", "\"TO\"", "???",
}};

enum CharClass : unsigned char {
  ccOther,      // not expected
  ccSeparator,  // blank or control character
  ccIdent,      // starts an identifier
  ccDigit,
  ccSymbol,     // a symbol that is its own token
  ccLess,
  ccGreater,
  ccBar,
  ccMinus,
  ccSlash,
  ccQuote,
  ccDoubleQuote,
};

// The start state of each character, built once.
struct StartTable {
  std::array<CharClass, 256> cls{};
  std::array<bool, 256> identChar{};
  std::array<int, 256> symbol{};

  constexpr StartTable() {
    for (int c = 0; c < 256; ++c) {
      cls[c] = ccOther;
      identChar[c] = false;
      symbol[c] = tkNoSym;
    }
    for (int c = 0; c <= 0x20; ++c) cls[c] = ccSeparator;
    cls[0x7F] = ccSeparator;
    for (int c = 'A'; c <= 'Z'; ++c) cls[c] = ccIdent;
    for (int c = 'a'; c <= 'z'; ++c) cls[c] = ccIdent;
    cls['_'] = ccIdent;
    for (int c = 0x80; c < 256; ++c) cls[c] = ccIdent;
    for (int c = '0'; c <= '9'; ++c) cls[c] = ccDigit;

    // Characters that may follow in an identifier: ! # $ digits @ A-Z \ ^ to {
    // and everything from } upward except the control character DEL.
    for (int c : {'!', '#', '$', '@', '\\'}) identChar[c] = true;
    for (int c = '0'; c <= '9'; ++c) identChar[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) identChar[c] = true;
    for (int c = '^'; c <= '{'; ++c) identChar[c] = true;
    identChar['}'] = true;
    identChar['~'] = true;
    for (int c = 0x80; c < 256; ++c) identChar[c] = true;

    const std::pair<char, int> singles[] = {{';', tkSemicolon}, {'(', tkLParen}, {')', tkRParen},
                                            {',', tkComma},     {'=', tkEqual},  {'*', tkStar},
                                            {'+', tkPlus},      {'?', tkQuestion}, {'.', tkDot}};
    for (const auto& [ch, tok] : singles) {
      cls[static_cast<unsigned char>(ch)] = ccSymbol;
      symbol[static_cast<unsigned char>(ch)] = tok;
    }
    cls['<'] = ccLess;
    cls['>'] = ccGreater;
    cls['|'] = ccBar;
    cls['-'] = ccMinus;
    cls['/'] = ccSlash;
    cls['\''] = ccQuote;
    cls['"'] = ccDoubleQuote;
  }
};

constexpr StartTable kStart;

bool IsLineEnd(int c) { return c == '\n' || c == '\r'; }

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

const KeywordEntry* FindKeyword(std::string_view word) {
  if (word.empty() || word.size() > kLongestKeyword) return nullptr;
  char buf[kLongestKeyword];
  for (std::size_t i = 0; i < word.size(); ++i) buf[i] = UpperAscii(word[i]);
  const std::string_view upper(buf, word.size());
  auto it = std::lower_bound(kKeywords.begin(), kKeywords.end(), upper,
                             [](const KeywordEntry& e, std::string_view w) { return e.word < w; });
  if (it == kKeywords.end() || it->word != upper) return nullptr;
  return &*it;
}

}  // namespace

std::string_view SqlTokenDisplayName(int token) {
  if (token < 0 || token >= kSqlTokenCount) return "???";
  return kTokenNames[static_cast<std::size_t>(token)];
}

int SqlKeywordToken(std::string_view word) {
  const KeywordEntry* e = FindKeyword(word);
  return e ? e->token : tkIdent;
}

bool IsSqlReservedWord(std::string_view word) {
  const KeywordEntry* e = FindKeyword(word);
  if (!e) return false;
  switch (e->token) {
    case tkIGNORE:
    case tkINTO:
    case tkNATURAL:
    case tkON:
    case tkUNION:
      return false;
    default:
      return true;
  }
}

bool IsSqlIdentStart(unsigned char c) { return kStart.cls[c] == ccIdent; }
bool IsSqlIdentChar(unsigned char c) { return kStart.identChar[c]; }

void TKVSQLScanner::SkipSeparators() {
  for (;;) {
    const int c = Ch();
    if (c == kEndOfText) return;
    if (kStart.cls[static_cast<unsigned char>(c)] == ccSeparator) {
      NextCh();
      continue;
    }
    const int next = PeekCh();
    if ((c == '-' && next == '-') || (c == '/' && next == '/')) {
      while (Ch() != kEndOfText && !IsLineEnd(Ch())) NextCh();
      continue;
    }
    if (c == '/' && next == '*') {
      // Block comments nest: every inner opening needs its own closing.
      NextCh();
      NextCh();
      std::size_t depth = 1;
      while (depth > 0 && Ch() != kEndOfText) {
        if (Ch() == '/' && PeekCh() == '*') {
          NextCh();
          NextCh();
          ++depth;
        } else if (Ch() == '*' && PeekCh() == '/') {
          NextCh();
          NextCh();
          --depth;
        } else {
          NextCh();
        }
      }
      continue;
    }
    return;
  }
}

// Reads a quoted string or name from its opening quote. A doubled quote
// inside a string stands for one; a name has no such escape. A line end or
// the end of the text before the closing quote makes the symbol "not
// expected", ending before the line end.
int TKVSQLScanner::ScanString(char quote, int kind) {
  NextCh();
  for (;;) {
    const int c = Ch();
    if (c == kEndOfText || IsLineEnd(c)) return tkNoSym;
    NextCh();
    if (c == quote) {
      if (kind == tkString && Ch() == quote) {
        NextCh();
        continue;
      }
      return kind;
    }
  }
}

TCocoRToken TKVSQLScanner::Scan() {
  SkipSeparators();
  TCocoRToken t;
  t.position = Here();
  const int c = Ch();
  if (c == kEndOfText) {
    t.kind = tkEOF;
    return t;
  }
  switch (kStart.cls[static_cast<unsigned char>(c)]) {
    case ccIdent: {
      NextCh();
      while (Ch() != kEndOfText && kStart.identChar[static_cast<unsigned char>(Ch())]) NextCh();
      t.kind = SqlKeywordToken(Source().substr(t.position.pos, Pos() - t.position.pos));
      break;
    }
    case ccDigit: {
      while (Ch() >= '0' && Ch() <= '9') NextCh();
      t.kind = tkInteger;
      if (Ch() == '.' && PeekCh() >= '0' && PeekCh() <= '9') {
        NextCh();
        while (Ch() >= '0' && Ch() <= '9') NextCh();
        t.kind = tkFloat;
      }
      break;
    }
    case ccSymbol:
      t.kind = kStart.symbol[static_cast<unsigned char>(c)];
      NextCh();
      break;
    case ccLess:
      NextCh();
      t.kind = tkLess;
      if (Ch() == '=') {
        NextCh();
        t.kind = tkLessEqual;
      } else if (Ch() == '>') {
        NextCh();
        t.kind = tkNotEqual;
      }
      break;
    case ccGreater:
      NextCh();
      t.kind = tkGreater;
      if (Ch() == '=') {
        NextCh();
        t.kind = tkGreaterEqual;
      }
      break;
    case ccBar:
      NextCh();
      t.kind = tkNoSym;
      if (Ch() == '|') {
        NextCh();
        t.kind = tkConcat;
      }
      break;
    case ccMinus:
      NextCh();
      t.kind = tkMinus;
      break;
    case ccSlash:
      NextCh();
      t.kind = tkSlash;
      break;
    case ccQuote:
      t.kind = ScanString('\'', tkString);
      break;
    case ccDoubleQuote:
      t.kind = ScanString('"', tkQuotedName);
      break;
    case ccSeparator:
    case ccOther:
      NextCh();
      t.kind = tkNoSym;
      break;
  }
  t.position.len = Pos() - t.position.pos;
  return t;
}

}  // namespace tabulon
