/*
 * Runs the process control against real /bin/sh children and checks how they end. Each test starts
 * a short script with both outputs piped, then waits for it while a limit, a stop request or a
 * kill works from another thread. The expected signal in the exit status tells which stage ended
 * the process. Scripts that sleep for 30 seconds are meant to be cut short, so a kill that fails
 * shows as a long wait.
 */
#include "xm/os/xmproc_linux.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/core/process.h"
#include "xm/os/xmthreads.h"

namespace xm {
namespace {

using namespace std::chrono_literals;

core::ProcessOptions shell(const std::string& script) {
  core::ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"sh", "-c", script};
  o.stdinSpec = core::Stdio::Null();
  o.stdoutSpec = core::Stdio::Pipe();
  o.stderrSpec = core::Stdio::Pipe();
  return o;
}

std::shared_ptr<TaskProcess> start(const std::string& script) {
  auto p = TaskProcess::Start(shell(script));
  if (!p) {
    ADD_FAILURE() << p.error().text();
    return nullptr;
  }
  return *p;
}

TEST(TaskProcess, ReadsBoundedOutputAndCountsTheRest) {
  // Three million bytes are far more than a pipe holds, so the script can only finish if Wait goes
  // on reading after the 1000 bytes it keeps.
  auto p = start("head -c 3000000 /dev/zero; echo oops >&2; exit 3");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pgid(), p->pid());
  WaitOptions o;
  o.outLimit = 1000;
  auto end = p->Wait(o);
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(end->status.String(), "exit status 3");
  EXPECT_EQ(end->out.data.size(), 1000u);
  EXPECT_EQ(end->out.bytes, 3000000);
  EXPECT_TRUE(end->out.truncated());
  EXPECT_EQ(end->err.data, "oops\n");
  EXPECT_TRUE(p->reaped());
  // A reaped process is never signalled again, whatever now holds its pid.
  EXPECT_FALSE(p->Signal(SIGTERM));
  EXPECT_FALSE(p->SignalGroup(SIGTERM));
  EXPECT_EQ(TaskProcess::Find(p->pid()), nullptr);
}

TEST(TaskProcess, StartsWithAFreshSignalStateAndNoInheritedDescriptors) {
  // The agent ignores SIGHUP and blocks nothing for its children.
  struct sigaction ign {}, old {};
  // Ignored only around the start: a child inherits ignored signals unless they are reset. The
  // grep reads its own status, which it has from the shell.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ign, &old);
  auto p = start("grep -E '^(SigIgn|SigBlk)' /proc/self/status; ls /proc/self/fd | wc -l");
  ::sigaction(SIGHUP, &old, nullptr);
  ASSERT_TRUE(p);
  auto end = p->Wait({});
  ASSERT_TRUE(end);
  EXPECT_NE(end->out.data.find("SigIgn:\t0000000000000000"), std::string::npos) << end->out.data;
  EXPECT_NE(end->out.data.find("SigBlk:\t0000000000000000"), std::string::npos) << end->out.data;
  // stdin, stdout, stderr and the one ls opens for the listing.
  EXPECT_NE(end->out.data.find("\n4\n"), std::string::npos) << end->out.data;
}

TEST(TaskProcess, WaitWaitsForTheStreamsOfTheWholeGroup) {
  // The leader ends at once; a background child keeps its output open.
  auto p = start("(sleep 0.3; echo late) & echo early");
  ASSERT_TRUE(p);
  auto end = p->Wait({});
  ASSERT_TRUE(end);
  // The second line arrives about 0.3 seconds after the shell has ended, so a Wait that stopped at
  // the leader's exit would miss it.
  EXPECT_EQ(end->out.data, "early\nlate\n");
}

TEST(TaskProcess, CancelKillsTheGroupAndReaps) {
  Threads owner;
  // Both sleeps hold the output pipe; the test passes in time only if the background one does not
  // keep Wait reading.
  auto p = start("sleep 30 & sleep 30");
  ASSERT_TRUE(p);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    owner.RequestStop();
  });
  WaitOptions o;
  o.cancelFd = owner.stopFd();
  auto t0 = std::chrono::steady_clock::now();
  auto end = p->Wait(o);
  stopper.join();
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_TRUE(end->cancelled);
  EXPECT_EQ(end->status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(p->reaped());
}

// SIGTERM at 100ms ends the first script. The second ignores it, and so does its sleep, since an
// ignored signal stays ignored across exec; SIGKILL follows 300ms later.
TEST(TimeLimit, TermsTheGroupThenKillsWhatIgnoresIt) {
  struct Case {
    std::string script;
    int signal;
  } cases[] = {
      {"sleep 30", SIGTERM},
      {"trap '' TERM; sleep 30 & wait; wait", SIGKILL},
  };
  for (const auto& c : cases) {
    // Declared before owner, whose destructor joins the limit's thread, so the counter outlives
    // the hook that raises it.
    std::atomic<int> fired{0};
    Threads owner;
    auto p = start(c.script);
    ASSERT_TRUE(p);
    TimeLimit limit(p, 100ms, true, {[&] { ++fired; }, nullptr}, owner, 300ms);
    auto end = p->Wait({});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status.signal, c.signal) << c.script;
    EXPECT_EQ(fired.load(), 1) << c.script;
  }
}

TEST(TimeLimit, DisarmedInTimeNeverFires) {
  std::atomic<int> fired{0};
  Threads owner;
  auto p = start("exit 0");
  ASSERT_TRUE(p);
  {
    TimeLimit limit(p, 200ms, true, {[&] { ++fired; }, nullptr}, owner);
    ASSERT_TRUE(p->Wait({}));
  }
  // Sleeps past the 200ms limit, so a limit that was still armed would have fired by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fired.load(), 0);
}

TEST(KillProcess, ATaskProcessIsSignalledThroughItsOwner) {
  Threads owner;
  // With exec the sleep takes over the shell's pid, so the signal meets it directly.
  auto p = start("exec sleep 30");
  ASSERT_TRUE(p);
  ASSERT_TRUE(KillProcess(p->pid(), owner, 200ms));
  auto end = p->Wait({});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status.signal, SIGTERM);
  // Not there any more, and the own pid: nothing is started.
  EXPECT_TRUE(KillProcess(p->pid(), owner));
  EXPECT_TRUE(KillProcess(::getpid(), owner));
  EXPECT_EQ(QueryProcessName(::getpid()).empty(), false);
  EXPECT_EQ(QueryProcessName(p->pid()), "");
}

}  // namespace
}  // namespace xm
