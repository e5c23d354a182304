/*
 * Takes the agent from a sub-command to its exit code. connectConsul must come first, because it
 * sets cslAccess and cslBase, which the later steps read. The dispatcher then calls a one-shot
 * task list command or enters the run loop; "runinit" first makes sure that a task list exists.
 * Each pass of the loop loads and verifies the list, starts the HTTP server when asked and calls
 * runTasks, and the loop repeats while the manager's restart flag is set. Checks that fail in the
 * loop are logged and return 3.
 */
#include "xm/xmrun.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <iostream>

#include "common/config/config.h"
#include "common/consul/consul.h"
#include "common/core/timefmt.h"
#include "common/runtime/wait.h"
#include "common/sysutil/hostname.h"
#include "xm/xmcmd.h"
#include "xm/xmcmdopts.h"
#include "xm/xmconsul.h"
#include "xm/xmdefault.h"
#include "xm/xmentry.h"
#include "xm/xmhttp.h"
#include "xm/xmload.h"
#include "xm/xmlogr.h"
#include "xm/xmpid.h"
#include "xm/xmstate.h"

namespace xm {

bool cslAccess = false;
std::string cslBase;
Txmanager* xmgr = nullptr;

namespace {

constexpr std::string_view kPgmName = "zol-ops-agent";
constexpr std::string_view kPgmVersion = "1.3.104";
constexpr std::string_view kListVersion = "1";

// True only when stat reports ENOENT. Other failures, such as a denied directory, count as "not
// absent", so no new list is generated over a file that may exist.
bool fileAbsent(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) != 0 && errno == ENOENT;
}

// Copies the connection result into the manager; without access the base is emptied, so no old
// base stays behind.
void giveConsul(Txmanager& m) {
  m.consulAccess = cslAccess;
  m.consulBase = cslAccess ? cslBase : std::string();
}

// The -debug listing of the keys of the Consul task list.
void listConsulKeys(const std::string& baseKey) {
  lgd("usingConsulBaseKey", "baseKey", baseKey);
  auto cfg = config::NewConsulConfig(baseKey);
  // The listing only serves debugging, so a failure here is logged and the run goes on.
  if (!cfg) {
    lge("consulAccessError", "error", cfg.error().text());
    return;
  }
  for (const auto& [key, value] : (*cfg)->Map()) lgi(9, "consulBaseKeyValues", "key", key, "value", value);
}

}  // namespace

core::Duration dependencyWaitLimit(std::string_view subCmd) {
  // The substring search covers both "run" and "runinit", which get zero; others, such as "list",
  // get five seconds.
  if (subCmd.find("run") != std::string_view::npos) return core::Duration::zero();
  // The wait raises any positive limit below 5 s to 5 s.
  return std::chrono::seconds(5);
}

void connectConsul(std::string_view subCmd, std::string_view base) {
  // Access is cleared first, so an early return leaves the agent without Consul. The outcome of
  // the wait is ignored: whether a client can be had decides.
  cslAccess = false;
  cslBase.clear();
  if (base.empty()) return;
  lgi(1, "waitingForConsulRabbit");
  (void)runtime::WaitForConsulRabbit(dependencyWaitLimit(subCmd));
  lgd("consulAccess");
  auto client = consul::Client();
  if (!client) {
    lge("consulAccesFailed", "error", client.error().text());
    return;
  }
  cslAccess = true;
  cslBase = std::string(base);
  lgi(1, "accessingConsulBase", "base", cslBase);
}

int agentMain(std::string_view subCmd, const std::vector<std::string>& leftover, std::string_view cfgFile) {
  connectConsul(subCmd, cmdopts::base());
  Txmanager& m = InitManager(u.name, kPgmVersion, kListVersion);
  xmgr = &m;
  // Cleaning comes before the dispatch, so the sub-command starts from the cleaned state.
  if (cmdopts::xclean()) cleanState(m);
  return dispatchSubCommand(m, subCmd, leftover, cfgFile);
}

int dispatchSubCommand(Txmanager& m, std::string_view subCmd, const std::vector<std::string>& leftover,
                       std::string_view cfgFile) {
  const std::string tasks = cmdopts::tasks();
  if (subCmd == "init" || subCmd == "generate") return initTaskList(m, tasks, cslBase, cslAccess);
  if (subCmd == "list") return listTaskList(m, tasks, cslBase, cslAccess);
  if (subCmd == "query") return queryServerAttr(m, tasks, cslBase, cslAccess, cfgFile);
  if (subCmd == "verify") return verifyTaskList(m, tasks, cslBase, cslAccess);
  if (subCmd == "copy") return copyTaskList(m, tasks, cmdopts::otasks(), cslBase, cslAccess);
  if (subCmd == "export") return exportTaskList(m, tasks, cslBase, cslAccess);
  if (subCmd == "import") return importTaskList(m, tasks, cslBase, cslAccess);
  if (subCmd == "runinit") {
    // A non-zero code from the preparation becomes the exit code and the loop is not entered.
    if (int rc = prepareRunInit(m, subCmd); rc != 0) return rc;
    return runLoop(m, subCmd, leftover);
  }
  if (subCmd == "run") return runLoop(m, subCmd, leftover);
  lge("invalidSubCommand", "pgm", kPgmName, "subCmd", std::string(subCmd));
  return 3;
}

// Makes sure "runinit" has a task list. Without Consul, the file is generated if absent. With
// Consul, existing keys are kept unless force is set; if there are no keys, the list is generated
// when no file is named, else copied from that file.
int prepareRunInit(Txmanager& m, std::string_view subCmd) {
  const std::string tasks = cmdopts::tasks();
  if (tasks.empty() && !cslAccess) {
    lge("tasksFileMustBeSpecifiedFor", "subCmd", std::string(subCmd));
    return 3;
  }
  // The returned reference is dropped and m is used from here on, so this relies on m still being
  // the manager that InitManager sets up.
  InitManager(u.name, kPgmVersion, kListVersion);
  if (!cslAccess) {
    m.consulAccess = false;
    return fileAbsent(tasks) ? generate(m, tasks) : 0;
  }
  giveConsul(m);
  if (existConsulTaskKeys(m, u.name)) return cmdopts::force() ? generate(m, "") : 0;
  if (tasks.empty()) return generate(m, "");

  // The flag is off for the load and on for the save, so that the list is read from the file and
  // stored in Consul. It stays on for the run loop that follows.
  m.consulAccess = false;
  CountResult loaded = loadManager(m, tasks);
  if (!loaded.ok()) {
    lge("loadTaskListFailure", "fileName", tasks, "error", loaded.error.text());
    return 3;
  }
  lgi(3, "readTaskList", "fileName", tasks, "bytes", loaded.count);
  m.consulAccess = true;
  CountResult saved = saveManager(m, tasks, true);
  if (!saved.ok()) {
    lge("taskListSaveFailure", "fileName", tasks, "error", saved.error.text());
    return 3;
  }
  lgi(7, "taskListSaved", "fileName", tasks, "bytes", saved.count);
  return 0;
}

int runLoop(Txmanager& m, std::string_view subCmd, const std::vector<std::string>& leftover) {
  const std::string tasks = cmdopts::tasks();
  for (;;) {
    lgi(1, "executionDate", "date", core::Time::Now().Format(core::kRFC3339Nano), "host", sysutil::Hostname(),
        "servtype", u.servtype);
    // One leftover argument is enough to refuse the run, before the pid file is touched; just the
    // first is named.
    if (!leftover.empty()) {
      lge("invalidOption", "arg", leftover.front());
      return 3;
    }
    // Only "run" sets the manager up again on each pass. "runinit" keeps the manager and the
    // consulAccess value that prepareRunInit left.
    if (subCmd == "run") {
      InitManager(u.name, kPgmVersion, kListVersion);
      giveConsul(m);
    }
    resetPidFile();

    if (m.consulAccess) {
      lgd("consulAccess");
      std::string baseKey = m.consulBase + "/" + u.name + "/zol.ops.task/";
      if (u.debug) listConsulKeys(baseKey);
      lgi(1, "loadingTaskConfigFromConsul", "baseKey", baseKey);
    }
    if (tasks.empty() && !m.consulAccess) {
      lge("noTasksFileSpecified");
      return 3;
    }
    CountResult loaded = loadManager(m, tasks);
    if (!loaded.ok()) {
      lge("loadTaskListFailure", "fileName", tasks, "error", loaded.error.text());
      return 3;
    }
    std::string host = sysutil::Hostname();
    // A Consul list of type "single" belongs to the host in CommonHostName, and another host
    // refuses to run it. Lists loaded without Consul skip this check.
    if (m.consulAccess && m.ServType == "single" && m.CommonHostName != host) {
      lge("serviceTypeSingleCantRunHere", "host", host);
      return 3;
    }
    lgi(3, "readTaskList", "fileName", tasks, "bytes", loaded.count);
    if (m.Tasks.empty()) {
      lge("noTaskListEntries");
      return 3;
    }
    if (cmdopts::list()) {
      lgi(6, "formattedTaskList");
      if (u.verbose) lgi(6, "numberOfTasksIs", "tsks", m.NumTasks());
      m.printTasks(std::cerr);
      std::cerr.flush();
    }
    int code = m.verifyTasks();
    lgi(8, "taskVerificationReturn", "code", code);
    // Codes 0 and 1 let the run continue; 2 and above end it.
    if (code > 1) {
      lge("invalidConfigValues", "fileName", tasks);
      return 3;
    }
    // Port 1024 and below start no server and raise no error: with 1024 the run goes on without
    // the interface, with 1025 it is started.
    if (cmdopts::ui() && u.port > 1024) {
      auto started = startHttpServer(m, u.port, uilog);
      if (!started) {
        lge("httpServerFailedToStart", "error", started.error().text());
        return 3;
      }
      lgi(3, "httpServerStartedOnPort", "port", u.port);
    }
    runTasks(m);
    // A restart repeats the whole pass, so the pid file, the list and its verification are all
    // done afresh.
    if (!m.restart.load()) break;
    lgi(3, "metricManagerServerRestarted");
  }
  // State is saved once, after the last pass; the returns with 3 above leave without saving it.
  saveState(m);
  lgi(1, "serverEnded", "program", u.name);
  return 0;
}

void runTasks(Txmanager& m) {
  m.restart = false;
  m.shutDown = true;
  lgw("taskSchedulingNotAvailable");
}

}  // namespace xm
