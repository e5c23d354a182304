/*
 * Exercises the signalling calls and the pid file against real child processes. The children are
 * mostly shells that print a line once they are set up, and the tests read that line before they
 * send a signal or write a pid file. The pid file tests share a fixture that directs KIV_PIDFILE
 * into a temporary directory, then compare the file's content, the log and which processes still
 * run after resetPidFile.
 */
#include "xm/os/xmpid.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/xm_testenv.h"
#include "xm/options/xmoptions.h"
#include "xm/os/xmproc_linux.h"
#include "xm/store/xmtasklist_testenv.h"

namespace xm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// True while the process runs (exists and is no zombie).
bool running(pid_t pid) {
  // A process that is gone has no such file; the string then stays empty, no parenthesis is found
  // and the result is false.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself contain parentheses, so the last one is sought. The state
  // letter stands two places after it: in "77 (a) b (c) R 12" that is the R.
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

// Without a child there is nothing to return, so a failed start ends the whole test program after
// recording the reason.
ztest::Child start(const std::vector<std::string>& argv) {
  auto c = ztest::Child::Start(argv);
  if (!c) {
    ADD_FAILURE() << c.error().text();
    std::abort();
  }
  return std::move(*c);
}

// Waits until the child has printed a line (it is then set up).
std::string firstLine(ztest::Child& c) {
  auto line = c.ReadLine(5s);
  EXPECT_TRUE(line.has_value());
  return line.value_or("");
}

// The shell and its background sleep form one group, led by the shell, which is why its pid can be
// passed as the group's id.
TEST(ProcessControl, GroupEndsOnTerm) {
  auto c = start({"/bin/sh", "-c", "sleep 30 & echo up; wait"});
  firstLine(c);
  ASSERT_TRUE(KillProcessGroup(c.pid()));
  auto r = c.Wait(5s);
  EXPECT_EQ(r.signal, SIGTERM);
}

TEST(ProcessControl, GroupIgnoringTermIsKilledAfterGrace) {
  // An ignored signal stays ignored in the programs a shell starts, so the sleep withstands
  // SIGTERM as well as the shell. The printed $! is the sleep's pid.
  auto c = start({"/bin/sh", "-c", "trap '' TERM; sleep 30 & echo $!; wait"});
  pid_t sleeper = std::stoi(firstLine(c));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(KillProcessGroup(c.pid()));
  // One second lies inside the grace period: SIGTERM has been sent, and both processes must still
  // be there.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(running(c.pid()));
  EXPECT_TRUE(running(sleeper));
  auto r = c.Wait(5s);
  EXPECT_EQ(r.signal, SIGKILL);
  // Guards against a kill that comes too early; the shell must have been given at least 1.9
  // seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  // The sleep is the shell's child, not this test's, so it cannot be waited for. Its end is polled
  // for about a second at most.
  for (int i = 0; i < 100 && running(sleeper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(sleeper)) << "the whole group is killed";
}

TEST(ProcessControl, SingleProcessTermThenKill) {
  // With exec the sleep takes over the shell's pid, so the signal sent to that pid reaches the
  // sleep itself. The ignored SIGTERM of the second child survives the exec.
  auto polite = start({"/bin/sh", "-c", "echo up; exec sleep 30"});
  auto stubborn = start({"/bin/sh", "-c", "trap '' TERM; echo up; exec sleep 30"});
  firstLine(polite);
  firstLine(stubborn);
  ASSERT_TRUE(KillProcess(polite.pid()));
  ASSERT_TRUE(KillProcess(stubborn.pid()));
  EXPECT_EQ(polite.Wait(5s).signal, SIGTERM);
  EXPECT_EQ(stubborn.Wait(5s).signal, SIGKILL);
}

TEST(ProcessControl, SignallingRefusesInitAndSelf) {
  // To the system call, 0 means the caller's own group and -3 the group 3, so letting such values
  // through would reach far more than one process.
  for (std::int64_t p : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-3}, std::int64_t{::getpid()}}) {
    EXPECT_FALSE(termPid(p)) << p;
    EXPECT_FALSE(killPid(p)) << p;
  }
  EXPECT_FALSE(termPgid(::getpgrp()));
  // A group is signalled by its negated id, and kill with -1 addresses every process the user may
  // signal; group 1 must be refused before that.
  EXPECT_FALSE(killPgid(1));
  auto c = start({"/bin/sh", "-c", "echo up; exec sleep 30"});
  firstLine(c);
  // Confirms that a started child leads its own group, on which the group tests above depend.
  EXPECT_EQ(*getCmdPgid(c.pid()), c.pid());
  ASSERT_TRUE(termPgid(c.pid()));
  EXPECT_EQ(c.Wait(5s).signal, SIGTERM);
  // The number, 1073741823, is above the largest pid Linux hands out, so no process can have it.
  EXPECT_FALSE(getCmdPgid(0x3fffffff));
}

TEST(ParentPidMap, ReadsProcStatLines) {
  struct Row {
    std::string_view stat;
    std::int64_t parent;  // -1: refused
  } rows[] = {
      {"420 (bash) S 1 420 420 34816 0", 1},
      {"77 (a) b (c) R 12 77 77 0", 12},  // a name with blanks and parentheses
      {"5 (x) S", -1},
      {"5 (x) S q 5", -1},
      {"garbage", -1},
  };
  for (const auto& r : rows) {
    auto p = parentFromStat(r.stat);
    // The refused rows lack the parent field, have a letter in its place, or have no parentheses
    // at all.
    if (r.parent < 0) {
      EXPECT_FALSE(p) << r.stat;
    } else {
      ASSERT_TRUE(p) << r.stat;
      EXPECT_EQ(*p, r.parent) << r.stat;
    }
  }
  auto live = getParentPidMap();
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(live->at(::getpid()), ::getppid());
}

class PidFile : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.Join("agent.pid");
    env_.Set("KIV_PIDFILE", file_);
    testenv::takeLog();
  }
  std::string content() { return dir_.ReadFile("agent.pid").value_or("<none>"); }
  ztest::TempDir dir_;
  ztest::EnvGuard env_;
  std::string file_;
};

TEST_F(PidFile, DefaultPathIsInTheWorkingDirectory) {
  env_.Unset("KIV_PIDFILE");
  // The working directory belongs to the whole process. The checks up to its return use EXPECT,
  // since a failing ASSERT would leave the later tests in the temporary directory.
  auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // The directory is asked for again rather than taken from dir_, because the system may report it
  // under another spelling when a link is part of the path.
  EXPECT_EQ(pidFilePath(), std::filesystem::current_path().string() + "/zol-ops-agent.pid");
  EXPECT_TRUE(resetPidFile());
  std::filesystem::current_path(saved);
  EXPECT_EQ(dir_.ReadFile("zol-ops-agent.pid"), std::to_string(::getpid()));
}

TEST_F(PidFile, AgentNameKeepsAgentsApart) {
  env_.Unset("KIV_PIDFILE");
  testenv::OptionsGuard opts;
  u.name = "agent1";
  EXPECT_TRUE(pidFilePath().ends_with("/zol-ops-agent-agent1.pid")) << pidFilePath();
  // A name with a slash would lead out of the directory, so the default file name is used instead.
  u.name = "../x";
  EXPECT_TRUE(pidFilePath().ends_with("/zol-ops-agent.pid")) << pidFilePath();
}

TEST_F(PidFile, FileOfAnotherKindIsRefused) {
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  // The pid file is opened without blocking, so a FIFO with no partner returns at once. Both the
  // read and the write fail, but such failures are only logged and the result is still success.
  EXPECT_TRUE(resetPidFile());  // must not block on the FIFO
  std::string log = testenv::takeLog();
  EXPECT_NE(log.find("not a regular file"), std::string::npos) << log;
}

TEST_F(PidFile, MissingOrGarbageIsOverwrittenAndKillsNothing) {
  EXPECT_TRUE(resetPidFile());
  // "open failure" comes from the log message, and the second "open" begins the system error text
  // placed into it.
  EXPECT_NE(testenv::takeLog().find("Pid file " + file_ + " open failure open " + file_ +
                                    ": no such file or directory"),
            std::string::npos);
  EXPECT_EQ(content(), std::to_string(::getpid()));
  // Text that is no number counts as pid 0, which matches neither a running agent nor this
  // process, so only the overwrite remains.
  dir_.WriteFile("agent.pid", "not a pid");
  EXPECT_TRUE(resetPidFile());
  EXPECT_EQ(content(), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(PidFile, ForeignProcessIsLeftAlone) {
  // A stale pid that now belongs to another program: its children live on.
  auto foreign = start({"/bin/sh", "-c", "sleep 30 & echo $!; wait"});
  pid_t child = std::stoi(firstLine(foreign));
  // The recorded process is alive but has another name than this test program, so it is no agent;
  // and as its pid is not this process's own, its children are not looked for.
  dir_.WriteFile("agent.pid", std::to_string(foreign.pid()));
  EXPECT_TRUE(resetPidFile());
  // Gives a wrongly sent signal time to take effect before the processes are checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(running(child));
  EXPECT_TRUE(running(foreign.pid()));
  EXPECT_EQ(content(), std::to_string(::getpid()));
}

TEST_F(PidFile, ALiveAgentKeepsItsChildrenAndTheSecondRefuses) {
  // A process carrying this program's name stands in for an agent at work.
  std::string name = QueryProcessName(::getpid());
  ASSERT_FALSE(name.empty());
  std::string fake = dir_.Join(name);
  // The process name follows the file that is executed, so a copy of the shell under this
  // program's name passes for a second agent.
  std::filesystem::copy_file("/bin/sh", fake);
  ::chmod(fake.c_str(), 0755);
  auto agent = start({fake, "-c", "sleep 30 & echo $!; wait; echo ended"});
  pid_t child = std::stoi(firstLine(agent)), agentPid = agent.pid();
  // Without equal names the refusal below would have no cause, so this is checked first.
  ASSERT_EQ(QueryProcessName(agentPid), name);
  dir_.WriteFile("agent.pid", std::to_string(agentPid));
  auto r = resetPidFile();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("pid " + std::to_string(agentPid)));
  EXPECT_TRUE(running(child));
  EXPECT_TRUE(running(agentPid));
  EXPECT_EQ(content(), std::to_string(agentPid)) << "the pid file stays the first agent's";
  std::string log = testenv::takeLog();
  EXPECT_THAT(log, HasSubstr("An agent with pid " + std::to_string(agentPid) + " is running with pid file " + file_));
  EXPECT_THAT(log, Not(HasSubstr("Killing previously started Pid")));

  // Once it has ended, its pid file is taken over.
  ::kill(child, SIGKILL);
  // Killing the sleep lets the shell's wait return, so the shell prints this line and ends by
  // itself.
  EXPECT_EQ(firstLine(agent), "ended");
  // The ended process must be collected first: until then it remains in the process table as a
  // zombie.
  agent.Wait(5s);
  EXPECT_TRUE(resetPidFile());
  EXPECT_EQ(content(), std::to_string(::getpid()));
}

TEST_F(PidFile, OwnPidEndsOwnChildren) {
  auto mine = start({"/bin/sh", "-c", "echo up; exec sleep 30"});
  firstLine(mine);
  // Our own pid in the file stands for a new run cycle, so resetPidFile ends this process's direct
  // children. The sleep started above is one and goes at the first SIGTERM.
  dir_.WriteFile("agent.pid", std::to_string(::getpid()));
  EXPECT_TRUE(resetPidFile());
  EXPECT_EQ(mine.Wait(5s).signal, SIGTERM);
}

TEST_F(PidFile, SymbolicLinkIsNotFollowed) {
  std::string target = dir_.WriteFile("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), file_.c_str()), 0);
  // The link makes both opens fail, the one for reading and the one for writing. The second fails
  // before the file is emptied, so the target keeps its text and two failures are logged.
  EXPECT_TRUE(resetPidFile());
  EXPECT_EQ(dir_.ReadFile("target"), "keep");
  std::string log = testenv::takeLog();
  EXPECT_NE(log.find("Pid file " + file_ + " open failure"), std::string::npos) << log;
  EXPECT_NE(log.find("pidFile " + file_ + " Write Failure"), std::string::npos) << log;
}

}  // namespace
}  // namespace xm
