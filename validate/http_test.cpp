// The HTTP connectivity, OAuth and analytic-server tests against the logon
// test server, which also serves the analytic-server management paths.
#include <gtest/gtest.h>

#include "testing/rest_testenv.h"
#include "validate/checks.h"
#include "validate/validate_testenv.h"

namespace validate {
namespace {

using testenv::Dump;

TEST(HttpBase, EntryPointFromTheEnvironmentOrConsul) {
  rest::testenv::Env e;
  Result missing = httpBase({});
  ASSERT_EQ(missing.Messages.size(), 1u);
  EXPECT_EQ(missing.Messages[0].ID, "validate.httpUnavailable");
  EXPECT_NE(missing.Messages[0].Text.find("httpd"), std::string::npos) << missing.Messages[0].Text;

  e.consul.AddService({.name = "httpd", .tags = {"https"}, .address = "10.1.2.3", .port = 8443});
  EXPECT_EQ(Dump(httpBase({})), "O info Base HTTP URI is https://10.1.2.3:8443\n");
  e.Set("ZOL_SERVICES_ENDPOINT", "http://web.example");
  EXPECT_EQ(Dump(httpBase({})), "O info Base HTTP URI is http://web.example\n");
}

TEST(HttpOAuth, TokenForTheProgramsClient) {
  rest::testenv::Env e;
  e.Set("KIV_OAUTH_URI", e.logon_server.url());
  e.logon_server.AddClient("zol.ops", "s3cret");
  e.consul.SetKey("config/ops/oauth2.client.clientSecret", "s3cret");
  EXPECT_EQ(Dump(httpOAuth({})), "O info Successfully obtained OAuth token for zol.ops\n");
  ASSERT_EQ(e.logon_server.IssuedTokens().size(), 1u);
  const std::string token = e.logon_server.IssuedTokens()[0];
  EXPECT_EQ(e.Logs().find(token), std::string::npos);
  EXPECT_EQ(e.Logs().find("s3cret"), std::string::npos);

  e.consul.SetKey("config/ops/oauth2.client.clientSecret", "wrong");
  Result refused = httpOAuth({});
  ASSERT_EQ(refused.Messages.size(), 1u);
  EXPECT_EQ(refused.Messages[0].Text.rfind("Unable to obtain OAuth token for zol.ops: ", 0), 0u);

  e.consul.SetKey("config/ops/oauth2.client.clientSecret", "");
  EXPECT_EQ(Dump(httpOAuth({})),
            "S error Unable to obtain OAuth token for zol.ops: zol.ops is not a registered client\n");
}

TEST(Wek, ServersAndTheirStates) {
  struct Server {
    std::string name;
    int status;
    std::string state;
  };
  struct Row {
    std::string name;
    int listStatus;
    std::string list;
    std::vector<Server> servers;
    std::string want;  // after the base URL line
  } rows[] = {
      {"list 404", 404, "{}", {},
       "S error Unable to retrieve list of WEK servers: The request failed with status code 404\n"},
      {"no servers", 200, R"({"items":[]})", {}, ""},
      {"stopped then running", 200, R"({"items":[{"name":"w1"},{"name":"w2"}],"links":[{"rel":"next"}]})",
       {{"w1", 200, "stopped"}, {"w2", 200, "running"}},
       "O info Found WEK server [w1]\n"
       "O info   Status of [w1] is [stopped]\n"
       "O error   WEK server [w1] is stopped\n"
       "O info Found WEK server [w2]\n"
       "O info   Status of [w2] is [running]\n"
       "S error WEK server [w1] is stopped\n"},
      {"state with a line end", 200, R"({"items":[{"name":"w1"}]})", {{"w1", 200, "running\n"}},
       "O info Found WEK server [w1]\n"
       "O info   Status of [w1] is [running\n]\n"
       "O error   Unknown status for WEK server [w1]: running\n\n"
       "S error Unknown status for WEK server [w1]: running\n\n"},
      {"error page is a state", 200, R"({"items":[{"name":"w 1"}]})", {{"w 1", 500, "oops"}},
       "O info Found WEK server [w 1]\n"
       "O info   Status of [w 1] is [oops]\n"
       "O error   Unknown status for WEK server [w 1]: oops\n"
       "S error Unknown status for WEK server [w 1]: oops\n"},
      {"text item", 200, R"({"items":[{"name":"w1"},"w2"]})", {},
       "S error Unable to retrieve list of WEK servers: Invalid response from wekManagement: string \"w2\"\n"},
      {"name leaving the path", 200, R"({"items":[{"name":".."},{"id":7}]})", {},
       "O info Found WEK server [..]\n"
       "O error   Unable to obtain WEK server status for ..: the server name cannot be part of a request path\n"
       "O info Found WEK server []\n"
       "O error   Unable to obtain WEK server status for : the server name cannot be part of a request path\n"
       "S error Unable to obtain WEK server status for ..: the server name cannot be part of a request path\n"
       "S error Unable to obtain WEK server status for : the server name cannot be part of a request path\n"},
  };
  for (const auto& row : rows) {
    rest::testenv::Env e;
    e.Set("ZOL_SERVICES_ENDPOINT", e.logon_server.url());
    e.logon_server.SetResponse("GET", "/wekManagement/servers", {.status = row.listStatus, .body = row.list});
    for (const auto& s : row.servers) {
      // The server sees the decoded path.
      e.logon_server.SetResponse("GET", "/wekManagement/servers/" + s.name + "/state",
                                 {.status = s.status, .body = s.state, .content_type = "text/plain"});
    }
    Result r = wek({});
    EXPECT_EQ(Dump(r), "O info Base URL is " + e.logon_server.url() + "\n" + row.want) << row.name;
    EXPECT_EQ(e.logon_server.log().Count("GET", "/wekManagement/servers/"), row.servers.size()) << row.name;
  }

  rest::testenv::Env down;
  down.Set("ZOL_SERVICES_ENDPOINT", "http://127.0.0.1:1");
  Result refused = wek({});
  ASSERT_EQ(refused.Messages.size(), 1u);
  EXPECT_EQ(refused.Messages[0].Text,
            "Unable to retrieve list of WEK servers: Get \"http://127.0.0.1:1/wekManagement/servers\": dial tcp "
            "127.0.0.1:1: connect: connection refused");
}

}  // namespace
}  // namespace validate
