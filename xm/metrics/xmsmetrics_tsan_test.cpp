// The samplers beside the threads that write what they read: run workers
// changing statuses and statistics, the scheduler refreshing the memory
// figures, and two samplings of each kind at once on the agent's builders.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/event/parse/parse.h"
#include "xm/metrics/xmstat.h"
#include "xm/metrics/xmtaskstat.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmstatus.h"
#include "xm/xm_testenv.h"

namespace xm {
namespace {

TEST(MetricsConcurrency, SamplingWhileTasksRun) {
  Txmanager m;
  for (int i = 0; i < 20; ++i) {
    TaskInfo t;
    t.TaskName = "t" + std::to_string(i);
    setTaskStatus(t, kStopped);
    m.Tasks.append(t);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; !stop; ++n) {
        TaskInfo& t = m.Tasks[(n + w) % 20];
        setTaskStatus(t, n % 2 ? kActive : kStopped);
        auto lk = t.lockRun();
        ++t.Execs;
        t.UserTime = n * 0.001;
        t.PubTime = std::chrono::milliseconds(n % 100);
      }
    });
  }
  writers.emplace_back([&] {
    while (!stop) m.getRuntimeStats();
  });

  std::atomic<int> bad{0};
  std::vector<std::thread> samplers;
  for (int s = 0; s < 4; ++s) {
    samplers.emplace_back([&, s] {
      for (int n = 0; n < 30; ++n) {
        std::string out;
        auto r = s % 2 ? sampleTasks(m, nullptr, &out) : sampleTaskMetrics(m, nullptr, &out);
        if (!r || !event::parse::Payload("metric", out)) ++bad;
      }
    });
  }
  for (auto& t : samplers) t.join();
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace xm
