// Test helper: a clean environment pointed at a Consul test server (with a
// token) and a logon test server, the default logger at debug level with its
// records captured, and a test CA trusted by the process's TLS settings.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/consul/consul.h"
#include "testing/consul_testenv.h"
#include "common/logging/logging.h"
#include "testing/consul_test_server.h"
#include "testing/logon_test_server.h"

namespace rest::testenv {

inline constexpr const char* kConsulToken = "consul-token-7f3a";

// The certificates of every https server in the process. They must be
// trusted before the process's TLS settings are first used, so a global
// environment makes them before any test runs.
inline ztest::TestCertificates& Certs() {
  static ztest::TestCertificates* certs = new ztest::TestCertificates();  // lives for the process
  return *certs;
}

class CertEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(Certs().ok()) << "openssl could not make the test certificates";
    ::setenv("KIV_CACERT", Certs().CAFile().c_str(), 1);
  }
};

// Keeps every record of the loggers it is added to, as JSON text.
class Capture : public logging::Handler {
 public:
  core::Result<void> Log(const event::log::Payload& p) override {
    auto text = p.MarshalJSON();
    std::lock_guard lock(mu_);
    lines_.push_back(text ? *text : p.Message);
    return core::Ok();
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Env {
 public:
  explicit Env(ztest::LogonConfig logon = {}) : logon_server(std::move(logon)) {
    for (const char* n : {"KIV_OAUTH_URI", "ZOL_SERVICES_ENDPOINT", "KIV_OAUTH_CLIENT_SECRET", "no_proxy",
                          "NO_PROXY"}) {
      clean.env.Unset(n);
    }
    clean.UseServer(consul.address(), kConsulToken);
    consul.SetToken(kConsulToken);
    consul::Initialize();
    auto& log = logging::Default();
    savedLevel_ = log.GetLevel();
    savedHandlers_ = log.Handlers();
    log.SetLevel(logging::Level::debug);
    log.SetHandlers({capture});
  }
  ~Env() {
    auto& log = logging::Default();
    log.SetHandlers(savedHandlers_);
    log.SetLevel(savedLevel_);
  }

  void Set(const std::string& name, const std::string& value) { clean.env.Set(name, value); }
  std::string Logs() const { return capture->All(); }

  consul::testenv::CleanEnv clean;
  ztest::ConsulTestServer consul;
  ztest::LogonTestServer logon_server;
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();

 private:
  logging::Level savedLevel_;
  std::vector<std::shared_ptr<logging::Handler>> savedHandlers_;
};

}  // namespace rest::testenv
