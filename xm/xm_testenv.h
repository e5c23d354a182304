// Test support of the agent package: the agent's catalogs registered, the
// logger front end writing into its console buffer (and a scratch log file),
// a way to read back what was logged, and the Consul client pointed at a
// test server.
#pragma once

#include <string>

#include "testing/consul_test_server.h"
#include "testing/test_support.h"
#include "xm/model/xmtask.h"

namespace xm::testenv {

// Everything logged since the previous call, as formatted records.
std::string takeLog();

// Points the Consul client at the test server: its address in `env`, no
// token, and the client initialised again from that environment.
void useConsul(ztest::EnvGuard& env, const ztest::ConsulTestServer& consul);

// Every read below the base key "config" answers 500 from now on.
void failConsulReads(ztest::ConsulTestServer& consul);

// A task whose collector is the shell script `script`, written as
// "<name>.sh" into the program directory `bin`: run every second, no
// publisher, "cancel" on an error and a time-out, status "Stopped".
TaskInfo scriptTask(const ztest::TempDir& bin, const std::string& name, const std::string& script,
                    const std::string& runType);

}  // namespace xm::testenv
