// Running zol-ops as an operator does, against the Consul test server
// (loaded from testdata/consul.json) and the test broker.
#pragma once

#include <string>
#include <vector>

#include "testing/consul_test_server.h"
#include "testing/test_support.h"

namespace zolopstest {

// The token the fixture's server requires.
inline constexpr const char* kToken = "ops-token";

// The Consul test server of testdata/consul.json.
ztest::Config Fixture();

// The environment every run starts from: nothing of the caller's, the log
// records as bare messages, UTC, no deployment, the Consul server and its
// token when `consulAddress` is not empty, and the test broker when there
// is one.
std::vector<std::string> BaseEnv(const std::string& consulAddress);

// The argument list that runs zol-ops with exactly `env` (later entries of
// a name win) and `args`.
std::vector<std::string> Command(const std::vector<std::string>& env, const std::vector<std::string>& args);

// Runs zol-ops to its end.
ztest::ChildResult ZolOps(const std::vector<std::string>& env, const std::vector<std::string>& args);

}  // namespace zolopstest
