// The script compiler: the statement list of a parsed chunk to the main
// prototype of the chunk (with a nested prototype for every proc
// expression inside it), or to the first compile error.
//
//   oap::ParseResult parsed = oap::ParseText(text, name);
//   CompileResult compiled = Compile(heap, parsed.Stmts(), name);
//   if (!compiled) report(compiled.error().Text());
//   Rooted keep(heap, ...);  // root the prototype before the next safe point
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "oa/oaa/tree.h"
#include "oa/value/oaheap.h"
#include "oa/vm/oafunc.h"

namespace oa {

// Compile error messages.
inline constexpr std::string_view kMsgTooManyConstants = "number of constants exceeds limit";
inline constexpr std::string_view kMsgTooManyLocals = "number of local variables too large";
inline constexpr std::string_view kMsgNoLoop = "no loop to break";
inline constexpr std::string_view kMsgVarArgOutside = "cannot use '...' outside a vararg proc";
// More than kMaxRegisters parameter names.
inline constexpr std::string_view kMsgTooManyParameters = "register overflow";
inline constexpr std::string_view kMsgJumpTooLong = "too long to jump.";
inline constexpr std::string_view kMsgRegisterOverflow = "register overflow(too many local variables)";
inline constexpr std::string_view kMsgTooManyUpvalues = "number of upvalues exceeds limit";
inline constexpr std::string_view kMsgTooManyProcs = "number of procs exceeds limit";
inline constexpr std::string_view kMsgTooDeep = "nesting too deep";

// Limits of one procedure.
inline constexpr int kMaxRegisters = 200;      // registers in use, locals in scope, parameters
inline constexpr int kMaxConstants = 262144;   // constant indices 0 .. 262143 (Bx)
inline constexpr int kMaxUpvalues = 255;       // what NumUpvalues holds
inline constexpr int kMaxNestedProcs = 262144; // CLOSURE's Bx
inline constexpr int kMaxJump = 131071;        // jump distance either way (sBx)
// How deep the compiler follows nested statements and expressions (about
// two steps per level of the tree at most). Every tree the parser accepts
// stays below it; deeper hand-built trees get kMsgTooDeep instead of
// running out of stack.
inline constexpr int kMaxCompileDepth = 3000;

// The error of every compile-time check.
struct CompileError {
  std::string SourceName;  // of the procedure being compiled
  std::int64_t Line = 0;
  std::string Message;

  // "line (<line>) compile error for <source> - <message>".
  std::string Text() const;
};

class CompileResult {
 public:
  explicit CompileResult(ProcProto* proto) : proto_(proto) {}
  explicit CompileResult(CompileError error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // The main prototype; null after an error.
  ProcProto* Proto() const { return proto_; }
  // The error; only valid when !ok().
  const CompileError& error() const { return *error_; }

 private:
  ProcProto* proto_ = nullptr;
  std::optional<CompileError> error_;
};

// Compiles a chunk under the source name into prototypes on `heap`. The
// main prototype takes no parameters, is vararg, has lines 0 and ends with
// RETURN 0 1. Nothing is collected while compiling; the caller roots the
// result before the heap's next safe point (what a failed compilation
// made is left to the collector). The tree is only read. A fault other
// than a compile error (memory) passes to the caller as an exception; a
// tree the parser never makes (an assignment to a call, an unknown
// operator) is an internal fault that is logged and ends the process with
// status 2.
CompileResult Compile(Heap& heap, const oaa::StmtList& stmts, std::string_view sourceName);

// Whether the prototype and every prototype nested in it hold sound code
// (see SoundCode in oaexec.h), as compiled code always does.
bool AllSound(const ProcProto& proto);

}  // namespace oa
