// The tokenizer under the argument parser: a C-family source syntax of
// identifiers, 25 reserved words, numbers, quoted literals, comments and
// operators, with automatic ";" tokens at the end of a line or of the text
// after a token that can end a statement.
//
//   ar::Tokenizer tz("-name 'x y' 5");
//   for (ar::Token t = tz.Next(); t.kind != ar::TokKind::EndOfInput; t = tz.Next()) ...
//
// The tokenizer never fails: malformed numbers and literals come out as the
// characters they span, and a character no rule takes is an Illegal token.
// Bytes that are not UTF-8 count as U+FFFD, one byte each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ar {

enum class TokKind {
  EndOfInput,
  Ident,
  Reserved,  // an identifier that is one of the reserved words
  Int,
  Float,
  Imag,
  Char,      // a character literal, quotes included
  String,    // a string literal, quotes (double or back-quotes) included
  Comment,
  Operator,  // text holds the operator; an automatic ";" is one too
  Illegal,   // text holds the character (U+FFFD for a byte that is not UTF-8)
};

struct Token {
  TokKind kind = TokKind::EndOfInput;
  std::string text;
  int line = 1;       // 1-based
  int column = 1;     // 1-based byte column within the line
  bool automatic = false;  // an inserted ";"

  // The literal text: the token's characters, but empty for operators and
  // the end of input.
  std::string_view Lit() const;
  // The kind's name as error texts show it: "IMAG", "COMMENT", an
  // operator's characters, "IDENT", "INT", ...
  std::string KindName() const;
  // "line:column".
  std::string Position() const;
};

// True for the 25 reserved words.
bool isReservedWord(std::string_view word);

class Tokenizer {
 public:
  // The text must outlive the tokenizer.
  explicit Tokenizer(std::string_view text) : src_(text) {}

  Token Next();

 private:
  // The rune at pos_ and its length in bytes (an invalid byte: U+FFFD, 1).
  std::pair<char32_t, std::size_t> peekRune(std::size_t at) const;
  void advance(std::size_t n);  // moves over n bytes, counting lines
  bool commentReachesLineEnd(std::size_t at) const;
  void scanNumber(Token& t);
  void scanQuoted(Token& t, char quote);

  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t lineStart_ = 0;
  int line_ = 1;
  bool insertSemi_ = false;
};

}  // namespace ar
