/*
 * Exercises the manager record through its public operations: header set-up, the ways a task
 * enters the list and the name map, printing, memory figures and the heap dump. The tests share
 * the global Xmanager and the global options u, so the ones that need an empty list call
 * InitManager first, and the fixture puts the options back afterwards. Options have to be set
 * before InitManager for the header to show them, whereas addTask reads u.role at each call.
 */
#include "xm/model/xmmanager.h"
#include "xm/model/xmstatus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "xm/xm_testenv.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The smallest record these tests need; the role set is given to addTask separately.
TaskInfo named(std::string name) {
  TaskInfo t;
  t.TaskName = std::move(name);
  t.CollectorPgm = "zol-check";
  return t;
}

// Discards log text before and after each test, because MapTaskNamesReportsDuplicates compares the
// whole log. TearDown sets the options before it calls InitManager, so the rebuilt header carries
// the restored values.
class Manager : public ::testing::Test {
 protected:
  void SetUp() override { testenv::takeLog(); }
  void TearDown() override {
    u.servtype = "cluster";
    u.role = "NUVA";
    u.port = 7081;
    u.spoolpath = "";
    InitManager("ops-agent", "1.3.104", "1");
    testenv::takeLog();
  }
};

TEST_F(Manager, InitManagerFillsTheHeader) {
  u.servtype = "single";
  u.role = "ETL";
  u.port = 7090;
  u.spoolpath = "/var/spool/x";
  Txmanager& m = InitManager("agent1", "1.3.104", "1");
  EXPECT_EQ(&m, &Xmanager);
  EXPECT_EQ(m.ResourceType, "taskmanager");
  EXPECT_EQ(m.ManagerName, "agent1");
  EXPECT_EQ(m.XmPgmVer, "1.3.104");
  EXPECT_EQ(m.Ver, "1");
  EXPECT_EQ(m.ServType, "single");
  EXPECT_EQ(m.InitRole, "ETL");
  EXPECT_EQ(m.Port, 7090);
  EXPECT_EQ(m.InitImportCount, 0);
  EXPECT_EQ(m.OSType, "linux");
  EXPECT_EQ(m.CommonHostName, "testhost");
  EXPECT_FALSE(m.UserName.empty());
  EXPECT_FALSE(m.exePath.empty());
  EXPECT_TRUE(m.shutDown);
  EXPECT_EQ(m.NextTaskNumber, 1);
  EXPECT_TRUE(m.Tasks.empty());
  EXPECT_TRUE(m.xmCommand.valid());
  EXPECT_TRUE(m.bkChan.valid());
  // InitManager does not touch this channel, so it stays unmade.
  EXPECT_FALSE(m.canSleepChan.valid());
  EXPECT_EQ(m.spoolLoc, "/var/spool/x/ops-agent");  // joined with -name
  EXPECT_STREQ(std::getenv("KIV_SPOOL_LOC"), "/var/spool/x/ops-agent");
  ::unsetenv("KIV_SPOOL_LOC");
}

TEST_F(Manager, AddTaskByRole) {
  u.role = "ETL";
  Txmanager& m = InitManager("ops-agent", "1.3.104", "1");
  TaskInfo* t = m.addTask(named("A1"), "iot,etl");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(m.NumTasks(), 1);
  EXPECT_EQ(m.xmTaskNames.at("A1"), t);
  EXPECT_EQ(t, &m.Tasks[0]);
  // Changing the option is enough, with no new InitManager. The role is refused before the append,
  // which is why the count below stays at 1.
  u.role = "NUVA";
  EXPECT_EQ(m.addTask(named("A2"), "iot,etl"), nullptr);
  EXPECT_EQ(m.NumTasks(), 1);
  // A refused name leaves the stored task unmapped.
  TaskInfo* dup = m.addTask(named("A1"), "NUVA");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(m.NumTasks(), 2);
  EXPECT_EQ(m.xmTaskNames.at("A1"), t);
}

TEST_F(Manager, AddNonPersistentTask) {
  Txmanager& m = InitManager("ops-agent", "1.3.104", "1");
  ASSERT_NE(m.addTask(named("Keep"), "NUVA"), nullptr);
  TaskInfo n = named("Added");
  // A status that must not survive: the stored copy has to come out as "Stopped" whatever the
  // caller passed in.
  n.TaskStatus = "Disabled";
  auto r = m.addNonPersistentTask(n);
  ASSERT_TRUE(r) << r.error().text();
  TaskInfo* t = *r;
  EXPECT_EQ(t, &m.Tasks[1]);
  EXPECT_TRUE(t->NonPersistent);
  EXPECT_EQ(getTaskStatus(*t), "Stopped");
  EXPECT_EQ(m.xmTaskNames.at("Added"), t);
  // The flag is set on the function's own copy, so the caller's record is unchanged.
  EXPECT_FALSE(n.NonPersistent);

  // "Keep" was mapped by addTask and "Added" by the call above; "two words" is not mapped at all
  // but is refused for its blank, with the same error text.
  for (const char* bad : {"Keep", "Added", "two words"}) {
    auto d = m.addNonPersistentTask(named(bad));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), std::string("Duplicate name on task: ") + bad);
  }
  EXPECT_EQ(m.NumTasks(), 2);
  EXPECT_EQ(m.xmTaskNames.size(), 2u);
}

TEST_F(Manager, MapTaskNamesReportsDuplicates) {
  Txmanager& m = InitManager("ops-agent", "1.3.104", "1");
  // Appending straight to the list bypasses the name map, which lets a duplicate and a name with a
  // blank get in for mapTaskNames to find.
  for (const char* n : {"a", "a", "b", "x y"}) m.Tasks.append(named(n));
  auto r = m.mapTaskNames();
  ASSERT_FALSE(r);
  // Positions 1 and 3 are both refused and logged, but only the later one is returned. "a" from
  // position 0 and "b" from position 2 make up the two map entries.
  EXPECT_EQ(r.error().text(), "Duplicate name on task: x y");
  EXPECT_EQ(testenv::takeLog(),
            "Task at position 1 with name a has the same name as another task\n"
            "Task at position 3 with name x y has the same name as another task\n");
  EXPECT_EQ(m.xmTaskNames.size(), 2u);
  EXPECT_EQ(m.xmTaskNames.at("a"), &m.Tasks[0]);
  EXPECT_TRUE(m.checkNewTaskName("c"));
  EXPECT_FALSE(m.checkNewTaskName("b"));

  // Empties the list and the map in place, so m still refers to the same record and the success
  // path can be checked.
  InitManager("ops-agent", "1.3.104", "1");
  m.Tasks.append(named("only"));
  EXPECT_TRUE(m.mapTaskNames());
}

TEST_F(Manager, RecordsKeepTheirPlaceBeyondTheFirstBlock) {
  Txmanager& m = InitManager("ops-agent", "1.3.104", "1");
  TaskInfo* first = m.addTask(named("t0"), "NUVA");
  // 450 records fill blocks 0 and 1 with 200 each and put 50 in block 2. The pointer taken before
  // the later blocks existed must still be that of record 0, and t300 sits in block 1, slot 100.
  for (int i = 1; i < 450; ++i) ASSERT_NE(m.addTask(named("t" + std::to_string(i)), "NUVA"), nullptr);
  EXPECT_EQ(m.NumTasks(), 450);
  EXPECT_EQ(first, &m.Tasks[0]);
  EXPECT_EQ(first->TaskName, "t0");
  EXPECT_EQ(m.Tasks[449].TaskName, "t449");
  EXPECT_EQ(m.xmTaskNames.at("t300"), &m.Tasks[300]);
}

TEST_F(Manager, PrintTasks) {
  Txmanager& m = InitManager("ops-agent", "1.3.104", "1");
  TaskInfo a = named("A");
  a.Description = "first";
  // The interval is printed in its normalized form, "2m0s", while the time of day given to the
  // second task comes out as written.
  a.ExeFreq.SetString("2m");
  m.addTask(a, "NUVA");
  TaskInfo b = named("B");
  b.Description = "second";
  b.ExeFreq.SetString("02:30Z");
  m.addTask(b, "NUVA");
  std::ostringstream out;
  m.printTasks(out);
  EXPECT_EQ(out.str(),
            "Task name: A \n  Freq.........: 2m0s \n  Description..: first \n"
            "Task name: B \n  Freq.........: 02:30Z \n  Description..: second \n");
}

TEST_F(Manager, RuntimeStats) {
  Txmanager& m = Xmanager;
  m.getRuntimeStats();
  TxmRuntimeStats s = m.runtimeStats();
  EXPECT_GE(s.numThreads, 1);
  EXPECT_GE(s.numCPU, 1);
  EXPECT_GT(s.usage.HeapInuse, 0u);
  // Sys is HeapSys plus the stack size, so it can equal HeapSys only when no stack figure was
  // read.
  EXPECT_GE(s.usage.Sys, s.usage.HeapSys);
  // getRuntimeStats leaves this field alone, so it shows the default of a fresh TxmSysUsage.
  EXPECT_EQ(s.usage.GCCPUFraction, 0.0);
}

TEST_F(Manager, DumpHeap) {
  Txmanager& m = Xmanager;
  EXPECT_TRUE(m.dumpHeap(""));
  // The process id keeps test runs at the same time apart. A file left under this name is removed
  // first, since dumpHeap refuses an existing one.
  const std::string file = ::testing::TempDir() + "xm_heap_" + std::to_string(::getpid());
  ::unlink(file.c_str());
  ASSERT_TRUE(m.dumpHeap(file));
  std::ifstream in(file);
  std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(dump, HasSubstr("<malloc"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file is not overwritten, and a planted link is not followed.
  auto again = m.dumpHeap(file);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "open " + file + ": file exists");
  // The link points to a target that does not exist, so finding the target afterwards would prove
  // that the open went through the link.
  const std::string target = file + ".target", link = file + ".link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(m.dumpHeap(link));
  EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link was followed";
  ::unlink(link.c_str());
  ::unlink(file.c_str());

  auto r = m.dumpHeap("/nonexistent-dir/heap");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open /nonexistent-dir/heap: no such file or directory");
}

}  // namespace
}  // namespace xm
