#include "common/core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<std::string> ch(0);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send("hello"));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());  // nobody has received yet
  EXPECT_FALSE(ch.TrySend("other"));  // no receiver waiting, no buffer
  EXPECT_EQ(ch.Recv(), "hello");
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, BufferedKeepsOrderAndBlocksWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.size(), 2u);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(3));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 1);  // makes room for the blocked sender
  t.join();
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  int v = 0;
  EXPECT_EQ(ch.TryRecv(v), ChanStatus::kTimeout);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Chan, CloseWakesEveryWaiter) {
  Chan<int> recv_side(0);
  Chan<int> send_side(0);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(recv_side.Recv(), std::nullopt);
      ++woken;
    });
    threads.emplace_back([&, i] {
      EXPECT_FALSE(send_side.Send(i));
      ++woken;
    });
  }
  threads.emplace_back([&] {
    std::optional<int> a, b;
    SelectResult r = Select(OnRecv(recv_side, &a), OnRecv(Chan<int>(), &b));
    EXPECT_EQ(r.index, 0);
    EXPECT_FALSE(r.ok);
    ++woken;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(woken.load(), 0);
  EXPECT_TRUE(recv_side.Close());
  EXPECT_TRUE(send_side.Close());
  EXPECT_FALSE(send_side.Close());  // a second close is harmless
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 9);
  EXPECT_FALSE(send_side.Send(1));
  EXPECT_FALSE(send_side.TrySend(1));

  // A closed buffered channel still hands out what it holds.
  Chan<int> buffered(3);
  buffered.Send(7);
  buffered.Close();
  EXPECT_EQ(buffered.Recv(), 7);
  int v = 0;
  EXPECT_EQ(buffered.RecvFor(10ms, v), ChanStatus::kClosed);
}

TEST(Chan, NoChannel) {
  Chan<int> none;
  EXPECT_FALSE(none.valid());
  EXPECT_FALSE(none.Send(1));
  EXPECT_EQ(none.Recv(), std::nullopt);
  EXPECT_TRUE(none.closed());
}

TEST(Chan, RecvForTimesOutOrReceives) {
  Chan<int> ch(0);
  int v = 0;
  auto start = Clock::now();
  EXPECT_EQ(ch.RecvFor(60ms, v), ChanStatus::kTimeout);
  EXPECT_GE(Clock::now() - start, 60ms);
  std::thread t([&] { EXPECT_TRUE(ch.Send(5)); });
  EXPECT_EQ(ch.RecvFor(5s, v), ChanStatus::kOk);
  EXPECT_EQ(v, 5);
  t.join();
  // A sender that gives up leaves nothing behind.
  EXPECT_FALSE(ch.SendFor(6, 20ms));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Select, PicksTheReadyCaseAcrossTypes) {
  Chan<std::string> text(1);
  Chan<int> num(0);
  std::optional<std::string> s;
  std::optional<int> n;
  text.Send("ready");
  SelectResult r = SelectFor(1s, OnRecv(num, &n), OnRecv(text, &s));
  EXPECT_EQ(r.index, 1);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(s, "ready");

  // Nothing ready at first: a later send from another thread wakes it.
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(num.Send(42));
  });
  s.reset();
  r = Select(OnRecv(text, &s), OnRecv(num, &n));
  t.join();
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(s.has_value());
}

TEST(Select, HonoursTimeOut) {
  Chan<int> a(0);
  Chan<std::string> b(0);
  std::optional<int> x;
  std::optional<std::string> y;
  auto start = Clock::now();
  SelectResult r = SelectFor(80ms, OnRecv(a, &x), OnRecv(b, &y));
  auto took = Clock::now() - start;
  EXPECT_TRUE(r.timed_out());
  EXPECT_GE(took, 80ms);
  EXPECT_LT(took, 2s);
  // A zero time-out only polls.
  EXPECT_TRUE(SelectFor(0ms, OnRecv(a, &x)).timed_out());
  // A timed-out select leaves no receiver behind: this send finds nobody.
  EXPECT_FALSE(a.TrySend(1));
}

TEST(Select, ReadyCasesShareTheChances) {
  Chan<int> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    a.TrySend(i);
    b.TrySend(i);
  }
  int picked[2] = {0, 0};
  for (int i = 0; i < 400; ++i) {
    std::optional<int> x, y;
    SelectResult r = Select(OnRecv(a, &x), OnRecv(b, &y));
    ASSERT_FALSE(r.timed_out());
    ++picked[r.index];
  }
  EXPECT_GT(picked[0], 100);
  EXPECT_GT(picked[1], 100);
}

// Several producers and selecting consumers with time-outs: every value is
// received exactly once.
TEST(Select, ManyProducersAndConsumers) {
  Chan<int> a(0), b(2);
  Chan<std::string> quit(0);
  constexpr int kPer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        std::optional<int> x, y;
        std::optional<std::string> q;
        SelectResult r = SelectFor(1ms, OnRecv(a, &x), OnRecv(b, &y), OnRecv(quit, &q));
        if (r.timed_out()) continue;
        if (r.index == 2) return;
        int v = r.index == 0 ? *x : *y;
        sum += v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 1; i <= kPer; ++i) {
        const Chan<int>& ch = (i + p) % 2 ? a : b;
        while (!ch.SendFor(i, 500us)) {
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Values may still sit in b's buffer: let the consumers drain it.
  for (int i = 0; i < 5000 && count.load() < 4 * kPer; ++i) std::this_thread::sleep_for(1ms);
  quit.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(count.load(), 4 * kPer);
  EXPECT_EQ(sum.load(), 4L * kPer * (kPer + 1) / 2);
}

TEST(WakeChan, WakeReachesOnlyACurrentSleeper) {
  WakeChan w = WakeChan::Make();
  EXPECT_FALSE(w.Wake());  // nobody sleeps: no effect
  auto start = Clock::now();
  EXPECT_FALSE(w.Sleep(60ms));  // the earlier wake does not shorten this
  EXPECT_GE(Clock::now() - start, 60ms);

  std::atomic<bool> woken{false};
  start = Clock::now();
  std::thread t([&] { woken = w.Sleep(10s); });
  while (!w.Wake()) std::this_thread::sleep_for(1ms);
  t.join();
  EXPECT_TRUE(woken.load());
  EXPECT_LT(Clock::now() - start, 5s);

  WakeChan none;  // a missing channel: a plain sleep, wake does nothing
  EXPECT_FALSE(none.Wake());
  start = Clock::now();
  EXPECT_FALSE(none.Sleep(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(Timer, FiresOnceOrStops) {
  auto start = Clock::now();
  Timer t(40ms);
  Timer::Fired at;
  EXPECT_EQ(t.C().RecvFor(5s, at), ChanStatus::kOk);
  EXPECT_GE(Clock::now() - start, 40ms);
  EXPECT_FALSE(t.Stop());  // already fired
  EXPECT_EQ(t.C().RecvFor(20ms, at), ChanStatus::kTimeout);

  // Long enough that a loaded machine cannot let it fire before Stop.
  Timer stopped(10s);
  EXPECT_TRUE(stopped.Stop());
  EXPECT_EQ(stopped.C().RecvFor(80ms, at), ChanStatus::kTimeout);

  // A timer serves as the time-out case of a select.
  Chan<int> never(0);
  Timer deadline(20ms);
  std::optional<int> x;
  std::optional<Timer::Fired> fired;
  SelectResult r = Select(OnRecv(never, &x), OnRecv(deadline.C(), &fired));
  EXPECT_EQ(r.index, 1);
  EXPECT_TRUE(fired.has_value());
}

}  // namespace
}  // namespace core
