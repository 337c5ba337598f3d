// Renders statement trees as SQL text. Tokens are separated by one blank
// except after "(" and ".", before ")", "," and ".", and after a unary
// minus; binary operators always stand between blanks, so no two characters
// meet that would start a comment ("--", "//", "/*") or merge two symbols.
#pragma once

#include <string>
#include <string_view>

namespace tabulon {

class TkvSqlNode;

class TkvSqlWriter {
 public:
  // A keyword or operator word, written as given.
  void Keyword(std::string_view word);
  // A symbol such as "=", "+" or "*" that stands between blanks.
  void Operator(std::string_view symbol);
  // A name: bare when it reads back as the same identifier, else in double
  // quotes (every name that spells a keyword is quoted).
  void Name(std::string_view name);
  // A string literal in single quotes, inner single quotes doubled.
  void String(std::string_view value);
  // Digits of a number.
  void Number(std::string_view digits);
  // "(" after a blank, or glued to the previous token for a function call.
  void Open(bool glued = false);
  void Close();
  void Comma();
  void Dot();
  // The unary minus, glued to the factor that follows.
  void UnaryMinus();
  // A node; null writes nothing.
  void Node(const TkvSqlNode* node);

  const std::string& Text() const { return text_; }

  // Whether a name can be written without quotes.
  static bool IsBareName(std::string_view name);

 private:
  void Token(std::string_view text, bool spaceBefore);

  std::string text_;
  bool glueNext_ = true;
};

}  // namespace tabulon
