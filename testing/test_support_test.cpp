/*
 * Checks the test helpers against real processes, files and environment variables. Most
 * expectations pair an action with the state left behind, such as variables after a guard ends, a
 * tree after its TempDir is gone, or a grandchild after a timeout. Failures that ExpectGolden
 * should raise are caught by gtest's own failure-testing macro. Tests that call setenv directly
 * clean up after themselves, and the rest rely on EnvGuard.
 */
#include "testing/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace ztest {
namespace {

using namespace std::chrono_literals;

// Keeps unset apart from empty, which the guard test needs: ZT_NEW is "" inside the block and
// absent after it.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(EnvGuard, RestoresSetChangedAndUnsetVariables) {
  ::setenv("ZT_KEEP", "original", 1);
  ::setenv("ZT_GONE", "here", 1);
  ::unsetenv("ZT_NEW");
  {
    EnvGuard env;
    env.Set("ZT_KEEP", "changed");
    // The second change shows that the guard goes back to "original" and not to the value before
    // the latest Set.
    env.Set("ZT_KEEP", "changed twice");
    env.Unset("ZT_GONE");
    env.Set("ZT_NEW", "");
    EXPECT_EQ(Env("ZT_KEEP"), "changed twice");
    EXPECT_EQ(Env("ZT_GONE"), std::nullopt);
    EXPECT_EQ(Env("ZT_NEW"), "");
  }
  EXPECT_EQ(Env("ZT_KEEP"), "original");
  EXPECT_EQ(Env("ZT_GONE"), "here");
  EXPECT_EQ(Env("ZT_NEW"), std::nullopt);
  ::unsetenv("ZT_KEEP");
  ::unsetenv("ZT_GONE");
}

TEST(RunChild, CapturesExitStatusOutputAndInput) {
  ::setenv("ZT_INHERITED", "yes", 1);
  ::setenv("ZT_DROPPED", "yes", 1);
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    ChildOptions options;
    int exit_code, signal;
    std::string out, err;
  };
  // The 1 << 20 byte cases exceed what a pipe normally holds on Linux, so cat gets through only if
  // its input is written while its output is read. The program true exits without reading, so its
  // input cannot all be delivered, and that must not count as a failure. "a=b" checks that only
  // the first "=" separates name from value, and ${ZT_DROPPED-unset} prints "unset" only for a
  // variable that is absent, not for an empty one.
  const std::vector<Case> cases = {
      {"exit code and both streams", {"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, 3, 0, "out\n", "err\n"},
      {"standard input", {"cat"}, {.stdin_text = "line 1\nline 2"}, 0, 0, "line 1\nline 2", ""},
      {"large input and output", {"cat"}, {.stdin_text = std::string(1 << 20, 'x')}, 0, 0, std::string(1 << 20, 'x'), ""},
      {"input the child ignores", {"true"}, {.stdin_text = std::string(1 << 20, 'x')}, 0, 0, "", ""},
      {"environment",
       {"sh", "-c", "echo \"$ZT_INHERITED $ZT_ADDED ${ZT_DROPPED-unset}\""},
       {.env = {"ZT_ADDED=a=b"}, .unset_env = {"ZT_DROPPED"}},
       0, 0, "yes a=b unset\n", ""},
      {"working directory", {"pwd"}, {.cwd = dir.path()}, 0, 0, dir.path() + "\n", ""},
      {"killed by a signal", {"sh", "-c", "kill -TERM $$"}, {}, -1, SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    ChildResult r = RunChild(c.argv, c.options);
    EXPECT_EQ(r.start_error, "") << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.signal, c.signal) << c.name;
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  ::unsetenv("ZT_INHERITED");
  ::unsetenv("ZT_DROPPED");
}

TEST(RunChild, ReportsWhatCannotStart) {
  ChildResult r = RunChild({"/nonexistent/program"});
  EXPECT_EQ(r.start_error, "fork/exec /nonexistent/program: no such file or directory");
  EXPECT_EQ(r.exit_code, -1);
  // The program itself exists here, so the error has to come from the working directory.
  r = RunChild({"true"}, {.cwd = "/nonexistent"});
  EXPECT_EQ(r.start_error, "chdir /nonexistent: no such file or directory");
}

TEST(RunChild, TimeOutKillsTheWholeProcessGroup) {
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; only a group kill ends it.
  ChildResult r = RunChild({"sh", "-c", "sleep 30 & echo $!; wait"}, {.timeout = 300ms});
  // The bound lies far below the 30 s sleep, so waiting for the grandchild to finish by itself
  // would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  ASSERT_FALSE(r.out.empty());
  // The shell printed the background job's pid; stoi stops at the newline after it.
  pid_t grandchild = std::stoi(r.out);
  EXPECT_TRUE(WaitFor("grandchild " + std::to_string(grandchild) + " to end", [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    // The third field of the stat file is the state. A vanished file or a zombie both count as
    // ended, since a killed process keeps its entry until its new parent reaps it.
    return !(stat >> pid >> comm >> state) || state == "Z";
  }));
}

TEST(RunChild, ChildInheritsNoOtherDescriptorAndHasItsOwnGroup) {
  // F_DUPFD takes the lowest free number from 50 up, clear of the low descriptors the shell may
  // use itself.
  int leaky = ::fcntl(0, F_DUPFD, 50);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 50);
  std::string fd = std::to_string(leaky);
  // Field 5 of the stat file is the process group, and $$ stays the shell's own pid inside the
  // command substitution.
  ChildResult r = RunChild(
      {"sh", "-c", "if [ -e /proc/self/fd/" + fd + " ]; then echo open; else echo closed; fi; "
                   "echo $(cut -d' ' -f5 /proc/$$/stat) $$"});
  ::close(leaky);
  std::istringstream out(r.out);
  std::string state, pgid, pid;
  out >> state >> pgid >> pid;
  EXPECT_EQ(state, "closed");
  // A group number equal to the pid means the child leads its own group, which is what lets a
  // group signal spare the test program.
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(std::to_string(::getpgrp()), pgid);
}

TEST(Child, ReadsLinesThenStopsOnSignal) {
  // exec replaces the shell with sleep, so the process that is waited for is the one that dies
  // from the signal.
  auto child = Child::Start({"sh", "-c", "echo ready; exec sleep 30"});
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(child->ReadLine(60s), "ready");
  // The pipe is still open, so this nullopt comes from the timeout and not from the end of output.
  EXPECT_EQ(child->ReadLine(100ms), std::nullopt);
  child->Signal(SIGTERM);
  ChildResult r = child->Wait(60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGTERM);
}

TEST(WaitFor, PollsUntilTheConditionHoldsOrNamesWhatItAwaited) {
  int calls = 0;
  // The condition turns true on exactly the third call, so the count also shows that polling stops
  // there.
  EXPECT_TRUE(WaitFor("the third call", [&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
  // Held from the start: one look, no pause.
  calls = 0;
  EXPECT_TRUE(WaitFor("anything", [&] { return ++calls > 0; }, 0ms));
  EXPECT_EQ(calls, 1);
  calls = 0;
  ::testing::AssertionResult never = WaitFor("the moon", [&] { return ++calls < 0; }, 30ms);
  EXPECT_FALSE(never);
  EXPECT_STREQ(never.message(), "gave up after 30 ms waiting for the moon");
  EXPECT_GE(calls, 2) << "looked again after the first pause";
}

TEST(TempDir, RemovesEverythingIncludingReadOnlyDirectories) {
  std::string path;
  {
    TempDir dir;
    // The path is copied because it is needed after the object is gone.
    path = dir.path();
    std::string file = dir.WriteFile("a/b/c.txt", "text", 0600);
    EXPECT_EQ(dir.ReadFile("a/b/c.txt"), "text");
    EXPECT_EQ(dir.ReadFile("missing"), std::nullopt);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::chmod(dir.Join("a/b").c_str(), 0500);
    ::chmod(dir.Join("a").c_str(), 0);
  }
  // With a at mode 0 and a/b at 0500, a user other than root can delete the tree only after each
  // directory is widened, parent first.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Golden, LineDiffShowsChangedLinesWithContext) {
  EXPECT_EQ(LineDiff("same\n", "same\n"), "");
  EXPECT_EQ(LineDiff("1\n2\n3\n4\n5\n6\nold\n7\n", "1\n2\n3\n4\n5\n6\nnew\nadded\n7\n"),
            "--- expected\n+++ actual\n@@ from line 4 @@\n"
            "  4\n  5\n  6\n- old\n+ new\n+ added\n  7\n");
  EXPECT_EQ(LineDiff("a\n", "a"), "--- expected\n+++ actual\n@@ from line 1 @@\n- a\n+ a\\ (no newline at end)\n");
}

TEST(Golden, ComparesAndUpdatesFiles) {
  TempDir dir;
  std::string golden = dir.WriteFile("testdata/x.golden", "one\ntwo\n");
  ExpectGolden("one\ntwo\n", golden);
  // The macro passes only if the call raises one non-fatal failure containing this text, so the
  // expected mismatch does not fail the test.
  EXPECT_NONFATAL_FAILURE(ExpectGolden("one\nthree\n", golden), "- two\n+ three");
  EXPECT_NONFATAL_FAILURE(ExpectGolden("x", dir.Join("testdata/missing.golden")), "ZOL_UPDATE_GOLDEN=1");
  {
    EnvGuard env;
    env.Set("ZOL_UPDATE_GOLDEN", "1");
    ExpectGolden("one\nthree\n", golden);
    // The sub directory does not exist yet, so this also covers the creation of parent
    // directories.
    ExpectGolden("new\n", dir.Join("testdata/sub/new.golden"));
  }
  EXPECT_EQ(dir.ReadFile("testdata/x.golden"), "one\nthree\n");
  EXPECT_EQ(dir.ReadFile("testdata/sub/new.golden"), "new\n");
}

TEST(Directories, ComeFromTheTestEnvironment) {
  // The guard puts back the directories given by the test registration for the tests that follow.
  EnvGuard env;
  env.Set("ZOL_BIN_DIR", "/build/bin");
  env.Set("ZOL_SOURCE_DIR", "/src");
  EXPECT_EQ(BinDir(), "/build/bin");
  EXPECT_EQ(BinPath("consul-test-server"), "/build/bin/consul-test-server");
  EXPECT_EQ(SourceDir(), "/src");
  env.Unset("ZOL_BIN_DIR");
  env.Unset("ZOL_SOURCE_DIR");
  // With both variables unset the paths come from the build, so the source tree must really
  // contain this directory.
  EXPECT_TRUE(std::filesystem::is_directory(SourceDir() + "/testing")) << SourceDir();
  EXPECT_FALSE(BinDir().empty());
}

}  // namespace
}  // namespace ztest
