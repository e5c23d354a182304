#include "xm/os/xmproc_linux.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace xm {

namespace {

bool existGroup(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

}  // namespace

bool existPid(std::int64_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

std::string QueryProcessName(std::int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  auto open = s.find('(');
  auto close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return s.substr(open + 1, close - open - 1);
}

core::Result<void> KillProcess(std::int64_t pid, Threads& owner, core::Duration grace) {
  if (pid <= 1 || pid == ::getpid() || !existPid(pid)) return core::Ok();
  owner.Start("kill " + std::to_string(pid), [p = static_cast<pid_t>(pid), grace](const StopSignal& stop) {
    ::kill(p, SIGTERM);
    (void)stop.waitFor(grace);
    if (existPid(p)) ::kill(p, SIGKILL);
  });
  return core::Ok();
}

core::Result<void> KillProcessGroup(std::int64_t pgid, Threads& owner, core::Duration grace) {
  if (pgid <= 1 || pgid == ::getpid() || pgid == ::getpgrp()) return core::Ok();
  auto g = static_cast<pid_t>(pgid);
  if (!existGroup(g)) return core::Ok();
  owner.Start("kill group " + std::to_string(pgid), [g, grace](const StopSignal& stop) {
    ::kill(-g, SIGTERM);
    (void)stop.waitFor(grace);
    if (existGroup(g)) ::kill(-g, SIGKILL);
  });
  return core::Ok();
}

}  // namespace xm
