#include "xm/cli/xmrun.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <iostream>

#include "common/config/config.h"
#include "common/consul/consul.h"
#include "common/core/timefmt.h"
#include "common/service/wait/wait.h"
#include "common/sysutil/hostname.h"
#include "xm/cli/xmcmd.h"
#include "xm/exec/xmexec.h"
#include "xm/model/xmverify.h"
#include "xm/options/xmversion.h"
#include "xm/store/xmconsul.h"
#include "xm/cli/xmentry.h"
#include "xm/console/xmhttp.h"
#include "xm/store/xmtasklist.h"
#include "xm/log/xmlogr.h"
#include "xm/os/xmpid.h"
#include "xm/store/xmstate.h"

namespace xm {

Txmanager* xmgr = nullptr;

namespace {

bool fileAbsent(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) != 0 && errno == ENOENT;
}

void giveConsul(Txmanager& m, const ConsulAccess& consul) {
  m.consulAccess = consul.ok;
  m.consulBase = consul.ok ? consul.base : std::string();
}

// The -debug listing of the keys of the Consul task list.
void listConsulKeys(const std::string& baseKey) {
  lgd("usingConsulBaseKey", "baseKey", baseKey);
  auto cfg = config::NewConsulConfig(baseKey);
  if (!cfg) {
    lge("consulAccessError", "error", cfg.error().text());
    return;
  }
  for (const auto& [key, value] : (*cfg)->Map()) lgi(9, "consulBaseKeyValues", "key", key, "value", value);
}

}  // namespace

core::Duration dependencyWaitLimit(std::string_view subCmd) {
  if (subCmd.find("run") != std::string_view::npos) return core::Duration::zero();
  // The wait raises any positive limit below 5 s to 5 s.
  return std::chrono::seconds(5);
}

ConsulAccess connectConsul(std::string_view subCmd, std::string_view base) {
  ConsulAccess consul;
  if (base.empty()) return consul;
  lgi(1, "waitingForConsulRabbit");
  (void)service::WaitForConsulRabbit(dependencyWaitLimit(subCmd));
  lgd("consulAccess");
  auto client = consul::Client();
  if (!client) {
    lge("consulAccesFailed", "error", client.error().text());
    return consul;
  }
  consul.ok = true;
  consul.base = std::string(base);
  lgi(1, "accessingConsulBase", "base", consul.base);
  return consul;
}

int agentMain(std::string_view subCmd, const std::vector<std::string>& leftover, std::string_view cfgFile) {
  ConsulAccess consul = connectConsul(subCmd, u.base);
  Txmanager& m = InitManager(u.name, kProgramVersion, kTaskListVersion);
  xmgr = &m;
  if (u.Xclean) cleanState(m);
  return dispatchSubCommand(m, consul, subCmd, leftover, cfgFile);
}

int dispatchSubCommand(Txmanager& m, const ConsulAccess& consul, std::string_view subCmd,
                       const std::vector<std::string>& leftover, std::string_view cfgFile) {
  const std::string& cslBase = consul.base;
  const bool cslAccess = consul.ok;
  const std::string tasks = u.tasks;
  if (subCmd == "init" || subCmd == "generate") return initTaskList(m, tasks, cslBase, cslAccess);
  if (subCmd == "list") return listTaskList(m, tasks, cslBase, cslAccess);
  if (subCmd == "query") return queryServerAttr(m, tasks, cslBase, cslAccess, cfgFile);
  if (subCmd == "verify") return verifyTaskList(m, tasks, cslBase, cslAccess);
  if (subCmd == "copy") return copyTaskList(m, tasks, u.Xotasks, cslBase, cslAccess);
  if (subCmd == "export") return exportTaskList(m, tasks, cslBase, cslAccess);
  if (subCmd == "import") return importTaskList(m, tasks, cslBase, cslAccess);
  if (subCmd == "runinit") {
    if (int rc = prepareRunInit(m, consul, subCmd); rc != 0) return rc;
    return runLoop(m, consul, subCmd, leftover);
  }
  if (subCmd == "run") return runLoop(m, consul, subCmd, leftover);
  lge("invalidSubCommand", "pgm", kProgramName, "subCmd", std::string(subCmd));
  return 3;
}

int prepareRunInit(Txmanager& m, const ConsulAccess& consul, std::string_view subCmd) {
  const std::string tasks = u.tasks;
  if (tasks.empty() && !consul.ok) {
    lge("tasksFileMustBeSpecifiedFor", "subCmd", std::string(subCmd));
    return 3;
  }
  InitManager(u.name, kProgramVersion, kTaskListVersion);
  giveConsul(m, consul);
  if (!consul.ok) return fileAbsent(tasks) ? generate(m, TaskListSource::File(tasks)) : 0;
  const TaskListSource inConsul = TaskListSource::Consul(consul.base, u.name);
  if (existConsulTaskKeys(consul.base, u.name)) return u.force ? generate(m, inConsul) : 0;
  if (tasks.empty()) return generate(m, inConsul);

  CountResult loaded = loadTaskList(m, TaskListSource::File(tasks));
  if (!loaded.ok()) {
    lge("loadTaskListFailure", "fileName", tasks, "error", loaded.error.text());
    return 3;
  }
  lgi(3, "readTaskList", "fileName", tasks, "bytes", loaded.count);
  CountResult saved = saveTaskList(m, inConsul, true);
  if (!saved.ok()) {
    lge("taskListSaveFailure", "fileName", tasks, "error", saved.error.text());
    return 3;
  }
  lgi(7, "taskListSaved", "fileName", tasks, "bytes", saved.count);
  return 0;
}

int runLoop(Txmanager& m, const ConsulAccess& consul, std::string_view subCmd,
            const std::vector<std::string>& leftover) {
  // The console stops and its thread is joined on every way out of the run,
  // while the process is whole; left to the static destructors, the exit
  // could wait for it for ever.
  struct ConsoleStop {
    Txmanager& m;
    ~ConsoleStop() { stopHttpServer(m); }
  } consoleStop{m};
  const std::string tasks = u.tasks;
  for (;;) {
    lgi(1, "executionDate", "date", core::Time::Now().Format(core::kRFC3339Nano), "host", sysutil::Hostname(),
        "servtype", u.servtype);
    if (!leftover.empty()) {
      lge("invalidOption", "arg", leftover.front());
      return 3;
    }
    if (subCmd == "run") {
      InitManager(u.name, kProgramVersion, kTaskListVersion);
      giveConsul(m, consul);
    }
    if (!resetPidFile()) return 3;  // another agent owns the pid file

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
      lge("loadTaskListFailure", "fileName", managerSource(m, tasks).describe(), "error", loaded.error.text());
      return 3;
    }
    std::string host = sysutil::Hostname();
    if (m.consulAccess && m.ServType == "single" && m.CommonHostName != host) {
      lge("serviceTypeSingleCantRunHere", "host", host);
      return 3;
    }
    lgi(3, "readTaskList", "fileName", managerSource(m, tasks).describe(), "bytes", loaded.count);
    if (m.Tasks.empty()) {
      lge("noTaskListEntries");
      return 3;
    }
    if (u.list) {
      lgi(6, "formattedTaskList");
      if (u.verbose) lgi(6, "numberOfTasksIs", "tsks", m.NumTasks());
      m.printTasks(std::cerr);
      std::cerr.flush();
    }
    int code = verifyTasks(m);
    lgi(8, "taskVerificationReturn", "code", code);
    if (code > 1) {
      lge("invalidConfigValues", "fileName", tasks);
      return 3;
    }
    if (u.ui && u.port > 1024) {
      auto started = startHttpServer(m, u.port, uilog);
      if (!started) {
        lge("httpServerFailedToStart", "error", started.error().text());
        return 3;
      }
      lgi(3, "httpServerStartedOnPort", "port", u.port);
    }
    setConsoleControl({[](Txmanager& mm, std::int64_t port) { return startHttpServer(mm, port, uilog); },
                       [](Txmanager& mm) { return stopConsole(mm); }});
    runTasks(m);
    if (!m.restart.load()) break;
    lgi(3, "metricManagerServerRestarted");
  }
  saveState(m);
  lgi(1, "serverEnded", "program", u.name);
  return 0;
}

}  // namespace xm
