#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/store/xmtasklist.h"
#include "xm/exec/xmexint.h"
#include "xm/store/xmtasklist_testenv.h"
#include "xm/options/xmoptions.h"
#include "xm/store/xmstate.h"
#include "xm/model/xmstatus.h"

namespace xm {
namespace {

// A state flush runs on a task worker while other workers change statuses,
// run numbers and counters; every value it reads is read under its lock.
TEST(StateFlush, RunsBesideTaskRunsWithoutRaces) {
  testenv::OptionsGuard guard;
  ztest::TempDir dir;
  u.spoolpath = dir.path();
  u.name = "agent1";
  auto m = testenv::twoTaskList();
  reloadState(*m);

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread worker([&] {
    for (int i = 0; !stop; ++i, ++rounds) {
      TaskInfo& t = m->Tasks[i % 2];
      setTaskStatus(t, i % 3 == 0 ? kActive : kStopped);
      setTaskNum(t, getTaskNum(*m));
      auto lk = t.lockRun();
      ++t.Execs;
      ++t.TotalExecs;
    }
  });
  // Flush while the worker is really running: on a loaded machine it may
  // start only after many flushes.
  for (int i = 0; i < 50 || rounds < 100; ++i) ASSERT_TRUE(flushTasks(*m, &m->Tasks[0], nullptr));
  stop = true;
  worker.join();
  ASSERT_TRUE(flushTasks(*m, &m->Tasks[0], nullptr));

  auto back = testenv::twoTaskList();
  reloadState(*back);
  EXPECT_GT(back->NextTaskNumber, 1);
  EXPECT_GT(back->Tasks[0].TotalExecs + back->Tasks[1].TotalExecs, 0);
}

}  // namespace
}  // namespace xm
