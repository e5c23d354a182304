// Request handling: the checks every request passes, the route table, the
// console command dispatch and the actions the dispatch performs itself.
#include "xm/console/xmhttp.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "common/core/text.h"
#include "xm/console/xmcright.h"
#include "xm/console/xmhttpbrowse.h"
#include "xm/console/xmhttpenv.h"
#include "xm/console/xmhttpheap.h"
#include "xm/console/xmhttphelp.h"
#include "xm/console/xmhttphex.h"
#include "xm/console/xmhttpinfo.h"
#include "xm/console/xmhttplimits.h"
#include "xm/console/xmhttplog.h"
#include "xm/console/xmhttpmemory.h"
#include "xm/console/xmhttpmenu.h"
#include "xm/console/xmhttpopts.h"
#include "xm/console/xmhttpreq.h"
#include "xm/console/xmhttprocfs.h"
#include "xm/console/xmhttpstate.h"
#include "xm/console/xmhttpstop.h"
#include "xm/console/xmhttptools.h"
#include "xm/console/xmhttpusage.h"
#include "xm/console/xmhttpversion.h"
#include "xm/exec/xmrunctx.h"
#include "xm/log/xmlogr.h"
#include "xm/options/xmoptions.h"

namespace xm {

namespace {

// --- the checks -------------------------------------------------------------

// The host part of a Host header, lower case: "[::1]:80" -> "::1".
std::string hostPart(std::string_view host) {
  std::string h = core::ToLower(host);
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return close == std::string::npos ? h : h.substr(1, close - 1);
  }
  auto colon = h.find(':');
  if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) h.resize(colon);
  return h;
}

bool sameText(std::string_view a, std::string_view b) {
  // Compared whole, so the time taken tells nothing of how much matched.
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i]) ^
                                                    static_cast<unsigned char>(i < b.size() ? b[i] : 0);
  return diff == 0;
}

// Why a state-changing request is refused, or "" when it may go on.
std::string changeRefusal(const ConsoleSettings& s, const ConsoleRequest& r) {
  if (r.method != "POST") return "a change must be posted from the console's own page";
  if (s.token.empty() || !sameText(r.field("token"), s.token)) return "the request does not carry the console's token";
  if (r.hasOrigin && !core::EqualFold(r.origin, "http://" + r.host))
    return "the request comes from a page that is not the console's";
  return "";
}

// The request URL for a log record, without the value of a token sent in
// the query.
std::string loggedTarget(std::string target) {
  for (std::size_t at = target.find("token="); at != std::string::npos; at = target.find("token=", at + 1)) {
    std::size_t end = target.find('&', at);
    target.replace(at + 6, (end == std::string::npos ? target.size() : end) - at - 6, "xxxxx");
  }
  return target;
}

std::string wordList(const std::vector<std::string>& words) {
  std::string s = "[";
  for (std::size_t i = 0; i < words.size(); ++i) s += (i ? " " : "") + words[i];
  return s + "]";
}

// --- the commands -----------------------------------------------------------

using Command = void (*)(PageCtx&, const std::vector<std::string>& words, const std::string& arg);

// A page that takes no argument.
template <void (*Page)(PageCtx&)>
void pageOf(PageCtx& c, const std::vector<std::string>&, const std::string&) {
  Page(c);
}

void cmdMenu(PageCtx& c, const std::vector<std::string>&, const std::string&) { displayMenu(c); }

void cmdDebug(PageCtx& c, const std::vector<std::string>& words, const std::string& arg) {
  std::string body;
  if (words.size() > 3) {
    body = "";
  } else if (words.size() < 3) {
    body = u.debug ? "Debug is on." : "Debug is off.";
  } else if (arg == "on") {
    u.debug = true;
    setLogWtr(true);
    body = "Debug is now on.";
  } else if (arg == "off") {
    u.debug = false;
    setLogWtr(false);
    body = "Debug is now off.";
  } else {
    body = "Invalid debug option, must be either on or off.";
  }
  writePage(c, "Debug", body);
}

// A page whose scheduler command goes out once its text is written.
void pageThenCommand(PageCtx& c, std::string_view title, std::string body, const std::string& command) {
  if (!sendCommand(c, command)) {
    c.reply.status = 503;
    body += kNotDelivered;
  }
  writePage(c, title, body);
}

void cmdRestart(PageCtx& c, const std::vector<std::string>&, const std::string& arg) {
  if (arg == "force") return pageThenCommand(c, "Restart", "Restart <b>force</b> has been requested.", "restart force");
  pageThenCommand(c, "Restart", "Restart has been requested.", "restart");
}

void cmdShutdown(PageCtx& c, const std::vector<std::string>&, const std::string& arg) {
  if (arg != "force") return pageThenCommand(c, "Shutdown", "Shutdown has been requested.", "shutdown");
  writePage(c, "Shutdown", "Shutdown <b>force</b> has been requested.");
  // Ends the process once the page has gone out: no state saved, children
  // left running.
  c.reply.afterSent = [] {
    std::fflush(nullptr);
    std::_Exit(0);
  };
}

void cmdQuiesceAll(PageCtx& c, const std::vector<std::string>&, const std::string&) {
  pageThenCommand(c, "Quiesce",
                  "<p><table border=1 cellspacing=2 cellpadding=2>\n"
                  "<tr bgcolor=\"#4CBFFF\"><td><b>Quiesce has been requested.</b></td></tr>\n"
                  "<tr><td><p><p>The quiesce activity will allow tasks that are running to complete\n"
                  "their work. No new tasks will be started. The server will remain\n"
                  "running after all tasks have completed. To begin executing tasks\n"
                  "again tasks must be enabled using the enable tasks command.<p><p></td></tr>\n"
                  "</table>\n<p>",
                  "quiesceall");
}

void cmdList(PageCtx& c, const std::vector<std::string>&, const std::string&) { listTasks(c); }

void cmdAdd(PageCtx& c, const std::vector<std::string>& w, const std::string& a) {
  if (u.Xtransienttasks) return displayAdd(c);
  cmdMenu(c, w, a);
}

void cmdState(PageCtx& c, const std::vector<std::string>&, const std::string&) { displayState(c); }

void cmdVerb(PageCtx& c, const std::vector<std::string>& words, const std::string& arg) {
  verbTask(c, words[1], arg);
}

void cmdProcesses(PageCtx& c, const std::vector<std::string>&, const std::string&) { displayProcesses(c); }
void cmdProcess(PageCtx& c, const std::vector<std::string>&, const std::string& arg) {
  displayProces(c, arg.empty() ? "1" : arg);
}
void cmdFiles(PageCtx& c, const std::vector<std::string>&, const std::string& arg) { displayFiles(c, arg); }
void cmdFile(PageCtx& c, const std::vector<std::string>&, const std::string& arg) { displayFile(c, arg); }
void cmdHexFile(PageCtx& c, const std::vector<std::string>&, const std::string& arg) { displayFileHex(c, arg); }
void cmdDump(PageCtx& c, const std::vector<std::string>&, const std::string&) { displayDumpReq(c); }
void cmdStop(PageCtx& c, const std::vector<std::string>&, const std::string&) { stopServer(c); }
void cmdVersion(PageCtx& c, const std::vector<std::string>&, const std::string&) { displayVersion(c); }
void cmdEnv(PageCtx& c, const std::vector<std::string>&, const std::string&) { displayEnv(c); }
void cmdLog(PageCtx& c, const std::vector<std::string>&, const std::string&) { displayLog(c); }
void cmdVersions(PageCtx& c, const std::vector<std::string>&, const std::string&) { displayVersions(c); }
void cmdCmdHelp(PageCtx& c, const std::vector<std::string>&, const std::string& arg) { displayCommandHelp(c, arg); }
void cmdValidate(PageCtx& c, const std::vector<std::string>&, const std::string&) { displayOpsValidate(c); }

struct CommandRow {
  Command page;
  // Whether the command changes state, given its argument.
  bool (*changes)(const std::string& arg);
};

bool never(const std::string&) { return false; }
bool always(const std::string&) { return true; }
bool withArgument(const std::string& arg) { return !arg.empty(); }
bool debugSwitch(const std::string& arg) { return arg == "on" || arg == "off"; }

// The console's command words.
const std::map<std::string, CommandRow, std::less<>>& commands() {
  static const std::map<std::string, CommandRow, std::less<>> table = {
      {"about", {pageOf<displayAbout>, never}}, {"add", {cmdAdd, never}},
      {"cmdhelp", {cmdCmdHelp, never}},    {"debug", {cmdDebug, debugSwitch}},
      {"disable", {cmdVerb, withArgument}}, {"display", {cmdVerb, never}},
      {"dprocess", {cmdProcess, never}},   {"dprocesses", {cmdProcesses, never}},
      {"dstate", {cmdState, never}},        {"dump", {cmdDump, never}},
      {"edit", {cmdVerb, never}},           {"enable", {cmdVerb, withArgument}},
      {"env", {cmdEnv, never}},             {"file", {cmdFile, never}},
      {"files", {cmdFiles, never}},         {"help", {pageOf<displayHelp>, never}},
      {"hexfile", {cmdHexFile, never}},     {"info", {pageOf<displayInfo>, never}},
      {"kill", {cmdVerb, withArgument}},    {"limits", {pageOf<displayLimits>, never}},
      {"list", {cmdList, never}},           {"log", {cmdLog, never}},
      {"meminfo", {pageOf<displayMemory>, never}}, {"menu", {cmdMenu, never}},
      {"options", {pageOf<displayOptions>, never}}, {"quiesce", {cmdVerb, withArgument}},
      {"quiesceall", {cmdQuiesceAll, always}}, {"restart", {cmdRestart, always}},
      {"shutdown", {cmdShutdown, always}},  {"stop", {cmdStop, always}},
      {"usage", {pageOf<displayUsage>, never}}, {"validate", {cmdValidate, never}},
      {"version", {cmdVersion, never}},     {"versions", {cmdVersions, never}},
  };
  return table;
}

// --- the routes -------------------------------------------------------------

struct Route {
  void (*page)(PageCtx&);
  bool changes;  // every request of the route changes state
};

void forbidden(PageCtx& c, std::string_view why) {
  c.reply.status = 403;
  writePage(c, "Forbidden", "<p>Request refused: " + htmlEscape(why) + ".");
}

void uCmd(PageCtx& c) {
  auto words = pathWords(c.r.path, "/?=&");
  std::string cmd = words.size() > 1 ? words[1] : "menu";
  std::string arg = words.size() == 3 ? words[2] : "";
  if (words.size() < 2) words.push_back(cmd);
  lgd("serverCommand", "cmdstr", c.r.path, "cmds", wordList(words), "cmd", cmd);
  auto it = commands().find(cmd);
  if (it == commands().end()) {
    lge("invalidCommand", "command", cmd);
    c.reply.status = 404;
    return writePage(c, "Error", "Invalid command: " + htmlEscape(cmd));
  }
  if (it->second.changes(arg)) {
    if (std::string why = changeRefusal(c.s, c.r); !why.empty()) return forbidden(c, why);
  }
  it->second.page(c, words, arg);
}

void uMenu(PageCtx& c) { displayMenu(c); }

void uRest(PageCtx& c) {
  lge("invalidRestURL", "url", loggedTarget(c.r.target));
  c.reply.status = 501;
  writePage(c, "Rest API", "REST API not implimented yet, URL: " + htmlEscape(c.r.target));
}

void faviconHandler(PageCtx& c) {
  lgd("faviconRequest", "form", c.r.form.size(), "path", c.r.path, "scheme", "http");
  c.reply.contentType = "image/x-icon";
  c.reply.body = faviconIcon();
}

void verTuneHandler(PageCtx& c) {
  lgd("yeloggHandler", "form", c.r.form.size(), "path", c.r.path, "scheme", "http");
  c.reply.contentType = "audio/ogg";
  c.reply.body = std::string(versionTune());
}

const std::map<std::string, Route, std::less<>>& routes() {
  static const std::map<std::string, Route, std::less<>> table = {
      {"/", {uMenu, false}},
      {"/ui", {uCmd, false}},
      {"/favicon.ico", {faviconHandler, false}},
      {"/favicon", {faviconHandler, false}},
      {"/vertune.ogg", {verTuneHandler, false}},
      {"/vertune", {verTuneHandler, false}},
      {"/tasksave", {uTaskSave, true}},
      {"/taskadd", {uTaskAdd, true}},
      {"/dumpheap", {uDumpheap, true}},
      {"/control", {uRest, false}},
  };
  return table;
}

}  // namespace

ConsoleReply serveRequest(const ConsoleSettings& s, const ConsoleRequest& r) {
  ConsoleReply reply;
  std::string out;
  PageCtx c{s, r, reply, *s.manager, out};
  lgd("serverRequest", "form", r.form.size(), "path", r.path, "scheme", "http");
  lgd("serverRequestInfo", "host", r.host, "remoteaddr", r.remote, "requesturi", loggedTarget(r.target));
  if (s.hostNames.count(hostPart(r.host)) == 0) {
    // Not one of this host's names: a page of another site reaching the
    // console through a name it controls.
    reply.status = 403;
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = "Forbidden: the request's Host is not this host.\n";
    return reply;
  }
  auto words = pathWords(r.path, "?=&");
  lgi(6, "serverRequestRemoteAddr", "remote", r.remote, "cmdstr", wordList(words));
  auto it = words.empty() ? routes().end() : routes().find(words[0]);
  if (it == routes().end()) {
    reply.status = 404;
    writePage(c, "Http handler error", "Error: Invalid zol-ops-agent command: " + htmlEscape(r.path));
  } else if (std::string why = it->second.changes ? changeRefusal(s, r) : ""; !why.empty()) {
    forbidden(c, why);
  } else if (c.m.restart.load() && it->second.page != faviconHandler) {
    // The task list is being loaded anew; its records and name map are
    // not to be read until the next cycle runs.
    reply.status = 503;
    writePage(c, "Restarting", "<p>The agent is loading its task list again; try again in a moment.");
  } else {
    try {
      it->second.page(c);
    } catch (const std::exception& e) {
      lge("consolePageFault", "path", r.path, "error", e.what());
      writeStackTrace();
      out.clear();
      reply = ConsoleReply();
      reply.status = 500;
      writePage(c, "Error", "<p>The page failed: " + htmlEscape(e.what()));
    }
  }
  if (reply.body.empty()) reply.body = std::move(out);
  return reply;
}

}  // namespace xm
