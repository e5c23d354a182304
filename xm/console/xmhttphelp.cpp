#include "xm/console/xmhttphelp.h"

#include <string_view>

#include "common/core/text.h"
#include "common/rest/mask.h"
#include "xm/options/xmoptions.h"

namespace xm {

namespace {

// The fixed part of the page, up to the opening of the option list.
constexpr std::string_view kHelpText = R"HELP(<h2>Help for zol-ops-agent</h2>
<p>zol-ops-agent schedules a group of tasks, each a command, to run once, at a fixed time of day or date, or at
fixed intervals, and sends what each command writes on its standard output to a publisher, which turns it into
events. The task list that says what runs when comes from the agent's internal defaults or from a JSON (or XML or
CONF) file. Task lists live in Consul, under the base key given by -base and the agent's -name, unless a file is
named with -tasks and -local is given.
<p><b>Contents:</b>
<ol>
<li><a href="#usage">Usage</a></li>
<li><a href="#commands">Sub-commands</a></li>
<li><a href="#details">Environment variables</a></li>
<li><a href="#taskevs">Task environment variables</a></li>
<li><a href="#tasklist">Task lists</a></li>
<li><a href="#taskfile">Task list file</a></li>
<li><a href="#taskattr">Task attributes</a></li>
<li><a href="#conffile">Configuration file</a></li>
<li><a href="#retcode">Return codes</a></li>
<li><a href="#opts">Options</a></li>
</ol>

<h3 id="usage">Usage</h3>
<pre>
zol-ops-agent help | version | list | init | generate | export | import | run | runinit [options]

  -base config/ops
  -config /etc/zol/zol-ops-agent.conf
  -debug
  -force
  -level 2
  -local
  -log /var/log/zol/zol-ops-agent.log
  -loquacity 6
  -maxexecfreq 120h
  -maxuilog 5000
  -minexecfreq 5s
  -name ops-agent
  -path /opt/zol/bin
  -period 600
  -port 7081
  -pretty
  -quiet
  -role NUVA
  -servtype cluster
  -spoolpath /var/spool/zol
  -tasks tasks.json
  -ui
  -uionrequest
  -verbose
</pre>

<h3 id="commands">Sub-commands</h3>
<ul>
<li><b>help</b>: displays the help text and exits; with -verbose the option details as well.</li>
<li><b>version</b>: displays the program version information and exits.</li>
<li><b>list</b>: lists the tasks of the task list named by -tasks or held in Consul.</li>
<li><b>query</b>: displays the agent's attributes: its name, configuration file, task list location and
options.</li>
<li><b>init</b>: creates the default task list of the role given by -role in the -tasks file or in Consul; an
existing list is replaced only with -force.</li>
<li><b>generate</b>: creates the default task list like init.</li>
<li><b>export</b>: writes the Consul task list into the -tasks file.</li>
<li><b>import</b>: reads the -tasks file into the Consul task list.</li>
<li><b>run</b>: runs the tasks of the task list until it is shut down.</li>
<li><b>runinit</b>: creates the default task list when there is none, then runs it.</li>
</ul>

<h3 id="details">Environment variables</h3>
<p>Read by zol-ops-agent:
<ul>
<li><b>ZOLDEPLOYID</b>: the deployment id, which finds the deployment's directories.</li>
<li><b>KIV_CFGFILE</b>: the directory holding zol-ops-agent.conf.</li>
<li><b>KIV_PIDFILE</b>: the pid file; default zol-ops-agent.pid in the working directory.</li>
<li><b>KIV_UI_LISTEN</b>: the address this console listens on; default 127.0.0.1.</li>
</ul>
<p>Written by zol-ops-agent and inherited by its tasks:
<ul>
<li><b>LOG_LEVEL</b>: "debug" while debug logging is on (-debug, or debug on in this console).</li>
<li><b>KIV_SPOOL_LOC</b>: the -spoolpath directory joined with the agent's -name, where payloads that could not be
published are kept until kiv-event-sweep sends them again.</li>
</ul>

<h3 id="taskevs">Task environment variables</h3>
<p>Every task's command gets:
<ul>
<li><b>TASK_NAME</b>: the task's name.</li>
<li><b>TASK_DESCRIPTION</b>: the task's description.</li>
<li><b>TASK_NUMBER</b>: the run number of the task.</li>
<li><b>TASK_WORKINGDIR</b>: the task's working directory.</li>
</ul>
<p>and the NAME=value pairs of its environment attribute.

<h3 id="tasklist">Task lists</h3>
<ul>
<li>Generate the default list of a role into a file: <code>zol-ops-agent init -local -tasks tasks.json -role ALL</code></li>
<li>List the tasks of a file: <code>zol-ops-agent list -local -tasks tasks.json</code></li>
<li>Run the tasks of a file with this console: <code>zol-ops-agent run -local -tasks tasks.json -ui</code></li>
<li>Import a file into Consul: <code>zol-ops-agent import -tasks tasks.json -base config/ops -name ops-agent</code></li>
<li>Export the Consul list into a file: <code>zol-ops-agent export -tasks saved.json -base config/ops -name ops-agent</code></li>
</ul>
<p>The file's extension (.json, .xml or .conf) chooses its form.

<h3 id="taskfile">Task list file</h3>
<p>A JSON task list holds the manager header and the list of tasks:
<pre>
{
   "resourceType": "taskmanager",
   "managerName": "ops-agent",
   "xmPgmVer": "1.3.104",
   "version": "1",
   "servType": "cluster",
   "initRole": "NUVA",
   "port": 7081,
   "osType": "linux",
   "tasks": [
      {
         "version": 1,
         "taskName": "disk_usage",
         "description": "Disk usage of the local file systems",
         "hostType": "linux",
         "runType": "periodic",
         "frequency": "5m",
         "maxRunTime": "1m",
         "timeOutAction": "cancel",
         "errorAction": "cancel",
         "command": "zol-disk-usage",
         "commandType": "zol",
         "publisherType": "amqp",
         "publisherCommand": "zol-event-pub",
         "publisherArgs": "-exchange zol.metric"
      }
   ]
}
</pre>

<h3 id="taskattr">Task attributes</h3>
<table border=1 cellspacing=0 cellpadding=2>
<tr bgcolor="#9EDCFF"><th>Attribute</th><th>Type</th><th>Required</th><th>Values</th><th>Default</th></tr>
<tr><td>version</td><td>integer</td><td>no</td><td>the record version, 1</td><td>1</td></tr>
<tr><td>taskName</td><td>text</td><td>yes</td><td>a letter or "_" followed by up to 32 letters, digits or "_";
unique in the list</td><td></td></tr>
<tr><td>description</td><td>text</td><td>no</td><td>free text</td><td>Task <i>name</i> runs program
<i>command</i> <i>args</i></td></tr>
<tr><td>hostType</td><td>text</td><td>no</td><td>any, linux, windows</td><td>linux</td></tr>
<tr><td>runType</td><td>text</td><td>no</td><td>once, time, request, start_time, periodic, periodic_pipe,
periodic_shared, periodic_aligned, periodic_aligned_shared</td><td>periodic</td></tr>
<tr><td>frequency</td><td>duration or time</td><td>for every run type but once and request</td><td>a duration for
the periodic run types, between -minexecfreq and -maxexecfreq; a time of day, a day and time or a date and time
for time and start_time</td><td></td></tr>
<tr><td>workingDir</td><td>text</td><td>no</td><td>the command's working directory</td><td>chosen by the
agent</td></tr>
<tr><td>environment</td><td>text</td><td>no</td><td>NAME=value pairs separated by ";"; next_task=<i>task</i>
releases a request task after each run</td><td></td></tr>
<tr><td>maxRunTime</td><td>duration</td><td>no</td><td>the longest run of the command and its publisher; 0 is no
limit</td><td>0s</td></tr>
<tr><td>timeOutAction</td><td>text</td><td>no</td><td>cancel, restart, quiesce</td><td>cancel</td></tr>
<tr><td>errorAction</td><td>text</td><td>no</td><td>cancel, restart</td><td>cancel</td></tr>
<tr><td>command</td><td>text</td><td>yes</td><td>a program without a directory (found in -path), or @ and an
internal function</td><td></td></tr>
<tr><td>commandArgs</td><td>text</td><td>no</td><td>the program's arguments</td><td></td></tr>
<tr><td>commandType</td><td>text</td><td>no</td><td>int (internal), zol (a suite program), ext</td><td>from the
command</td></tr>
<tr><td>publisherType</td><td>text</td><td>no</td><td>none, amqp, http, file, olog</td><td>from the
publisher</td></tr>
<tr><td>publisherCommand</td><td>text</td><td>no</td><td>the publisher program, zol-event-pub for
amqp</td><td>none</td></tr>
<tr><td>publisherArgs</td><td>text</td><td>no</td><td>the publisher's arguments</td><td></td></tr>
</table>
<p>Durations are decimal numbers, each with a unit (h, m, s, ms, us, ns): 30s, 5m, 1h30m, 7.3s, 72h59m59.9s.
<p>Times of day and dates take these forms, with an optional zone offset (Z, +01:00) after each:
<ul>
<li>15:04:05 or 15:04: every day at that time, for example 02:00.</li>
<li>2T15:04 or 2T15: on that day of every month, for example 1T06:30 runs on the first at 06:30.</li>
<li>01-02T15:04 or 01-02: on that day of every year, for example 12-31T23:00.</li>
<li>2006-01-02T15:04:05, 2006-01-02T15 or 2006-01-02: once, at that date and time, for example
2026-03-04T05:00.</li>
</ul>
<p>Examples: a task with runType periodic and frequency 5m runs every five minutes; one with runType time and
frequency 02:00 runs every night at two; one with runType start_time and frequency 06:00 runs at once when the
agent starts and then every morning at six.

<h3 id="conffile">Configuration file</h3>
<p>Options not given on the command line may be set by option=value lines of a configuration file, found in this
order, later ones winning:
<ol>
<li>zol-ops-agent.conf in the working directory;</li>
<li>zol-ops-agent.conf in the directory named by KIV_CFGFILE;</li>
<li>the file named by -config.</li>
</ol>
<p>Options given on the command line override the file. The options page shows which options the file may set.

<h3 id="retcode">Return codes</h3>
<ul>
<li>ok: 0</li>
<li>warning: 1</li>
<li>critical: 2</li>
<li>fatal: 3</li>
</ul>

<h3 id="opts">Option types and description</h3>
<ul>
)HELP";

bool isMinusOne(std::string_view text) {
  auto n = core::ParseFlagInt(text);
  return n && *n == -1 && !text.empty() && text.find_first_not_of("-0123456789") == std::string_view::npos;
}

}  // namespace

void HttpHelpFlag(const core::Flag& f, bool verbose, std::string& out) {
  if (f.name.starts_with("X")) return;
  const std::string name = htmlEscape(f.name);
  const std::string kind = htmlEscape(f.value->Kind());
  const std::string usage = htmlEscape(f.usage);
  const std::string def = htmlEscape(rest::MaskURIPasswords(f.def_value));
  const std::string set = verbose ? " (set " + htmlEscape(rest::MaskURIPasswords(f.value->String())) + ")" : "";
  if (isMinusOne(f.def_value))
    out += "<p><li><b>-" + name + "</b> " + kind + set + " No default value <br><ul><li>" + usage +
           "</li></ul><br></li>";
  else
    out += "<p><li><b>-" + name + "</b> " + kind + set + " (default " + def + ") <br><ul><li>" + usage +
           "</li></ul><br></li>";
}

void displayHelp(PageCtx& c) {
  writeHead(c, "Help");
  c.out += kHelpText;
  // Built per request, so pages asked for at once share nothing.
  std::string options;
  const bool verbose = u.verbose;
  flgs().VisitAll([&](const core::Flag& f) { HttpHelpFlag(f, verbose, options); });
  c.out += options;
  c.out += "\n</ul>\n\t";
  writeTrail(c);
}

}  // namespace xm
