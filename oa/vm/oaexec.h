// The instruction loop, its dispatch table and the switching of a
// coroutine back to its resumer.
//
// Every call from the host side runs a loop of its own, given the frame
// whose return ends it, so loops nest; raised errors unwind them (they
// catch nothing).
#pragma once

#include <array>
#include <cstdint>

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

// Hands control and the n top values of the coroutine's current frame back
// to its resumer, pushing the status first unless the coroutine is wrapped,
// and pops the frame; `end` marks the coroutine dead. Without a resumer it
// raises "can not yield from outside of a coroutine".
void switchToParentThread(LState& co, std::int64_t n, bool failed, bool end);
// Runs a resumed coroutine until it switches back. An error inside it
// switches back with false and the error value (a wrapped coroutine raises
// the value again in its resumer); either way the coroutine is dead.
void threadRun(LState& co);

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
