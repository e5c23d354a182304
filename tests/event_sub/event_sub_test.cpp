// zol-event-sub run as a user runs it: events published to the test broker
// (or given on standard input) printed in every output form, batch files,
// interrupts, exit codes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/event_sub/broker_testenv.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace e2e = eventtools::e2e;
namespace fs = std::filesystem;

const std::string kLog =
    R"({"version":2,"id":"7d3e0c1a-0001","type":"log","payloadType":"application/vnd.zol.event.log;version=1",)"
    R"("timeStamp":"2018-03-02T15:10:57.123456-05:00","user":"ops","headers":{"__tenant":"provider"},)"
    R"("payload":{"version":1,"timeStamp":"2018-03-02T15:10:57.123456-05:00","level":"warn",)"
    R"("source":"zol-ops-agent","message":"disk full"}})";
const std::string kAlert =
    R"({"version":2,"id":"7d3e0c1a-0002","type":"notification",)"
    R"("payloadType":"application/vnd.zol.event.notification;version=1","timeStamp":"2018-03-02T15:11:00.500000-05:00",)"
    R"("user":"ops","headers":{},"payload":{"version":1,"timeStamp":"2018-03-02T15:11:00.500000-05:00",)"
    R"("level":"alert","category":"e2e","type":"base","source":"subscriber","message":"db <down>"}})";

std::vector<std::string> subscriber(std::vector<std::string> args) {
  args.insert(args.begin(), ztest::BinPath("zol-event-sub"));
  return args;
}

std::vector<std::string> baseEnv(const std::string& uri) {
  return {"KIV_AMQP_URI=" + uri, "KIV_LOG_FORMAT=message", "KIV_HOSTNAME=testhost"};
}

// The time a publisher stamps on each event changes with every run.
std::string withoutPublishStamps(const std::string& text) {
  static const std::regex stamp(R"re(("(header_)?zol-published-timestamp": ?")[^"]*")re");
  return std::regex_replace(text, stamp, "$1<published>\"");
}

TEST(EventSub, PublishedEventsInEveryOutputForm) {
  ZOL_REQUIRE_BROKER(uri);
  ztest::EnvGuard env;
  env.Set("KIV_AMQP_URI", uri);
  const std::vector<std::vector<std::string>> forms = {
      {"-format", "raw"},      {"-format", "json"},           {"-format", "pretty"},
      {"-format", "flatjson"}, {"-format", "json", "-array"}, {"-format", "json", "-arrays"},
  };
  // Every form gets its own exchange and queue, the events waiting there;
  // the subscribers run side by side and end at their time-out, long
  // enough for a slow machine to connect and take the events.
  std::vector<std::unique_ptr<e2e::WaitingQueue>> queues;
  std::vector<ztest::Child> children;
  for (const auto& form : forms) {
    queues.push_back(std::make_unique<e2e::WaitingQueue>(uri, e2e::tb::Unique("zol.test.sub"), "#"));
    e2e::Publish(queues.back()->exchange(), {kLog, kAlert});
    std::vector<std::string> args = {"-exchange", queues.back()->exchange(), "-queue", queues.back()->name(),
                                     "-timeout", "10s"};
    args.insert(args.end(), form.begin(), form.end());
    auto c = ztest::Child::Start(subscriber(args), {.env = baseEnv(uri)});
    ASSERT_TRUE(c) << c.error().text();
    children.push_back(std::move(*c));
  }
  std::string all;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    ztest::ChildResult r = children[i].Wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    all += "== " + ::testing::PrintToString(forms[i]) + "\n" + withoutPublishStamps(r.out);
  }
  ztest::ExpectGolden(all, "tests/event_sub/testdata/broker_forms.golden");
}

TEST(EventSub, AnInterruptWhileWaitingEndsTheRunWithItsFooter) {
  ZOL_REQUIRE_BROKER(uri);
  e2e::WaitingQueue q(uri, e2e::tb::Unique("zol.test.sub"), "#");
  auto c = ztest::Child::Start(subscriber({"-exchange", q.exchange(), "-queue", q.name(), "-array"}),
                               {.env = baseEnv(uri)});
  ASSERT_TRUE(c) << c.error().text();
  // The array's header comes once the interrupt is watched for.
  ASSERT_EQ(c->ReadLine(60s), "[");
  c->Signal(SIGINT);
  ztest::ChildResult r = c->Wait(60s);
  EXPECT_FALSE(r.timed_out) << "the interrupt did not end the run";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ("[\n" + r.out, "[\n\n\n]\n");
}

TEST(EventSub, CommandLineAndSetUpFailures) {
  struct Row {
    std::vector<std::string> args;
    int exit;
    std::string out;  // the start of standard output
    std::string err;  // the start of standard error
  };
  const Row rows[] = {
      {{}, 0, "", "Usage: zol-event-sub -exchange <exchange> [options]\n  -array\n"},
      {{"-version"}, 0, "Copyright", ""},
      {{"-source", "stdin", "left"}, 0, "Unknown argument(s): [left]\n", "Usage: "},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage: "},
      {{"-help"}, 2, "", "Usage: "},
      {{"-array", "-arrays"}, 1, "Cannot specify both -array and -arrays\n", ""},
      {{"-format", "json"}, 1, "The -exchange parameter is required for AMQP\n", ""},
      // Nothing listens on port 1: the broker is unreachable.
      {{"-exchange", "zol.test.none"}, 1, "dial: ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    ztest::ChildResult r =
        ztest::RunChild(subscriber(row.args), {.env = baseEnv("amqp://guest:secret@127.0.0.1:1/")});
    EXPECT_EQ(r.exit_code, row.exit) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, row.out.size()), row.out) << r.out;
    EXPECT_EQ(r.err.substr(0, row.err.size()), row.err) << r.err;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << "the broker password was shown";
  }
}

// The end of a run as a supervisor sees it: a broker connection that goes
// away is a failure, the end of standard input is not, even when the input
// broke off part-way.
TEST(EventSub, ALostBrokerConnectionExitsNonZeroWhereTheEndOfInputDoesNot) {
  for (const auto& [input, out] : {std::pair<std::string, std::string>{kLog + "\n", kLog + "\n\n"},
                                   {kLog + "\n{\"cut", kLog + "\n\n"}}) {
    ztest::ChildResult r = ztest::RunChild(subscriber({"-source", "stdin", "-format", "json"}),
                                           {.env = baseEnv(""), .stdin_text = input});
    EXPECT_EQ(r.exit_code, 0) << input << "\n" << r.err;
    EXPECT_EQ(r.out, out);
  }

  ZOL_REQUIRE_BROKER(uri);
  e2e::WaitingQueue q(uri, e2e::tb::Unique("zol.test.sub"), "#");
  {
    ztest::EnvGuard env;
    env.Set("KIV_AMQP_URI", uri);
    e2e::Publish(q.exchange(), {kLog});
  }
  // The subscriber reaches the broker through a relay that closes its
  // connection as the broker does when an operator or a failed node does.
  e2e::tb::RelayedBroker relayed(uri);
  auto c = ztest::Child::Start(subscriber({"-exchange", q.exchange(), "-queue", q.name(), "-format", "json"}),
                               {.env = baseEnv(relayed.uri())});
  ASSERT_TRUE(c) << c.error().text();
  // The event that waited is printed once the subscriber consumes.
  auto first = c->ReadLine(60s);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("\"id\":\"7d3e0c1a-0001\""), std::string::npos) << *first;
  ASSERT_EQ(relayed.CloseAll(), 1);
  ztest::ChildResult r = c->Wait(60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("The broker ended the delivery stream"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "\n") << "the run ends with its footer";
}

// --- batch files

// Final batch files of a directory (name -> content); fails on a temporary
// file left behind.
std::map<std::string, std::string> batches(const ztest::TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.ends_with(".json")) << "left behind: " << name;
    out[name] = dir.ReadFile(name).value_or("");
  }
  return out;
}

std::vector<std::string> contents(const std::map<std::string, std::string>& files) {
  std::vector<std::string> v;
  for (const auto& [name, text] : files) v.push_back(text);
  return v;
}

std::string numbered(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

TEST(EventSubBatches, RotateByCountAndKeepBatchesClosedInOneSecond) {
  struct Row {
    std::string size;
    int events;
    std::vector<std::string> want;  // in closing order
  };
  const Row rows[] = {
      {"3", 7, {"[\n{\"n\":1},\n\n{\"n\":2},\n\n{\"n\":3}\n]\n", "[\n{\"n\":4},\n\n{\"n\":5},\n\n{\"n\":6}\n]\n",
                "[\n{\"n\":7}\n]\n"}},
      // Five batches closed within a second or two: none replaces another.
      {"1", 4, {"[\n{\"n\":1}\n]\n", "[\n{\"n\":2}\n]\n", "[\n{\"n\":3}\n]\n", "[\n{\"n\":4}\n]\n", "[\n\n]\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    ztest::TempDir dir;
    std::string input;
    for (int i = 1; i <= row.events; ++i) input += numbered(i) + "\n";
    ztest::ChildResult r = ztest::RunChild(
        subscriber({"-source", "stdin", "-raw", "-format", "json", "-array", "-batchname", "events", "-batchsize",
                    row.size, "-batchdir", dir.path()}),
        {.env = baseEnv(""), .stdin_text = input});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto files = batches(dir);
    EXPECT_EQ(contents(files), row.want);
    for (const auto& [name, text] : files) {
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(events_\d{14}\.json)"))) << name;
      struct stat st {};
      ASSERT_EQ(::stat(dir.Join(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777 & ~0660, 0u) << name;
    }
  }
}

TEST(EventSubBatches, RotateByTimeAndCloseTheOpenBatchAtAnInterrupt) {
  ztest::TempDir dir;
  // Standard input stays open: a FIFO the test holds.
  const std::string fifo = dir.Join("input");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int in = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(in, 0);
  ztest::TempDir out;
  auto c = ztest::Child::Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + fifo, ztest::BinPath("zol-event-sub"),
                                "-source", "stdin", "-raw", "-format", "json", "-array", "-batchname", "t",
                                "-batchtime", "5s", "-batchdir", out.path()},
                               {.env = baseEnv("")});
  ASSERT_TRUE(c) << c.error().text();
  const std::string first = numbered(1) + "\n";
  ASSERT_EQ(::write(in, first.data(), first.size()), static_cast<ssize_t>(first.size()));

  // Two periods pass: the first batch holds the event, the second none.
  auto finals = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(out.path())) n += e.path().extension() == ".json";
    return n;
  };
  ASSERT_TRUE(ztest::WaitFor("two closed batches", [&] { return finals() >= 2; }));
  const std::string second = numbered(2) + "\n";
  ASSERT_EQ(::write(in, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ASSERT_TRUE(ztest::WaitFor("the second event in a batch file", [&] {
    for (const auto& e : fs::directory_iterator(out.path())) {
      if (out.ReadFile(e.path().filename().string()).value_or("").find(numbered(2)) != std::string::npos) return true;
    }
    return false;
  }));
  c->Signal(SIGINT);
  ztest::ChildResult r = c->Wait(60s);
  ::close(in);
  EXPECT_FALSE(r.timed_out) << "the interrupt did not end the run";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(contents(batches(out)),
            (std::vector<std::string>{"[\n{\"n\":1}\n]\n", "[\n\n]\n", "[\n{\"n\":2}\n]\n"}));
}

TEST(EventSubBatches, AFullDiskIsReportedAndLeavesWholeBatches) {
  ztest::TempDir dir;
  // A file-size limit of 512 bytes stands in for a full disk.
  const std::string big = "{\"text\":\"" + std::string(300, 'x') + "\"}";
  auto c = ztest::Child::Start({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"",
                                ztest::BinPath("zol-event-sub"), "-source", "stdin", "-raw", "-format", "json",
                                "-array", "-batchname", "full", "-batchsize", "100", "-batchdir", dir.path()},
                               {.env = baseEnv(""), .stdin_text = big + "\n" + big + "\n" + big + "\n"});
  ASSERT_TRUE(c) << c.error().text();
  ztest::ChildResult r = c->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Batch file error: write "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": file too large"), std::string::npos) << r.err;
  EXPECT_EQ(contents(batches(dir)), std::vector<std::string>{"[\n" + big + "\n]\n"});
}

}  // namespace
