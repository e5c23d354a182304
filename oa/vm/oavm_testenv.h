// Test support for the machine: a small assembler that writes prototypes
// through the code store, and helpers that run them and show the results.
//
// Assembler text, one item per line (";" starts a comment):
//   MNEMONIC a b c   an instruction; missing operands are 0. An operand is
//                    an integer, a constant (#3.5 or "text") or a label
//                    (@name). In an ABC instruction a constant is an RK
//                    operand (its index with bit value 256); in LOADK,
//                    GETGLOBAL and SETGLOBAL it is the Bx index. A label
//                    gives the jump distance to it. JMP and NOP with one
//                    operand take it as sBx.
//   name:            a label for the next instruction
//   .word n          a raw code word (SETLIST's count)
//   .params n  .vararg bits  .regs n  .lines first last  .line n
//   .upvals a b ...  the captured variables' names
//   .local name start end    a debug local
//   .call name       names the call at the next instruction
//   .proto ... .end  a nested prototype (CLOSURE's Bx counts them in order)
// A prototype without .regs gets 16 registers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "oa/vm/oaexec.h"
#include "oa/vm/oastate.h"

namespace oa::testenv {

// The prototype of the text, named `source`. A malformed text fails the
// test that asked for it and gives a prototype that only returns.
ProcProto* Assemble(Heap& heap, std::string_view text, std::string_view source = "t.oa");

// A script proc of the prototype in the state's environment.
LValue ScriptProc(LState& L, ProcProto* proto);

// Calls f with the arguments under a protected call for all results:
// the results' texts joined by ", " (nil as "nil"), or "error: " and the
// error's value text. The stack is left as it was.
std::string RunProc(LState& L, const LValue& f, const std::vector<LValue>& args = {});
// Assembles the text and runs it.
std::string RunAsm(LState& L, std::string_view text, const std::vector<LValue>& args = {});

// Resumes the coroutine co from L (the first resume starts body with the
// arguments; a later one hands them to the pending yield) and gives the
// status and the carried values as RunProc does: "true, 1, 2" or "false,
// \"message\"".
std::string Resume(LState& L, LState& co, const LValue& body, const std::vector<LValue>& args = {});

// Host procs for tests, registered as globals by InstallTestProcs:
//   echo(...)      returns its arguments
//   three()        returns 1, 2, 3
//   yield()        returns -1 (a yield)
//   fault()        indexes past the end of a host array
//   raise(v)       raises v at level 1
//   setmt(v, mt)   sets v's metalist
//   collect()      runs a full collection
//   call(f, ...)   calls f from the host side, returning all results
//   mklist()       returns a new list holding the str "kept" at key 1
//   pcall(f, ...)  calls f under a protected call: true and its results, or
//                  false and the error value
void InstallTestProcs(LState& L);

// The argument n (from 1) of the running host proc.
LValue Arg(LState& L, int n);
// The number of arguments of the running host proc.
std::int64_t ArgCount(LState& L);

// A str value.
LValue S(LState& L, std::string_view text);
inline LValue N(double n) { return LValue::Number(n); }

}  // namespace oa::testenv
