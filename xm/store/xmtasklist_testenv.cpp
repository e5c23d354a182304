/*
 * Builds a manager with fixed contents, turns a task list into plain text so that two lists can be
 * compared as strings, and puts back four fields of the shared option record `u`. The guard copies
 * those fields when it is constructed and writes them back when it is destroyed, so a test must
 * create it before it changes any of them.
 */
#include "xm/store/xmtasklist_testenv.h"

#include <chrono>

#include "xm/options/xmoptions.h"
#include "xm/model/xmtask.h"
#include "xm/options/xmversion.h"

namespace xm::testenv {

std::unique_ptr<Txmanager> twoTaskList() {
  auto m = std::make_unique<Txmanager>();
  m->ResourceType = "taskmanager";
  m->ManagerName = "ops-agent";
  m->XmPgmVer = std::string(kProgramVersion);
  m->Ver = "1";
  m->ServType = "cluster";
  m->InitRole = "NUVA";
  m->InitImportCount = 2;
  m->Port = 7081;
  m->CommonHostName = "node1.example";
  m->UserName = "zol";
  m->OSType = "linux";
  m->LangLev = "en";

  TaskInfo a;
  a.Version = 1;
  a.TaskName = "cpu";
  a.Description = "CPU <load> & more";
  a.HostType = "any";
  a.TaskRunType = "periodic";
  a.ExeFreq.SetString("1m");
  a.WorkingDir = "/tmp/work";
  a.Environment = "A=1;B=2";
  a.MaxRunTime = TaskDuration(std::chrono::seconds(30));
  a.TimeOutAction = "kill";
  a.ErrorAction = "cancel";
  a.CollectorPgm = "kiv-stress";
  a.CollectorParm = "-cpu 2";
  a.CollectorType = "zol";
  a.Publisher = "amqp";
  a.PublishPgm = "zol-event-pub";
  a.PublishParm = "-exchange zol.metric";
  m->Tasks.append(a);

  // Fields not set here keep the defaults of TaskInfo, so this task shows how a store treats
  // untouched attributes.
  TaskInfo b;
  b.Version = 2;
  b.TaskName = "flush";
  b.ExeFreq.SetString("10m");
  b.CollectorPgm = "@flushTasks";
  m->Tasks.append(b);
  return m;
}

std::string taskLines(const Txmanager& m) {
  std::string out;
  // Lines follow list order, then attribute order, so the same tasks in another order give a
  // different text.
  for (std::size_t i = 0; i < m.Tasks.size(); ++i)
    for (const TaskAttr& a : taskAttributes())
      out += m.Tasks[i].TaskName + "/" + std::string(a.name) + "=" + a.get(m.Tasks[i]) + "\n";
  return out;
}

OptionsGuard::OptionsGuard() : spoolpath_(u.spoolpath), name_(u.name), role_(u.role), servtype_(u.servtype) {}

OptionsGuard::~OptionsGuard() {
  u.spoolpath = spoolpath_;
  u.name = name_;
  u.role = role_;
  u.servtype = servtype_;
}

}  // namespace xm::testenv
