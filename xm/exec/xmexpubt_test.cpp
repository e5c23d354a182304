/*
 * Drives whole scheduling cycles through runTasks, with small shell scripts as collectors and a
 * publisher that writes to a file. A test builds a task, stores it in a fresh manager, makes the
 * manager's channels and then runs the cycle, which blocks the test thread until it ends; anything
 * that must happen meanwhile comes from a second thread. Results are read afterwards from the
 * task's counters and pids, the published file, the payload spool and the log. Together they show
 * which exit of execTaskIP a run took.
 */
#include "xm/exec/xmexpubt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/core/text.h"
#include "testing/test_support.h"
#include "xm/exec/xmexec.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"
#include "xm/store/xmtasklist_testenv.h"
#include "xm/exec/xmtaskpub_testenv.h"
#include "xm/xm_testenv.h"

namespace xm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using testenv::kMetric;

// A directory that cannot be opened, such as a spool that was never made, sets ec and counts as 0
// instead of throwing.
std::size_t fileCount(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       ++it)
    ++n;
  return n;
}

// One scheduling cycle that ends after the first completed run.
class SharedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::takeLog();
    env_.Set("TMPDIR", tmp_.path());
    u.path = bin_.path();
    u.spoolpath = spool_.path();
    u.name = "agent1";
    u.Xtsfuzz = 0;
    u.Xnowait = true;
    // One completed run ends the cycle; a test that needs two runs raises this.
    u.Xmaxtasks = 1;
  }
  void TearDown() override { testenv::takeLog(); }

  TaskInfo task(const std::string& name, const std::string& script, const std::string& args,
                const std::string& runType = "periodic_shared") {
    TaskInfo t = testenv::scriptTask(bin_, name, script, runType);
    t.Publisher = "amqp";
    t.PublishPgm = "zol-event-pub";
    t.PublishParm = args;
    // With "restart" a failed run ends as Stopped, so the status alone does not tell failure from
    // success; the counters do.
    t.ErrorAction = "restart";
    return t;
  }
  TaskInfo& add(Txmanager& m, const TaskInfo& t) {
    TaskInfo* stored = m.Tasks.append(t);
    m.mapNewTaskName(t.TaskName, stored);
    return *stored;
  }
  // Must come before runTasks. Both channels are unbuffered, so a command sent by a test waits
  // until the cycle takes it.
  static void channels(Txmanager& m) {
    m.xmCommand = core::Chan<std::string>(0);
    m.bkChan = core::Chan<bkmsg>(0);
  }
  // A missing file reads as empty text and gives 0 lines.
  std::int64_t lines(const std::string& file) {
    return static_cast<std::int64_t>(core::Fields(out_.ReadFile(file).value_or(""), "\n").size());
  }

  testenv::OptionsGuard guard_;
  ztest::TempDir tmp_, bin_, spool_, out_;
  ztest::EnvGuard env_;
};

TEST_F(SharedRun, OutcomesOfOneRun) {
  const std::string toFile = "-fname " + out_.Join("events") + " -type metric";
  const std::string two = "echo '" + kMetric + "'; echo '" + kMetric + "'";
  struct Row {
    std::string what;
    TaskInfo t;
    std::string status;
    // A failed publish returns from execTaskIP before addRunStatistics, so those rows expect 0
    // execs. Each spooled payload leaves two files.
    std::int64_t execs, published, pubErrors, errors, stdErrs, lines, spoolFiles;
    std::string logged;
  } rows[] = {
      {"published", task("pub", two, toFile), "Stopped", 1, 2, 0, 0, 0, 2, 0, ""},
      {"aligned", task("aligned", two, toFile, "periodic_aligned_shared"), "Stopped", 1, 2, 0, 0, 0, 2, 0, ""},
      {"collector fails after its values", task("exit2", two + "; echo oops >&2; exit 2", toFile), "Stopped", 1, 2,
       0, 1, 2, 2, 0, "generated following messages on stderr"},
      {"publish fails", task("fails", "echo '" + kMetric + "'", "-fname " + out_.Join("no/dir/f") + " -type metric"),
       "Stopped", 0, 0, 1, 1, 1, 0, 2, "Task1-fails internal publisher failed: open " + out_.Join("no/dir/f")},
      // The value published before the bad one is spooled again.
      {"second value unreadable", task("half", "echo '" + kMetric + "'; echo '{\"x\" 1}'", toFile), "Stopped", 0, 1,
       1, 1, 1, 1, 2, "Event read error"},
      {"nothing written", task("silent", "true", toFile), "Stopped", 1, 0, 0, 0, 0, 0, 0, "produced no output"},
      {"timed out", task("slow", "echo '" + kMetric + "'; exec sleep 30", toFile), "Disabled", 1, 0, 0, 1, 0, 0, 0,
       "timed out after 1s status Disabled"},
      {"collector only", task("none", two, toFile), "Stopped", 1, 0, 0, 0, 0, 0, 0, ""},
      {"publish fails, cancel", task("cancels", "echo '" + kMetric + "'", "-fname " + out_.Join("no/dir/f") +
       " -type metric"), "StartFail", 0, 0, 1, 1, 1, 0, 2, "internal publisher failed"},
  };
  // The indexes follow the order of the rows above, so a row inserted before them shifts these
  // settings to the wrong case. Once the limit has fired, the publish step is skipped: the metric
  // already written is neither published nor spooled.
  rows[6].t.MaxRunTime = TaskDuration(1s);
  rows[7].t.Publisher = "none";
  rows[8].t.ErrorAction = "cancel";
  for (auto& r : rows) {
    ::unlink(out_.Join("events").c_str());
    // A new manager per row starts counters, queues and workers afresh.
    Txmanager m;
    channels(m);
    TaskInfo& t = add(m, r.t);
    runTasks(m);
    EXPECT_EQ(getTaskStatus(t), r.status) << r.what;
    EXPECT_EQ(t.Execs, r.execs) << r.what;
    EXPECT_EQ(t.PubSuccesses, r.published) << r.what;
    EXPECT_EQ(t.PubErrors, r.pubErrors) << r.what;
    EXPECT_EQ(t.ErrorCount, r.errors) << r.what;
    EXPECT_EQ(t.StdErrCount, r.stdErrs) << r.what;
    EXPECT_EQ(lines("events"), r.lines) << r.what;
    EXPECT_EQ(fileCount(spool_.Join("agent1/payloads")), static_cast<std::size_t>(r.spoolFiles)) << r.what;
    // Cleared on the failure path as well as the normal one, so that a later kill cannot hit a
    // process that has since been given the same pid.
    EXPECT_EQ(t.collectorPid, 0) << r.what;
    std::string log = testenv::takeLog();
    if (!r.logged.empty()) {
      EXPECT_THAT(log, HasSubstr(r.logged)) << r.what;
    }
    EXPECT_THAT(log, Not(HasSubstr("taskFailure"))) << r.what;
    // Selects the rows that published everything, including the one whose collector exits with 2.
    if (r.status == "Stopped" && r.pubErrors == 0 && r.published > 0) {
      // echo ends each metric with a newline, hence the one extra byte per value.
      EXPECT_EQ(t.MsgVolume, static_cast<std::int64_t>(2 * (kMetric.size() + 1))) << r.what;
      EXPECT_GT(t.PubTime.count(), 0) << r.what;
      // The publish happens inside the agent, so the recorded publisher is the test process
      // itself.
      EXPECT_EQ(t.lastPublisherPid, ::getpid()) << r.what;
      EXPECT_EQ(t.publisherPid, 0) << r.what;
      EXPECT_EQ(t.lastPubOut, "") << r.what;
    }
    if (r.what == "collector only") {
      // Without a publisher the volume is the size of the collector's output, and that output
      // stays visible in lastCmdOut.
      EXPECT_EQ(t.MsgVolume, static_cast<std::int64_t>(2 * (kMetric.size() + 1)));
      EXPECT_EQ(t.lastCmdOut, kMetric + "\n" + kMetric + "\n");
      EXPECT_EQ(t.lastPublisherPid, 0) << "nothing was published";
    }
    // The next row counts the spool files from zero.
    std::filesystem::remove_all(spool_.Join("agent1/payloads"));
  }
}

TEST_F(SharedRun, TheSpoolKeepsTheWholeOutputOfAFailedPublish) {
  Txmanager m;
  channels(m);
  TaskInfo& t = add(m, task("half", "echo '" + kMetric + "'; echo '{\"x\" 1}'", "-fname " + out_.Join("e") +
                                                                                     " -type metric"));
  runTasks(m);
  ASSERT_EQ(getTaskStatus(t), kStopped) << "the error action restart makes it ready again";
  // One metric was published before the bad value; the spool keeps that
  // metric again (it may so arrive twice, never not at all) and drops the
  // value no one could publish.
  EXPECT_EQ(lines("e"), 1);
  EXPECT_EQ(fileCount(spool_.Join("agent1/payloads")), 2u);
  // The file name holds the task name, the run's number and the collector's pid. The pid has moved
  // to lastCollectorPid by now, because the failure path clears collectorPid.
  auto kept = spool_.ReadFile("agent1/payloads/half.T" + std::to_string(getTaskNumber(t)) + ".P" +
                              std::to_string(t.lastCollectorPid) + ".json");
  EXPECT_EQ(kept.value_or(""), kMetric);

  Txmanager m2;
  channels(m2);
  TaskInfo& one = add(m2, task("one", "echo '" + kMetric + "'", "-fname " + out_.Join("no/dir/f") + " -type metric"));
  runTasks(m2);
  ASSERT_EQ(getTaskStatus(one), kStopped);
  auto spooled = spool_.ReadFile("agent1/payloads/one.T" + std::to_string(getTaskNumber(one)) + ".P" +
                                 std::to_string(one.lastCollectorPid) + ".json");
  ASSERT_TRUE(spooled);
  EXPECT_EQ(*spooled, kMetric);
  // The spool emptied the payload, and execTaskIP then clears lastCmdOut.
  EXPECT_EQ(one.lastCmdOut, "") << "what the spool took is no longer shown";
}

TEST_F(SharedRun, AKillWhileTheWorkerPublishesEndsTheRunAfterTheAnswer) {
  // The file publisher's open of a FIFO holds the publish until the test
  // reads it.
  const std::string fifo = out_.Join("fifo");
  // Opening a FIFO for writing blocks until a reader opens it, which lets the test decide when the
  // publish may go on.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Txmanager m;
  channels(m);
  TaskInfo& t = add(m, task("held", "echo '" + kMetric + "'", "-fname " + fifo + " -type metric"));
  std::string read;
  std::thread steer([&] {
    for (int i = 0; i < 500; ++i) {
      {
        auto lk = t.lockRun();
        // The run sets publisherPid just before it hands over the payload, so a value other than 0
        // marks the publish step. The loop gives up after about 5 seconds.
        if (t.publisherPid != 0) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(getTaskStatus(t), kActive) << "the status stays Active while the worker publishes";
    m.xmCommand.Send("kill held");
    // The FIFO is opened only after the status has changed; a reader that came earlier could let
    // the publish finish before the kill.
    for (int i = 0; i < 500 && getTaskStatus(t) != kKilled; ++i) std::this_thread::sleep_for(10ms);
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    // Reads until the publisher closes its end, when read returns 0.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) read.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  runTasks(m);
  steer.join();
  EXPECT_EQ(getTaskStatus(t), kKilled);
  EXPECT_EQ(t.PubSuccesses, 1) << "the publish under way ends";
  // The answer is still awaited, so the publish counts, but the status check after it ends the run
  // before addRunStatistics.
  EXPECT_EQ(t.Execs, 0);
  EXPECT_THAT(read, HasSubstr("\"collectorName\":\"net\""));
}

TEST_F(SharedRun, ATaskAddedWhileTheCycleRunsPublishesOnItsOwnRun) {
  // The cycle has to last until both tasks have completed a run.
  u.Xmaxtasks = 2;
  Txmanager m;
  channels(m);
  // Keeps the cycle busy for a second, so that the task added after 300 ms arrives while it runs.
  // It prints nothing and so publishes nothing.
  add(m, task("first", "exec sleep 1", "-fname " + out_.Join("first") + " -type metric"));
  std::thread adder([&] {
    std::this_thread::sleep_for(300ms);
    auto added = m.addNonPersistentTask(task("added", "echo '" + kMetric + "'", "-fname " + out_.Join("added") +
                                                                                    " -type metric"));
    EXPECT_TRUE(added);
  });
  runTasks(m);
  adder.join();
  TaskInfo* added = m.xmTaskNames["added"];
  ASSERT_NE(added, nullptr);
  // Queues are assigned when the workers start, so this task has none: publishShared returns
  // nothing and publishOutput publishes on the run's own thread.
  EXPECT_FALSE(added->indPubChan.valid());
  EXPECT_EQ(added->PubSuccesses, 1);
  EXPECT_EQ(lines("added"), 1);
}

}  // namespace
}  // namespace xm
