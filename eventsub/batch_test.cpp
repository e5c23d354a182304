#include "eventsub/batch.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eventsub/eventsub_testenv.h"
#include "testing/test_support.h"

namespace eventsub {
namespace {

namespace fs = std::filesystem;

formatConfig jsonForm(bool array) {
  auto f = getFormatConfig("json", array, false);
  EXPECT_TRUE(f);
  return *f;
}

std::string event(int i) { return "{\"n\":" + std::to_string(i) + "}"; }

// The batch files of a directory: name -> content, in name order.
std::map<std::string, std::string> files(const ztest::TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    out[e.path().filename().string()] = dir.ReadFile(e.path().filename().string()).value_or("?");
  }
  return out;
}

std::vector<std::string> finals(const std::map<std::string, std::string>& f) {
  std::vector<std::string> contents;
  for (const auto& [name, text] : f) {
    if (name.ends_with(".json")) contents.push_back(text);
  }
  return contents;
}

TEST(BatchHandler, NamesCarryTheLocalTimeStamp) {
  batchHandler h({"/d", "metrics", 0, std::chrono::seconds(5)}, jsonForm(false));
  const core::Time t = core::Time::FromDate(2026, 12, 14, 17, 0, 5, 0, core::Zone::Local());
  EXPECT_EQ(h.tempName(t), "tmp_metrics_20261214170005.tmp");
  EXPECT_EQ(h.finalName(t.Add(std::chrono::minutes(5))), "metrics_20261214170505.json");
}

TEST(BatchHandler, RotatesByCountAndKeepsBatchesClosedInTheSameSecond) {
  struct Row {
    bool array;
    int events;
    std::vector<std::string> want;  // final files in the order they were closed
  };
  const Row rows[] = {
      {false, 7, {"{\"n\":1}\n{\"n\":2}\n{\"n\":3}", "{\"n\":4}\n{\"n\":5}\n{\"n\":6}", "{\"n\":7}"}},
      {true, 6, {"[\n{\"n\":1},\n\n{\"n\":2},\n\n{\"n\":3}\n]\n", "[\n{\"n\":4},\n\n{\"n\":5},\n\n{\"n\":6}\n]\n",
                 "[\n\n]\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.array);
    ztest::TempDir dir;
    batchHandler h({dir.path(), "events", 3, core::Duration::zero()}, jsonForm(row.array));
    ASSERT_TRUE(h.Start());
    for (int i = 1; i <= row.events; ++i) ASSERT_TRUE(h.Event(event(i)));
    ASSERT_TRUE(h.Shutdown());
    auto got = files(dir);
    // All closed within a second or two: each later one took the next free
    // second, so name order is closing order and none replaced another.
    EXPECT_EQ(finals(got), row.want);
    EXPECT_EQ(got.size(), row.want.size()) << "a temporary file was left";
    for (const auto& [name, text] : got) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.Join(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0111, 0u) << name;
    }
  }
}

TEST(BatchHandler, AFinalNameThatIsTakenIsNeverReplaced) {
  ztest::TempDir dir;
  batchHandler h({dir.path(), "b", 0, core::Duration::zero()}, jsonForm(false));
  // Someone else's files hold the names of this second and the next.
  const core::Time now = core::Time::Now();
  dir.WriteFile(h.finalName(now), "theirs");
  dir.WriteFile(h.finalName(now.Add(std::chrono::seconds(1))), "theirs too");
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Event(event(1)));
  ASSERT_TRUE(h.Shutdown());
  auto got = files(dir);
  EXPECT_EQ(got[h.finalName(now)], "theirs");
  EXPECT_EQ(got[h.finalName(now.Add(std::chrono::seconds(1)))], "theirs too");
  const auto mine = finals(got);
  EXPECT_EQ(std::count(mine.begin(), mine.end(), "{\"n\":1}"), 1);
}

TEST(BatchHandler, ADirectoryThatDisappearsIsReportedAndRecovered) {
  testenv::CapturedLog log(logging::Level::error);
  ztest::TempDir root;
  const std::string dir = root.Join("batches");
  fs::create_directory(dir);
  batchHandler h({dir, "b", 2, core::Duration::zero()}, jsonForm(true));
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Event(event(1)));
  fs::remove_all(dir);
  // The event that fills the batch is written, but the batch cannot be
  // renamed; the run goes on.
  EXPECT_TRUE(h.Event(event(2)));
  EXPECT_EQ(log.count("renameFileError"), 1) << log.text();
  // Without a file every event tries to open one; meanwhile it is dropped.
  EXPECT_FALSE(h.Event(event(3)));
  EXPECT_EQ(log.count("fileError"), 1) << log.text();
  fs::create_directory(dir);
  ASSERT_TRUE(h.Event(event(4)));
  ASSERT_TRUE(h.Shutdown());
  std::vector<std::string> got;
  for (const auto& e : fs::directory_iterator(dir)) got.push_back(e.path().string());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ends_with(".json"));
}

TEST(BatchHandler, AFullDiskLeavesNoHalfWrittenEvent) {
  testenv::CapturedLog log(logging::Level::error);
  ztest::TempDir dir;
  batchHandler h({dir.path(), "b", 0, core::Duration::zero()}, jsonForm(true));
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Event(event(1)));

  // A file-size limit stands in for a full disk: writes past it fail.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 40;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big = "{\"text\":\"" + std::string(100, 'x') + "\"}";
  auto r = h.Event(big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("file too large"), std::string::npos) << r.error().text();
  EXPECT_EQ(log.count("fileError"), 1) << log.text();
  ASSERT_TRUE(h.Event(event(2)));
  ASSERT_TRUE(h.Shutdown());
  EXPECT_EQ(finals(files(dir)), std::vector<std::string>{"[\n{\"n\":1},\n\n{\"n\":2}\n]\n"});
}

}  // namespace
}  // namespace eventsub
