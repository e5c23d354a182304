// The operator pages: "/", "/ui <command>" and the icon.
#include "rc/rcserver.h"

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "buildinfo.h"
#include "common/core/duration.h"
#include "common/core/text.h"
#include "common/rest/mask.h"
#include "common/service/version.h"
#include "rc/livedrop.h"
#include "xl/xllogr.h"

extern char** environ;

namespace rc {
namespace {

constexpr std::string_view kHeaderRow = "<tr style=\"background-color:#B3FFE6\">";
constexpr std::string_view kNum = "<td style=\"text-align:right\">";
constexpr std::string_view kRightsNotice = "Copyright (c) The zol-ops authors. All rights reserved.";
constexpr std::string_view kReservedNotice =
    "This program and its documentation belong to the zol-ops authors. Use, copying and distribution are "
    "subject to the terms under which you received them; all other rights are reserved.";

std::string sectionRow(std::string_view title) {
  return "<tr style=\"background-color:#CCFFEE\"><td colspan=\"2\"><b>" + std::string(title) + "</b></td></tr>\n";
}

std::string row(std::string_view name, std::string_view value) {
  return "<tr><td>" + std::string(name) + "</td><td>" + std::string(value) + "</td></tr>\n";
}

std::string figuresRow(std::string_view name, const Figures& f) {
  return "<tr><td>" + std::string(name) + "</td>" + std::string(kNum) + std::to_string(f.totalBytes) + "</td>" +
         std::string(kNum) + std::to_string(f.numCopies) + "</td>" + std::string(kNum) +
         std::to_string(f.lastBytes) + "</td>" + std::string(kNum) + core::Sprintf("%.4f", f.avgtBytes) + "</td>" +
         std::string(kNum) + std::to_string(f.errorCount) + "</td></tr>\n";
}

// The first IPv4 address the name resolves to, else its first address.
std::string addressOf(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    return "no address found for " + host;
  }
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  char buf[INET6_ADDRSTRLEN] = {};
  const void* addr = pick->ai_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  std::string out = ::inet_ntop(pick->ai_family, addr, buf, sizeof buf) != nullptr ? buf : "";
  ::freeaddrinfo(res);
  return out;
}

std::vector<std::string> processEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Equal texts, in a time that does not depend on where they differ.
bool sameToken(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0 && !a.empty();
}

}  // namespace

std::string htmlEscape(std::string_view text) { return core::HtmlEscape(text); }

std::string LiveDrop::writeHead(std::string_view title) const {
  std::string out =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>kiv-live-drop  Live Drop</title>\n"
      "</head>\n<body>\n"
      "<form action=\"/ui%20menu\" method=\"POST\" style=\"display:inline\"><input type=\"submit\" "
      "value=\"Menu\"></form>";
  for (int i = 0; i < 11; ++i) out += "&nbsp;";
  out += "<b style=\"font-size:1.15em;color:blue;background-color:#7FFFD4;border:1px solid black\">&nbsp;&nbsp;"
         "kiv-live-drop -- Server name: " +
         htmlEscape(u_.n) + " -- " + std::string(title) + "&nbsp;&nbsp;</b>\n<hr>\n";
  return out;
}

std::string LiveDrop::writeTrail(const Request& r) const {
  return "<hr>\n<form action=\"/ui%20menu\" method=\"POST\" style=\"display:inline\"><input type=\"submit\" "
         "value=\"Menu\"></form>\n<kbd style=\"color:blue\">Last access: " +
         stampNow() + " From: " + htmlEscape(r.Client()) + "</kbd>\n</body>\n</html>\n";
}

void LiveDrop::page(const Request& r, Reply& w, std::string_view title, const std::string& content) const {
  w.contentType = "text/html; charset=utf-8";
  w.body = writeHead(title) + content + "\n" + writeTrail(r);
}

void LiveDrop::errorPage(const Request& r, Reply& w, const std::string& content) const {
  page(r, w, "Error", content);
}

std::string LiveDrop::tokenForm(std::string_view command, std::string_view label, std::string_view title) const {
  return "<form action=\"/ui%20" + std::string(command) +
         "\" method=\"POST\" style=\"display:inline\"><input type=\"hidden\" name=\"token\" value=\"" + token_ +
         "\"><input type=\"submit\" value=\"" + std::string(label) + "\" title=\"" + std::string(title) +
         "\"></form>";
}

bool LiveDrop::commandAllowed(const Request& r) const {
  return r.method == "POST" && r.FromLoopback() && sameToken(r.Param("token"), token_);
}

std::string LiveDrop::displayMenu() const {
  auto link = [](std::string_view cmd, std::string_view title) {
    std::string href(cmd);
    for (std::size_t p; (p = href.find(' ')) != std::string::npos;) href.replace(p, 1, "%20");
    return "<li><a href=\"/ui%20" + href + "\" title=\"" + std::string(title) + "\">" + std::string(cmd) +
           "</a></li>\n";
  };
  return "<h3>Available commands are:</h3>\n<ul>\n" + link("menu", "Display this helpfull menu") +
         link("version", "Display the servers version information") +
         link("about", "Display the servers copyright information") +
         link("list", "Shows status of all forwarded data") +
         link("info", "Display server general configuration and execution status") + "<li>" +
         tokenForm("env", "env", "Display server environment") + "</li>\n<li>Debugging<ul>\n" +
         link("debug on", "Turn on the display of debugging information in the server log") +
         link("debug off", "Turn off displaying debugging information") + "</ul></li>\n<li>" +
         tokenForm("shutdown", "shutdown", "Warning: Shuts down the server immediately, no confirmation requested") +
         "</li>\n</ul>";
}

std::string LiveDrop::displayVersion() const {
  return "<table border=\"1\">\n" + std::string(kHeaderRow) +
         "<th>Program</th><th>Version</th><th>Build date</th><th>Compiler</th></tr>\n<tr><td>" +
         std::string(kProgramName) + "</td><td>" + std::string(kProgramVersion) + "</td><td>" + core::BuildDate() +
         "</td><td>" + service::Toolchain() + "</td></tr>\n</table>";
}

std::string LiveDrop::displayAbout() const {
  return "<table border=\"1\">\n" + std::string(kHeaderRow) + "<th colspan=\"4\">" + std::string(kRightsNotice) +
         "</th></tr>\n<tr><td>" + std::string(kProgramName) + "</td><td>" + std::string(kProgramVersion) +
         "</td><td>" + core::BuildDate() + "</td><td>" + std::string(kReservedNotice) + "</td></tr>\n</table>";
}

std::string LiveDrop::displayList() const {
  const Statistics s = stats_.Snapshot();
  return "<table border=\"1\">\n" + std::string(kHeaderRow) +
         "<th>Publish Type</th><th>Published (bytes)</th><th>Published (payloads)</th>"
         "<th>Last Published (bytes)</th><th>Average per Publish (bytes)</th><th>Errors</th></tr>\n" +
         figuresRow("AMQP", s.amqp) + figuresRow("Log", s.file) + figuresRow("Pipe", s.pipe) +
         figuresRow("All", s.all) + "</table>";
}

std::string LiveDrop::displayInfo() const {
  const Statistics s = stats_.Snapshot();
  char cwd[4096];
  const std::string wd = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  const auto env = deps_.environ ? deps_.environ() : processEnviron();
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  const core::Time now = deps_.now();
  return "<table border=\"1\">\n" + std::string(kHeaderRow) + "<th>Server Attribute</th><th>Value</th></tr>\n" +
         row("Service type", kProgramName) + row("Service version", kProgramVersion) +
         sectionRow("Configuration Values:") + row("Service name", htmlEscape(u_.n)) +
         row("Working directory", htmlEscape(wd)) +
         row(tokenForm("env", "Environment variables", "Display server environment"), std::to_string(env.size())) +
         sectionRow("Host System:") + row("Name", htmlEscape(serverHost_)) +
         row("Number of CPU's", std::to_string(cpus > 0 ? cpus : 1)) + row("OS type", "linux") +
         row("IP address", htmlEscape(addressOf(serverHost_))) + row("TCP port", std::to_string(u_.port)) +
         sectionRow("Server Statistics:") + row("Server start time", timeStampText(startTime_)) +
         row("Up time", core::FormatDuration(now.Sub(startTime_))) +
         row("<a href=\"/ui%20list\">Transaction count</a>", std::to_string(s.all.numCopies)) +
         row("Error count", std::to_string(s.all.errorCount)) + "</table>";
}

std::string LiveDrop::displayEnv() const {
  const auto env = deps_.environ ? deps_.environ() : processEnviron();
  std::string out = "<table border=\"1\">\n" + std::string(kHeaderRow) + "<th></th><th>Variable</th><th>Value</th></tr>\n";
  for (std::size_t i = 0; i < env.size(); ++i) {
    const std::string& entry = env[i];
    const std::size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : rest::MaskEnvValue(name, entry.substr(eq + 1));
    out += "<tr>" + std::string(kNum) + std::to_string(i) + "</td><td>" + htmlEscape(name) + "</td><td>" +
           htmlEscape(value) + "</td></tr>\n";
  }
  return out + "</table>";
}

void LiveDrop::uHelp(const Request& r, Reply& w) {
  if (u_.ui) page(r, w, "Menu", displayMenu());
  else page(r, w, "About", displayAbout());
}

void LiveDrop::uCmd(const Request& r, Reply& w) {
  if (!u_.ui) {
    page(r, w, "About", displayAbout());
    return;
  }
  std::string cmdstr = r.path;
  for (std::size_t p; (p = cmdstr.find("/?=&")) != std::string::npos;) cmdstr.replace(p, 4, "    ");
  xl::Lgd("serverCommandStr", "cmdstr", maskedText(cmdstr));
  const auto cmds = fields(cmdstr);
  std::vector<std::string> logged;
  for (const auto& c : cmds) logged.push_back(maskedText(c));
  if (cmds.size() != 2) {
    xl::Lgi("invalidUiCommand", "cmds", logged);
    errorPage(r, w, "<b>Error:</b> Invalid command options: " + htmlEscape(r.path));
    return;
  }
  const std::string& cmd = cmds[1];
  xl::Lgd("serverCommands", "cmds", logged, "cmd", logged[1]);
  if ((cmd == "env" || cmd == "shutdown") && !commandAllowed(r)) {
    // The environment and the shutdown only for the operator at this host,
    // through the page's own form.
    xl::Lgw("uiCommandRefused", "command", cmd, "meth", r.method, "addr", r.Client());
    errorPage(r, w, "<b>Error:</b> The command " + cmd +
                        " is taken only from this host, posted from the menu page.");
    w.status = 403;
    return;
  }
  if (cmd == "menu") {
    page(r, w, "Menu", displayMenu());
  } else if (cmd == "version") {
    page(r, w, "Version", displayVersion());
  } else if (cmd == "about") {
    page(r, w, "About", displayAbout());
  } else if (cmd == "list") {
    page(r, w, "List", displayList());
  } else if (cmd == "info") {
    page(r, w, "Information", displayInfo());
  } else if (cmd == "env") {
    page(r, w, "Environment Variables", displayEnv());
  } else if (cmd == "debug") {
    page(r, w, "Debug", u_.debug ? "Debug is on." : "Debug is off.");
  } else if (cmd == "shutdown") {
    page(r, w, "Shutdown", "Shutdown has been requested.");
    if (deps_.requestShutdown) deps_.requestShutdown();
  } else {
    xl::Lge("invalidCommand", "command", logged[1]);
    errorPage(r, w, "Invalid command: " + htmlEscape(cmd));
  }
}

void LiveDrop::faviconHandler(const Request& r, Reply& w) {
  if (xl::Debug()) xl::Lgd("faviconRequest", "form", formText(r.params), "path", maskedText(r.path), "scheme", r.scheme);
  w.contentType = "image/x-icon";
  w.body = favicon();
}

}  // namespace rc
