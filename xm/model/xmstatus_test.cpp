/*
 * Checks the task status rules and the helpers that end processes, number runs and sleep. Most
 * tests build a record with task(), apply one operation per table row and compare the status it
 * leaves. What the operation reported is compared through testenv::takeLog(), which empties the
 * captured log as it returns it, so some tests first drain what came before. The process tests
 * signal real "sleep" children, and the manager tests call InitManager again at their end so that
 * run numbers start over at 1.
 */
#include "xm/model/xmstatus.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/core/process.h"
#include "xm/xm_testenv.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmmanager.h"
#include "xm/os/xmproc_linux.h"
#include "xm/os/xmutil.h"

namespace xm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The run number stays 0 and the name is "T", which is why the expected log lines begin with
// "Task0-T".
TaskInfo task(std::string_view type, std::string_view status, std::string_view runType = "periodic") {
  TaskInfo t;
  t.TaskName = "T";
  t.CollectorType = std::string(type);
  t.TaskStatus = std::string(status);
  t.TaskRunType = std::string(runType);
  return t;
}

// A "sleep 30" child leading a process group of its own; ended and reaped
// when the test leaves it.
class Child {
 public:
  // EXPECT is used because a fatal assertion can't return from a constructor. If the start fails,
  // child_ stays null and pid() gives -1. The wait for the name is at most 200 steps of 5 ms,
  // about 1 s, and then the test goes on either way.
  Child() {
    core::ProcessOptions o;
    o.program = "sleep";
    o.searchPath = true;
    o.args = {"sleep", "30"};
    auto c = core::Child::Start(o);
    EXPECT_TRUE(c) << c.error().text();
    if (c) child_ = std::make_unique<core::Child>(std::move(*c));
    // Wait until the child runs the program, so its process name is "sleep".
    for (int i = 0; i < 200 && QueryProcessName(pid()) != "sleep"; ++i) std::this_thread::sleep_for(5ms);
  }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // The signal that ended the child, or 0 when it is still running after 5 s.
  int endSignal() {
    // 500 polls 10 ms apart make the 5 s. A child that exited without a signal gives -1, which
    // keeps it apart from 0 for still running. A failed poll is simply tried again, and without a
    // child the result is 0 at once.
    for (int i = 0; i < 500 && child_; ++i) {
      auto st = child_->Poll();
      if (st && *st) return (*st)->signal != 0 ? (*st)->signal : -1;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

 private:
  std::unique_ptr<core::Child> child_;
};

// From Quiesced only Stopped gets through: Quiesced to Active stays Quiesced. The "AnyText" row
// shows that the setter doesn't check the new status against the known ones.
TEST(SetTaskStatus, QuiescedTakesOnlyStopped) {
  struct {
    std::string_view from, to, want;
  } rows[] = {
      {kStopped, kActive, kActive},       {kActive, kKilled, kKilled},         {kDisabled, kQuiesced, kQuiesced},
      {kQuiesced, kActive, kQuiesced},    {kQuiesced, kDisabled, kQuiesced},   {kQuiesced, kTaskFail, kQuiesced},
      {kQuiesced, kStopped, kStopped},    {kQuiesced, kQuiesced, kQuiesced},   {kStopped, "AnyText", "AnyText"},
  };
  for (const auto& r : rows) {
    TaskInfo t = task("ext", r.from);
    setTaskStatus(t, r.to);
    EXPECT_EQ(getTaskStatus(t), r.want) << r.from << " -> " << r.to;
  }
}

// These records hold no process ids, so only the status can change and the log must stay empty
// over all rows. In the rows "ext" and "zol" move only from Active, to Killed, whereas "int" ends
// Quiesced even from Stopped or Disabled.
TEST(KillTask, Transitions) {
  testenv::takeLog();
  struct {
    std::string_view type, from, want;
  } rows[] = {
      {"ext", kActive, kKilled},       {"zol", kActive, kKilled},       {"ext", kSleeping, kSleeping},
      {"ext", kStopped, kStopped},     {"zol", kQuiesced, kQuiesced},   {"ext", kDisabled, kDisabled},
      {"zol", kTimedOut, kTimedOut},   {"int", kActive, kQuiesced},     {"int", kStopped, kQuiesced},
      {"int", kDisabled, kQuiesced},
  };
  for (const auto& r : rows) {
    TaskInfo t = task(r.type, r.from);
    killTask(t);
    EXPECT_EQ(getTaskStatus(t), r.want) << r.type << " " << r.from;
  }
  EXPECT_EQ(testenv::takeLog(), "");
}

// The child's end is awaited first, so killTask meets a pid whose process has already ended. It
// must still clear the pid and set Killed, but has no kill to report.
TEST(KillTask, ProcessGoneLogsNothingAndClearsPid) {
  Child c;
  pid_t gone = c.pid();
  ::kill(gone, SIGKILL);
  ASSERT_EQ(c.endSignal(), SIGKILL);
  TaskInfo t = task("ext", "Active");
  t.collectorPid = gone;
  killTask(t);
  EXPECT_EQ(getTaskStatus(t), "Killed");
  EXPECT_EQ(t.collectorPid, 0);
  EXPECT_EQ(testenv::takeLog(), "");
}

// Child leads its own process group, so its pid also serves as collectorPgid. SIGTERM is expected
// because "sleep" doesn't handle it and ends at once.
TEST(KillTask, EndsCommandGroupAndPublisher) {
  testenv::takeLog();
  Child cmd, pub;
  TaskInfo t = task("zol", "Active");
  t.taskNum = 12;
  t.collectorPid = cmd.pid();
  t.collectorPgid = cmd.pid();
  t.publisherPid = pub.pid();
  killTask(t);
  EXPECT_EQ(getTaskStatus(t), "Killed");
  EXPECT_EQ(t.collectorPid, 0);
  EXPECT_EQ(t.publisherPid, 0);
  EXPECT_EQ(cmd.endSignal(), SIGTERM);
  EXPECT_EQ(pub.endSignal(), SIGTERM);
  // The pids come from the Child objects, since killTask has set those of the record to 0. The
  // command's line must precede the publisher's.
  EXPECT_EQ(testenv::takeLog(), "Task12-T Task process " + std::to_string(cmd.pid()) + " killed\n" +
                                    "Task12-T Publisher process " + std::to_string(pub.pid()) + " killed\n");
}

// A true result doesn't mean that a signal went out: these targets are refused or don't exist and
// still give true. Passed on to kill(), 0 would address the caller's own group and -5 the process
// group 5, and signalling getpgrp() would hit this test as well.
TEST(KillProcess, NeverSignalsTheAgentOrInit) {
  EXPECT_TRUE(KillProcess(::getpid()));
  EXPECT_TRUE(KillProcess(1));
  EXPECT_TRUE(KillProcess(0));
  EXPECT_TRUE(KillProcess(-5));
  EXPECT_TRUE(KillProcessGroup(::getpgrp()));
  EXPECT_TRUE(KillProcessGroup(1));
  EXPECT_TRUE(KillProcess(0x3fffffff));  // no such process: nothing started
  // The pause lets any delayed signal arrive before the check that this process is still there.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(existPid(::getpid()));
  EXPECT_EQ(QueryProcessName(0x3fffffff), "");
}

// Taking the log in each pass ties exactly one line to each starting status, including Quiesced
// itself.
TEST(QuiesceTask, FromAnyStatus) {
  for (std::string_view from : kTaskStatuses) {
    TaskInfo t = task("ext", from);
    quiesceTask(t);
    EXPECT_EQ(getTaskStatus(t), "Quiesced") << from;
    EXPECT_EQ(testenv::takeLog(), "Task0-T quiesced\n");
  }
}

// For "ext" and "zol" the starting status picks the wording: Stopped and Quiesced count as idle,
// Active, Sleeping and Initiated as busy. Held, RanOnce, TaskFail and Disabled are left alone
// without a log line. An "int" task is disabled even from Held.
TEST(DisableTask, Transitions) {
  struct Row {
    const char* type;
    std::string_view from;
    std::string_view to;
    const char* log;
  } rows[] = {
      {"ext", kStopped, kDisabled, "Task0-T Idle task has been disabled\n"},
      {"ext", kQuiesced, kDisabled, "Task0-T Idle task has been disabled\n"},
      {"zol", kActive, kDisabled, "Task0-T Busy task has been disabled\n"},
      {"ext", kSleeping, kDisabled, "Task0-T Busy task has been disabled\n"},
      {"ext", kInitiated, kDisabled, "Task0-T Busy task has been disabled\n"},
      {"ext", kHeld, kHeld, ""},
      {"ext", kRanOnce, kRanOnce, ""},
      {"zol", kTaskFail, kTaskFail, ""},
      {"ext", kDisabled, kDisabled, ""},
      {"int", kHeld, kDisabled, "Task0-T Internal task has been disabled\n"},
      {"int", kQuiesced, kDisabled, "Task0-T Internal task has been disabled\n"},
  };
  for (const Row& r : rows) {
    TaskInfo t = task(r.type, r.from);
    disableTask(t);
    EXPECT_EQ(getTaskStatus(t), r.to) << r.type << " " << r.from;
    EXPECT_EQ(testenv::takeLog(), r.log) << r.type << " " << r.from;
  }
}

TEST(EnableTask, Transitions) {
  struct {
    std::string_view from, want;
  } rows[] = {
      {kDisabled, kStopped},   {kQuiesced, kStopped},  {kLocateFail, kStopped}, {kPipeFail, kStopped},
      {kStartFail, kStopped},  {kTaskFail, kStopped},  {kRanOnce, kStopped},    {kTimedOut, kStopped},
      {kKilled, kStopped},     {kStopped, kStopped},   {kInitiated, kInitiated}, {kActive, kActive},
      {kSleeping, kSleeping},  {kHeld, kHeld},
  };
  for (const auto& r : rows) {
    TaskInfo t = task("ext", r.from);
    t.ErrorCount = 7;
    auto suppressed = LgCallsInfoDel.load();
    enableTask(t);
    // Only a real change to Stopped counts as enabling. A Quiesced task gets its ErrorCount
    // cleared from 7 to 0 and one suppressed log call, while a task already Stopped keeps the 7
    // and logs nothing.
    const bool enabled = r.from != kStopped && r.want == kStopped;
    EXPECT_EQ(getTaskStatus(t), r.want) << r.from;
    EXPECT_EQ(t.ErrorCount, enabled ? 0 : 7) << r.from;
    // taskHasBeenEnabled is a loquacity 8 record: held back at the default 6.
    EXPECT_EQ(LgCallsInfoDel.load() - suppressed, enabled ? 1 : 0) << r.from;
  }
  EXPECT_EQ(testenv::takeLog(), "");
}

// Each row is added twice, so row i sits at Tasks[2 * i] as periodic and at Tasks[2 * i + 1] as
// request: the Active row, i = 2, is checked at 4 and 5. Stopped, Disabled and an unknown text are
// kept; the other statuses become Stopped for periodic tasks and Held for request tasks.
TEST(ResetTaskStatus, AfterStateReadBack) {
  struct {
    std::string_view from, periodic, request;
  } rows[] = {
      {kStopped, kStopped, kStopped},   {kInitiated, kStopped, kHeld},  {kActive, kStopped, kHeld},
      {kSleeping, kStopped, kHeld},     {kQuiesced, kStopped, kHeld},   {kDisabled, kDisabled, kDisabled},
      {kKilled, kStopped, kHeld},       {kRanOnce, kStopped, kHeld},    {kHeld, kStopped, kHeld},
      {kTimedOut, kStopped, kHeld},     {kLocateFail, kStopped, kHeld}, {kPipeFail, kStopped, kHeld},
      {kStartFail, kStopped, kHeld},    {kTaskFail, kStopped, kHeld},   {"Unknown", "Unknown", "Unknown"},
  };
  Txmanager& m = InitManager("ops-agent", "1.3.104", "1");
  for (const auto& r : rows) {
    m.addTask(task("ext", r.from, "periodic"), "NUVA");
    m.addTask(task("ext", r.from, "request"), "NUVA");
  }
  // Drops whatever the set-up logged, so that the final comparison sees resetTaskStatus alone.
  testenv::takeLog();
  resetTaskStatus(m);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(getTaskStatus(m.Tasks[2 * i]), rows[i].periodic) << rows[i].from;
    EXPECT_EQ(getTaskStatus(m.Tasks[2 * i + 1]), rows[i].request) << rows[i].from << " request";
  }
  // Only the "Held" task that is no longer a request task is reported.
  EXPECT_EQ(testenv::takeLog(), "Task0-T status Held reset to Stopped: its run type periodic is not request\n");
  InitManager("ops-agent", "1.3.104", "1");
}

// NextTaskNumber is the number handed out next, not the last one used: after it is set to 42 the
// calls return 42 and then 43. The reference m stays good across InitManager, which starts the
// same object afresh.
TEST(RunNumbers, ConsecutiveAndContinued) {
  Txmanager& m = InitManager("ops-agent", "1.3.104", "1");
  EXPECT_EQ(getTaskNum(m), 1);
  EXPECT_EQ(getTaskNum(m), 2);
  EXPECT_EQ(getTaskNum(m), 3);
  m.NextTaskNumber = 42;  // as read back from the saved state
  EXPECT_EQ(getTaskNum(m), 42);
  EXPECT_EQ(getTaskNum(m), 43);
  TaskInfo t;
  setTaskNum(t, 43);
  EXPECT_EQ(getTaskNumber(t), 43);
  InitManager("ops-agent", "1.3.104", "1");
  EXPECT_EQ(getTaskNum(m), 1);
}

TEST(CtlSleep, WakesOnlyACurrentSleeper) {
  auto wake = core::WakeChan::Make();
  // A wake-up with nobody asleep is not kept for later.
  ctlWake(wake);
  auto t0 = std::chrono::steady_clock::now();
  // The full 100 ms must pass; a remembered wake-up would end this sleep early.
  ctlSleep(100ms, wake);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

  t0 = std::chrono::steady_clock::now();
  std::atomic<bool> woke{false};
  // One wake-up could come before the sleep begins and be lost, hence the repetition. It stops
  // after 500 rounds, about 5 s, so if none worked the 60 s sleep would run on and break the 10 s
  // limit.
  std::thread waker([&] {
    // Repeated wake-ups are harmless; keep waking until the sleeper is back.
    for (int i = 0; i < 500 && !woke; ++i) {
      std::this_thread::sleep_for(10ms);
      ctlWake(wake);
    }
  });
  ctlSleep(60s, wake);
  // Must be set before the join, or the waker would go through its remaining rounds.
  woke = true;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  waker.join();

  // Without a channel nothing cuts the sleep short; -Xnowait skips it.
  t0 = std::chrono::steady_clock::now();
  ctlWake(core::WakeChan());
  ctlSleep(50ms, core::WakeChan());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  // The option is shared by the whole process, so it is put back right after the sleep, before
  // anything else can depend on it.
  u.Xnowait = true;
  t0 = std::chrono::steady_clock::now();
  ctlSleep(60s, wake);
  u.Xnowait = false;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace xm
