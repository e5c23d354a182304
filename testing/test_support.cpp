#include "testing/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace ztest {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "test support: %s\n", what.c_str());
  std::abort();
}

// Widens the modes of a tree so that everything in it can be removed.
void MakeRemovable(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) MakeRemovable(it->path());
  }
}

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// ---- TempDir ----

TempDir::TempDir() : TempDir("zol-test") {}

TempDir::TempDir(std::string_view prefix) {
  std::string base = EnvOr("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string tmpl = base + "/" + std::string(prefix) + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) Die("mkdtemp " + tmpl + ": " + std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  MakeRemovable(path_);
  fs::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::WriteFile(std::string_view rel, std::string_view content, mode_t mode) const {
  std::string full = Join(rel);
  std::error_code ec;
  fs::create_directories(fs::path(full).parent_path(), ec);
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Die("open " + full + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("write " + full + ": " + std::strerror(errno));
    done += size_t(n);
  }
  ::close(fd);
  ::chmod(full.c_str(), mode);  // the umask must not narrow what the test asked for
  return full;
}

std::optional<std::string> TempDir::ReadFile(std::string_view rel) const {
  std::ifstream in(Join(rel), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- EnvGuard ----

EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void EnvGuard::Remember(const std::string& name) {
  for (const auto& s : saved_) {
    if (s.first == name) return;
  }
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

void EnvGuard::Set(const std::string& name, const std::string& value) {
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
}

// ---- Child ----

namespace {

struct Pipe {
  int r = -1, w = -1;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void Close() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

std::string FindInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = EnvOr("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string cand = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return name;
}

std::vector<std::string> ChildEnvironment(const ChildOptions& o) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  auto overridden = [&](const std::string& name) {
    for (const auto& u : o.unset_env) {
      if (u == name) return true;
    }
    for (const auto& e : o.env) {
      if (name_of(e) == name) return true;
    }
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    if (!overridden(name_of(kv))) env.push_back(kv);
  }
  for (const auto& e : o.env) env.push_back(e);
  return env;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available; false at end of file.
bool Drain(int fd, std::string& into) {
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Writes what the pipe takes without raising SIGPIPE in this process; false
// when the reader is gone.
bool Feed(int fd, std::string& pending) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  while (!pending.empty()) {
    ssize_t n = ::write(fd, pending.data(), pending.size());
    if (n > 0) {
      pending.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);  // consume the pending signal
      ok = false;
    }
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(std::min<long long>(left, 100));
}

}  // namespace

core::Result<Child> Child::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) return core::Error::New("start child: empty command");
  std::string exe = FindInPath(argv[0]);
  std::vector<std::string> env = ChildEnvironment(options);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  Pipe in, out, err, status;
  if (!in.Open() || !out.Open() || !err.Open() || !status.Open()) {
    int e = errno;
    in.Close(), out.Close(), err.Close(), status.Close();
    return core::OSError("pipe", "", e);
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    in.Close(), out.Close(), err.Close(), status.Close();
    return core::OSError("fork", exe, e);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::dup2(in.r, 0);
    ::dup2(out.w, 1);
    ::dup2(err.w, 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int report[2] = {0, 0};  // {stage: 1 chdir, 2 exec; errno}
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      report[0] = 1;
    } else {
      ::execve(exe.c_str(), cargv.data(), cenv.data());
      report[0] = 2;
    }
    report[1] = errno;
    [[maybe_unused]] ssize_t n = ::write(status.w, report, sizeof report);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before any Signal()
  ::close(in.r), ::close(out.w), ::close(err.w), ::close(status.w);
  // The status pipe closes on a successful exec; a failure sends its report.
  int report[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(status.r, report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::close(status.r);
  if (n == sizeof report) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(in.w), ::close(out.r), ::close(err.r);
    if (report[0] == 1) return core::OSError("chdir", options.cwd, report[1]);
    return core::OSError("exec", exe, report[1]);
  }
  Child c;
  c.pid_ = pid;
  c.in_ = in.w;
  c.out_ = out.r;
  c.err_ = err.r;
  SetNonBlocking(c.in_);
  SetNonBlocking(c.out_);
  SetNonBlocking(c.err_);
  c.pending_in_ = options.stdin_text;
  return c;
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Close();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    out_buf_ = std::move(o.out_buf_);
    pending_in_ = std::move(o.pending_in_);
  }
  return *this;
}

Child::~Child() { Close(); }

void Child::Close() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Child::Signal(int sig) {
  if (pid_ > 0) ::kill(-pid_, sig);
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (size_t nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0 || Clock::now() >= deadline) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, MillisLeft(deadline)) > 0 && !Drain(out_, out_buf_)) {
      ::close(out_);
      out_ = -1;
    }
  }
}

ChildResult Child::Wait(std::chrono::milliseconds timeout) {
  ChildResult res;
  res.out = std::move(out_buf_);
  out_buf_.clear();
  auto deadline = Clock::now() + timeout;
  int status = 0;
  bool exited = false;
  while (true) {
    if (in_ >= 0) {
      if (!pending_in_.empty() && !Feed(in_, pending_in_)) pending_in_.clear();  // the child closed its input
      if (pending_in_.empty()) {
        ::close(in_);
        in_ = -1;
      }
    }
    if (!exited) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) exited = true;
    }
    if (exited && out_ < 0 && err_ < 0) break;
    if (Clock::now() >= deadline) {
      res.timed_out = true;
      ::kill(-pid_, SIGKILL);
      if (!exited) {
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exited = true;
      }
      Drain(out_, res.out);
      Drain(err_, res.err);
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (in_ >= 0) fds[n++] = {in_, POLLOUT, 0};
    ::poll(fds, n, exited || n == 0 ? std::min(MillisLeft(deadline), 10) : MillisLeft(deadline));
    if (out_ >= 0 && !Drain(out_, res.out)) {
      ::close(out_);
      out_ = -1;
    }
    if (err_ >= 0 && !Drain(err_, res.err)) {
      ::close(err_);
      err_ = -1;
    }
  }
  pid_ = -1;
  Close();
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  auto child = Child::Start(argv, options);
  if (!child) {
    ChildResult r;
    r.start_error = child.error().text();
    return r;
  }
  return child->Wait(options.timeout);
}

// ---- directories ----

#ifndef ZOL_DEFAULT_BIN_DIR
#define ZOL_DEFAULT_BIN_DIR ""
#endif
#ifndef ZOL_DEFAULT_SOURCE_DIR
#define ZOL_DEFAULT_SOURCE_DIR ""
#endif

std::string BinDir() {
  std::string d = EnvOr("ZOL_BIN_DIR");
  return d.empty() ? ZOL_DEFAULT_BIN_DIR : d;
}

std::string SourceDir() {
  std::string d = EnvOr("ZOL_SOURCE_DIR");
  return d.empty() ? ZOL_DEFAULT_SOURCE_DIR : d;
}
std::string BinPath(std::string_view program) { return BinDir() + "/" + std::string(program); }

std::vector<std::pair<std::string, std::string>> CorpusFiles(std::string_view rel) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(SourceDir()) / rel, ec)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    files.emplace_back(f.path().string(), ss.str());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// ---- golden files ----

namespace {

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      out.back() += "\\ (no newline at end)";
      break;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string LineDiff(std::string_view expected, std::string_view actual) {
  if (expected == actual) return "";
  std::vector<std::string> a = SplitLines(expected), b = SplitLines(actual);
  // Trim the common head and tail, then diff the middle by longest common
  // subsequence (bounded, so huge outputs fall back to a plain listing).
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  std::vector<std::string> ma(a.begin() + head, a.end() - tail), mb(b.begin() + head, b.end() - tail);
  std::vector<std::string> lines;  // "  x", "- x", "+ x"
  const size_t kContext = 3;
  for (size_t i = head > kContext ? head - kContext : 0; i < head; ++i) lines.push_back("  " + a[i]);
  if (ma.size() * mb.size() <= 4'000'000) {
    std::vector<std::vector<uint32_t>> lcs(ma.size() + 1, std::vector<uint32_t>(mb.size() + 1, 0));
    for (size_t i = ma.size(); i-- > 0;) {
      for (size_t j = mb.size(); j-- > 0;) {
        lcs[i][j] = ma[i] == mb[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
      }
    }
    size_t i = 0, j = 0;
    while (i < ma.size() || j < mb.size()) {
      if (i < ma.size() && j < mb.size() && ma[i] == mb[j]) {
        lines.push_back("  " + ma[i++]);
        ++j;
      } else if (i < ma.size() && (j == mb.size() || lcs[i + 1][j] >= lcs[i][j + 1])) {
        lines.push_back("- " + ma[i++]);
      } else {
        lines.push_back("+ " + mb[j++]);
      }
    }
  } else {
    for (const auto& l : ma) lines.push_back("- " + l);
    for (const auto& l : mb) lines.push_back("+ " + l);
  }
  for (size_t i = a.size() - tail, k = 0; i < a.size() && k < kContext; ++i, ++k) lines.push_back("  " + a[i]);
  std::string out = "--- expected\n+++ actual\n@@ from line " + std::to_string(head > kContext ? head - kContext + 1 : 1) + " @@\n";
  for (const auto& l : lines) out += l + "\n";
  return out;
}

void ExpectGolden(std::string_view actual, const std::string& path) {
  std::string full = path;
  if (!full.empty() && full[0] != '/') full = SourceDir() + "/" + full;
  if (EnvOr("ZOL_UPDATE_GOLDEN") == "1") {
    std::error_code ec;
    fs::create_directories(fs::path(full).parent_path(), ec);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << actual;
    if (!out.flush()) ADD_FAILURE() << "cannot write golden file " << full;
    return;
  }
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read golden file " << full << " (run with ZOL_UPDATE_GOLDEN=1 to create it)";
    return;
  }
  std::ostringstream s;
  s << in.rdbuf();
  std::string diff = LineDiff(s.str(), actual);
  if (!diff.empty()) ADD_FAILURE() << "output differs from " << full << ":\n" << diff;
}

std::vector<std::string> LogMessages(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
    std::string_view line = text.substr(pos, nl - pos);
    const std::size_t dash = line.find("] - ");
    out.emplace_back(dash == std::string_view::npos ? line : line.substr(dash + 4));
  }
  return out;
}

}  // namespace ztest
