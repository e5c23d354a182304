#include <gtest/gtest.h>

#include <string>

#include "oa/vm/oaexec.h"
#include "oa/vm/oavm_testenv.h"

namespace oa {
namespace {

using testenv::Assemble;
using testenv::N;
using testenv::RunAsm;
using testenv::RunProc;
using testenv::ScriptProc;

class Calls : public ::testing::Test {
 protected:
  explicit Calls(const Options* opts = nullptr) : L(newLState(opts)) { testenv::InstallTestProcs(*L); }
  void SetGlobal(std::string_view name, std::string_view text) {
    L->G->Globals->RawSetString(name, ScriptProc(*L, Assemble(L->heap(), text)));
  }
  LStateHandle L;
};

// f(n): n == 0 and "done", else f(n - 1) as a tail call.
constexpr const char* kCountDown = R"(
    .params 1
    .regs 3
    EQ 1 0 #0
    JMP @done
    GETGLOBAL 1 "f"
    SUB 2 0 #1
    TAILCALL 1 2
    RETURN 1 0
    done: LOADK 1 "done"
    RETURN 1 2)";

TEST_F(Calls, AMillionTailCallsRunInConstantStack) {
  // Four frames and 128 value slots: every tail call reuses the frame and
  // the slots of the one before.
  Options small;
  small.CallStackSize = 4;
  small.RegistrySize = 128;
  LStateHandle tiny = newLState(&small);
  tiny->G->Globals->RawSetString("f", ScriptProc(*tiny, Assemble(tiny->heap(), kCountDown)));
  const LValue f = tiny->G->Globals->RawGetString("f");
  EXPECT_EQ(RunProc(*tiny, f, {N(1000000)}), "\"done\"");
  EXPECT_EQ(tiny->stack.Sp(), 0);
  EXPECT_EQ(tiny->reg.Top(), 0);
}

TEST_F(Calls, TailCallKeepsVariableArguments) {
  // g(...) tail-calls h(...) with (1, 2, 3); h(a, ...) returns a, its
  // extras and its arg list's "n".
  SetGlobal("h", R"(
      .params 1
      .vararg 7
      .regs 6
      GETTABLEKS 2 1 "n"
      GETTABLE 3 1 #1
      GETTABLE 4 1 #2
      RETURN 0 6)");
  SetGlobal("g", R"(
      .vararg 3
      .regs 4
      GETGLOBAL 0 "h"
      VARARG 1 0
      TAILCALL 0 0
      RETURN 0 0)");
  EXPECT_EQ(RunAsm(*L, R"(
      GETGLOBAL 0 "g"
      LOADK 1 #7
      LOADK 2 #8
      LOADK 3 #9
      CALL 0 4 0
      RETURN 0 0)"),
            "7, list, 2, 8, 9");
}

TEST_F(Calls, DeepRecursionEndsInStackOverflow) {
  // f() counts its depth in a global and calls itself, not as a tail call.
  SetGlobal("f", R"(
      .line 3
      GETGLOBAL 0 "depth"
      ADD 0 0 #1
      SETGLOBAL 0 "depth"
      GETGLOBAL 0 "f"
      .line 4
      CALL 0 1 2
      ADD 0 0 #1
      RETURN 0 2)");
  L->G->Globals->RawSetString("depth", N(0));
  EXPECT_EQ(RunProc(*L, L->G->Globals->RawGetString("f")), "error: t.oa:4: stack overflow");
  // The main proc and 255 of its calls fill the 256 frames.
  EXPECT_EQ(L->G->Globals->RawGetString("depth").num(), 256);
  EXPECT_EQ(L->stack.Sp(), 0);
  EXPECT_EQ(L->reg.Top(), 0);
  EXPECT_EQ(RunProc(*L, L->G->Globals->RawGetString("echo"), {N(1)}), "1");  // still usable
}

class DeepHostCalls : public Calls {
 protected:
  static const Options* Big() {
    static Options o;
    o.CallStackSize = 100000;
    return &o;
  }
  DeepHostCalls() : Calls(Big()) {}
};

TEST_F(DeepHostCalls, NestedHostCallsEndInStackOverflow) {
  // f() calls itself through the host proc call: every level nests a loop
  // on the C++ stack, which is bounded even when the frame stack is large.
  SetGlobal("f", R"(
      GETGLOBAL 0 "call"
      GETGLOBAL 1 "f"
      CALL 0 2 1
      RETURN 0 1)");
  EXPECT_EQ(RunProc(*L, L->G->Globals->RawGetString("f")), "error: t.oa:1: stack overflow");
  EXPECT_EQ(L->G->hostCallDepth, 0);
}

TEST_F(Calls, HostCallResultsInPlace) {
  // Call with nret = 2 of a proc that returns one value leaves it and a nil
  // where the callee and its arguments were; nret = 0 leaves nothing.
  const LValue one = ScriptProc(*L, Assemble(L->heap(), "LOADK 0 #5\nRETURN 0 2"));
  L->reg.Push(N(100));
  L->reg.Push(one);
  L->reg.Push(N(1));
  L->reg.Push(N(2));
  L->Call(2, 2);
  ASSERT_EQ(L->reg.Top(), 3);
  EXPECT_EQ(L->reg.Get(1).num(), 5);
  EXPECT_TRUE(L->reg.Get(2).IsNil());
  L->reg.Push(one);
  L->Call(0, 0);
  EXPECT_EQ(L->reg.Top(), 3);
  EXPECT_EQ(L->G->MainThread, L.get());
}

TEST_F(Calls, HostProcsCalledFromSoundCode) {
  // The loop calls host procs in place: the arguments end at B (registers
  // above them are not passed), and C decides how many results stay, nil
  // filled, with the top just above them.
  const struct {
    const char* what;
    const char* text;
    const char* want;
  } cases[] = {
      {"fewer results than made", "GETGLOBAL 0 \"three\"\nCALL 0 1 2\nRETURN 0 0", "1"},
      {"more results than made", "GETGLOBAL 0 \"echo\"\nLOADK 1 #5\nCALL 0 2 4\nRETURN 0 0", "5, nil, nil"},
      {"no result", "GETGLOBAL 0 \"three\"\nCALL 0 1 1\nRETURN 0 0", ""},
      {"registers above the arguments",
       ".regs 6\nLOADK 4 #9\nGETGLOBAL 0 \"echo\"\nLOADK 1 #5\nCALL 0 2 0\nRETURN 0 0", "5"},
      {"all results as the next call's arguments",
       "GETGLOBAL 0 \"echo\"\nGETGLOBAL 1 \"three\"\nCALL 1 1 0\nCALL 0 0 0\nRETURN 0 0", "1, 2, 3"},
      {"an error at the caller's line",
       "LOADK 0 #1\n.line 4\nGETGLOBAL 0 \"raise\"\nLOADK 1 \"boom\"\nCALL 0 2 1\nRETURN 0 1", "error: t.oa:4: boom"},
  };
  for (const auto& c : cases) {
    ProcProto* p = Assemble(L->heap(), c.text);
    ASSERT_TRUE(SoundCode(*p)) << c.what;
    EXPECT_EQ(RunProc(*L, ScriptProc(*L, p)), c.want) << c.what;
    EXPECT_EQ(L->stack.Sp(), 0) << c.what;
  }
}

TEST_F(Calls, ALoopEnteredFromTheHostEndsWithItsFrame) {
  // main calls call(g); g's loop ends when g returns, and main's loop goes
  // on with main's frame below it.
  SetGlobal("g", "LOADK 0 #5\nRETURN 0 2");
  EXPECT_EQ(RunAsm(*L, R"(
      GETGLOBAL 0 "call"
      GETGLOBAL 1 "g"
      CALL 0 2 2
      ADD 0 0 #1
      RETURN 0 2)"),
            "6");
}

TEST_F(Calls, ClosuresShareCapturedLocals) {
  // mk() declares n = 10 and returns a getter and a setter over it, both
  // capturing the same register; a third closure made inside the setter
  // captures the setter's upvalue.
  SetGlobal("mk", R"(
      .regs 5
      LOADK 0 #10
      CLOSURE 1 0
      MOVE 0 0
      CLOSURE 2 1
      MOVE 0 0
      ; while mk runs, a store through the setter is read back by the getter
      ; and by the local itself
      MOVE 3 2
      LOADK 4 #11
      CALL 3 2 1
      RETURN 0 4
      .proto
        .upvals n
        GETUPVAL 0 0
        RETURN 0 2
      .end
      .proto
        .params 1
        .upvals n
        SETUPVAL 0 0
        CLOSURE 1 0
        GETUPVAL 0 0
        RETURN 1 2
        .proto
          .upvals n
          GETUPVAL 0 0
          RETURN 0 2
        .end
      .end)");
  EXPECT_EQ(RunAsm(*L, R"(
      GETGLOBAL 0 "mk"
      CALL 0 1 4
      ; after mk returned: set 12 through the setter, read it through the
      ; closure the setter made and through the getter
      MOVE 3 2
      LOADK 4 #12
      CALL 3 2 2
      CALL 3 1 2
      MOVE 4 1
      CALL 4 1 2
      RETURN 0 6)"),
            "11, proc, proc, 12, 12");
}

TEST_F(Calls, ClosedUpvalueKeepsTheLastValueOfItsBlock) {
  EXPECT_EQ(RunAsm(*L, R"(
      LOADK 0 #1
      CLOSURE 1 0
      MOVE 0 0
      LOADK 0 #2
      CLOSE 0
      LOADK 0 #3
      MOVE 2 1
      CALL 2 1 2
      RETURN 2 2
      .proto
        .upvals x
        GETUPVAL 0 0
        RETURN 0 2
      .end)"),
            "2");
}

TEST_F(Calls, AReturnClosesTheUpvaluesOfItsOwnFrameOnly) {
  // x stays open in the main proc across the returns of g (which made a
  // closure over its own y) and of k (which reuses g's slots); g's closure
  // keeps the 5 that y held when g returned.
  EXPECT_EQ(RunAsm(*L, R"(
      .regs 5
      LOADK 0 #1
      CLOSURE 1 0
      MOVE 0 0
      CLOSURE 2 1
      CALL 2 1 2
      LOADK 0 #2
      CLOSURE 3 2
      LOADK 4 #9
      CALL 3 2 1
      MOVE 3 1
      CALL 3 1 2
      MOVE 4 2
      CALL 4 1 2
      RETURN 3 3
      .proto
        .upvals x
        GETUPVAL 0 0
        RETURN 0 2
      .end
      .proto
        .regs 2
        LOADK 0 #5
        CLOSURE 1 0
        MOVE 0 0
        RETURN 1 2
        .proto
          .upvals y
          GETUPVAL 0 0
          RETURN 0 2
        .end
      .end
      .proto
        .params 1
        .regs 3
        MOVE 1 0
        MOVE 2 0
        RETURN 0 1
      .end)"),
            "2, 5");
  EXPECT_EQ(L->uvcache, nullptr);
}

TEST_F(Calls, OpenUpvaluesAreOnePerSlotInOrder) {
  Upvalue* b = L->findUpvalue(5);
  Upvalue* a = L->findUpvalue(2);
  Upvalue* c = L->findUpvalue(9);
  EXPECT_EQ(L->findUpvalue(5), b);
  EXPECT_EQ(L->uvcache, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->next, c);
  L->reg.Set(5, N(7));
  L->closeUpvalues(4);
  EXPECT_EQ(L->uvcache, a);
  EXPECT_EQ(a->next, nullptr);
  EXPECT_TRUE(b->IsClosed());
  EXPECT_TRUE(c->IsClosed());
  EXPECT_EQ(b->Value().num(), 7);
  EXPECT_FALSE(a->IsClosed());
}

}  // namespace
}  // namespace oa
