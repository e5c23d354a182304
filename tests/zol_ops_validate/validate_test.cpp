// `zol-ops validate` as an operator and the agent's console run it: the
// report of a healthy deployment, each test failing in turn, the options,
// the JSON results, and a broker left as it was found.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "common/core/json.h"
#include "tests/zol_ops_validate/zol_ops_validate_testenv.h"

namespace {

using validatetest::Deployment;

// The WARN and ERROR lines of a report.
std::vector<std::string> problems(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  WARN", 0) == 0 || line.rfind("  ERROR", 0) == 0) lines.push_back(line);
  }
  return lines;
}

class ZolOpsValidate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(ztest::BinPath("zol-ops")));
    if (validatetest::BrokerURI().empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "ZOL_TEST_AMQP_URI is not set under CI";
      GTEST_SKIP() << "no test broker (run through scripts/test)";
    }
    validatetest::DeclareSuiteExchanges();
  }
};

TEST_F(ZolOpsValidate, HealthyDeploymentPassesEveryTest) {
  Deployment d;
  auto all = d.Run({"validate", "--level", "3"});
  EXPECT_EQ(all.exit_code, 0) << all.out << all.err;
  EXPECT_TRUE(problems(all.out).empty()) << all.out;
  ztest::ExpectGolden(d.Normalize(all.out), "tests/zol_ops_validate/testdata/healthy.golden");

  auto verbose = d.Run({"validate", "--level=3", "-verbose"});
  EXPECT_EQ(verbose.exit_code, 0) << verbose.out;
  ztest::ExpectGolden(d.Normalize(verbose.out), "tests/zol_ops_validate/testdata/healthy_verbose.golden");

  // Level 2 by default: the five tests up to the operations services.
  auto level2 = d.Run({"validate"});
  EXPECT_EQ(level2.exit_code, 0) << level2.out;
  EXPECT_EQ(d.Normalize(level2.out),
            "<time> - Validating deployment on ops-host.example.com...\n"
            "  Level 1 - [consul] Verify Consul connectivity...\n"
            "  Level 1 - [rabbit] Verify RabbitMQ exchanges...\n"
            "  Level 2 - [consul] Verify Consul services...\n"
            "  Level 2 - [datamart] Verify operations datamart ETL status...\n"
            "  Level 2 - [ops] Verify status of operations services...\n"
            "\n"
            "Validation test(s) completed successfully\n");
  EXPECT_EQ(level2.err, "");

  auto json = d.Run({"validate", "--level", "3", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  ztest::ExpectGolden(d.Normalize(json.out), "tests/zol_ops_validate/testdata/healthy_json.golden");
}

TEST_F(ZolOpsValidate, EachTestFailsInTurn) {
  struct Row {
    std::string test;
    std::function<void(Deployment&)> breakIt;
    std::vector<std::string> extraEnv;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;  // the WARN and ERROR lines, each matched as a prefix
  } rows[] = {
      {"consul base", [](Deployment& d) { d.consul().SetLeader(std::nullopt); }, {}, {}, 2,
       {"  ERROR Consul leader is unavailable: no leader is elected"}},
      {"exchanges", nullptr, {"KIV_AMQP_URI=amqp://guest:guest@127.0.0.1:1/"}, {}, 2,
       {"  ERROR RabbitMQ is not available: dial"}},
      {"consul services, warning",
       [](Deployment& d) { d.consul().SetCheckStatus("ops2.example.com", "serfHealth", "warning"); }, {}, {}, 1,
       {"  WARN  serfHealth on ops2.example.com status is WARNING"}},
      {"consul services, maintenance", [](Deployment& d) { d.consul().SetNodeMaintenance("ops1.example.com", true); },
       {}, {}, 2, {"  ERROR _node_maintenance on ops1.example.com status is CRITICAL"}},
      {"etl status",
       [](Deployment& d) {
         d.consul().SetKey("ops/datamarts/sales/status/load/statusRC", "3");
         d.consul().SetKey("ops/datamarts/sales/status/extract/status", "error");
       },
       {}, {}, 2,
       {"  WARN  sales step load return code is 3", "  ERROR sales step extract status is [Error]"}},
      {"ops services, missing", [](Deployment& d) { d.consul().RemoveService("stream-kopa"); }, {}, {}, 2,
       {"  ERROR No instances of stream-kopa found"}},
      {"ops services, twice",
       [](Deployment& d) {
         d.consul().AddService({.id = "watch-log-3", .name = "watch-log", .node = "ops1.example.com"});
       },
       {}, {}, 1, {"  WARN  Multiple instances of watch-log registered on ops1.example.com"}},
      {"analytic servers", [](Deployment& d) { d.SetServers({{"wek1", "running"}, {"wek2", "stopped"}}); }, {},
       {"--level", "3", "--tags", "wek"}, 2, {"  ERROR WEK server [wek2] is stopped"}},
      {"http base",
       [](Deployment& d) {
         d.consul().RemoveService("httpd");
         d.AddEnv("KIV_OAUTH_URI=" + d.web().url());  // the logon service stays known
       },
       {}, {"--level", "3", "--tags", "http"}, 2, {"  ERROR No valid HTTP server was found: "}},
      {"oauth", [](Deployment& d) { d.consul().SetKey("config/ops/oauth2.client.clientSecret", "wrong"); }, {},
       {"--level", "3", "--tags", "http"}, 2, {"  ERROR Unable to obtain OAuth token for zol.ops: "}},
  };
  for (const auto& row : rows) {
    Deployment d;
    if (row.breakIt) row.breakIt(d);
    std::vector<std::string> args{"validate"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto r = d.Run(args, row.extraEnv);
    EXPECT_EQ(r.exit_code, row.status) << row.test << "\n" << r.out << r.err;
    auto got = problems(r.out);
    ASSERT_EQ(got.size(), row.lines.size()) << row.test << "\n" << r.out;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rfind(row.lines[i], 0), 0u) << row.test << ": " << got[i];
    }
    EXPECT_NE(r.out.find("\nUse --verbose for additional details\n"), std::string::npos) << row.test;
    EXPECT_EQ(r.out.find(validatetest::kClientSecret), std::string::npos) << row.test;
  }
}

TEST_F(ZolOpsValidate, SummaryOfWarningsAndErrors) {
  Deployment d;
  d.consul().SetCheckStatus("ops2.example.com", "serfHealth", "warning");
  d.consul().SetKey("ops/datamarts/sales/status/load/statusRC", "4");
  d.consul().RemoveService("ops-agentsrv");
  auto r = d.Run({"validate"});
  EXPECT_EQ(r.exit_code, 2);
  const std::string report = r.out.substr(r.out.find("\n\n"));
  EXPECT_EQ(report,
            "\n\nValidation test(s) completed with 2 warnings(s) and 1 errors(s):\n"
            "  WARN  serfHealth on ops2.example.com status is WARNING\n"
            "  WARN  sales step load return code is 4\n"
            "  ERROR No instances of ops-agentsrv found\n"
            "\nUse --verbose for additional details\n");
}

TEST_F(ZolOpsValidate, OptionsSelectTheTests) {
  Deployment d;
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string want;  // standard output after the start line; "" for a run without one
    bool startLine;
  } rows[] = {
      {{"--level", "0"}, 2, "Invalid level 0 ouside valid range of 1-3\n", false},
      {{"--level=4"}, 2, "Invalid level 4 ouside valid range of 1-3\n", false},
      {{"--level", "4", "x"}, 2, "unknown argument(s): [x]\n", false},
      {{"--tags", "http"}, 0, "No matching tests: level 2 and tag(s): http\n", true},
      {{"--tags", "ops, consul"}, 0,
       "  Level 2 - [ops] Verify status of operations services...\n\nValidation test(s) completed successfully\n", true},
      {{"--tags", "wek,consul", "--level", "3"}, 0,
       "  Level 1 - [consul] Verify Consul connectivity...\n"
       "  Level 2 - [consul] Verify Consul services...\n"
       "  Level 3 - [wek] Verify status of WEK servers...\n"
       "\nValidation test(s) completed successfully\n",
       true},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args{"validate"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto r = d.Run(args);
    EXPECT_EQ(r.exit_code, row.status) << row.want;
    const std::string start = "<time> - Validating deployment on ops-host.example.com...\n";
    EXPECT_EQ(d.Normalize(r.out), (row.startLine ? start : "") + row.want);
  }

  auto help = d.Run({"validate", "-h"});
  EXPECT_EQ(help.exit_code, 2);
  ztest::ExpectGolden(help.out, "tests/zol_ops_validate/testdata/usage_validate.golden");
  auto bad = d.Run({"validate", "--level", "high"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "invalid value \"high\" for flag -level: parse error\n");
  EXPECT_EQ(bad.out, help.out);

  // The debug log names each test's fate against the tags.
  auto debug = d.Run({"--debug", "validate", "--level", "1", "--tags", "rabbit"});
  EXPECT_NE(debug.err.find("[Verify Consul connectivity] does not contain any tags matching rabbit"),
            std::string::npos)
      << debug.err;
  EXPECT_NE(debug.err.find("[Verify RabbitMQ exchanges] matched one or more tags in rabbit"), std::string::npos);
}

TEST_F(ZolOpsValidate, JsonResultsWhateverTheyHold) {
  Deployment d;
  d.consul().SetLeader(std::nullopt);
  auto r = d.Run({"validate", "--json"});
  EXPECT_EQ(r.exit_code, 0);
  auto results = core::ParseJson(r.out);
  ASSERT_TRUE(results) << r.out;
  ASSERT_EQ(results->size(), 5u);
  const auto& first = (*results)[0];
  EXPECT_EQ(first["test"]["name"], "Verify Consul connectivity");
  EXPECT_EQ(first["messages"][0]["level"], "error");
  EXPECT_EQ(first["messages"][0]["parameters"]["p1"], "no leader is elected");
  EXPECT_EQ(r.out.back(), '\n');

  auto none = d.Run({"validate", "--json", "--tags", "nothing"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "[]\n");
}

TEST_F(ZolOpsValidate, ConsulUnavailableRunsNoTest) {
  Deployment d;
  for (bool json : {false, true}) {
    std::vector<std::string> args{"validate"};
    if (json) args.push_back("--json");
    auto r = d.Run(args, {"CONSUL_TOKEN=wrong-token"});
    EXPECT_EQ(r.exit_code, 2) << json;
    std::string out = d.Normalize(r.out);
    if (!json) {
      const std::string start = "<time> - Validating deployment on ops-host.example.com...\n";
      ASSERT_EQ(out.rfind(start, 0), 0u) << out;
      out = out.substr(start.size());
    }
    EXPECT_EQ(out.rfind("Unable to access Consul: Unexpected response code: 403", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

TEST_F(ZolOpsValidate, TenRunsLeaveNoQueueOnTheBroker) {
  Deployment d;
  // A program name of its own, so anything it left on the broker shows.
  ztest::TempDir dir;
  const std::string program = dir.Join("zol-ops-validate-" + std::to_string(::getpid()));
  std::filesystem::copy_file(ztest::BinPath("zol-ops"), program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::set<std::string> before = validatetest::BrokerQueues();
  for (int i = 0; i < 10; ++i) {
    auto r = d.Run({"validate", "--level", "1", "--tags", "rabbit"}, {}, program);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  const std::set<std::string> after = validatetest::BrokerQueues();
  for (const auto& q : after) {
    if (before.count(q) != 0) continue;
    EXPECT_EQ(q.find("zol-ops-validate"), std::string::npos) << q;
    EXPECT_NE(q.rfind("amq.gen", 0), 0u) << q;
  }
}

}  // namespace
