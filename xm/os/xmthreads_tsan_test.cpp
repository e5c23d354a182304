#include "xm/os/xmthreads.h"

#include <signal.h>

#include <atomic>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/core/channel.h"
#include "common/core/process.h"
#include "testing/test_support.h"
#include "xm/options/xmoptions.h"
#include "xm/os/xmproc_linux.h"
#include "xm/os/xmutil.h"

namespace xm {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

// A clock that moves only when the test says so.
struct TestClock {
  std::atomic<std::chrono::steady_clock::rep> ticks{0};
  Threads::Clock fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load())); };
  }
  void advance(std::chrono::steady_clock::duration d) { ticks += d.count(); }
};

TEST(Threads, StartsNamedThreadsStopsTheirWaitsAndJoinsThem) {
  Threads owner;
  std::atomic<int> stoppedEarly{0};
  for (const char* name : {"worker a", "worker b"}) {
    owner.Start(name, [&](const StopSignal& stop) {
      if (stop.waitFor(1h)) ++stoppedEarly;
    });
  }
  owner.Start("quick", [](const StopSignal&) {});
  for (int i = 0; i < 200 && owner.Running().size() != 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_THAT(owner.Running(), UnorderedElementsAre("worker a", "worker b"));
  owner.RequestStop();
  owner.JoinAll();
  EXPECT_EQ(stoppedEarly, 2);
  EXPECT_TRUE(owner.Running().empty());
  // A body started after the request sees it at once.
  bool sawStop = false;
  owner.Start("late", [&](const StopSignal& stop) { sawStop = stop.requested(); });
  owner.JoinAll();
  EXPECT_TRUE(sawStop);
  owner.Reset();
  EXPECT_FALSE(owner.stopRequested());
}

TEST(Threads, StopWatchesCloseWithTheRequestAndWakeTheirWaits) {
  Threads owner;
  std::atomic<bool> woken{false};
  // Whether its watch is made before or after the request, the wait wakes.
  std::thread waiter([&] {
    Threads::StopWatch watch(owner);
    std::optional<std::monostate> v;
    woken = !core::SelectFor(std::chrono::hours(1), core::OnRecv(watch.chan(), &v)).timed_out();
  });
  owner.RequestStop();
  waiter.join();
  EXPECT_TRUE(woken);
  {
    Threads::StopWatch late(owner);
    EXPECT_TRUE(late.chan().closed());
  }
  owner.JoinAll();
  owner.Reset();
  Threads::StopWatch fresh(owner);
  EXPECT_FALSE(fresh.chan().closed());
}

TEST(Threads, WaitsRunOnTheInjectedClock) {
  TestClock clock;
  Threads owner(clock.fn());
  std::atomic<bool> done{false}, stopped{true};
  owner.Start("timer", [&](const StopSignal& stop) {
    stopped = stop.waitFor(10s);
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done) << "the wait must not end on the real clock";
  clock.advance(10s);
  owner.Poke();
  owner.JoinAll();
  EXPECT_TRUE(done);
  EXPECT_FALSE(stopped);
}

// How long a wait on the owner's stop channel for this thread lasted, and
// whether the stop cut it short.
struct StopWait {
  bool cut = false;
  std::chrono::steady_clock::duration took{};
};
StopWait waitOnStop(Threads& owner, std::chrono::milliseconds d) {
  auto t0 = std::chrono::steady_clock::now();
  Threads::StopWatch watch(owner);
  std::optional<std::monostate> closed;
  bool cut = !core::SelectFor(d, core::OnRecv(watch.chan(), &closed)).timed_out();
  return {cut, std::chrono::steady_clock::now() - t0};
}

TEST(Threads, AStopEndsTheWaitsOfItsThreadsAndOthersAndAResetOnlyLaterOnes) {
  Threads owner;
  // One wait on a thread of the owner (its own channel), one on another
  // thread (a channel made for the wait), both cut by the stop; on the
  // owner's thread a wait after the Reset runs its length.
  std::atomic<bool> waiting{false}, woken{false}, reset{false};
  StopWait own, later;
  owner.Start("waiter", [&](const StopSignal&) {
    waiting = true;
    own = waitOnStop(owner, 1h);
    woken = true;
    while (!reset) std::this_thread::yield();
    later = waitOnStop(owner, 100ms);
  });
  StopWait other;
  std::thread outsider([&] { other = waitOnStop(owner, 1h); });
  ASSERT_TRUE(ztest::WaitFor("the waiter", [&] { return waiting.load(); }, 30s));
  owner.RequestStop();
  outsider.join();
  // Not joined first: the waiter's thread lives on across the Reset.
  ASSERT_TRUE(ztest::WaitFor("the waiter to be woken", [&] { return woken.load(); }, 30s));
  owner.Reset();
  reset = true;
  owner.JoinAll();
  EXPECT_TRUE(own.cut);
  EXPECT_TRUE(other.cut);
  EXPECT_FALSE(later.cut) << "a closed channel of the cycle before cut a later wait";
  EXPECT_GE(later.took, 90ms);
}

// A run worker's sleep on its task's channel naps on its thread's own word:
// the same ends as a sleep on the channels, from ctlWake of that channel
// and from the end of the cycle, whether it comes before or during the nap.
TEST(Threads, ARunWorkersNapEndsWithAWakeOfItsChannelOrTheCycleEnd) {
  u.Xnowait = false;
  const core::WakeChan wake = core::WakeChan::Make(), other = core::WakeChan::Make();
  struct Nap {
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration took{};
  };
  auto nap = [&](Nap& n, core::Duration d) {
    runThreads().Start("napper", [&n, &wake, d](const StopSignal&) {
      const auto t0 = std::chrono::steady_clock::now();
      ctlSleepOn(d, wake);
      n.took = std::chrono::steady_clock::now() - t0;
      n.done = true;
    });
  };
  auto ended = [](Nap& n) { return ztest::WaitFor("the nap to end", [&] { return n.done.load(); }, 10s); };

  // A wake with nobody asleep is not kept, and one of another channel does
  // not end the nap.
  ctlWake(wake);
  Nap runs;
  nap(runs, 300ms);
  std::this_thread::sleep_for(50ms);
  ctlWake(other);
  ASSERT_TRUE(ended(runs));
  EXPECT_GE(runs.took, 290ms);

  // The napper may not be asleep yet at the first wakes: wake until it ends.
  Nap woken;
  nap(woken, 30s);
  ASSERT_TRUE(ztest::WaitFor("the nap to end", [&] {
    ctlWake(wake);
    return woken.done.load();
  }, 10s));

  Nap stopped, late;
  nap(stopped, 30s);
  std::this_thread::sleep_for(50ms);
  runThreads().RequestStop();
  ASSERT_TRUE(ended(stopped));
  nap(late, 30s);  // after the request: ends at once
  ASSERT_TRUE(ended(late));
  runThreads().JoinAll();
  runThreads().Reset();
  EXPECT_LT(stopped.took, 5s);
  EXPECT_LT(late.took, 5s);
}

TEST(KillProcess, SendsKillAfterTheGraceOfItsOwner) {
  TestClock clock;
  Threads owner(clock.fn());
  core::ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"sh", "-c", "trap '' TERM; echo up; while :; do sleep 1; done"};
  o.stdoutSpec = core::Stdio::Pipe();
  auto c = core::Child::Start(o);
  ASSERT_TRUE(c) << c.error().text();
  char buf[3];
  ASSERT_EQ(::read(c->stdoutFd(), buf, 3), 3);  // the trap is set
  ASSERT_TRUE(KillProcess(c->pid(), owner, 5s));
  std::this_thread::sleep_for(100ms);
  auto running = c->Poll();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value()) << "SIGTERM is ignored; SIGKILL waits for the grace";
  clock.advance(5s);
  owner.Poke();
  owner.JoinAll();
  auto st = c->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
}

}  // namespace
}  // namespace xm
