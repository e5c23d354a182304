/*
 * Checks the program tables, the text and number helpers, the resource queries and the functions
 * that run suite programs. The helper tests lean towards edges such as signs, empty text and wrong
 * lengths. The program tests write small shell scripts into a temporary directory and point the
 * shared option u.path at it, so real processes are started without installed suite programs.
 */
#include "xm/xmprog.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>

#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/xmoptions.h"

namespace xm {
namespace {

TEST(ProgramTables, Values) {
  EXPECT_EQ(eventTypes.size(), 5u);
  EXPECT_EQ(eventTypes.at("zol.application.topic"), "application");
  EXPECT_EQ(eventTypes.at("zol.notification"), "notification");
  EXPECT_EQ(KivPgms.size(), 19u);
  for (const auto& [pgm, arg] : KivPgms) EXPECT_EQ(arg, "-version") << pgm;
  EXPECT_TRUE(KivPgms.contains("ops-vorn-admin"));
}

TEST(Utilities, CommaFormat) {
  // INT64_MIN is included because its magnitude does not fit in an int64_t, so formatting by plain
  // negation would overflow.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},         {999, "999"},           {1000, "1,000"},
      {-1234, "-1,234"}, {1234567, "1,234,567"}, {-999, "-999"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(commaFormat(n), want) << n;
}

TEST(Utilities, ErrorsFromStatus) {
  // Empty text and a bare "exit status" leave no number to read, so both count as an error, while
  // a plain "0" needs no prefix.
  const std::pair<const char*, int> cases[] = {
      {"exit status 0", 0}, {"exit status 2", 1}, {"signal: killed", 1}, {"", 1}, {"0", 0}, {"exit status", 1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(errorsFromStatus(text), want) << text;
}

TEST(Utilities, DurationUntil) {
  EXPECT_EQ(durationUntilString(core::Time()), "N.A.");
  EXPECT_EQ(durationUntilString(core::Time::Now().Add(-std::chrono::seconds(1))), "past");
  // The text is parsed back instead of compared, because some time passes between this call to Now
  // and the one inside the function; the result must lie just under one hour.
  auto left = core::ParseDuration(durationUntilString(core::Time::Now().Add(std::chrono::hours(1))));
  ASSERT_TRUE(left);
  EXPECT_LT(*left, std::chrono::hours(1));
  EXPECT_GT(*left, std::chrono::minutes(59));
}

TEST(Utilities, HexToByte) {
  EXPECT_EQ(*hexToByte("5f"), 95);
  EXPECT_EQ(*hexToByte("A0"), 160);
  for (int d = 0; d < 16; ++d) {
    const char* digits = "0123456789abcdef";
    EXPECT_EQ(*hexToByte(std::string("0") + digits[d]), d);
  }
  EXPECT_EQ(hexToByte("123").error().text(), "Input hex string '123' length not 2");
  EXPECT_EQ(hexToByte("g1").error().text(), "Hex translation value outside range 0-F");
}

TEST(Utilities, PosAndScanAll) {
  EXPECT_EQ(pos(':', "Name:\tbash"), 4);
  EXPECT_EQ(pos('x', "abc"), -1);
  EXPECT_EQ(scanAll("Name:\tbash", ": \t"), (std::vector<std::string>{"Name", "bash"}));
  // Leading, doubled and trailing separators produce no empty fields.
  EXPECT_EQ(scanAll("::a::b:", ":"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(scanAll("", ":").empty());
  EXPECT_TRUE(scanAll("abc", "").empty());
}

TEST(Utilities, ResourceQueries) {
  Rusage ru;
  ASSERT_TRUE(Getrusage(0, ru));
  EXPECT_GT(ru.Maxrss, 0);
  EXPECT_TRUE(Getrusage(-1, ru));
  Rlimit rl;
  ASSERT_TRUE(Getrlimit(RLIMIT_NOFILE, rl));
  EXPECT_LE(rl.Cur, rl.Max);
  // The values 7 and 8 are put in beforehand so that a failed query which wrote to the record
  // would show.
  Rlimit untouched{7, 8};
  EXPECT_FALSE(Getrlimit(-5, untouched));
  EXPECT_EQ(untouched.Cur, 7u);
}

// Suite programs replaced by small scripts in a directory given as -path.
class SuitePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    // The options object is shared by the whole test process, so the old path is kept for TearDown
    // to put back.
    savedPath_ = u.path;
    u.path = dir_.path();
    // Prints its arguments on standard output and a line on standard error.
    script("zol-peek", "printf 'out:%s|' \"$@\"; echo; echo err >&2");
    // Starting this script would create the file "ran"; FailureTexts takes its absence as proof
    // that the table is consulted before anything is started.
    script("not-listed", "touch " + dir_.Join("ran"));
  }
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
  // The shell's printf repeats its format for each argument, so "-h" and "list" give
  // "out:-h|out:list|", and echo then adds the newline.
  EXPECT_EQ(GetHelpText("zol-peek", "list"), "out:-h|out:list|\nerr\n");
  EXPECT_EQ(GetCmdOutput("zol-peek", ""), "out:|\nerr\n");  // one empty argument
  EXPECT_EQ(GetCmdOutput("zol-peek", "validate"), "out:validate|\nerr\n");
}

TEST_F(SuitePrograms, FailureTexts) {
  EXPECT_EQ(GetVersionText("not-listed", ""), "Command:not-listed version not available.");
  EXPECT_EQ(GetHelpText("not-listed", ""), "Command:not-listed help not available.");
  EXPECT_FALSE(dir_.ReadFile("ran")) << "a program outside the table was started";
  EXPECT_EQ(GetVersionText("", ""), "Command: version not available.");
  EXPECT_EQ(GetVersionText("zol-check", ""), "Command:zol-check version not available.");  // no such file
  EXPECT_EQ(GetCmdOutput("missing", "x"), "Command:missing output not available.");
  EXPECT_EQ(GetCmdOutput("", "x"), "Command: output not available.");
}

}  // namespace
}  // namespace xm
