/*
 * Runs internal tasks end to end, with small shell scripts as publishers, and checks what is left
 * behind: task fields, log records, spool files and what a script read. A test adds a task to the
 * manager with task(), may alter it, and passes it to run(), which calls execIntTask on the test's
 * own thread and returns the completion record. Scripts and spool live in the fixture's temporary
 * directory.
 */
#include "xm/exec/xmexint.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/event/parse/parse.h"
#include "testing/test_support.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"
#include "xm/os/xmthreads.h"
#include "xm/xm_testenv.h"

namespace xm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class InternalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KIV_HOSTNAME", "testhost");
    // This script and fail.sh copy their input to a file named after themselves, so bin/pub.sh.in
    // shows what was published and is absent when the script never ran.
    dir_.WriteFile("bin/pub.sh", "#!/bin/sh\ncat > \"$0.in\"\n", 0755);
    dir_.WriteFile("bin/fail.sh", "#!/bin/sh\ncat > \"$0.in\"\nexit 1\n", 0755);
    dir_.WriteFile("bin/noisy.sh", "#!/bin/sh\ncat >/dev/null\necho out; echo err >&2\n", 0755);
    // exec turns the shell into sleep, so ending the started process leaves no sleeping child
    // behind.
    dir_.WriteFile("bin/slow.sh", "#!/bin/sh\nexec sleep 30\n", 0755);
    u.path = dir_.Join("bin");
    u.spoolpath = dir_.Join("spool");
    u.Xnowait = true;
    u.name = "ops-agent";
    // The request row below looks for the starting record, which is logged at level 7. The old
    // level is kept for TearDown.
    loq_ = Loq.exchange(9);
    testenv::takeLog();
  }
  void TearDown() override {
    Loq = loq_;
    registerOptions();
  }

  // The name comes from the number of tasks so far: the first is Internal0, the fifth Internal4,
  // as the expected log records have it. The reference is to the manager's stored copy, not to the
  // local one.
  TaskInfo& task(const std::string& command, const std::string& pub, const std::string& args = "-exchange zol.metric",
                 std::string runType = "periodic") {
    TaskInfo t;
    t.TaskName = "Internal" + std::to_string(m_.Tasks.size());
    t.TaskRunType = runType;
    t.CollectorPgm = command;
    t.CollectorType = "int";
    t.Publisher = pub == "none" ? "none" : "amqp";
    t.PublishPgm = pub;
    t.PublishParm = args;
    t.ErrorAction = "cancel";
    t.MaxRunTime = TaskDuration(std::chrono::seconds(30));
    setTaskStatus(t, kInitiated);
    TaskInfo* stored = m_.Tasks.append(t);
    m_.xmTaskNames[stored->TaskName] = stored;
    return *stored;
  }

  // One run on this thread; its completion record.
  bkmsg run(TaskInfo& t) {
    // Room for one record lets execIntTask send it before anybody reads, as both happen on this
    // thread.
    auto done = core::Chan<bkmsg>::Make(1);
    StopSignal stop(runThreads());
    RunContext c{t, m_, 0, 41, done, t.canSleepChan, stop};
    execIntTask(c);
    auto r = done.TryRecv();
    EXPECT_TRUE(r.has_value()) << "no completion record";
    return r.value_or(bkmsg{"<none>", -1});
  }

  std::vector<std::string> spooled() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing directory gives an empty list and not an exception, as when
    // nothing was spooled.
    for (const auto& e : std::filesystem::directory_iterator(dir_.Join("spool/ops-agent/payloads"), ec))
      names.push_back(e.path().extension().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  ztest::TempDir dir_;
  ztest::EnvGuard env_;
  Txmanager m_;
  std::int64_t loq_ = 6;
};

// A publisher's failure does not change the completion code: fail.sh exits with 1 and still gives
// Completed with one error, while nosuch.sh is never started and counts none. Only the command in
// the wrong case gives StartFail.
TEST_F(InternalRun, OutcomesOfARun) {
  struct Row {
    std::string label, command, pub, args, runType;
    std::string code, endText, status;
    std::int64_t errors;
    bool spooled;
    std::string record;
  } rows[] = {
      {"published", "@sampleTaskStats", "pub.sh", "-exchange zol.metric", "periodic", "Completed",
       "exit status 0 publisher exit status 0", "Stopped", 0, false, "Internal0 internal task ended"},
      {"publisher fails", "@sampleTaskMetrics", "fail.sh", "-exchange zol.metric", "once", "Completed",
       "exit status 0 publisher exit status 0", "RanOnce", 1, true, "payload buffer saved"},
      {"request runs again", "@sampleTaskMetrics", "pub.sh", "-exchange zol.metric", "request", "Completed",
       "exit status 0 publisher exit status 0", "Stopped", 0, false, "Internal2 internal task starting"},
      {"no such publisher", "@sampleTaskStats", "nosuch.sh", "-exchange zol.metric", "periodic", "Completed",
       "exit status 0 publisher exit status 0", "Stopped", 0, false, "nosuch.sh not found, check -path option"},
      {"nothing to publish to", "@sampleTaskStats", "none", "", "periodic", "Completed",
       "exit status 0 publisher exit status 0", "Stopped", 0, false, "Internal4 internal task ended"},
      {"publisher output", "@sampleTaskStats", "noisy.sh", "-exchange zol.metric", "periodic", "Completed",
       "exit status 0 publisher exit status 0", "Stopped", 0, false, "Unhandled publisher output out"},
      {"case matters", "@SampleTaskStats", "pub.sh", "-exchange zol.metric", "periodic", "StartFail",
       "exit status 3 publisher exit status 3", "StartFail", 1, false, "Internal task function name @SampleTaskStats disabled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The rows share one directory; without this the payload spooled after fail.sh would be found
    // again in the next row.
    std::filesystem::remove_all(dir_.Join("spool"));
    for (auto in : {"bin/pub.sh.in", "bin/fail.sh.in"}) std::filesystem::remove(dir_.Join(in));
    TaskInfo& t = task(row.command, row.pub, row.args, row.runType);
    bkmsg r = run(t);
    EXPECT_EQ(r.ccstr, row.code);
    EXPECT_EQ(t.taskEndStatus, row.endText);
    EXPECT_EQ(getTaskStatus(t), row.status);
    EXPECT_EQ(t.ErrorCount, row.errors);
    const std::vector<std::string> pair = {".gob", ".json"};
    EXPECT_EQ(spooled(), row.spooled ? pair : std::vector<std::string>());
    EXPECT_THAT(testenv::takeLog(), HasSubstr(row.record));
    EXPECT_EQ(t.collectorPid, 0);
    EXPECT_EQ(t.lastCollectorPid, ::getpid());
    if (row.code != "Completed") continue;
    EXPECT_EQ(t.Execs, 1);
    EXPECT_EQ(t.MsgVolume, static_cast<std::int64_t>(t.lastCmdOut.size()));
    // What the publisher read is the run's payload, a valid metric payload.
    if (auto in = dir_.ReadFile("bin/" + row.pub + ".in")) {
      EXPECT_EQ(*in, t.lastCmdOut);
      EXPECT_TRUE(event::parse::Payload("metric", *in));
    }
    if (row.pub == "noisy.sh") {
      EXPECT_EQ(t.lastPubOut, "out\n");
      EXPECT_EQ(t.lastPubErr, "err\n");
      // Counts bytes: "err" and its newline make 4.
      EXPECT_EQ(t.StdErrCount, 4);
    }
  }
}

TEST_F(InternalRun, FlushPublishesNothingAndKeepsTheLastOutput) {
  m_.xmFileName = dir_.Join("tasks.json");
  TaskInfo& t = task("@flushTasks", "pub.sh");
  t.lastCmdOut = "previous";
  EXPECT_EQ(run(t).ccstr, "Completed");
  // An empty file shows that the publisher was started and read nothing; a missing one would give
  // the placeholder text.
  EXPECT_EQ(dir_.ReadFile("bin/pub.sh.in").value_or("<not started>"), "");
  EXPECT_EQ(t.MsgVolume, 0);
  EXPECT_EQ(t.lastCmdOut, "previous");
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("spool/ops-agent/state/" + t.TaskName + ".gob")));
}

// Killed before the run begins, the task ends at the first checkpoint: no command and no
// publisher, but the pids were already set and so are kept.
TEST_F(InternalRun, AStoppedTaskEndsAtItsCheckpoint) {
  TaskInfo& t = task("@sampleTaskStats", "pub.sh");
  setTaskStatus(t, kKilled);
  EXPECT_EQ(run(t).ccstr, "Killed");
  EXPECT_EQ(t.taskEndStatus, "exit status 1 publisher exit status 1");
  EXPECT_EQ(t.Execs, 0);
  EXPECT_EQ(t.lastPublisherPid, ::getpid());
  EXPECT_FALSE(dir_.ReadFile("bin/pub.sh.in"));
}

// The script would sleep 30 seconds and the limit is 1, so finishing within 10 shows it was cut
// short. UserTime reaches at least 1 because the run's time includes the wait for the publisher.
TEST_F(InternalRun, APublisherPastItsTimeLimitIsEndedCountedAndSpooled) {
  TaskInfo& t = task("@sampleTaskMetrics", "slow.sh");
  t.MaxRunTime = TaskDuration(std::chrono::seconds(1));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(t).ccstr, "Completed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(t.TimeOuts, 1);
  EXPECT_EQ(t.TotalTimeOuts, 1);
  EXPECT_EQ(t.ErrorCount, 1);
  EXPECT_EQ(t.taskEndStatus, "exit status 0 publisher exit status 0");
  EXPECT_EQ(spooled(), (std::vector<std::string>{".gob", ".json"}));
  EXPECT_GE(t.UserTime, 1.0) << "the run's wall-clock time";
}

TEST_F(InternalRun, MinimumTimesComeFromTheFirstRun) {
  TaskInfo& t = task("@sampleTaskStats", "none");
  run(t);
  // A minimum taken against a starting 0 would stay 0; above 0 and equal to the maximum, it comes
  // from this one run.
  EXPECT_GT(t.MinUserTime, 0.0);
  EXPECT_EQ(t.MinUserTime, t.MaxUserTime);
}

}  // namespace
}  // namespace xm
