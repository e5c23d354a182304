/*
 * Checks loading apart from running: what a loaded proc holds, how failures are reported, and how
 * files and standard input are read. The fixture owns a state and a temporary directory, so
 * scripts are written to real files. DoFile and DoString are tested last, for the results and
 * errors that they leave behind.
 */
#include "oa/api/oaload.h"

#include <gtest/gtest.h>

#include <any>
#include <string>

#include "oa/api/oaapi_testenv.h"
#include "oa/comp/oacomp.h"
#include "oa/oap/scanner.h"
#include "testing/test_support.h"

namespace oa {
namespace {

using apitest::Results;
using apitest::StdinFrom;

class Loading : public ::testing::Test {
 protected:
  // The results of the loaded chunk run with no arguments, or the load
  // error as "load error <kind>: <text>".
  std::string RunLoaded(const ApiResult<LProc*>& r) {
    // Puts the error kind into the text as its enum number, so a load failure cannot equal the
    // results a row expects.
    if (!r) return "load error " + std::to_string(static_cast<int>(r.Err->Type)) + ": " + r.Err->Object.get().String();
    return Results(*L, LValue(r.Value));
  }
  LStateHandle L = newLState();
  ztest::TempDir dir;
};

TEST_F(Loading, LoadMakesAProcAndRunsNothing) {
  const ApiResult<LProc*> r = Load(*L, "x = 1 return 2, 3", "chunk");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.Value->IsG);
  EXPECT_EQ(r.Value->Env, L->Env);
  EXPECT_TRUE(r.Value->Upvalues.empty());
  EXPECT_EQ(r.Value->Proto->SourceName, "chunk");
  // The assignment in the chunk has not happened yet. The global appears only after the proc is
  // run below.
  EXPECT_TRUE(L->G->Globals->RawGetString("x").IsNil());
  EXPECT_EQ(Results(*L, LValue(r.Value)), "2, 3");
  EXPECT_EQ(L->G->Globals->RawGetString("x").String(), "1");
}

TEST_F(Loading, SyntaxAndCompileErrorsAreReturned) {
  const ApiResult<LProc*> syntax = LoadString(*L, "x = = 1");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.Err->Type, ApiErrorType::kSyntax);
  // The pointer form of any_cast gives nullptr for another type instead of throwing, so a wrong
  // Cause fails the assertion that follows.
  const auto* cause = std::any_cast<oap::Error>(&syntax.Err->Cause);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->Pos.Line, 1);
  EXPECT_EQ(syntax.Err->Object.get().String(), cause->Text());
  // rfind with position 0 can match only at the start, which makes this a test for the prefix.
  EXPECT_EQ(syntax.Err->Object.get().String().rfind("<string>", 0), 0u);
  EXPECT_TRUE(syntax.Err->StackTrace.empty());

  // This text parses, and it is the compiler that refuses a break outside a loop. The kind is
  // still kSyntax, but the Cause is a CompileError and not the parser's error.
  const ApiResult<LProc*> compile = LoadString(*L, "break");
  ASSERT_FALSE(compile.ok());
  EXPECT_EQ(compile.Err->Type, ApiErrorType::kSyntax);
  const auto* ce = std::any_cast<CompileError>(&compile.Err->Cause);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Message, "no loop to break");
  EXPECT_EQ(compile.Err->Object.get().String(), ce->Text());
  EXPECT_EQ(L->reg.Top(), 0);
}

TEST_F(Loading, ScriptFilesSkipAHashFirstLine) {
  struct Row {
    const char* name;
    const char* text;
    const char* want;
  };
  const Row rows[] = {
      {"hash line then code", "#!/usr/bin/kiv-oa anything\nreturn 7\n", "7"},
      {"the line count is kept", "#!x\nreturn = 1\n", "line 2"},
      {"only a hash line", "# nothing else", ""},
      {"a plain first line", "return 5", "5"},
  };
  for (const Row& r : rows) {
    const std::string path = dir.WriteFile(std::string(r.name) + ".oa", r.text);
    const std::string got = RunLoaded(LoadFile(*L, path));
    if (std::string_view(r.want) == "line 2") {
      EXPECT_NE(got.find(path + " (2,"), std::string::npos) << r.name << ": " << got;
    } else {
      EXPECT_EQ(got, r.want) << r.name;
    }
  }
}

TEST_F(Loading, MissingFilesAreFileErrors) {
  const std::string path = dir.Join("missing.oa");
  const ApiResult<LProc*> r = LoadFile(*L, path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->Type, ApiErrorType::kFile);
  EXPECT_EQ(r.Err->Object.get().String(), "open " + path + ": no such file or directory");
  EXPECT_NE(std::any_cast<core::Error>(&r.Err->Cause), nullptr);

  // DoFile passes the load error on unchanged and pushes nothing.
  const std::optional<ApiError> err = DoFile(*L, path);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Type, ApiErrorType::kFile);
  EXPECT_EQ(L->reg.Top(), 0);
}

TEST_F(Loading, TheEmptyPathReadsStandardInput) {
  // The chunk returns its "...", so the 4 passed below comes back only if a main chunk accepts
  // arguments.
  const std::string path = dir.WriteFile("in.oa", "#!first\nreturn ...");
  StdinFrom in(path);
  const ApiResult<LProc*> r = LoadFile(*L, "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Value->Proto->SourceName, "");
  EXPECT_EQ(Results(*L, LValue(r.Value), {LValue::Number(4)}), "4");
}

TEST_F(Loading, DoFileAndDoStringRunUnderAProtectedCall) {
  EXPECT_FALSE(DoString(*L, "return 1, 2").has_value());
  EXPECT_EQ(GetTop(*L), 2);
  // Drops the two results that DoString left on the stack, so that the check for an empty stack
  // after the failing script means something.
  SetTop(*L, 0);

  const std::string path = dir.WriteFile("fail.oa", "x = 1\nerror_here()\n");
  const std::optional<ApiError> err = DoFile(*L, path);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Type, ApiErrorType::kRun);
  EXPECT_EQ(err->Object.get().String(), path + ":2: attempt to call a non-proc object");
  EXPECT_EQ(err->StackTrace.rfind("stack traceback:", 0), 0u);
  EXPECT_EQ(L->G->Globals->RawGetString("x").String(), "1");
  EXPECT_EQ(L->reg.Top(), 0);

  const std::optional<ApiError> syntax = DoString(*L, "return +");
  ASSERT_TRUE(syntax.has_value());
  EXPECT_EQ(syntax->Type, ApiErrorType::kSyntax);
}

}  // namespace
}  // namespace oa
