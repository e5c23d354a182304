#include <gtest/gtest.h>

#include <string>

#include "oa/vm/oaexec.h"
#include "oa/vm/oavm_testenv.h"

namespace oa {
namespace {

using testenv::Assemble;
using testenv::N;
using testenv::Resume;
using testenv::S;
using testenv::ScriptProc;

class Coroutines : public ::testing::Test {
 protected:
  Coroutines() : L(newLState()), co_(L->heap()) {
    testenv::InstallTestProcs(*L);
    L->G->Globals->RawSetString("name", LValue(LProc::NewHost(L->heap(), L->G->Globals, [](LState& L) {
                                  L.reg.Push(S(L, L.formattedFrameFuncName(L.stack.At(0))));
                                  return 1;
                                })));
  }
  // A new coroutine, kept alive by the fixture.
  LState& NewCo() {
    LState* co = L->NewThread();
    co_.set(LValue(co));
    return *co;
  }
  LValue Body(std::string_view text) { return ScriptProc(*L, Assemble(L->heap(), text)); }
  LStateHandle L;
  Rooted co_;
};

TEST_F(Coroutines, YieldResumeAndEnd) {
  // body(a): yield(a + 1) gives two values back to the pending call, which
  // wanted two; the body returns them.
  LState& co = NewCo();
  const LValue body = Body(R"(
      .params 1
      GETGLOBAL 1 "yield"
      ADD 2 0 #1
      CALL 1 2 3
      RETURN 1 3)");
  Rooted keep(L->heap(), body);
  EXPECT_EQ(Resume(*L, co, body, {N(6)}), "true, 7");
  EXPECT_FALSE(co.Dead);
  EXPECT_EQ(Resume(*L, co, body, {N(8)}), "true, 8, nil");
  EXPECT_TRUE(co.Dead);
  EXPECT_EQ(co.Parent, nullptr);
  EXPECT_EQ(L->G->CurrentThread, L.get());
}

TEST_F(Coroutines, TheGroupsFirstCallMadeInsideACoroutine) {
  // Nothing has run in this state group yet: the "__index" proc the
  // coroutine reaches is the first call, and its loop ends with it.
  LState& co = NewCo();
  const LValue body = Body(R"(
      NEWTABLE 0 0 0
      NEWTABLE 1 0 0
      CLOSURE 2 0
      SETTABLEKS 1 "__index" 2
      GETGLOBAL 2 "setmt"
      MOVE 3 0
      MOVE 4 1
      CALL 2 3 1
      GETTABLEKS 2 0 "x"
      ADD 2 2 #1
      RETURN 2 2
      .proto
        LOADK 0 #7
        RETURN 0 2
      .end)");
  EXPECT_EQ(Resume(*L, co, body), "true, 8");
  EXPECT_TRUE(co.Dead);
}

TEST_F(Coroutines, AHostBodyEnds) {
  LState& co = NewCo();
  EXPECT_EQ(Resume(*L, co, L->G->Globals->RawGetString("three")), "true, 1, 2, 3");
  EXPECT_TRUE(co.Dead);
}

TEST_F(Coroutines, ErrorsEndTheCoroutine) {
  LState& co = NewCo();
  const LValue body = Body(".line 3\nGETGLOBAL 0 \"raise\"\nLOADK 1 \"bad\"\nCALL 0 2 1\nRETURN 0 1");
  EXPECT_EQ(Resume(*L, co, body), "false, \"t.oa:3: bad\"");
  EXPECT_TRUE(co.Dead);
  LState& co2 = NewCo();
  const std::string fault = Resume(*L, co2, L->G->Globals->RawGetString("fault"));
  EXPECT_EQ(fault.substr(0, 8), "false, \"") << fault;
  EXPECT_TRUE(co2.Dead);
}

TEST_F(Coroutines, AYieldAcrossAHostCallIsRefused) {
  // pcall(yield) inside the coroutine: the yield would leave the host
  // proc's loop suspended.
  LState& co = NewCo();
  const LValue body = Body(R"(
      GETGLOBAL 0 "pcall"
      GETGLOBAL 1 "yield"
      CALL 0 2 0
      RETURN 0 0)");
  EXPECT_EQ(Resume(*L, co, body), "true, false, \"t.oa:1: can not yield across a host call\"");
  EXPECT_TRUE(co.Dead);
  // yield as the iterator of a generic for: the iterator's call counts as
  // a loop of its own, which the yield would leave suspended too.
  LState& other = NewCo();
  const LValue loop = Body(R"(
      GETGLOBAL 0 "yield"
      LOADNIL 1 2
      .line 2
      TFORLOOP 0 0 1
      JMP -2
      RETURN 0 1)");
  EXPECT_EQ(Resume(*L, other, loop), "false, \"t.oa:2: can not yield across a host call\"");
  EXPECT_TRUE(other.Dead);
  EXPECT_EQ(L->G->hostCallDepth, 0);
}

TEST_F(Coroutines, WrappedErrorsAreRaisedInTheResumer) {
  LState& co = NewCo();
  co.wrapped = true;
  const LValue body = Body("GETGLOBAL 0 \"raise\"\nLOADK 1 \"w\"\nCALL 0 2 1\nRETURN 0 1");
  try {
    Resume(*L, co, body);
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.Type, ApiErrorType::kRun);
    EXPECT_EQ(e.Object.get().String(), "t.oa:1: w");
  }
  EXPECT_TRUE(co.Dead);
  EXPECT_EQ(co.Parent, nullptr);
  EXPECT_EQ(L->G->CurrentThread, L.get());
}

TEST_F(Coroutines, BottomFrameNames) {
  LState& co = NewCo();
  EXPECT_EQ(Resume(*L, co, Body("GETGLOBAL 0 \"name\"\nCALL 0 1 2\nRETURN 0 2")), "true, \"corountine\"");
  EXPECT_EQ(testenv::RunAsm(*L, "GETGLOBAL 0 \"name\"\nCALL 0 1 2\nRETURN 0 2"), "\"main segment\"");
}

TEST_F(Coroutines, NoMemoryLimitInARunningCoroutine) {
  LState& co = NewCo();
  const LValue setmx = LValue(LProc::NewHost(L->heap(), L->G->Globals, [](LState& L) {
    L.SetMx(1024);
    return 0;
  }));
  EXPECT_EQ(Resume(*L, co, setmx), "false, \" sub threads are not allowed to set a memory limit\"");
}

}  // namespace
}  // namespace oa
