/*
 * Gives console tests fixed surroundings, so that pages do not depend on the real clock or host: a
 * bench with a known token, host names, time and zone, and a manager that addTask or fabricate
 * fills with tasks. Before a test posts a scheduler command it calls takeCommands, whose thread
 * plays the receiving end of the queue, and commands then tells what arrived. SavedGlobals stands
 * apart and puts process-wide settings back after a test has changed them.
 */
#include "xm/console/xmhttp_testenv.h"

#include <atomic>

#include "xm/exec/xmrunctx.h"
#include "xm/model/xmstatus.h"
#include "xm/model/xmtables.h"
#include "xm/options/xmoptions.h"

namespace xm::testenv {

// The copies are taken on construction, so the object has to exist before a test changes the
// globals. u.debug is not among them.
SavedGlobals::SavedGlobals()
    : spoolpath(u.spoolpath), log(u.log), path(u.path), verdate(VERDATE), host(serverHost) {}

SavedGlobals::~SavedGlobals() {
  u.spoolpath = spoolpath;
  u.log = log;
  u.path = path;
  VERDATE = verdate;
  serverHost = host;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains from still ends:
  // "aa" with "a" turned into "ab" gives "abab". from must not be empty.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

core::Time consoleNow() { return core::Time::FromDate(2026, 3, 4, 5, 6, 7, 500000000, core::Zone::UTC()); }

ConsoleBench::ConsoleBench() {
  s.manager = &m;
  s.token = "0123456789abcdef";
  s.hostNames = {"localhost", "127.0.0.1", "::1", "agenthost"};
  s.now = [] { return consoleNow(); };
  s.zone = core::Zone::UTC();
  s.commandLimit = std::chrono::milliseconds(200);
  m.exePath = "/opt/zol/bin";
}

ConsoleBench::~ConsoleBench() {
  // The taker looks at stop_ about every 20 ms, so the join is short; a thread still joinable at
  // destruction would end the process.
  stop_ = true;
  if (taker_.joinable()) taker_.join();
}

TaskInfo& ConsoleBench::addTask(const std::string& name, const std::string& status) {
  TaskInfo t;
  t.Version = 1;
  t.TaskName = name;
  t.HostType = "any";
  t.TaskRunType = "periodic";
  (void)t.ExeFreq.ParseString("5m");
  (void)t.MaxRunTime.ParseString("2m");
  t.TimeOutAction = "cancel";
  t.ErrorAction = "restart";
  t.CollectorPgm = "collect.sh";
  t.CollectorParm = "-all";
  t.CollectorType = "ext";
  t.Publisher = "none";
  t.PublishPgm = "none";
  // t is a local, so the name map and the status must use the stored entry that append returns.
  TaskInfo* stored = m.Tasks.append(t);
  m.mapNewTaskName(name, stored);
  setTaskStatus(*stored, status);
  return *stored;
}

void ConsoleBench::fabricate() {
  const core::Time now = consoleNow();
  TaskInfo& idle = addTask("idle", "Stopped");
  idle.Description = "Never run";

  TaskInfo& sleeper = addTask("sleeper", "Sleeping");
  sleeper.Description = "Runs every five minutes";
  setTaskNum(sleeper, 12);
  {
    // Run figures are written under the task's run lock, which the block releases before the next
    // task is added.
    auto lk = sleeper.lockRun();
    sleeper.Execs = 3;
    sleeper.TotalExecs = 10;
    sleeper.MsgVolume = 1234567;
    sleeper.TotalVolume = 999;
    sleeper.AvgVolume = 12.5;
    sleeper.UserTime = 0.1;
    sleeper.SystemTime = 0.02;
    sleeper.TotalUserTime = 1.25;
    sleeper.TotalSysTime = 0.5;
    // The time averages fit the totals over 10 runs: 1.25 / 10 = 0.125 and 0.5 / 10 = 0.05.
    sleeper.AvgUserTime = 0.125;
    sleeper.AvgSysTime = 0.05;
    sleeper.StdErrCount = 2;
    sleeper.tone = toInstant(now.Add(std::chrono::seconds(90)));
    sleeper.taskEndStatus = "exit status 0";
    sleeper.lastCollectorPid = 4000;
    sleeper.lastPublisherPid = 4001;
    sleeper.workingDirUsed = "/tmp/zol/sleeper";
    sleeper.lastCmdOut = std::string(249, 'p') + "\n";
    sleeper.lastCmdErr = "WARNING: disk\nERROR: <none>\n";
    sleeper.lastCommandStartTime = toInstant(now.Add(-std::chrono::seconds(10)));
    sleeper.lastPublishEndTime = toInstant(now.Add(-std::chrono::milliseconds(8500)));
  }

  TaskInfo& busy = addTask("busy", "Active");
  busy.Description = "Running now";
  setTaskNum(busy, 13);
  {
    auto lk = busy.lockRun();
    busy.collectorPid = 4711;
    busy.collectorPgid = 4711;
    busy.publisherPid = 4712;
    busy.Execs = 1;
    busy.TotalExecs = 1;
    busy.tone = toInstant(now.Add(-std::chrono::seconds(5)));
  }

  // Markup in the name and the other texts shows whether the pages escape what they print.
  TaskInfo& odd = addTask("<script>alert(\"x&'y\")", "TaskFail");
  odd.Description = "<b>bold</b> & co";
  odd.CollectorPgm = "run<me>.sh";
  odd.Environment = "A=<1>";
  {
    auto lk = odd.lockRun();
    odd.ErrorCount = 4;
    odd.TimeOuts = 1;
    odd.TotalTimeOuts = 2;
    odd.taskEndStatus = "exit status 1";
    odd.lastPubErr = "publish failed: <html>";
  }
}

ConsoleRequest ConsoleBench::request(const std::string& method, const std::string& path,
                                     std::multimap<std::string, std::string> form) {
  ConsoleRequest r;
  r.method = method;
  r.path = path;
  r.target = path;
  r.host = "127.0.0.1:7081";
  r.remote = "127.0.0.1:40000";
  r.form = std::move(form);
  return r;
}

ConsoleReply ConsoleBench::post(const std::string& path, std::multimap<std::string, std::string> form) {
  // emplace adds to a multimap even when the key is there, so a caller must not pass a token of
  // its own.
  form.emplace("token", s.token);
  return serveRequest(s, request("POST", path, std::move(form)));
}

// Call this once, before the first command is posted: it replaces the manager's channel, and
// assigning to taker_ while its thread is joinable ends the process.
void ConsoleBench::takeCommands() {
  m.xmCommand = core::Chan<std::string>(0);
  core::Chan<std::string> queue = m.xmCommand;
  taker_ = std::thread([this, queue] {
    while (!stop_) {
      std::string c;
      if (queue.RecvFor(std::chrono::milliseconds(20), c) == core::ChanStatus::kOk) {
        std::lock_guard<std::mutex> lk(mu_);
        commands_.push_back(c);
      }
    }
  });
}

std::vector<std::string> ConsoleBench::commands() {
  // A send returns once the command is taken, a moment before it is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> lk(mu_);
  return commands_;
}

std::string pages(ConsoleBench& b, const std::vector<std::string>& paths) {
  std::string all;
  for (const std::string& p : paths) {
    auto r = b.get(p);
    all += "=== " + p + " (" + std::to_string(r.status) + ")\n" + r.body;
  }
  return all;
}

// Matches do not overlap: "aa" counts once in "aaa". what must not be empty, or the search would
// never move on.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

}  // namespace xm::testenv
