#include "testing/logon_test_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

namespace ztest {
namespace {

httplib::Headers bearer(const std::string& t) { return {{"Authorization", "Bearer " + t}}; }

TEST(LogonTestServer, TokenRegistrationAndDeletion) {
  LogonTestServer logon;
  logon.AddClient("zol.ops", "s3cret");
  logon.SetConsulToken("ct");
  httplib::Client c("127.0.0.1", logon.port());

  // Client credentials as Basic ("zol.ops:s3cret") and as form fields.
  auto basic = c.Post("/ZOLLogon/oauth/token", {{"Authorization", "Basic em9sLm9wczpzM2NyZXQ="}},
                      "grant_type=client_credentials", "application/x-www-form-urlencoded");
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->status, 200);
  auto tok = nlohmann::json::parse(basic->body);
  EXPECT_EQ(tok["token_type"], "bearer");
  EXPECT_EQ(tok["expires_in"], 3600);
  auto form = c.Post("/ZOLLogon/oauth/token", "grant_type=client_credentials&client_id=zol.ops&client_secret=bad",
                     "application/x-www-form-urlencoded");
  EXPECT_EQ(form->status, 401);
  auto grant = c.Post("/ZOLLogon/oauth/token", "grant_type=password", "application/x-www-form-urlencoded");
  EXPECT_EQ(grant->status, 400);

  // The Consul end point wants the configured token.
  EXPECT_EQ(c.Post("/ZOLLogon/oauth/clients/consul?callback=false&serviceId=ops", {{"X-Consul-Token", "no"}}, "",
                   "application/json")->status,
            403);
  auto admin = c.Post("/ZOLLogon/oauth/clients/consul?callback=false&serviceId=ops", {{"X-Consul-Token", "ct"}},
                      "", "application/json");
  ASSERT_EQ(admin->status, 200);
  std::string t = nlohmann::json::parse(admin->body)["access_token"];

  const std::string reg = R"({"client_id":"zol.x","client_secret":"y"})";
  EXPECT_EQ(c.Post("/ZOLLogon/oauth/clients", reg, "application/json")->status, 401);
  EXPECT_EQ(c.Post("/ZOLLogon/oauth/clients", bearer(t), reg, "application/json")->status, 201);
  EXPECT_EQ(c.Post("/ZOLLogon/oauth/clients", bearer(t), reg, "application/json")->status, 409);
  EXPECT_EQ(c.Post("/ZOLLogon/oauth/clients", bearer(t), "{", "application/json")->status, 400);
  EXPECT_EQ(logon.ClientSecret("zol.x"), "y");
  EXPECT_EQ(logon.RegistrationBody("zol.x"), reg);
  EXPECT_EQ(c.Delete("/ZOLLogon/oauth/clients/zol.x", bearer(t))->status, 200);
  EXPECT_EQ(c.Delete("/ZOLLogon/oauth/clients/zol.x", bearer(t))->status, 404);
  EXPECT_FALSE(logon.ClientSecret("zol.x"));

  EXPECT_EQ(logon.IssuedTokens().size(), 2u);
  EXPECT_EQ(logon.log().Count("POST", "/ZOLLogon/oauth/token"), 3u);
  EXPECT_EQ(logon.log().Count("DELETE", "/ZOLLogon/oauth/clients/"), 2u);
}

TEST(LogonTestServer, CannedAnswersAndFaults) {
  LogonTestServer logon;
  CannedResponse accepted;
  accepted.status = 202;
  logon.SetResponse("POST", "/events", accepted);
  Fault busyOnce;
  busyOnce.method = "GET";
  busyOnce.path_prefix = "/x";
  busyOnce.status = 503;
  busyOnce.body = "busy";
  logon.AddFault(busyOnce);
  httplib::Client c("127.0.0.1", logon.port());
  EXPECT_EQ(c.Post("/events", "{}", "application/json")->status, 202);
  EXPECT_EQ(c.Get("/unknown")->status, 404);
  auto busy = c.Get("/x");
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "busy");
  EXPECT_EQ(c.Get("/x")->status, 404);  // the fault hit once
}

TEST(LogonTestServer, Https) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
  LogonConfig cfg;
  cfg.tls = &certs;
  LogonTestServer logon(cfg);
  EXPECT_EQ(logon.url().rfind("https://127.0.0.1:", 0), 0u);
  logon.AddClient("a", "b");
  httplib::SSLClient c("127.0.0.1", logon.port());
  c.set_ca_cert_path(certs.CAFile().c_str());
  c.enable_server_certificate_verification(true);
  auto r = c.Post("/ZOLLogon/oauth/token", "grant_type=client_credentials&client_id=a&client_secret=b",
                  "application/x-www-form-urlencoded");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace ztest
