// The reports of zol-ops over what the Consul test server holds
// (testdata/consul.json): the task list of an agent, the catalogue and
// health of services, the host and data-mart outlines, and the environment
// summary. Each output is compared with its golden file.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/zol_ops/zol_ops_testenv.h"

namespace {

using zolopstest::BaseEnv;
using zolopstest::ZolOps;

const std::string kGolden = "tests/zol_ops/testdata/";

class ZolOpsReports : public ::testing::Test {
 protected:
  ztest::ChildResult run(const std::vector<std::string>& args) { return ZolOps(BaseEnv(consul_.address()), args); }

  ztest::ConsulTestServer consul_{zolopstest::Fixture()};
};

TEST_F(ZolOpsReports, GoldenOutputs) {
  struct Row {
    std::vector<std::string> args;
    std::string golden;
  } rows[] = {
      {{"tasks"}, "tasks.golden"},
      {{"tasks", "diskCheck"}, "tasks_detail.golden"},
      {{"tasks", "sweep"}, "tasks_detail_sparse.golden"},
      {{"tasks", "--name", "edge"}, "tasks_edge.golden"},
      {{"services"}, "services.golden"},
      {{"services", "--detail", "httpd"}, "services_detail.golden"},
      {{"services", "--health", "httpd"}, "services_health.golden"},
      {{"info"}, "info.golden"},
      {{"info", "ops-node2/disks"}, "info_disks.golden"},
      {{"datamarts"}, "datamarts.golden"},
      {{"datamarts", "hr", "ignored"}, "datamarts_hr.golden"},
  };
  for (const auto& r : rows) {
    auto res = run(r.args);
    EXPECT_EQ(res.exit_code, 0) << r.golden << "\n" << res.out << res.err;
    EXPECT_EQ(res.err, "") << r.golden;
    ztest::ExpectGolden(res.out, kGolden + r.golden);
  }
}

TEST_F(ZolOpsReports, SmallAnswers) {
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string out;
  } rows[] = {
      {{"tasks", "--name", "nobody"}, 2,
       "The agent nobody was not found\nNo task keys under config/nobody/zol.ops.task/: the agents are read under "
       "the Consul base \"config\", and one started with -base config/<folder> -name <name> is read with -name "
       "<folder>/<name>\n"},
      // Listed in the table through other keys, but without its taskName.
      {{"tasks", "ghost"}, 2, "The task ghost was not found on agent ops-agent\n"},
      {{"tasks", "broken"}, 2, "The task broken was not found on agent ops-agent\n"},
      {{"services", "--detail", "nope"}, 2, "'nope' service not found\n"},
      {{"services", "--health", "nope"}, 2, "'nope' service not found\n"},
      {{"info", "ops-node1/os"}, 0, "os : linux\n"},
      {{"info", "ops-node1/cpu/cores", "more"}, 0, "cores : 8\n"},
      {{"info", "nothing"}, 2, "The path ops/hosts/nothing/ was not found\n"},
      {{"datamarts", "sales/owner"}, 0, "owner = finance\n"},
      {{"datamarts", "nothing/here"}, 2, "The path ops/datamarts/nothing/here/ was not found\n"},
  };
  for (const auto& r : rows) {
    auto res = run(r.args);
    EXPECT_EQ(res.exit_code, r.code) << r.out << res.err;
    EXPECT_EQ(res.out, r.out);
  }
}

// What was printed for an agent kept under another base, and what is now.
TEST_F(ZolOpsReports, AnAgentUnderAnotherBaseIsNamedByItsKeys) {
  consul_.SetKey("config/ops/ops-agent/zol.ops.task/probe/taskName", "probe");
  consul_.SetKey("config/ops/ops-agent/zol.ops.task/probe/frequency", "30s");
  for (const auto& e : consul_.Entries()) {
    if (e.key.starts_with("config/ops-agent/")) consul_.DeleteKey(e.key);
  }
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string was, now;
  } rows[] = {
      {{"tasks"}, 2, "The agent ops-agent was not found\n",
       "The agent ops-agent was not found\nNo task keys under config/ops-agent/zol.ops.task/: "},
      {{"tasks", "-name", "ops/ops-agent"}, 0, "", "  probe      "},
  };
  for (const auto& r : rows) {
    auto res = run(r.args);
    EXPECT_EQ(res.exit_code, r.code) << res.out << res.err;
    EXPECT_NE(res.out, r.was);
    EXPECT_NE(res.out.find(r.now), std::string::npos) << res.out;
  }
}

TEST_F(ZolOpsReports, EmptyTreesAndFailingReads) {
  ztest::Config empty;
  empty.token = zolopstest::kToken;
  ztest::ConsulTestServer bare(empty);
  for (const auto& [cmd, root] : {std::pair<std::string, std::string>{"info", "ops/hosts/"}, {"datamarts", "ops/datamarts/"}}) {
    auto res = ZolOps(BaseEnv(bare.address()), {cmd});
    EXPECT_EQ(res.exit_code, 2);
    EXPECT_EQ(res.out, "The path " + root + " was not found\n");
  }

  // A read that fails part-way keeps what was printed and ends with the
  // store's error.
  consul_.AddFault({.method = "GET", .path_prefix = "/v1/kv/ops/hosts/ops-node2", .nth = 1, .times = 0,
                    .status = 500, .body = "store unavailable"});
  auto info = run({"info"});
  EXPECT_EQ(info.exit_code, 2);
  EXPECT_TRUE(info.out.starts_with("ops-node1\n   memory : 64G\n")) << info.out;
  EXPECT_TRUE(info.out.ends_with("Unexpected response code: 500 (store unavailable)\n")) << info.out;

  consul_.AddFault({.method = "GET", .path_prefix = "/v1/kv/config/", .nth = 1, .times = 0, .status = 500,
                    .body = "store unavailable"});
  auto tasks = run({"tasks"});
  EXPECT_EQ(tasks.exit_code, 2);
  EXPECT_EQ(tasks.out, "Unexpected response code: 500 (store unavailable)\n");

  consul_.AddFault({.method = "GET", .path_prefix = "/v1/catalog/services", .nth = 1, .times = 0, .status = 500,
                    .body = "catalogue unavailable"});
  auto services = run({"services"});
  EXPECT_EQ(services.exit_code, 2);
  EXPECT_EQ(services.out, "Unexpected response code: 500 (catalogue unavailable)\n");
}

// Names that are data print as data, never as the catalog text of an id
// with the same name.
TEST_F(ZolOpsReports, DataIsNotTranslated) {
  ztest::ServiceSpec usage;
  usage.id = usage.name = "usage";
  consul_.AddService(usage);
  consul_.SetKey("ops/hosts/nameTitle/usage", "name");
  auto services = run({"services"});
  EXPECT_EQ(services.out, "consul\nhttpd\nrabbitmq\nusage\n");
  auto info = run({"info", "nameTitle"});
  EXPECT_EQ(info.out, "nameTitle\n   usage : name\n");
}

TEST_F(ZolOpsReports, Environment) {
  ztest::TempDir root;
  for (const char* d : {"nuva/home", "nuva/config/var/log", "qorn"}) {
    std::filesystem::create_directories(root.Join(d));
  }
  auto env = BaseEnv(consul_.address());
  env.push_back("ZOLMAINROOT=" + root.path());
  env.push_back("ZOL_SERVICES_ENDPOINT=https://ops:hunter2@web.example.com/api");
  env.push_back("KIV_AMQP_URI=amqps://ops:hunter2@mq.example.com:5671/");
  env.push_back("ZOLHOME_UNLISTED=x");
  env.push_back("KIV_OAUTH_CLIENT_SECRET=");
  env.push_back("CONSUL_HTTP_TOKEN=t0k");
  env.push_back("CONSUL_TOKEN_FILE=/etc/zol/token");
  env.push_back("kiv_lower=not listed");
  auto res = ZolOps(env, {"env"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  std::string out = res.out;
  // The temporary root, the server's port and the user running the test
  // vary.
  auto replaceAll = [&](const std::string& what, const std::string& with) {
    for (std::size_t at; (at = out.find(what)) != std::string::npos;) out.replace(at, what.size(), with);
  };
  replaceAll(root.path(), "<root>");
  replaceAll(consul_.address(), "<consul>");
  const std::string user = "  Install user              : ";
  auto at = out.find(user);
  ASSERT_NE(at, std::string::npos) << out;
  out.replace(at + user.size(), out.find('\n', at) - at - user.size(), "<user>");
  ztest::ExpectGolden(out, kGolden + "env.golden");
  EXPECT_EQ(res.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(res.out.find("t0k"), std::string::npos);

  // Without any variable of the three prefixes and without a deployment.
  auto bare = ZolOps({"TZ=UTC", "KIV_LOG_FORMAT=message"}, {"env"});
  ASSERT_EQ(bare.exit_code, 0);
  EXPECT_NE(bare.out.find("\n\nZOL environment variables:\n  KIV_LOG_FORMAT = message\n\nNo local ZOL deployment detected\n"),
            std::string::npos)
      << bare.out;
  auto none = ZolOps({"TZ=UTC", "ZOLMAINROOT=/nonexistent"}, {"env"});
  EXPECT_TRUE(none.out.ends_with("\n\nNo ZOL environment variables are currently set\n\nNo local ZOL deployment detected\n"))
      << none.out;
}

}  // namespace
