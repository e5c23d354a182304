#include "xm/os/xmpid.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/core/env.h"
#include "common/core/file.h"
#include "common/core/path.h"
#include "common/core/uniquefd.h"
#include "xm/log/xmlogr.h"
#include "xm/options/xmoptions.h"
#include "xm/os/xmproc_linux.h"
#include "xm/os/xmutil.h"

namespace xm {

namespace {

constexpr const char* kPidFileName = "zol-ops-agent.pid";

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

// The pid file opened without following a link (and without blocking on a
// FIFO), accepted only when it is a regular file owned by this user.
core::Result<core::UniqueFd> openPidFile(const std::string& path, int flags) {
  core::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return core::OSError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::OSError("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return core::Error::New("open " + path + ": not a regular file owned by " + core::UserName(::geteuid()));
  return fd;
}

// The start of the pid file (a pid is a few digits).
core::Result<std::string> readPidFile(const std::string& path) {
  auto fd = openPidFile(path, O_RDONLY);
  if (!fd) return fd.error();
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd->get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return core::OSError("read", path, errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

core::Result<void> writePidFile(const std::string& path, std::int64_t pid) {
  auto fd = openPidFile(path, O_WRONLY | O_CREAT);
  if (!fd) return fd.error();
  int e = ::ftruncate(fd->get(), 0) == 0 ? core::WriteFull(fd->get(), std::to_string(pid)) : errno;
  if (int c = fd->close(); c != 0 && e == 0) return core::OSError("close", path, c);
  if (e != 0) return core::OSError("write", path, e);
  return core::Ok();
}

// The default file name: the agent's name in it unless it is the default
// one (or no single path element).
std::string defaultPidFileName() {
  const std::string& name = u.name;
  if (name.empty() || name == TxmOptions{}.name || name == "." || name == ".." ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return kPidFileName;
  return "zol-ops-agent-" + name + ".pid";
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
    return core::Join(tempDir(), defaultPidFileName());
  }
  return core::Join(cwd.data(), defaultPidFileName());
}

core::Result<void> resetPidFile() {
  const std::int64_t own = ::getpid();
  std::string path = pidFilePath();
  lgd("pidFile", "fileName", path);

  std::string content;
  if (auto r = readPidFile(path)) content = *r;
  else lge("pidFileOpenFailure", "fileName", path, "error", r.error().text());

  std::int64_t prev = 0;
  if (!readInt(trimBlanks(content), prev)) prev = 0;
  lgd("previousPid", "pid", prev);

  // A live process with this program's name is an agent still at work: its
  // children and its pid file stay its own. A stale pid that now belongs to
  // another program, and pids of 1 or less, are left alone.
  if (prev > 1 && prev != own) {
    std::string name = QueryProcessName(prev);
    if (!name.empty() && name == QueryProcessName(own)) {
      lge("agentAlreadyRunning", "pid", prev, "fileName", path);
      return core::Error::New("an agent with pid " + std::to_string(prev) + " is running with pid file " + path);
    }
  }
  // A new run cycle of this process ends the children the last one left.
  if (prev == own) {
    auto table = getParentPidMap();
    if (!table) {
      lge("parentPidMapFailure", "error", table.error().text());
    } else {
      lgd("parentPidMapSize", "bytes", static_cast<std::int64_t>(table->size()));
      const auto me = static_cast<std::int64_t>(::geteuid());
      for (const auto& [pid, parent] : *table) {
        // Only this user's processes: a pid file never makes the agent end
        // another user's work.
        if (parent != prev || pid == own || processUid(pid) != me) continue;
        lgw("killingPreviouslyStartedPid", "pid", pid, "parent", parent);
        (void)KillProcess(pid);
        lgi(3, "abandonedProcessKilled", "pid", pid);
      }
    }
  }

  lgd("currentPidSaved", "pid", own, "fileName", path);
  if (auto w = writePidFile(path, own); !w) lge("pidFileWriteFailure", "fileName", path, "error", w.error().text());
  return core::Ok();
}

core::Result<std::map<std::int64_t, std::int64_t>> getParentPidMap() { return procParentTable(); }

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
