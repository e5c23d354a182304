/*
 * Turns the bytes of a buffered reader into tokens, one for each call of Scan. Bytes are consumed
 * through Next, which folds line breaks and moves Pos, while Peek gives the single byte of
 * lookahead used to choose between forms such as "<" and "<=". Scan skips white space, stamps the
 * token with the position of its first byte and branches on that byte; the number and string
 * helpers then append to the token's text. A comment sends Scan round its loop again. A failure of
 * the reader is tested once, after that loop, and outranks both a token and a lexical error.
 */
#include "oa/oap/scanner.h"

#include <array>
#include <utility>

namespace oa::oap {
namespace {

constexpr std::string_view kNamedKinds[] = {
    "TAnd",   "TBreak", "TDo",     "TElse",   "TElseIf", "TEnd",  "TFalse",  "TFor",
    "TProc",  "TIf",    "TIn",     "TLocal",  "TNil",    "TNot",  "TOr",     "TReturn",
    "TRepeat", "TThen", "TTrue",   "TUntil",  "TWhile",  "TEqeq", "TNeq",    "TLte",
    "TGte",   "T2Comma", "T3Comma", "TIdent", "TNumber", "TString",
};
// This catches a missing or extra name but not a swapped pair: the table must follow the order of
// TokenKind, because KindName indexes it by distance from TAnd.
static_assert(std::size(kNamedKinds) == kLastNamedKind - kFirstNamedKind + 1);

// Every byte as a one-character text, so a one-character kind's name needs
// no storage of its own.
constexpr std::array<char, 256> kBytes = [] {
  std::array<char, 256> a{};
  for (int i = 0; i < 256; ++i) a[i] = static_cast<char>(i);
  return a;
}();

struct Reserved {
  std::string_view word;
  TokenKind kind;
};
// "func" and "proc" are one token; "dcl" declares locals.
constexpr Reserved kReserved[] = {
    {"and", TAnd},     {"break", TBreak}, {"do", TDo},         {"else", TElse},     {"elseif", TElseIf},
    {"end", TEnd},     {"false", TFalse}, {"for", TFor},       {"func", TProc},     {"proc", TProc},
    {"if", TIf},       {"in", TIn},       {"dcl", TLocal},     {"nil", TNil},       {"not", TNot},
    {"or", TOr},       {"return", TReturn}, {"repeat", TRepeat}, {"then", TThen},   {"true", TTrue},
    {"until", TUntil}, {"while", TWhile},
};

// The match is exact and case-sensitive, so "end" is TEnd while "End" and "local" are plain
// identifiers.
std::int64_t WordKind(std::string_view word) {
  for (const Reserved& r : kReserved) {
    if (r.word == word) return r.kind;
  }
  return TIdent;
}

// These tests take an int so that the -1 of Peek at the end of input simply fails them. They
// compare ASCII ranges and ignore the locale, so bytes from 128 up are never letters.
bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The view points into static tables and stays valid. Kind 258 gives entry 1, "TBreak"; kind 43
// gives "+"; -1 and 256 fall outside both ranges and give an empty name.
std::string_view KindName(std::int64_t kind) {
  if (kind >= kFirstNamedKind && kind <= kLastNamedKind) return kNamedKinds[kind - kFirstNamedKind];
  if (kind >= 0 && kind < 256) return std::string_view(&kBytes[kind], 1);
  return {};
}

// Type and Name are set together so they cannot disagree; assign lets a reused token keep its name
// buffer.
void SetKind(Token& tok, std::int64_t kind) {
  tok.Type = kind;
  tok.Name.assign(KindName(kind));
}

// A one-character token whose text is the character.
void SetChar(Token& tok, int ch) {
  SetKind(tok, ch);
  tok.Str.assign(1, static_cast<char>(ch));
}

}  // namespace

std::string TokenName(std::int64_t kind) { return std::string(KindName(kind)); }

std::string Error::Text() const {
  if (Pos.Line == -1) return Pos.Source + " End input - " + Message + "\n";
  return Pos.Source + " (" + std::to_string(Pos.Line) + "," + std::to_string(Pos.Column) + ") '" + Token + "'? - " +
         Message + "\n";
}

Scanner::Scanner(core::BufReader& reader, std::string source) : reader_(reader) {
  Pos.Source = std::move(source);
  Pos.Line = 1;
  Pos.Column = 0;
}

int Scanner::Next() {
  int ch = reader_.ReadByte();
  if (ch == '\n' || ch == '\r') {
    Newline(ch);
    // A lone CR is also returned as LF, so callers need to test for one line break byte only.
    return '\n';
  }
  if (ch < 0) {
    // After a read failure the position stays where the failure struck.
    if (!reader_.Failure()) {
      // Line -1 is the mark by which Error::Text chooses its "End input" form, so an error raised
      // after the end has been read carries no line or column.
      Pos.Line = -1;
      Pos.Column = 0;
    }
    return -1;
  }
  ++Pos.Column;
  return ch;
}

int Scanner::Peek() { return reader_.PeekByte(); }

void Scanner::Newline(int ch) {
  ++Pos.Line;
  Pos.Column = 0;
  int other = ch == '\n' ? '\r' : '\n';
  // The second byte of a pair is taken straight from the reader, so it adds nothing to the column.
  // CR LF counts as one break, LF LF as two, and LF CR LF as two: a pair and a single.
  if (reader_.PeekByte() == other) reader_.ReadByte();
}

Error Scanner::NewError(std::string_view token, std::string_view message) const {
  return Error{Pos, std::string(message), std::string(token)};
}

Error Scanner::TokenError(const Token& token, std::string_view message) {
  return Error{token.Pos, std::string(message), token.Str};
}

std::optional<Error> Scanner::Scan(Token& tok, bool& pnewline) {
  std::optional<Error> err;
  for (;;) {
    bool newline = false;
    int ch = Peek();
    while (ch == ' ' || ch == '\t') {
      Next();
      ch = Peek();
    }
    // Once a break is seen, blanks and further breaks are skipped together, so the flag survives
    // any white space that follows, as in "f \n\t(".
    if (ch == '\n' || ch == '\r') {
      newline = true;
      while (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
        Next();
        ch = Peek();
      }
    }
    // The position is copied after the first byte is consumed, which makes columns start at 1, and
    // before the rest is read, so a long token keeps the place where it began.
    ch = Next();
    tok.Pos.Source = Pos.Source;
    tok.Pos.Line = Pos.Line;
    tok.Pos.Column = Pos.Column;
    tok.Str.clear();
    if (ch == '(') pnewline = newline;

    if (IsLetter(ch)) {
      tok.Str += static_cast<char>(ch);
      while (IsLetter(Peek()) || IsDigit(Peek())) tok.Str += static_cast<char>(Next());
      SetKind(tok, WordKind(tok.Str));
      break;
    }
    if (IsDigit(ch)) {
      SetKind(tok, TNumber);
      err = ScanNumber(ch, tok.Str);
      break;
    }
    bool comment = false;
    switch (ch) {
      case -1:
        SetKind(tok, kEndOfInput);
        break;
      case '.':
        if (IsDigit(Peek())) {
          SetKind(tok, TNumber);
          err = ScanNumber(ch, tok.Str);
        } else if (Peek() == '.') {
          Next();
          if (Peek() == '.') {
            Next();
            SetKind(tok, T3Comma);
            tok.Str = "...";
          } else {
            SetKind(tok, T2Comma);
            tok.Str = "..";
          }
        } else {
          // The lone dot gets no text: Str stays empty and only the kind identifies it.
          SetKind(tok, '.');
        }
        break;
      case '"':
      case '\'':
        SetKind(tok, TString);
        err = ScanString(ch, tok.Str);
        break;
      case '`':
        SetKind(tok, TString);
        err = ScanRawString(tok.Str);
        break;
      case '|':
        // "||" concatenates; a lone "|" is the field dot.
        if (Peek() == '|') {
          Next();
          // Kind and text are the same as for "..", so the two spellings cannot be told apart
          // afterwards.
          SetKind(tok, T2Comma);
          tok.Str = "..";
        } else {
          SetKind(tok, '.');
        }
        break;
      case '=':
      case '<':
      case '>':
        if (Peek() == '=') {
          Next();
          SetKind(tok, ch == '=' ? TEqeq : ch == '<' ? TLte : TGte);
          tok.Str.assign(1, static_cast<char>(ch)).append(1, '=');
        } else {
          SetChar(tok, ch);
        }
        break;
      case '!':
        if (Peek() == '=') {
          Next();
          SetKind(tok, TNeq);
          tok.Str = "!=";
        } else {
          // Neither kind nor text is set on this path; the caller has to look at the returned
          // error before the token.
          err = NewError("!", kMsgBang);
        }
        break;
      case '/':
        if (Peek() == '/') {
          Next();
          // The line break is consumed along with the comment, so a "(" on the next line is
          // scanned with the flag false.
          SkipLineComment();
          comment = true;
        } else if (Peek() == '*') {
          Next();
          SkipBlockComment();
          comment = true;
        } else {
          SetChar(tok, ch);
        }
        break;
      case '#':
        if (Peek() == '!') {
          Next();
          SkipLineComment();
          comment = true;
        } else {
          SetChar(tok, ch);
        }
        break;
      case '%': case '(': case ')': case '*': case '+': case ',': case '-':
      case ':': case ';': case '[': case ']': case '^': case '{': case '}':
        SetChar(tok, ch);
        break;
      default:
        // The end of input has its own case above, so ch is a byte value here and a valid index
        // into kBytes.
        err = NewError(std::string_view(&kBytes[static_cast<unsigned char>(ch)], 1), kMsgSymbol);
        break;
    }
    if (!comment) break;
    // After a comment the scan starts over, with the newline flag cleared.
  }
  // A string cut off by a failed read would otherwise be reported as a truncated string, and a
  // cut-off comment as a normal end.
  if (reader_.Failure()) return NewError("", reader_.Failure().text());
  return err;
}

// The first character, a digit or a dot, has already been consumed and is passed in. The number is
// kept as text and not converted.
std::optional<Error> Scanner::ScanNumber(int ch, std::string& buf) {
  if (ch == '0') {
    int c = Peek();
    if (c == 'x' || c == 'X') {
      buf += '0';
      buf += static_cast<char>(Next());
      bool digits = false;
      while (IsHexDigit(Peek())) {
        buf += static_cast<char>(Next());
        digits = true;
      }
      if (!digits) return NewError(buf, kMsgHex);
      return std::nullopt;
    }
    // A leading zero directly before another digit is dropped, once.
    if (IsDigit(c)) ch = Next();
  }
  buf += static_cast<char>(ch);
  while (IsDigit(Peek())) buf += static_cast<char>(Next());
  if (Peek() == '.') {
    buf += static_cast<char>(Next());
    while (IsDigit(Peek())) buf += static_cast<char>(Next());
  }
  int c = Peek();
  if (c == 'e' || c == 'E') {
    buf += static_cast<char>(Next());
    c = Peek();
    if (c == '+' || c == '-') buf += static_cast<char>(Next());
    // The character after the mark is taken whatever it is.
    c = Next();
    // The check keeps the -1 of the end of input from being stored as a byte, so "1e" at the very
    // end stays "1e".
    if (c >= 0) buf += static_cast<char>(c);
    while (IsDigit(Peek())) buf += static_cast<char>(Next());
  }
  return std::nullopt;
}

// The opening quote is already consumed, and the closing one ends the loop without being stored.
// On failure the text gathered so far becomes the error's offending text.
std::optional<Error> Scanner::ScanString(int quote, std::string& buf) {
  for (;;) {
    int ch = Next();
    if (ch == quote) return std::nullopt;
    // Next has already counted the break, so the error stands at column 0 of the following line.
    if (ch == '\n' || ch < 0) return NewError(buf, kMsgTruncated);
    if (ch != '\\') {
      buf += static_cast<char>(ch);
      continue;
    }
    ch = Next();
    switch (ch) {
      case 'a': buf += '\a'; break;
      case 'b': buf += '\b'; break;
      case 'f': buf += '\f'; break;
      case 'n': buf += '\n'; break;
      case 'r': buf += '\r'; break;
      case 't': buf += '\t'; break;
      case 'v': buf += '\v'; break;
      // An escaped line break is stored as one LF even when the input had CR LF, since Next folds
      // the pair.
      case '\\': case '"': case '\'': case '\n':
        buf += static_cast<char>(ch);
        break;
      default: {
        if (IsDigit(ch)) {
          // Up to three decimal digits, the byte value modulo 256.
          int value = ch - '0';
          for (int i = 0; i < 2 && IsDigit(Peek()); ++i) value = value * 10 + (Next() - '0');
          // "\0653" takes 065, which is 65 or "A", and leaves "3" as ordinary text; "\999" gives
          // 999 - 3 * 256 = 231.
          buf += static_cast<char>(value % 256);
          break;
        }
        std::string token = buf;
        token += '\\';
        // At the end of input nothing follows the backslash, so the offending text ends with it.
        if (ch >= 0) token += static_cast<char>(ch);
        return NewError(token, kMsgEscape);
      }
    }
  }
}

// A backslash is an ordinary character here, so a raw string cannot contain a back quote. Line
// breaks are allowed and arrive as LF.
std::optional<Error> Scanner::ScanRawString(std::string& buf) {
  for (;;) {
    int ch = Next();
    if (ch == '`') return std::nullopt;
    if (ch < 0) return NewError(buf, kMsgRawTruncated);
    buf += static_cast<char>(ch);
  }
}

void Scanner::SkipLineComment() {
  for (;;) {
    int ch = Next();
    if (ch == '\n' || ch < 0) return;
  }
}

void Scanner::SkipBlockComment() {
  for (;;) {
    int ch = Next();
    if (ch < 0) return;
    if (ch == '*' && Peek() == '/') {
      Next();
      return;
    }
  }
}

}  // namespace oa::oap
