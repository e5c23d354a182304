/*
 * Looks up processes under /proc and ends a process or a whole group in two stages. The kill
 * functions check the id, then leave the signals and the wait to a detached thread, so their Ok
 * says nothing about whether the target has ended.
 */
#include "xm/xmproc_linux.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace xm {

namespace {

constexpr auto kKillGrace = std::chrono::seconds(2);

// Signal 0 delivers nothing and only tests for the group; EPERM means that it exists but may not
// be signalled.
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
  // The name may itself hold parentheses, so the first "(" and the last ")" delimit it: "42 (a) b)
  // S" gives "a) b".
  auto open = s.find('(');
  auto close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return s.substr(open + 1, close - open - 1);
}

core::Result<void> KillProcess(std::int64_t pid) {
  if (pid <= 1 || pid == ::getpid() || !existPid(pid)) return core::Ok();
  std::thread([p = static_cast<pid_t>(pid)] {
    ::kill(p, SIGTERM);
    std::this_thread::sleep_for(kKillGrace);
    if (existPid(p)) ::kill(p, SIGKILL);
  }).detach();
  return core::Ok();
}

core::Result<void> KillProcessGroup(std::int64_t pgid) {
  // The id is negated for kill(), so 1 would become -1, which addresses every process the agent
  // may signal, and 0 would address its own group.
  if (pgid <= 1 || pgid == ::getpid() || pgid == ::getpgrp()) return core::Ok();
  auto g = static_cast<pid_t>(pgid);
  if (!existGroup(g)) return core::Ok();
  std::thread([g] {
    ::kill(-g, SIGTERM);
    std::this_thread::sleep_for(kKillGrace);
    if (existGroup(g)) ::kill(-g, SIGKILL);
  }).detach();
  return core::Ok();
}

}  // namespace xm
