#include "oa/vm/oaerror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oa/vm/oavm_testenv.h"

namespace oa {
namespace {

using testenv::Arg;
using testenv::Assemble;
using testenv::N;
using testenv::RunAsm;
using testenv::S;
using testenv::ScriptProc;

class Errors : public ::testing::Test {
 protected:
  explicit Errors(const Options* opts = nullptr) : L(newLState(opts)) {
    testenv::InstallTestProcs(*L);
    Host("fmt3", [](LState& L) -> int { L.RaiseError("%v", 3); });
    Host("level0", [](LState& L) -> int { L.Error(Arg(L, 1), 0); });
    Host("level3", [](LState& L) -> int { L.Error(Arg(L, 1), 3); });
    Host("trace", [](LState& L) {
      L.reg.Push(S(L, L.stackTrace(0)));
      return 1;
    });
    Host("frames", [](LState& L) {
      L.reg.Push(N(static_cast<double>(L.stack.Sp())));
      return 1;
    });
  }
  void Host(std::string_view name, LGProc fn) {
    L->G->Globals->RawSetString(name, LValue(LProc::NewHost(L->heap(), L->G->Globals, fn)));
  }
  LValue Global(std::string_view name) { return L->G->Globals->RawGetString(name); }
  void SetGlobal(std::string_view name, std::string_view text, std::string_view source = "t.oa") {
    L->G->Globals->RawSetString(name, ScriptProc(*L, Assemble(L->heap(), text, source)));
  }
  // PCall of f with the arguments; the stack is left as PCall leaves it.
  std::optional<ApiError> Protected(const LValue& f, const std::vector<LValue>& args = {}, LProc* handler = nullptr) {
    L->reg.Push(f);
    for (const LValue& a : args) L->reg.Push(a);
    return L->PCall(static_cast<int>(args.size()), -1, handler);
  }
  LStateHandle L;
};

// A chunk named a.oa that calls the global `name` with one argument on line 7.
std::string CallOnLine7(const char* name, const char* arg) {
  return std::string(".line 7\nGETGLOBAL 0 \"") + name + "\"\nLOADK 1 " + arg + "\nCALL 0 2 1\nRETURN 0 1";
}

TEST_F(Errors, PositionPrefixes) {
  struct Row {
    const char* proc;
    const char* arg;
    const char* want;
  };
  const Row rows[] = {
      {"fmt3", "#0", "error: a.oa:7: 3"},
      {"raise", "\"boom\"", "error: a.oa:7: boom"},
      {"raise", "\"100% sure\"", "error: a.oa:7: 100% sure"},  // no formatting
      {"level0", "\"as is\"", "error: as is"},
      // Level 3 is the chunk's caller; there is none, so the message
      // starts with a blank.
      {"level3", "\"x\"", "error:  x"},
  };
  for (const Row& r : rows) {
    const LValue f = ScriptProc(*L, Assemble(L->heap(), CallOnLine7(r.proc, r.arg), "a.oa"));
    EXPECT_EQ(testenv::RunProc(*L, f), r.want) << r.proc;
  }
}

TEST_F(Errors, ProtectedCallOfARaisingProc) {
  SetGlobal("f", ".line 2\nGETGLOBAL 0 \"raise\"\nLOADK 1 \"x\"\nCALL 0 2 1\nRETURN 0 1");
  L->reg.Push(N(1));  // something below the call
  auto err = Protected(Global("f"), {N(5)});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type, ApiErrorType::kRun);
  EXPECT_EQ(err->Object.get().String(), "t.oa:2: x");
  EXPECT_EQ(err->StackTrace.rfind("stack traceback:\n", 0), 0u) << err->StackTrace;
  EXPECT_EQ(err->Error(), "t.oa:2: x\n" + err->StackTrace);
  EXPECT_EQ(L->reg.Top(), 1);  // the callee's slot
  EXPECT_EQ(L->stack.Sp(), 0);
  EXPECT_EQ(L->currentFrame, nullptr);
}

TEST_F(Errors, AListIsRaisedAsItIs) {
  SetGlobal("f", "NEWTABLE 1 0 0\nGETGLOBAL 0 \"raise\"\nCALL 0 2 1\nRETURN 0 1");
  auto err = Protected(Global("f"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Object.get().Type(), LValueType::kList);
}

TEST_F(Errors, ErrorProcs) {
  SetGlobal("f", "GETGLOBAL 0 \"raise\"\nLOADK 1 \"x\"\nCALL 0 2 1\nRETURN 0 1");
  // The error proc runs on top of the failed frames: f, raise and itself.
  auto err = Protected(Global("f"), {}, Global("frames").As<LProc>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type, ApiErrorType::kError);
  EXPECT_EQ(err->Object.get().String(), "3");
  EXPECT_EQ(err->StackTrace, "");
  EXPECT_EQ(L->stack.Sp(), 0);

  // An error proc that raises gives its own error, with a traceback.
  err = Protected(Global("f"), {}, Global("raise").As<LProc>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type, ApiErrorType::kRun);
  EXPECT_EQ(err->StackTrace.rfind("stack traceback:", 0), 0u);
  EXPECT_EQ(L->reg.Top(), 0);
  EXPECT_EQ(L->stack.Sp(), 0);
}

TEST_F(Errors, HostFaultsBecomeErrors) {
  auto err = Protected(Global("fault"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type, ApiErrorType::kFault);
  EXPECT_NE(err->Object.get().String().find("5"), std::string::npos) << err->Object.get().String();
  EXPECT_EQ(err->StackTrace.rfind("stack traceback:", 0), 0u);
  // From inside a script, through a protected call made by a host proc.
  EXPECT_EQ(RunAsm(*L, "GETGLOBAL 0 \"pcall\"\nGETGLOBAL 1 \"fault\"\nCALL 0 2 0\nRETURN 0 0").substr(0, 8),
            "false, \"");

  auto gerr = L->GPCall([](LState& L) -> int { L.RaiseError("from %s", "host"); }, LNil);
  ASSERT_TRUE(gerr);
  EXPECT_EQ(gerr->Object.get().String(), " from host");  // no script frame gives a position
}

class HostTraces : public Errors {
 protected:
  static const Options* WithTrace() {
    static Options o;
    o.IncludeHostStackTrace = true;
    return &o;
  }
  HostTraces() : Errors(WithTrace()) {}
};

TEST_F(HostTraces, AFaultCarriesTheHostStackBeforeTheTraceback) {
  auto err = Protected(Global("fault"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type, ApiErrorType::kFault);
  const std::size_t at = err->StackTrace.find("\nstack traceback:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(at, 0u);
  EXPECT_LE(at, 4096u);
}

TEST_F(Errors, TracebackOfHostAndScriptFrames) {
  // main (test.oa line 5) calls f, which calls error on line 2.
  SetGlobal("f", ".lines 1 3\n.line 2\nGETGLOBAL 0 \"raise\"\nLOADK 1 \"e\"\n.call error\nCALL 0 2 1\nRETURN 0 1",
            "test.oa");
  const LValue main =
      ScriptProc(*L, Assemble(L->heap(), ".line 5\nGETGLOBAL 0 \"f\"\n.call f\nCALL 0 1 1\nRETURN 0 1", "test.oa"));
  auto err = Protected(main);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->StackTrace,
            "stack traceback:\n"
            "\t[G]: in proc 'error'\n"
            "\ttest.oa:2: in proc 'f'\n"
            "\ttest.oa:5: in main segment\n"
            "\t[G]: ?");
}

TEST_F(Errors, TracebackNamesAndTailCalls) {
  // g is reached from f through two tail calls; its line names it by its
  // source form and two "(tailcall)" lines follow.
  SetGlobal("g", ".lines 9 11\n.line 10\nGETGLOBAL 0 \"trace\"\n.call trace\nCALL 0 1 2\nRETURN 0 2");
  SetGlobal("h", "GETGLOBAL 0 \"g\"\nTAILCALL 0 1\nRETURN 0 0");
  SetGlobal("f", "GETGLOBAL 0 \"h\"\nTAILCALL 0 1\nRETURN 0 0");
  const std::string text = RunAsm(*L, ".line 4\nGETGLOBAL 0 \"f\"\n.call f\nCALL 0 1 2\nRETURN 0 2");
  EXPECT_EQ(text,
            "\"stack traceback:\n"
            "\t[G]: in proc 'trace'\n"
            "\tt.oa:10: in proc <t.oa:9>\n"
            "\t(tailcall): ?\n"
            "\t(tailcall): ?\n"
            "\tt.oa:4: in main segment\n"
            "\t[G]: ?\"");
}

TEST_F(Errors, LongTracebacksAreCut) {
  // down(n) recurses to depth 30 and then takes the traceback.
  SetGlobal("down", R"(
      .params 1
      .line 3
      EQ 1 0 #0
      JMP @bottom
      GETGLOBAL 1 "down"
      SUB 2 0 #1
      CALL 1 2 2
      RETURN 1 2
      bottom: GETGLOBAL 1 "trace"
      .call trace
      CALL 1 1 2
      RETURN 1 2)");
  L->reg.Push(Global("down"));
  L->reg.Push(N(29));
  L->Call(1, 1);
  const std::string text = L->reg.Pop().String();
  std::vector<std::string> lines;
  for (std::size_t pos = 0, nl; pos <= text.size(); pos = nl + 1) {
    nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
  }
  // 30 script frames, the trace frame and the last line: 32, cut to 15.
  ASSERT_EQ(lines.size(), 16u) << text;
  EXPECT_EQ(lines[0], "stack traceback:");
  EXPECT_EQ(lines[1], "\t[G]: in proc 'trace'");
  EXPECT_EQ(lines[8], "\t...");
  EXPECT_EQ(lines[15], "\t[G]: ?");
  EXPECT_EQ(lines[14], "\tt.oa:3: in main segment");
}

TEST_F(Errors, CaughtErrorsLeaveTheCatchersUpvaluesOpen) {
  // x = 1; g = closure over x; pcall(raise, "e"); x = 2; return g()
  EXPECT_EQ(RunAsm(*L, R"(
      LOADK 0 #1
      CLOSURE 1 0
      MOVE 0 0
      GETGLOBAL 2 "pcall"
      GETGLOBAL 3 "raise"
      LOADK 4 "e"
      CALL 2 3 1
      LOADK 0 #2
      MOVE 2 1
      CALL 2 1 2
      RETURN 2 2
      .proto
        .upvals x
        GETUPVAL 0 0
        RETURN 0 2
      .end)"),
            "2");
  // The unwound frames' captured variables are closed with their last values.
  SetGlobal("f", R"(
      LOADK 0 #7
      CLOSURE 1 0
      MOVE 0 0
      SETGLOBAL 1 "keep"
      GETGLOBAL 2 "raise"
      LOADK 3 "e"
      CALL 2 2 1
      RETURN 0 1
      .proto
        .upvals x
        GETUPVAL 0 0
        RETURN 0 2
      .end)");
  EXPECT_TRUE(Protected(Global("f")));
  EXPECT_EQ(L->uvcache, nullptr);
  L->reg.Push(N(99));  // reuses the slot the variable had
  EXPECT_EQ(testenv::RunProc(*L, Global("keep")), "7");
}

}  // namespace
}  // namespace oa
