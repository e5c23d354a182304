#include "xm/console/xmhttpinfo.h"

#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/core/duration.h"
#include "common/rest/mask.h"
#include "xm/console/xmhttpstattable.h"
#include "xm/console/xmhttpusage.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"

namespace xm {

namespace {

constexpr std::string_view kSubTable = "<table border=1 cellspacing=0 cellpadding=2 width=\"100%\">\n";

// A text from outside the page's literals as a cell or link shows it.
std::string shown(std::string_view text) { return htmlEscape(rest::MaskURIPasswords(text)); }

std::string link(std::initializer_list<std::string_view> words, std::string_view text) {
  return "<a href=\"" + htmlEscape(uiLink(words)) + "\">" + std::string(text) + "</a>";
}

std::string timeText(const ConsoleSettings& s, const core::Time& t) { return t.In(s.zone).Format(core::kRFC3339Nano); }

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
  return std::string(kSubTable) + statHeadings({heading, "Value"}) + rows + "</table>";
}

constexpr std::string_view kSpacer = "<td>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;</td>";
constexpr std::string_view kGap = "<tr><td><p><p><p><p></td></tr>\n";

}  // namespace

void displayInfo(PageCtx& c) { writeInfo(c, gatherAgentFacts()); }

void writeInfo(PageCtx& c, const AgentFacts& f) {
  const Txmanager& m = c.m;
  const TxmRuntimeStats stats = m.runtimeStats();
  const core::Duration up = c.s.now().Sub(f.startTime);
  std::int64_t nextTaskNumber = 0;
  {
    std::shared_lock<TaskLock> lk(xmTiMutex);
    nextTaskNumber = m.NextTaskNumber;
  }

  std::string fixedRows = statRow("Service type", "zol-ops-agent") +
                          statRow(link({"version"}, "Service version"), shown(m.XmPgmVer));

  std::string configRows = statRow("Service name", shown(u.name));
  configRows += statRow(configHostLabel(m.ServType), shown(m.CommonHostName));
  configRows += statRow("Service type", shown(m.ServType));
  configRows += statRow("Service role", shown(m.InitRole));
  configRows += statRow("Working directory", pathCell(f.workingDir));
  configRows += statRow("Config file", shown(f.configFile));
  configRows += statRow("Task list location", locationCell(m.definitionLocation));
  configRows += statRow("Task list updating user", shown(m.UserName));
  configRows += statRow("Task list updates", std::to_string(m.InitImportCount));
  configRows += statRow("Command search path", pathCell(m.exePath));
  configRows += statRow("Spool path", pathCell(u.spoolpath));

  std::string hostRows = statRow("Name", shown(f.hostName));
  hostRows += statRow("Number of CPU's", std::to_string(stats.numCPU));
  hostRows += statRow("OS type", "linux");
  hostRows += statRow("IP address", shown(f.ipAddress));
  hostRows += statRow("TCP port", std::to_string(u.port));
  hostRows += statRow("Process ID", link({"dprocess", std::to_string(f.pid)}, std::to_string(f.pid)));
  hostRows += statRow(link({"env"}, "Environment variables"), std::to_string(f.envCount));
  hostRows += statRow("Servers user name", shown(f.userName));

  std::string statRows = statRow("Server start time", htmlEscape(timeText(c.s, f.startTime)));
  statRows += statRow(link({"usage"}, "Server up time"), htmlEscape(core::FormatDuration(up)));
  if (f.self) {
    const double cpu = f.self->Utimes + f.self->Stimes;
    statRows += statRow("Server total CPU time used", htmlEscape(cpuText(cpu)));
    statRows += statRow("Server percent CPU busy",
                    busyPercent(cpu, static_cast<double>(up.count()) * static_cast<double>(stats.numCPU)));
  }
  statRows += statRow(link({"list"}, "Number of tasks defined"), std::to_string(static_cast<std::int64_t>(m.Tasks.size())));
  statRows += statRow("Number of active threads", std::to_string(f.threads));
  statRows += statRow(link({"meminfo"}, "Total OS memory allocated"), std::to_string(stats.usage.Sys));
  statRows += statRow("Completed tasks since spool clear", std::to_string(nextTaskNumber));
  statRows += statRow("Completed tasks since start up", std::to_string(m.completedTaskInstances.load()));
  statRows += statRow("Total task error count", std::to_string(m.allErrorCount.load()));

  static constexpr std::string_view kLogLabels[] = {
      "Logged records",     "Logged calls",        "Logged INFO calls",    "Deleted INFO calls ",
      "Logged WARN calls",  "Logged ERROR calls",  "Logged DEBUG calls",   "Deleted DEBUG calls",
      "UI Log buffer records", "UI Log buffer size (B)"};
  std::string logRows;
  for (std::size_t i = 0; i < f.log.size(); ++i)
    logRows += statRow(i == 0 ? link({"log"}, kLogLabels[i]) : std::string(kLogLabels[i]), std::to_string(f.log[i]));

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

}  // namespace xm
