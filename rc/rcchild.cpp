#include "rc/rcchild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/core/error.h"
#include "common/core/text.h"

extern char** environ;

namespace rc {
namespace {

// How often a write waiting on a full pipe looks at its abort flag.
constexpr int kWritePollMillis = 100;

bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

core::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    struct stat st {};
    int err = ::stat(name.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EACCES);
    return core::Error::New("exec: " + core::Quote(name) + ": " + core::ErrnoText(err));
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "";
  while (!name.empty()) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string path = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutable(path)) return path;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return core::Error::New("exec: " + core::Quote(name) + ": executable file not found in $PATH");
}

core::Result<std::unique_ptr<PipeChild>> PipeChild::Start(const std::string& path,
                                                          const std::vector<std::string>& argv, bool& pipeFailed) {
  pipeFailed = false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    pipeFailed = true;
    return core::OSError("pipe", "", errno);
  }
  // The server's end never blocks for good: a full pipe is waited on in
  // steps, so a shutdown can end a write to a child that stopped reading.
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return core::OSError("fork/exec", path, rc);
  }
  return std::unique_ptr<PipeChild>(new PipeChild(pid, fds[1]));
}

PipeChild::~PipeChild() {
  CloseInput();
  std::lock_guard<std::mutex> lock(mu_);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

core::Result<void> PipeChild::Write(std::string_view data, const std::atomic<bool>& abort,
                                    const std::function<bool()>& gone) {
  if (in_ < 0) return core::OSError("write", "|1", EBADF);
  const std::size_t total = data.size();
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return core::OSError("write", "|1", errno);
    if (abort.load()) return core::OSError("write", "|1", ECANCELED);
    // While the child takes its input the body goes whole, client or not;
    // a child that has stopped taking it must not hold a request whose
    // client has gone.
    if (gone && gone()) {
      return core::Error::New(core::Sprintf("write |1: client gone after %d of %d bytes", total - data.size(), total));
    }
    pollfd p{in_, POLLOUT, 0};
    (void)::poll(&p, 1, kWritePollMillis);
  }
  return core::Ok();
}

void PipeChild::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

core::Result<void> PipeChild::WaitEnded() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return core::OSError("wait", "", errno);
  }
  return core::Ok();
}

std::string PipeChild::Reap() {
  std::lock_guard<std::mutex> lock(mu_);
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (got < 0) return "wait: " + core::ErrnoText(errno);
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* d = ::sigdescr_np(WTERMSIG(status));
    return "signal: " + core::ToLower(d != nullptr ? d : "signal " + std::to_string(WTERMSIG(status)));
  }
  return "exit status unknown";
}

void PipeChild::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reaped_) ::kill(pid_, sig);
}

}  // namespace rc
