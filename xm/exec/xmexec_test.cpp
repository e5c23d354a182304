#include "xm/exec/xmexec.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/exec/xmrunctx.h"
#include "xm/exec/xmwait_testenv.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"
#include "xm/xm_testenv.h"

namespace xm {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The value of NAME in NAME=value entries; "<unset>" without one.
std::string envValue(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env)
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  return "<unset>";
}

// The child's environment the command was given.
const std::vector<std::string>& envOf(const core::ProcessOptions& cmd) {
  static const std::vector<std::string> none;
  if (cmd.uniqueEnv != nullptr) return *cmd.uniqueEnv;
  return cmd.env ? *cmd.env : none;
}

class RunEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("TMPDIR", tmp_.path());
    t_.TaskName = "T1";
    t_.Description = "the first";
  }
  void TearDown() override { registerOptions(); }

  ztest::TempDir tmp_, spool_;
  ztest::EnvGuard env_;
  TaskInfo t_;
  core::ProcessOptions cmd_;
};

TEST_F(RunEnvironment, DefaultDirectoryUnderTheSpoolOrPrivateUnderTemp) {
  u.spoolpath = spool_.path();
  u.name = "agent1";
  WdEnv r = setWdEnv(t_, 12, cmd_);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(cmd_.dir, spool_.path() + "/agent1/tasktemp/T1");
  EXPECT_EQ(t_.workingDirUsed, cmd_.dir);
  struct stat st {};
  ASSERT_EQ(::stat(cmd_.dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  u.spoolpath.clear();
  r = setWdEnv(t_, 12, cmd_);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(cmd_.dir, tmp_.path() + "/agent1/tasktemp/T1");
  for (std::string d : {tmp_.Join("agent1"), tmp_.Join("agent1/tasktemp"), cmd_.dir}) {
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(RunEnvironment, APlantedLinkUnderTempIsRefused) {
  u.name = "agent1";
  ASSERT_EQ(::mkdir(tmp_.Join("agent1").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(spool_.path().c_str(), tmp_.Join("agent1/tasktemp").c_str()), 0);
  WdEnv r = setWdEnv(t_, 12, cmd_);
  EXPECT_TRUE(r.refused);
  EXPECT_THAT(r.error.text(), HasSubstr("is not a directory of user"));

  // Planted after runs that found the path good: the directory it leads to
  // now is another, so the path is looked at again.
  ASSERT_EQ(::unlink(tmp_.Join("agent1/tasktemp").c_str()), 0);
  TaskInfo other;
  other.TaskName = "T2";
  ASSERT_FALSE(setWdEnv(other, 13, cmd_).error);
  ASSERT_FALSE(setWdEnv(other, 14, cmd_).error);
  ASSERT_EQ(::rename(tmp_.Join("agent1").c_str(), tmp_.Join("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(spool_.Join("T2").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp_.Join("agent1").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(spool_.path().c_str(), tmp_.Join("agent1/tasktemp").c_str()), 0);
  r = setWdEnv(other, 15, cmd_);
  EXPECT_TRUE(r.refused);
  EXPECT_THAT(r.error.text(), HasSubstr("is not a directory of user"));
}

TEST_F(RunEnvironment, AnUnusableDirectoryFallsBackToTemp) {
  t_.WorkingDir = "/proc/version/sub";
  WdEnv r = setWdEnv(t_, 12, cmd_);
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.refused);
  EXPECT_EQ(cmd_.dir, tmp_.path());
  EXPECT_EQ(envValue(envOf(cmd_), "TASK_WORKINGDIR"), tmp_.path());
}

TEST_F(RunEnvironment, PairsOverrideTheAgentAndTaskVariablesOverrideAll) {
  env_.Set("XM_TEST_AGENT_VAR", "agent");
  env_.Set("XM_TEST_KEPT", "kept");
  t_.Environment = "A = 1; B=two words;XM_TEST_AGENT_VAR=task;TASK_NAME=evil;TASK_DEBUG=true";
  WdEnv r = setWdEnv(t_, 12, cmd_);
  ASSERT_FALSE(r.error) << r.error.text();
  const auto& env = envOf(cmd_);
  struct Row {
    std::string name, value;
  } rows[] = {{"A", "1"},
              {"B", "two words"},
              {"XM_TEST_AGENT_VAR", "task"},
              {"XM_TEST_KEPT", "kept"},
              {"TASK_NAME", "T1"},
              {"TASK_DESCRIPTION", "the first"},
              {"TASK_NUMBER", "12"},
              {"TASK_WORKINGDIR", cmd_.dir}};
  for (const auto& row : rows) EXPECT_EQ(envValue(env, row.name), row.value) << row.name;
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("TASK_NAME="); }), 1);
  EXPECT_TRUE(t_.taskDebug);
  t_.Environment = "TASK_DEBUG=yes";
  setWdEnv(t_, 12, cmd_);
  EXPECT_FALSE(t_.taskDebug);
}

TEST_F(RunEnvironment, ARunAfterAChangeGetsWhatAFreshRecordGets) {
  // The part of the environment kept from run to run must not outlive a
  // change of anything it was made of; a copy of the record keeps nothing.
  t_.Environment = "A=1;TASK_NUMBER=pair";
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"nothing", [] {}},
      {"agent variable added", [&] { env_.Set("XM_TEST_ADDED", "1"); }},
      {"agent variable changed", [&] { env_.Set("XM_TEST_ADDED", "2"); }},
      {"agent variable removed", [&] { env_.Unset("XM_TEST_ADDED"); }},
      {"pairs changed", [&] { t_.Environment = "A=2;B=3"; }},
      {"description changed", [&] { t_.Description = "the second"; }},
      {"name changed", [&] { t_.TaskName = "T2"; }},
  };
  setWdEnv(t_, 1, cmd_);
  std::int64_t tid = 2;
  for (const Step& s : steps) {
    s.change();
    setWdEnv(t_, tid, cmd_);
    TaskInfo fresh(t_);
    core::ProcessOptions expected;
    setWdEnv(fresh, tid, expected);
    EXPECT_EQ(envOf(cmd_), envOf(expected)) << s.what;
    EXPECT_EQ(envValue(envOf(cmd_), "TASK_NUMBER"), std::to_string(tid)) << s.what;
    std::set<std::string> names;
    for (const auto& e : envOf(cmd_)) EXPECT_TRUE(names.insert(e.substr(0, e.find('='))).second) << s.what << ": " << e;
    ++tid;
  }
}

TEST(ErrorExit, CancelKeepsTheFailureRestartWaitsAndRearms) {
  testenv::ManualClock clock(core::Time::FromDate(2026, 6, 1, 10, 7, 0, 0, core::Zone::UTC()));
  u.Xtsfuzz = 0;
  struct Row {
    std::string action, runType;
    std::string_view status;
    bool waits;
  } rows[] = {
      {"cancel", "periodic", kStartFail, false},
      {"restart", "periodic", kStopped, true},
      {"restart", "periodic_aligned", kStopped, true},
      {"restart", "once", kRanOnce, false},
      {"restart", "request", kHeld, false},
  };
  Txmanager m;
  for (const auto& r : rows) {
    TaskInfo t;
    t.TaskName = "T";
    t.ErrorAction = r.action;
    t.TaskRunType = r.runType;
    t.ExeFreq.SetDuration(15min);
    t.TaskStatus = std::string(kActive);
    clock.sleeps.clear();
    std::int64_t before = m.allErrorCount;
    bkmsg b = errorExit(t, kStartFail, 4, m);
    std::string where = r.action + " " + r.runType;
    EXPECT_EQ(b.ccstr, kStartFail) << where;
    EXPECT_EQ(b.tsk, 4) << where;
    EXPECT_EQ(getTaskStatus(t), r.status) << where;
    EXPECT_EQ(t.ErrorCount, 1) << where;
    EXPECT_EQ(m.allErrorCount, before + 1) << where;
    EXPECT_EQ(!clock.sleeps.empty(), r.waits) << where;
  }
  registerOptions();
}

// The scheduler loop over a task list of shell scripts.
class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::takeLog();
    env_.Set("TMPDIR", tmp_.path());
    u.path = bin_.path();
    u.Xtsfuzz = 0;
    m_.xmCommand = core::Chan<std::string>(0);
    m_.bkChan = core::Chan<bkmsg>(0);
  }
  void TearDown() override { registerOptions(); }

  TaskInfo& add(const std::string& name, const std::string& script, const std::string& runType = "periodic") {
    TaskInfo t = testenv::scriptTask(bin_, name, script, runType);
    TaskInfo* stored = m_.Tasks.append(t);
    m_.mapNewTaskName(name, stored);
    return *stored;
  }
  // Sends the commands one after another from another thread.
  std::thread send(std::vector<std::string> commands, std::chrono::milliseconds gap = 200ms) {
    return std::thread([this, commands = std::move(commands), gap] {
      for (const auto& c : commands) {
        std::this_thread::sleep_for(gap);
        m_.xmCommand.Send(c);
      }
    });
  }

  ztest::TempDir tmp_, bin_;
  ztest::EnvGuard env_;
  Txmanager m_;
};

bool workerRunning(const std::string& task) {
  auto names = runThreads().Running();
  return std::find(names.begin(), names.end(), "run " + task) != names.end();
}

// Tasks caught in a wait, each writing a mark when its command runs: one
// per run type, for every way the wait can be cut short.
class WokenWait : public ::testing::Test {
 protected:
  struct Kind {
    std::string runType;
    int marksBefore;  // what the runs before the wait wrote
  };
  static inline const Kind kKinds[] = {{"time", 0}, {"start_time", 1}, {"periodic_aligned", 0}, {"periodic", 1}};

  void SetUp() override {
    testenv::takeLog();
    env_.Set("TMPDIR", tmp_.path());
    u.path = bin_.path();
    u.Xtsfuzz = 0;
  }
  void TearDown() override { registerOptions(); }

  std::unique_ptr<Txmanager> manager() {
    auto m = std::make_unique<Txmanager>();
    m->xmCommand = core::Chan<std::string>(0);
    m->bkChan = core::Chan<bkmsg>(0);
    return m;
  }
  // A task of the kind named "<run type>-<trigger>", its next start far away.
  TaskInfo& add(Txmanager& m, const Kind& k, const std::string& trigger) {
    const std::string name = k.runType + "-" + trigger;
    TaskInfo t = testenv::scriptTask(bin_, name, "echo x >> " + marks_.Join(name), k.runType);
    if (k.runType == "time" || k.runType == "start_time") t.ExeFreq.SetTime(core::Time::Now().Add(12h));
    else t.ExeFreq.SetDuration(24h);
    TaskInfo* stored = m.Tasks.append(t);
    m.mapNewTaskName(name, stored);
    return *stored;
  }
  int marks(const std::string& name) {
    auto text = marks_.ReadFile(name);
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
  // Every task of `m` in its wait, after the runs it makes first.
  bool allWaiting(Txmanager& m) {
    for (std::size_t i = 0; i < m.Tasks.size(); ++i) {
      TaskInfo& t = m.Tasks[i];
      int before = t.TaskRunType == "start_time" || t.TaskRunType == "periodic" ? 1 : 0;
      if (getTaskStatus(t) != kSleeping || marks(t.TaskName) != before) return false;
    }
    return true;
  }

  ztest::TempDir tmp_, bin_, marks_;
  ztest::EnvGuard env_;
};

TEST_F(WokenWait, NoTriggerStartsTheCommandAndEachLeavesItsStatus) {
  struct Trigger {
    std::string name;
    std::string_view status;
  };
  const Trigger commanded[] = {{"kill", kSleeping}, {"disable", kDisabled}, {"quiesce", kQuiesced}};
  const Trigger ending[] = {{"sigterm", kSleeping}, {"restart", kSleeping}, {"shutdown", kSleeping}};

  // The task commands, and SIGTERM, in one cycle; the console's restart and
  // shutdown, which it sends as these commands, in one cycle each.
  for (const Trigger& end : ending) {
    auto m = manager();
    for (const Kind& k : kKinds) {
      add(*m, k, end.name);
      if (end.name == "sigterm")
        for (const Trigger& c : commanded) add(*m, k, c.name);
    }
    std::thread steer([&] {
      if (!ztest::WaitFor("every task to wait", [&] { return allWaiting(*m); }, 30s)) {
        ADD_FAILURE() << end.name << ": the tasks never all waited";
        ::kill(::getpid(), SIGTERM);
        return;
      }
      if (end.name == "sigterm") {
        for (const Kind& k : kKinds) {
          // A disabled task ends Disabled even when its program has gone.
          ::unlink(bin_.Join(k.runType + "-disable.sh").c_str());
          for (const Trigger& c : commanded) m->xmCommand.Send(c.name + " " + k.runType + "-" + c.name);
        }
        for (const Kind& k : kKinds)
          for (const char* gone : {"-disable", "-quiesce"})
            EXPECT_TRUE(ztest::WaitFor("the worker to end", [&] { return !workerRunning(k.runType + gone); }, 30s)) << k.runType << gone;
        // The woken kill cells would have started by now: the loop took
        // this command after handling those before it.
        m->xmCommand.Send("kill nosuch");
        ::kill(::getpid(), SIGTERM);
      } else {
        m->xmCommand.Send(end.name);
      }
    });
    runTasks(*m);
    steer.join();
    EXPECT_TRUE(m->shutDown) << end.name;
    EXPECT_EQ(m->restart, end.name == "restart") << end.name;
    for (const Kind& k : kKinds) {
      std::vector<Trigger> cells = {end};
      if (end.name == "sigterm") cells.insert(cells.end(), std::begin(commanded), std::end(commanded));
      for (const Trigger& c : cells) {
        const std::string name = k.runType + "-" + c.name;
        EXPECT_EQ(marks(name), k.marksBefore) << name << ": its command ran after the trigger";
        EXPECT_EQ(getTaskStatus(*m->xmTaskNames[name]), c.status) << name;
      }
    }
  }
  std::string log = testenv::takeLog();
  EXPECT_THAT(log, Not(HasSubstr("not found, check -path option")));
}

TEST_F(WokenWait, AKilledWaitingTaskStillRunsAtItsTime) {
  auto m = manager();
  TaskInfo& t = add(*m, kKinds[0], "kill");
  const core::Time at = core::Time::Now().Add(2s);
  t.ExeFreq.SetTime(at);
  u.Xmaxtasks = 1;
  std::thread steer([&] {
    if (ztest::WaitFor("the task to wait", [&] { return getTaskStatus(t) == kSleeping; }, 30s)) m->xmCommand.Send("kill time-kill");
    else ADD_FAILURE() << "the task never waited";
  });
  runTasks(*m);
  steer.join();
  EXPECT_EQ(marks("time-kill"), 1);
  EXPECT_GE(t.taskStartTime, toInstant(at)) << "it ran at its time, not at the kill";
}

// The number of threads of this process.
int liveThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(Scheduler, EndsAtTheCompletionLimitAndCountsRuns) {
  u.Xnowait = true;
  u.Xmaxtasks = 6;
  // The periodic task's runs wait until the loop has taken the records of
  // the other two, so on a busy machine they cannot fill the limit while a
  // worker of those is still on its way to its final status.
  const std::string othersTaken = bin_.Join("others.taken");
  TaskInfo& ok = add("ok", "until [ -e '" + othersTaken + "' ]; do sleep 0.01; done; echo '{}'");
  TaskInfo& bad = add("bad", "echo problem >&2; exit 1", "once");
  add("missing", "", "once");
  ::unlink(bin_.Join("missing.sh").c_str());
  int othersEnded = 0;
  runTasks(m_, [&](const bkmsg& r) {
    if (r.tsk != 0 && ++othersEnded == 2) bin_.WriteFile("others.taken", "");
  });
  EXPECT_TRUE(m_.shutDown);
  EXPECT_FALSE(m_.restart);
  EXPECT_EQ(m_.completedTaskInstances, 6);
  EXPECT_GE(ok.Execs, 4);
  EXPECT_EQ(ok.MsgVolume, 3);
  EXPECT_EQ(ok.lastCmdOut, "{}\n");
  EXPECT_EQ(bad.Execs, 1);
  EXPECT_EQ(getTaskStatus(bad), kRanOnce);
  EXPECT_EQ(bad.ErrorCount, 1);
  EXPECT_EQ(bad.StdErrCount, 2);
  EXPECT_EQ(bad.taskEndStatus, "exit status 1");
  EXPECT_EQ(getTaskStatus(*m_.xmTaskNames["missing"]), kLocateFail);
  std::string log = testenv::takeLog();
  EXPECT_THAT(log, HasSubstr("Task program " + bin_.Join("missing.sh") + " not found, check -path option"));
  EXPECT_THAT(log, HasSubstr("Completed tasks reached maximum set by -Xmaxtasks option, tasks completed is 6"));
}

TEST_F(Scheduler, ASlowCompletionReaderKeepsOneWorkerPerTask) {
  // Tasks that end at once and are due again at once, against a loop that
  // takes each record late: a task is started again only after the loop
  // took its record, so no worker waits in line with its record.
  u.Xnowait = true;
  u.Xmaxtasks = 300;
  constexpr int kTasks = 20;
  for (int i = 0; i < kTasks; ++i) add("t" + std::to_string(i), "true");
  const int before = liveThreads();
  int most = 0;
  std::vector<int> takenPerTask(kTasks, 0);
  runTasks(m_, [&](const bkmsg& record) {
    most = std::max(most, liveThreads());
    if (record.tsk >= 0 && record.tsk < kTasks) ++takenPerTask[record.tsk];
    std::this_thread::sleep_for(5ms);  // the slow reader
  });
  EXPECT_EQ(m_.completedTaskInstances, 300);
  // A worker whose record was just taken may not have left its thread yet.
  EXPECT_LE(most - before, kTasks + 3);
  for (int i = 0; i < kTasks; ++i) EXPECT_GT(takenPerTask[i], 0) << "task " << i << " was starved";
}

TEST_F(Scheduler, CommandsSteerTasksAndBadOnesAreOnlyLogged) {
  u.Xnowait = true;
  TaskInfo& slow = add("slow", "exec sleep 30");
  TaskInfo& other = add("other", "exec sleep 30", "once");
  std::thread sender = send({"", "bogus word", "kill nosuch", "quiesce", "kill slow", "disable other", "shutdown"});
  auto t0 = std::chrono::steady_clock::now();
  runTasks(m_);
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_TRUE(m_.shutDown);
  EXPECT_FALSE(m_.restart);
  EXPECT_EQ(getTaskStatus(slow), kKilled);
  EXPECT_EQ(getTaskStatus(other), kDisabled);
  std::string log = testenv::takeLog();
  EXPECT_THAT(log, HasSubstr("Invalid scheduler command bogus word"));
  EXPECT_THAT(log, HasSubstr("Task name nosuch not found."));
  EXPECT_THAT(log, HasSubstr("Shut down requested"));
}

TEST_F(Scheduler, RestartEndsTheCycleAndItsWorkers) {
  add("sleeper", "exec sleep 30");
  add("waiter", "true", "periodic_aligned").ExeFreq.SetDuration(24h);
  std::thread sender = send({"restart force"}, 300ms);
  auto t0 = std::chrono::steady_clock::now();
  runTasks(m_);
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(m_.restart);
  EXPECT_TRUE(m_.shutDown);
  EXPECT_THAT(testenv::takeLog(), HasSubstr("Restart requested"));
}

TEST_F(Scheduler, TermSignalKillsTheTasksAndEnds) {
  u.Xnowait = true;
  TaskInfo& slow = add("slow", "exec sleep 30");
  std::thread raiser([] {
    std::this_thread::sleep_for(300ms);
    ::kill(::getpid(), SIGTERM);
  });
  runTasks(m_);
  raiser.join();
  EXPECT_TRUE(m_.shutDown);
  EXPECT_EQ(getTaskStatus(slow), kKilled);
  EXPECT_EQ(slow.collectorPid, 0);
  EXPECT_THAT(testenv::takeLog(), HasSubstr("Shut down requested"));
}

TEST_F(Scheduler, SignalsToggleTheConsoleAndAStormIsHarmless) {
  u.Xnowait = true;
  int starts = 0, stops = 0;
  setConsoleControl({[&](Txmanager& m, std::int64_t) -> core::Result<void> {
                       ++starts;
                       m.httpStarted = true;
                       return core::Ok();
                     },
                     [&](Txmanager& m) -> core::Result<void> {
                       ++stops;
                       m.httpStarted = false;
                       return core::Error::New("busy");
                     }});
  std::thread storm([] {
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 200; ++i) ::kill(::getpid(), SIGUSR1);
  });
  std::thread sender = send({"shutdown"}, 1000ms);
  runTasks(m_);
  storm.join();
  sender.join();
  setConsoleControl({});
  EXPECT_TRUE(m_.shutDown);
  EXPECT_GE(starts, 1);
  EXPECT_LE(starts + stops, 200);
  EXPECT_LE(starts - stops, 1);
  std::string log = testenv::takeLog();
  EXPECT_THAT(log, HasSubstr("HTTP server started on port 7081"));
  if (stops > 0) {
    EXPECT_THAT(log, HasSubstr("HTTP server failed to stop, with error: busy"));
  }

  // Without -uionrequest the signal changes nothing.
  u.uionrequest = false;
  starts = stops = 0;
  std::thread one([] {
    std::this_thread::sleep_for(200ms);
    ::kill(::getpid(), SIGUSR1);
  });
  std::thread quit = send({"shutdown"}, 600ms);
  runTasks(m_);
  one.join();
  quit.join();
  EXPECT_EQ(starts, 0);
}

TEST_F(Scheduler, ForcedShutdownExitsAtOnceWithStatusThree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  add("slow", "exec sleep 30");
  EXPECT_EXIT(
      {
        std::thread sender = send({"shutdown force"});
        runTasks(m_);
        sender.join();
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(Scheduler, RunsTheWorkersStartThemselvesAreCountedAndKeepTheLoopAlive) {
  // A task due again and again is started by its own worker, without a
  // record reaching the loop: such runs are counted as the loop counts the
  // ones it starts, and they are the scheduling the time-out waits for, so
  // twelve one-second periods of them do not end the loop.
  u.period = 1;
  u.minexecfreq = 100ms;
  TaskInfo& often = add("often", "true");
  often.ExeFreq.SetDuration(250ms);
  m_.xmCommand = core::Chan<std::string>(1);  // taken or not, the sender ends
  std::thread sender = send({"shutdown"}, 13s);
  runTasks(m_);
  sender.join();
  EXPECT_TRUE(m_.shutDown);
  EXPECT_GE(often.Execs, 20);
  // The run cut short by the shutdown may have counted its statistics only.
  EXPECT_LE(often.Execs - m_.completedTaskInstances, 1);
  EXPECT_LE(m_.completedTaskInstances, often.Execs);
  std::string log = testenv::takeLog();
  EXPECT_THAT(log, Not(HasSubstr("Scheduler time out")));
  EXPECT_THAT(log, HasSubstr("Shut down requested"));
}

TEST_F(Scheduler, TwelveIdlePeriodsEndTheLoop) {
  u.period = 1;
  auto t0 = std::chrono::steady_clock::now();
  runTasks(m_);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 11s);
  EXPECT_FALSE(m_.shutDown);
  EXPECT_FALSE(m_.restart);
  std::string log = testenv::takeLog();
  EXPECT_THAT(log, HasSubstr("Scheduler time out, number of time outs 0"));
  EXPECT_THAT(log, HasSubstr("Scheduler terminating due to number of time outs 11"));
  EXPECT_THAT(log, Not(HasSubstr("time outs 12")));
}

}  // namespace
}  // namespace xm
