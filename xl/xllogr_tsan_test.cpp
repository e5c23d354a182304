/*
 * Has several threads log into one file and then reads it back to check that no record was split,
 * merged or lost. Parsing each line finds damage inside a record, and the set of thread and index
 * pairs finds missing ones: 4 threads with 300 records each must give 1200 distinct pairs.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/test_support.h"
#include "xl/xllogr.h"

namespace xl {
namespace {

// Several threads log at once into one file: every record arrives whole,
// on a line of its own.
TEST(LoggerThreads, RecordsNeverInterleave) {
  ztest::TempDir dir;
  ztest::EnvGuard env;
  env.Set("KIV_LOG_FORMAT", "json");
  env.Unset("KIV_LOG_LEVEL");
  env.Unset("KIV_LOG_ENABLE");
  InitLogWtr("XLT", true, 1, dir.Join("t.log"), false);
  constexpr int kThreads = 4, kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        // Short and padded records alternate, so lines of quite different lengths compete for the
        // file.
        if (i % 2 == 0) Lgi("even", "t", t, "i", i);
        else Lgd("odd", "t", t, "i", i, "pad", std::string(300, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  InitLogWtr("", false, 0, "", false);

  const std::string text = dir.ReadFile("t.log").value_or("");
  std::set<std::pair<std::string, std::string>> seen;
  std::size_t pos = 0;
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    auto rec = nlohmann::json::parse(text.substr(pos, nl - pos), nullptr, false);
    ASSERT_FALSE(rec.is_discarded()) << text.substr(pos, nl - pos);
    seen.emplace(rec["messageParameters"]["t"], rec["messageParameters"]["i"]);
  }
  // Holds only when the file is empty or ends with a newline, so a cut-off last record is noticed.
  EXPECT_EQ(pos, text.size());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace xl
