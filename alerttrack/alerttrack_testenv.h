// Test support of the tracker: its catalogs registered, the Consul client
// pointed at a test server, alert events, and the ring read back.
#pragma once

#include <string>

#include "alerttrack/tracker.h"
#include "testing/consul_test_server.h"
#include "testing/test_support.h"

namespace alerttrack::testenv {

// A Consul test server the process's Consul client uses while it lives.
struct ConsulFixture {
  // With a token, the server requires it and the client sends it.
  explicit ConsulFixture(const std::string& token = "");
  ~ConsulFixture();
  ztest::ConsulTestServer consul;
  ztest::EnvGuard env;
};

// An event carrying an alert notification with the message.
std::string alertEvent(const std::string& message);
// An event of another payload type.
std::string metricEvent();

// "count/head:" and the messages of the stored alerts, oldest first, as a
// reader walks the ring ("-" for a missing slot); or the read's error.
std::string ringText(const ztest::ConsulTestServer& consul);

// The head the count key's flags hold, -1 when none.
long long flagsHead(const ztest::ConsulTestServer& consul);

}  // namespace alerttrack::testenv
