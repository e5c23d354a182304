// Concurrent requests on one server: payloads of the same name never share a
// file, and the statistics agree with what was stored.
#include "rc/rcserver.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rc/rc_testenv.h"

namespace rc {
namespace {

using testenv::ServerTest;

TEST_F(ServerTest, ParallelPayloadsOfOneName) {
  make();
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        Reply w;
        server->ServeHTTP(testenv::request("POST", "/log", {{"name", "same"}, {"type", "txt"}},
                                           "body " + std::to_string(t) + " " + std::to_string(i)),
                          w);
        Reply page;
        server->ServeHTTP(testenv::request("GET", "/ui list"), page);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> bodies;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dropDir())) {
    ++files;
    bodies.insert(dir.ReadFile("drop/" + e.path().filename().string()).value_or(""));
  }
  EXPECT_EQ(files, kThreads * kEach);
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kThreads * kEach));
  const Statistics s = server->stats().Snapshot();
  EXPECT_EQ(s.file.numCopies, static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(s.all.numCopies, s.file.numCopies);
  EXPECT_EQ(s.all.errorCount, 0u);
}

}  // namespace
}  // namespace rc
