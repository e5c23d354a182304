/*
 * Runs the version, help and output calls against small shell scripts instead of the real suite
 * programs. The fixture points `u.path` at a temporary directory, which is where getExePath then
 * looks, and the scripts echo their arguments so that the exact command line can be compared.
 */
#include "xm/os/xmcommand.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

TEST(SuiteProgramTable, Values) {
  EXPECT_EQ(KivPgms.size(), 19u);
  for (const auto& [pgm, arg] : KivPgms) EXPECT_EQ(arg, "-version") << pgm;
  EXPECT_TRUE(KivPgms.contains("ops-vorn-admin"));
}

// Suite programs replaced by small scripts in a directory given as -path.
class SuitePrograms : public ::testing::Test {
 protected:
  // A path that is not empty takes precedence over the working directory, so the scripts are found
  // wherever the test is run.
  void SetUp() override {
    savedPath_ = u.path;
    u.path = dir_.path();
    // Prints its arguments on standard output and a line on standard error.
    script("zol-peek", "printf 'out:%s|' \"$@\"; echo; echo err >&2");
    // Leaves a file named "ran" behind if it is ever started, which FailureTexts looks for.
    script("not-listed", "touch " + dir_.Join("ran"));
  }
  // `u` is shared by the whole test program, so the path must be put back.
  void TearDown() override { u.path = savedPath_; }
  void script(const std::string& name, const std::string& body) {
    std::string f = dir_.WriteFile(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(f.c_str(), 0755);
  }
  ztest::TempDir dir_;
  std::string savedPath_;
};

TEST_F(SuitePrograms, VersionHelpAndOutput) {
  EXPECT_EQ(GetVersionText("zol-peek", ""), "out:-version|\n");
  EXPECT_EQ(GetVersionText("zol-peek", "-V"), "out:-V|\n");
  EXPECT_EQ(GetHelpText("zol-peek", ""), "out:-h|\nerr\n");
  // The shell's printf repeats its format for each argument, so "-h" and "list" give two "out:"
  // pieces.
  EXPECT_EQ(GetHelpText("zol-peek", "list"), "out:-h|out:list|\nerr\n");
  EXPECT_EQ(GetCmdOutput("zol-peek", ""), "out:|\nerr\n");  // one empty argument
  EXPECT_EQ(GetCmdOutput("zol-peek", "validate"), "out:validate|\nerr\n");
}

TEST_F(SuitePrograms, FailureTexts) {
  EXPECT_EQ(GetVersionText("not-listed", ""), "Command:not-listed version not available.");
  EXPECT_EQ(GetHelpText("not-listed", ""), "Command:not-listed help not available.");
  EXPECT_FALSE(dir_.ReadFile("ran")) << "a program outside the table was started";
  EXPECT_EQ(GetVersionText("", ""), "Command: version not available.");
  // This name is in the table, so the call gets past that check and fails on starting the program.
  EXPECT_EQ(GetVersionText("zol-check", ""), "Command:zol-check version not available.");  // no such file
  // GetCmdOutput does not consult the table; here too the start itself fails.
  EXPECT_EQ(GetCmdOutput("missing", "x"), "Command:missing output not available.");
  EXPECT_EQ(GetCmdOutput("", "x"), "Command: output not available.");
}

}  // namespace
}  // namespace xm
