/*
 * Gives tests disposable surroundings and ways to judge what a program did in them. RunChild is
 * Child::Start followed by Child::Wait, and output that ReadLine has buffered but not returned is
 * put in front of what Wait collects. ExpectGolden and Exited both explain a mismatch through
 * LineDiff. A TempDir that cannot be set up or written ends the process through Die, while failed
 * expectations are reported to the test framework.
 */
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
#include <thread>

#include <gtest/gtest.h>

#include "builddirs.h"
#include "common/core/env.h"
#include "common/core/uniquefd.h"

namespace ztest {
namespace fs = std::filesystem;
namespace {

// Used where the caller has no error value to check; stopping at once keeps a test from running on
// with a missing directory or file.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "test support: %s\n", what.c_str());
  std::abort();
}

// Widens the modes of a tree so that everything in it can be removed.
void MakeRemovable(const fs::path& dir) {
  std::error_code ec;
  // The owner's bits must be added before the listing below, since a directory of mode 0 can be
  // neither read nor entered.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links, so links are excluded: their targets may lie outside the tree.
    // Plain files need no change, because removing them depends on the directory's mode.
    if (it->is_directory(ec) && !it->is_symlink(ec)) MakeRemovable(it->path());
  }
}

// An unset variable and an empty one both give "", so callers cannot tell them apart.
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
  // mkdtemp replaces the X's in place, so afterwards tmpl holds the real path, for example
  // /tmp/zol-test-XXXXXX with six other characters at the end.
  if (!mkdtemp(tmpl.data())) Die("mkdtemp " + tmpl + ": " + std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  MakeRemovable(path_);
  // The error code form is used because a destructor must not throw; what cannot be removed is
  // left behind without a message.
  fs::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::WriteFile(std::string_view rel, std::string_view content, mode_t mode) const {
  std::string full = Join(rel);
  std::error_code ec;
  // A failure here is not checked, as the open below then fails and reports the path.
  fs::create_directories(fs::path(full).parent_path(), ec);
  core::UniqueFd fd(::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) Die("open " + full + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take only part of the content, so each round goes on from what is done. A call
  // interrupted by a signal is repeated.
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("write " + full + ": " + std::strerror(errno));
    done += size_t(n);
  }
  fd.reset();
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
    // No saved value means the variable did not exist, so it is removed again and not set to "".
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  core::EnvironmentChanged();
}

void EnvGuard::Remember(const std::string& name) {
  // Only the first sight of a name is kept. After Set("A", "1") and Set("A", "2") the saved value
  // is still the one from before the guard.
  for (const auto& s : saved_) {
    if (s.first == name) return;
  }
  const char* v = std::getenv(name.c_str());
  // The value is copied because a later setenv or unsetenv may invalidate the pointer from getenv.
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

void EnvGuard::Set(const std::string& name, const std::string& value) {
  // This has to come before the change, or the new value would be saved as the original.
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  core::EnvironmentChanged();
}

void EnvGuard::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
  core::EnvironmentChanged();
}

// ---- Child ----

namespace {

using Clock = std::chrono::steady_clock;

// The timeout for one poll call, held between 0 and 100 ms. A passed deadline gives 0, as poll
// would take a negative number to mean no limit; 5 s left gives 100, so ReadLine looks at the
// clock again between slices.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(std::min<long long>(left, 100));
}

}  // namespace

core::Result<Child> Child::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) return core::Error::New("start child: empty command");
  core::ProcessOptions o;
  o.program = argv[0];
  o.searchPath = true;
  o.args = argv;
  std::vector<std::string> env = core::Environment();
  // Removal runs before the additions, so a name listed in both unset_env and env reaches the
  // child with the value from env.
  for (const auto& name : options.unset_env) core::UnsetEnvironmentEntry(env, name);
  for (const auto& e : options.env) env.push_back(e);
  o.env = std::move(env);
  o.dir = options.cwd;
  o.stdinSpec = o.stdoutSpec = o.stderrSpec = core::Stdio::Pipe();
  auto started = core::Child::Start(o);
  if (!started) return started.error();
  Child c;
  c.child_ = std::make_unique<core::Child>(std::move(*started));
  // The input is only kept here and handed over in Wait. A child that must read it before printing
  // gives ReadLine nothing.
  c.pending_in_ = options.stdin_text;
  ::fcntl(c.child_->stdoutFd(), F_SETFL, ::fcntl(c.child_->stdoutFd(), F_GETFL) | O_NONBLOCK);
  return c;
}

Child::~Child() = default;

void Child::Signal(int sig) {
  // Wait resets child_, so a signal sent afterwards does nothing.
  if (child_) (void)child_->SignalGroup(sig);
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // Buffered lines are served before the clock is checked, so even a zero timeout returns a line
    // that was read earlier.
    if (size_t nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    // Output without a final newline is not returned here; it stays in out_buf_, and Wait puts it
    // into its result.
    if (!child_ || child_->stdoutFd() < 0 || Clock::now() >= deadline) return std::nullopt;
    pollfd p{child_->stdoutFd(), POLLIN, 0};
    // Both an elapsed slice and an interrupted poll go round again, and the deadline check above
    // ends the loop.
    if (::poll(&p, 1, MillisLeft(deadline)) <= 0) continue;
    char buf[8192];
    // Start made the descriptor non-blocking, so a read that finds nothing fails with EAGAIN and
    // is tried again. End of output and other errors close the pipe.
    ssize_t n = ::read(child_->stdoutFd(), buf, sizeof buf);
    if (n > 0) out_buf_.append(buf, size_t(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) child_->CloseStdout();
  }
}

ChildResult Child::Wait(std::chrono::milliseconds timeout) {
  ChildResult res;
  // A second Wait finds no child and returns the default result, with exit code -1 and no output.
  if (!child_) return res;
  auto out = child_->Collect({.input = std::move(pending_in_), .timeout = timeout});
  pending_in_.clear();
  // Lines ReadLine returned are not repeated. If "a\nb\n" arrived in one read and "a" was taken,
  // the result starts with "b\n".
  res.out = std::move(out_buf_);
  out_buf_.clear();
  // If collecting fails, the buffered output is still returned, but the exit code stays at -1.
  if (out) {
    res.out += out->out;
    res.err = std::move(out->err);
    res.timed_out = out->timedOut;
    res.exit_code = out->status.exitCode;
    res.signal = out->status.signal;
  }
  child_.reset();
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

std::string BinDir() { return ProgramsDir(); }

std::string SourceDir() { return SourcesDir(); }
std::string BinPath(std::string_view program) { return BinDir() + "/" + std::string(program); }

std::vector<std::pair<std::string, std::string>> CorpusFiles(std::string_view rel) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  // With ec an unreadable directory yields an empty range and no exception.
  for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(SourceDir()) / rel, ec)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    files.emplace_back(f.path().string(), ss.str());
  }
  // Directory order is unspecified, so sorting makes runs repeatable.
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
      // The marker makes "a" and "a\n" differ as lines; without it a missing last newline would
      // give a diff with no changed line.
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
  // The tail may not reach into the head, or a line would be counted twice. For expected "x\nx\n"
  // and actual "x\n" the head is 1, the tail 0, and one "x" is shown as removed.
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  std::vector<std::string> ma(a.begin() + head, a.end() - tail), mb(b.begin() + head, b.end() - tail);
  std::vector<std::string> lines;  // "  x", "- x", "+ x"
  const size_t kContext = 3;
  for (size_t i = head > kContext ? head - kContext : 0; i < head; ++i) lines.push_back("  " + a[i]);
  // The table needs a cell for each pair of lines, so its size is capped: 2000 by 2000 lines still
  // fit.
  if (ma.size() * mb.size() <= 4'000'000) {
    // lcs[i][j] is the length of the longest common subsequence of ma from i and mb from j. The
    // extra row and column stay 0 for an exhausted side, and filling from the end lets the walk
    // below run forwards.
    std::vector<std::vector<uint32_t>> lcs(ma.size() + 1, std::vector<uint32_t>(mb.size() + 1, 0));
    for (size_t i = ma.size(); i-- > 0;) {
      for (size_t j = mb.size(); j-- > 0;) {
        lcs[i][j] = ma[i] == mb[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
      }
    }
    size_t i = 0, j = 0;
    // Equal lines advance both sides; otherwise the side whose removal keeps the longer match
    // advances. Ties go to the expected side, so "old" against "new" prints "- old" before "+
    // new". The size checks come first to keep the table indices in range.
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
  // The number is that of the first context line, counted from 1: a head of 6 gives 6 - 3 + 1 = 4,
  // and a head of 3 or less gives 1.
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
    // Flushing brings out write errors while they can still be reported; a failed open shows up
    // here too.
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

// ---- child environments and results ----

void OverrideEnv(ChildOptions& options, const std::vector<std::string>& overrides) {
  for (const auto& o : overrides) {
    const std::size_t eq = o.find('=');
    // Without "=" eq is npos, and substr then takes the whole entry as the name.
    const std::string name = o.substr(0, eq);
    // Matching with the "=" keeps longer names apart: overriding PATH leaves PATH_EXTRA alone.
    std::erase_if(options.env, [&](const std::string& e) { return e.starts_with(name + "="); });
    if (eq == std::string::npos) {
      options.unset_env.push_back(name);
    } else {
      // A NAME still in unset_env does no harm, since Child::Start removes names before it adds
      // these entries.
      options.env.push_back(o);
    }
  }
}

::testing::AssertionResult Exited(const ChildResult& r, int code, std::string_view out, std::string_view err) {
  if (r.exit_code == code && r.out == out && r.err == err) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  // A child that never started also has exit code -1 and no output, so the cause is named before
  // those differences.
  if (!r.start_error.empty()) failure << "not started: " << r.start_error << "\n";
  if (r.exit_code != code) failure << "exit code " << r.exit_code << ", expected " << code << "\n";
  if (r.out != out) failure << "standard output:\n" << LineDiff(out, r.out);
  if (r.err != err) failure << "standard error:\n" << LineDiff(err, r.err);
  return failure;
}

::testing::AssertionResult WaitFor(std::string_view what, const std::function<bool()>& condition,
                                   std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  // Short first pauses for what is nearly there, longer ones after so a slow
  // program is not starved by the polling.
  std::chrono::milliseconds pause(1);
  // The condition is tested before the clock, so it is tried at least once even with a zero
  // deadline.
  while (!condition()) {
    if (Clock::now() >= until) {
      return ::testing::AssertionFailure() << "gave up after " << deadline.count() << " ms waiting for " << what;
    }
    // The last pause is cut to the time left, so one more check follows it before giving up. The
    // pauses run 1, 2, 4, 8, 16, 32, then 50 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> LogMessages(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // Text after the last newline is left out, so a half-written record is not taken for a message.
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
    std::string_view line = text.substr(pos, nl - pos);
    const std::size_t dash = line.find("] - ");
    // The first "] - " ends the prefix, so a later one inside the message is kept. A line without
    // it is returned whole.
    out.emplace_back(dash == std::string_view::npos ? line : line.substr(dash + 4));
  }
  return out;
}

}  // namespace ztest
