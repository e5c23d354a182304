// The threads of a run and of the batch timer: each run ends by the time-out,
// an interrupt or its owner's quit with every thread joined, and the timer
// rotates batches while events arrive. Also run under ThreadSanitizer.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "common/core/signal.h"
#include "eventsub/batch.h"
#include "eventsub/consumecmd.h"
#include "eventsub/eventsub_testenv.h"
#include "testing/test_support.h"

namespace eventsub {
namespace {

using namespace std::chrono_literals;

const std::string kEvent =
    R"({"version":2,"id":"e1","type":"log","payloadType":"application/vnd.zol.event.log;version=1",)"
    R"("timeStamp":"2018-03-02T15:10:57.123456-05:00","payload":{"version":1,)"
    R"("timeStamp":"2018-03-02T15:10:57.123456-05:00","level":"info","source":"s","message":"m"}})";

// The output of a run that printed the one event and ended cleanly.
void expectOneEventArray(const std::string& out) {
  EXPECT_TRUE(out.starts_with("[\n{\"version\":2,\"id\":\"e1\"")) << out;
  EXPECT_TRUE(out.ends_with("}\n\n\n]\n")) << out;
}

// An output the test can watch while the run writes it.
class WatchedOut : public std::streambuf {
 public:
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return text_.find(text) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lk(mu_);
      text_.append(s, static_cast<std::size_t>(n));
    }
    cv_.notify_all();
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A run over a pipe that stays open: only a stop ends it.
struct OpenRun {
  testenv::InputPipe pipe;
  WatchedOut written;
  std::ostream out{&written};
  ConsumeCmd cmd;

  explicit OpenRun(std::vector<std::string> extra) {
    cmd.Name = "zol-event-sub";
    cmd.Out = &out;
    cmd.InputFd = pipe.in();
    std::vector<std::string> args = {"-source", "stdin", "-format", "json", "-array"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto parsed = cmd.ParseFlags(args);
    EXPECT_TRUE(parsed && *parsed == ParseOutcome::kRun);
    EXPECT_TRUE(pipe.Write(kEvent + "\n"));
  }
};

TEST(RunStops, AtTheTimeOutWithTheFooterWritten) {
  OpenRun r({"-timeout", "300ms"});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.cmd.Run());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
  expectOneEventArray(r.written.Text());
}

TEST(RunStops, AtAnInterrupt) {
  // Keeps SIGINT caught for the whole test, so an interrupt sent before the
  // run listens cannot end the test program.
  core::Chan<int> mine(1);
  core::SignalNotify keep(mine, {SIGINT});
  OpenRun r({"-timeout", "20s"});
  auto ran = std::async(std::launch::async, [&] { return r.cmd.Run(); });
  // The event is printed before the first interrupt, which a slow start
  // would otherwise let come first.
  ASSERT_TRUE(r.written.WaitFor("\"id\":\"e1\"", 20s));
  const auto start = std::chrono::steady_clock::now();
  while (ran.wait_for(100ms) != std::future_status::ready) ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(ran.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  expectOneEventArray(r.written.Text());
}

TEST(RunStops, WhenTheOwnerQuitsAndAgainAtOnceOnTheNextRun) {
  OpenRun r({"-timeout", "20s"});
  core::Chan<int> quit(0);
  r.cmd.Quit = quit;
  auto ran = std::async(std::launch::async, [&] { return r.cmd.Run(); });
  std::this_thread::sleep_for(200ms);
  quit.Close();
  ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ran.get());
  // A quit channel closed before the run ends it at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.cmd.Run());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(BatchTimer, RotatesOnTimeWhileEventsArrive) {
  ztest::TempDir dir;
  auto fmt = getFormatConfig("json", true, false);
  ASSERT_TRUE(fmt);
  batchHandler h({dir.path(), "t", 0, 300ms}, *fmt);
  ASSERT_TRUE(h.Start());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done.load(); ++i) {
      EXPECT_TRUE(h.Event("{\"i\":" + std::to_string(i) + "}"));
      std::this_thread::sleep_for(7ms);
    }
  });
  std::this_thread::sleep_for(1s);
  done.store(true);
  writer.join();
  // Then nothing arrives: the periods still close batches, empty ones.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(h.Shutdown());
  int finals = 0, empty = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    ASSERT_TRUE(name.ends_with(".json")) << name;
    ++finals;
    if (dir.ReadFile(name) == "[\n\n]\n") ++empty;
  }
  EXPECT_GE(finals, 5);
  EXPECT_GE(empty, 1);
}

}  // namespace
}  // namespace eventsub
