// The instruction loop, its dispatch table and the switching of a
// coroutine back to its resumer.
//
// Every call from the host side runs a loop of its own, given the frame
// whose return ends it, so loops nest; raised errors unwind them (they
// catch nothing but the errors of the coroutines they run). A resume from
// script code runs the coroutine in the resumer's loop, which switches
// between the two without nesting.
#pragma once

#include <array>
#include <cstdint>
#include <exception>

#include "oa/code/opcode.h"
#include "oa/vm/oastate.h"

namespace oa {

// A handler: 0 continues with the next instruction, 1 leaves the loop.
using instFunc = int (*)(LState& L, Instruction inst, callFrame* baseframe);

// The handlers by opcode; the numbers 42 to 63, which no instruction uses,
// raise an internal error.
extern const std::array<instFunc, 64> jumpOAList;

// Whether the instruction loop's fast paths may run the prototype's code
// without their own checks (the code the compiler makes always is; any
// other runs through the handlers, which check every operand): running on
// never leaves the code, every jump and skip lands on an instruction,
// every constant operand is in range (a str where a name is read), every
// upvalue read is one the prototype has, and every register written is
// below NumUsedRegisters, which covers the fixed parameters.
bool SoundCode(const ProcProto& p);

// Runs instructions of the state's top frame on until the base frame
// returns (none: until the frame stack empties or a host frame is on top).
void mainLoop(LState& L, callFrame* baseframe);
// Runs the host proc of the current frame and places its results; true
// when the state switched to its resumer and every loop must be left.
bool callGProc(LState& L, bool tailcall);
// The second half of callGProc: the proc of the current frame returned rc.
bool gprocResults(LState& L, std::int64_t rc);

// Hands control and the n top values of the coroutine's current frame back
// to its resumer, pushing the status first unless the coroutine is wrapped,
// and pops the frame; `end` marks the coroutine dead. Without a resumer it
// raises "can not yield from outside of a coroutine".
void switchToParentThread(LState& co, std::int64_t n, bool failed, bool end);
// Runs a resumed coroutine until it switches back. An error inside it
// switches back with false and the error value (a wrapped coroutine raises
// the value again in its resumer); either way the coroutine is dead.
void threadRun(LState& co);

// Makes co, resumable and with a frame to run, the running thread with L
// as its resumer, and moves L's nargs top values to it: a started one
// takes them as the results of its yield, a new one as its body's
// arguments.
void enterThread(LState& L, LState& co, std::int64_t nargs);

// A coroutine resumed from script code runs inside its resumer's loop,
// which `owner` marks, when nothing asks for a loop of its own; these are
// that loop's steps.
//
// With L's current frame a resume (ResumesInLoop) of a coroutine whose
// code goes on in a script frame: the coroutine is resumed as the resume
// would, and becomes the current thread, to run in this loop (true); any
// other case is left to the resume itself (false). The loop itself carries
// out the resume of a started coroutine, and a yield (YieldsInLoop) of a
// coroutine it runs, without a host call.
bool resumeInLoop(LState& L, const void* owner);
// After this loop's run of L ended: the thread it goes on with, or null
// when the loop is over. A coroutine run here that switched back has its
// resume's results placed in its resumer, which goes on.
LState* nextInLoop(LState& L, const void* owner);
// Ends a coroutine run here that raised the error as a failed resume ends
// it (switched back with false and the error, dead); nextInLoop goes on
// from it.
LState& failInLoop(LState& co, const std::exception_ptr& error);

// Counts a call from the host side (a nested loop) for as long as it runs;
// raises "stack overflow" past MaxHostCallDepth.
class HostCallDepth {
 public:
  explicit HostCallDepth(LState& L) : g_(L.G) {
    if (g_->hostCallDepth >= MaxHostCallDepth) L.RaiseError("stack overflow");
    ++g_->hostCallDepth;
  }
  ~HostCallDepth() { --g_->hostCallDepth; }
  HostCallDepth(const HostCallDepth&) = delete;
  HostCallDepth& operator=(const HostCallDepth&) = delete;

 private:
  Global* g_;
};

}  // namespace oa
