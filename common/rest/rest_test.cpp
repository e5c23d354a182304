#include "common/rest/rest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/event/metric/metric.h"
#include "common/rest/mask.h"
#include "testing/rest_testenv.h"

namespace rest {
namespace {

auto* const kCertEnv = ::testing::AddGlobalTestEnvironment(new testenv::CertEnvironment);

TEST(RestDefaultURI, EnvironmentAndHttpdService) {
  {
    testenv::Env e;
    e.Set("ZOL_SERVICES_ENDPOINT", "https://web.example/");
    EXPECT_EQ(DefaultURI().value_or("?"), "https://web.example/");
    EXPECT_EQ(e.consul.log().size(), 0u);  // Consul not asked
    e.Set("KIV_OAUTH_URI", "https://logon.example");
    EXPECT_EQ(DefaultAuthURI().value_or("?"), "https://logon.example");
  }
  struct Row {
    int port;
    std::vector<std::string> tags;
    std::string address;
    std::string want;
  } rows[] = {
      {80, {}, "10.0.0.5", "http://10.0.0.5"},
      {443, {"https"}, "10.0.0.5", "https://10.0.0.5"},
      {8080, {}, "10.0.0.5", "http://10.0.0.5:8080"},
      {8443, {"x", "https"}, "10.0.0.5", "https://10.0.0.5:8443"},
      {443, {"HTTPS"}, "10.0.0.5", "http://10.0.0.5:443"},
      {8080, {}, "", "http://127.0.0.1:8080"},  // the node's address
      {8080, {}, "::1", "http://[::1]:8080"},
  };
  for (const auto& r : rows) {
    testenv::Env e;
    ztest::ServiceSpec s;
    s.name = "httpd";
    s.port = r.port;
    s.tags = r.tags;
    s.address = r.address;
    e.consul.AddService(s);
    EXPECT_EQ(DefaultURI().value_or("error"), r.want) << r.port;
    // Without KIV_OAUTH_URI the logon service is the web services'.
    EXPECT_EQ(DefaultAuthURI().value_or("error"), r.want);
    e.Set("KIV_OAUTH_URI", "http://logon:1");
    EXPECT_EQ(DefaultAuthURI().value_or("error"), "http://logon:1");
  }
  testenv::Env none;
  auto missing = DefaultURI();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("httpd"), std::string::npos) << missing.error().text();
}

TEST(RestHTTPClient, WithoutSecretIsPlain) {
  testenv::Env e;
  auto c = HTTPClient();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->tokens(), nullptr);
  std::string logs = e.Logs();
  EXPECT_NE(logs.find("unable to read client secret for [ops] from Consul: "), std::string::npos) << logs;
  EXPECT_NE(logs.find("OAuth client credentials not available. Using default HTTP client"), std::string::npos);
  EXPECT_EQ(e.consul.log().Count("GET", "/v1/kv/config/ops/oauth2.client.clientSecret"), 1u);
}

TEST(RestHTTPClient, SecretFromConsulOrEnvironment) {
  testenv::Env e;
  e.consul.SetKey("config/ops/oauth2.client.clientSecret", "consul-secret");
  e.Set("KIV_OAUTH_URI", "http://logon.example:9");
  auto c = HTTPClient();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_NE((*c)->tokens(), nullptr);
  EXPECT_EQ((*c)->tokens()->ClientID(), "zol.ops");
  EXPECT_EQ((*c)->tokens()->TokenURL(), "http://logon.example:9/ZOLLogon/oauth/token");
  EXPECT_NE(e.Logs().find("OAuth client credentials found for zol.ops"), std::string::npos);

  // The variable wins over Consul; a secret without a logon service fails.
  e.Set("KIV_OAUTH_CLIENT_SECRET", "env-secret");
  e.clean.env.Unset("KIV_OAUTH_URI");
  EXPECT_FALSE(HTTPClient());
  EXPECT_EQ(e.Logs().find("consul-secret"), std::string::npos);
  EXPECT_EQ(e.Logs().find("env-secret"), std::string::npos);
}

// The token travels to https URLs of the first host only; plain http and
// redirects elsewhere go without it.
TEST(RestHTTPClient, BearerOnlyOverHttpsToTheSameHost) {
  ztest::LogonConfig tlsCfg;
  tlsCfg.tls = &testenv::Certs();
  testenv::Env e(tlsCfg);  // its logon server speaks https
  ztest::LogonTestServer plain;
  e.logon_server.AddClient("zol.ops", "s3cret");
  e.Set("KIV_OAUTH_CLIENT_SECRET", "s3cret");
  e.Set("KIV_OAUTH_URI", e.logon_server.url());
  ztest::CannedResponse ok;
  ok.body = "{}";
  e.logon_server.SetResponse("GET", "/things", ok);
  plain.SetResponse("GET", "/things", ok);
  ztest::CannedResponse away;
  away.status = 302;
  away.headers = {{"Location", plain.url() + "/things"}};
  e.logon_server.SetResponse("GET", "/away", away);

  auto c = HTTPClient();
  ASSERT_TRUE(c) << c.error().text();
  for (int i = 0; i < 2; ++i) {
    auto r = (*c)->Do({.Method = "GET", .URL = e.logon_server.url() + "/things", .Headers = {}, .Body = ""});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Status, 200);
  }
  auto issued = e.logon_server.IssuedTokens();
  ASSERT_EQ(issued.size(), 1u);  // the second request reused the token
  EXPECT_EQ(e.logon_server.log().last().header("Authorization"), "Bearer " + issued[0]);

  auto fetch = e.logon_server.log().entries()[0];
  EXPECT_EQ(fetch.method, "POST");
  EXPECT_EQ(fetch.path, "/ZOLLogon/oauth/token");
  EXPECT_EQ(fetch.body, "grant_type=client_credentials");
  EXPECT_EQ(fetch.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(fetch.header("Authorization"), "Basic em9sLm9wczpzM2NyZXQ=");  // zol.ops:s3cret

  auto overHttp = (*c)->Do({.Method = "GET", .URL = plain.url() + "/things", .Headers = {}, .Body = ""});
  ASSERT_TRUE(overHttp);
  EXPECT_FALSE(plain.log().last().has_header("Authorization"));

  auto redirected = (*c)->Do({.Method = "GET",
                              .URL = e.logon_server.url() + "/away",
                              .Headers = {{"X-Consul-Token", "ct"}},
                              .Body = ""});
  ASSERT_TRUE(redirected) << redirected.error().text();
  EXPECT_EQ(redirected->Status, 200);
  EXPECT_EQ(plain.log().size(), 2u);
  EXPECT_FALSE(plain.log().last().has_header("Authorization"));
  EXPECT_FALSE(plain.log().last().has_header("X-Consul-Token"));
}

TEST(RestHTTPClient, ConnectsDirectlyWhateverTheProxyEnvironment) {
  testenv::Env e;
  ztest::ConsulTestServer proxy;
  for (const char* n : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) e.Set(n, proxy.url());
  for (const char* url : {"http://zol-direct.invalid/x", "https://zol-direct.invalid/x"}) {
    HTTPRequest req;
    req.URL = url;
    req.Headers = {{"Authorization", "Bearer t0k3n"}};
    auto r = PlainClient()->Do(req);
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().text().find("lookup zol-direct.invalid: no such host"), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(proxy.log().size(), 0u);
}

// Credentials in the clear to another machine: one warning per host; loopback,
// https and requests without credentials pass silently.
TEST(RestHTTPClient, WarnsOncePerHostAboutCredentialsOverPlainHttp) {
  testenv::Env e;
  ztest::LogonTestServer local;
  Client c;
  auto send = [&](const std::string& url, HeaderList headers) {
    (void)c.Do({.Method = "GET", .URL = url, .Headers = std::move(headers), .Body = ""});
  };
  send("http://zol-plain.invalid/x", {{"Authorization", "Bearer t"}});
  send("http://zol-plain.invalid/y", {{"X-Consul-Token", "ct"}});
  send("http://zol-other.invalid:8080/x", {{"Cookie", "c=1"}});
  send("http://zol-quiet.invalid/x", {{"Accept", "*/*"}});
  send("https://zol-tls.invalid/x", {{"Authorization", "Bearer t"}});
  send(local.url() + "/x", {{"Authorization", "Bearer t"}});
  send("http://localhost:1/x", {{"Authorization", "Bearer t"}});
  std::string logs = e.Logs();
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto p = logs.find(what); p != std::string::npos; p = logs.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("common.plainHttpCredentials"), 2u) << logs;
  EXPECT_EQ(count("zol-plain.invalid:80"), 1u) << logs;
  EXPECT_EQ(count("zol-other.invalid:8080"), 1u) << logs;
  EXPECT_EQ(count("zol-quiet"), 0u) << logs;
  EXPECT_EQ(count("zol-tls"), 0u) << logs;
}

TEST(RestTokenSource, CachedUntilShortlyBeforeExpiry) {
  testenv::Env e;
  e.logon_server.AddClient("zol.a", "sec");
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  TokenSource src("zol.a", "sec", TokenURL(e.logon_server.url()), PlainClient(), [&now] { return now; });
  auto first = src.Token();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(src.Token()->Value, first->Value);
  now += std::chrono::seconds(3589);  // 11 s left: still good
  EXPECT_EQ(src.Token()->Value, first->Value);
  now += std::chrono::seconds(2);  // 9 s left: renewed
  EXPECT_NE(src.Token()->Value, first->Value);
  EXPECT_EQ(e.logon_server.IssuedTokens().size(), 2u);

  // Without a lifetime a token is kept.
  e.logon_server.SetTokenLifetime(0);
  TokenSource forever("zol.a", "sec", TokenURL(e.logon_server.url()), PlainClient(), [&now] { return now; });
  auto t = forever.Token();
  now += std::chrono::hours(1000);
  EXPECT_EQ(forever.Token()->Value, t->Value);

  // Bad credentials: the status, no secret.
  TokenSource bad("zol.a", "wrong", TokenURL(e.logon_server.url()), PlainClient());
  auto refused = bad.Token();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("cannot fetch token: status code 401", 0), 0u) << refused.error().text();
}

// Lifetimes beyond what the clock holds are cut to a year with a warning;
// negative or unreadable ones mean no expiry, as a missing one does.
TEST(RestTokenSource, HostileLifetimesAreRangeChecked) {
  testenv::Env e;
  const auto year = TokenSource::kMaxTokenLifetime;
  struct {
    const char* expires;
    bool clamped;
    bool expiry;
  } cases[] = {
      {"1e30", true, true},  {"-1e30", false, false},  {"\"99999999999999999999999\"", true, true},
      {"9223372036854775807", true, true}, {"-5", false, false}, {"\"soon\"", false, false}, {"120.7", false, true},
  };
  for (const auto& c : cases) {
    ztest::CannedResponse tok;
    tok.content_type = "application/json";
    tok.body = std::string(R"({"access_token":"t1","token_type":"bearer","expires_in":)") + c.expires + "}";
    e.logon_server.SetResponse("POST", "/hostile/token", tok);
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto started = now;
    TokenSource src("zol.a", "sec", e.logon_server.url() + "/hostile/token", PlainClient(), [&now] { return now; });
    auto t = src.Token();
    ASSERT_TRUE(t) << c.expires << ": " << t.error().text();
    if (c.clamped) {
      EXPECT_EQ(t->Expiry, started + year) << c.expires;
    } else {
      EXPECT_EQ(t->Expiry != std::chrono::steady_clock::time_point{}, c.expiry) << c.expires;
      if (c.expiry) {
        EXPECT_LT(t->Expiry, started + std::chrono::seconds(200)) << c.expires;
      }
    }
    EXPECT_EQ(e.Logs().find("common.tokenLifetimeClamped") != std::string::npos, c.clamped) << c.expires << e.Logs();
    e.capture->Clear();
  }
}

TEST(RestTokenSource, ConcurrentCallersShareOneFetch) {
  testenv::Env e;
  e.logon_server.AddClient("zol.a", "sec");
  ztest::Fault slow;
  slow.path_prefix = "/ZOLLogon/oauth/token";
  slow.delay = std::chrono::milliseconds(200);
  e.logon_server.AddFault(slow);
  TokenSource src("zol.a", "sec", TokenURL(e.logon_server.url()), PlainClient());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (src.Token()) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 6);
  EXPECT_EQ(e.logon_server.log().Count("POST", "/ZOLLogon/oauth/token"), 1u);
}

TEST(RestToken, SecretFromConsulAndClientIdAsGiven) {
  testenv::Env e;
  e.Set("KIV_OAUTH_URI", e.logon_server.url());
  e.consul.SetKey("config/ops/oauth2.client.clientSecret", "s-ops");
  e.consul.SetKey("config/svc/oauth2.client.clientSecret", "s-svc");
  e.consul.SetKey("config/empty/oauth2.client.clientSecret", "");
  e.logon_server.AddClient("zol.ops", "s-ops");
  e.logon_server.AddClient("svc", "s-svc");

  auto ops = Token("zol.ops");
  ASSERT_TRUE(ops) << ops.error().text();
  EXPECT_EQ(e.logon_server.IssuedTokens().back(), *ops);
  auto svc = Token("svc");
  ASSERT_TRUE(svc) << svc.error().text();

  auto empty = Token("zol.empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "zol.empty is not a registered client");
  auto never = Token("zol.never");
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().Is(consul::ErrKeyNotExist()));
  EXPECT_FALSE(Token("zol.../x"));
  EXPECT_FALSE(Token("zol.."));

  std::string logs = e.Logs();
  EXPECT_NE(logs.find("Retrieving token for zol.ops..."), std::string::npos);
  for (const std::string& secret : {std::string("s-ops"), std::string("s-svc"), *ops, *svc}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

class RestEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ep.BaseURI = e.logon_server.url();
    ep.HTTPClient = PlainClient();
  }
  testenv::Env e;
  Endpoint ep;
};

TEST_F(RestEndpoint, CallSendsBodiesWithTheirMediaTypes) {
  auto m = event::metric::NewPayload("cpu", "1.0.0");
  ASSERT_TRUE(ep.Call("POST", "/m", *m));
  auto sent = e.logon_server.log().last();
  EXPECT_EQ(sent.target, "/m");
  EXPECT_EQ(sent.header("Content-type"), "application/vnd.zol.event.metric;version=1");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.body, *m->MarshalJSON());

  ep.Headers = {{"accept", "text/plain"}, {"X-Extra", "1"}};
  ASSERT_TRUE(ep.Call("PUT", "/t?a=1", "raw <text>"));
  sent = e.logon_server.log().last();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.target, "/t?a=1");
  EXPECT_EQ(sent.body, "raw <text>");
  EXPECT_EQ(sent.header("Content-type"), "application/json");
  EXPECT_EQ(sent.header("Accept"), "text/plain");
  EXPECT_EQ(sent.header("X-Extra"), "1");

  ASSERT_TRUE(ep.Call("POST", "/j", nlohmann::json{{"b", "<&>"}, {"a", 1}}));
  EXPECT_EQ(e.logon_server.log().last().body, R"({"a":1,"b":"\u003c\u0026\u003e"})");
  ASSERT_TRUE(ep.Call("GET", "/none"));
  EXPECT_EQ(e.logon_server.log().last().body, "");
}

TEST_F(RestEndpoint, ExchangeChecksStatusAndDecodes) {
  ztest::CannedResponse coll;
  coll.body = R"({"version":1,"count":2,"name":"n","items":[1,{"x":"y"}],"links":[{"rel":"next","href":"/p2"}]})";
  e.logon_server.SetResponse("GET", "/c", coll);
  Collection c;
  ASSERT_TRUE(ep.Exchange("GET", "/c", {}, &c));
  EXPECT_EQ(c.Count, 2);
  EXPECT_EQ(c.Name, "n");
  ASSERT_EQ(c.Items.size(), 2u);
  EXPECT_EQ(c.Items[1]["x"], "y");
  ASSERT_EQ(c.Links.size(), 1u);
  EXPECT_EQ(c.Links[0].Href, "/p2");

  HTTPResponse got;
  auto missing = ep.Exchange("GET", "/nothing", {}, {}, &got);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsHTTPResponseError(missing.error()));
  EXPECT_EQ(missing.error().text(), "The request failed with status code 404");
  EXPECT_EQ(got.Status, 404);
  EXPECT_EQ(got.Body, "404 page not found\n");

  ztest::CannedResponse empty;
  empty.status = 204;
  e.logon_server.SetResponse("DELETE", "/e", empty);
  nlohmann::json j;
  EXPECT_FALSE(ep.Exchange("DELETE", "/e", {}, &j));
  EXPECT_TRUE(ep.Exchange("DELETE", "/e"));

  EXPECT_EQ(Decode(nullptr, &j).error().text(), "nil http.Response. Unable to decode");
}

TEST_F(RestEndpoint, DumpsAtDebugLevelMaskEveryCredential) {
  ep.Headers = {{"Authorization", "Bearer tok-AAA"}, {"X-Consul-Token", "ctok-BBB"}};
  ztest::CannedResponse answer;
  answer.body = R"({"access_token": "acc-CCC", "refresh_token":"ref-DDD"})";
  answer.headers = {{"Set-Cookie", "sid=cook-EEE"}};
  e.logon_server.SetResponse("POST", "/d", answer);
  ASSERT_TRUE(ep.Call("POST", "/d?x=1", nlohmann::json{{"client_secret", "sec-FFF"}, {"id_token", "id-GGG"}}));
  std::string logs = e.Logs();
  for (const char* secret : {"tok-AAA", "ctok-BBB", "acc-CCC", "ref-DDD", "cook-EEE", "sec-FFF", "id-GGG"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in " << logs;
  }
  EXPECT_NE(logs.find("POST /d?x=1 HTTP/1.1"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Authorization: ********"), std::string::npos) << logs;
  EXPECT_NE(logs.find("HTTP/1.1 200 OK"), std::string::npos) << logs;

  // Not at info level.
  logging::Default().SetLevel(logging::Level::info);
  size_t before = e.Logs().size();
  ASSERT_TRUE(ep.Call("POST", "/d"));
  EXPECT_EQ(e.Logs().size(), before);
}

TEST(RestDefaultEndpoint, FirstErrorEndsTheCall) {
  testenv::Env e;
  EXPECT_FALSE(DefaultEndpoint());  // no httpd service
  e.Set("ZOL_SERVICES_ENDPOINT", "http://web:1");
  auto ep = DefaultEndpoint();
  ASSERT_TRUE(ep) << ep.error().text();
  EXPECT_EQ(ep->BaseURI, "http://web:1");
  EXPECT_EQ(ep->AuthURI, "http://web:1");
  EXPECT_TRUE(ep->Headers.empty());
  ASSERT_NE(ep->HTTPClient, nullptr);
}

}  // namespace
}  // namespace rest
