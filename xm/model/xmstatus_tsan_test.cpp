// Concurrency of the task model: status changes, counters, appends and log
// calls from several threads while others walk the task list.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/xm_testenv.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmstatus.h"
#include "xm/os/xmutil.h"

namespace xm {
namespace {

using namespace std::chrono_literals;

// Gives the record a valid status from the start, because the walker checks what it reads against
// kTaskStatuses.
TaskInfo named(std::string name, const char* type) {
  TaskInfo t;
  t.TaskName = std::move(name);
  t.CollectorPgm = "x";
  t.CollectorType = type;
  t.TaskRunType = "periodic";
  t.TaskStatus = "Stopped";
  return t;
}

// Runs four kinds of threads on one manager and then checks totals that a lost or doubled update
// would change. The scheduler and the workers keep a TaskInfo reference without holding xmTiMutex
// while the adder appends, so growing m.Tasks must not move its elements.
TEST(Concurrency, StatusChangesWhileTheListIsWalked) {
  Txmanager& m = InitManager("ops-agent", "1.3.104", "1");
  constexpr int kTasks = 50, kAdded = 300, kRounds = 400;
  for (int i = 0; i < kTasks; ++i) ASSERT_NE(m.addTask(named("t" + std::to_string(i), i % 3 ? "ext" : "int"), "NUVA"), nullptr);

  std::atomic<bool> stop{false};
  std::mutex numsMu;
  std::vector<std::int64_t> nums;

  // The scheduler loop's operator commands.
  std::thread scheduler([&] {
    for (int r = 0; r < kRounds; ++r) {
      // As kTasks is a multiple of 5, each task meets one fixed operation: task 7 comes up at r =
      // 7, 57, 107 and so on, each time with disableTask.
      TaskInfo& t = m.Tasks[r % kTasks];
      switch (r % 5) {
        case 0: killTask(t); break;
        case 1: quiesceTask(t); break;
        case 2: disableTask(t); break;
        case 3: enableTask(t); break;
        default: setTaskStatus(t, kStopped);
      }
    }
  });
  // Run workers: dispatch, status changes and counters of a run.
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // 7 and 50 share no factor, so each worker visits all 50 tasks in 50 rounds, eight times
        // in all. Adding w keeps the two on different tasks in the same round.
        TaskInfo& t = m.Tasks[(r * 7 + w) % kTasks];
        std::int64_t n = getTaskNum(m);
        setTaskNum(t, n);
        {
          std::lock_guard<std::mutex> lk(numsMu);
          nums.push_back(n);
        }
        for (std::string_view s : {kInitiated, kActive, kSleeping, kStopped}) setTaskStatus(t, s);
        // Taken only after the status changes. The walker's record copy takes this lock while it
        // holds xmTiMutex, so asking for xmTiMutex with this one held could deadlock.
        auto lk = t.lockRun();
        t.Execs++;
        t.ErrorCount++;
        t.lastCmdOut += "x";
      }
    });
  }
  // The console: walks the list, copies records, reads counters, adds tasks.
  std::atomic<std::int64_t> seen{0};
  std::thread walker([&] {
    while (!stop) {
      std::size_t n;
      {
        // The size is read once per walk. The list only grows here, so indexes below n stay valid
        // after the lock is released.
        std::shared_lock<TaskLock> lk(xmTiMutex);
        n = m.Tasks.size();
      }
      for (std::size_t i = 0; i < n; ++i) {
        std::string s = getTaskStatus(m.Tasks[i]);
        if (std::find(kTaskStatuses.begin(), kTaskStatuses.end(), s) == kTaskStatuses.end()) ADD_FAILURE() << s;
        {
          // The inner block releases the run-state lock before xmTiMutex is taken for the copy,
          // which keeps the order of the two locks the same everywhere.
          auto lk = m.Tasks[i].lockRun();
          seen += m.Tasks[i].Execs;
        }
        std::shared_lock<TaskLock> lk(xmTiMutex);
        TaskInfo copy = m.Tasks[i];
        (void)copy;
      }
    }
  });
  std::thread adder([&] {
    // Duplicates are offered at i = 0, 50, 100, 150, 200 and 250; none of the six may add to the
    // final 350 tasks.
    for (int i = 0; i < kAdded; ++i) {
      auto r = m.addNonPersistentTask(named("np" + std::to_string(i), "ext"));
      if (!r) ADD_FAILURE() << r.error().text();
      // A duplicate is refused without changing the list.
      if (i % 50 == 0 && m.addNonPersistentTask(named("np" + std::to_string(i), "ext"))) ADD_FAILURE();
    }
  });

  scheduler.join();
  for (auto& w : workers) w.join();
  adder.join();
  // Set only after the writers have finished, so that the walker overlaps all their changes; it
  // has no other way to end.
  stop = true;
  walker.join();

  EXPECT_EQ(m.NumTasks(), kTasks + kAdded);
  {
    std::shared_lock<TaskLock> lk(xmTiMutex);
    EXPECT_EQ(m.xmTaskNames.size(), static_cast<std::size_t>(kTasks + kAdded));
  }
  std::sort(nums.begin(), nums.end());
  ASSERT_EQ(nums.size(), 2u * kRounds);
  // Once sorted, the 800 numbers must be exactly 1 to 800, which rules out both repeats and gaps.
  for (std::size_t i = 0; i < nums.size(); ++i) ASSERT_EQ(nums[i], static_cast<std::int64_t>(i + 1));
  std::int64_t execs = 0;
  for (int i = 0; i < kTasks; ++i) {
    auto lk = m.Tasks[i].lockRun();
    execs += m.Tasks[i].Execs;
  }
  // Execs is summed rather than ErrorCount, because the scheduler's enableTask may set the latter
  // back to 0 during the run.
  EXPECT_EQ(execs, 2 * kRounds);
  InitManager("ops-agent", "1.3.104", "1");
  testenv::takeLog();
}

// The reader copies the buffer's contents while four threads write to it. The counters are
// process-wide, so the number of calls is measured from a starting value.
TEST(Concurrency, LogCallsAndTheUiBuffer) {
  auto saved = u.maxuilog;
  u.maxuilog = 20;
  std::int64_t calls = LgCalls;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)LgrUiBuf.contents().size();
  });
  std::vector<std::thread> loggers;
  for (int w = 0; w < 4; ++w) {
    loggers.emplace_back([w] {
      for (int i = 0; i < 300; ++i) {
        lgw("taskQuiesced", "tid", i, "name", "w" + std::to_string(w));
        lgi(9, "taskQuiesced", "tid", i, "name", "suppressed");
      }
    });
  }
  for (auto& t : loggers) t.join();
  stop = true;
  reader.join();
  // 4 threads make 300 rounds of two calls, 2400 in all; the held-back level 9 calls count as
  // well.
  EXPECT_EQ(LgCalls - calls, 4 * 600);
  // The buffer may hold one record more than maxuilog, so 20 allows 21.
  EXPECT_LE(LgBufRecs, 21);
  u.maxuilog = saved;
  testenv::takeLog();
}

TEST(Concurrency, TheTaskLockTellsWhetherAThreadWaitsForIt) {
  // A release yields only while somebody waits: the count must see a
  // reader held up by a writer and a writer held up by a reader, and drop
  // back once each got in.
  TaskLock lock;
  EXPECT_FALSE(lock.contended());
  for (bool writerHolds : {true, false}) {
    // Both guards start unlocked and only one is locked per pass; the other does nothing when
    // destroyed.
    std::unique_lock<TaskLock> w(lock, std::defer_lock);
    std::shared_lock<TaskLock> r(lock, std::defer_lock);
    if (writerHolds) w.lock();
    else r.lock();
    std::atomic<bool> in{false};
    std::thread other([&] {
      if (writerHolds) {
        std::shared_lock<TaskLock> mine(lock);
        in = true;
      } else {
        std::unique_lock<TaskLock> mine(lock);
        in = true;
      }
    });
    // Releasing before the other thread is really blocked would prove nothing, so the test first
    // waits for the lock to report it.
    EXPECT_TRUE(ztest::WaitFor("the other thread to wait", [&] { return lock.contended(); }, 30s)) << writerHolds;
    EXPECT_FALSE(in);
    if (writerHolds) unlockAndYield(w);
    else unlockAndYield(r);
    other.join();
    EXPECT_TRUE(in);
    EXPECT_FALSE(lock.contended()) << writerHolds;
  }
}

TEST(Concurrency, WakeUpsReachSleepers) {
  auto wake = core::WakeChan::Make();
  constexpr int kSleepers = 4;
  std::atomic<int> back{0};
  std::vector<std::thread> sleepers;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.emplace_back([&] {
      ctlSleep(60s, wake);
      ++back;
    });
  }
  // Wake-ups are not stored, so they are repeated until all four sleepers have returned, for at
  // most 1000 rounds or about 5 s. Finishing within 30 s shows that the 60 s sleeps were cut
  // short.
  for (int i = 0; i < 1000 && back < kSleepers; ++i) {
    ctlWake(wake);
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(back, kSleepers);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

}  // namespace
}  // namespace xm
