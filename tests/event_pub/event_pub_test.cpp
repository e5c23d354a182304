// zol-event-pub run as the agent runs it: options, payloads on standard
// input, events to standard output, an HTTP end point and the test broker;
// exit codes, standard output and standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/event/parse/parse.h"
#include "testing/broker_testenv.h"
#include "eventpub/eventpub_testenv.h"
#include "testing/logon_test_server.h"
#include "testing/test_support.h"

namespace {

namespace tb = ztest::broker;
namespace te = eventpub::testenv;

const std::string kStampPattern = "2018-03-02T15:10:57.123456-05:00";

// The command with nothing from outside but `env`: no Consul, no broker, no
// token, log records in the default "file" form (message ids with their
// parameters in brackets).
ztest::ChildOptions options(std::vector<std::string> env = {}, std::string in = {}) {
  env.insert(env.begin(), {"KIV_LOG_FORMAT=file", "CONSUL_HTTP_ADDR=127.0.0.1:1", "KIV_HOSTNAME=testhost"});
  return {.env = env,
          .unset_env = {"KIV_AMQP_URI", "KIV_OAUTH_CLIENT_SECRET", "KIV_OAUTH_URI", "ZOL_SERVICES_ENDPOINT",
                        "KIV_AMQP_EXCHANGE_DECLARE_PASSIVE", "KIV_AMQP_EXTENDED_HEADERS", "KIV_SSL_VERIFY",
                        "KIV_CACERT", "KIV_LOG_LEVEL", "KIV_CFGFILE", "LC_ALL"},
          .stdin_text = std::move(in),
          .timeout = std::chrono::seconds(120)};  // a deadline for a busy machine, not a speed
}

ztest::ChildResult pub(const std::vector<std::string>& args, const std::string& in = "",
                       std::vector<std::string> env = {}) {
  std::vector<std::string> argv{ztest::BinPath("zol-event-pub")};
  argv.insert(argv.end(), args.begin(), args.end());
  return ztest::RunChild(argv, options(std::move(env), in));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The fields every envelope made from a payload carries.
void expectNewEnvelope(const event::ZOLEvent& e, const std::string& type, const std::string& mediaType) {
  EXPECT_EQ(e.Version, 2);
  EXPECT_EQ(e.ID.size(), 36u) << e.ID;
  EXPECT_EQ(e.Type, type);
  EXPECT_EQ(e.PayloadType, mediaType);
  EXPECT_TRUE(event::IsEventTimeStamp(e.TimeStamp)) << e.TimeStamp;
  EXPECT_FALSE(e.User.empty());
  EXPECT_EQ(e.Headers.at("__tenant"), "provider");
  EXPECT_EQ(e.Headers.at("zol-event-source"), "ops");
  EXPECT_EQ(e.Headers.at("zol-content-type"), "application/vnd.zol.event");
  EXPECT_TRUE(event::IsEventTimeStamp(e.Headers.at("zol-published-timestamp")));
}

class EventPub : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(ztest::BinPath("zol-event-pub"))) << ztest::BinPath("zol-event-pub");
  }
};

TEST_F(EventPub, ExitCodes) {
  const std::string m = te::Metric();
  const std::string noBroker = "KIV_AMQP_URI=amqp://guest:guest@127.0.0.1:1/";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string in;
    std::vector<std::string> env;
    int code;
    std::string out;  // the start of standard output
    std::string err;  // a part of standard error
  } cases[] = {
      {"empty input", {"-type", "metric"}, "", {}, 0, "", ""},
      {"white space only", {"-type", "metric"}, " \n\n\t", {}, 0, "", ""},
      {"every value parses, nowhere to send", {"-type", "metric"}, m + "\n" + m, {}, 0, "", ""},
      {"stray letter", {"-type", "metric"}, m + " x " + m, {}, 1, "", ""},
      {"last value cut off", {"-type", "metric"}, m + m.substr(0, 30), {}, 1, "", ""},
      {"wrong payload type", {"-type", "log"}, m, {}, 1, "", ""},
      {"type without media type", {"-type", "job"}, m, {}, 1, "", ""},
      {"closer ends the input", {"-type", "metric"}, m + "] not read", {}, 0, "", ""},
      {"oversized value", {"-type", "metric"}, "\"" + std::string(17 * 1024 * 1024, 'a') + "\"", {}, 1, "", ""},
      {"no type", {}, m, {}, 1, "Missing -type <payloadType>\n", ""},
      {"unknown exchange", {"-exchange", "someexchange"}, m, {}, 1,
       "someexchange is an unrecognized exchange. Specify -type to publish events.\n", ""},
      {"stray argument", {"-exchange", "zol.metric", "now"}, m, {}, 1, "Unknown argument(s): [now]\n", "Usage of "},
      {"unknown option", {"-bogus"}, m, {}, 2, "", "flag provided but not defined: -bogus"},
      {"help", {"-help"}, m, {}, 2, "", "Usage of "},
      {"version", {"-version"}, m, {}, 0, "Copyright", ""},
      {"no broker anywhere", {"-exchange", "zol.metric"}, m, {}, 1, "RabbitMQ server not found: Get ", ""},
      {"broker unreachable", {"-exchange", "zol.test.unreachable", "-type", "metric"}, m, {noBroker}, 1, "dial: ", ""},
      {"incompatible type, then the broker", {"-exchange", "zol.notification", "-type", "notification.threshold"},
       te::Threshold(), {noBroker}, 1,
       "notification.threshold events are incompatible with the zol.notification exchange. notification events are "
       "required.\ndial: ",
       ""},
      {"bad URL", {"-http", "ftp://h/x", "-type", "metric"}, m, {}, 1, "unsupported protocol scheme \"ftp\"\n", ""},
      {"end point unreachable", {"-http", "http://127.0.0.1:1/events", "-type", "metric"}, m, {}, 1, "", ""},
      {"summary with -debug", {"-type", "metric", "-debug"}, m + m, {}, 0, "",
       "- zol-event-pub complete [errors:0 successes:2]"},
  };
  for (const auto& c : cases) {
    auto r = pub(c.args, c.in, c.env);
    EXPECT_EQ(r.exit_code, c.code) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out)) << c.name << ": " << r.out;
    EXPECT_TRUE(has(r.err, c.err)) << c.name << ": " << r.err;
  }
}

TEST_F(EventPub, FailuresAreReportedWithTheirCounts) {
  const std::string m = te::Metric();
  // Three errors at once: one status report, right after the first.
  auto r = pub({"-type", "metric"}, m + "{\"version\":1}\n[1]\n{\"version\":1}\n" + m);
  EXPECT_EQ(r.exit_code, 1);
  auto err = lines(r.err);
  ASSERT_EQ(err.size(), 3u) << r.err;
  EXPECT_TRUE(has(err[0], " WARN  [")) << err[0];
  EXPECT_TRUE(has(err[0], "- statusUpdate [parseErrors:1 publishErrors:0 readErrors:0 successes:1 totalErrors:1]"))
      << err[0];
  EXPECT_TRUE(has(err[1], "- lastError [p1:parseFailed: [metric] invalid timestamp:  (wanted YYYY-MM-DDThh:mm:ss.ffffff+hh:mm)]")) << err[1];
  // The final report counts them all; the last value was published.
  EXPECT_TRUE(has(err[2], " WARN  [")) << err[2];
  EXPECT_TRUE(has(err[2], "- statusUpdate [parseErrors:3 publishErrors:0 readErrors:0 successes:2 totalErrors:3]"))
      << err[2];

  // With -debug every failed value has its record.
  auto d = pub({"-type", "metric", "-debug"}, m + " x ");
  EXPECT_EQ(d.exit_code, 1);
  EXPECT_TRUE(has(d.err, "- readError [p1:json: invalid character 'x' looking for beginning of value at offset 0]")) << d.err;
  EXPECT_TRUE(has(d.err, "- zol-event-pub complete [errors:1 successes:1]")) << d.err;
}

TEST_F(EventPub, RunWithFailuresEndsWithAWarningThatCountsThemAll) {
  const std::string m = te::Metric();
  const std::string bad = "{\"version\":1}\n";
  // 52 of 60 values fail: reports along the way are rate-limited, the last
  // one counts every failure.
  std::string mixed;
  for (int i = 0; i < 60; ++i) mixed += i % 7 == 0 && i < 56 ? m + "\n" : bad;  // 8 good, the last bad
  const std::string badText = "- lastError [p1:parseFailed: [metric] invalid timestamp:  (wanted YYYY-MM-DDThh:mm:ss.ffffff+hh:mm)]";
  struct Case {
    std::string name;
    std::string in;
    int code;
    std::vector<std::string> last;  // the last lines of standard error, in order
  } cases[] = {
      {"one bad payload alone", bad, 1,
       {"- statusUpdate [parseErrors:1 publishErrors:0 readErrors:0 successes:0 totalErrors:1]", badText}},
      {"a bad payload among good ones", m + bad + m, 1,
       {"- statusUpdate [parseErrors:1 publishErrors:0 readErrors:0 successes:2 totalErrors:1]"}},
      {"a value cut off at the end", m + m.substr(0, 20), 1,
       {"- statusUpdate [parseErrors:0 publishErrors:0 readErrors:1 successes:1 totalErrors:1]", "- lastError [p1:"}},
      {"52 of 60 fail", mixed, 1,
       {"- statusUpdate [parseErrors:52 publishErrors:0 readErrors:0 successes:8 totalErrors:52]", badText}},
      {"nothing fails", m + m, 0, {}},
  };
  for (const auto& c : cases) {
    auto r = pub({"-type", "metric"}, c.in);
    EXPECT_EQ(r.exit_code, c.code) << c.name << "\n" << r.err;
    auto err = lines(r.err);
    if (c.last.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
      continue;
    }
    ASSERT_GE(err.size(), c.last.size()) << c.name << "\n" << r.err;
    for (std::size_t i = 0; i < c.last.size(); ++i) {
      const std::string& line = err[err.size() - c.last.size() + i];
      EXPECT_TRUE(has(line, " WARN  [")) << c.name << ": " << line;
      EXPECT_TRUE(has(line, c.last[i])) << c.name << ": " << line;
    }
    if (c.last.size() == 1) {
      EXPECT_FALSE(has(err.back(), "lastError")) << c.name;
    }
  }
}

TEST_F(EventPub, StandardOutputGetsOneEnvelopePerLine) {
  // Members in any order and integers as written: the payload comes out
  // the same either way.
  const std::string shuffled =
      R"({"measurements":[{"metrics":[{"value":1,"detailLevel":1,"type":"gauge","unit":"B","name":"free"}],)"
      R"("resourceId":"/var","resourceType":"fs"}],"timeStamp":")" + kStampPattern +
      R"(","collectorVersion":"1.2.3","collectorName":"disk usage","version":1})";
  auto r = pub({"-type", "metric", "-verbose"}, te::Metric() + "\n\n" + shuffled);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  std::set<std::string> ids;
  for (const auto& line : out) {
    auto e = event::parse::Event(line);
    ASSERT_TRUE(e) << line;
    expectNewEnvelope(*e, "metric", "application/vnd.zol.event.metric;version=1");
    ids.insert(e->ID);
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(has(out[1], R"("payload":{"version":1,"collectorName":"disk usage","collectorVersion":"1.2.3",)"))
      << out[1];
  EXPECT_TRUE(has(out[1], R"("name":"free","unit":"B","type":"gauge","detailLevel":1,"value":1})")) << out[1];

  // -events: the envelope as it came, plus the publish time stamp.
  auto ev = pub({"-events", "-type", "metric", "-verbose"}, te::MetricEvent("id-42"));
  ASSERT_EQ(ev.exit_code, 0) << ev.err;
  auto e = event::parse::Event(lines(ev.out).at(0));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ID, "id-42");
  EXPECT_EQ(e->TimeStamp, kStampPattern);
  EXPECT_EQ(e->User, "ops");
  EXPECT_TRUE(e->Headers.count("zol-published-timestamp"));

  // -verbose=false writes nothing.
  auto quiet = pub({"-type", "metric", "-verbose=false"}, te::Metric());
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
}

// Integers at and beyond 2^53, negative and at the 64-bit limits, and a
// few doubles, as they must come out again.
const std::string kNumbers =
    "[9007199254740992,9007199254740993,12345678901234567,-9007199254740993,9223372036854775807,"
    "-9223372036854775808,18446744073709551615,0.1,1e+21]";
// A metric whose value is that list.
const std::string kNumbersMetric =
    R"({"version":1,"collectorName":"big","collectorVersion":"1.2.3","timeStamp":")" + kStampPattern +
    R"(","measurements":[{"resourceType":"fs","resourceId":"/var","metrics":[{"name":"n","unit":"B",)"
    R"("type":"gauge","detailLevel":1,"value":)" + kNumbers + "}]}]}";

TEST_F(EventPub, NumbersKeepTheirDigits) {
  auto r = pub({"-type", "metric", "-verbose"}, kNumbersMetric);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, R"("value":)" + kNumbers + "}")) << r.out;
}

class EventPubBroker : public EventPub {
 protected:
  void SetUp() override {
    EventPub::SetUp();
    uri = tb::URI();
    if (uri.empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "ZOL_TEST_AMQP_URI is not set under CI";
      GTEST_SKIP() << "no test broker (run through scripts/test)";
    }
  }
  std::string uri;
};

TEST_F(EventPubBroker, PayloadsArriveAsEnvelopesUnderTheirRoutingKeys) {
  const std::string exchange = tb::Unique("zol.test.evpub");
  tb::HoldQueue q(uri, exchange, "#");
  ASSERT_TRUE(q.ok());
  auto r = pub({"-exchange", exchange, "-type", "metric"}, te::Metric("disk usage") + "\n" + te::Metric("cpu"),
               {"KIV_AMQP_URI=" + uri});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const std::string key : {"metric.disk-usage", "metric.cpu"}) {
    auto m = q.Get();
    ASSERT_TRUE(m) << key;
    EXPECT_EQ(m->exchange, exchange);
    EXPECT_EQ(m->routingKey, key);
    EXPECT_EQ(m->contentType, "application/vnd.zol.event+json");
    EXPECT_EQ(m->appID, "ops");
    auto e = event::parse::Event(m->body);
    ASSERT_TRUE(e) << m->body;
    expectNewEnvelope(*e, "metric", "application/vnd.zol.event.metric;version=1");
    EXPECT_FALSE(e->Headers.count("routing-key"));
  }
  EXPECT_FALSE(q.Get(std::chrono::milliseconds(200)));

  // Log payloads on another exchange, the routing key also as a header.
  const std::string logs = tb::Unique("zol.test.evpub");
  tb::HoldQueue lq(uri, logs, "log.#");
  auto l = pub({"-exchange", logs, "-type", "log"}, te::Log(), {"KIV_AMQP_URI=" + uri, "KIV_AMQP_EXTENDED_HEADERS=true"});
  ASSERT_EQ(l.exit_code, 0) << l.out << l.err;
  auto m = lq.Get();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->routingKey, "log.zol-ops-agent.warn");
  auto e = event::parse::Event(m->body);
  ASSERT_TRUE(e);
  expectNewEnvelope(*e, "log", "application/vnd.zol.event.log;version=1");
  EXPECT_EQ(e->Headers.at("routing-key"), "log.zol-ops-agent.warn");

  // An exchange that is only checked for and does not exist.
  auto missing = pub({"-exchange", tb::Unique("zol.test.missing"), "-type", "metric"}, te::Metric(),
                     {"KIV_AMQP_URI=" + uri, "KIV_AMQP_EXCHANGE_DECLARE_PASSIVE=1"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(has(missing.out, "NOT_FOUND")) << missing.out;
}

TEST_F(EventPubBroker, NumbersKeepTheirDigits) {
  const std::string exchange = tb::Unique("zol.test.evpub");
  tb::HoldQueue q(uri, exchange, "#");
  ASSERT_TRUE(q.ok());
  auto r = pub({"-exchange", exchange, "-type", "metric"}, kNumbersMetric, {"KIV_AMQP_URI=" + uri});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto m = q.Get();
  ASSERT_TRUE(m);
  EXPECT_TRUE(has(m->body, R"("value":)" + kNumbers + "}")) << m->body;
}

// Payloads written to the command one at a time through a named pipe.
class Feed {
 public:
  Feed(const ztest::TempDir& dir, const std::vector<std::string>& args, std::vector<std::string> env) {
    const std::string fifo = dir.Join("in.fifo");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + fifo, ztest::BinPath("zol-event-pub")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto c = ztest::Child::Start(argv, options(std::move(env)));
    EXPECT_TRUE(c) << c.error().text();
    if (c) child_.emplace(std::move(*c));
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // once the command reads it
    EXPECT_GE(fd_, 0);
  }
  ~Feed() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Write(const std::string& text) {
    ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  ztest::ChildResult End() {
    ::close(fd_);
    fd_ = -1;
    return child_->Wait(std::chrono::seconds(20));
  }

 private:
  std::optional<ztest::Child> child_;
  int fd_ = -1;
};

// True once the process waits in a read of its standard input, or when
// that cannot be seen: the command reads its input only after it has taken
// the outcomes of what it sent.
bool waitsForInput(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string call, fd;
  if (!(in >> call >> fd)) return true;
  return call == std::to_string(SYS_read) && fd == "0x0";
}

TEST_F(EventPubBroker, BrokerClosingTheConnectionPartWayIsReportedNeverSuccess) {
  const std::string exchange = tb::Unique("zol.test.evpub");
  tb::HoldQueue q(uri, exchange, "#");
  ASSERT_TRUE(q.ok());
  tb::RelayedBroker relayed(uri);
  ztest::TempDir dir;
  Feed feed(dir, {"-exchange", exchange, "-type", "metric"}, {"KIV_AMQP_URI=" + relayed.uri()});
  feed.Write(te::Metric("one") + "\n");
  auto one = q.Get();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->routingKey, "metric.one");

  // Closed once "one" is confirmed (an unconfirmed payload would be sent
  // again): the publisher opens a new connection and goes on.
  ASSERT_TRUE(ztest::WaitFor("the confirm of \"one\"", [&] { return relayed.Confirms() >= 1; }));
  ASSERT_TRUE(ztest::WaitFor("the command to take it", [&] { return waitsForInput(feed.pid()); }));
  ASSERT_EQ(relayed.CloseAll(), 1);
  feed.Write(te::Metric("two") + "\n");
  auto two = q.Get();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->routingKey, "metric.two");
  const auto reconnected = std::chrono::steady_clock::now();

  // Closed again once "two" is confirmed and its outcome counted (a close
  // that overtook the confirm would fail "two"): the publisher reconnects
  // at most once in 15 seconds, so these payloads fail and are counted.
  ASSERT_TRUE(ztest::WaitFor("the confirm of \"two\"", [&] { return relayed.Confirms() >= 2; }));
  ASSERT_TRUE(ztest::WaitFor("the command to take it", [&] { return waitsForInput(feed.pid()); }));
  const auto confirmed = std::chrono::steady_clock::now();
  ASSERT_EQ(relayed.CloseAll(), 1);
  // The publisher looks at a connection it has not used for a second before
  // it sends on it: idle past that, "three" finds the closure at once and
  // the count of it is reported before "four" is read.
  (void)ztest::WaitFor("the publisher's idle check to be due",
                       [&] { return std::chrono::steady_clock::now() - confirmed > std::chrono::milliseconds(1500); });
  feed.Write(te::Metric("three") + "\n" + te::Metric("four") + "\n");
  if (std::chrono::steady_clock::now() - reconnected > std::chrono::seconds(12)) {
    // The machine was so slow that the publisher may open a new
    // connection; whatever happens, exit 0 only when all arrived.
    auto r = feed.End();
    int arrived = 0;
    while (q.Get(std::chrono::milliseconds(500))) ++arrived;
    EXPECT_EQ(r.exit_code == 0, arrived == 2) << r.err;
    GTEST_SKIP() << "the machine was too slow to show the failure path";
  }
  auto r = feed.End();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(has(r.err, "- statusUpdate [parseErrors:0 publishErrors:1 readErrors:0 successes:2 totalErrors:1]")) << r.err;
  EXPECT_TRUE(has(r.err, "- lastError [p1:connection closed by the broker: 320 CONNECTION_FORCED")) << r.err;
  EXPECT_FALSE(q.Get(std::chrono::milliseconds(300))) << "a failed payload reached the queue";
}

class EventPubHTTP : public EventPub {
 protected:
  void SetUp() override {
    EventPub::SetUp();
    sink.SetResponse("POST", "/events", {.status = 200});
  }
  std::string url() const { return sink.url() + "/events"; }
  ztest::LogonTestServer sink;
};

TEST_F(EventPubHTTP, PostsEachEnvelope) {
  auto r = pub({"-http", url(), "-type", "metric"}, te::Metric("a") + te::Metric("b"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto posts = sink.log().entries();
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& p : posts) {
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.path, "/events");
    EXPECT_EQ(p.header("Content-Type"), "application/vnd.zol.event+json");
    EXPECT_FALSE(p.has_header("Authorization"));
    auto e = event::parse::Event(p.body);
    ASSERT_TRUE(e) << p.body;
    expectNewEnvelope(*e, "metric", "application/vnd.zol.event.metric;version=1");
  }
}

TEST_F(EventPubHTTP, RefusedPostsAreFailuresEvenWhenAnotherSinkTookThem) {
  sink.SetResponse("POST", "/events", {.status = 500, .body = "no"});
  auto r = pub({"-http", url(), "-type", "metric", "-verbose", "-debug"}, te::Metric() + te::Metric());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(sink.log().Count("POST", "/events"), 2u);
  EXPECT_EQ(lines(r.out).size(), 2u) << r.out;  // written to standard output all the same
  EXPECT_TRUE(has(r.err, "- publishFailed [p1:post failed with status code 500]")) << r.err;
  EXPECT_TRUE(has(r.err, "- zol-event-pub complete [errors:2 successes:0]")) << r.err;
}

TEST_F(EventPub, TokenOnlyWithOAuthOverHTTPSAndCertificatesCheckedUnlessInsecure) {
  ztest::TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  ztest::LogonTestServer secure({.tls = &certs, .clients = {{"zol.ops", "s3cret"}}});
  ztest::LogonTestServer plain;
  for (auto* s : {&secure, &plain}) s->SetResponse("POST", "/events", {.status = 200});
  const std::vector<std::string> oauthEnv{"KIV_CACERT=" + certs.CAFile(), "KIV_OAUTH_CLIENT_SECRET=s3cret",
                                          "KIV_OAUTH_URI=" + secure.url()};
  const std::string m = te::Metric();

  auto withToken = pub({"-http", secure.url() + "/events", "-oauth", "-type", "metric"}, m, oauthEnv);
  ASSERT_EQ(withToken.exit_code, 0) << withToken.out << withToken.err;
  auto tokens = secure.IssuedTokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(secure.log().last().header("Authorization"), "Bearer " + tokens[0]);

  auto noOAuth = pub({"-http", secure.url() + "/events", "-type", "metric"}, m, oauthEnv);
  ASSERT_EQ(noOAuth.exit_code, 0) << noOAuth.err;
  EXPECT_FALSE(secure.log().last().has_header("Authorization"));

  auto overHTTP = pub({"-http", plain.url() + "/events", "-oauth", "-type", "metric"}, m, oauthEnv);
  ASSERT_EQ(overHTTP.exit_code, 0) << overHTTP.err;
  EXPECT_FALSE(plain.log().last().has_header("Authorization"));

  // A server whose certificate nobody vouches for.
  const std::vector<std::string> args{"-http", secure.url() + "/events", "-type", "metric"};
  EXPECT_EQ(pub(args, m).exit_code, 1);
  EXPECT_EQ(pub(args, m, {"KIV_SSL_VERIFY=false"}).exit_code, 1);  // the command line decides
  std::vector<std::string> insecure = args;
  insecure.push_back("-insecure");
  EXPECT_EQ(pub(insecure, m).exit_code, 0);
}

}  // namespace
