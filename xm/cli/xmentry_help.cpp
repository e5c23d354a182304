// The help texts of zol-ops-agent.
#include "xm/cli/xmentry.h"

namespace xm {

extern const char* const kHelpIntro = R"(zol-ops-agent schedules commands to run once, at a time of day, on a date or
at fixed intervals, and sends what each command writes on its standard output
to a publisher, which turns it into events. The task list that says what runs
when comes from the built-in defaults, from Consul or from a JSON, XML or CONF
file.

To get started create a task list with "init" and then "run" it:
  Consul:  zol-ops-agent init -base config/ops -name ops-agent
           zol-ops-agent run -base config/ops -name ops-agent
  File:    zol-ops-agent init -local -tasks tasks.json
           zol-ops-agent run -local -tasks tasks.json

)";

extern const char* const kShortUsage = R"(Usage:
  zol-ops-agent help | version | list | init | export | import | run | runinit
                [-tasks tasks.json] [-local] [-base config/ops] [-name ops-agent]
                [-port 7081] [-ui] [-log agent.log] [-spoolpath /var/spool/zol]
                [-loquacity 6] [-quiet] [-debug] [-verbose] [-force]

  help      Displays this help; with -verbose the option details as well.
  version   Displays the program version information.
  list      Lists the tasks of the task list named by -tasks or held in Consul.
  init      Creates the default task list in the -tasks file or in Consul.
  export    Writes the Consul task list into the -tasks file.
  import    Reads the -tasks file into the Consul task list.
  run       Runs the tasks of the task list.
  runinit   Creates the default task list when there is none, then runs it.

Use "help -verbose" for environment variables, task list usage, the tasks file
format and return codes; "xhelp" for extended commands and options.
)";

extern const char* const kHelpDetails = R"(
Environment variables written by zol-ops-agent:
  LOG_LEVEL         "debug" while debug logging is on, inherited by the tasks.
  KIV_SPOOL_LOC     the -spoolpath directory, where payloads that could not be
                    published are kept until kiv-event-sweep sends them again.
Environment variables read for Consul and the message broker:
  CONSUL_HTTP_ADDR  the Consul agent, scheme://host:port; default
                    http://localhost:8500 (CONSUL_HOST and CONSUL_PORT when
                    it is not set).
  CONSUL_HTTP_TOKEN the Consul client token (CONSUL_TOKEN wins over it).
  CONSUL_TOKEN_FILE a file holding the token, read when neither is set;
                    default the deployment's
                    config/security/tokens/consul/default/client.token.
  CONSUL_CACERT     CA bundle for https (CONSUL_CAPATH a CA directory);
                    CONSUL_HTTP_SSL_VERIFY=false skips the check.
  KIV_CONSUL_CONF   a consul.conf of "export NAME=value" lines setting these.
  KIV_AMQP_URI      the broker URI, amqp://user:password@host:port/; when not
                    set the broker is the Consul service "rabbitmq", its user
                    and password in the Consul keys
                    config/application/rabbitmq/username and
                    config/application/rabbitmq/password.
  KIV_RABBIT_VHOST  the broker's virtual host when the URI comes from Consul;
                    default "/".
  KIV_DISABLE_DEPENDENCY_CHECK  any value skips the start-up wait for Consul
                    and the broker.
Environment variables given to every task:
  TASK_NAME         the task's name.
  TASK_DESCRIPTION  the task's description.
  TASK_NUMBER       the run number of the task.
  TASK_WORKINGDIR   the task's working directory.

Task list examples:
  Create:    zol-ops-agent init -local -tasks tasks.json -role ALL
  List:      zol-ops-agent list -local -tasks tasks.json
  Run:       zol-ops-agent run -local -tasks tasks.json -ui
  Import:    zol-ops-agent import -tasks tasks.json -base config/ops -name ops-agent
  Export:    zol-ops-agent export -tasks saved.json -base config/ops -name ops-agent

Task attributes (JSON key, values, default):
  version           record version, always 1.
  taskName          unique name: a letter or "_" and 1 to 32 letters, digits or
                    "_"; required.
  description       free text; "Task <name> runs program <command> <args>".
  hostType          any, linux or windows; linux.
  runType           once, time, request, start_time, periodic, periodic_pipe,
                    periodic_shared, periodic_aligned, periodic_aligned_shared;
                    periodic.
  frequency         a duration such as 30s, 5m or 1h30m for the periodic run
                    types (between -minexecfreq and -maxexecfreq), a time of day
                    such as 02:00 or a date and time for time and start_time;
                    none.
  workingDir        working directory of the command; chosen by the agent.
  environment       NAME=value pairs separated by ";"; next_task=<task> releases
                    a request task after each run; none.
  maxRunTime        longest run of the command and its publisher, a duration;
                    0 (no limit); above 24h is reported.
  timeOutAction     cancel, restart or quiesce; cancel.
  errorAction       cancel or restart; cancel.
  command           program without a directory, or @ and an internal function;
                    required.
  commandArgs       the program's arguments; none.
  commandType       int (internal), zol (a suite program) or ext; from command.
  publisherType     none, amqp, http, file or olog; from the publisher.
  publisherCommand  the publisher program, zol-event-pub for amqp; none.
  publisherArgs     the publisher's arguments, e.g. -exchange zol.metric; none.

Configuration file zol-ops-agent.conf (option=value lines), found in this
order, later ones winning:
  1. zol-ops-agent.conf in the working directory.
  2. zol-ops-agent.conf in the directory named by KIV_CFGFILE.
  3. the file named by -config.
Options given on the command line win over the file.

Return codes:
  0  ok
  1  warning
  2  critical
  3  fatal
)";

extern const char* const kXUsage = R"(Usage:
  zol-ops-agent xhelp | verify | generate | copy
                [-Xotasks copy.json] [-Xclean] [-Xhost host] [-Xmaxtasks 0]
                [-Xnowait] [-Xtransienttasks] [-Xtsfuzz 20]
                [-Xfreememorythreshold 20000000]

  xhelp     Displays this extended help; with -verbose the extended option
            details as well.
  verify    Reads the task list named by -tasks or held in Consul and checks
            every task; returns 3 when a task has an error.
  generate  Creates the default task list like init, in the -tasks file or in
            Consul.
  copy      Copies the task list named by -tasks (or held in Consul) to the
            file named by -Xotasks; the file's extension (.json, .xml, .conf)
            chooses its form.
)";

extern const char* const kXDetails = R"(
Environment variables read by zol-ops-agent:
  ZOLDEPLOYID       the deployment id, which finds the deployment's directories.
  KIV_CFGFILE       the directory holding zol-ops-agent.conf.
  KIV_PIDFILE       the pid file; default zol-ops-agent.pid in the working
                    directory.

Examples:
  zol-ops-agent init -local -tasks tasks.json
  zol-ops-agent init -local -tasks tasks.xml
  zol-ops-agent init -local -tasks tasks.conf
  zol-ops-agent init -base config/ops -name ops-agent
  zol-ops-agent list -local -tasks tasks.xml
  zol-ops-agent verify -local -tasks tasks.conf
  zol-ops-agent verify -base config/ops -name ops-agent
  zol-ops-agent copy -local -tasks tasks.json -Xotasks tasks.xml
  zol-ops-agent copy -base config/ops -name ops-agent -Xotasks saved.conf
  zol-ops-agent run -local -tasks tasks.conf -Xmaxtasks 10 -Xnowait
  zol-ops-agent run -base config/ops -name ops-agent

Run types and how each run connects the command and its publisher:
  once                     runs once; its output is buffered, then fed to
                           the publisher.
  time                     runs at the time of day (or the date and time);
                           buffered like once.
  request                  runs when another task names it in next_task;
                           buffered like once.
  start_time               runs at once the first time, then at its time of
                           day; buffered like once.
  periodic                 runs every period; the command's whole output is
                           buffered and then fed to the publisher.
  periodic_pipe            runs every period with the command's output piped
                           straight into the publisher as it is written.
  periodic_shared          runs every period; the output is published by a
                           publisher inside the agent shared by the tasks.
  periodic_aligned         runs every period, aligned on a fixed epoch;
                           buffered like once.
  periodic_aligned_shared  as periodic_shared, aligned on a fixed epoch.
)";

}  // namespace xm
