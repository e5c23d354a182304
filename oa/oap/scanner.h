// The scanner: cuts script text into tokens. It reads bytes (no multi-byte
// encoding), counts lines and columns, skips white space and comments, and
// reports the first lexical error as an Error record, whose text form the
// parser's errors share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oa/oaa/token.h"
#include "oa/oap/reader.h"

namespace oa::oap {

using oaa::Position;
using oaa::Token;

// Named token kinds; a one-character token's kind is its character code.
enum TokenKind : std::int64_t {
  TAnd = 257,
  TBreak,
  TDo,
  TElse,
  TElseIf,
  TEnd,
  TFalse,
  TFor,
  TProc,
  TIf,
  TIn,
  TLocal,
  TNil,
  TNot,
  TOr,
  TReturn,
  TRepeat,
  TThen,
  TTrue,
  TUntil,
  TWhile,
  TEqeq,
  TNeq,
  TLte,
  TGte,
  T2Comma,
  T3Comma,
  TIdent,
  TNumber,
  TString,
};
constexpr std::int64_t kFirstNamedKind = TAnd;
constexpr std::int64_t kLastNamedKind = TString;
// The kind of the end-of-input token.
constexpr std::int64_t kEndOfInput = -1;

// The name of a named kind ("TIdent"), the character itself for a
// one-character kind, "" for the end of input.
std::string TokenName(std::int64_t kind);

// A lexical or syntax error.
struct Error {
  Position Pos;         // where it was detected
  std::string Message;  // what is wrong
  std::string Token;    // the offending text

  // "<source> End input - <message>\n" when Pos.Line is -1 (the end of
  // input had been read), else "<source> (<line>,<column>) '<token>'? -
  // <message>\n".
  std::string Text() const;
};

// Lexical error messages.
inline constexpr std::string_view kMsgBang = "'!' is not valid here";
inline constexpr std::string_view kMsgSymbol = "Symbol is not valid";
inline constexpr std::string_view kMsgHex = "illegal hexadecimal number";
inline constexpr std::string_view kMsgEscape = "Escape sequence not correct";
inline constexpr std::string_view kMsgTruncated = "truncated string";
inline constexpr std::string_view kMsgRawTruncated = "multi-line string truncted";

class Scanner {
 public:
  // Reads from `reader` (which must outlive the scanner) under the chunk
  // name `source`, starting at line 1, column 0.
  Scanner(core::BufReader& reader, std::string source);

  // The current position.
  Position Pos;

  // The next token into `tok`, reusing its buffers; the end of input is the
  // token of kind -1 with empty text. At a "(" token, `pnewline` becomes
  // true when a line break stood in the white space directly before it,
  // false otherwise; other tokens leave it alone. A lexical error, or a
  // failure of the reader, ends the scan and is returned instead.
  std::optional<Error> Scan(Token& tok, bool& pnewline);

  // The next byte, every line break form (LF, CR, CR LF, LF CR) as the one
  // byte 10, or -1 at the end of input; keeps Pos.
  int Next();
  // The next raw byte or -1, without consuming it or moving Pos.
  int Peek();
  // Counts one line break that began with byte ch (the other byte of a
  // CR LF or LF CR pair is consumed with it).
  void Newline(int ch);

  // An error at the current position.
  Error NewError(std::string_view token, std::string_view message) const;
  // An error at the token's position whose offending text is its Str.
  static Error TokenError(const Token& token, std::string_view message);

 private:
  std::optional<Error> ScanNumber(int first, std::string& buf);
  std::optional<Error> ScanString(int quote, std::string& buf);
  std::optional<Error> ScanRawString(std::string& buf);
  void SkipLineComment();
  void SkipBlockComment();

  core::BufReader& reader_;
};

}  // namespace oa::oap
