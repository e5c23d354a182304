// Helpers shared by the suite's tests: temporary directories, environment
// guards, child processes, golden files and the build's directories.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/process.h"
#include "common/core/result.h"

namespace testing {
class AssertionResult;
}  // namespace testing

namespace ztest {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away (modes are widened first so read-only trees go
// too).
class TempDir {
 public:
  TempDir();
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string Join(std::string_view rel) const;
  // Writes `content` to Join(rel), creating parent directories; returns the
  // full path. Aborts the test program when the file cannot be written.
  std::string WriteFile(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
  // The content of Join(rel), or nullopt when it cannot be read.
  std::optional<std::string> ReadFile(std::string_view rel) const;

 private:
  std::string path_;
};

// Sets and unsets environment variables and restores every touched variable
// to its first-seen state on destruction; every change is announced with
// core::EnvironmentChanged. Use it only where no other thread reads the
// environment.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct ChildOptions {
  std::vector<std::string> env = {};        // "NAME=VALUE" added to (or replacing in) the inherited environment
  std::vector<std::string> unset_env = {};  // names removed from the inherited environment
  std::string stdin_text = {};              // written to the child's standard input, which is then closed
  std::chrono::milliseconds timeout{30000};
  std::string cwd = {};                     // working directory; empty: the current one
};

struct ChildResult {
  int exit_code = -1;  // the exit status; -1 when killed by a signal or not started
  int signal = 0;      // the terminating signal, 0 when it exited
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string start_error;  // why the program could not be started; "" when it ran
};

// A running child process with piped standard input, output and error,
// started through core::Child: its own process group, default signal
// dispositions, an empty signal mask, no descriptor but the three pipes. The
// destructor kills the group and reaps the child if it is still running.
class Child {
 public:
  // argv[0] without "/" is looked up in PATH.
  static core::Result<Child> Start(const std::vector<std::string>& argv, const ChildOptions& options = {});
  Child(Child&& other) noexcept = default;
  Child& operator=(Child&& other) noexcept = default;
  ~Child();

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // One line of standard output without its newline; nullopt at end of
  // output or when none arrives within `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Sends `sig` to the child's process group.
  void Signal(int sig);
  // Closes standard input, collects the rest of the output and waits for
  // the exit; after `timeout` the group is killed (timed_out set).
  ChildResult Wait(std::chrono::milliseconds timeout);

 private:
  Child() = default;
  std::unique_ptr<core::Child> child_;
  std::string out_buf_;  // output read ahead by ReadLine
  std::string pending_in_;
};

// Runs a program to its end (see Child), feeding options.stdin_text.
ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

// The directory of the built programs (ZOL_BIN_DIR, set by the test
// registration), and the source tree (ZOL_SOURCE_DIR); when a variable is
// unset, the directory of the build that compiled this library.
std::string BinDir();
std::string SourceDir();
// BinDir() + "/" + program.
std::string BinPath(std::string_view program);

// The regular files of a directory below SourceDir() (such as a fuzz
// target's kept corpus), each path with its content, in path order; empty
// when the directory cannot be read.
std::vector<std::pair<std::string, std::string>> CorpusFiles(std::string_view rel);

// Compares `actual` to the golden file at `path` (relative paths are taken
// from SourceDir(), e.g. "common/x/testdata/y.golden"). With
// ZOL_UPDATE_GOLDEN=1 the file is rewritten instead and the check passes.
// A mismatch is a non-fatal test failure showing a line diff.
void ExpectGolden(std::string_view actual, const std::string& path);
// The comparison itself: "" when equal, else a readable line diff
// ("- expected" / "+ actual" lines with context).
std::string LineDiff(std::string_view expected, std::string_view actual);

// Success when the child ended with `code` and wrote exactly `out` and `err`;
// otherwise a failure naming each difference:
//   EXPECT_TRUE(ztest::Exited(RunChild(argv), 1, "", "Invalid command: frob\n"));
::testing::AssertionResult Exited(const ChildResult& r, int code, std::string_view out, std::string_view err);

// Polls `condition` until it holds, for at most `deadline` (generous by
// default: on a busy machine the programs under test are slow, not wrong).
// Success once it holds; otherwise a failure naming `what` was awaited:
//   ASSERT_TRUE(ztest::WaitFor("the pid file", [&] { return dir.ReadFile("x.pid").has_value(); }));
::testing::AssertionResult WaitFor(std::string_view what, const std::function<bool()>& condition,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Changes the environment a child gets: "NAME=value" replaces every entry of
// NAME in options.env (or adds one), a "NAME" without "=" takes NAME out of
// options.env and removes it from what the child inherits.
void OverrideEnv(ChildOptions& options, const std::vector<std::string>& overrides);

// The messages of log records in the "file" layout ("<time> INFO  [file:line]
// [source] - <message>"), one per line of `text`, without what comes before
// the message.
std::vector<std::string> LogMessages(std::string_view text);

}  // namespace ztest
