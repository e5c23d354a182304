#include "xm/exec/xmrunworker.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/model/xmmanager.h"

namespace xm {
namespace {

using namespace std::chrono_literals;

// What the cycles saw: their run numbers in order and the threads they ran on.
struct Seen {
  std::mutex mu;
  std::vector<std::int64_t> runs;
  std::set<std::thread::id> threads;
};
Seen* seen = nullptr;

void recordAndComplete(RunContext& c) {
  {
    std::lock_guard<std::mutex> lk(seen->mu);
    seen->runs.push_back(c.runNumber);
    seen->threads.insert(std::this_thread::get_id());
  }
  sendCompletion(c, bkmsg{"Completed", c.position});
}

class Worker : public ::testing::Test {
 protected:
  void SetUp() override { seen = &seen_; }
  void TearDown() override { seen = nullptr; }

  // Hands `n` cycles over one after another, each once the record of the
  // one before was taken, as the loop does.
  void cycles(RunWorker& w, int n) {
    for (int i = 1; i <= n; ++i) {
      w.Dispatch({i, &recordAndComplete, "t"});
      std::optional<bkmsg> r = done_.Recv();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->tsk, 7);
    }
  }

  Seen seen_;
  Threads owner_;
  Txmanager m_;
  TaskInfo t_;
  core::Chan<bkmsg> done_{16};
};

TEST_F(Worker, CyclesFollowOneAnotherOnOneThreadThatWaitsUnlisted) {
  RunWorker w(m_, t_, 7, done_, owner_, 1h);
  cycles(w, 50);
  EXPECT_EQ(seen_.threads.size(), 1u);
  // Between cycles the worker waits for the next one and is not running.
  EXPECT_TRUE(ztest::WaitFor("the worker to wait", [&] { return owner_.Running().empty(); }, 30s));
  // Its wait, an hour long, ends with the stop.
  w.Stop();
  owner_.JoinAll();
  std::vector<std::int64_t> expected;
  for (int i = 1; i <= 50; ++i) expected.push_back(i);
  EXPECT_EQ(seen_.runs, expected);
}

TEST_F(Worker, AWorkerThatGaveItsThreadBackLosesNoCycle) {
  // No idle time: the worker gives its thread back after every cycle, so
  // each hand-over meets a worker on its way out or gone.
  RunWorker w(m_, t_, 7, done_, owner_, 0s);
  cycles(w, 200);
  w.Stop();
  owner_.JoinAll();
  ASSERT_EQ(seen_.runs.size(), 200u);
  for (std::size_t i = 0; i < seen_.runs.size(); ++i) EXPECT_EQ(seen_.runs[i], static_cast<std::int64_t>(i + 1));
}

TEST_F(Worker, NoCycleIsTakenAfterTheStop) {
  RunWorker w(m_, t_, 7, done_, owner_, 1h);
  cycles(w, 1);
  w.Stop();
  w.Dispatch({2, &recordAndComplete, "t"});
  owner_.JoinAll();
  EXPECT_EQ(seen_.runs, std::vector<std::int64_t>{1});
}

TEST_F(Worker, CyclesItClaimsItselfFollowOnItsThreadAndOnlyARefusedRecordReachesTheLoop) {
  // The claim gives cycles 2..30 and refuses the record of the 30th, which
  // alone reaches the loop; the loop then hands cycle 31 over as before.
  std::atomic<int> claims{0};
  RunWorker::Again again = [&](TaskInfo&, const bkmsg& record) -> std::optional<RunWorker::Cycle> {
    EXPECT_EQ(record.tsk, 7);
    const int n = ++claims;
    if (n >= 30) return std::nullopt;
    return RunWorker::Cycle{n + 1, &recordAndComplete, "t"};
  };
  RunWorker w(m_, t_, 7, done_, owner_, 1h, again);
  w.Dispatch({1, &recordAndComplete, "t"});
  std::optional<bkmsg> r = done_.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tsk, 7);
  bkmsg extra;
  EXPECT_EQ(done_.TryRecv(extra), core::ChanStatus::kTimeout);
  w.Dispatch({31, &recordAndComplete, "t"});
  ASSERT_TRUE(done_.Recv());
  w.Stop();
  owner_.JoinAll();
  std::vector<std::int64_t> expected;
  for (int i = 1; i <= 31; ++i) expected.push_back(i);
  EXPECT_EQ(seen_.runs, expected);
  EXPECT_EQ(seen_.threads.size(), 1u);
}

TEST_F(Worker, AStopEndsTheCyclesItClaimsItself) {
  // A claim that never refuses: the stop, racing with the chain, ends it,
  // and the last record goes to the loop's queue instead of a next cycle.
  std::atomic<std::int64_t> next{1};
  RunWorker::Again again = [&](TaskInfo&, const bkmsg&) -> std::optional<RunWorker::Cycle> {
    return RunWorker::Cycle{++next, &recordAndComplete, "t"};
  };
  RunWorker w(m_, t_, 7, done_, owner_, 1h, again);
  w.Dispatch({1, &recordAndComplete, "t"});
  EXPECT_TRUE(ztest::WaitFor("a few cycles", [&] { return next.load() > 20; }, 30s));
  w.Stop();
  owner_.JoinAll();
  const std::int64_t claimed = next.load();
  EXPECT_TRUE(done_.Recv());
  std::lock_guard<std::mutex> lk(seen_.mu);
  EXPECT_EQ(static_cast<std::int64_t>(seen_.runs.size()), claimed);
}

}  // namespace
}  // namespace xm
