// The Consul connectivity, Consul services and operations services tests
// against the Consul test server.
#include <gtest/gtest.h>

#include "common/consul/consul.h"
#include "testing/rest_testenv.h"
#include "validate/checks.h"
#include "validate/validate_testenv.h"

namespace validate {
namespace {

using testenv::Dump;

TEST(ConsulBase, ConnectivityAndLeader) {
  {
    rest::testenv::Env e;
    const std::string at = "O info Connecting to Consul client at " + e.consul.address() + "...\n";
    Result r = consulBase({});
    EXPECT_EQ(Dump(r), at + "O info Checking Consul leader...\n");
    EXPECT_EQ(r.Status(), Status::passed);

    e.consul.SetLeader(std::string());
    EXPECT_EQ(Dump(consulBase({})), at +
                                        "O info Checking Consul leader...\n"
                                        "O error FAILED\n"
                                        "S error Consul leader is unavailable: no leader is elected\n");

    e.consul.AddFault({.path_prefix = "/v1/status/leader", .status = 500, .body = "rpc error"});
    EXPECT_EQ(Dump(consulBase({})), at +
                                        "O info Checking Consul leader...\n"
                                        "O error FAILED\n"
                                        "S error Consul leader is unavailable: Unexpected response code: 500 "
                                        "(rpc error)\n");
  }
  {
    consul::testenv::CleanEnv clean;
    clean.env.Set("CONSUL_HTTP_ADDR", "https://127.0.0.1:1");
    clean.env.Set("CONSUL_CACERT", clean.dir.WriteFile("bad.pem", "not a certificate"));
    consul::Initialize();
    Result r = consulBase({});
    ASSERT_EQ(r.Messages.size(), 1u);
    EXPECT_EQ(r.Messages[0].ID, "validate.consulConfigError");
    EXPECT_EQ(r.Messages[0].Text.rfind("Unable to determine Consul config: TLS configuration failed: ", 0), 0u)
        << r.Messages[0].Text;
    EXPECT_TRUE(r.Output.empty());

    clean.env.Set("CONSUL_HTTP_ADDR", "127.0.0.1:1");
    consul::Initialize();
    EXPECT_EQ(Dump(consulBase({})),
              "O info Connecting to Consul client at 127.0.0.1:1...\n"
              "O info Checking Consul leader...\n"
              "O error FAILED\n"
              "S error Consul leader is unavailable: Get \"http://127.0.0.1:1/v1/status/leader\": dial tcp "
              "127.0.0.1:1: connect: connection refused\n");
  }
  consul::Initialize();
}

TEST(ConsulServices, ChecksByNode) {
  rest::testenv::Env e;
  e.consul.AddNode({.name = "app1.example.com",
                    .checks = {{.id = "disk", .status = "passing"},
                               {.id = "mem", .status = "maintenance"},
                               {.id = "net", .status = "critical"},
                               {.id = "odd", .status = ""}}});
  e.consul.AddNode({.name = "db1", .serf_status = "warning"});
  Result r = consulServices({});
  EXPECT_EQ(Dump(r),
            "O info Status of Consul checks by node...\n"
            "O info   app1.example.com\n"
            "O info     disk on app1.example.com status is PASSING\n"
            "O warn     mem on app1.example.com status is MAINTENANCE\n"
            "O error     net on app1.example.com status is CRITICAL\n"
            "O info     odd on app1.example.com status is \n"
            "O info     serfHealth on app1.example.com status is PASSING\n"
            "O error   app1 - 4 services: 2 up, 1 warning, 1 down\n"
            "O info   db1\n"
            "O warn     serfHealth on db1 status is WARNING\n"
            "O warn   db1 - 1 services: 0 up, 1 warning, 0 down\n"
            "O info   ztest-node\n"
            "O info     serfHealth on ztest-node status is PASSING\n"
            "O info   ztest-node - 1 services: 1 up, 0 warning, 0 down\n"
            "O info Consul service verification complete\n"
            "S warn mem on app1.example.com status is MAINTENANCE\n"
            "S error net on app1.example.com status is CRITICAL\n"
            "S info app1 - 4 services: 2 up, 1 warning, 1 down\n"
            "S warn serfHealth on db1 status is WARNING\n"
            "S info db1 - 1 services: 0 up, 1 warning, 0 down\n"
            "S info ztest-node - 1 services: 1 up, 0 warning, 0 down\n");
  EXPECT_EQ(r.Status(), Status::failed);

  // A node that cannot be asked ends the test there.
  e.consul.AddFault({.path_prefix = "/v1/health/node/db1", .status = 500, .body = "boom"});
  Result cut = consulServices({});
  const std::string dump = Dump(cut);
  EXPECT_EQ(dump.find("db1 - "), std::string::npos) << dump;
  EXPECT_EQ(dump.find("ztest-node"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("verification complete"), std::string::npos) << dump;
  EXPECT_EQ(cut.Messages.back().Text,
            "Unable to query health of Consul node db1: Unexpected response code: 500 (boom)");

  e.consul.AddFault({.path_prefix = "/v1/catalog/nodes", .status = 403, .body = "Permission denied"});
  EXPECT_EQ(Dump(consulServices({})),
            "O info Status of Consul checks by node...\n"
            "S error Unable to query Consul nodes: Unexpected response code: 403 (Permission denied)\n");
}

TEST(OpsServices, RegisteredOnEveryNodeOrOnce) {
  rest::testenv::Env e;
  e.consul.AddNode({.name = "n2"});
  for (const char* node : {"n2", "ztest-node"}) {
    const std::string n = node;
    e.consul.AddService({.id = "ops-agent-" + n, .name = "ops-agent", .node = n});
    e.consul.AddService({.id = "alert-track-" + n, .name = "alert-track", .node = n});
    e.consul.AddService({.id = "stream-kopa-" + n, .name = "stream-kopa", .node = n});
  }
  e.consul.AddService({.id = "watch-log-a", .name = "watch-log", .node = "n2"});
  e.consul.AddService({.id = "watch-log-b", .name = "watch-log", .node = "n2"});
  e.consul.AddService({.id = "ops-agentsrv", .name = "ops-agentsrv", .node = "n2"});
  Result r = opsServices({});
  std::string summary;
  for (const auto& m : r.Messages) summary += String(m.Level) + " " + m.Text + "\n";
  EXPECT_EQ(summary,
            "warn Multiple instances of watch-log registered on n2\n"
            "error No instance of watch-log registered on ztest-node\n"
            "warn 2 instances of stream-kopa found when only one expected\n");
  EXPECT_EQ(r.Output.size(), 9u);
  EXPECT_EQ(r.Output.front().Text, "Found ops-agent registered on n2");
  EXPECT_EQ(r.Status(), Status::failed);

  // Each service's check stands alone: one failed query spoils only its own.
  e.consul.AddFault({.path_prefix = "/v1/catalog/service/alert-track", .status = 500, .body = "x"});
  Result one = opsServices({});
  ASSERT_EQ(one.Messages.size(), 4u);
  EXPECT_EQ(one.Messages[0].Text, "Unable to query Consul services: Unexpected response code: 500 (x)");
}

}  // namespace
}  // namespace validate
