/*
 * Checks that state records survive saveState followed by reloadState, and that a bad record, a
 * link or an unusable task name changes neither the list in memory nor files elsewhere. The tests
 * point the global options u at a temporary directory and usually load into a second, fresh list,
 * which plays the part of the restarted agent. A reloadState on an empty spool path makes the
 * state directory, so several tests call it once before they save or plant records there.
 */
#include "xm/store/xmstate.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/exec/xmwait.h"
#include "xm/exec/xmwait_testenv.h"
#include "xm/xm_testenv.h"
#include "xm/store/xmtasklist_testenv.h"
#include "xm/log/xmlogr.h"
#include "xm/options/xmoptions.h"
#include "xm/model/xmstatus.h"

namespace xm {
namespace {

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With these two options the records land in agent1/state below the temporary directory, the
    // path the tests spell out.
    u.spoolpath = dir_.path();
    u.name = "agent1";
  }

  // Takes a path relative to the spool path and follows links, so a link whose target is missing
  // counts as absent.
  bool exists(const std::string& rel) const { return std::filesystem::exists(dir_.Join(rel)); }

  testenv::OptionsGuard guard_;
  ztest::TempDir dir_;
};

TEST_F(StateTest, RunNumbersStatusesAndTotalsSurviveASaveAndLoad) {
  auto m = testenv::twoTaskList();
  reloadState(*m);  // the first load makes the state directory
  ASSERT_TRUE(std::filesystem::is_directory(dir_.Join("agent1/state")));
  EXPECT_EQ((std::filesystem::status(dir_.Join("agent1/state")).permissions() & std::filesystem::perms::all),
            std::filesystem::perms(0755));

  m->NextTaskNumber = 42;
  m->Tasks[0].TaskStatus = std::string(kDisabled);
  m->Tasks[0].NonPersistent = true;
  m->Tasks[0].TotalExecs = 7;
  m->Tasks[0].Execs = 3;
  m->Tasks[0].TotalSysTime = 1.5;
  m->Tasks[0].PubTime = std::chrono::milliseconds(250);
  m->Tasks[1].TaskStatus = std::string(kActive);
  saveState(*m);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("agent1/state/cpu.gob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u) << "state files carry no execute bits";

  // A restart is played by a second list that shares nothing with the first but the directory. Its
  // run number is set to 1, so the 42 expected below can only come from the base record.
  auto next = testenv::twoTaskList();
  next->NextTaskNumber = 1;
  reloadState(*next);
  EXPECT_EQ(next->NextTaskNumber, 42);
  EXPECT_EQ(next->TimeStamp, m->TimeStamp);
  EXPECT_EQ(next->Tasks[0].TaskStatus, kDisabled);
  EXPECT_TRUE(next->Tasks[0].NonPersistent);
  EXPECT_EQ(next->Tasks[0].TotalExecs, 7);
  EXPECT_EQ(next->Tasks[0].Execs, 3) << "a start_time task must know it has run";
  // PubTime was 250 ms at the save and must be zero here: unlike the counters around it, it does
  // not cross a restart.
  EXPECT_EQ(next->Tasks[0].PubTime, core::Duration(0));
  EXPECT_DOUBLE_EQ(next->Tasks[0].TotalSysTime, 1.5);
  EXPECT_EQ(next->Tasks[1].TaskStatus, kActive);
  // The load gives the status back as it was saved, active included. Only this reset turns active
  // into stopped, since no run can be under way after a restart, while disabled outlives both
  // steps.
  resetTaskStatus(*next);
  EXPECT_EQ(next->Tasks[1].TaskStatus, kStopped);
  EXPECT_EQ(next->Tasks[0].TaskStatus, kDisabled);
  EXPECT_EQ(getTaskNum(*next), 42);
}

TEST_F(StateTest, AStartTimeTaskThatRanWaitsForItsTimeAfterARestart) {
  // The clock stands at 10:00 UTC and the task is due at 14:30, so the one sleep recorded must be
  // 4 h 30 min.
  testenv::ManualClock clock(core::Time::FromDate(2026, 6, 1, 10, 0, 0, 0, core::Zone::UTC()));
  auto m = testenv::twoTaskList();
  reloadState(*m);
  TaskInfo& t = m->Tasks[0];
  t.TaskRunType = "start_time";
  t.ExeFreq.SetTime(core::Time::FromDate(0, 1, 1, 14, 30, 0, 0, core::Zone::UTC()));
  // This saved count is what tells the restarted task that it has already run; the wait at the end
  // depends on it.
  t.Execs = 1;
  t.TaskStatus = std::string(kSleeping);
  saveState(*m);

  auto next = testenv::twoTaskList();
  reloadState(*next);
  resetTaskStatus(*next);
  TaskInfo& back = next->Tasks[0];
  // The schedule is set again because this is a fresh list; the test relies on the state record
  // for Execs and the status only.
  back.TaskRunType = "start_time";
  back.ExeFreq = t.ExeFreq;
  ASSERT_EQ(getTaskStatus(back), kStopped);
  waitForExec(back, 1);
  EXPECT_EQ(getTaskStatus(back), kSleeping);
  ASSERT_EQ(clock.sleeps.size(), 1u) << "it runs at 14:30, not at once";
  EXPECT_EQ(clock.sleeps[0], core::Duration(std::chrono::hours(4) + std::chrono::minutes(30)));
}

TEST_F(StateTest, AShorterRecordOverALongerOneReadsBack) {
  auto m = testenv::twoTaskList();
  reloadState(*m);
  // Makes the first record over 500 bytes long. If the second, much shorter save left the old tail
  // in the file, the load would meet stray bytes after the record.
  m->Tasks[0].TaskStatus = std::string(kLocateFail) + std::string(500, 'x');
  saveState(*m);
  m->Tasks[0].TaskStatus = std::string(kDisabled);
  saveState(*m);
  auto next = testenv::twoTaskList();
  reloadState(*next);
  EXPECT_EQ(next->Tasks[0].TaskStatus, kDisabled);
}

TEST_F(StateTest, UnreadableRecordsChangeNothing) {
  auto m = testenv::twoTaskList();
  m->Tasks[0].TaskStatus = std::string(kStopped);
  std::filesystem::create_directories(dir_.Join("agent1/state"));
  m->NextTaskNumber = 5;
  reloadState(*m);  // no base record yet
  EXPECT_EQ(m->NextTaskNumber, 5);

  dir_.WriteFile("agent1/state/base.state.gob", "\xa1\x66NumCPU\x61x");  // a field of the wrong type
  m->NextTaskNumber = 9;
  reloadState(*m);
  EXPECT_EQ(m->NextTaskNumber, 9);

  // Puts good records back first, so that in the next load cpu.gob is the only bad one and the
  // values set after it must stay.
  saveState(*m);
  dir_.WriteFile("agent1/state/cpu.gob", "garbage");
  m->Tasks[0].TaskStatus = std::string(kActive);
  m->Tasks[0].TotalExecs = 3;
  reloadState(*m);
  EXPECT_EQ(m->Tasks[0].TaskStatus, kActive);
  EXPECT_EQ(m->Tasks[0].TotalExecs, 3);
}

TEST_F(StateTest, HostileRecordsAreSkippedAndChangeNothing) {
  auto m = testenv::twoTaskList();
  reloadState(*m);
  m->NextTaskNumber = 7;
  saveState(*m);
  const std::string base = dir_.Join("agent1/state/base.state.gob");
  // Kept to serve as a link target further down: it holds run number 7, so a load that followed
  // the link would show 7 instead of 3.
  const std::string good = *dir_.ReadFile("agent1/state/base.state.gob");
  // A few kilobytes are enough to nest 5000 levels, which a decoder recursing once per level would
  // have to follow on its stack.
  std::string deep(5000, '\x81');
  deep += '\x01';
  // The time stamp literals are split after the length byte because a hex escape takes in every
  // hex digit that follows, and the year would become part of it.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"array declaring 2^64-1 entries", std::string("\x9b\xff\xff\xff\xff\xff\xff\xff\xff", 9)},
      {"map declaring 2^64-1 entries", std::string("\xbb\xff\xff\xff\xff\xff\xff\xff\xff", 9)},
      {"text declaring 2^64-1 bytes", std::string("\x7b\xff\xff\xff\xff\xff\xff\xff\xff", 9)},
      {"deep nesting", deep},
      {"larger than a record can be", std::string(70000, '\xf6')},
      {"truncated", std::string("\xa1\x6eNextTaskNumber", 16)},
      {"integer beyond 64 bits signed",
       std::string("\xa1\x6eNextTaskNumber\x1b\xff\xff\xff\xff\xff\xff\xff\xff", 24)},
      {"time stamp before 1678", "\xa1\x69TimeStamp\x74" "1600-01-01T00:00:00Z"},
      {"time stamp after 2262", "\xa1\x69TimeStamp\x74" "2300-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    dir_.WriteFile("agent1/state/base.state.gob", c.bytes);
    auto next = testenv::twoTaskList();
    // A marker that differs from the 7 in the good record; it must come through the load
    // untouched.
    next->NextTaskNumber = 3;
    reloadState(*next);
    EXPECT_EQ(next->NextTaskNumber, 3) << c.name;
  }

  // Only a regular file is read, and a link at the record's name is not
  // followed: neither one that points at a good record nor one at a device.
  std::filesystem::remove(base);
  dir_.WriteFile("elsewhere.gob", good);
  for (const std::string& target : {dir_.Join("elsewhere.gob"), std::string("/dev/zero")}) {
    // create_symlink fails on an existing name, so the link of the previous round has to go first.
    std::filesystem::remove(base);
    std::filesystem::create_symlink(target, base);
    auto next = testenv::twoTaskList();
    next->NextTaskNumber = 3;
    reloadState(*next);
    EXPECT_EQ(next->NextTaskNumber, 3) << target;
  }
  std::filesystem::remove(base);
  // Nothing is compared for the FIFO: the check is that the load returns at all, as no writer ever
  // opens the other end.
  ASSERT_EQ(::mkfifo(base.c_str(), 0600), 0);
  auto next = testenv::twoTaskList();
  reloadState(*next);  // would block on a FIFO opened for reading
  std::filesystem::remove(base);
}

TEST_F(StateTest, SavesReplaceALinkInsteadOfWritingThroughIt) {
  auto m = testenv::twoTaskList();
  reloadState(*m);
  dir_.WriteFile("victim", "keep");
  // The link sits where the first task's record belongs, so a save that opened the name for
  // writing would overwrite victim.
  std::filesystem::create_symlink(dir_.Join("victim"), dir_.Join("agent1/state/cpu.gob"));
  m->NextTaskNumber = 11;
  saveState(*m);
  EXPECT_EQ(*dir_.ReadFile("victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.Join("agent1/state/cpu.gob")));
  auto next = testenv::twoTaskList();
  reloadState(*next);
  EXPECT_EQ(next->NextTaskNumber, 11);
  for (const auto& e : std::filesystem::directory_iterator(dir_.Join("agent1/state")))
    EXPECT_EQ(e.path().extension(), ".gob") << "no temporary file left: " << e.path();
}

TEST_F(StateTest, ATaskNameThatWouldLeaveTheStateDirectoryIsRefused) {
  auto m = testenv::twoTaskList();
  reloadState(*m);
  for (const char* bad : {"../evil", "..", ".", "a/b"}) {
    m->Tasks[1].TaskName = bad;
    // Empties the log first, so that the message found after the save belongs to this name and not
    // to an earlier round.
    testenv::takeLog();
    saveState(*m);
    EXPECT_NE(testenv::takeLog().find("invalid name \""), std::string::npos) << bad;
    reloadState(*m);
  }
  EXPECT_FALSE(exists("agent1/evil.gob"));
  // The name ".." with ".gob" appended would give "...gob", and "../evil" would give evil.gob one
  // level above the state directory.
  EXPECT_FALSE(exists("agent1/state/...gob"));
  EXPECT_TRUE(exists("agent1/state/cpu.gob"));
  // The length is passed because a string built from the bare literal would end at the NUL and
  // hold only "a".
  EXPECT_FALSE(checkStateName(std::string("a\0b", 3)));
  EXPECT_TRUE(checkStateName("cpu.1"));
}

TEST_F(StateTest, AgentDirectoryNamingCleaningAndNoSpoolPath) {
  u.name = "";
  EXPECT_EQ(stateAgentDir(), dir_.Join("zol-ops-agent"));
  auto m = testenv::twoTaskList();
  testenv::takeLog();
  cleanState(*m);
  EXPECT_NE(testenv::takeLog().find("spoolPathNotExistNotCleaned"), std::string::npos);
  reloadState(*m);
  saveState(*m);
  ASSERT_TRUE(exists("zol-ops-agent/state/base.state.gob"));
  dir_.WriteFile("zol-ops-agent/spool/x", "payload");
  cleanState(*m);
  EXPECT_NE(testenv::takeLog().find("Temp storage cleaned on path " + dir_.Join("zol-ops-agent/state")),
            std::string::npos);
  EXPECT_FALSE(exists("zol-ops-agent/state"));
  EXPECT_TRUE(exists("zol-ops-agent/spool/x")) << "unpublished payloads stay";
  // Leaves the temporary directory empty, so that anything found in it at the end was written by
  // the calls below.
  std::filesystem::remove_all(dir_.Join("zol-ops-agent"));

  u.name = "..";
  cleanState(*m);
  EXPECT_TRUE(std::filesystem::exists(dir_.path())) << "never removes above the spool path";

  u.spoolpath = "";
  u.name = "agent1";
  reloadState(*m);
  saveState(*m);
  cleanState(*m);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

}  // namespace
}  // namespace xm
