// A state driven the way an embedding program drives one: only through the
// host and auxiliary API (no look at the state's insides), with its
// libraries open and script text loaded and called from C++.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "oa/api/oaapi.h"
#include "oa/api/oalibaux.h"
#include "oa/api/oaload.h"
#include "oa/lib/oainit.h"

namespace oa {
namespace {

// A host proc the scripts call: scale(n, factor = 2) -> n * factor, "scaled".
int hostScale(LState& L) {
  const double n = CheckNumber(L, 1);
  const double factor = OptNumber(L, 2, 2);
  Push(L, LValue::Number(n * factor));
  Push(L, NewString(L, "scaled"));
  return 2;
}

class Embedding : public ::testing::Test {
 protected:
  void SetUp() override {
    Register(*L, "scale", hostScale);
    ASSERT_FALSE(DoString(*L, R"(
      proc area(w, h) return w * h end
      proc describe(x) return type(x) .. ":" .. tostring(x) end
      proc fail(msg) error(msg) end
      proc twice(n) dcl a, b = scale(n) return a, b end
      counter = 0
    )").has_value());
    SetTop(*L, 0);
  }

  // Calls the global with the arguments under a protected call: the error,
  // or none with the results left on the stack.
  std::optional<ApiError> CallGlobal(std::string_view name, std::initializer_list<LValue> args, int nret) {
    Push(*L, GetGlobal(*L, name));
    for (const LValue& a : args) Push(*L, a);
    return PCall(*L, static_cast<int>(args.size()), nret, nullptr);
  }

  LStateHandle L = NewState();
};

TEST_F(Embedding, CallsScriptProcsAndReadsTheirResults) {
  ASSERT_FALSE(CallGlobal("area", {LValue::Number(3), LValue::Number(4)}, 1));
  EXPECT_EQ(GetTop(*L), 1);
  EXPECT_EQ(ToNumber(*L, -1), 12);
  SetTop(*L, 0);

  ASSERT_FALSE(CallGlobal("describe", {NewString(*L, "x")}, -1));
  ASSERT_EQ(GetTop(*L), 1);
  EXPECT_EQ(ToString(*L, 1), "str:x");
  SetTop(*L, 0);

  // The script calls back into the host proc; both results come back.
  ASSERT_FALSE(CallGlobal("twice", {LValue::Number(21)}, -1));
  ASSERT_EQ(GetTop(*L), 2);
  EXPECT_EQ(ToInt(*L, 1), 42);
  EXPECT_EQ(ToString(*L, 2), "scaled");
  SetTop(*L, 0);

  // Globals written by the host are seen by scripts, and back.
  SetGlobal(*L, "counter", LValue::Number(41));
  ASSERT_FALSE(DoString(*L, "counter = counter + 1"));
  EXPECT_EQ(GetGlobal(*L, "counter").num(), 42);
  EXPECT_EQ(GetTop(*L), 0);
}

TEST_F(Embedding, ErrorsComeBackAsValues) {
  // A script error: the message with the position of the raising line.
  std::optional<ApiError> err = CallGlobal("fail", {NewString(*L, "bad input")}, 0);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Type, ApiErrorType::kRun);
  EXPECT_EQ(err->Object.get().String(), "<string>:4: bad input");
  EXPECT_EQ(GetTop(*L), 0);

  // An argument check of the host proc called from the host: no script
  // line to name, and the bottom frame is the main segment.
  err = CallGlobal("scale", {NewString(*L, "3")}, 0);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Object.get().String(), " invalid argument #1 to main segment (num expected, got str)");

  // The same check reached from a script names the proc and the line.
  err = DoString(*L, "\nscale({})");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Object.get().String(), "<string>:2: invalid argument #1 to scale (num expected, got list)");
  EXPECT_EQ(err->StackTrace.rfind("stack traceback:", 0), 0u);

  // Calling a value that is no proc.
  err = CallGlobal("counter", {}, 0);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Type, ApiErrorType::kRun);

  // A load error is returned and nothing runs.
  err = DoString(*L, "counter = 99 +");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Type, ApiErrorType::kSyntax);
  EXPECT_EQ(GetGlobal(*L, "counter").num(), 0);

  // The state stays usable after every failure.
  ASSERT_FALSE(CallGlobal("area", {LValue::Number(2), LValue::Number(5)}, 1));
  EXPECT_EQ(ToNumber(*L, -1), 10);
}

TEST_F(Embedding, LoadedChunksAreProcsUntilCalled) {
  ApiResult<LProc*> chunk = LoadString(*L, "counter = counter + 1 return counter, ...");
  ASSERT_TRUE(chunk.ok());
  Push(*L, LValue(chunk.Value));
  Push(*L, NewString(*L, "arg"));
  EXPECT_EQ(GetGlobal(*L, "counter").num(), 0);
  Call(*L, 1, 2);
  ASSERT_EQ(GetTop(*L), 2);
  EXPECT_EQ(ToInt(*L, 1), 1);
  EXPECT_EQ(ToString(*L, 2), "arg");
  SetTop(*L, 0);

  // Base procs are there to call from the host as well.
  P call;
  call.Fn = GetGlobal(*L, "select");
  call.NRet = -1;
  call.Protect = true;
  ASSERT_FALSE(CallByParam(*L, call, {NewString(*L, "#"), LNil, LNil}));
  ASSERT_EQ(GetTop(*L), 1);
  EXPECT_EQ(ToInt(*L, 1), 2);
  SetTop(*L, 0);
  std::optional<ApiError> err = CallByParam(*L, call, {LValue::Number(0)});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Object.get().String(), " invalid argument #1 to main segment (index out of range)");
}

}  // namespace
}  // namespace oa
