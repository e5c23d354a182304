/*
 * Tests how the logs options decide which records pass, without a log stream or Consul. Each case
 * parses real option words into a command and asks passesFilter about one hand-made record, so
 * parsing and filtering are checked together. The match files are written to a temporary directory
 * that belongs to the fixture.
 */
#include "opscli/logs.h"

#include <gtest/gtest.h>

#include "opscli/opscli_testenv.h"
#include "testing/test_support.h"

namespace opscli {
namespace {

event::log::Payload record(event::log::Level level, std::string source, std::string message) {
  event::log::Payload p;
  p.Level = level;
  p.Source = std::move(source);
  p.Message = std::move(message);
  return p;
}

class LogsFilter : public ::testing::Test {
 protected:
  // The error texts compared below come from the message catalogs, so these must be loaded before
  // any parsing.
  void SetUp() override { testenv::Catalogs(); }
  testenv::CapturedOut out_;
  ztest::TempDir dir_;
};

TEST_F(LogsFilter, LevelSourceAndMessageExpressions) {
  using L = event::log::Level;
  // Yields two expressions, "disk.*full" and "quota": the outer spaces are trimmed, and the empty
  // line and the one holding a tab are skipped.
  const std::string matchFile = dir_.WriteFile("m", "  disk.*full  \n\n\t\nquota\n");
  // The rows also fix some edge cases: level names ignore case, "none" rejects even fatal records,
  // and a match file of blank lines filters nothing, just as if no expression had been given.
  struct Row {
    std::vector<std::string> args;
    event::log::Payload p;
    bool passes;
  } rows[] = {
      {{}, record(L::trace, "a", "b"), true},
      {{"--min-level", "WARN"}, record(L::info, "a", "b"), false},
      {{"--min-level", "warn"}, record(L::warn, "a", "b"), true},
      {{"--min-level", "none"}, record(L::fatal, "a", "b"), false},
      {{"--source", "^agent"}, record(L::info, "agent-1", "x"), true},
      {{"--source", "^agent"}, record(L::info, "my-agent", "x"), false},
      // Unanchored: a match anywhere in the text.
      {{"--match", "full"}, record(L::info, "s", "the disk is full now"), true},
      // Source and message expressions are alternatives.
      {{"--source", "x", "--match", "y"}, record(L::info, "x1", "none"), true},
      {{"--source", "x", "--match", "y"}, record(L::info, "z", "why"), true},
      {{"--source", "x", "--match", "y"}, record(L::info, "z", "none"), false},
      // The file's lines, trimmed; blank lines add nothing.
      {{"--match-file", matchFile}, record(L::info, "s", "disk 3 full"), true},
      {{"--match-file", matchFile}, record(L::info, "s", "over quota"), true},
      {{"--match-file", matchFile}, record(L::info, "s", "fine"), false},
      {{"--match-file", matchFile, "--min-level", "error"}, record(L::warn, "s", "quota"), false},
      {{"--match-file", dir_.WriteFile("blank", "\n  \n")}, record(L::info, "s", "anything"), true},
  };
  for (const auto& r : rows) {
    // A new command for each row, because ParseFlags appends to the filters and earlier
    // expressions would otherwise still match.
    LogsCmd cmd;
    auto parsed = cmd.ParseFlags(r.args);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(cmd.passesFilter(r.p), r.passes) << r.args.size() << " " << r.p.Source << " " << r.p.Message;
  }
}

TEST_F(LogsFilter, MatchFileErrors) {
  // The first line compiles, so the failure shows that later lines are checked too.
  const std::string bad = dir_.WriteFile("bad", "ok\n(unclosed\n");
  LogsCmd cmd;
  EXPECT_EQ(cmd.ParseFlags({"--match-file", bad}).error().text(), "Invalid regular expression: missing ): (unclosed");
  // Joining an empty name gives the directory itself. It passes stat and a read-only open, so the
  // error appears at the read, as the expected text shows.
  const std::string dirAsFile = dir_.Join("");
  EXPECT_TRUE(LogsCmd().ParseFlags({"--match-file", dirAsFile}).error().text().starts_with(
      "Unable to read match file [" + dirAsFile + "]: read "))
      << LogsCmd().ParseFlags({"--match-file", dirAsFile}).error().text();
  // One line of 70000 characters exceeds the line reader's limit, which must surface as a read
  // error rather than a cut-off expression.
  const std::string longLine = dir_.WriteFile("long", std::string(70000, 'a') + "\n");
  EXPECT_TRUE(LogsCmd().ParseFlags({"--match-file", longLine}).error().text().starts_with(
      "Unable to read match file [" + longLine + "]: line 1 of " + longLine + " is longer than"));
}

}  // namespace
}  // namespace opscli
