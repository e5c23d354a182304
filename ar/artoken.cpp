/*
 * Cuts a text into words, numbers, quoted literals, comments and operators, one token for each
 * call of Next. Next skips blanks, notes where the token starts, and picks a scanner by the first
 * character; the scanners look ahead with a local index and then move the shared position through
 * advance, which keeps the line count right. `insertSemi_` carries one fact from call to call:
 * whether the last token could end a statement. If so, a line break or the end of the text comes
 * out as an automatic ";", which is what stops the argument parser.
 */
#include "ar/artoken.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <string>

namespace ar {

namespace {

// The stated size must equal the number of words: a larger one would add empty entries.
constexpr std::array<std::string_view, 25> kReserved = {
    "break",     "case",   "chan",   "const",  "continue", "default", "defer",   "else",      "fallthrough",
    "for",       "func",   "go",     "goto",   "if",       "import",  "interface", "map",     "package",
    "range",     "return", "select", "struct", "switch",   "type",    "var",
};

// Longest first, so the first that matches is the longest match.
constexpr std::array<std::string_view, 47> kOperators = {
    "<<=", ">>=", "&^=", "...",                                                          //
    "<<",  ">>",  "&^",  "+=",  "-=", "*=", "/=", "%=", "&=", "|=", "^=", "&&", "||",    //
    "<-",  "++",  "--",  "==",  "!=", "<=", ">=", ":=",                                  //
    "+",   "-",   "*",   "/",   "%",  "&",  "|",  "^",  "<",  ">",  "=",  "!",  "(",  "[",
    "{",   ",",   ".",   ")",   "]",  "}",  ";",  ":",
};

// Plain range tests also take negative char values, as UTF-8 bytes may be, and do not depend on a
// locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unicode letters by the C library's UTF-8 character classes, which do not
// depend on the process's locale.
locale_t utf8Classes() {
  // Created once on first use and kept for the life of the process. If it cannot be created it
  // stays null, and the callers then accept ASCII letters and digits only.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool isLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_';
  // peekRune returns this value for malformed bytes, which must not become part of a word.
  if (r == 0xFFFD) return false;
  const locale_t loc = utf8Classes();
  return loc != static_cast<locale_t>(nullptr) && iswalpha_l(static_cast<wint_t>(r), loc) != 0;
}

bool isLetterOrDigit(char32_t r) {
  if (r < 0x80) return isLetter(r) || (r >= '0' && r <= '9');
  if (r == 0xFFFD) return false;
  const locale_t loc = utf8Classes();
  return loc != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(r), loc) != 0;
}

// After these the end of a line or of the text ends a statement.
bool endsStatement(const Token& t) {
  switch (t.kind) {
    case TokKind::Ident:
    case TokKind::Int:
    case TokKind::Float:
    case TokKind::Imag:
    case TokKind::Char:
    case TokKind::String: return true;
    case TokKind::Reserved:
      // Other reserved words let the text run on: after "type" a line break is skipped like a
      // blank.
      return t.text == "break" || t.text == "continue" || t.text == "fallthrough" || t.text == "return";
    case TokKind::Operator:
      // Because "--" counts here, the text "-v --" ends in an automatic ";" rather than directly
      // in the end of input.
      return t.text == ")" || t.text == "]" || t.text == "}" || t.text == "++" || t.text == "--";
    default: return false;
  }
}

}  // namespace

bool isReservedWord(std::string_view word) {
  for (std::string_view w : kReserved) {
    if (w == word) return true;
  }
  return false;
}

// The view points into this token's own text, so it must not outlive the token.
std::string_view Token::Lit() const {
  if (kind == TokKind::Operator || kind == TokKind::EndOfInput) return {};
  return text;
}

// Reserved words and operators are named by their own text, so an error can say "token: ==".
std::string Token::KindName() const {
  switch (kind) {
    case TokKind::EndOfInput: return "EOF";
    case TokKind::Ident: return "IDENT";
    case TokKind::Reserved: return text;
    case TokKind::Int: return "INT";
    case TokKind::Float: return "FLOAT";
    case TokKind::Imag: return "IMAG";
    case TokKind::Char: return "CHAR";
    case TokKind::String: return "STRING";
    case TokKind::Comment: return "COMMENT";
    case TokKind::Operator: return text;
    case TokKind::Illegal: return "ILLEGAL";
  }
  return "";
}

std::string Token::Position() const { return std::to_string(line) + ":" + std::to_string(column); }

// The caller must pass an index inside the text. Malformed input gives 0xFFFD with width 1, so a
// scan still moves on by one byte; a real U+FFFD in the text has width 3, which is how Next tells
// them apart.
std::pair<char32_t, std::size_t> Tokenizer::peekRune(std::size_t at) const {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(src_[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t r = 0;
  // Smallest code point that needs this many bytes. The check at the end uses it to refuse
  // overlong forms: C0 80 decodes to 0, which is below 0x80.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (at + len > src_.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(at + i);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each following byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233, the
    // letter é.
    r = (r << 6) | (b & 0x3F);
  }
  // Surrogates and values past the end of Unicode are refused like broken bytes.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, len};
}

void Tokenizer::advance(std::size_t n) {
  // Goes byte by byte to see line breaks inside a token, such as a back-quoted literal or a block
  // comment, and stops at the end of the text.
  for (std::size_t end = pos_ + n; pos_ < end && pos_ < src_.size(); ++pos_) {
    if (src_[pos_] == '\n') {
      ++line_;
      lineStart_ = pos_ + 1;
    }
  }
}

// From a comment start: whether the comments there, and the blanks between
// them, run to the end of the line or of the text.
bool Tokenizer::commentReachesLineEnd(std::size_t at) const {
  while (at + 1 < src_.size() && src_[at] == '/') {
    if (src_[at + 1] == '/') return true;
    if (src_[at + 1] != '*') return false;
    const std::size_t end = src_.find("*/", at + 2);
    // An unclosed block comment runs to the end of the text.
    if (end == std::string_view::npos) return true;
    if (src_.substr(at + 2, end - at - 2).find('\n') != std::string_view::npos) return true;
    at = end + 2;
    while (at < src_.size() && (src_[at] == ' ' || src_[at] == '\t' || src_[at] == '\r')) ++at;
    if (at >= src_.size() || src_[at] == '\n') return true;
  }
  return false;
}

// Expects a digit, or a "." followed by a digit, at the current position. The kind starts as Int
// and is raised on the way: "5" stays Int, "2.5e3" becomes Float and "3i" Imag.
void Tokenizer::scanNumber(Token& t) {
  const std::size_t start = pos_;
  std::size_t i = pos_;
  const auto digits = [&](bool (*ok)(char)) {
    while (i < src_.size() && ok(src_[i])) ++i;
  };
  t.kind = TokKind::Int;
  bool hex = false;
  if (src_[i] == '.') {
    t.kind = TokKind::Float;
    ++i;
    digits(isDigit);
  } else if (src_[i] == '0' && i + 1 < src_.size() && (src_[i + 1] == 'x' || src_[i + 1] == 'X')) {
    hex = true;
    i += 2;
    digits(isHex);
  } else {
    digits(isDigit);
    if (i < src_.size() && src_[i] == '.') {
      t.kind = TokKind::Float;
      ++i;
      digits(isDigit);
    }
  }
  if (!hex && i < src_.size() && (src_[i] == 'e' || src_[i] == 'E')) {
    t.kind = TokKind::Float;
    ++i;
    // A sign belongs to the number only directly after the exponent letter, so "1e-5" is one token
    // but "1-5" is three.
    if (i < src_.size() && (src_[i] == '+' || src_[i] == '-')) ++i;
    digits(isDigit);
  }
  if (i < src_.size() && src_[i] == 'i') {
    t.kind = TokKind::Imag;
    ++i;
  }
  t.text = std::string(src_.substr(start, i - start));
  advance(i - start);
}

// A quoted literal from its opening quote to the closing one; a backslash
// takes the next byte along. Single and double quotes stop at the end of
// the line (which stays outside), back-quotes run across lines.
void Tokenizer::scanQuoted(Token& t, char quote) {
  const std::size_t start = pos_;
  std::size_t i = pos_ + 1;
  while (i < src_.size()) {
    const char c = src_[i];
    // Without a closing quote the literal takes the rest of its line, or of the text for
    // back-quotes, and keeps its kind.
    if (c == quote) {
      ++i;
      break;
    }
    if (quote != '`') {
      if (c == '\n') break;
      // Steps over the backslash so that the increment below passes the escaped byte, and an
      // escaped quote does not close the literal. A line break is not skipped, so it still ends
      // the literal.
      if (c == '\\' && i + 1 < src_.size() && src_[i + 1] != '\n') ++i;
    }
    ++i;
  }
  t.kind = quote == '\'' ? TokKind::Char : TokKind::String;
  t.text = std::string(src_.substr(start, i - start));
  advance(i - start);
}

Token Tokenizer::Next() {
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    // A line break is a blank only while no ";" is pending: "-\nn" reads on to n, but after "-n"
    // the break must stay for the check below.
    if (c == ' ' || c == '\t' || c == '\r' || (c == '\n' && !insertSemi_)) {
      advance(1);
      continue;
    }
    break;
  }
  Token t;
  t.line = line_;
  // Counted in bytes from 1, so a two-byte letter moves the column by two.
  t.column = static_cast<int>(pos_ - lineStart_) + 1;
  const auto semicolon = [&] {
    t.kind = TokKind::Operator;
    t.text = ";";
    t.automatic = true;
    // Cleared so that the next call goes on: the text "a" gives a, then ";", then the end of
    // input.
    insertSemi_ = false;
    return t;
  };
  if (pos_ >= src_.size()) {
    if (insertSemi_) return semicolon();
    // The untouched token stands for the end of input; further calls return it again.
    return t;
  }
  const char c = src_[pos_];
  // Reached only with a ";" pending, since the loop above skips other line breaks.
  if (c == '\n') {
    advance(1);
    return semicolon();
  }
  // The ";" comes before the comment, which stays unread until the next call. So "a // note" ends
  // the parse after a, and the parser does not see the comment.
  if (insertSemi_ && c == '/' && commentReachesLineEnd(pos_)) return semicolon();

  const auto [rune, width] = peekRune(pos_);
  // Tested before digits, and digits may follow the first letter, so "a5" is one word.
  if (isLetter(rune)) {
    std::size_t i = pos_ + width;
    while (i < src_.size()) {
      const auto [r, w] = peekRune(i);
      if (!isLetterOrDigit(r)) break;
      i += w;
    }
    t.text = std::string(src_.substr(pos_, i - pos_));
    t.kind = isReservedWord(t.text) ? TokKind::Reserved : TokKind::Ident;
    advance(i - pos_);
  } else if (isDigit(c) || (c == '.' && pos_ + 1 < src_.size() && isDigit(src_[pos_ + 1]))) {
    scanNumber(t);
  } else if (c == '"' || c == '\'' || c == '`') {
    scanQuoted(t, c);
  } else if (c == '/' && pos_ + 1 < src_.size() && (src_[pos_ + 1] == '/' || src_[pos_ + 1] == '*')) {
    std::size_t end = 0;
    if (src_[pos_ + 1] == '/') {
      // The line break stays outside the comment.
      end = src_.find('\n', pos_);
      if (end == std::string_view::npos) end = src_.size();
    } else {
      end = src_.find("*/", pos_ + 2);
      end = end == std::string_view::npos ? src_.size() : end + 2;
    }
    t.kind = TokKind::Comment;
    t.text = std::string(src_.substr(pos_, end - pos_));
    advance(end - pos_);
    // A comment changes nothing about the ";" rule: none was pending, or
    // one was given in its place above.
    insertSemi_ = false;
    return t;
  } else {
    // The table must not hold an empty entry: it would match anywhere and use up no text, so Next
    // would stop advancing.
    for (std::string_view op : kOperators) {
      if (src_.substr(pos_, op.size()) == op) {
        t.kind = TokKind::Operator;
        t.text = std::string(op);
        advance(op.size());
        break;
      }
    }
    if (t.kind != TokKind::Operator) {
      // An illegal character keeps the ";" rule of the token before it.
      t.kind = TokKind::Illegal;
      // A broken byte is given as the UTF-8 form of U+FFFD, so the token's text is valid UTF-8.
      if (rune == 0xFFFD && width == 1) {
        t.text = "\xEF\xBF\xBD";
      } else {
        t.text = std::string(src_.substr(pos_, width));
      }
      advance(width);
      return t;
    }
  }
  insertSemi_ = endsStatement(t);
  return t;
}

}  // namespace ar
