// The shared publisher workers under concurrent runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/core/text.h"
#include "testing/test_support.h"
#include "xm/exec/xmexpub.h"
#include "xm/model/xmstatus.h"
#include "xm/store/xmtasklist_testenv.h"
#include "xm/exec/xmtaskpub_testenv.h"
#include "xm/xm_testenv.h"

namespace xm {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The publisher type is fixed, so args alone decides which tasks share a worker.
TaskInfo& addShared(Txmanager& m, const std::string& name, const std::string& args) {
  TaskInfo t;
  t.TaskName = name;
  t.TaskRunType = "periodic_shared";
  t.Publisher = "amqp";
  t.PublishParm = args;
  TaskInfo* stored = m.Tasks.append(t);
  m.mapNewTaskName(name, stored);
  return *stored;
}

// A is held inside its publish while B queues behind it on the same key, C passes on another key,
// and the shutdown arrives last. The order in which the publishes end shows who waited for whom.
TEST(SharedWorkersTsan, OneKeyServesOneRunAtATimeAndShutdownFinishesQueuedWork) {
  testenv::OptionsGuard guard;
  Txmanager m;
  TaskInfo& a = addShared(m, "A", "-exchange zol.metric");
  TaskInfo& b = addShared(m, "B", "-exchange zol.metric");
  TaskInfo& c = addShared(m, "C", "-exchange zol.log");

  std::mutex mu;
  std::condition_variable cv;
  // mu guards both flags and done. They are declared before the workers, so they outlive the
  // threads that use them.
  bool aEntered = false, releaseA = false;
  std::vector<std::string> done;  // publishes in the order they ended
  std::atomic<int> sameKeyActive{0}, sameKeyMost{0};
  SharedPublishers workers(m, [&](TaskInfo& t, std::string_view) -> std::int64_t {
    const bool sameKey = t.TaskName != "C";
    if (sameKey) {
      int now = ++sameKeyActive;
      int most = sameKeyMost.load();
      // Raises the recorded maximum: a failed exchange reloads most, so the loop ends once the
      // stored value is at least now.
      while (now > most && !sameKeyMost.compare_exchange_weak(most, now)) {
      }
    }
    std::unique_lock lk(mu);
    if (t.TaskName == "A") {
      aEntered = true;
      cv.notify_all();
      // The wait gives up mu while A is held; otherwise C could not record its own publish.
      cv.wait(lk, [&] { return releaseA; });
    }
    done.push_back(t.TaskName);
    if (sameKey) --sameKeyActive;
    return 0;
  });

  auto run = [](TaskInfo& t) {
    return std::thread([&t] {
      std::string out = "{}";
      EXPECT_TRUE(publishShared(t, out)) << t.TaskName;
    });
  };
  std::thread ra = run(a);
  {
    std::unique_lock lk(mu);
    // B may start only after the worker has taken A, or B could be served first.
    cv.wait(lk, [&] { return aEntered; });
  }
  std::thread rb = run(b);
  // Nothing signals that B has reached its send, so time has to do. If B came after the shutdown
  // request, its publish would be refused.
  std::this_thread::sleep_for(100ms);  // B waits in its send

  std::string out = "{}";
  ASSERT_TRUE(publishShared(c, out)) << "another key publishes at once";

  std::atomic<bool> stopped{false};
  // shutDown needs its own thread: its send to the metric worker blocks until A is released, and
  // this thread does the releasing.
  std::thread stopper([&] {
    workers.shutDown();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped) << "the shutdown waits for the publish under way";
  {
    std::lock_guard lk(mu);
    releaseA = true;
  }
  cv.notify_all();
  ra.join();
  rb.join();
  stopper.join();
  EXPECT_TRUE(stopped);
  // Read without mu, since shutDown has joined the workers that write it.
  EXPECT_THAT(done, ElementsAre("C", "A", "B")) << "the run queued before the shutdown is served first";
  EXPECT_EQ(sameKeyMost, 1);
  EXPECT_TRUE(m.pubMap.empty());
}

TEST(SharedWorkersTsan, ManyRunsOfSeveralKeysPublishToTheirFiles) {
  testenv::OptionsGuard guard;
  ztest::TempDir dir;
  const std::string& metric = testenv::kMetric;
  constexpr int kKeys = 3, kTasksPerKey = 2, kRuns = 15;
  Txmanager m;
  std::vector<TaskInfo*> tasks;
  // The file name is part of the arguments, so the two tasks of one k share a key, a worker and an
  // output file, and three workers run in all.
  for (int k = 0; k < kKeys; ++k)
    for (int i = 0; i < kTasksPerKey; ++i)
      tasks.push_back(&addShared(m, "T" + std::to_string(k) + std::to_string(i),
                                 "-fname " + dir.Join("out" + std::to_string(k)) + " -type metric"));
  {
    // With no publisher given, the workers use taskPublishEvents and really write the files.
    SharedPublishers workers(m);
    std::vector<std::thread> runs;
    for (TaskInfo* t : tasks) {
      runs.emplace_back([t, &metric] {
        for (int r = 0; r < kRuns; ++r) {
          setTaskNum(*t, r + 1);
          std::string out = metric + "\n" + metric + "\n";
          auto answer = publishShared(*t, out);
          ASSERT_TRUE(answer);
          EXPECT_EQ(answer->errorCnt, 0);
        }
      });
    }
    // The runs must end before the workers leave scope, or a late publishShared would find a
    // closed queue and return nothing.
    for (auto& r : runs) r.join();
  }
  for (int k = 0; k < kKeys; ++k) {
    auto text = dir.ReadFile("out" + std::to_string(k)).value_or("");
    // Two tasks with 15 runs of two metrics make 60 lines per file; a lost or torn write would
    // change the count.
    EXPECT_EQ(core::Fields(text, "\n").size(), static_cast<std::size_t>(kTasksPerKey * kRuns * 2)) << k;
  }
  for (TaskInfo* t : tasks) {
    EXPECT_EQ(t->PubSuccesses, kRuns * 2) << t->TaskName;
    EXPECT_EQ(t->PubErrors, 0) << t->TaskName;
  }
  testenv::takeLog();
}

}  // namespace
}  // namespace xm
