#include <gtest/gtest.h>

#include <regex>

#include "common/rest/rest.h"
#include "testing/rest_testenv.h"

namespace rest {
namespace {

const char* kSecretKey = "config/ops/oauth2.client.clientSecret";

// The logon service as the web services' base URI, an admin token from its
// Consul end point.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    e.Set("ZOL_SERVICES_ENDPOINT", e.logon_server.url());
    e.logon_server.SetConsulToken(testenv::kConsulToken);
    auto t = AccessToken("ops");
    ASSERT_TRUE(t) << t.error().text();
    admin = *t;
  }
  // Every value no log line may show.
  void ExpectNoSecretsLogged(const std::vector<std::string>& more = {}) {
    std::string logs = e.Logs();
    std::vector<std::string> secrets = e.logon_server.IssuedTokens();
    secrets.push_back(testenv::kConsulToken);
    secrets.insert(secrets.end(), more.begin(), more.end());
    for (const auto& s : secrets) EXPECT_EQ(logs.find(s), std::string::npos) << s << " in\n" << logs;
  }
  testenv::Env e;
  std::string admin;
};

TEST_F(Registration, AccessTokenRequest) {
  auto req = e.logon_server.log().last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/ZOLLogon/oauth/clients/consul?callback=false&serviceId=ops");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("Content-type"), "application/json");
  EXPECT_EQ(req.header("X-Consul-Token"), testenv::kConsulToken);
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(e.logon_server.IssuedTokens().back(), admin);
  EXPECT_NE(e.Logs().find("Successfully obtained access token for ops: ********"), std::string::npos);

  e.logon_server.SetConsulToken("another");
  auto refused = AccessToken("ops");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("status code 403"), std::string::npos) << refused.error().text();
  ExpectNoSecretsLogged();
}

TEST_F(Registration, RegisterStoresTheSecretAndDeleteRemovesIt) {
  auto secret = RegisterClient(admin, "zol.ops");
  ASSERT_TRUE(secret) << secret.error().text();
  EXPECT_TRUE(std::regex_match(*secret, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *secret;
  auto req = e.logon_server.log().last();
  EXPECT_EQ(req.target, "/ZOLLogon/oauth/clients");
  EXPECT_EQ(req.header("Accept"), "*/*");
  EXPECT_EQ(req.header("Content-type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer " + admin);
  EXPECT_EQ(req.body, R"({"client_id":"zol.ops","client_secret":")" + *secret +
                          R"(","authorized_grant_types":["client_credentials"],"authorities":["ACTUATOR"]})");
  ASSERT_TRUE(e.consul.GetKey(kSecretKey));
  EXPECT_EQ(e.consul.GetKey(kSecretKey)->value, *secret);
  EXPECT_EQ(IsClientRegistered("zol.ops").value_or(false), true);

  // The stored secret gets tokens.
  e.Set("KIV_OAUTH_URI", e.logon_server.url());
  EXPECT_TRUE(Token("zol.ops"));

  // A second registration of the same client is refused with the body.
  auto again = RegisterClient(admin, "zol.ops");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "client registration failed: Client already exists: zol.ops");

  ASSERT_TRUE(DeleteClient(admin, "zol.ops", true));
  req = e.logon_server.log().last();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.target, "/ZOLLogon/oauth/clients/zol.ops");
  EXPECT_EQ(req.header("Authorization"), "Bearer " + admin);
  EXPECT_EQ(req.header("Accept"), "*/*");
  EXPECT_FALSE(e.consul.GetKey(kSecretKey));
  EXPECT_EQ(IsClientRegistered("zol.ops").value_or(true), false);
  EXPECT_NE(e.Logs().find("The client zol.ops was successfully deleted"), std::string::npos);
  EXPECT_NE(e.Logs().find("POST /ZOLLogon/oauth/clients HTTP/1.1"), std::string::npos);  // the dumps ran
  ExpectNoSecretsLogged({*secret});
}

TEST_F(Registration, ConsulFailureAfterRegistrationUndoesIt) {
  ztest::Fault down;
  down.method = "PUT";
  down.path_prefix = "/v1/kv/";
  down.status = 500;
  down.body = "kv down";
  e.consul.AddFault(down);
  auto r = RegisterClient(admin, "zol.ops");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("500"), std::string::npos) << r.error().text();
  EXPECT_EQ(e.logon_server.log().last().method, "DELETE");
  EXPECT_FALSE(e.logon_server.ClientSecret("zol.ops"));

  // When the undoing fails too, that is logged at error level.
  e.logon_server.AddFault({.method = "DELETE", .path_prefix = "/ZOLLogon/", .nth = 1, .times = 1, .status = 500,
                           .body = "no", .delay = {}, .drop = false});
  e.consul.AddFault(down);
  ASSERT_FALSE(RegisterClient(admin, "zol.ops"));
  std::string logs = e.Logs();
  EXPECT_NE(logs.find("Unable to write client secret to Consul: unable to delete client: no"), std::string::npos)
      << logs;
  EXPECT_NE(logs.find(R"("level":"error")"), std::string::npos) << logs;
  ExpectNoSecretsLogged({*e.logon_server.ClientSecret("zol.ops")});
}

TEST_F(Registration, StatusHandling) {
  e.logon_server.AddFault({.method = "POST", .path_prefix = "/ZOLLogon/oauth/clients", .nth = 1, .times = 1,
                           .status = 400, .body = "bad client", .delay = {}, .drop = false});
  EXPECT_EQ(RegisterClient(admin, "zol.x").error().text(), "client registration failed: bad client");

  EXPECT_EQ(DeleteClient(admin, "zol.gone", true).error().text(), "the client was not found");
  EXPECT_TRUE(DeleteClient(admin, "zol.gone", false));
  EXPECT_NE(e.Logs().find("The client zol.gone is not currently registered"), std::string::npos);
  EXPECT_EQ(DeleteClient("wrong", "zol.gone", false).error().text(),
            R"(unable to delete client: {"error":"unauthorized"})");

  // A body that echoes the secret, or runs on, reaches the error masked and
  // cut.
  const std::string echoed = R"({"client_secret":"e5c4a1b0-live","access_token":["t1","t2"],"pad":")" +
                             std::string(4000, 'p') + "\"}";
  e.logon_server.AddFault({.method = "POST", .path_prefix = "/ZOLLogon/oauth/clients", .nth = 1, .times = 1,
                           .status = 409, .body = echoed, .delay = {}, .drop = false});
  e.logon_server.AddFault({.method = "DELETE", .path_prefix = "/ZOLLogon/oauth/clients/", .nth = 1, .times = 1,
                           .status = 500, .body = echoed, .delay = {}, .drop = false});
  for (const std::string& text : {RegisterClient(admin, "zol.y").error().text(),
                                  DeleteClient(admin, "zol.y", false).error().text()}) {
    EXPECT_EQ(text.find("e5c4a1b0"), std::string::npos) << text;
    EXPECT_EQ(text.find("t2"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"client_secret":"********","access_token":"********","pad":"ppp)"), std::string::npos)
        << text;
    EXPECT_LT(text.size(), 1100u);
  }

  // Deleted at the logon service while the Consul key cannot go: success.
  e.logon_server.AddClient("zol.k", "s");
  e.consul.SetKey("config/k/oauth2.client.clientSecret", "s");
  ztest::Fault down;
  down.method = "DELETE";
  down.path_prefix = "/v1/kv/";
  down.status = 500;
  e.consul.AddFault(down);
  EXPECT_TRUE(DeleteClient(admin, "zol.k", true));
  EXPECT_NE(e.Logs().find("Unable to delete Consul key [config/k/oauth2.client.clientSecret]: "), std::string::npos);

  // Ids that would escape their key or path.
  for (const char* bad : {"", "a/b", "zol..", "..", "zol."}) {
    EXPECT_FALSE(RegisterClient(admin, bad)) << bad;
    EXPECT_FALSE(DeleteClient(admin, bad, false)) << bad;
  }
}

TEST_F(Registration, EmptySecretIsRegisteredButGetsNoToken) {
  e.consul.SetKey(kSecretKey, "");
  EXPECT_EQ(IsClientRegistered("zol.ops").value_or(false), true);
  EXPECT_EQ(Token("zol.ops").error().text(), "zol.ops is not a registered client");
  EXPECT_EQ(IsClientRegistered("other").value_or(true), false);
  e.consul.AddFault({.method = "GET", .path_prefix = "/v1/kv/", .nth = 1, .times = 1, .status = 500, .body = "x",
                     .delay = {}, .drop = false});
  EXPECT_FALSE(IsClientRegistered("zol.ops"));
}

}  // namespace
}  // namespace rest
