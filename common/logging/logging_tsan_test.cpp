// Many threads logging through one logger at once: every record arrives
// whole and exactly once, in each thread's own order.
#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/logging/logging.h"
#include "common/core/env.h"
#include "common/event/event.h"

namespace logging {
namespace {

TEST(LoggingThreads, NoRecordLostOrGarbled) {
  event::SetNodeNameSource([] { return std::pair<std::string, core::Error>("node1", core::Error()); });
  constexpr int kThreads = 8;
  constexpr int kEach = 400;
  std::ostringstream out;
  auto l = New("threads");
  l->SetLevel(event::log::Level::info);
  // Two loggers sharing one handler must not interleave lines either.
  auto shared = std::make_shared<WriterHandler>(std::make_shared<StreamWriter>(out),
                                                event::format::Lookup(event::format::LogFormatters(), "logfmt"));
  // And a second handler in the JSON and file formats, whose writers keep
  // storage per thread.
  std::ostringstream jsonOut, fileOut;
  auto json = std::make_shared<WriterHandler>(std::make_shared<StreamWriter>(jsonOut),
                                              event::format::Lookup(event::format::LogFormatters(), "json"));
  auto file = std::make_shared<WriterHandler>(std::make_shared<StreamWriter>(fileOut),
                                              event::format::Lookup(event::format::LogFormatters(), "file"));
  l->SetHandlers({shared, json});
  auto other = New("threads");
  other->SetHandlers({shared, file});

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    // Reads the counters and flips the level of a third logger meanwhile,
    // and makes the loggers take their environment values and default
    // properties afresh.
    auto spare = New("spare");
    while (!stop.load()) {
      (void)l->Metrics();
      core::EnvironmentChanged();
      event::SetNodeNameSource([] { return std::pair<std::string, core::Error>("node1", core::Error()); });
      spare->SetLevel(spare->GetLevel() == event::log::Level::debug ? event::log::Level::info
                                                                     : event::log::Level::debug);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      Logger& use = t % 2 == 0 ? *l : *other;
      for (int i = 0; i < kEach; ++i) use.InfoX("msg", {{"t", t}, {"i", i}, {"pad", std::string(64, 'x')}});
    });
  }
  for (auto& t : ts) t.join();
  stop = true;
  reader.join();
  event::SetNodeNameSource(nullptr);

  const std::regex line_re(
      "timestamp=\\S+ level=info source=threads message=\"msg\"( _\\S+=\\S+)* i=([0-9]+) pad=x{64} t=([0-9]+)");
  std::vector<int> next(kThreads, 0);
  std::istringstream in(out.str());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    int i = std::stoi(m[2]);
    int t = std::stoi(m[3]);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kEach);
  const std::pair<const std::ostringstream*, std::regex> whole[] = {
      {&jsonOut, std::regex("\\{\"version\":1,.*\"consulNodeName\":\"node1\".*\\}")},
      {&fileOut, std::regex("\\S{32} INFO  \\[logging_tsan_test\\.cpp:[0-9]+\\] \\[threads\\] - msg \\[.*t:[0-9]+\\]")}};
  for (const auto& [o, re] : whole) {
    std::istringstream each(o->str());
    int n = 0;
    while (std::getline(each, line)) {
      ++n;
      EXPECT_TRUE(std::regex_match(line, re)) << line;
    }
    EXPECT_EQ(n, kThreads / 2 * kEach);
  }
  EXPECT_EQ(l->Metrics().SuccessCount + other->Metrics().SuccessCount, kThreads * kEach);
  EXPECT_EQ(l->Metrics().InfoCount, kThreads / 2 * kEach);
}

}  // namespace
}  // namespace logging
