// Starting and owning child processes: the one way every program and test of
// the suite runs another program.
//
//   core::ProcessOptions o;
//   o.program = "/usr/bin/ps";
//   o.args = {"ps", "-ef"};
//   o.stdoutSpec = core::Stdio::Pipe();
//   auto child = core::Child::Start(o);
//   if (!child) return child.error();
//   auto out = child->Collect({.maxBytes = 1 << 20});
//
// A child starts with default signal dispositions, an empty signal mask, the
// environment and working directory of its options and no descriptor of
// this process but its three standard streams. The Child object owns the
// process: it signals the child only while it has not reaped it (so the
// pid is still the child's), and kills and reaps a child still running when
// it goes away. A Child is used by one thread at a time.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

namespace core {

// How one standard stream of the child is connected.
struct Stdio {
  enum class Kind { Inherit, Null, Pipe, Descriptor };
  Kind kind = Kind::Inherit;
  // For Descriptor: moved into place in the child (the caller's own copy is
  // neither duplicated nor closed here). Null opens the null device in the
  // child, so a start costs this process no descriptor for it.
  int fd = -1;

  static Stdio Inherit() { return {Kind::Inherit, -1}; }
  static Stdio Null() { return {Kind::Null, -1}; }
  static Stdio Pipe() { return {Kind::Pipe, -1}; }
  static Stdio Descriptor(int fd) { return {Kind::Descriptor, fd}; }
};

struct ProcessOptions {
  // The program file. Without a "/" it is looked up in PATH when searchPath
  // is set; otherwise it is taken relative to the working directory.
  std::string program;
  bool searchPath = false;
  // The argument vector, argv[0] included; empty: {program}.
  std::vector<std::string> args;
  // NAME=VALUE entries (see DedupEnvironment: a later entry of a name
  // replaces an earlier one); none: this process's environment.
  std::optional<std::vector<std::string>> env;
  // Instead of `env` when set: NAME=VALUE entries that name no variable
  // twice, which the child gets as they stand (neither copied nor
  // deduplicated). The caller keeps them unchanged until Start returns.
  const std::vector<std::string>* uniqueEnv = nullptr;
  // The child's working directory; empty: this process's.
  std::string dir;
  // The child leads a process group of its own (its id is the child's pid).
  bool newProcessGroup = true;
  Stdio stdinSpec = Stdio::Inherit();
  Stdio stdoutSpec = Stdio::Inherit();
  Stdio stderrSpec = Stdio::Inherit();
};

// How a child ended, with the resources it used.
struct ExitStatus {
  int exitCode = -1;  // -1 when it ended by a signal
  int signal = 0;     // the signal that ended it, else 0
  bool coreDumped = false;
  struct rusage usage {};

  bool success() const { return exitCode == 0; }
  // "exit status 3", "signal: killed", "signal: terminated (core dumped)".
  std::string String() const;
  // User and system time of the child, in seconds.
  double userSeconds() const;
  double systemSeconds() const;
};

// What Pump read of one piped stream.
struct StreamCapture {
  std::string data;        // the first bytes, up to the pump's limit
  std::int64_t bytes = 0;  // every byte that arrived
  bool truncated() const { return bytes > static_cast<std::int64_t>(data.size()); }
};

struct PumpOptions {
  // Written to the child's standard input pipe, which is then closed.
  std::string_view input = {};
  // Bytes kept of standard output and of standard error.
  std::size_t outLimit = std::size_t(16) << 20;
  std::size_t errLimit = std::size_t(16) << 20;
  // Readable: give up (a stop of the caller's owner); -1: none.
  int cancelFd = -1;
  // Give up at this time; none: no limit.
  std::optional<std::chrono::steady_clock::time_point> deadline = {};
};

// Why Pump returned.
enum class PumpEnd {
  kEnded,      // the streams are at their end and the child has ended (not reaped)
  kCancelled,  // the cancel descriptor turned readable
  kDeadline,   // the deadline passed
};

// What Collect gathered.
struct ProcessOutput {
  std::string out, err;
  bool truncated = false;  // more than maxBytes arrived on a stream; the rest was read and dropped
  bool timedOut = false;   // the deadline passed; the child (or its group) was killed
  ExitStatus status;
};

struct CollectOptions {
  // Written to the child's standard input pipe, which is then closed.
  std::string input = {};
  // Bytes kept of each of standard output and error.
  std::size_t maxBytes = std::size_t(16) << 20;
  // Time allowed for the whole run; none: no limit.
  std::optional<std::chrono::milliseconds> timeout = {};
};

class Child {
 public:
  // Starts the program. Errors: "fork/exec <program>: <reason>" for a
  // program that cannot be started (missing, not executable, bad working
  // directory: "chdir <dir>: <reason>"), "exec: \"<name>\": executable file
  // not found in $PATH" for a name PATH does not hold.
  static Result<Child> Start(const ProcessOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  // Kills (the group of) a child that has not been reaped, reaps it and
  // closes the pipes.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The process group the child leads, or 0 when it stays in this
  // process's group.
  pid_t pgid() const { return pgid_; }
  bool reaped() const { return reaped_; }

  // This process's ends of the pipes, or -1 (not a pipe, or closed).
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  // Closes this process's end of a pipe (the child then sees end of input).
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();

  // Sends the signal to the child itself. Error "os: process already
  // finished" once it has been reaped.
  Result<void> Signal(int sig);
  // Sends the signal to the child's process group; an error when the child
  // has no group of its own or has been reaped.
  Result<void> SignalGroup(int sig);

  // Waits for the child to end and reaps it; the status is kept, so later
  // calls return it again.
  Result<ExitStatus> Wait();
  // Reaps the child when it has ended, without waiting: none while it runs.
  Result<std::optional<ExitStatus>> Poll();
  // True once the child has ended; it stays unreaped, so its pid stays its own.
  bool Exited() const;
  // Waits until the child has ended, leaving it unreaped.
  Result<void> AwaitExit() const;

  // The loop under Collect: feeds the input, reads the piped streams to
  // their end (closing each end here as it finishes) and waits until the
  // child has ended, without reaping it, so that other threads may signal
  // it meanwhile. On kCancelled and kDeadline the child may still run and
  // the unfinished pipes stay open. Needs no lock against Signal and
  // SignalGroup from other threads; the rest is the waiting thread's.
  Result<PumpEnd> Pump(const PumpOptions& options, StreamCapture& out, StreamCapture& err);

  // Feeds the input, reads standard output and error (the piped ones) to
  // their end, keeping up to maxBytes of each, then waits. When the timeout
  // passes first, the group (or the child) is killed with SIGKILL and
  // reaped. Streams that are no pipes are not read.
  Result<ProcessOutput> Collect(const CollectOptions& options);

 private:
  Child() = default;
  void release();

  pid_t pid_ = -1;
  pid_t pgid_ = 0;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
};

// Keeps every signal that can be sent to the calling thread blocked while
// it lives, all but those a fault of the thread's own raises and SIGCHLD
// while no handler takes it (the end of each child is then dropped at once
// instead of waking another thread of the process): on a thread
// that starts children again and again and takes no signal, a start then
// leaves the mask as it is instead of blocking every signal around the
// child's start and letting them go again. The mask it found is set again
// when it goes. One at a time on a thread, made and ended there.
class SignalsHeldForStarts {
 public:
  SignalsHeldForStarts();
  ~SignalsHeldForStarts();
  SignalsHeldForStarts(const SignalsHeldForStarts&) = delete;
  SignalsHeldForStarts& operator=(const SignalsHeldForStarts&) = delete;

 private:
  sigset_t old_;
  bool held_ = false;
};

// Starts the program with its standard input fed from `collect.input` (when
// not empty, else the null device), output and error piped, and collects
// them (Child::Collect).
Result<ProcessOutput> RunProgram(ProcessOptions options, const CollectOptions& collect = {});

// This process's environment as NAME=VALUE entries.
std::vector<std::string> Environment();
// The entries with every duplicate name removed in favour of its later
// value, in the order of the kept entries. Entries without "=" are dropped.
std::vector<std::string> DedupEnvironment(const std::vector<std::string>& env);
// The environment with `name` set to `value` (replacing any entry of it).
void SetEnvironmentEntry(std::vector<std::string>& env, std::string_view name, std::string_view value);
// The environment without entries of `name`.
void UnsetEnvironmentEntry(std::vector<std::string>& env, std::string_view name);

// The file PATH names for `name` (the first candidate that is an
// executable regular file), or the error of Start for a name not found. A
// name with "/" is returned as it is.
Result<std::string> LookPath(std::string_view name);
// True for a regular file this process may execute.
bool IsExecutableFile(const std::string& path);

// IsExecutableFile for a file looked at before each of many runs. While the
// path still leads to the file found executable the last time, unchanged
// since (the same device and inode, mode, owner and status change time,
// which a change of its mode, owner or access list moves), one stat
// answers; any other time the access check follows as in IsExecutableFile.
// This process's own user and groups are taken to stay as they are, and so
// are the mounts (a file system mounted again without execution is found
// by the start).
class ExecutableCheck {
 public:
  bool operator()(const std::string& path);

 private:
  std::string path_;  // the path last found executable; empty: none
  struct stat found_ {};
};

}  // namespace core
