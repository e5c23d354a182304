#include "common/core/process.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>

#include <cstdio>
#include <map>
#include <tuple>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;

ProcessOptions shell(const std::string& script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"sh", "-c", script};
  return o;
}

// The script with its standard output and error piped to this process.
ProcessOptions piped(const std::string& script) {
  ProcessOptions o = shell(script);
  o.stdoutSpec = Stdio::Pipe();
  o.stderrSpec = Stdio::Pipe();
  return o;
}

TEST(DedupEnvironment, LaterValuesWinInTheirOrder) {
  struct {
    std::vector<std::string> in, want;
  } rows[] = {
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"A=1", "junk", "B="}, {"A=1", "B="}},
      {{}, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(DedupEnvironment(r.in), r.want);
  std::vector<std::string> env{"A=1", "B=2"};
  SetEnvironmentEntry(env, "A", "9");
  UnsetEnvironmentEntry(env, "B");
  EXPECT_EQ(env, (std::vector<std::string>{"A=9"}));
}

TEST(Child, RunsWithItsEnvironmentDirectoryGroupAndCleanSignalState) {
  // Dispositions and mask of this process must not reach the child.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ign, &old);
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
  int leaky = ::fcntl(0, F_DUPFD, 50);  // deliberately without close-on-exec

  ProcessOptions o = shell(
      "echo $Z; pwd; echo $(cut -d' ' -f5 /proc/$$/stat) $$; grep -E '^Sig(Blk|Ign)' /proc/self/status; "
      "[ -e /proc/self/fd/" + std::to_string(leaky) + " ] && echo leaked; echo err >&2; exit 3");
  o.env = std::vector<std::string>{"Z=old", "PATH=/usr/bin:/bin", "Z=new"};
  o.dir = "/tmp";
  auto out = RunProgram(o);
  ::close(leaky);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(out) << out.error().text();

  std::istringstream lines(out->out);
  std::string z, dir, pgid, pid;
  lines >> z >> dir >> pgid >> pid;
  EXPECT_EQ(z, "new");
  EXPECT_EQ(dir, "/tmp");
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(out->out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out->out;
  EXPECT_NE(out->out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out->out;
  EXPECT_EQ(out->out.find("leaked"), std::string::npos);
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(out->status.exitCode, 3);
  EXPECT_EQ(out->status.String(), "exit status 3");
}

void noteChild(int) {}

TEST(SignalsHeldForStarts, BlocksWhatCanBeSentWhileAChildStillStartsClean) {
  // SIGCHLD stays open while no handler takes it (the kernel then drops a
  // child's end at once) and is held like the others when one does.
  for (const bool handled : {false, true}) {
    struct sigaction act {}, was {};
    act.sa_handler = handled ? &noteChild : SIG_DFL;
    ::sigaction(SIGCHLD, &act, &was);
    std::thread([handled] {
      sigset_t before, during, after;
      ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
      std::optional<Result<ProcessOutput>> out;
      {
        SignalsHeldForStarts held;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &during);
        out = RunProgram(shell("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
      }
      ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
      for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGUSR1}) EXPECT_TRUE(sigismember(&during, sig)) << sig;
      EXPECT_EQ(sigismember(&during, SIGCHLD) == 1, handled) << "handled " << handled;
      for (int sig : {SIGSEGV, SIGBUS, SIGFPE}) EXPECT_FALSE(sigismember(&during, sig)) << sig;
      for (int sig = 1; sig < 32; ++sig) EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
      ASSERT_TRUE(*out) << out->error().text();
      EXPECT_NE((*out)->out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << (*out)->out;
      EXPECT_NE((*out)->out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << (*out)->out;
    }).join();
    ::sigaction(SIGCHLD, &was, nullptr);
  }
}

TEST(ExecutableCheck, AnswersAgainWhenThePathLeadsElsewhereOrTheFileChanged) {
  char dir[] = "/tmp/exec_check_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/link", own = std::string(dir) + "/own";
  ExecutableCheck check;
  // Files of the system, changed long ago, are the ones a check keeps; the
  // link makes one path lead to each in turn.
  struct {
    const char* target;
    bool executable;
  } rows[] = {
      {"/bin/true", true},   {"/bin/true", true},  {"/etc/passwd", false}, {"/bin/true", true},
      {"/usr/share", false}, {"/bin/true", true},  {"missing", false},     {"/bin/true", true},
  };
  for (const auto& r : rows) {
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(r.target, link.c_str()), 0);
    EXPECT_EQ(check(link), r.executable) << r.target;
    EXPECT_EQ(IsExecutableFile(link), r.executable) << r.target;
  }
  // A file of its own, changed just now, loses its mode bits between two
  // checks.
  int fd = ::open(own.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(check(own));
  ASSERT_EQ(::chmod(own.c_str(), 0644), 0);
  EXPECT_FALSE(check(own));
  ::unlink(link.c_str());
  ::unlink(own.c_str());
  ::rmdir(dir);
}

TEST(Child, AUniqueEnvironmentIsGivenAsItStands) {
  const std::vector<std::string> few{"B=2", "A=1", "EMPTY="};
  // More entries than the start's vectors keep on its stack.
  std::vector<std::string> many;
  std::string manyOut;
  for (int i = 0; i < 300; ++i) {
    many.push_back("V" + std::to_string(i) + "=" + std::to_string(i));
    manyOut += many.back() + "\n";
  }
  // With and without an argument vector: the arguments end where the
  // environment starts.
  struct {
    std::vector<std::string> args;
    const std::vector<std::string>* env;
    std::string want;
  } rows[] = {
      {{}, &few, "B=2\nA=1\nEMPTY=\n"},
      {{"env", "-u", "A"}, &few, "B=2\nEMPTY=\n"},
      {{"env", "-u", "A"}, &many, manyOut},
  };
  for (const auto& row : rows) {
    ProcessOptions o;
    o.program = "/usr/bin/env";
    o.args = row.args;
    o.uniqueEnv = row.env;
    o.env = std::vector<std::string>{"C=3"};  // not used beside it
    auto out = RunProgram(o);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->out, row.want) << row.args.size() << " arguments, " << row.env->size() << " entries";
  }
}

TEST(Child, StartErrors) {
  ProcessOptions missing;
  missing.program = "/nonexistent/program";
  ProcessOptions badDir = shell("true");
  badDir.dir = "/nonexistent";
  ProcessOptions notInPath;
  notInPath.program = "no-such-program-zol";
  notInPath.searchPath = true;
  struct {
    const ProcessOptions* options;
    const char* want;
  } rows[] = {
      {&missing, "fork/exec /nonexistent/program: no such file or directory"},
      {&badDir, "chdir /nonexistent: no such file or directory"},
      {&notInPath, "exec: \"no-such-program-zol\": executable file not found in $PATH"},
  };
  for (const auto& r : rows) {
    auto c = Child::Start(*r.options);
    ASSERT_FALSE(c) << r.want;
    EXPECT_EQ(c.error().text(), r.want);
  }
}

TEST(Child, SignalsUntilReapedAndReportsUsage) {
  ProcessOptions o = shell("i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; exec sleep 30");
  auto c = Child::Start(o);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_GT(c->pid(), 0);
  auto running = c->Poll();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(c->SignalGroup(SIGTERM));
  auto st = c->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(st->String(), "signal: terminated");
  EXPECT_GE(st->userSeconds() + st->systemSeconds(), 0.0);
  auto again = c->Signal(SIGTERM);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "os: process already finished");
  EXPECT_FALSE(c->SignalGroup(SIGTERM));
}

TEST(Child, CollectBoundsOutputFeedsInputAndKillsAtTheDeadline) {
  auto big = RunProgram(shell("head -c 100000 /dev/zero; echo done >&2"), {.maxBytes = 10});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 10u);
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(big->err, "done\n");

  auto echo = RunProgram(shell("cat"), {.input = "fed\n"});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->out, "fed\n");

  // The grandchild keeps the pipe open; the deadline kills the whole group.
  auto start = std::chrono::steady_clock::now();
  auto slow = RunProgram(shell("echo begun; sleep 30 & wait"), {.timeout = 300ms});
  ASSERT_TRUE(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(slow->timedOut);
  EXPECT_EQ(slow->status.signal, SIGKILL);
  EXPECT_EQ(slow->out, "begun\n");
}

TEST(Child, WritesIntoAGivenDescriptor) {
  char path[] = "/tmp/zol-process-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ProcessOptions o = shell("echo to-file");
  o.stdoutSpec = Stdio::Descriptor(fd);
  o.stdinSpec = Stdio::Null();
  auto c = Child::Start(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->stdoutFd(), -1);
  ASSERT_TRUE(c->Wait());
  char buf[32] = {0};
  EXPECT_EQ(::pread(fd, buf, sizeof buf - 1, 0), 8);
  EXPECT_STREQ(buf, "to-file\n");
  ::close(fd);
  ::unlink(path);
}

TEST(Child, StartLeavesTheCallersDescriptorsAsTheyWere) {
  // A given descriptor is the caller's: still open after the start, and the
  // start adds none of its own (the null device is opened by the child).
  auto openFds = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    return n;
  };
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int before = openFds();
  ProcessOptions o = shell("read line; echo out; echo err >&2");
  o.stdinSpec = Stdio::Null();
  o.stdoutSpec = Stdio::Descriptor(fds[1]);
  o.stderrSpec = Stdio::Descriptor(fds[1]);
  auto c = Child::Start(o);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(openFds(), before);
  EXPECT_GE(::fcntl(fds[1], F_GETFD), 0);
  ::close(fds[1]);
  ASSERT_TRUE(c->Wait());
  EXPECT_EQ(openFds(), before - 1);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "out\nerr\n");  // read saw the end of /dev/null at once
}

// What each open descriptor of this process refers to, with its flags.
std::map<int, std::tuple<dev_t, ino_t, int, int>> descriptorTable() {
  std::map<int, std::tuple<dev_t, ino_t, int, int>> table;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) table[fd] = {st.st_dev, st.st_ino, ::fcntl(fd, F_GETFD), ::fcntl(fd, F_GETFL)};
  }
  return table;
}

TEST(Child, StartsOfEveryKindKeepTheCallersDescriptorTable) {
  // The child moves its streams into 0, 1 and 2 and closes the rest in a
  // table of its own: this process's 0, 1, 2 and others, with and without
  // close-on-exec, stay what they were, whether the start succeeds or its
  // child fails on the way to the exec.
  int spare = ::fcntl(1, F_DUPFD, 40);  // without close-on-exec
  ASSERT_GE(spare, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  struct {
    const char* what;
    Stdio in, out, err;
    std::string dir;
  } rows[] = {
      {"pipes", Stdio::Pipe(), Stdio::Pipe(), Stdio::Pipe(), ""},
      {"null and given", Stdio::Null(), Stdio::Descriptor(pipeFds[1]), Stdio::Descriptor(2), ""},
      {"low given", Stdio::Descriptor(0), Stdio::Descriptor(1), Stdio::Null(), ""},
      {"failed chdir", Stdio::Null(), Stdio::Pipe(), Stdio::Descriptor(1), "/nonexistent/zol-dir"},
  };
  const auto before = descriptorTable();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ProcessOptions o = shell("echo out; echo err >&2");
    o.stdinSpec = r.in;
    o.stdoutSpec = r.out;
    o.stderrSpec = r.err;
    o.dir = r.dir;
    {
      auto c = Child::Start(o);
      if (!r.dir.empty()) {
        EXPECT_FALSE(c);
      } else {
        ASSERT_TRUE(c) << c.error().text();
        EXPECT_TRUE(c->Collect({}));
      }
    }
    EXPECT_EQ(descriptorTable(), before);
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(spare);
}

TEST(Child, StartsWhereAChildCannotMakeATableOfItsOwn) {
  // As on a kernel without close_range and under a filter that refuses
  // unshare: the first start finds out and starts again with a copy of
  // the table made at the start, and so do the later ones, each child
  // still with its streams only and this process's table as it was.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit few {1024, 1024};
    ::setrlimit(RLIMIT_NOFILE, &few);  // the closing loop's bound without close_range
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(10);
    const int leaky = ::fcntl(1, F_DUPFD, 60);  // without close-on-exec
    const auto before = descriptorTable();
    for (int i = 0; i < 2; ++i) {
      ProcessOptions o = shell("[ -e /proc/self/fd/" + std::to_string(leaky) + " ] && echo leaked; echo out");
      auto out = RunProgram(o);
      if (!out) ::_exit(11);
      if (out->out != "out\n" || !out->status.success()) ::_exit(12);
      if (descriptorTable() != before) ::_exit(13);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Child, PumpCountsPastItsLimitAndLeavesTheChildUnreaped) {
  auto c = Child::Start(piped("head -c 5000 /dev/zero; echo e >&2"));
  ASSERT_TRUE(c);
  StreamCapture out, err;
  auto end = c->Pump({.outLimit = 100}, out, err);
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(*end, PumpEnd::kEnded);
  EXPECT_EQ(out.data.size(), 100u);
  EXPECT_EQ(out.bytes, 5000);
  EXPECT_TRUE(out.truncated());
  EXPECT_EQ(err.data, "e\n");
  // Ended but not reaped: its pid cannot have gone to another process.
  EXPECT_TRUE(c->Exited());
  EXPECT_FALSE(c->reaped());
  ASSERT_TRUE(c->Wait());
}

TEST(Child, PumpGivesUpWhenCancelledOrPastItsDeadline) {
  int cancel[2];
  ASSERT_EQ(::pipe2(cancel, O_CLOEXEC), 0);
  ASSERT_EQ(::write(cancel[1], "x", 1), 1);
  struct {
    PumpOptions options;
    PumpEnd want;
  } rows[] = {
      {{.cancelFd = cancel[0]}, PumpEnd::kCancelled},
      {{.deadline = std::chrono::steady_clock::now() + 100ms}, PumpEnd::kDeadline},
  };
  for (const auto& r : rows) {
    ProcessOptions o = shell("exec sleep 30");
    o.stdoutSpec = Stdio::Pipe();
    auto c = Child::Start(o);
    ASSERT_TRUE(c);
    StreamCapture out, err;
    auto end = c->Pump(r.options, out, err);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, r.want);
    // Still running and still this owner's to signal.
    EXPECT_FALSE(c->Exited());
    ASSERT_TRUE(c->Signal(SIGKILL));
    auto st = c->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
  }
  ::close(cancel[0]);
  ::close(cancel[1]);
}

TEST(Child, PumpAwaitsAChildThatClosedItsStreamsAndRunsOn) {
  // The streams' end is not the child's: the pump waits for the child
  // itself, and a cancel still ends that wait.
  auto c = Child::Start(piped("exec >&- 2>&-; sleep 0.3; exit 3"));
  ASSERT_TRUE(c);
  StreamCapture out, err;
  auto end = c->Pump({}, out, err);
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(*end, PumpEnd::kEnded);
  EXPECT_TRUE(c->Exited());
  auto st = c->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exitCode, 3);

  int cancel[2];
  ASSERT_EQ(::pipe2(cancel, O_CLOEXEC), 0);
  auto running = Child::Start(piped("exec >&- 2>&-; exec sleep 30"));
  ASSERT_TRUE(running);
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    (void)!::write(cancel[1], "x", 1);
  });
  end = running->Pump({.cancelFd = cancel[0]}, out, err);
  canceller.join();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, PumpEnd::kCancelled);
  EXPECT_FALSE(running->Exited());
  ASSERT_TRUE(running->Signal(SIGKILL));
  ASSERT_TRUE(running->Wait());
  ::close(cancel[0]);
  ::close(cancel[1]);
}

}  // namespace
}  // namespace core
