// The scanner of the SQL statement language: token numbers, keywords and the
// reading of symbols from a statement text.
#pragma once

#include <string>
#include <string_view>

#include "sql/cocor_scanner.h"

namespace tabulon {

// Token numbers. Each is also the number of the syntax error that says the
// token was expected.
enum TKVSQLToken : int {
  tkEOF = 0,
  tkIdent = 1,
  tkInteger = 2,
  tkFloat = 3,
  tkString = 4,
  tkQuotedName = 5,
  tkNOINDEX = 6,
  tkNOREDUCE = 7,
  tkSemicolon = 8,
  tkSELECT = 9,
  tkALL = 10,
  tkDISTINCT = 11,
  tkFROM = 12,
  tkWHERE = 13,
  tkGROUP = 14,
  tkBY = 15,
  tkHAVING = 16,
  tkORDER = 17,
  tkINSERT = 18,
  tkINTO = 19,
  tkDEFAULT = 20,
  tkVALUES = 21,
  tkLParen = 22,
  tkRParen = 23,
  tkCROSS = 24,
  tkJOIN = 25,
  tkNATURAL = 26,
  tkINNER = 27,
  tkLEFT = 28,
  tkOUTER = 29,
  tkRIGHT = 30,
  tkFULL = 31,
  tkUNION = 32,
  tkON = 33,
  tkUSING = 34,
  tkComma = 35,
  tkTABLE = 36,
  tkNULL = 37,
  tkDELETE = 38,
  tkUPDATE = 39,
  tkSET = 40,
  tkEqual = 41,
  tkASC = 42,
  tkDESC = 43,
  tkDot = 44,
  tkStar = 45,
  tkAS = 46,
  tkCOUNT = 47,
  tkMIN = 48,
  tkMAX = 49,
  tkSUM = 50,
  tkAVG = 51,
  tkOR = 52,
  tkAND = 53,
  tkNOT = 54,
  tkLessEqual = 55,
  tkLess = 56,
  tkGreater = 57,
  tkGreaterEqual = 58,
  tkNotEqual = 59,
  tkANY = 60,
  tkSOME = 61,
  tkEXISTS = 62,
  tkUNIQUE = 63,
  tkIS = 64,
  tkTRUE = 65,
  tkFALSE = 66,
  tkUNKNOWN = 67,
  tkBETWEEN = 68,
  tkLIKE = 69,
  tkESCAPE = 70,
  tkIGNORE = 71,
  tkCASE = 72,
  tkIN = 73,
  tkMATCH = 74,
  tkPARTIAL = 75,
  tkPlus = 76,
  tkMinus = 77,
  tkConcat = 78,
  tkSlash = 79,
  tkCHARACTER_LENGTH = 80,
  tkCHAR_LENGTH = 81,
  tkCOALESCE = 82,
  tkCURRENT_DATE = 83,
  tkCURRENT_TIME = 84,
  tkCURRENT_TIMESTAMP = 85,
  tkCURRENT_USER = 86,
  tkUSER = 87,
  tkLOWER = 88,
  tkUPPER = 89,
  tkPOSITION = 90,
  tkSESSION_USER = 91,
  tkSUBSTRING = 92,
  tkFOR = 93,
  tkSYSTEM_USER = 94,
  tkTRIM = 95,
  tkLEADING = 96,
  tkTRAILING = 97,
  tkBOTH = 98,
  tkEXTRACT = 99,
  tkYEAR = 100,
  tkMONTH = 101,
  tkDAY = 102,
  tkHOUR = 103,
  tkMINUTE = 104,
  tkSECOND = 105,
  tkNULLIF = 106,
  tkABS = 107,
  tkCEILING = 108,
  tkFLOOR = 109,
  tkEXP = 110,
  tkLOG = 111,
  tkPOWER = 112,
  tkRAND = 113,
  tkROUND = 114,
  tkELSE = 115,
  tkEND = 116,
  tkWHEN = 117,
  tkTHEN = 118,
  tkQuestion = 119,
  tkDATE = 120,
  tkTIME = 121,
  tkTIMESTAMP = 122,
  tkINTERVAL = 123,
  tkTO = 124,
  tkNoSym = 125,
};

inline constexpr int kSqlTokenCount = 126;

// The name of a token as the error texts show it: EOF, ident, integer_,
// float, SQLString and SQLNameString for 0 to 5, the symbol or keyword in
// double quotes for the others ("\"FROM\""), "???" outside 0..125.
std::string_view SqlTokenDisplayName(int token);

// The keyword token for a word compared without regard to ASCII letter case,
// or tkIdent when the word is no keyword.
int SqlKeywordToken(std::string_view word);

// True for the 97 reserved words: every keyword except IGNORE, INTO,
// NATURAL, ON and UNION. Compared without regard to ASCII letter case.
bool IsSqlReservedWord(std::string_view word);

// Whether a character may start an identifier, and may follow in one.
bool IsSqlIdentStart(unsigned char c);
bool IsSqlIdentChar(unsigned char c);

class TKVSQLScanner : public TCocoRScanner {
 public:
  TKVSQLScanner() = default;
  TCocoRToken Scan() override;

 private:
  // Steps over blanks, control characters and comments.
  void SkipSeparators();
  int ScanString(char quote, int kind);
};

}  // namespace tabulon
