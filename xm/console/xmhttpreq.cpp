#include "xm/console/xmhttpreq.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include "common/core/duration.h"
#include "common/core/text.h"
#include "xm/console/xmhttprowcache.h"
#include "xm/log/xmlogr.h"
#include "xm/exec/xmrunctx.h"
#include "xm/model/xmtextform.h"
#include "xm/model/xmverify.h"
#include "xm/options/xmoptions.h"
#include "xm/store/xmjson.h"

namespace xm {

namespace {

constexpr std::string_view kHeadRow = "<tr bgcolor=\"#4CBFFF\">";

std::string esc(std::string_view s) { return htmlEscape(s); }
std::string num(std::int64_t n) { return std::to_string(n); }

std::string link(const std::string& href, std::string_view text) {
  return "<a href=\"" + esc(href) + "\">" + esc(text) + "</a>";
}
std::string td(std::string_view cell) { return "<td>" + std::string(cell) + "</td>"; }
std::string tdr(std::string_view cell) { return "<td align=\"right\">" + std::string(cell) + "</td>"; }

std::string taskLink(std::string_view verb, const std::string& name) { return link(uiLink({verb, name}), name); }
std::string commandCell(const TaskInfoEx& a) {
  return link(uiLink({"cmdhelp", a.CollectorPgm}), a.CollectorPgm) + " " + esc(a.CollectorParm);
}
std::string dirLink(const std::string& dir) { return dir.empty() ? std::string() : link(uiLink({"files", dir}), dir); }

std::string headings(std::initializer_list<std::string_view> hs) {
  std::string row(kHeadRow);
  for (std::string_view h : hs) row += "<th>" + std::string(h) + "</th>";
  return row + "</tr>\n";
}

// One row of a view; false for a view word that is no view.
bool viewRow(const PageCtx& c, const std::string& view, std::size_t pos, const TaskSnapshot& t, std::string& row) {
  const TaskInfoEx& a = t.a;
  const TTaskStats& s = t.stats;
  std::string name = taskLink("display", a.TaskName);
  if (view == "index") {
    row = tdr(num(static_cast<std::int64_t>(pos))) + td(name) + td(esc(a.Description)) + td(commandCell(a));
  } else if (view == "status") {
    row = td(num(t.taskNum)) + td(name) + td(esc(t.status)) + tdr(esc(instantText(c.s, s.tone, 6))) +
          tdr(esc(untilText(c.s, s.tone))) + tdr(fixed(s.UserTime, 4)) + tdr(fixed(s.SystemTime, 4)) +
          tdr(num(s.Execs)) + td(esc(t.taskEndStatus)) +
          tdr(link(uiLink({"dprocess", num(t.collectorPid)}), num(t.collectorPid))) + tdr(num(t.collectorPgid)) +
          tdr(num(t.lastCollectorPid));
  } else if (view == "errors") {
    row = td(name) + td(esc(t.status)) + tdr(num(s.Execs)) + tdr(num(s.ErrorCount)) + tdr(num(s.StdErrCount)) +
          tdr(num(s.TimeOuts)) + tdr(num(s.TotalTimeOuts)) + td(esc(t.taskEndStatus));
  } else if (view == "config") {
    row = td(name) + td(esc(a.TaskRunType)) + tdr(esc(a.ExeFreq.String())) + td(esc(a.HostType)) +
          tdr(esc(a.MaxRunTime.String())) + td(esc(a.TimeOutAction)) + td(esc(a.ErrorAction)) + td(commandCell(a)) +
          td(esc(a.PublishPgm + " " + a.PublishParm)) + td(dirLink(t.workingDirUsed)) + td(esc(a.Environment));
  } else if (view == "stats") {
    row = td(name) + tdr(num(s.Execs)) + tdr(num(s.TotalExecs)) + tdr(num(s.ErrorCount)) +
          tdr(commaFormat(s.MsgVolume)) + tdr(commaFormat(s.TotalVolume)) + tdr(fixed(s.AvgVolume, 2)) +
          tdr(fixed(s.AvgUserTime, 4)) + tdr(fixed(s.TotalUserTime, 4)) + tdr(fixed(s.AvgSysTime, 4)) +
          tdr(fixed(s.TotalSysTime, 4));
  } else if (view == "activity") {
    row = td(name) + td(esc(a.TaskRunType)) + td(esc(t.status)) + tdr(num(s.TotalExecs)) + tdr(num(s.ErrorCount)) +
          tdr(commaFormat(s.TotalVolume)) + tdr(fixed(s.TotalUserTime, 4));
  } else {
    return false;
  }
  row = "<tr>" + row + "</tr>\n";
  return true;
}

std::string viewHeadings(const std::string& view) {
  if (view == "index") return headings({" ", "Task Name", "Description", "Command and Args"});
  if (view == "status")
    return headings({"Task Number", "Task Name", "Status", "Time of Next Exec", "Duration to Next Exec",
                     "Last User<br>Time (s)", "Last Sys<br>Time (s)", "Execs<br>Since Start", "Last Exit Status",
                     "Command<br>PID", "Command<br>PGID", "Last Command<br>PID"});
  if (view == "errors")
    return headings({"Task Name", "Status", "Execs<br>Since Start", "Total<br>Errors", "Total<br>stderr Records",
                     "Time Out<br>Count", "Total Time Out<br>Count", "Last<br>Exit Status"});
  if (view == "config")
    return headings({"Task Name", "Run Type", "Execution<br>Frequency/Time", "Required<br>Host Type",
                     "Maximum<br>Run Time", "Time Out Action", "Error<br>Action", "Command and Args.",
                     "Publisher<br>Command", "Working<br>Directory", "Environment<br>Variables"});
  if (view == "stats")
    return headings({"Task Name", "Execs<br>Since Start", "Execs<br>Since -clean", "Total<br>Errors",
                     "Message<br>Size (B)", "Total<br>Volume (B)", "Average<br>Volume (B)",
                     "Average<br>User Time (s)", "Total<br>User Time (s)", "Average<br>Sys Time (s)",
                     "Total<br>Sys Time (s)"});
  if (view == "activity")
    return headings({"Task Name", "Run Type", "Status", "Execution<br>Events", "Total<br>Errors",
                     "Message<br>Size (B)", "Total<br>User Time (s)"});
  return std::string(kHeadRow) + "</tr>\n";
}

// A task of the list column or the selection list: a link for the pages
// that only show, a token-carrying button for the actions.
std::string chooser(const PageCtx& c, const std::string& verb, const std::string& name) {
  if (isActionVerb(verb)) return postButton(c, uiLink({verb, name}), name);
  return taskLink(verb, name);
}

std::string section(std::string_view label) {
  return "<tr bgcolor=\"#9EDCFF\"><td><b>" + std::string(label) + "</b></td><td></td></tr>\n";
}
std::string attrRow(std::string_view label, std::string_view value, bool deeper = false, bool right = false) {
  std::string indent = deeper ? "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;" : "&nbsp;&nbsp;&nbsp;";
  return "<tr><td>" + indent + std::string(label) + "</td>" + (right ? tdr(value) : td(value)) + "</tr>\n";
}
std::string subHeading(std::string_view label) {
  return "<tr><td>&nbsp;&nbsp;&nbsp;<b>" + std::string(label) + "</b></td><td></td></tr>\n";
}

std::string attributeTable(const PageCtx& c, const TaskSnapshot& t) {
  const TaskInfoEx& a = t.a;
  const TTaskStats& s = t.stats;
  std::string o(kTable);
  o += section("Task attributes:");
  o += attrRow("Description", esc(a.Description));
  o += attrRow("Host type", esc(a.HostType));
  o += attrRow("Run type", esc(a.TaskRunType));
  o += attrRow("Frequency", esc(a.ExeFreq.String()));
  o += attrRow("Maximum run time", esc(a.MaxRunTime.String()));
  o += attrRow("Time out action", esc(a.TimeOutAction));
  o += attrRow("Error action", esc(a.ErrorAction));
  o += section("Command attributes:");
  o += attrRow("Path", link(uiLink({"files", c.m.exePath}), c.m.exePath), false, true);
  o += attrRow("Name", link(uiLink({"cmdhelp", a.CollectorPgm}), a.CollectorPgm));
  o += attrRow("Args", esc(a.CollectorParm));
  o += attrRow("Type", esc(a.CollectorType));
  o += attrRow("Environment", esc(a.Environment));
  o += subHeading("Working directory:");
  o += attrRow("Requested", esc(a.WorkingDir), true);
  o += attrRow("Used", dirLink(t.workingDirUsed), true, true);
  o += section("Publisher attributes:");
  o += attrRow("Name", link(uiLink({"cmdhelp", a.PublishPgm}), a.PublishPgm));
  o += attrRow("Args", esc(a.PublishParm));
  o += attrRow("Type", esc(a.Publisher));
  o += section("Task status:");
  o += attrRow("Task number", num(t.taskNum));
  o += attrRow("Current status", esc(t.status));
  o += attrRow("Command PID", num(t.collectorPid));
  o += attrRow("Publisher PID", num(t.publisherPid));
  o += subHeading("Last:");
  o += attrRow("Command start time", esc(instantText(c.s, t.lastCommandStartTime, 9)), true);
  o += attrRow("Publish end time", esc(instantText(c.s, t.lastPublishEndTime, 9)), true);
  if (t.lastCommandStartTime < t.lastPublishEndTime)
    o += attrRow("Elapsed duration",
                 esc(core::FormatDuration(std::chrono::duration_cast<core::Duration>(t.lastPublishEndTime -
                                                                                     t.lastCommandStartTime))),
                 true);
  o += attrRow("Return code", esc(t.taskEndStatus), true);
  o += attrRow("Command PID", num(t.lastCollectorPid), true);
  o += attrRow("Publisher PID", num(t.lastPublisherPid), true);
  o += section("Task statistics:");
  o += attrRow("Error count", num(s.ErrorCount));
  o += attrRow("Error record count", num(s.StdErrCount));
  o += attrRow("Execution count", num(s.TotalExecs));
  o += attrRow("Time out count", num(s.TimeOuts));
  o += attrRow("Total time out count", num(s.TotalTimeOuts));
  o += attrRow("Last payload size (B)", commaFormat(s.MsgVolume));
  o += attrRow("Cumulative payload size (B)", commaFormat(s.TotalVolume));
  o += attrRow("Average payload size (B)", fixed(s.AvgVolume, 2));
  o += attrRow("Total system time (s)", fixed(s.TotalSysTime, 4));
  o += attrRow("Total user time (s)", fixed(s.TotalUserTime, 4));
  o += attrRow("Average system time (s)", fixed(s.AvgSysTime, 4));
  o += attrRow("Average user time (s)", fixed(s.AvgUserTime, 4));
  return o + "</table>";
}

std::string outputCell(const PageCtx& c, const TaskSnapshot& t) {
  static const std::array<std::string_view, 4> kHeadings = {"Payload (command stdout):", "Command log / errors:",
                                                            "Publisher output:", "Publisher log / errors:"};
  std::string o;
  for (int i = 0; i < 4; ++i) {
    o += "<b>" + std::string(kHeadings[i]) + "</b>\n";
    // An output may be older than the latest run: say which run it is from.
    if (!t.out[i].empty() && t.outRun[i] != Instant{})
      o += "<p><i>From the run started " + esc(instantText(c.s, t.outRun[i], 9)) + ".</i>\n";
    if (t.out[i].size() < t.outSize[i])
      o += "<p><i>The first " + commaFormat(static_cast<std::int64_t>(t.out[i].size())) + " of " +
           commaFormat(static_cast<std::int64_t>(t.outSize[i])) + " bytes.</i>\n";
    o += "<pre>" + formatLongStr(t.out[i], 100) + "</pre><hr>\n";
  }
  return o;
}

std::string taskForm(const PageCtx& c, std::string_view action, const TaskInfoEx& a) {
  return "<form method=POST action=\"" + std::string(action) + "\">" + tokenField(c) +
         "<textarea name=\"taskinfo\" rows=\"30\" cols=\"80\">" + esc(marshalTaskJSON(a)) +
         "</textarea><br><input type=submit value=\"Save\"></form>";
}

// The posted task text as a new record: null is the empty record.
core::Result<TaskInfo> decodeTask(const std::string& text) {
  if (core::TrimSpace(text) == "null") return TaskInfo();
  return unmarshalTaskJSON(text);
}

// A posted task text for a debug record: its secrets masked.
std::string taskTextForLog(const std::string& text) {
  auto decoded = decodeTask(text);
  return decoded ? marshalTaskJSON(maskedTask(*decoded)) : maskedSettings(text, false);
}

// The form fields for a debug record, without the console's token and
// with the secrets of a task text masked.
std::string formText(const ConsoleRequest& r) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : r.form) {
    if (k == "token") continue;
    if (!first) s += ' ';
    first = false;
    s += k + ":[" + (k == "taskinfo" ? taskTextForLog(v) : maskedSettings(v, false)) + "]";
  }
  return s + "]";
}

void reply(PageCtx& c, std::string_view title, int status, std::string_view paragraph) {
  c.reply.status = status;
  writePage(c, title, paragraph);
}

}  // namespace

bool isActionVerb(const std::string& verb) {
  return verb == "kill" || verb == "enable" || verb == "disable" || verb == "quiesce";
}

void listTasks(PageCtx& c) {
  auto words = pathWords(c.r.path, "/?=&");
  std::string view = words.size() >= 3 ? words[2] : "index";
  writeHead(c, "Task " + view);
  std::string& o = c.out;
  o += "<form method=POST >\n";
  for (auto [label, word] : {std::pair{"Index", "index"}, {"Status", "status"}, {"Errors", "errors"},
                             {"Config", "config"}, {"Stats", "stats"}, {"Activity", "activity"}})
    o += "\t<button type=submit formaction=\"" + esc(uiLink({"list", word})) + "\">" + label + "</button>\n";
  o += "</form>\n";
  o += kTable;
  o += viewHeadings(view);
  // The status view shows the time left to the next run, so its rows
  // change with the clock and are always made anew.
  static constexpr std::string_view kCachedViews[] = {"index", "errors", "config", "stats", "activity"};
  const auto* cached = std::find(std::begin(kCachedViews), std::end(kCachedViews), view);
  if (c.s.taskRows && cached != std::end(kCachedViews)) {
    if (!c.s.shareRows) o.reserve(o.size() + c.m.Tasks.size() * 256);
    c.s.taskRows->appendRows(c.m, static_cast<std::size_t>(cached - std::begin(kCachedViews)), o,
                             [&](std::size_t pos, const TaskSnapshot& t, std::string& row) {
                               viewRow(c, view, pos, t, row);
                             },
                             c.s.shareRows ? &c.reply.insert : nullptr);
    c.reply.insertAt = o.size();
  } else {
    std::string row;
    const std::vector<TaskSnapshot> tasks = snapshotTasks(c.m);
    o.reserve(o.size() + tasks.size() * 256);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (!viewRow(c, view, i, tasks[i], row)) break;
      o += row;
    }
  }
  o += "</table>\n";
  writeTrail(c);
}

void verbTask(PageCtx& c, const std::string& verb, const std::string& name) {
  writeHead(c, verb + " Task");
  std::string& o = c.out;
  const std::size_t count = c.m.Tasks.size();
  auto taskName = [&](std::size_t i) { return taskAttributes(c.m.Tasks[i]).TaskName; };
  o += kTable;
  if (name.empty()) {
    o += headings({"Select task name"});
    for (std::size_t i = 0; i < count; ++i) o += "<tr>" + td(chooser(c, verb, taskName(i))) + "</tr>\n";
    o += "</table>\n";
    writeTrail(c);
    return;
  }
  o += "<tr bgcolor=\"#4CBFFF\" valign=\"top\"><th>Tasks</th><th width=\"500\">Task " + esc(name) + " " + esc(verb) +
       "</th>";
  if (verb == "display") o += "<th>Task " + esc(name) + " Last Output</th>";
  o += "</tr>\n<tr valign=\"top\"><td><table border=0 cellspacing=1 cellpadding=2>\n";
  for (std::size_t i = 0; i < count; ++i) o += "<tr>" + td(chooser(c, verb, taskName(i))) + "</tr>\n";
  o += "</table></td>\n<td>";
  std::string output;
  TaskInfo* t = findTaskByName(c.m, name);
  if (t == nullptr) {
    c.reply.status = 404;
    o += "Task name " + esc(name) + " not found.";
  } else if (verb == "display") {
    TaskSnapshot snap = snapshotTask(*t, c.s.maxOutputShown);
    o += attributeTable(c, snap);
    output = outputCell(c, snap);
  } else if (verb == "edit") {
    o += taskForm(c, "/tasksave", maskedTask(taskAttributes(*t)));
  } else {
    TaskInfoEx a = taskAttributes(*t);
    std::string issued = verb == "kill"     ? "Kill"
                         : verb == "enable" ? "Enable"
                         : verb == "disable" ? "Disable"
                                             : "Quiesce";
    o += "<b>" + issued + " issued for task:</b><br>\n&nbsp;&nbsp;&nbsp;<b>Name:</b> " + esc(a.TaskName) +
         "<br>\n&nbsp;&nbsp;&nbsp;<b>Description:</b> " + esc(a.Description) + "\n";
    if (!sendCommand(c, verb + " " + a.TaskName)) {
      c.reply.status = 503;
      o += kNotDelivered;
    }
  }
  o += "</td>\n<td>" + output + "</td></tr>\n</table>\n";
  writeTrail(c);
}

void displayAdd(PageCtx& c) {
  writePage(c, "Add Non-Persistent Task", taskForm(c, "/taskadd", createNonPersistentTask()));
}

void uTaskSave(PageCtx& c) {
  constexpr std::string_view kTitle = "Task save";
  lgd("httpTaskSave", "fm", formText(c.r));
  std::string text = c.r.field("taskinfo");
  lgd("httpTaskSaveStr", "taskInfoStr0", taskTextForLog(text));
  auto decoded = decodeTask(text);
  if (!decoded) return reply(c, kTitle, 400, "<p>Task <b>NOT</b> saved, there is a problem with the JSON format.");
  lgd("httpTaskSaveInfo", "ti", marshalTaskJSON(maskedTask(*decoded)));
  TaskInfo* stored = findTaskByName(c.m, decoded->TaskName);
  // The edit page showed the secrets masked: what comes back unchanged
  // keeps the stored values.
  if (stored != nullptr) keepStoredSecrets(*decoded, taskAttributes(*stored));
  if (verifyTask(*decoded) != 0)
    return reply(c, kTitle, 400, "<p>Task <b>NOT</b> saved, the are problems with attribute values.");
  if (stored == nullptr) return reply(c, kTitle, 404, "<p>Task <b>NOT</b> saved, task name location failure.");
  stored->updateTask(*decoded);
  reply(c, kTitle, 200, "<p>Task name: " + esc(decoded->TaskName) + " saved.");
}

void uTaskAdd(PageCtx& c) {
  constexpr std::string_view kTitle = "Task add";
  if (!u.Xtransienttasks) return reply(c, kTitle, 403, "<p>Transient tasks not currently available.");
  lgd("httpTaskAdd", "fm", formText(c.r));
  std::string text = c.r.field("taskinfo");
  lgd("httpTaskAddStr", "taskInfoStr0", taskTextForLog(text));
  auto decoded = decodeTask(text);
  if (!decoded) return reply(c, kTitle, 400, "<p>Task <b>NOT</b> added, there is a problem with the JSON format.");
  lgd("httpTaskAddInfo", "ti", marshalTaskJSON(maskedTask(*decoded)));
  if (verifyTask(*decoded) != 0)
    return reply(c, kTitle, 400, "<p>Task <b>NOT</b> added, the are problems with attribute values.");
  auto added = c.m.addNonPersistentTask(*decoded);
  if (!added) return reply(c, kTitle, 409, "<p>" + esc(added.error().text()));
  reply(c, kTitle, 200, "<p>Task name: " + esc(taskAttributes(**added).TaskName) + " added.");
}

}  // namespace xm
