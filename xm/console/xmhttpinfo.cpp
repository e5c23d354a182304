#include "xm/console/xmhttpinfo.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "common/core/duration.h"
#include "common/rest/mask.h"
#include "common/sysutil/hostname.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/model/xmtables.h"
#include "xm/model/xmtextform.h"
#include "xm/options/xmoptions.h"

extern char** environ;

namespace xm {

namespace {

constexpr std::string_view kSubTable = "<table border=1 cellspacing=0 cellpadding=2 width=\"100%\">\n";
constexpr std::string_view kHeadRow = "<tr bgcolor=\"#9EDCFF\">";

// A text from outside the page's literals as a cell or link shows it.
std::string shown(std::string_view text) { return htmlEscape(rest::MaskURIPasswords(text)); }
std::string num(std::int64_t n) { return std::to_string(n); }
std::string unum(std::uint64_t n) { return std::to_string(n); }

std::string link(std::initializer_list<std::string_view> words, std::string_view text) {
  return "<a href=\"" + htmlEscape(uiLink(words)) + "\">" + std::string(text) + "</a>";
}

std::string headings(std::initializer_list<std::string_view> hs) {
  std::string row(kHeadRow);
  for (std::string_view h : hs) row += "<th>" + std::string(h) + "</th>";
  return row + "</tr>\n";
}

std::string row(std::string_view label, std::string_view value) {
  return "<tr><td>" + std::string(label) + "</td><td align=\"right\">" + std::string(value) + "</td></tr>\n";
}

// A CPU time in floating nanoseconds as duration text, cut to whole
// nanoseconds.
std::string cpuText(double ns) { return core::FormatDuration(core::Duration(static_cast<std::int64_t>(ns))); }

// A share of the up time on every processor, in percent with four
// decimals; 0.0000 when there is no up time to share.
std::string percent(double ns, double upTimesCpus) {
  return fixed(upTimesCpus > 0 ? ns / upTimesCpus * 100 : 0.0, 4);
}

std::string timeText(const ConsoleSettings& s, const core::Time& t) { return t.In(s.zone).Format(core::kRFC3339Nano); }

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

// The seven limits the page shows, in its order, with their labels.
struct LimitRow {
  int resource;
  std::string_view label;
};
constexpr LimitRow kLimits[] = {
    {9, "<b>RLIMIT_AS:     </b>Process virtual memory size (B)"},
    {4, "<b>RLIMIT_CORE:   </b>Core file size (B)"},
    {0, "<b>RLIMIT_CPU:    </b>CPU time (s)"},
    {2, "<b>RLIMIT_DATA:   </b>Process data segment (B)"},
    {1, "<b>RLIMIT_FSIZE:  </b>File size (B)"},
    {7, "<b>RLIMIT_NOFILE: </b>File descriptor number plus one"},
    {3, "<b>RLIMIT_STACK:  </b>Size of stack segment (B)"},
};

std::string configHostLabel(const std::string& servType) {
  if (servType == "cluster") return "Service first host";
  if (servType == "single") return "Service only host";
  return "Service last modified host";
}

// The location of the task list: an anchor to the text view of its file
// (the text between the first and the second colon) for a file, else text.
std::string locationCell(const std::string& location) {
  if (location.find("File:") == std::string::npos) return shown(location);
  std::size_t first = location.find(':');
  std::size_t second = location.find(':', first + 1);
  std::string path = location.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  return link({"file", rest::MaskURIPasswords(path)}, shown(location));
}

std::string pathCell(const std::string& path) {
  if (path.empty()) return "";
  std::string masked = rest::MaskURIPasswords(path);
  return link({"files", masked}, htmlEscape(masked));
}

std::string subTable(std::string_view heading, const std::string& rows) {
  return std::string(kSubTable) + headings({heading, "Value"}) + rows + "</table>";
}

constexpr std::string_view kSpacer = "<td>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;</td>";
constexpr std::string_view kGap = "<tr><td><p><p><p><p></td></tr>\n";

}  // namespace

namespace {

void readUsage(AgentFacts& f) {
  f.startTime = startTime;
  if (Rusage r; Getrusage(0, r)) f.self = r;
  if (Rusage r; Getrusage(-1, r)) f.children = r;
}

void readLimits(AgentFacts& f) {
  for (const LimitRow& l : kLimits)
    if (Rlimit r; Getrlimit(l.resource, r)) f.limits.emplace_back(l.resource, r);
}

}  // namespace

AgentFacts gatherAgentFacts() {
  AgentFacts f;
  readUsage(f);
  readLimits(f);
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

void displayInfo(PageCtx& c) { writeInfo(c, gatherAgentFacts()); }

void displayUsage(PageCtx& c) {
  AgentFacts f;
  readUsage(f);
  writeUsage(c, f);
}

void displayLimits(PageCtx& c) {
  AgentFacts f;
  readLimits(f);
  writeLimits(c, f);
}

void writeInfo(PageCtx& c, const AgentFacts& f) {
  const Txmanager& m = c.m;
  const TxmRuntimeStats stats = m.runtimeStats();
  const core::Duration up = c.s.now().Sub(f.startTime);
  std::int64_t nextTaskNumber = 0;
  {
    std::shared_lock<std::shared_mutex> lk(xmTiMutex);
    nextTaskNumber = m.NextTaskNumber;
  }

  std::string fixedRows = row("Service type", "zol-ops-agent") +
                          row(link({"version"}, "Service version"), shown(m.XmPgmVer));

  std::string configRows = row("Service name", shown(u.name));
  configRows += row(configHostLabel(m.ServType), shown(m.CommonHostName));
  configRows += row("Service type", shown(m.ServType));
  configRows += row("Service role", shown(m.InitRole));
  configRows += row("Working directory", pathCell(f.workingDir));
  configRows += row("Config file", shown(f.configFile));
  configRows += row("Task list location", locationCell(m.definitionLocation));
  configRows += row("Task list updating user", shown(m.UserName));
  configRows += row("Task list updates", num(m.InitImportCount));
  configRows += row("Command search path", pathCell(m.exePath));
  configRows += row("Spool path", pathCell(u.spoolpath));

  std::string hostRows = row("Name", shown(f.hostName));
  hostRows += row("Number of CPU's", num(stats.numCPU));
  hostRows += row("OS type", "linux");
  hostRows += row("IP address", shown(f.ipAddress));
  hostRows += row("TCP port", num(u.port));
  hostRows += row("Process ID", link({"dprocess", num(f.pid)}, num(f.pid)));
  hostRows += row(link({"env"}, "Environment variables"), num(f.envCount));
  hostRows += row("Servers user name", shown(f.userName));

  std::string statRows = row("Server start time", htmlEscape(timeText(c.s, f.startTime)));
  statRows += row(link({"usage"}, "Server up time"), htmlEscape(core::FormatDuration(up)));
  if (f.self) {
    const double cpu = f.self->Utimes + f.self->Stimes;
    statRows += row("Server total CPU time used", htmlEscape(cpuText(cpu)));
    statRows += row("Server percent CPU busy",
                    percent(cpu, static_cast<double>(up.count()) * static_cast<double>(stats.numCPU)));
  }
  statRows += row(link({"list"}, "Number of tasks defined"), num(static_cast<std::int64_t>(m.Tasks.size())));
  statRows += row("Number of active threads", num(f.threads));
  statRows += row(link({"meminfo"}, "Total OS memory allocated"), unum(stats.usage.Sys));
  statRows += row("Completed tasks since spool clear", num(nextTaskNumber));
  statRows += row("Completed tasks since start up", num(m.completedTaskInstances.load()));
  statRows += row("Total task error count", num(m.allErrorCount.load()));

  static constexpr std::string_view kLogLabels[] = {
      "Logged records",     "Logged calls",        "Logged INFO calls",    "Deleted INFO calls ",
      "Logged WARN calls",  "Logged ERROR calls",  "Logged DEBUG calls",   "Deleted DEBUG calls",
      "UI Log buffer records", "UI Log buffer size (B)"};
  std::string logRows;
  for (std::size_t i = 0; i < f.log.size(); ++i)
    logRows += row(i == 0 ? link({"log"}, kLogLabels[i]) : std::string(kLogLabels[i]), num(f.log[i]));

  writeHead(c, "Information");
  std::string& o = c.out;
  o += "<table border=0 cellspacing=0 cellpadding=2>\n";
  o += "<tr><th colspan=3 bgcolor=\"#4CBFFF\"><b style=\"color:#E1FFFF\">Server Attributes</b></th></tr>\n";
  o += "<tr><td></td></tr>\n";
  o += "<tr valign=top><td>" + subTable("Fixed Attribute", fixedRows) + "</td></tr>\n";
  o += kGap;
  o += "<tr valign=top><td>" + subTable("Configuration Attribute", configRows) + "</td>" + std::string(kSpacer) +
       "<td>" + subTable("Host System Attribute", hostRows) + "</td></tr>\n";
  o += kGap;
  o += "<tr valign=top><td>" + subTable("Server Statistic", statRows) + "</td>" + std::string(kSpacer) + "<td>" +
       subTable("Log Statistic", logRows) + "</td></tr>\n";
  o += "</table>\n";
  writeTrail(c);
}

void displayMemory(PageCtx& c) {
  // The figures of the latest refresh, as one whole.
  const TxmSysUsage s = c.m.runtimeStats().usage;
  const std::pair<std::string_view, std::uint64_t> rows[] = {
      {"Total OS mallocs", s.Mallocs},
      {"Total OS frees", s.Frees},
      {"OS memory allocated (B)", s.Sys},
      {"Heap memory allocated (B)", s.Alloc},
      {"Reserved heap memory (not allocated) (B)", s.HeapSys},
      {"Heap memory allocated but not used (B)", s.HeapIdle},
      {"Heap memory in use spans (B)", s.HeapInuse},
      {"Heap released memory to OS (B)", s.HeapReleased},
      {"Stack span memory in use (B)", s.StackInuse},
      {"Stack span memory plus thread stack memory (B)", s.StackSys},
      {"MSpan memory in use (B)", s.MSpanInuse},
      {"MSpan memory allocated (B)", s.MSpanSys},
      {"MCache memory in use (B)", s.MCacheInuse},
      {"MCache memory allocated (B)", s.MCacheSys},
      {"Bucket hash table memory allocated (B)", s.BuckHashSys},
  };
  writeHead(c, "Memory Statistics");
  std::string& o = c.out;
  o += kTable;
  o += headings({"Server Memory Statistic", "Value"});
  for (const auto& [label, figure] : rows) o += row(label, unum(figure));
  o += "</table>\n";
  writeTrail(c);
}

void writeUsage(PageCtx& c, const AgentFacts& f) {
  const core::Duration up = c.s.now().Sub(f.startTime);
  const double d = static_cast<double>(up.count()) * static_cast<double>(c.m.runtimeStats().numCPU);
  writeHead(c, "Usage Statistics");
  std::string& o = c.out;
  o += kTable;
  o += headings({"Usage Statistic", "Server", "Sub-process<br>(all current+passed)", "Total"});
  constexpr std::string_view kGray = "<td bgcolor=\"lightgray\"></td>";
  o += "<tr><td>Up time</td><td align=\"right\">" + htmlEscape(core::FormatDuration(up)) + "</td>" +
       std::string(kGray) + std::string(kGray) + "</tr>\n";
  if (f.self && f.children) {
    const Rusage& s = *f.self;
    const Rusage& k = *f.children;
    auto cells = [](std::string_view label, const std::string& a, const std::string& b, const std::string& t) {
      return "<tr><td>" + std::string(label) + "</td><td align=\"right\">" + a + "</td><td align=\"right\">" + b +
             "</td><td align=\"right\">" + t + "</td></tr>\n";
    };
    auto counts = [&](std::string_view label, std::int64_t a, std::int64_t b) {
      return cells(label, num(a), num(b), num(a + b));
    };
    o += cells("User CPU time used", htmlEscape(cpuText(s.Utimes)), htmlEscape(cpuText(k.Utimes)),
               htmlEscape(cpuText(s.Utimes + k.Utimes)));
    o += cells("System CPU time used", htmlEscape(cpuText(s.Stimes)), htmlEscape(cpuText(k.Stimes)),
               htmlEscape(cpuText(s.Stimes + k.Stimes)));
    o += cells("Server percent CPU busy", percent(s.Utimes + s.Stimes, d), percent(k.Utimes + k.Stimes, d),
               percent(s.Utimes + s.Stimes + k.Utimes + k.Stimes, d));
    o += "<tr><td>Maximum size of resident set (kB)</td><td align=\"right\">" + num(s.Maxrss) +
         "</td><td align=\"right\">" + num(k.Maxrss) + "</td>" + std::string(kGray) + "</tr>\n";
    o += counts("Soft page faults (IO not required)", s.Minflt, k.Minflt);
    o += counts("Hard page faults (IO required)", s.Majflt, k.Majflt);
    o += counts("Block input operations via file system", s.Inblock, k.Inblock);
    o += counts("Block output operations via file system", s.Oublock, k.Oublock);
    o += counts("Voluntary context switches (yielded CPU)", s.Nvcsw, k.Nvcsw);
    o += counts("Involuntary context switches (CPU stolen)", s.Nivcsw, k.Nivcsw);
  }
  o += "</table>\n";
  writeTrail(c);
}

void writeLimits(PageCtx& c, const AgentFacts& f) {
  writeHead(c, "Syetem Limits");
  std::string& o = c.out;
  o += kTable;
  o += headings({"System Limit", "Current Value", "Maximum Value"});
  for (const LimitRow& l : kLimits) {
    for (const auto& [resource, limit] : f.limits) {
      if (resource != l.resource) continue;
      o += "<tr><td>" + std::string(l.label) + "</td><td align=\"right\">" + unum(limit.Cur) +
           "</td><td align=\"right\">" + unum(limit.Max) + "</td></tr>\n";
    }
  }
  o += "</table>\n";
  writeTrail(c);
}

}  // namespace xm
