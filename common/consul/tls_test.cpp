// Consul over https: the CA bundle and the verification switch.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "common/consul/consul.h"
#include "testing/consul_testenv.h"

namespace consul {
namespace {

// A CA and a server certificate for 127.0.0.1 signed by it, made by the
// openssl command in a temporary directory.
class Certs {
 public:
  // Makes the CA, then the server's key and request, then the signed certificate. Each step needs
  // the files of the one before, so the first failure skips the rest and leaves ok_ false for the
  // test to assert on. The subjectAltName entry lets the certificate match an address rather than
  // a host name.
  Certs() {
    const std::string d = dir_.path();
    dir_.WriteFile("ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    ok_ = run("openssl req -x509 -nodes -newkey rsa:2048 -days 2 -subj /CN=TestCA -keyout " + d +
              "/ca.key -out " + d + "/ca.pem") &&
          run("openssl req -new -nodes -newkey rsa:2048 -subj /CN=127.0.0.1 -keyout " + d +
              "/server.key -out " + d + "/server.csr") &&
          run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
              "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
  }
  bool ok() const { return ok_; }
  std::string path(const char* name) const { return dir_.Join(name); }

 private:
  // A missing openssl also ends in a non-zero status and counts as failure.
  static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  ztest::TempDir dir_;
  bool ok_ = false;
};

// A minimal https agent answering one key.
class HttpsAgent {
 public:
  explicit HttpsAgent(const Certs& certs)
      : server_(certs.path("server.pem").c_str(), certs.path("server.key").c_str()) {
    // The Value field is base64, as in Consul's KV API; the test expects the decoded "v".
    server_.Get("/v1/kv/k", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"([{"Key":"k","Value":"dg==","Flags":0,"CreateIndex":1,"ModifyIndex":1}])",
                      "application/json");
    });
    // One request per connection: the client would keep its connection
    // open and stop() wait for it.
    server_.set_keep_alive_max_count(1);
    // Binding before the thread starts makes port_ valid for address() once the constructor
    // returns. The loop below then waits, for about two seconds at least if need be, until the
    // server runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // listen_after_bind returns only after stop(), so joining first would hang. The join must also
  // come before server_ is destroyed, because the thread uses it.
  ~HttpsAgent() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(ConsulTLS, CABundleAndVerificationSwitch) {
  Certs certs;
  ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
  HttpsAgent agent(certs);
  testenv::CleanEnv e;
  e.env.Unset("KIV_CACERT");
  e.UseServer(agent.address(), "tok");

  e.env.Set("CONSUL_CACERT", certs.path("ca.pem"));
  Initialize();
  auto trusted = KVGet("k");
  // On failure the comparison shows the error text in place of the value.
  EXPECT_EQ(trusted.value_or(trusted.error().text()), "v");

  e.env.Unset("CONSUL_CACERT");
  Initialize();
  auto untrusted = KVGet("k");
  ASSERT_FALSE(untrusted);
  // Only the start is compared, since the rest of the text depends on the TLS failure.
  EXPECT_EQ(untrusted.error().text().rfind("Get \"" + agent.address() + "/v1/kv/k\": tls: ", 0), 0u)
      << untrusted.error().text();

  // The CA is still unset, so success here is due to the switch alone.
  e.env.Set("CONSUL_HTTP_SSL_VERIFY", "false");
  Initialize();
  auto unverified = KVGet("k");
  EXPECT_EQ(unverified.value_or(unverified.error().text()), "v");

  // Reads the settings again without this agent's address, because the agent stops when the test
  // ends.
  e.env.Unset("CONSUL_HTTP_SSL_VERIFY");
  e.env.Unset("CONSUL_HTTP_ADDR");
  Initialize();
}

}  // namespace
}  // namespace consul
