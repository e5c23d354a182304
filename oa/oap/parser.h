// The parser: a whole script to its statement list, or to the first
// lexical or syntax error. There is no error recovery.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "oa/oaa/tree.h"
#include "oa/oap/reader.h"
#include "oa/oap/scanner.h"

namespace oa::oap {

// Syntax error messages (the lexical ones are in scanner.h).
inline constexpr std::string_view kMsgSyntax = "syntax error";
// An expression used as a statement that is not a call.
inline constexpr std::string_view kMsgParse = "parse error";
// A call's "(" that begins a new line.
inline constexpr std::string_view kMsgAmbiguous = "ambiguous syntax (proc call x new statement)";

// How deep constructs may nest: no node of a parsed tree lies more than
// this many levels below its statement list (a parenthesised expression
// counting as a level), so walkers that recurse once per level stay within
// the stack. Deeper input fails with kMsgTooDeep.
inline constexpr int kMaxNesting = 1000;
inline constexpr std::string_view kMsgTooDeep = "nesting too deep (more than 1000 levels)";

class ParseResult {
 public:
  explicit ParseResult(oaa::StmtList stmts) : stmts_(std::move(stmts)) {}
  explicit ParseResult(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // The statement list (empty after an error); the caller may take it.
  oaa::StmtList& Stmts() { return stmts_; }
  // The error; only valid when !ok().
  const Error& error() const { return *error_; }

 private:
  oaa::StmtList stmts_;
  std::optional<Error> error_;
};

// The buffer Parse reads a source through.
inline constexpr std::size_t kReadBufferSize = 4096;

// Parses the script read from `reader` under the chunk name `name`, through
// a buffer of kReadBufferSize bytes. An empty script gives an empty list.
// An error found after the end of input was read has Pos.Line -1, which
// tells a caller that the script ended in the middle of a construct. Safe
// to call from several threads at once.
ParseResult Parse(Reader& reader, std::string_view name);
// As above, reading a buffered reader as it is (one a caller already reads
// from, such as an interactive prompt).
ParseResult Parse(core::BufReader& reader, std::string_view name);

// Parse of a text.
ParseResult ParseText(std::string_view text, std::string_view name);

}  // namespace oa::oap
