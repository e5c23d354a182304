#include "common/core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <utility>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "common/core/error.h"
#include "common/core/text.h"
#include "common/core/uniquefd.h"

extern char** environ;
// The C library's clone under its own name: a thread sanitizer watches
// "clone" and would treat a child in this process's memory as a fork.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace core {

namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptors prepared for one start; whatever this start opened and
// still holds when it ends is closed.
struct Prepared {
  int child[3] = {-1, -1, -1};   // what the child gets as 0, 1 and 2 (-1: inherit)
  bool owned[3] = {};            // child[i] was opened here (not the caller's)
  bool null[3] = {};             // the child opens the null device itself
  int parent[3] = {-1, -1, -1};  // this process's pipe ends
  ~Prepared() {
    for (int i = 0; i < 3; ++i) closeChildEnd(i);
    for (int& fd : parent) closeFd(fd);
  }
  void closeChildEnd(int i) {
    if (owned[i]) closeFd(child[i]);
    child[i] = -1;
  }
};

// What the child does between its start and the exec, all of it prepared
// beforehand: its own process group, default dispositions for every signal,
// its three streams moved into place, every other descriptor closed, its
// working directory, an empty signal mask.
struct ChildPlan {
  const char* file = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // nullptr: this process's
  int fds[3] = {-1, -1, -1};  // moved into 0, 1 and 2 (-1: none)
  int top = 2;                // the highest of fds, at least 2
  bool null[3] = {};          // the null device opened as 0, 1 or 2
  bool group = false;
  volatile int error = 0;     // set by the child: the errno of the step that failed
  bool sharedTable = false;   // the child starts on this process's descriptor table
  volatile bool ownTableFailed = false;  // set by the child: it got no table of its own
};

// The dispositions are set through the kernel's own record (the C library's
// refuses its internal signals): handler, flags, restorer, mask.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
constexpr std::size_t kKernelSigsetSize = sizeof(std::uint64_t);
constexpr unsigned kCloseRangeUnshare = 1U << 1;  // CLOSE_RANGE_UNSHARE

// The child's code is left out of the sanitizers: their checks would run
// on the suspended caller's thread state.
#if defined(__has_attribute) && __has_attribute(disable_sanitizer_instrumentation)
#define ZOL_CHILD_CODE __attribute__((disable_sanitizer_instrumentation, noinline))
#else
#define ZOL_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))
#endif

// The child's failed step: its errno for the parent, then the end.
ZOL_CHILD_CODE int childFails(ChildPlan* p) {
  int e = errno;
  p->error = e != 0 ? e : EINVAL;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// The child's side. It runs in this process's memory, on a stack inside the
// suspended caller's frame, so it makes nothing but system calls (no
// allocation, no lock, no library state) and ends only by exec or exit.
ZOL_CHILD_CODE int childMain(void* arg) {
  auto* p = static_cast<ChildPlan*>(arg);
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  // Every signal number, also those the C library keeps for itself: an
  // ignored signal stays ignored across exec.
  for (long sig = 1; sig <= 64; ++sig) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetSize);
  if (p->group && ::syscall(SYS_setpgid, 0, 0) != 0) return childFails(p);
  // The descriptor table is still the caller's: the child takes a table of
  // its own before it changes anything in it, a copy of the descriptors up
  // to the highest it moves into place only. The copy is made here, in the
  // child's time, instead of a copy of the whole table at the start.
  if (p->sharedTable &&
      ::syscall(SYS_close_range, static_cast<unsigned>(p->top) + 1, ~0U, kCloseRangeUnshare) != 0 &&
      ::syscall(SYS_unshare, CLONE_FILES) != 0) {
    p->ownTableFailed = true;
    return childFails(p);
  }
  // The child's descriptors are all 3 or more, so no move overwrites another.
  for (int i = 0; i < 3; ++i) {
    if (p->fds[i] >= 0 && ::syscall(SYS_dup3, p->fds[i], i, 0) < 0) return childFails(p);
    if (p->null[i]) {
      long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) return childFails(p);
      if (fd != i) {
        if (::syscall(SYS_dup3, fd, i, 0) < 0) return childFails(p);
        ::syscall(SYS_close, fd);
      }
    }
  }
  // Whoever opened them, and with or without close-on-exec.
  if (::syscall(SYS_close_range, 3, ~0U, 0) != 0) {
    if (errno != ENOSYS) return childFails(p);
    struct rlimit rl {};
    long top = ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                   ? static_cast<long>(rl.rlim_cur)
                   : 65536;
    for (long fd = 3; fd < top; ++fd) ::syscall(SYS_close, fd);
  }
  if (p->dir != nullptr && ::syscall(SYS_chdir, p->dir) != 0) return childFails(p);
  std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetSize);
  ::syscall(SYS_execve, p->file, p->argv, p->envp);
  return childFails(p);
}

// Cleared once a child could not make a table of its own (a kernel or a
// system call filter without the calls for it): later children get their
// copy at the start.
std::atomic<bool> tableSharing{true};

// False under an instruction-level profiler that can follow a fork-like
// start only, and once sharing failed: there the child gets its copy of
// the table at the start.
bool shareTableAtStart() {
#if __has_include(<valgrind/valgrind.h>)
  static const bool profiled = RUNNING_ON_VALGRIND;
  if (profiled) return false;
#endif
  return tableSharing.load(std::memory_order_relaxed);
}

// Set while the thread holds a SignalsHeldForStarts.
thread_local bool signalsHeld = false;

// Starts the child in this process's memory, suspending only the calling
// thread until the exec: no copy of the page tables, which costs a large
// process more than the exec itself, and no stack mapped for the child,
// which would cost every processor running this process a flush when it is
// unmapped. Every signal that can be sent is blocked meanwhile (by the
// start, or for good by a SignalsHeldForStarts of the thread), so no
// handler of this process runs in the child. The pid; -1 with `err` for a
// start, or a step before the exec, that failed (that child is reaped
// here). No pidfd is made: most children end with their streams, which
// tell of their end, and a pidfd costs the kernel a file of its own at
// every start.
pid_t startChild(ChildPlan& plan, int& err) {
  // The caller's frame holds the child's stack: the caller stays suspended
  // until the exec, and the child's steps need little room.
  alignas(64) char stack[16384];
  std::uint64_t all = ~std::uint64_t{0}, old = 0;
  // A thread that holds its signals needs no change: it lets through only
  // the fault signals, which the child's steps raise none of and nobody
  // sends a child before its exec.
  const bool held = signalsHeld;
  if (!held) ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kKernelSigsetSize);
  pid_t pid = -1;
  int e = 0;
  for (bool share = shareTableAtStart();; share = false) {
    int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
    // The child shares the descriptor table until it makes its own copy.
    if (share) flags |= CLONE_FILES;
    plan.sharedTable = share;
    pid = __clone(&childMain, stack + sizeof stack, flags, &plan);
    e = errno;
    if (pid < 0 || plan.error == 0 || !plan.ownTableFailed || !share) break;
    // Started again with a copy of the table made at the start.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    tableSharing.store(false, std::memory_order_relaxed);
    plan.error = 0;
    plan.ownTableFailed = false;
  }
  if (!held) ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kKernelSigsetSize);
  if (pid < 0) {
    err = e;
    return -1;
  }
  if (plan.error != 0) {
    err = plan.error;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

// Sets up one stream. A descriptor the child gets moved into place is 3 or
// more, so the moves into 0, 1 and 2 in the child cannot overwrite one
// another: the caller's descriptor is used as it is when it is, a lower one
// is duplicated first.
Result<void> prepareStream(const Stdio& spec, int index, Prepared& p) {
  switch (spec.kind) {
    case Stdio::Kind::Inherit:
      return Ok();
    case Stdio::Kind::Null:
      p.null[index] = true;
      return Ok();
    case Stdio::Kind::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return OSError("pipe", "", errno);
      int mine = index == 0 ? fds[1] : fds[0];
      int theirs = index == 0 ? fds[0] : fds[1];
      p.parent[index] = mine;
      p.owned[index] = true;
      if (theirs >= 3) {
        p.child[index] = theirs;
        return Ok();
      }
      p.child[index] = ::fcntl(theirs, F_DUPFD_CLOEXEC, 3);
      int e = errno;
      ::close(theirs);
      if (p.child[index] < 0) return OSError("dup", "", e);
      return Ok();
    }
    case Stdio::Kind::Descriptor:
      if (spec.fd >= 3) {
        p.child[index] = spec.fd;
        return Ok();
      }
      p.owned[index] = true;
      p.child[index] = ::fcntl(spec.fd, F_DUPFD_CLOEXEC, 3);
      if (p.child[index] < 0) return OSError("dup", std::to_string(spec.fd), errno);
      return Ok();
  }
  return Ok();
}

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);  // close-on-exec from the start
#endif
  return -1;
}

ExitStatus statusOf(int raw, const struct rusage& ru) {
  ExitStatus s;
  s.usage = ru;
  if (WIFEXITED(raw)) {
    s.exitCode = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
    s.coreDumped = WCOREDUMP(raw);
  }
  return s;
}

// One read of what the pipe holds, into `into`, keeping up to `limit` bytes
// and counting all: 1 when bytes came, 0 at the end of the stream or on an
// error, -1 when a non-blocking pipe held nothing. Called once the pipe
// polled readable, a blocking read returns at once too: the pipe needs no
// flag changed first, and it is read once each time it polls readable
// instead of until a read finds it empty.
int readOnce(int fd, StreamCapture& into, std::size_t limit) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.bytes += n;
      std::size_t room = into.data.size() < limit ? limit - into.data.size() : 0;
      into.data.append(buf, std::min(room, static_cast<std::size_t>(n)));
      return 1;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : 0;
  }
}

// A pipe that polled hung up with nothing to read is at its end: it is
// empty and has no writer left, so a read would only return 0.
bool atEnd(short revents) { return (revents & (POLLIN | POLLHUP)) == POLLHUP; }

// For the pipe ends Start made, which carry no other status flag to keep.
void setNonBlocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
}

// Reads what the pipe holds now, without waiting for more.
void drain(int fd, StreamCapture& into, std::size_t limit) {
  setNonBlocking(fd);
  while (readOnce(fd, into, limit) > 0) {
  }
}

// Writes what the pipe takes now; false once the reader is gone or all is
// written. SIGPIPE is held back for the write so a child that stops reading
// cannot end this process.
bool feed(int fd, std::string_view& pending) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  bool ok = true;
  while (!pending.empty()) {
    ssize_t n = ::write(fd, pending.data(), pending.size());
    if (n > 0) {
      pending.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      timespec zero{0, 0};
      ::sigtimedwait(&pipeSet, nullptr, &zero);  // the pending SIGPIPE of this write
      ok = false;
    }
    break;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok && !pending.empty();
}

}  // namespace

// --- exit status -------------------------------------------------------------

std::string ExitStatus::String() const {
  if (signal == 0) return "exit status " + std::to_string(exitCode);
  const char* name = ::sigdescr_np(signal);
  std::string text = "signal: ";
  if (name == nullptr) {
    text += "signal " + std::to_string(signal);
  } else {
    // The C library's descriptions start with a capital ("Killed").
    std::string d(name);
    if (!d.empty() && d[0] >= 'A' && d[0] <= 'Z') d[0] = static_cast<char>(d[0] - 'A' + 'a');
    text += d;
  }
  if (coreDumped) text += " (core dumped)";
  return text;
}

double ExitStatus::userSeconds() const {
  return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

double ExitStatus::systemSeconds() const {
  return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

// --- environment ---------------------------------------------------------------

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

namespace {

// The positions of the entries DedupEnvironment keeps, in order: the last
// entry of each name, none without "=".
template <typename Entries>
std::vector<std::size_t> keptEntries(const Entries& env) {
  // Sorted by name, then position: the last of each run of a name is kept.
  std::vector<std::pair<std::string_view, std::size_t>> byName;
  byName.reserve(env.size());
  for (std::size_t i = 0; i < env.size(); ++i) {
    std::string_view e = env[i];
    if (e.find('=') != std::string_view::npos) byName.emplace_back(nameOf(e), i);
  }
  std::sort(byName.begin(), byName.end());
  std::vector<std::size_t> kept;
  kept.reserve(byName.size());
  for (std::size_t k = 0; k < byName.size(); ++k) {
    if (k + 1 == byName.size() || byName[k + 1].first != byName[k].first) kept.push_back(byName[k].second);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

template <typename Entries>
std::vector<char*> dedupedPointers(const Entries& env) {
  std::vector<char*> out;
  std::vector<std::size_t> kept = keptEntries(env);
  out.reserve(kept.size() + 1);
  for (std::size_t i : kept) out.push_back(const_cast<char*>(std::string_view(env[i]).data()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> DedupEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::vector<std::size_t> kept = keptEntries(env);
  out.reserve(kept.size());
  for (std::size_t i : kept) out.push_back(env[i]);
  return out;
}

void SetEnvironmentEntry(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  UnsetEnvironmentEntry(env, name);
  env.push_back(std::string(name) + "=" + std::string(value));
}

void UnsetEnvironmentEntry(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return nameOf(e) == name; });
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool ExecutableCheck::operator()(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const bool same = !path_.empty() && path == path_ && st.st_dev == found_.st_dev && st.st_ino == found_.st_ino &&
                    st.st_mode == found_.st_mode && st.st_uid == found_.st_uid && st.st_gid == found_.st_gid &&
                    st.st_ctim.tv_sec == found_.st_ctim.tv_sec && st.st_ctim.tv_nsec == found_.st_ctim.tv_nsec;
  if (same) return true;
  path_.clear();
  if (::access(path.c_str(), X_OK) != 0) return false;
  // Kept only for a file whose last change is a second old: a change made
  // later is stamped later, where one in the same tick of a coarse file
  // system clock could carry the same stamp.
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (st.st_ctim.tv_sec + 1 < now.tv_sec) {
    path_ = path;
    found_ = st;
  }
  return true;
}

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* p = std::getenv("PATH");
  std::string_view path = p != nullptr ? p : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (IsExecutableFile(cand)) return cand;
    start = end + 1;
  }
  return Error::New("exec: " + Quote(name) + ": executable file not found in $PATH");
}

// --- start ---------------------------------------------------------------------

SignalsHeldForStarts::SignalsHeldForStarts() {
  if (signalsHeld) return;
  sigset_t set;
  sigfillset(&set);
  // A fault is the thread's own and is taken at once whatever the mask;
  // blocked, it would lose the handler that reports it.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&set, sig);
  // The end of a child of this thread signals the thread. Blocked, the
  // signal is queued for the process and wakes some other thread that takes
  // it, after a search of every thread, for each child; left open while its
  // action is the default, the kernel drops it at once. With no handler
  // nothing can run in a child before its exec.
  struct sigaction chld {};
  if (::sigaction(SIGCHLD, nullptr, &chld) == 0 && chld.sa_handler == SIG_DFL && (chld.sa_flags & SA_SIGINFO) == 0)
    sigdelset(&set, SIGCHLD);
  if (::pthread_sigmask(SIG_BLOCK, &set, &old_) != 0) return;
  held_ = signalsHeld = true;
}

SignalsHeldForStarts::~SignalsHeldForStarts() {
  if (!held_) return;
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  signalsHeld = false;
}


Result<Child> Child::Start(const ProcessOptions& o) {
  if (o.program.empty()) return Error::New("fork/exec: no program");
  std::string found;
  if (o.searchPath) {
    auto path = LookPath(o.program);
    if (!path) return path.error();
    found = std::move(*path);
  }
  const std::string& file = o.searchPath ? found : o.program;
  // The argument and environment vectors point into the options (or this
  // process's environment): nothing of them is copied for the start. With
  // entries that need no deduplication both live in one block, on the stack
  // when they fit, filled in place.
  std::array<char*, 256> small;
  std::vector<char*> large, deduped;
  char** argv = small.data();
  char* const* envp = nullptr;
  const std::size_t nargs = o.args.empty() ? 1 : o.args.size();
  const std::size_t nenv = o.uniqueEnv != nullptr ? o.uniqueEnv->size() + 1 : 0;
  if (nargs + 1 + nenv > small.size()) {
    large.resize(nargs + 1 + nenv);
    argv = large.data();
  }
  if (o.uniqueEnv != nullptr) {
    char** e = argv + nargs + 1;
    for (std::size_t i = 0; i + 1 < nenv; ++i) e[i] = const_cast<char*>((*o.uniqueEnv)[i].c_str());
    e[nenv - 1] = nullptr;
    envp = e;
  } else {
    if (o.env) {
      deduped = dedupedPointers(*o.env);
    } else {
      std::vector<std::string_view> own;
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
      deduped = dedupedPointers(own);
    }
    envp = deduped.data();
  }
  if (o.args.empty()) {
    argv[0] = const_cast<char*>(o.program.c_str());
  } else {
    for (std::size_t i = 0; i < nargs; ++i) argv[i] = const_cast<char*>(o.args[i].c_str());
  }
  argv[nargs] = nullptr;

  Prepared p;
  const Stdio* specs[3] = {&o.stdinSpec, &o.stdoutSpec, &o.stderrSpec};
  for (int i = 0; i < 3; ++i) {
    if (auto r = prepareStream(*specs[i], i, p); !r) return r.error();
  }
  ChildPlan plan;
  plan.file = file.c_str();
  plan.argv = argv;
  plan.envp = envp;
  plan.dir = o.dir.empty() ? nullptr : o.dir.c_str();
  plan.group = o.newProcessGroup;
  for (int i = 0; i < 3; ++i) {
    plan.fds[i] = p.child[i];
    plan.top = std::max(plan.top, p.child[i]);
    plan.null[i] = p.null[i];
  }
  int rc = 0;
  const pid_t pid = startChild(plan, rc);
  if (pid < 0) {
    // The directory is looked at again only to name the step that failed.
    if (!o.dir.empty()) {
      struct stat st {};
      int e = 0;
      if (::stat(o.dir.c_str(), &st) != 0) e = errno;
      else if (!S_ISDIR(st.st_mode)) e = ENOTDIR;
      else if (::faccessat(AT_FDCWD, o.dir.c_str(), X_OK, AT_EACCESS) != 0) e = errno;
      if (e != 0) return OSError("chdir", o.dir, e);
    }
    return OSError("fork/exec", o.program, rc);
  }
  for (int i = 0; i < 3; ++i) p.closeChildEnd(i);

  Child c;
  c.pid_ = pid;
  c.pgid_ = o.newProcessGroup ? pid : 0;
  c.in_ = std::exchange(p.parent[0], -1);
  c.out_ = std::exchange(p.parent[1], -1);
  c.err_ = std::exchange(p.parent[2], -1);
  return c;
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pgid_ = std::exchange(o.pgid_, 0);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    status_ = o.status_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (pid_ > 0 && !reaped_) {
    if (pgid_ > 0) (void)SignalGroup(SIGKILL);
    (void)Signal(SIGKILL);
    (void)Wait();
  }
  pid_ = -1;
}

void Child::CloseStdin() { closeFd(in_); }
void Child::CloseStdout() { closeFd(out_); }
void Child::CloseStderr() { closeFd(err_); }

Result<void> Child::Signal(int sig) {
  if (pid_ <= 0 || reaped_) return Error::New("os: process already finished");
  // Not reaped yet, so the pid is still this child's: nothing else in this
  // process reaps children it did not start.
  if (::kill(pid_, sig) != 0) return OSError("kill", "", errno);
  return Ok();
}

Result<void> Child::SignalGroup(int sig) {
  if (pid_ <= 0 || reaped_) return Error::New("os: process already finished");
  if (pgid_ <= 0) return Error::New("kill: the child has no process group of its own");
  if (::kill(-pgid_, sig) != 0) return OSError("kill", "", errno);
  return Ok();
}

Result<ExitStatus> Child::Wait() {
  if (reaped_) return status_;
  if (pid_ <= 0) return Error::New("wait: no child");
  int raw = 0;
  struct rusage ru {};
  while (::wait4(pid_, &raw, 0, &ru) < 0) {
    if (errno != EINTR) return OSError("wait", "", errno);
  }
  reaped_ = true;
  status_ = statusOf(raw, ru);
  return status_;
}

Result<std::optional<ExitStatus>> Child::Poll() {
  if (reaped_) return std::optional<ExitStatus>(status_);
  if (pid_ <= 0) return Error::New("wait: no child");
  int raw = 0;
  struct rusage ru {};
  pid_t r;
  do {
    r = ::wait4(pid_, &raw, WNOHANG, &ru);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return OSError("wait", "", errno);
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  status_ = statusOf(raw, ru);
  return std::optional<ExitStatus>(status_);
}

bool Child::Exited() const {
  if (reaped_) return true;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid != 0;  // an error: nothing left to wait for
}

Result<void> Child::AwaitExit() const {
  if (reaped_) return Ok();
  if (pid_ <= 0) return Error::New("wait: no child");
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return OSError("wait", "", errno);
  }
  return Ok();
}

Result<PumpEnd> Child::Pump(const PumpOptions& o, StreamCapture& out, StreamCapture& err) {
  // Only here: callers that write the pipe themselves get it blocking. The
  // input is written as the pipe takes it, so a child that stops reading
  // cannot hold up the reading of its output.
  std::string_view pending = o.input;
  if (pending.empty()) CloseStdin();
  else setNonBlocking(in_);
  bool exited = reaped_;
  // The streams tell of the child's end as they hang up; the child is
  // looked at only once they have. One that closed them and runs on, or has
  // not yet been marked ended, is then awaited on a pidfd made for it
  // (closed when the pump returns: nothing else reads it), so a cancel
  // still ends the wait.
  UniqueFd pidfd;
  bool pidfdTried = false;
  for (;;) {
    const bool streams = in_ >= 0 || out_ >= 0 || err_ >= 0;
    if (!streams && !exited) {
      exited = Exited();
      if (!exited && !pidfdTried) {
        pidfdTried = true;
        pidfd = UniqueFd(openPidfd(pid_));
      }
    }
    if (exited && !streams) return PumpEnd::kEnded;
    // Without a pidfd the end of a child that closed its streams is found
    // by looking again.
    int timeout = !streams && !pidfd ? 100 : -1;
    if (o.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*o.deadline - Clock::now()).count();
      if (left <= 0) return PumpEnd::kDeadline;
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(std::min<long long>(left + 1, 1000));
    }
    pollfd fds[5];
    nfds_t n = 0;
    int inAt = -1, outAt = -1, errAt = -1, pidAt = -1, cancelAt = -1;
    if (in_ >= 0) inAt = static_cast<int>(n), fds[n++] = {in_, POLLOUT, 0};
    if (out_ >= 0) outAt = static_cast<int>(n), fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) errAt = static_cast<int>(n), fds[n++] = {err_, POLLIN, 0};
    if (!streams && pidfd) pidAt = static_cast<int>(n), fds[n++] = {pidfd.get(), POLLIN, 0};
    if (o.cancelFd >= 0) cancelAt = static_cast<int>(n), fds[n++] = {o.cancelFd, POLLIN, 0};
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) return OSError("poll", "", errno);
    if (cancelAt >= 0 && fds[cancelAt].revents != 0) return PumpEnd::kCancelled;
    if (inAt >= 0 && fds[inAt].revents != 0 && !feed(in_, pending)) CloseStdin();
    if (outAt >= 0 && fds[outAt].revents != 0 && (atEnd(fds[outAt].revents) || readOnce(out_, out, o.outLimit) == 0))
      CloseStdout();
    if (errAt >= 0 && fds[errAt].revents != 0 && (atEnd(fds[errAt].revents) || readOnce(err_, err, o.errLimit) == 0))
      CloseStderr();
    if (pidAt >= 0 && fds[pidAt].revents != 0) exited = true;
  }
}

Result<ProcessOutput> Child::Collect(const CollectOptions& options) {
  ProcessOutput res;
  PumpOptions po;
  po.input = options.input;
  po.outLimit = po.errLimit = options.maxBytes;
  if (options.timeout) po.deadline = Clock::now() + *options.timeout;
  StreamCapture out, err;
  auto end = Pump(po, out, err);
  if (!end) return end.error();
  if (*end == PumpEnd::kDeadline) {
    res.timedOut = true;
    if (pgid_ > 0) (void)SignalGroup(SIGKILL);
    (void)Signal(SIGKILL);
    // What the child wrote before it was killed is kept.
    if (out_ >= 0) drain(out_, out, po.outLimit);
    if (err_ >= 0) drain(err_, err, po.errLimit);
    CloseStdin();
    CloseStdout();
    CloseStderr();
  }
  res.out = std::move(out.data);
  res.err = std::move(err.data);
  res.truncated = out.truncated() || err.truncated();
  auto st = Wait();
  if (!st) return st.error();
  res.status = *st;
  return res;
}

Result<ProcessOutput> RunProgram(ProcessOptions options, const CollectOptions& collect) {
  options.stdinSpec = collect.input.empty() ? Stdio::Null() : Stdio::Pipe();
  options.stdoutSpec = Stdio::Pipe();
  options.stderrSpec = Stdio::Pipe();
  auto child = Child::Start(options);
  if (!child) return child.error();
  return child->Collect(collect);
}

}  // namespace core
