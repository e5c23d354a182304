/*
 * Feeds task records to the verifier and compares the result code, the logged texts and the
 * changes made to the record. A table of cases starts from one valid record and alters a few
 * fields, so each finding can be traced to its change. Further tests cover normalisation, the
 * write-back into the manager's list and the built-in task template. The captured log is shared
 * between tests, so they empty it before or after their calls.
 */
#include "xm/model/xmverify.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "xm/xm_testenv.h"
#include "xm/model/xmmanager.h"
#include "xm/options/xmoptions.h"
#include "xm/model/xmtask.h"

namespace xm {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// An empty log gives an empty vector, which matches the cases without findings, and a final line
// break adds no empty entry.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A task that passes every check.
TaskInfo validTask() {
  // The task number is left alone, which is why the expected texts begin with "Task0". The 60s
  // frequency and 30s limit lie well inside the bounds, so a case that alters another field gets
  // no extra warning.
  TaskInfo t;
  t.Version = 1;
  t.TaskName = "Check1";
  t.Description = "d";
  t.HostType = "linux";
  t.TaskRunType = "periodic";
  t.ExeFreq.SetString("60s");
  t.MaxRunTime = TaskDuration(std::chrono::seconds(30));
  t.TimeOutAction = "cancel";
  t.ErrorAction = "cancel";
  t.CollectorPgm = "zol-check";
  t.CollectorType = "zol";
  t.Publisher = "amqp";
  t.PublishPgm = "zol-event-pub";
  t.PublishParm = "-exchange zol.metric";
  t.TaskStatus = "Stopped";
  return t;
}

// The change is applied to a fresh valid task, so cases do not affect one another. Result and log
// are both needed: two errors give the same 2 as one.
struct Case {
  const char* what;
  std::function<void(TaskInfo&)> change;
  int result;
  std::vector<std::string> log;  // the findings' texts, in order
};

// One letter and 32 more make 33 characters, the longest name accepted; the next case adds one and
// is refused. These strings must stand above the table, which copies them while it is being
// initialised.
const std::string n33 = "T" + std::string(32, 'x');
const std::string P = "Task0-Check1 ";

// Expected texts are compared whole, including spaces at their end, and in the order in which the
// verifier runs its checks. Some changes trip two checks: an empty name is both blank and badly
// formed, and "/opt/zol-event-pub" names a directory and also differs from the one program allowed
// for amqp. The frequency cases at exactly 5s and 120h show that both bounds are inclusive.
const std::vector<Case> kCases = {
    {"valid", [](TaskInfo&) {}, 0, {}},
    {"empty name", [](TaskInfo& t) { t.TaskName = ""; }, 2, {"Task0- Missing blank task name", "taskNameNotZolName"}},
    {"one character", [](TaskInfo& t) { t.TaskName = "a"; }, 2, {"taskNameNotZolName"}},
    {"33 characters", [](TaskInfo& t) { t.TaskName = n33; }, 0, {}},
    {"34 characters", [](TaskInfo& t) { t.TaskName = n33 + "y"; }, 2, {"taskNameNotZolName"}},
    {"leading digit", [](TaskInfo& t) { t.TaskName = "9lives"; }, 2, {"taskNameNotZolName"}},
    {"frequency too small", [](TaskInfo& t) { t.ExeFreq.SetString("1s"); }, 1,
     {P + "Execution frequency 1s is too small 5s will be used "}},
    {"frequency too large", [](TaskInfo& t) { t.ExeFreq.SetString("200h"); }, 1,
     {P + "Execution frequency 200h0m0s is too large 120h0m0s will be used  "}},
    {"frequency at the lower bound", [](TaskInfo& t) { t.ExeFreq.SetString("5s"); }, 0, {}},
    {"frequency at the upper bound", [](TaskInfo& t) { t.ExeFreq.SetString("120h"); }, 0, {}},
    {"time of day", [](TaskInfo& t) { t.TaskRunType = "time"; t.ExeFreq.SetString("02:00"); }, 0, {}},
    {"time limit of 24h", [](TaskInfo& t) { t.MaxRunTime = TaskDuration(std::chrono::hours(24)); }, 0, {}},
    {"time limit of 25h", [](TaskInfo& t) { t.MaxRunTime = TaskDuration(std::chrono::hours(25)); }, 1,
     {P + "Timeout duration 25h0m0s is too large "}},
    {"request task skips the limits",
     [](TaskInfo& t) { t.TaskRunType = "request"; t.ExeFreq.SetString("1s"); t.MaxRunTime = TaskDuration(std::chrono::hours(25)); },
     0, {}},
    {"internal without @", [](TaskInfo& t) { t.CollectorType = "int"; t.CollectorPgm = "sampleTaskStats"; }, 2,
     {P + "Invalid internal task function name sampleTaskStats"}},
    {"internal without command", [](TaskInfo& t) { t.CollectorType = "int"; t.CollectorPgm = ""; }, 2,
     {P + "Invalid internal task function name ", P + "Missing or blank program name"}},
    {"internal with @", [](TaskInfo& t) { t.CollectorType = "int"; t.CollectorPgm = "@sampleTaskStats"; }, 0, {}},
    {"host type with a capital", [](TaskInfo& t) { t.HostType = "Linux"; }, 2, {P + "Iinvalid task host type"}},
    {"host types allowed", [](TaskInfo& t) { t.HostType = "windows"; }, 0, {}},
    {"run type", [](TaskInfo& t) { t.TaskRunType = "periodicaligned"; }, 2,
     {P + "Invalid task run type periodicaligned "}},
    {"run type periodic_aligned_shared", [](TaskInfo& t) { t.TaskRunType = "periodic_aligned_shared"; }, 0, {}},
    {"time-out action", [](TaskInfo& t) { t.TimeOutAction = "kill"; }, 2, {P + "Invalid timeout action"}},
    {"time-out action quiesce", [](TaskInfo& t) { t.TimeOutAction = "quiesce"; }, 0, {}},
    {"error action", [](TaskInfo& t) { t.ErrorAction = "quiesce"; }, 2,
     {P + "invalid error action quiesce use cancel or restart"}},
    {"command type", [](TaskInfo& t) { t.CollectorType = "bin"; }, 2, {P + "Invalid program type"}},
    {"no publisher", [](TaskInfo& t) { t.Publisher = ""; t.PublishPgm = ""; t.PublishParm = ""; }, 2,
     {P + "Missing or blank publisher program"}},
    {"command from the working directory", [](TaskInfo& t) { t.CollectorPgm = "./zol-check"; }, 0, {}},
    {"command path that cleans to nothing", [](TaskInfo& t) { t.CollectorPgm = "a/..//zol-check"; }, 0, {}},
    {"command with a directory", [](TaskInfo& t) { t.CollectorPgm = "bin/zol-check"; }, 2,
     {P + "Tasks program must not contain a path"}},
    {"absolute command", [](TaskInfo& t) { t.CollectorPgm = "/zol-check"; }, 2, {P + "Tasks program must not contain a path"}},
    {"absolute publisher", [](TaskInfo& t) { t.PublishPgm = "/opt/zol-event-pub"; }, 2,
     {P + "Publisher program must not contain a path",
      P + "Publisher program must be Xpub for publisher type of AMQP"}},
    {"other amqp publisher", [](TaskInfo& t) { t.PublishPgm = "other-pub"; }, 2,
     {P + "Publisher program must be Xpub for publisher type of AMQP"}},
    {"amqp without exchange", [](TaskInfo& t) { t.PublishParm = "-type metric"; }, 2,
     {P + "PublisherParm must contain -exchange for publisher \"amqp\""}},
    {"http publisher", [](TaskInfo& t) { t.Publisher = "http"; t.PublishPgm = "poster"; t.PublishParm = "-url u"; }, 0, {}},
    {"errors come before warnings",
     [](TaskInfo& t) { t.TaskName = "x"; t.ExeFreq.SetString("1s"); }, 2,
     {"taskNameNotZolName", "Task0-x Execution frequency 1s is too small 5s will be used "}},
    {"run number", [](TaskInfo& t) { t.taskNum = 7; t.HostType = "any "; }, 2, {"Task7-Check1 Iinvalid task host type"}},
};

TEST(VerifyTask, Findings) {
  // Text left by earlier tests would otherwise be counted as findings of the first case.
  testenv::takeLog();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TaskInfo t = validTask();
    c.change(t);
    EXPECT_EQ(verifyTask(t), c.result);
    // The log is taken once per case, after the call, so that it holds the lines of this case and
    // none of the previous one.
    EXPECT_THAT(lines(testenv::takeLog()), ElementsAreArray(c.log));
  }
}

// A frequency out of range is replaced by the nearer bound, 1s by 5s and 200h by 120h. A limit of
// 25h only causes a warning and stays.
TEST(VerifyTask, Normalises) {
  TaskInfo small = validTask();
  small.ExeFreq.SetString("1s");
  verifyTask(small);
  EXPECT_EQ(small.ExeFreq.String(), "5s");

  TaskInfo large = validTask();
  large.ExeFreq.SetString("200h");
  verifyTask(large);
  EXPECT_EQ(large.ExeFreq.String(), "120h0m0s");

  TaskInfo limit = validTask();
  limit.MaxRunTime = TaskDuration(std::chrono::hours(25));
  verifyTask(limit);
  EXPECT_EQ(limit.MaxRunTime.String(), "25h0m0s");

  TaskInfo once = validTask();
  once.TaskRunType = "once";
  once.ExeFreq.SetString("10m");
  once.MaxRunTime = TaskDuration(std::chrono::minutes(2));
  // Clearing the frequency and limit of a run-once task is no finding, so the result stays 0
  // although 10m and 2m are both lost from the record.
  EXPECT_EQ(verifyTask(once), 0);
  EXPECT_TRUE(once.ExeFreq.IsDuration());
  EXPECT_EQ(once.ExeFreq.String(), "0s");
  EXPECT_EQ(once.MaxRunTime.String(), "0s");
  // The warnings logged above are discarded here, so a later test can expect an empty log.
  testenv::takeLog();
}

// The manager is initialised at both ends: first to start from an empty list, and last so that the
// tasks added here do not reach later tests.
TEST(VerifyTasks, ListResultAndWriteBack) {
  Txmanager& m = InitManager("ops-agent", "1.3.104", "1");
  EXPECT_EQ(verifyTasks(m), 0);  // empty list

  TaskInfo a = validTask();
  TaskInfo b = validTask();
  b.TaskName = "Fast";
  b.ExeFreq.SetString("1s");
  TaskInfo c = validTask();
  c.TaskName = "Once";
  c.TaskRunType = "once";
  c.ExeFreq.SetString("10m");
  c.MaxRunTime = TaskDuration(std::chrono::minutes(2));
  // The order matters, since the checks below find the tasks by position: 0 is valid, 1 has the 1s
  // frequency and 2 runs once.
  for (const TaskInfo* t : {&a, &b, &c}) ASSERT_NE(m.addTask(*t, "ALL NUVA"), nullptr);
  // The 1 comes from the second task alone, whose frequency is below 5s; the largest result wins,
  // not the last one.
  EXPECT_EQ(verifyTasks(m), 1);
  // The clamped frequency is what runs; the run-once task keeps its values.
  EXPECT_EQ(m.Tasks[1].ExeFreq.String(), "5s");
  // Verification cleared these two values on a copy. Had it worked on the stored task, both would
  // read 0s.
  EXPECT_EQ(m.Tasks[2].ExeFreq.String(), "10m0s");
  EXPECT_EQ(m.Tasks[2].MaxRunTime.String(), "2m0s");

  TaskInfo bad = validTask();
  bad.TaskName = "Bad";
  bad.HostType = "mac";
  ASSERT_NE(m.addTask(bad, "NUVA"), nullptr);
  // The frequency raised by the first call is now in range and no longer warns, so the 2 is due to
  // the host type "mac". The earlier tasks stay in the list and are checked again.
  EXPECT_EQ(verifyTasks(m), 2);
  testenv::takeLog();
  InitManager("ops-agent", "1.3.104", "1");
}

// The template has to pass verification as it comes, without a finding or a log line.
TEST(CreateNonPersistentTask, Template) {
  TaskInfo t = createNonPersistentTask();
  EXPECT_EQ(t.TaskName, "TaskExample");
  EXPECT_EQ(t.Description, "Non-persistent task");
  EXPECT_EQ(t.HostType, "any");
  EXPECT_EQ(t.TaskRunType, "once");
  EXPECT_EQ(t.ExeFreq.String(), "0s");
  EXPECT_EQ(t.CollectorPgm, "kiv-stress");
  EXPECT_EQ(t.CollectorParm, "-version");
  EXPECT_EQ(t.CollectorType, "zol");
  EXPECT_EQ(t.MaxRunTime.String(), "2m0s");
  EXPECT_EQ(t.TimeOutAction, "cancel");
  EXPECT_EQ(t.ErrorAction, "cancel");
  EXPECT_EQ(t.Publisher, "amqp");
  EXPECT_EQ(t.PublishPgm, "zol-event-pub");
  EXPECT_EQ(t.PublishParm, "-exchange zol.metric");
  EXPECT_EQ(t.Version, 1);
  EXPECT_EQ(t.TaskStatus, "Stopped");
  EXPECT_EQ(t.WorkingDir, "");
  EXPECT_EQ(t.Environment, "");
  // This call has to follow the field checks: for the run type "once" it sets the run-time limit
  // to zero, and the 2m0s expected above would be gone.
  EXPECT_EQ(verifyTask(t), 0);
  // An empty text also depends on the preceding tests having emptied the shared log.
  EXPECT_EQ(testenv::takeLog(), "");
}

}  // namespace
}  // namespace xm
