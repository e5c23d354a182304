#include "common/core/signal.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core {
namespace {

using std::chrono::milliseconds;

void* disposition(int sig) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return reinterpret_cast<void*>(now.sa_handler);
}

TEST(SignalNotify, EveryListenerGetsOneSignalAndAFullChannelMissesTheRest) {
  Chan<int> a(1), b(1);
  void* before = disposition(SIGUSR2);
  {
    SignalNotify na(a, {SIGUSR2});
    SignalNotify nb(b, {SIGUSR2, SIGUSR1});
    ::kill(::getpid(), SIGUSR2);
    int got = 0;
    ASSERT_EQ(a.RecvFor(std::chrono::seconds(5), got), ChanStatus::kOk);
    EXPECT_EQ(got, SIGUSR2);
    ASSERT_EQ(b.RecvFor(std::chrono::seconds(5), got), ChanStatus::kOk);
    EXPECT_EQ(got, SIGUSR2);

    // Two more while nobody reads: each channel holds one of them.
    ::kill(::getpid(), SIGUSR1);
    ::kill(::getpid(), SIGUSR2);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b.size(), 1u);

    na.Stop();
    while (a.TryRecv()) {
    }
    ::kill(::getpid(), SIGUSR2);  // still caught: nb listens
    ASSERT_EQ(b.RecvFor(std::chrono::seconds(5), got), ChanStatus::kOk);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(a.size(), 0u) << "a stopped registration got a signal";
    EXPECT_NE(disposition(SIGUSR2), before);
  }
  // The last registration gone, the earlier disposition is back.
  EXPECT_EQ(disposition(SIGUSR2), before);
  EXPECT_EQ(disposition(SIGUSR1), before);
}

// Registrations come and go on several threads while signals arrive; run
// under ThreadSanitizer this shows the hub's locking.
TEST(SignalNotify, RegistrationsFromManyThreadsWhileSignalsArrive) {
  Chan<int> keep(1);
  SignalNotify holder(keep, {SIGUSR1});  // keeps the signal caught throughout
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done.load()) {
      ::kill(::getpid(), SIGUSR1);
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> received{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Chan<int> ch(1);
        SignalNotify n(ch, {SIGUSR1});
        int got = 0;
        if (ch.RecvFor(milliseconds(50), got) == ChanStatus::kOk) received.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  done.store(true);
  sender.join();
  // Signals still pending are taken before the holder goes.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_GT(received.load(), 0);
}

}  // namespace
}  // namespace core
