#include "xm/console/xmhttpfacts.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>

#include "common/sysutil/hostname.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmtables.h"
#include "xm/options/xmoptions.h"

extern char** environ;

namespace xm {

namespace {

std::int64_t countThreads() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/task"), ::closedir);
  if (!dir) return 0;
  std::int64_t n = 0;
  while (const dirent* e = ::readdir(dir.get()))
    if (e->d_name[0] != '.') ++n;
  return n;
}

std::string currentUserName() {
  const uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_name != nullptr &&
      pw.pw_name[0] != '\0')
    return pw.pw_name;
  // An account without a name in the user database is shown by its number.
  return "uid " + std::to_string(uid);
}

std::string firstAddress(const std::string& host) {
  if (host.empty()) return "";
  auto addrs = sysutil::HostResolver::System().lookupHost(host);
  if (!addrs || addrs->empty()) return "";
  for (const std::string& a : *addrs)
    if (a.find(':') == std::string::npos) return a;
  return addrs->front();
}

}  // namespace

void gatherUsage(AgentFacts& f) {
  f.startTime = startTime;
  if (Rusage r; Getrusage(0, r)) f.self = r;
  if (Rusage r; Getrusage(-1, r)) f.children = r;
}

void gatherLimits(AgentFacts& f) {
  for (const LimitRow& l : kLimits)
    if (Rlimit r; Getrlimit(l.resource, r)) f.limits.emplace_back(l.resource, r);
}

AgentFacts gatherAgentFacts() {
  AgentFacts f;
  gatherUsage(f);
  gatherLimits(f);
  f.hostName = serverHost;
  f.ipAddress = firstAddress(serverHost);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) != nullptr) f.workingDir = cwd.c_str();
  f.configFile = cfgfile;
  f.userName = currentUserName();
  f.pid = ::getpid();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) ++f.envCount;
  f.threads = countThreads();
  f.log = {LgRecs.load(),      LgCalls.load(),      LgCallsInfo.load(),     LgCallsInfoDel.load(),
           LgCallsWarn.load(), LgCallsError.load(), LgCallsDebug.load(),    LgCallsDebugDel.load(),
           LgBufRecs.load(),   LgBufBytes.load()};
  return f;
}

}  // namespace xm
