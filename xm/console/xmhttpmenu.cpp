#include "xm/console/xmhttpmenu.h"

#include <unistd.h>

#include <string>

#include "xm/model/xmtables.h"
#include "xm/options/xmoptions.h"

namespace xm {

namespace {

std::string esc(std::string_view s) { return htmlEscape(s); }

std::string abbr(std::string_view hover, std::string_view text) {
  return "<abbr title=\"" + esc(hover) + "\">" + std::string(text) + "</abbr>";
}

// A command that only shows: a plain link.
std::string item(std::initializer_list<std::string_view> words, std::string_view text, std::string_view hover,
                 std::string_view description) {
  return "<li><a href=\"" + esc(uiLink(words)) + "\">" + abbr(hover, text) + "</a> " + std::string(description) +
         "</li>\n";
}

// A command that changes something: a button posting the token, so that no
// link followed by accident (or planted by another page) acts.
std::string button(const PageCtx& c, std::initializer_list<std::string_view> words, std::string_view text,
                   std::string_view hover) {
  return "<form method=POST action=\"" + esc(uiLink(words)) + "\" style=\"display:inline;margin:0\">" +
         tokenField(c) + "<button type=submit>" + abbr(hover, text) + "</button></form>";
}

std::string action(const PageCtx& c, std::initializer_list<std::string_view> words, std::string_view text,
                   std::string_view hover, std::string_view description) {
  return "<li>" + button(c, words, text, hover) + " " + std::string(description) + "</li>\n";
}

std::string group(std::string_view name, bool bold) {
  return bold ? "<li><b>" + std::string(name) + "</b></li>\n<ul>\n" : "<li>" + std::string(name) + "</li>\n<ul>\n";
}

}  // namespace

void displayMenu(PageCtx& c) { writeMenu(c, serverHost, static_cast<std::int64_t>(::getpid())); }

void writeMenu(PageCtx& c, std::string_view hostName, std::int64_t pid) {
  const std::string host = esc(hostName);
  const std::string name = esc(u.name);
  writeHead(c, "Menu");
  std::string& o = c.out;
  o += "<h3>Server Control Query Debug Interface</h3><p>\n<ul>\n";

  o += group("Query", true);
  o += item({"about"}, "about", "Display the servers copyright information",
            "Shows the program's name, version and build date.");
  o += item({"help"}, "help", "Display help page",
            "Shows how to use the agent: its sub-commands, task lists, task attributes and options.");
  o += item({"version"}, "version", "Display this servers version information",
            "Shows the version of this agent program.");
  o += item({"versions"}, "versions", "Display all ops program version information",
            "Shows the versions of all the suite's programs installed on this host.");
  o += item({"info"}, "info", "Display server general configuration and execution status",
            "Shows the agent's configuration, its host, and its task and log statistics.");
  o += item({"options"}, "options", "Display server current option settings",
            "Shows every option with its current value and where it may be set.");
  o += item({"display"}, "display task", "Displays a named tasks detail information and a task selection",
            "Shows a list of tasks to choose from, and the details of the task chosen.");
  o += group("Task List", false);
  o += item({"list", "index"}, "list index", "Shows descriptions of all tasks", "Lists every task with its description and command.");
  o += item({"list", "status"}, "list status", "Shows status information for all tasks",
            "Lists every task's status, next run and process ids.");
  o += item({"list", "errors"}, "list errors", "Shows error information for all tasks",
            "Lists every task's error and time-out counts.");
  o += item({"list", "config"}, "list config", "Shows configuration information for all tasks",
            "Lists every task's run type, frequency, commands and environment.");
  o += item({"list", "stats"}, "list stats", "Shows statistics information for all tasks",
            "Lists every task's run counts, payload volumes and processor times.");
  o += item({"list", "activity"}, "list activity", "Shows activity information for all tasks",
            "Lists every task's run type, status and activity totals.");
  o += "</ul>\n";
  o += group("Debugging", false);
  o += item({"meminfo"}, "meminfo", "Display server memory allocation and usage status",
            "Shows the agent's memory figures.");
  o += item({"usage"}, "usage", "Display server CPU usage",
            "Shows the processor time, page faults and context switches of the agent and its sub-processes.");
  // The agent runs on Linux only, where these two pages exist.
  o += item({"limits"}, "limits", "Display system limits",
            "Shows the resource limits of the agent's process on system " + host + ".");
  o += item({"dprocesses"}, "system process information", "Display",
            "Shows the processes running on system " + host + ".");
  o += item({"env"}, "env", "Display server environment",
            "Shows the agent's environment variables, secret values hidden.");
  o += item({"dstate"}, "display state", "Display internal state of the server",
            "Shows the agent's internal state field by field; a diagnostic page, not meant as easy reading.");
  o += "</ul>\n";
  o += item({"log"}, "log", "Display most recent records of the server log",
            "Shows the most recent records of the agent's log.");
  o += item({"validate"}, "validate", "Display ops validation", "Shows the validation of this host's deployment.");
  o += "</ul>\n";

  o += group("Action", true);
  o += group("Debugging", false);
  o += action(c, {"debug", "on"}, "debug on", "Turn on the display of debugging information in the server log",
              "Writes debugging records to the agent's log from now on.");
  o += action(c, {"debug", "off"}, "debug off", "Turn off displaying debugging information",
              "Stops writing debugging records to the agent's log.");
  o += item({"dump"}, "dump", "Dump active server memory contents to a file",
            "Asks for a file name and writes the agent's memory statistics into it. <b>Warning:</b> the server "
            "pauses while its memory is dumped.");
  o += "</ul>\n";
  o += action(c, {"quiesceall"}, "quiesce all tasks", "Warning: Quiesce the server immediately, no confirmation requested",
              "Lets running tasks finish and starts no new ones; the server keeps running.");
  o += "<li>" + button(c, {"shutdown"}, "shutdown",
                       "Warning: Shuts down the server on system " + std::string(hostName) +
                           " immediately, no confirmation requested") +
       " (" + button(c, {"shutdown", "force"}, "force", "Warning!: No task state data is retained!") +
       ") Shuts down the server on system " + host +
       ". <b>Warning:</b> after shutdown no further interaction with this page is possible until the server is "
       "restarted.</li>\n";
  o += action(c, {"restart"}, "restart",
              "Warning: Restarts the server on system " + std::string(hostName) +
                  " immediately, no confirmation requested",
              "Restarts the server on system " + host +
                  " and loads its task list again. <b>Warning:</b> the tasks that are executing are terminated.");
  o += group("Task Update Actions", false);
  o += item({"kill"}, "kill task", "Displays task list and kills the selected task",
            "Shows the tasks; the one chosen has its running command ended.");
  o += item({"enable"}, "enable task", "Displays task list and enables the selected task",
            "Shows the tasks; the one chosen is scheduled again.");
  o += item({"disable"}, "disable task", "Displays task list and disables the selected task",
            "Shows the tasks; the one chosen is no longer scheduled.");
  o += item({"quiesce"}, "quiesce task",
            "Displays task list and quiesces (suspends after current execution) the selected task",
            "Shows the tasks; the one chosen finishes its current run and is then suspended.");
  o += item({"edit"}, "edit task", "Displays task list and edits the selected task",
            "Shows the tasks; the one chosen can be changed and saved.");
  o += "</ul>\n";
  const std::string addDescription = "Shows a new task template for a task that lives until the agent restarts.";
  if (u.Xtransienttasks) {
    o += item({"add"}, "add task",
              "Displays a new task template for a non-persistent task and allows editing the new task",
              addDescription);
  } else {
    o += "<li>add task <b>DISABLED</b> " + addDescription +
         " Use startup option -Xtransienttasks=true to allow transient tasks.</li>\n";
  }
  o += action(c, {"stop"}, "stop UI",
              "Stops the HTTP server UI for this zol-ops-agent server named " + u.name + " on system " +
                  std::string(hostName),
              "Stops this console of the server named " + name + " on system " + host +
                  ". <b>Warning:</b> after stop no further interaction is possible until the HTTP server UI is "
                  "restarted. To start it again, enter on the console of " +
                  host + ": sudo kill -usr1 " + std::to_string(pid));
  o += "</ul>\n</ul>\n<p>\n";
  writeTrail(c);
}

}  // namespace xm
