#include "xm/console/xmhttpinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/console/xmhttplimits.h"
#include "xm/console/xmhttpmemory.h"
#include "xm/console/xmhttpusage.h"
#include "xm/console/xmhttp_testenv.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ConsoleInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    registerOptions();
    b.fabricate();
    Txmanager& m = b.m;
    m.XmPgmVer = "1.3.104";
    m.ServType = "single";
    m.InitRole = "NUVA";
    m.CommonHostName = "agenthost";
    m.UserName = "ops";
    m.InitImportCount = 3;
    m.definitionLocation = "File:/etc/zol/tasks.json";
    m.NumCPU = 4;
    m.NextTaskNumber = 1234;
    m.completedTaskInstances = 56;
    m.allErrorCount = 7;
    std::uint64_t figure = 1000;
    for (std::uint64_t* f : {&m.Sys, &m.Alloc, &m.Mallocs, &m.Frees, &m.HeapSys, &m.HeapIdle, &m.HeapInuse,
                             &m.HeapReleased, &m.StackInuse, &m.StackSys, &m.MSpanInuse, &m.MSpanSys,
                             &m.MCacheInuse, &m.MCacheSys, &m.BuckHashSys})
      *f = figure++;
    u.spoolpath = "/var/spool/zol";
    u.port = 7081;

    f.hostName = "agenthost";
    f.ipAddress = "10.1.2.3";
    f.workingDir = "/home/ops";
    f.configFile = "/etc/zol/zol-ops-agent.conf";
    f.userName = "ops";
    // Up 1h2m3.5s at the bench's present.
    f.startTime = testenv::consoleNow().Add(-(std::chrono::hours(1) + std::chrono::minutes(2) +
                                              std::chrono::milliseconds(3500)));
    f.pid = 4242;
    f.envCount = 17;
    f.threads = 9;
    Rusage self;
    self.Utimes = 1500000000.9;  // cut, not rounded, to whole nanoseconds
    self.Stimes = 250000000;
    self.Maxrss = 20480;
    self.Minflt = 100;
    self.Majflt = 2;
    self.Inblock = 8;
    self.Oublock = 16;
    self.Nvcsw = 300;
    self.Nivcsw = 40;
    f.self = self;
    f.children = Rusage{};
    f.limits = {{9, {18446744073709551615ull, 18446744073709551615ull}}, {7, {1024, 524288}}, {0, {60, 120}}};
    f.log = {100, 200, 150, 10, 20, 5, 25, 3, 90, 12345};
  }
  void TearDown() override { registerOptions(); }

  template <typename Write>
  std::string page(Write write) {
    ConsoleRequest r = b.request("GET", "/ui info");
    ConsoleReply reply;
    std::string out;
    PageCtx c{b.s, r, reply, b.m, out};
    write(c);
    return out;
  }
  std::string info() { return page([&](PageCtx& c) { writeInfo(c, f); }); }

  testenv::ConsoleBench b;
  AgentFacts f;
};

TEST_F(ConsoleInfo, PagesGolden) {
  std::string all = "=== info\n" + info();
  all += "=== meminfo\n" + page([](PageCtx& c) { displayMemory(c); });
  all += "=== usage\n" + page([&](PageCtx& c) { writeUsage(c, f); });
  all += "=== limits\n" + page([&](PageCtx& c) { writeLimits(c, f); });
  ztest::ExpectGolden(all, "xm/console/testdata/info_pages.golden");
}

TEST_F(ConsoleInfo, ServiceTypeNamesTheHostRow) {
  const std::pair<std::string, std::string> cases[] = {
      {"cluster", "Service first host"}, {"single", "Service only host"}, {"local", "Service last modified host"}};
  for (const auto& [type, label] : cases) {
    b.m.ServType = type;
    EXPECT_THAT(info(), HasSubstr("<tr><td>" + label + "</td><td align=\"right\">agenthost</td></tr>")) << type;
  }
}

TEST_F(ConsoleInfo, TaskListLocationAndPaths) {
  struct Case {
    std::string location, cell;
  };
  const Case cases[] = {
      {"Consul:config/ops/ops-agent", "<td align=\"right\">Consul:config/ops/ops-agent</td>"},
      {"File:/etc/zol/tasks.json",
       "<td align=\"right\"><a href=\"/ui%20file%20/etc/zol/tasks.json\">File:/etc/zol/tasks.json</a></td>"},
      {"File:/etc/zol/a:b.json", "<a href=\"/ui%20file%20/etc/zol/a\">File:/etc/zol/a:b.json</a>"},
      {"File:/tmp/<x>&\".json", "<a href=\"/ui%20file%20/tmp/%3Cx%3E%26%22.json\">File:/tmp/&lt;x&gt;&amp;&#34;.json</a>"},
  };
  for (const Case& c : cases) {
    b.m.definitionLocation = c.location;
    EXPECT_THAT(info(), HasSubstr(c.cell)) << c.location;
  }
  u.spoolpath = "";
  b.m.exePath = "ftp://ops:s3cret@host/bin";
  f.workingDir = "";
  std::string page = info();
  EXPECT_THAT(page, HasSubstr("<tr><td>Spool path</td><td align=\"right\"></td></tr>"));
  EXPECT_THAT(page, HasSubstr("<tr><td>Working directory</td><td align=\"right\"></td></tr>"));
  EXPECT_THAT(page, Not(HasSubstr("s3cret")));
  EXPECT_THAT(page, HasSubstr(">ftp://ops:********@host/bin</a>"));
}

TEST_F(ConsoleInfo, FailedReadsLeaveOutTheirRows) {
  f.self.reset();
  std::string page = info();
  EXPECT_THAT(page, Not(HasSubstr("Server total CPU time used")));
  EXPECT_THAT(page, Not(HasSubstr("Server percent CPU busy")));
  EXPECT_THAT(page, HasSubstr("Total task error count"));
  std::string usage = this->page([&](PageCtx& c) { writeUsage(c, f); });
  EXPECT_THAT(usage, HasSubstr("<tr><td>Up time</td><td align=\"right\">1h2m3.5s</td>"));
  EXPECT_THAT(usage, Not(HasSubstr("User CPU time used")));
  f.limits.clear();
  EXPECT_THAT(this->page([&](PageCtx& c) { writeLimits(c, f); }), Not(HasSubstr("RLIMIT_")));
}

TEST_F(ConsoleInfo, NoProcessorCountGivesNoBusyShare) {
  b.m.NumCPU = 0;
  EXPECT_THAT(info(), HasSubstr("<tr><td>Server percent CPU busy</td><td align=\"right\">0.0000</td></tr>"));
}

TEST(ConsoleInfoLive, TheProcessFactsAreRead) {
  AgentFacts f = gatherAgentFacts();
  EXPECT_EQ(f.pid, ::getpid());
  EXPECT_FALSE(f.workingDir.empty());
  EXPECT_FALSE(f.userName.empty());
  EXPECT_GE(f.threads, 1);
  EXPECT_GT(f.envCount, 0);
  EXPECT_TRUE(f.self.has_value());
  EXPECT_TRUE(f.children.has_value());
  EXPECT_EQ(f.limits.size(), 7u);
}

}  // namespace
}  // namespace xm
