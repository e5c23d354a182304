// What the server refuses and what it keeps out of its log: pages and
// commands asked for by a name that is not this host's, browsers' requests
// from other sites, form bodies that leave no payload, and secrets in debug
// records.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rc/fuzz/rcfuzz_request.h"
#include "rc/rc_testenv.h"
#include "rc/rcpipe.h"
#include "rc/rcserver.h"
#include "testing/test_support.h"

using namespace std::chrono_literals;

namespace rc {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testenv::request;
using testenv::ServerTest;

const std::string kPageToken = "0123456789abcdef0123456789abcdef";
const std::string kForeignHost = "Forbidden: the request's Host is not this host.\n";
const std::string kForeignOrigin = "Forbidden: the request comes from a page that is not this server's.\n";

std::size_t fileCount(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST_F(ServerTest, PagesAndCommandsOnlyForThisHostsNames) {
  Options u;
  u.ui = true;
  make(u);
  const Pairs token = {{"token", kPageToken}};
  struct Target {
    std::string method, path;
    Pairs params;
  } targets[] = {
      {"GET", "/", {}},          {"GET", "/ui menu", {}},     {"GET", "/ui list", {}},
      {"GET", "/ui info", {}},   {"GET", "/ui version", {}},  {"GET", "/ui about", {}},
      {"GET", "/ui debug", {}},  {"GET", "/favicon.ico", {}}, {"GET", "/favicon", {}},
      {"GET", "/nosuch", {}},    {"POST", "/ui menu", {}},    {"POST", "/ui env", token},
      {"POST", "/ui shutdown", token},
  };
  struct {
    const char* label;
    std::string host;
    bool hasOrigin;
    std::string origin;
    std::string getRefusal, postRefusal;  // "" when served
  } rows[] = {
      {"a foreign name", "evil.example:7084", false, "", kForeignHost, kForeignHost},
      {"a foreign name without a port", "evil.example", false, "", kForeignHost, kForeignHost},
      {"a foreign name with its own Origin", "evil.example:7084", true, "http://evil.example:7084", kForeignHost,
       kForeignHost},
      {"a name ending like this host's", "xdrop.example:7084", false, "", kForeignHost, kForeignHost},
      {"no Host", "", false, "", kForeignHost, kForeignHost},
      {"this host, a foreign Origin", "drop.example:7084", true, "http://evil.example", "", kForeignOrigin},
      {"this host, an Origin of another port", "drop.example:7084", true, "http://drop.example:8080", "",
       kForeignOrigin},
      {"this host, an opaque Origin", "drop.example:7084", true, "null", "", kForeignOrigin},
      {"this host and its Origin", "drop.example:7084", true, "http://drop.example:7084", "", ""},
      {"this host in capitals", "DROP.Example:7084", false, "", "", ""},
      {"the loopback address in brackets", "[::1]:7084", false, "", "", ""},
      {"localhost", "localhost:7084", false, "", "", ""},
  };
  int servedShutdowns = 0;
  for (const auto& row : rows) {
    for (const auto& t : targets) {
      SCOPED_TRACE(std::string(row.label) + ": " + t.method + " " + t.path);
      Request r = request(t.method, t.path, t.params);
      r.host = row.host;
      r.hasOrigin = row.hasOrigin;
      r.origin = row.origin;
      Reply w = serve(r);
      const std::string& refusal = t.method == "GET" ? row.getRefusal : row.postRefusal;
      if (refusal.empty()) {
        EXPECT_EQ(w.status, 200);
        if (t.path == "/ui shutdown") ++servedShutdowns;
      } else {
        EXPECT_EQ(w.status, 403);
        EXPECT_EQ(w.body, refusal);  // no page, so no token and no environment
      }
    }
  }
  EXPECT_EQ(shutdowns, servedShutdowns);
  EXPECT_EQ(server->stats().Snapshot().all.errorCount, 0u);  // a refusal is no error of the server's
  EXPECT_THAT(messages(), testing::Contains("Request refused: the request's Host is not this host "
                                            "(Host evil.example:7084, client 127.0.0.1:40123)"));
}

TEST_F(ServerTest, PayloadSendersMayUseAnyNameButBrowsersOnlyThisServersPages) {
  // The broker address answers nothing: a publish that was tried shows.
  env.Set("KIV_AMQP_URI", "amqp://guest:guest@127.0.0.1:1/");
  struct {
    const char* label;
    std::string path, host;
    bool hasOrigin;
    std::string origin;
    int status;
    std::size_t stored;
  } rows[] = {
      {"a sender through an alias", "/log", "alias.example:7084", false, "", 200, 1},
      {"a sender through this host's name", "/log", "drop.example:7084", false, "", 200, 1},
      {"a page of this server", "/log", "drop.example:7084", true, "http://drop.example:7084", 200, 1},
      {"a rebinding page", "/log", "evil.example:7084", true, "http://evil.example:7084", 403, 0},
      {"a page of another site", "/log", "127.0.0.1:7084", true, "http://evil.example", 403, 0},
      {"a rebinding page to /fwd", "/fwd", "evil.example:7084", true, "http://evil.example:7084",
       403, 0},
      {"a page of another site to /fwd", "/fwd", "localhost:7084", true, "null", 403, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::filesystem::remove_all(dropDir());
    make();
    Request r = request("POST", row.path, {{"exchange", "zol.log"}}, "{\"a\":1}");
    r.host = row.host;
    r.hasOrigin = row.hasOrigin;
    r.origin = row.origin;
    Reply w = serve(r);
    EXPECT_EQ(w.status, row.status);
    EXPECT_EQ(fileCount(dropDir()), row.stored);
    if (row.status == 403) {
      const auto got = messages();
      ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);  // nothing tried: no publisher, no file
      EXPECT_THAT(got[0], ::testing::StartsWith("Request refused: "));
      EXPECT_EQ(server->stats().Snapshot().all.errorCount, 0u);
    }
  }
}

TEST_F(ServerTest, FormBodyLeavesNoPayloadAndIsRefused) {
  env.Set("KIV_AMQP_URI", "amqp://guest:guest@127.0.0.1:1/");
  PipeTask pipe;
  pipe.Start("cat", "");
  ASSERT_TRUE(ztest::WaitFor("the pipe program to start", [&] { return pipe.Piping(); }, 20s));
  const std::string json = R"({"version":1,"value":12})";
  struct {
    const char* label;
    std::string path;
    Pairs params;
    std::size_t formBytes;
    int status;
    std::size_t stored;
    std::uint64_t errors, successes;
  } rows[] = {
      {"a JSON body sent as a form to /log", "/log", {{json, ""}}, json.size(), 400, 0, 1, 0},
      {"form fields to /log", "/log", {{"name", "formname"}}, 13, 400, 0, 1, 0},
      {"a JSON body sent as a form to /fwd", "/fwd", {{json, ""}, {"exchange", "zol.metric"}},
       json.size(), 400, 0, 1, 0},
      {"a JSON body sent as a form to /pipe", "/pipe", {{json, ""}}, json.size(), 400, 0, 1, 0},
      {"an empty form body to /log is an empty payload", "/log", {}, 0, 200, 1, 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::filesystem::remove_all(dropDir());
    make({}, &pipe);
    Request r = request("POST", row.path, row.params, "");
    r.formBytes = row.formBytes;
    Reply w = serve(r);
    EXPECT_EQ(w.status, row.status);
    EXPECT_EQ(fileCount(dropDir()), row.stored);
    const Statistics s = server->stats().Snapshot();
    EXPECT_EQ(s.all.errorCount, row.errors);
    EXPECT_EQ(s.all.numCopies, row.successes);
    if (row.status == 400) {
      EXPECT_EQ(w.body,
                "Bad request: the body was sent as a form (Content-Type application/x-www-form-urlencoded), so its "
                "fields are parameters and no payload is left; nothing was done with it. Send the payload with its "
                "own content type, for example application/json.\n");
      EXPECT_THAT(messages(), testing::ElementsAre("A body of " + std::to_string(row.formBytes) +
                                                   " bytes was sent as a form, so no payload is left in it; nothing "
                                                   "was done with the request"));
    }
  }
  // A page's own form is no payload: its fields are what it takes.
  Options u;
  u.ui = true;
  make(u, &pipe);
  Request r = request("POST", "/ui env", {{"token", kPageToken}});
  r.formBytes = 38;
  EXPECT_EQ(serve(r).status, 200);
  pipe.Stop(std::chrono::seconds(5));
}

// Every request with secrets in it, served with -debug: none of them may
// reach the log, whatever the record.
TEST_F(ServerTest, DebugLogHasNoSecretOfParametersHeadersOrBodies) {
  const std::string filler(990, 'f');
  struct {
    const char* label;
    std::string path;
    Pairs params, headers;
    std::string body;
    std::vector<std::string> secrets;
  } rows[] = {
      {"parameters named like secrets", "/log",
       {{"password", "PARAMpw1"}, {"my_secret", "PARAMsec2"}, {"api_key", "PARAMkey3"}, {"Token", "PARAMtok4"},
        {"DB_PASSWD", "PARAMpw5"}, {"client_secret", "PARAMcs6"}, {"CONSUL_HTTP_AUTH", "PARAMauth7"}},
       {}, "", {"PARAMpw1", "PARAMsec2", "PARAMkey3", "PARAMtok4", "PARAMpw5", "PARAMcs6", "PARAMauth7"}},
      {"a URI password in a parameter", "/log", {{"target", "amqp://user:PARAMuri@broker:5672/"}}, {}, "",
       {"PARAMuri"}},
      {"headers named like secrets", "/log", {},
       {{"x-api-key", "HDRkey1"}, {"X-Auth-Password", "HDRpw2"}, {"authorization", "Basic HDRauth3"},
        {"cookie", "s=HDRcookie4"}, {"x-consul-token", "HDRtok5"}, {"x-target", "https://u:HDRuri6@h/"}},
       "", {"HDRkey1", "HDRpw2", "HDRauth3", "HDRcookie4", "HDRtok5", "HDRuri6"}},
      {"a JSON body", "/log", {}, {},
       R"({"user":"u","password":"BODYpw1","nested":{"api_key":"BODYkey2","list":[{"my_secret":"BODYsec3"}]},)"
       R"("access_token" : "BODYtok4","pin":{"x_key":["BODYkey5"]},"uri":"amqp://a:BODYuri6@b/","PWD":123456789})",
       {"BODYpw1", "BODYkey2", "BODYsec3", "BODYtok4", "BODYkey5", "BODYuri6", "123456789"}},
      {"a form-like text body", "/log", {}, {}, "user=u&password=TEXTpw1&api_key=TEXTkey2 token=TEXTtok3",
       {"TEXTpw1", "TEXTkey2", "TEXTtok3"}},
      {"a secret cut by the body's limit", "/log", {}, {},
       R"({"f":")" + filler + R"(","password":"CUTpw1CUTpw1CUTpw1CUTpw1CUTpw1"})", {"CUTpw1"}},
      {"a URI password cut by the body's limit", "/log", {}, {},
       std::string(1000, 'x') + " amqp://user:CUTuri1CUTuri1@broker/", {"CUTuri1"}},
      {"a JSON body sent as a form", "/log", {{R"({"password":"FORMpw1","user":"u"})", ""}}, {}, "", {"FORMpw1"}},
      {"a JSON body sent as a form, cut by = and &", "/log",
       {{R"({"password":"FORMa)", R"(FORMb&FORMc"})"}, {R"({"api_key":"FORMd)", R"(FORMe"})"}}, {}, "",
       {"FORMa", "FORMb", "FORMc", "FORMd", "FORMe"}},
      {"a secret in the path", "/log?=&password=PATHpw1", {}, {}, "", {"PATHpw1"}},
      {"a secret in a command word", "/ui password=CMDpw1", {}, {}, "", {"CMDpw1"}},
      {"a secret in the icon's request", "/favicon.ico", {{"api_key", "ICONkey1"}}, {}, "", {"ICONkey1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Options u;
    u.debug = true;
    u.ui = true;
    make(u);
    Request r = request("POST", row.path, row.params, row.body);
    r.headers = row.headers;
    serve(r);
    std::string all;
    for (const auto& m : messages()) all += m + "\n";
    EXPECT_THAT(all, HasSubstr("Server remote header: "));  // the debug records were written
    EXPECT_THAT(all, HasSubstr("********"));
    for (const auto& secret : row.secrets) EXPECT_THAT(all, Not(HasSubstr(secret))) << secret << "\n" << all;
  }
}

TEST(MaskedText, SecretsMaskedTheRestKept) {
  struct {
    std::string in, want;
  } rows[] = {
      {R"({"password": "x", "name":"n"})", R"({"password": "********", "name":"n"})"},
      {R"({"api_key":{"a":[1,"}"]},"b":2})", R"({"api_key":"********","b":2})"},
      {R"({"Secret":12,"keys":3})", R"({"Secret":"********","keys":3})"},
      {R"(["password","x"])", R"(["password","x"])"},  // a string, not a member name
      {R"({"password":"cut off)", R"({"password":"********")"},
      {"name=n&my_secret=s&x=1", "name=n&my_secret=********&x=1"},
      {"notpassword=x", "notpassword=********"},
      {"a.password=x", "a.password=********"},
      {"xpassword_hint=x", "xpassword_hint=x"},
      {"see amqp://u:p@h/ and token=t", "see amqp://u:********@h/ and token=********"},
      {R"({"url":"http://h/?api_key=k&x=1","q":"pwd=p"})", R"({"url":"http://h/?api_key=********&x=1","q":"pwd=********"})"},
      {"x-api-key=k;X_Auth_Password=p", "x-api-key=********;X_Auth_Password=********"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(maskedText(row.in), row.want) << row.in;
}

// The kept inputs of the request fuzz target keep its properties.
TEST_F(ServerTest, RequestFuzzCorpusReplays) {
  make();
  const auto files = ztest::CorpusFiles("rc/fuzz/corpus/rc_request_fuzz");
  EXPECT_FALSE(files.empty());
  for (const auto& [path, bytes] : files) EXPECT_TRUE(fuzz::request(bytes)) << path;
}

}  // namespace
}  // namespace rc
