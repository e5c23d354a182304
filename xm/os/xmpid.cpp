#include "xm/os/xmpid.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/core/file.h"
#include "common/core/path.h"
#include "common/core/process.h"
#include "common/core/text.h"
#include "xm/log/xmlogr.h"
#include "xm/os/xmproc_linux.h"

namespace xm {

namespace {

constexpr const char* kPidFileName = "zol-ops-agent.pid";

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A decimal integer with optional sign, or nothing.
bool readInt(std::string_view s, std::int64_t& v) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;  // "+-5" is no number
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// The start of the pid file (a pid is a few digits), never through a
// symbolic link.
core::Result<std::string> readPidFile(const std::string& path) { return core::ReadWholeFile(path, O_NOFOLLOW, 256); }

core::Result<void> writePidFile(const std::string& path, std::int64_t pid) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return core::OSError("open", path, errno);
  int e = core::WriteFull(fd, std::to_string(pid));
  if (::close(fd) != 0 && e == 0) return core::OSError("close", path, errno);
  if (e != 0) return core::OSError("write", path, e);
  return core::Ok();
}

core::Result<void> signalGroup(std::int64_t pgid, int sig) {
  if (pgid <= 1 || pgid == ::getpid() || pgid == ::getpgrp())
    return core::Error::New("refused to signal process group " + std::to_string(pgid));
  if (::kill(-static_cast<pid_t>(pgid), sig) != 0) return core::OSError("kill", "", errno);
  return core::Ok();
}

core::Result<void> signalPid(std::int64_t pid, int sig) {
  if (pid <= 1 || pid == ::getpid()) return core::Error::New("refused to signal process " + std::to_string(pid));
  if (::kill(static_cast<pid_t>(pid), sig) != 0) return core::OSError("kill", "", errno);
  return core::Ok();
}

}  // namespace

std::string pidFilePath() {
  const char* env = std::getenv("KIV_PIDFILE");
  if (env != nullptr && *env != '\0') return env;
  lgd("zolxmpidpathNotUsedForPidPath");
  std::vector<char> cwd(4096);
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    lgd("cwdNotUsedForPidPath");
    return core::Join(tempDir(), kPidFileName);
  }
  return core::Join(cwd.data(), kPidFileName);
}

void resetPidFile() {
  const std::int64_t own = ::getpid();
  std::string path = pidFilePath();
  lgd("pidFile", "fileName", path);

  std::string content;
  if (auto r = readPidFile(path)) content = *r;
  else lge("pidFileOpenFailure", "fileName", path, "error", r.error().text());

  std::int64_t prev = 0;
  if (!readInt(trimBlanks(content), prev)) prev = 0;
  lgd("previousPid", "pid", prev);

  // Only an earlier agent's children are ended: this process on a new run
  // cycle, or a process with this program's name. A stale pid that now
  // belongs to another program, and pids of 1 or less, are left alone.
  bool earlierAgent = false;
  if (prev > 1) {
    if (prev == own) {
      earlierAgent = true;
    } else {
      std::string name = QueryProcessName(prev);
      earlierAgent = !name.empty() && name == QueryProcessName(own);
    }
  }
  if (earlierAgent) {
    auto table = getParentPidMap();
    if (!table) {
      lge("parentPidMapFailure", "error", table.error().text());
    } else {
      lgd("parentPidMapSize", "bytes", static_cast<std::int64_t>(table->size()));
      for (const auto& [pid, parent] : *table) {
        if (parent != prev || pid == own) continue;
        lgw("killingPreviouslyStartedPid", "pid", pid, "parent", parent);
        (void)KillProcess(pid);
        lgi(3, "abandonedProcessKilled", "pid", pid);
      }
    }
  }

  lgd("currentPidSaved", "pid", own, "fileName", path);
  if (auto w = writePidFile(path, own); !w) lge("pidFileWriteFailure", "fileName", path, "error", w.error().text());
}

core::Result<std::map<std::int64_t, std::int64_t>> parseParentPidMap(std::string_view out) {
  std::map<std::int64_t, std::int64_t> table;
  core::Error lastErr;
  bool failed = false;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    if (end - start > 65536) break;  // longer lines end the reading
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    auto fields = core::Fields(line, " \t\r\f\v");
    if (fields.size() < 3 || fields[0] == "UID") continue;
    std::int64_t pid = 0, parent = 0;
    failed = !readInt(fields[1], pid);
    if (failed) {
      pid = 0;
      lastErr = core::Error::New("parsing " + core::Quote(fields[1]) + ": invalid syntax");
    }
    if (!readInt(fields[2], parent)) parent = 0;
    table[pid] = parent;
  }
  if (failed) return lastErr;
  return table;
}

core::Result<std::map<std::int64_t, std::int64_t>> getParentPidMap() {
  core::ProcessOptions ps;
  ps.program = "ps";
  ps.searchPath = true;
  ps.args = {"ps", "-ef"};
  auto run = core::RunProgram(ps);
  if (!run) return run.error();
  if (run->status.exitCode != 0) {
    if (run->status.signal != 0) return core::Error::New("signal: " + std::string(::strsignal(run->status.signal)));
    return core::Error::New("exit status " + std::to_string(run->status.exitCode));
  }
  return parseParentPidMap(run->out);
}

core::Result<std::int64_t> getCmdPgid(std::int64_t pid) {
  pid_t g = ::getpgid(static_cast<pid_t>(pid));
  if (g < 0) return core::OSError("getpgid", "", errno);
  return static_cast<std::int64_t>(g);
}

core::Result<void> termPgid(std::int64_t pgid) { return signalGroup(pgid, SIGTERM); }
core::Result<void> killPgid(std::int64_t pgid) { return signalGroup(pgid, SIGKILL); }
core::Result<void> termPid(std::int64_t pid) { return signalPid(pid, SIGTERM); }
core::Result<void> killPid(std::int64_t pid) { return signalPid(pid, SIGKILL); }

}  // namespace xm
