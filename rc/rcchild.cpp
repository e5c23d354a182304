#include "rc/rcchild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/core/error.h"
#include "common/core/text.h"

namespace rc {
namespace {

// How often a write waiting on a full pipe looks at its abort flag.
constexpr int kWritePollMillis = 100;

}  // namespace

core::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') == std::string::npos) return core::LookPath(name);
  if (core::IsExecutableFile(name)) return name;
  struct stat st {};
  int err = ::stat(name.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EACCES);
  return core::Error::New("exec: " + core::Quote(name) + ": " + core::ErrnoText(err));
}

core::Result<std::unique_ptr<PipeChild>> PipeChild::Start(const std::string& path,
                                                          const std::vector<std::string>& argv, bool& pipeFailed) {
  pipeFailed = false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    pipeFailed = true;
    return core::OSError("pipe", "", errno);
  }
  core::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  // The server's end never blocks for good: a full pipe is waited on in
  // steps, so a shutdown can end a write to a child that stopped reading.
  (void)::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK);

  core::ProcessOptions o;
  o.program = path;
  o.args = argv;
  o.newProcessGroup = false;  // the server's group: a signal to it reaches the child
  o.stdinSpec = core::Stdio::Descriptor(readEnd.get());
  o.stdoutSpec = core::Stdio::Null();
  o.stderrSpec = core::Stdio::Null();
  auto child = core::Child::Start(o);
  readEnd.reset();
  if (!child) return child.error();
  return std::unique_ptr<PipeChild>(new PipeChild(std::move(*child), std::move(writeEnd)));
}

// The child's owner then kills and reaps one still running.
PipeChild::~PipeChild() { CloseInput(); }

core::Result<void> PipeChild::Write(std::string_view data, const std::atomic<bool>& abort,
                                    const std::function<bool()>& gone) {
  if (!in_) return core::OSError("write", "|1", EBADF);
  const std::size_t total = data.size();
  while (!data.empty()) {
    ssize_t n = ::write(in_.get(), data.data(), data.size());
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
    pollfd p{in_.get(), POLLOUT, 0};
    (void)::poll(&p, 1, kWritePollMillis);
  }
  return core::Ok();
}

void PipeChild::CloseInput() {
  in_.reset();
}

core::Result<void> PipeChild::WaitEnded() { return child_.AwaitExit(); }

std::string PipeChild::Reap() {
  std::lock_guard<std::mutex> lock(mu_);
  auto st = child_.Wait();
  reaped_ = true;
  if (!st) return st.error().text();
  // The whole description in lower case ("signal: cpu time limit exceeded"),
  // as this program has always reported it.
  if (st->signal != 0) {
    const char* d = ::sigdescr_np(st->signal);
    return "signal: " + core::ToLower(d != nullptr ? d : "signal " + std::to_string(st->signal));
  }
  return st->String();
}

void PipeChild::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reaped_) (void)child_.Signal(sig);
}

}  // namespace rc
