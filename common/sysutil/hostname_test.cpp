#include "common/sysutil/hostname.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace sysutil {
namespace {

using namespace std::chrono_literals;

// A name service with canned answers that counts its calls.
struct FakeNames {
  bool systemFails = false;
  std::string system = "node1";
  std::map<std::string, std::vector<std::string>> hosts;
  std::map<std::string, std::vector<std::string>> addrs;
  int systemCalls = 0;

  HostResolver resolver() {
    return {
        [this]() -> core::Result<std::string> {
          ++systemCalls;
          if (systemFails) return core::Error::New("no name");
          return system;
        },
        [this](const std::string& n) -> core::Result<std::vector<std::string>> {
          auto it = hosts.find(n);
          if (it == hosts.end()) return core::Error::New("lookup " + n + ": no such host");
          return it->second;
        },
        [this](const std::string& a) -> core::Result<std::vector<std::string>> {
          auto it = addrs.find(a);
          if (it == addrs.end()) return core::Error::New("lookup " + a + ": no name");
          return it->second;
        }};
  }
};

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  HostnameCache::Clock fn() {
    return [this] { return now; };
  }
};

class HostnameTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("KIV_HOSTNAME"); }
  void TearDown() override { unsetenv("KIV_HOSTNAME"); }
  FakeNames names;
  FakeClock clock;
};

TEST_F(HostnameTest, LastIPv4WithReverseNameDecides) {
  names.hosts["node1"] = {"::1", "10.0.0.1", "10.0.0.2", "10.0.0.3"};
  names.addrs["10.0.0.1"] = {"first.example.com."};
  names.addrs["10.0.0.2"] = {"second.example.com.", "alias.example.com."};
  // 10.0.0.3 has no reverse name and so does not change the candidate.
  HostnameCache cache(names.resolver(), 60s, clock.fn());
  EXPECT_EQ(cache.Get(), "second.example.com");
}

TEST_F(HostnameTest, FallsBackToSystemNameAndLocalhost) {
  HostnameCache plain(names.resolver(), 60s, clock.fn());
  EXPECT_EQ(plain.Get(), "node1");  // forward lookup fails

  FakeNames broken;
  broken.systemFails = true;
  HostnameCache cache(broken.resolver(), 60s, clock.fn());
  EXPECT_EQ(cache.Get(), "localhost");
  EXPECT_EQ(cache.Get(), "localhost");
  EXPECT_EQ(broken.systemCalls, 2);  // a failure is not cached
}

TEST_F(HostnameTest, CachedForOneMinute) {
  HostnameCache cache(names.resolver(), 60s, clock.fn());
  EXPECT_EQ(cache.Get(), "node1");
  names.system = "node2";
  clock.now += 30s;
  EXPECT_EQ(cache.Get(), "node1");
  EXPECT_EQ(names.systemCalls, 1);
  clock.now += 31s;
  EXPECT_EQ(cache.Get(), "node2");
  EXPECT_EQ(names.systemCalls, 2);
}

TEST_F(HostnameTest, OverrideWinsAndIsNotCached) {
  HostnameCache cache(names.resolver(), 60s, clock.fn());
  EXPECT_EQ(cache.Get(), "node1");
  setenv("KIV_HOSTNAME", "given.host", 1);
  EXPECT_EQ(cache.Get(), "given.host");
  EXPECT_EQ(cache.Get(), "given.host");
  unsetenv("KIV_HOSTNAME");
  EXPECT_EQ(cache.Get(), "node1");
  EXPECT_EQ(names.systemCalls, 1);
  setenv("KIV_HOSTNAME", "", 1);  // empty counts as unset
  EXPECT_EQ(cache.Get(), "node1");
}

TEST(ShortNameTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"}, {"::1", "::1"},       {"fe80::1:2", "fe80::1:2"},
      {"node1.a.b", "node1"},   {"node1", "node1"},   {"", ""},
      {".a", ""},               {"10.1.2", "10"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace sysutil
