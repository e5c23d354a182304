#include "tests/zol_ops/zol_ops_testenv.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace zolopstest {

ztest::Config Fixture() {
  auto config = ztest::LoadFixture(ztest::SourceDir() + "/tests/zol_ops/testdata/consul.json");
  if (!config) {
    ADD_FAILURE() << config.error().text();
    return {};
  }
  return *config;
}

std::vector<std::string> BaseEnv(const std::string& consulAddress) {
  std::vector<std::string> env{"KIV_LOG_FORMAT=message", "TZ=UTC", "ZOLMAINROOT=/nonexistent/zol-root",
                               "KIV_HOSTNAME=ops-host.example.com"};
  if (!consulAddress.empty()) {
    env.push_back("CONSUL_HTTP_ADDR=" + consulAddress);
    env.push_back(std::string("CONSUL_TOKEN=") + kToken);
  }
  if (const char* uri = std::getenv("ZOL_TEST_AMQP_URI")) env.push_back(std::string("KIV_AMQP_URI=") + uri);
  return env;
}

std::vector<std::string> Command(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env", "-i"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(ztest::BinPath("zol-ops"));
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ztest::ChildResult ZolOps(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  return ztest::RunChild(Command(env, args), {.timeout = std::chrono::seconds(60)});
}

}  // namespace zolopstest
