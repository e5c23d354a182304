// A deployment for `zol-ops validate` to check: the Consul test server
// loaded from testdata/consul.json, one logon test server that is both the
// deployment's web entry point (the Consul "httpd" service) and its
// analytic-server management, the test broker with the suite's exchanges,
// and the program run as an operator runs it (through a pipe or on a
// pseudo-terminal).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/consul_test_server.h"
#include "testing/logon_test_server.h"
#include "testing/test_support.h"

namespace validatetest {

inline constexpr const char* kConsulToken = "validate-token";
inline constexpr const char* kClientSecret = "validate-secret";

// The broker's URI, "" when there is none.
std::string BrokerURI();

// Declares the exchanges the suite publishes to (durable topic exchanges,
// as its publishers declare them), creating no queue.
void DeclareSuiteExchanges();

// The names of the broker's queues (rabbitmqctl list_queues).
std::set<std::string> BrokerQueues();

class Deployment {
 public:
  // Healthy: every test passes at every level.
  Deployment();

  ztest::ConsulTestServer& consul() { return *consul_; }
  ztest::LogonTestServer& web() { return web_; }

  // The environment of a run: nothing of the caller's but these settings.
  // Entries of `extra`, then those of AddEnv, win over the deployment's own.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const;

  // Runs `program` (default: the built zol-ops) to its end with Env(extra).
  ztest::ChildResult Run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
                         const std::string& program = "") const;

  // The same with standard output on a pseudo-terminal; what it printed
  // and its exit status.
  struct TerminalRun {
    std::string out;
    int exit_code = -1;
  };
  TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) const;

  // The text with the run's start-line time stamp, the servers' ports and
  // the host name made fixed, for golden files.
  std::string Normalize(std::string text) const;

  // Adds a setting to the environment of every later run.
  void AddEnv(std::string setting) { env_.push_back(std::move(setting)); }

  // Sets the analytic servers and their states.
  void SetServers(const std::vector<std::pair<std::string, std::string>>& servers);

 private:
  std::unique_ptr<ztest::ConsulTestServer> consul_;
  ztest::LogonTestServer web_;
  std::vector<std::string> env_;  // added by AddEnv
};

}  // namespace validatetest
