#include "xm/exec/xmwait.h"

#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/exec/xmrunctx.h"
#include "xm/exec/xmwait_testenv.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

using namespace std::chrono_literals;
using core::Time;
using core::Zone;

class Waits : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<ztest::EnvGuard>();
    env_->Set("TZ", "EST5EDT,M3.2.0,M11.1.0");
    ::tzset();
    clock_.now = local(2026, 6, 1, 1, 7);
    u.Xnowait = false;
    u.Xtsfuzz = 0;
  }
  void TearDown() override {
    registerOptions();
    env_.reset();
    ::tzset();
  }

  // A task of the run type in status "Initiated".
  std::unique_ptr<TaskInfo> task(const std::string& runType, std::optional<core::Duration> every,
                                 std::optional<Time> at = std::nullopt) {
    auto t = std::make_unique<TaskInfo>();
    t->TaskName = "T";
    t->TaskRunType = runType;
    if (every) t->ExeFreq.SetDuration(*every);
    if (at) t->ExeFreq.SetTime(*at);
    t->TaskStatus = std::string(kInitiated);
    return t;
  }
  static Time local(int y, int mo, int d, int h, int mi) { return Time::FromDate(y, mo, d, h, mi, 0, 0, Zone::Local()); }

  std::unique_ptr<ztest::EnvGuard> env_;
  testenv::ManualClock clock_{Time()};
};

TEST_F(Waits, BeforeARunByRunType) {
  const Time timeOfDay = Time::FromDate(0, 1, 1, 2, 30, 0, 0, Zone::Local());
  const Time past = local(2026, 1, 1, 0, 0);
  struct Row {
    std::string runType;
    std::optional<core::Duration> every;
    std::optional<Time> at;
    std::int64_t execs;
    std::optional<core::Duration> sleep;  // none: no wait, status unchanged
  } rows[] = {
      {"once", 0s, {}, 0, {}},
      {"request", 0s, {}, 0, {}},
      {"periodic", 60s, {}, 0, {}},
      {"periodic_pipe", 60s, {}, 0, {}},
      {"periodic_shared", 60s, {}, 0, {}},
      {"periodic_aligned", 15min, {}, 0, 8min},  // 05:07 UTC to 05:15 UTC
      {"periodic_aligned_shared", 15min, {}, 0, 8min},
      {"periodic_aligned", 0s, {}, 0, 0s},  // no period: the status is set, nothing sleeps
      {"time", {}, timeOfDay, 0, 83min},
      {"start_time", {}, timeOfDay, 0, {}},
      {"start_time", {}, timeOfDay, 3, 83min},
      {"time", {}, past, 0, 0s},
  };
  for (const auto& r : rows) {
    auto t = task(r.runType, r.every, r.at);
    t->Execs = r.execs;
    clock_.sleeps.clear();
    const Time start = clock_.Now();
    waitForExec(*t, 7);
    std::string where = r.runType + " execs " + std::to_string(r.execs);
    if (!r.sleep) {
      EXPECT_TRUE(clock_.sleeps.empty()) << where;
      EXPECT_EQ(getTaskStatus(*t), kInitiated) << where;
      if (r.runType == "start_time") {
        EXPECT_TRUE(fromInstant(t->tone).Equal(start)) << where;
      }
      continue;
    }
    EXPECT_EQ(getTaskStatus(*t), kSleeping) << where;
    core::Duration slept{0};
    for (auto d : clock_.sleeps) slept += d;
    EXPECT_EQ(slept, *r.sleep) << where;
    if (r.at != past) {
      EXPECT_TRUE(fromInstant(t->tone).Equal(start.Add(*r.sleep))) << where;
    }
    clock_.now = start;
  }
}

TEST_F(Waits, AfterARunThePeriodLessTheRun) {
  struct Row {
    std::string runType;
    core::Duration run;
    std::optional<core::Duration> sleep;
  } rows[] = {
      {"periodic", 10s, 50s},
      {"periodic_pipe", 10s, 50s},
      {"periodic_shared", 0s, 60s},
      {"periodic", 70s, {}},  // a long run starts again at once
      {"periodic", 60s, {}},
      {"periodic", -5s, 60s},  // the clock went back during the run
      {"once", 10s, {}},
      {"periodic_aligned", 10s, {}},
  };
  for (const auto& r : rows) {
    auto t = task(r.runType, 60s);
    t->taskStartTime = toInstant(clock_.Now());
    t->taskStopTime = toInstant(clock_.Now().Add(r.run));
    clock_.sleeps.clear();
    waitForNextExec(*t, 7);
    std::string where = r.runType + " " + core::FormatDuration(r.run);
    if (!r.sleep) {
      EXPECT_TRUE(clock_.sleeps.empty()) << where;
      EXPECT_EQ(getTaskStatus(*t), kInitiated) << where;
      continue;
    }
    ASSERT_EQ(clock_.sleeps.size(), 1u) << where;
    EXPECT_EQ(clock_.sleeps[0], *r.sleep) << where;
    EXPECT_EQ(getTaskStatus(*t), kSleeping) << where;
  }
}

TEST_F(Waits, FuzzAddsUpToItsShareOfTheMinimumFrequency) {
  u.Xtsfuzz = 100;
  u.minexecfreq = 5s;
  for (int i = 0; i < 50; ++i) {
    auto t = task("periodic", 60s);
    t->taskStartTime = t->taskStopTime = toInstant(clock_.Now());
    clock_.sleeps.clear();
    waitForNextExec(*t, 7);
    ASSERT_EQ(clock_.sleeps.size(), 1u);
    EXPECT_GE(clock_.sleeps[0], 60s);
    EXPECT_LT(clock_.sleeps[0], 65s);
  }
}

TEST_F(Waits, NowaitKeepsStatusesAndNextTimeButNeverSleeps) {
  u.Xnowait = true;
  auto t = task("periodic_aligned", 15min);
  waitForExec(*t, 7);
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(getTaskStatus(*t), kSleeping);
  EXPECT_TRUE(fromInstant(t->tone).Equal(clock_.Now().Add(8min)));
}

TEST_F(Waits, StartsKeepTheMinimumSpacing) {
  u.minexecfreq = 5s;
  auto t = task("time", {}, local(2026, 1, 1, 0, 0));
  waitStartSpacing(*t, 7);  // never ran
  EXPECT_TRUE(clock_.sleeps.empty());
  t->taskStartTime = toInstant(clock_.Now().Add(-2s));
  waitStartSpacing(*t, 7);
  ASSERT_EQ(clock_.sleeps.size(), 1u);
  EXPECT_EQ(clock_.sleeps[0], 3s);
  u.Xnowait = true;
  t->taskStartTime = toInstant(clock_.Now());
  waitStartSpacing(*t, 7);
  EXPECT_EQ(clock_.sleeps.size(), 1u);
}

TEST(WakeableSleep, AWakeOrTheCycleEndCutsItShort) {
  u.Xnowait = false;
  core::WakeChan wake = core::WakeChan::Make();
  std::thread waker([&] {
    while (!wake.Wake()) std::this_thread::sleep_for(5ms);
  });
  auto t0 = std::chrono::steady_clock::now();
  ctlSleep(30s, wake);
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // A wake with nobody sleeping is not kept for a later sleep.
  wake.Wake();
  t0 = std::chrono::steady_clock::now();
  ctlSleep(100ms, wake);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);

  std::thread stopper([] {
    std::this_thread::sleep_for(50ms);
    runThreads().RequestStop();
  });
  t0 = std::chrono::steady_clock::now();
  ctlSleep(30s, core::WakeChan());
  stopper.join();
  runThreads().Reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace xm
