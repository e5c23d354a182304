// alerts --last: the most recent alerts read back from the alerts ring in
// Consul, newest first, with the ring's gaps, garbage and bad numbers.
#include <gtest/gtest.h>

#include "common/core/text.h"
#include "tests/zol_ops/zol_ops_testenv.h"

namespace {

using zolopstest::BaseEnv;
using zolopstest::ZolOps;

std::string alertJSON(const std::string& message) {
  return R"({"version":1,"timeStamp":"2018-03-02T15:10:57.123456-05:00","level":"alert","category":"system",)"
         R"("type":"base","source":"ops","message":")" + message + R"("})";
}

// A ring of `max` slots holding count alerts from head on; slot s holds
// the alert "a<s>" unless `slots` says otherwise.
std::map<std::string, std::string> ring(const std::string& max, const std::string& count, const std::string& head,
                                        int first, int n, std::map<int, std::string> slots = {}) {
  std::map<std::string, std::string> kv{{"max", max}, {"count", count}, {"head", head}};
  for (int j = 0, s = first; j < n; ++j, s = (s + 1) % 30) {
    auto it = slots.find(s);
    const std::string value = it != slots.end() ? it->second : alertJSON(core::Sprintf("a%02d", s));
    if (value != "<missing>") kv["events/" + core::Sprintf("%02d", s)] = value;
  }
  return kv;
}

TEST(ZolOpsRecentAlerts, NewestFirst) {
  std::string all30;
  for (int s = 9; s >= 0; --s) all30 += core::Sprintf("a%02d\n", s);
  for (int s = 29; s >= 10; --s) all30 += core::Sprintf("a%02d\n", s);
  struct Row {
    std::string what;
    std::map<std::string, std::string> keys;  // below ops/alerts/lastN/
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;  // a text standard error holds
  } rows[] = {
      {"two of five", ring("30", "5", "03", 3, 5), {"--last", "2"}, 0, "a07\na06\n", ""},
      {"a full ring wraps", ring("30", "30", "10", 10, 30), {"--last", "30"}, 0, all30, ""},
      {"fewer stored than asked", ring("30", "3", "00", 0, 3), {"--last", "10"}, 0, "a02\na01\na00\n", ""},
      {"a missing slot", ring("30", "5", "03", 3, 5, {{5, "<missing>"}}), {"--last", "5"}, 0, "a07\na06\na04\na03\n", ""},
      {"garbage in a slot", ring("30", "3", "00", 0, 3, {{1, "{not json"}}), {"--debug", "--last", "3"}, 0, "a02\na00\n",
       "unable tp parse notification[1]: "},
      {"a slot of another kind", ring("30", "2", "00", 0, 2, {{0, R"({"version":1,"level":"warn"})"}}),
       {"--last", "3"}, 0, "a01\n", ""},
      {"no head", {{"count", "3"}}, {"--last", "3"}, 0, "No alerts found\n", ""},
      {"head, count 0", ring("30", "0", "05", 0, 0), {"--last", "3"}, 0, "No alerts found\n", ""},
      {"empty head", {{"head", ""}, {"count", "3"}}, {"--last", "3"}, 0, "No alerts found\n", ""},
      {"negative count", ring("30", "-3", "05", 0, 0), {"--last", "3"}, 0, "No alerts found\n", ""},
      {"bad max", ring("abc", "3", "28", 28, 3), {"--last", "3"}, 0, "a00\na29\na28\n",
       "Invalid max value: abc. Using default of 30"},
      {"head beyond the ring", ring("30", "2", "31", 1, 2), {"--last", "2"}, 0, "a02\na01\n", ""},
      {"bad head", {{"head", "x"}, {"count", "1"}}, {"--last", "3"}, 2,
       "strconv.Atoi: parsing \"x\": invalid syntax\n", ""},
      {"bad count", {{"head", "00"}, {"count", "many"}}, {"--last", "3"}, 2,
       "strconv.Atoi: parsing \"many\": invalid syntax\n", ""},
  };
  for (const auto& r : rows) {
    ztest::Config config;
    config.token = zolopstest::kToken;
    for (const auto& [k, v] : r.keys) config.kv["ops/alerts/lastN/" + k] = v;
    ztest::ConsulTestServer consul(config);
    std::vector<std::string> args;
    std::vector<std::string> global, local;
    for (const auto& a : r.args) (a == "--debug" ? global : local).push_back(a);
    args = global;
    args.push_back("alerts");
    args.insert(args.end(), local.begin(), local.end());
    args.insert(args.end(), {"--format", "message"});
    auto res = ZolOps(BaseEnv(consul.address()), args);
    EXPECT_EQ(res.exit_code, r.code) << r.what << "\n" << res.err;
    EXPECT_EQ(res.out, r.out) << r.what;
    if (!r.err.empty()) {
      EXPECT_NE(res.err.find(r.err), std::string::npos) << r.what << "\n" << res.err;
    }
  }
}

TEST(ZolOpsRecentAlerts, FormatsAndFailingReads) {
  ztest::Config config;
  config.token = zolopstest::kToken;
  for (const auto& [k, v] : ring("30", "2", "00", 0, 2)) config.kv["ops/alerts/lastN/" + k] = v;
  ztest::ConsulTestServer consul(config);
  auto json = ZolOps(BaseEnv(consul.address()), {"alerts", "--last", "2", "--format", "JSON"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out,
            R"({"version":1,"timeStamp":"2018-03-02T15:10:57.123456-05:00","level":"alert","category":"system",)"
            R"("type":"base","source":"ops","message":"a01"})" "\n"
            R"({"version":1,"timeStamp":"2018-03-02T15:10:57.123456-05:00","level":"alert","category":"system",)"
            R"("type":"base","source":"ops","message":"a00"})" "\n");
  // An unknown format is the line format.
  auto line = ZolOps(BaseEnv(consul.address()), {"alerts", "--last", "1", "--format", "event"});
  EXPECT_EQ(line.exit_code, 0);
  EXPECT_NE(line.out.find("a01"), std::string::npos) << line.out;
  EXPECT_EQ(line.out.find("a00"), std::string::npos) << line.out;

  consul.AddFault({.method = "GET", .path_prefix = "/v1/kv/ops/alerts", .nth = 1, .times = 0, .status = 500,
                   .body = "no leader"});
  auto failed = ZolOps(BaseEnv(consul.address()), {"alerts", "--last", "2"});
  EXPECT_EQ(failed.exit_code, 2);
  EXPECT_EQ(failed.out, "Unexpected response code: 500 (no leader)\n");
}

}  // namespace
