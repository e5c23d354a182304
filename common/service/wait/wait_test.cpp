#include "common/service/wait/wait.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/logging/logging.h"
#include "common/translate/translate.h"
#include "testing/test_support.h"

namespace service {
namespace {

using std::chrono::seconds;

// Keeps every record a logger writes.
class Capture final : public logging::Handler {
 public:
  core::Result<void> Log(const event::log::Payload& p) override {
    lines.push_back(event::log::ToString(p.Level) + " " + p.Message);
    return core::Ok();
  }
  std::vector<std::string> lines;
};

// Runs the wait against scripted checks: consulUp(n) and brokerUp(n) tell
// whether attempt n finds each one available. Sleeps advance a fake clock,
// and each check takes a millisecond of it.
struct WaitRun {
  std::function<bool(int)> consulUp;
  std::function<bool(int)> brokerUp;
  core::Duration maxWait{0};
  int maxAttempts = 40;  // guards the test against a wait that never ends

  core::Error result;
  std::vector<int> consulWarnings, brokerWarnings;  // attempt numbers
  std::vector<core::Duration> sleeps;
  std::vector<std::string> lines;
  int checks = 0;

  void Go() {
    auto capture = std::make_shared<Capture>();
    logging::Logger log("test");
    log.SetLevel(logging::Level::debug);
    log.SetHandlers({capture});
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    int attempt = 0;
    WaitDeps d;
    d.now = [&] { return now; };
    d.wallNow = [] { return core::Time::FromDate(2024, 5, 6, 7, 8, 9, 123456789, core::Zone::UTC()); };
    d.sleep = [&](core::Duration p) {
      sleeps.push_back(p);
      now += p;
      ++attempt;
      if (attempt >= maxAttempts) FAIL() << "too many attempts";
    };
    d.consulAvailable = [&]() -> core::Result<bool> {
      ++checks;
      now += std::chrono::milliseconds(1);
      if (consulUp(attempt)) return true;
      return core::Error::New("consul down " + std::to_string(attempt));
    };
    d.brokerAvailable = [&]() -> core::Result<bool> {
      ++checks;
      now += std::chrono::milliseconds(1);
      if (brokerUp(attempt)) return true;
      return core::Error::New("broker down " + std::to_string(attempt));
    };
    d.logger = &log;
    d.consulFacts = [](const core::Error&) { return std::string("consul facts"); };
    d.brokerFacts = [](const core::Error&) { return std::string("broker facts"); };
    result = WaitForConsulRabbitWith(maxWait, d).error();
    lines = capture->lines;
    for (const std::string& l : lines) {
      if (l.rfind("warn Consul is not available: consul down ", 0) == 0) consulWarnings.push_back(std::stoi(l.substr(42)));
      if (l.rfind("warn RabbitMQ is not available: broker down ", 0) == 0) brokerWarnings.push_back(std::stoi(l.substr(44)));
    }
  }
};

class WaitForConsulRabbitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    translate::SetLocale("en");
    ASSERT_TRUE(translate::AddCatalogs(translate::SharedCatalogs()));
  }
  void SetUp() override { env.Unset("KIV_DISABLE_DEPENDENCY_CHECK"); }
  ztest::EnvGuard env;
};

auto always = [](int) { return true; };
auto never = [](int) { return false; };
auto from(int n) {
  return [n](int a) { return a >= n; };
}

TEST_F(WaitForConsulRabbitTest, PauseTable) {
  const int secondsAfter[] = {5, 5, 10, 10, 15, 15, 15, 15, 30, 30, 30, 30, 60, 60, 60, 60, 300, 300};
  core::Duration total{0};
  for (int n = 0; n < 18; ++n) {
    EXPECT_EQ(PauseAfter(n), seconds(secondsAfter[n])) << n;
    if (n < 16) total += PauseAfter(n);
  }
  EXPECT_EQ(total, seconds(450)) << "the 17th attempt starts about 450 s after the first";
  EXPECT_EQ(PauseAfter(1000), seconds(300));
}

TEST_F(WaitForConsulRabbitTest, BothAvailableAtOnce) {
  WaitRun r{always, always, seconds(30)};
  r.Go();
  EXPECT_FALSE(r.result);
  EXPECT_TRUE(r.sleeps.empty());
  EXPECT_EQ(r.lines, (std::vector<std::string>{"debug Checking availability of Consul and RabbitMQ (max wait is 30s)",
                                               "debug Consul is available", "debug RabbitMQ is available"}));
}

TEST_F(WaitForConsulRabbitTest, WarningsComeOnTheFirstFailureAndEveryThirdAttempt) {
  struct Row {
    const char* name;
    std::function<bool(int)> consulUp, brokerUp;
    std::vector<int> consulWarnings, brokerWarnings;
    int attempts;
  };
  const Row rows[] = {
      {"broker down from the start", always, from(10), {}, {0, 3, 6, 9}, 11},
      {"consul down 0-4, then broker down", from(5), from(8), {0, 3}, {5, 6}, 9},
      {"consul down for a long while", from(20), always, {0, 3, 6, 9, 12, 15, 18}, {}, 21},
  };
  for (const Row& row : rows) {
    WaitRun r{row.consulUp, row.brokerUp, seconds(0)};
    r.Go();
    EXPECT_FALSE(r.result) << row.name;
    EXPECT_EQ(r.consulWarnings, row.consulWarnings) << row.name;
    EXPECT_EQ(r.brokerWarnings, row.brokerWarnings) << row.name;
    ASSERT_EQ(r.sleeps.size(), static_cast<std::size_t>(row.attempts - 1)) << row.name;
    for (std::size_t n = 0; n < r.sleeps.size(); ++n) EXPECT_EQ(r.sleeps[n], PauseAfter(static_cast<int>(n)));
  }
}

TEST_F(WaitForConsulRabbitTest, MaximumWait) {
  struct Row {
    core::Duration maxWait;
    std::vector<int> sleepSeconds;  // before ErrTimeout
  };
  const Row rows[] = {
      {seconds(2), {5}},  // raised to 5 s
      {seconds(5), {5}},
      {seconds(60), {5, 5, 10, 10, 15, 15}},
  };
  for (const Row& row : rows) {
    WaitRun r{never, never, row.maxWait};
    r.Go();
    EXPECT_TRUE(r.result.same(ErrTimeout())) << r.result.text();
    std::vector<int> got;
    for (auto s : r.sleeps) got.push_back(static_cast<int>(std::chrono::duration_cast<seconds>(s).count()));
    EXPECT_EQ(got, row.sleepSeconds) << core::FormatDuration(row.maxWait);
  }
  EXPECT_EQ(ErrTimeout().text(), "operation timed out");

  // Zero and below wait without limit.
  for (core::Duration unlimited : {core::Duration(0), core::Duration(-seconds(1))}) {
    WaitRun r{from(18), always, unlimited};
    r.Go();
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.sleeps.size(), 18u);
  }
}

TEST_F(WaitForConsulRabbitTest, SleepLineNamesThePauseAndTheNextAttempt) {
  WaitRun r{from(1), always, seconds(0)};
  r.Go();
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                      "debug Sleeping for 5s. Next connection attempt at 2024-05-06T07:08:14.123456+00:00"),
            r.lines.end());
}

TEST_F(WaitForConsulRabbitTest, EachWarningIsFollowedByWhereTheWaitLooked) {
  WaitRun r{from(1), from(2), seconds(0)};
  r.Go();
  std::vector<std::string> warnings;
  for (const std::string& l : r.lines) {
    if (l.rfind("warn ", 0) == 0) warnings.push_back(l);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"warn Consul is not available: consul down 0", "warn consul facts",
                                                "warn RabbitMQ is not available: broker down 1", "warn broker facts"}));
}

// What was printed after a failed check, and what is printed now.
TEST_F(WaitForConsulRabbitTest, LookupFactsNameTheAddressTheTokenSourcesAndTheBrokerKeys) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> vars;
    consul::Settings settings;
    const char* was;  // the warning before, unchanged
    std::string now;  // the record that follows it
  };
  const consul::Settings noToken{"http", "localhost", "8500", "", "", "", "", true, true};
  const Row rows[] = {
      {"nothing set", {}, noToken, "Consul is not available: client token unavailable",
       "Consul was looked for at http://localhost:8500 (the default: CONSUL_HTTP_ADDR is not set); no client "
       "token: CONSUL_TOKEN and CONSUL_HTTP_TOKEN are not set and no token file is configured (CONSUL_TOKEN_FILE)"},
      {"address given, token file empty",
       {{"CONSUL_HTTP_ADDR", "https://[::1]:8501"}},
       {"https", "::1", "8501", "", "/d/client.token", "", "", true, true},
       "Consul is not available: client token unavailable",
       "Consul was looked for at https://[::1]:8501 (CONSUL_HTTP_ADDR is https://[::1]:8501); no client token: "
       "CONSUL_TOKEN and CONSUL_HTTP_TOKEN are not set and the token file /d/client.token gave none (missing, "
       "unreadable or empty)"},
      {"host and port, token present",
       {{"CONSUL_HOST", "c1"}, {"CONSUL_PORT", "18500"}},
       {"http", "c1", "18500", "t", "", "", "", true, true},
       "Consul is not available: dial tcp c1:18500: connection refused",
       "Consul was looked for at http://c1:18500 (from CONSUL_HOST and CONSUL_PORT; CONSUL_HTTP_ADDR is not set)"},
  };
  for (const Row& row : rows) {
    EnvLookup env = [&](const char* n) {
      auto it = row.vars.find(n);
      return it == row.vars.end() ? std::string() : it->second;
    };
    EXPECT_EQ(ConsulLookupFacts(row.settings, env), row.now) << row.name << " (after \"" << row.was << "\")";
  }

  EnvLookup none = [](const char*) { return std::string(); };
  EXPECT_EQ(BrokerLookupFacts(consul::ErrKeyNotExist(), none),
            "The broker's user name and password are read from the Consul keys config/application/rabbitmq/username "
            "and config/application/rabbitmq/password, and one of them does not exist; KIV_AMQP_URI "
            "(amqp://user:password@host:port/) gives the broker URI instead")
      << "after \"RabbitMQ is not available: the key does not exist\"";
  // A copy of the text is not the missing-key error.
  EXPECT_EQ(BrokerLookupFacts(core::Error::New("the key does not exist"), none).rfind("The broker is found as", 0), 0u);
  EnvLookup uri = [](const char* n) { return std::string(n) == "KIV_AMQP_URI" ? "amqp://u:p@h:1/" : ""; };
  EXPECT_EQ(BrokerLookupFacts(consul::ErrKeyNotExist(), uri), "") << "the URI did not come from Consul";
}

TEST_F(WaitForConsulRabbitTest, DisableSwitchSkipsEveryCheck) {
  env.Set("KIV_DISABLE_DEPENDENCY_CHECK", "yes");
  WaitRun r{never, never, seconds(5)};
  r.Go();
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.checks, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"debug Consul/Rabbit dependency check disabled. Skipping"}));
  env.Set("KIV_DISABLE_DEPENDENCY_CHECK", "");
  WaitRun empty{always, always, seconds(5)};
  empty.Go();
  EXPECT_EQ(empty.checks, 2) << "an empty value does not switch the check off";
}

}  // namespace
}  // namespace service
