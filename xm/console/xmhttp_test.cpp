/*
 * Exercises the console at two levels. The Console fixture starts real servers and talks to them
 * over loopback sockets, while the ConsoleChecks and ConsoleDispatch tests pass a ready-made
 * request straight to serveRequest on a ConsoleBench, with no socket in between. The fuzz corpus
 * tests push raw wire bytes in, so they cover the request reader too. Fixture tests share the
 * global Xmanager and must leave it without a console; bench tests build their own manager but
 * share the process-wide u.debug, which has to be off again when a test ends.
 */
#include "xm/console/xmhttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/core/text.h"
#include "common/http/url.h"
#include "testing/test_support.h"
#include "xm/console/xmhttp_testenv.h"
#include "xm/exec/xmrunctx.h"
#include "xm/fuzz/xmfuzz_console.h"
#include "xm/options/xmoptions.h"
#include "xm/store/xmjson.h"
#include "xm/xm_testenv.h"
#include "xm/log/xmlogr.h"

namespace xm {
namespace {

// A loopback socket bound to an ephemeral port, listening or not; closed
// with the object.
struct BoundSocket {
  explicit BoundSocket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listening) {
      // The kernel completes connections to a listening socket by itself, up to its backlog, so a
      // probe connects although nothing here calls accept.
      EXPECT_EQ(::listen(fd, 4), 0);
    }
  }
  ~BoundSocket() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// The port is read into the return value before the socket closes, so the caller gets a number it
// can bind itself.
int freePort() {
  BoundSocket s(false);
  return s.port;
}

class Console : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test early. A console or a restart flag left behind
  // would change what the next test's startHttpServer returns.
  void TearDown() override {
    stopHttpServer(Xmanager);
    Xmanager.restart = false;
  }
};

TEST_F(Console, StartsOnceAndServes) {
  int port = freePort();
  ASSERT_TRUE(startHttpServer(Xmanager, port, &LgrUiBuf));
  EXPECT_TRUE(Xmanager.httpStarted);
  // Bound before the start returned: a request made at once is answered.
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/ui%20list");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("zol-ops-agent"), std::string::npos);

  // The port is now in use by the console itself, yet the answer is "already started": the check
  // for a running console comes before the port probe.
  auto again = startHttpServer(Xmanager, port, &LgrUiBuf);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Http server already started");
  Xmanager.restart = true;
  EXPECT_TRUE(startHttpServer(Xmanager, port, &LgrUiBuf));
}

TEST_F(Console, TheUserSignalDuringTheStopPagesStopChangesNothing) {
  for (int round = 0; round < 20; ++round) {
    int port = freePort();
    ASSERT_TRUE(startHttpServer(Xmanager, port, &LgrUiBuf));
    // A reference of its own keeps the server object alive while the self-stop is ending it,
    // whatever the manager does with its pointer meanwhile.
    std::shared_ptr<HttpServer> srv = Xmanager.httpServer;
    // What the stop page does once its page is out, then the user signal's
    // stop at once, while the serving thread is still ending.
    srv->settings().stopSelf();
    auto r = stopConsole(Xmanager);
    ASSERT_FALSE(r) << "round " << round << ": the console was stopped a second time";
    EXPECT_THAT(r.error().text(), ::testing::AnyOf("Http server already stopping", "Http server already stopped"));
    ASSERT_TRUE(ztest::WaitFor("the console to end itself", [&] { return !Xmanager.httpStarted.load(); }));
    EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/ui%20list")) << "round " << round;
    // The next signal starts it again.
    ASSERT_TRUE(startHttpServer(Xmanager, port, &LgrUiBuf)) << "round " << round;
    EXPECT_TRUE(httplib::Client("127.0.0.1", port).Get("/ui%20list")) << "round " << round;
    EXPECT_TRUE(stopConsole(Xmanager));
    EXPECT_EQ(stopConsole(Xmanager).error().text(), "Http server already stopped");
  }
}

TEST_F(Console, AStopRightAfterTheStartEndsTheServingThread) {
  // A stop that comes before the serving loop has begun must still end it.
  // Detached, so that a stop that hangs fails the test instead of hanging it.
  auto result = std::make_shared<std::promise<bool>>();
  auto done = result->get_future();
  // The thread takes its own share of the promise, so it can still set it after a timed-out test
  // has returned.
  std::thread([result] {
    bool ok = true;
    for (int i = 0; i < 200 && ok; ++i) {
      auto srv = HttpServer::Start(Xmanager, freePort(), nullptr);
      ok = srv.has_value();
      if (ok) (*srv)->stop();
    }
    result->set_value(ok);
  }).detach();
  // ASSERT matters here: after a timeout, done.get() below would block for as long as the stop
  // hangs.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a stop never returned";
  EXPECT_TRUE(done.get());
}

TEST_F(Console, RefusesAPortInUse) {
  BoundSocket listening(true);
  auto r = startHttpServer(Xmanager, listening.port, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), core::Sprintf("Http server port %d already in use", listening.port));
  EXPECT_FALSE(Xmanager.httpStarted);

  // Bound but not listening: nothing answers the probe, and the bind itself
  // fails and is reported instead of a server that never serves.
  BoundSocket bound(false);
  r = startHttpServer(Xmanager, bound.port, nullptr);
  ASSERT_FALSE(r);
  // The address in the text is the default one, so KIV_UI_LISTEN must not name another when this
  // test runs.
  EXPECT_EQ(r.error().text(), core::Sprintf("listen tcp 127.0.0.1:%d: address already in use", bound.port));
  EXPECT_FALSE(Xmanager.httpStarted);
}

using ::testing::HasSubstr;

// A request of the bench with the given method, form and headers.
ConsoleReply send(testenv::ConsoleBench& b, const std::string& method, const std::string& path,
                  std::multimap<std::string, std::string> form, const std::string& host = "127.0.0.1:7081",
                  const char* origin = nullptr) {
  auto r = b.request(method, path, std::move(form));
  r.host = host;
  // A null pointer sends no Origin at all, while the string "null" is an Origin that was sent and
  // must be refused.
  if (origin != nullptr) {
    r.hasOrigin = true;
    r.origin = origin;
  }
  return serveRequest(b.s, r);
}

TEST(ConsoleChecks, ChangesNeedAPostWithTheTokenFromThisHostAndOrigin) {
  std::string valid, fresh;
  {
    // This bench only supplies the forms: a real task is marshalled, so that just the description,
    // and for the add the name as well, differs from a task the manager already holds.
    testenv::ConsoleBench b;
    b.fabricate();
    auto j = nlohmann::ordered_json::parse(marshalTaskJSON(taskAttributes(*b.m.xmTaskNames.at("idle"))));
    j["description"] = "changed";
    valid = j.dump();
    j["taskName"] = "fresh";
    fresh = j.dump();
  }
  struct Change {
    std::string path;
    std::multimap<std::string, std::string> form;
  };
  const Change changes[] = {
      {"/ui kill sleeper", {}},   {"/ui enable sleeper", {}}, {"/ui disable sleeper", {}},
      {"/ui quiesce sleeper", {}}, {"/ui quiesceall", {}},     {"/ui restart", {}},
      {"/ui restart force", {}},  {"/ui shutdown", {}},       {"/ui shutdown force", {}},
      {"/ui debug on", {}},       {"/ui stop", {}},           {"/dumpheap", {{"filename", "x"}}},
      {"/tasksave", {{"taskinfo", valid}}}, {"/taskadd", {{"taskinfo", fresh}}},
  };
  struct Way {
    std::string what, method, token, host;
    const char* origin;
  };
  // Each way is right in all but one point, so each check is tried by itself. The wrong token
  // differs in its last character, and the long one starts with the whole right token, so a
  // comparison that stops early or looks only at a prefix would let them through.
  const Way refused[] = {
      {"a GET", "GET", "0123456789abcdef", "127.0.0.1:7081", nullptr},
      {"no token", "POST", "", "127.0.0.1:7081", nullptr},
      {"a wrong token", "POST", "0123456789abcdee", "127.0.0.1:7081", nullptr},
      {"a token too long", "POST", "0123456789abcdef0", "127.0.0.1:7081", nullptr},
      {"a foreign Host", "POST", "0123456789abcdef", "evil.example:7081", nullptr},
      {"no Host", "POST", "0123456789abcdef", "", nullptr},
      {"a foreign Origin", "POST", "0123456789abcdef", "127.0.0.1:7081", "http://evil.example"},
      {"an Origin of another port", "POST", "0123456789abcdef", "127.0.0.1:7081", "http://127.0.0.1:8080"},
      {"an opaque Origin", "POST", "0123456789abcdef", "127.0.0.1:7081", "null"},
  };
  for (const Change& c : changes) {
    testenv::ConsoleBench b;
    b.fabricate();
    b.takeCommands();
    for (const Way& w : refused) {
      auto form = c.form;
      if (!w.token.empty()) form.emplace("token", w.token);
      auto r = send(b, w.method, c.path, form, w.host, w.origin);
      EXPECT_EQ(r.status, 403) << c.path << " by " << w.what;
      // afterSent is work left for after the reply, as a forced shutdown uses it; a refused
      // request must not carry any.
      EXPECT_FALSE(r.afterSent) << c.path << " by " << w.what;
      EXPECT_EQ(b.m.Tasks.size(), 4u) << c.path << " by " << w.what;
      EXPECT_EQ(taskAttributes(*b.m.xmTaskNames.at("idle")).Description, "Never run") << c.path;
      EXPECT_FALSE(u.debug.load()) << c.path << " by " << w.what;
    }
    EXPECT_TRUE(b.commands().empty()) << c.path;
  }
  // The same with everything in order, the console's own Origin included.
  testenv::ConsoleBench b;
  b.fabricate();
  b.takeCommands();
  for (const Change& c : changes) {
    // Switching debug on here would leave u.debug set for the tests that follow.
    if (c.path == "/ui debug on" || c.path == "/ui stop" || c.path == "/dumpheap") continue;
    auto form = c.form;
    form.emplace("token", b.s.token);
    auto r = send(b, "POST", c.path, form, "127.0.0.1:7081", "http://127.0.0.1:7081");
    EXPECT_EQ(r.status, 200) << c.path;
  }
  // Nine scheduler commands were posted but eight arrive: "shutdown force" leaves its work in
  // afterSent, which is not run here, instead of the queue. The order is that of the table, since
  // one bench served them all in turn.
  EXPECT_EQ(b.commands(),
            (std::vector<std::string>{"kill sleeper", "enable sleeper", "disable sleeper", "quiesce sleeper",
                                      "quiesceall", "restart", "restart force", "shutdown"}));
  EXPECT_EQ(taskAttributes(*b.m.xmTaskNames.at("idle")).Description, "changed");
  EXPECT_EQ(b.m.Tasks.size(), 5u);
}

TEST(ConsoleChecks, HostsOfThisHostOnly) {
  testenv::ConsoleBench b;
  // Case and port do not count, and an IPv6 address comes in brackets: "[::1]:7081" matches the
  // bench's "::1".
  for (std::string host : {"127.0.0.1:7081", "localhost", "LocalHost:1", "[::1]:7081", "agenthost", "AGENTHOST:7081"})
    EXPECT_EQ(send(b, "GET", "/ui list", {}, host).status, 200) << host;
  // The name has to match as a whole: "agenthost.evil" only begins with a known name, and
  // "localhost." with its final dot is not one either.
  for (std::string host : {"", "evil.example", "127.0.0.2:7081", "agenthost.evil", "[::2]", "localhost.:7081"}) {
    auto r = send(b, "GET", "/ui list", {}, host);
    EXPECT_EQ(r.status, 403) << host;
    // Searching for an empty string finds it at 0, so for the empty host a byte that the page does
    // not hold is searched for instead.
    EXPECT_EQ(r.body.find(host.empty() ? "\x01" : host), std::string::npos) << "the Host is not echoed";
  }
}

TEST(ConsoleDispatch, RoutesAndCommandWords) {
  testenv::ConsoleBench b;
  b.fabricate();
  struct Case {
    std::string path;
    int status;
    std::string has;
  };
  // Paths are given decoded, with spaces between the command words. Command words are
  // case-sensitive (menu is a page, Menu a 404), a missing or a second task name leads to the
  // selection page, and a path echoed in an error comes out escaped.
  const Case cases[] = {
      {"/", 200, "-- Menu&nbsp&nbsp</b>"},
      {"/ ", 200, "-- Menu&nbsp&nbsp</b>"},
      {"/ui", 200, "-- Menu&nbsp&nbsp</b>"},
      {"/ui menu", 200, "<h3>Server Control Query Debug Interface</h3>"},
      {"/ui Menu", 404, "-- Error&nbsp&nbsp</b>"},
      {"/ui Menu", 404, "Invalid command: Menu"},
      {"/xyz", 404, "Error: Invalid zol-ops-agent command: /xyz"},
      {"/ui/", 404, "Error: Invalid zol-ops-agent command: /ui/"},
      {"/<i>x", 404, "Error: Invalid zol-ops-agent command: /&lt;i&gt;x"},
      {"/ui kill", 200, "Select task name"},
      {"/ui kill a b", 200, "Select task name"},
      {"/ui list status", 200, "-- Task status&nbsp&nbsp</b>"},
      {"/ui debug", 200, "Debug is off."},
      {"/ui debug maybe", 200, "Invalid debug option, must be either on or off."},
      {"/ui debug a b", 200, "-- Debug&nbsp&nbsp</b>\n\t"},
      {"/ui dstate", 200, "Struct xmInfo contents:"},
      {"/ui add", 200, "action=\"/taskadd\""},
      {"/control", 501, "REST API not implimented yet, URL: /control"},
      {"/ui help", 200, "<h2>Help for zol-ops-agent</h2>"},
      {"/ui about", 200, "-- About&nbsp&nbsp</b>"},
      {"/ui info", 200, "-- Information&nbsp&nbsp</b>"},
      {"/ui info extra words", 200, "-- Information&nbsp&nbsp</b>"},
      {"/ui meminfo", 200, "-- Memory Statistics&nbsp&nbsp</b>"},
      {"/ui usage", 200, "-- Usage Statistics&nbsp&nbsp</b>"},
      {"/ui limits", 200, "-- Syetem Limits&nbsp&nbsp</b>"},
      {"/ui options", 200, "-- Server Option Settings&nbsp&nbsp</b>"},
  };
  for (const Case& c : cases) {
    auto r = b.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_THAT(r.body, HasSubstr(c.has)) << c.path;
  }
  // request() sets target equal to path, so the query has to be put in by hand. The page shows the
  // target, not the path, and escapes it.
  auto rest = b.request("GET", "/control");
  rest.target = "/control?x=<1>";
  EXPECT_THAT(serveRequest(b.s, rest).body, HasSubstr("URL: /control?x=&lt;1&gt;"));
  auto icon = b.get("/favicon.ico");
  EXPECT_EQ(icon.contentType, "image/x-icon");
  ASSERT_EQ(icon.body.size(), 1078u);
  // The length is given because the literal holds zero bytes, and the string would otherwise end
  // at the first.
  EXPECT_EQ(icon.body.substr(0, 6), std::string("\0\0\1\0\2\0", 6));
  EXPECT_EQ(b.get("/favicon").body, icon.body);
  auto tune = b.get("/vertune.ogg");
  EXPECT_EQ(tune.status, 200);
  EXPECT_EQ(tune.contentType, "audio/ogg");
  EXPECT_EQ(tune.body.substr(0, 4), "OggS");
  EXPECT_EQ(b.get("/vertune").body, tune.body);
}

TEST(ConsoleDispatch, DebugSwitchAndAgentActions) {
  testenv::ConsoleBench b;
  b.takeCommands();
  EXPECT_THAT(b.post("/ui debug on").body, HasSubstr("Debug is now on."));
  EXPECT_TRUE(u.debug.load());
  EXPECT_THAT(b.get("/ui debug").body, HasSubstr("Debug is on."));
  EXPECT_THAT(b.post("/ui debug off").body, HasSubstr("Debug is now off."));
  EXPECT_FALSE(u.debug.load());

  // A word other than force is dropped: "restart now" reaches the queue as plain "restart".
  EXPECT_THAT(b.post("/ui restart now").body, HasSubstr("Restart has been requested."));
  EXPECT_THAT(b.post("/ui restart force").body, HasSubstr("Restart <b>force</b> has been requested."));
  EXPECT_THAT(b.post("/ui shutdown").body, HasSubstr("Shutdown has been requested."));
  auto q = b.post("/ui quiesceall");
  EXPECT_THAT(q.body, HasSubstr("<b>Quiesce has been requested.</b>"));
  EXPECT_THAT(q.body, HasSubstr("again tasks must be enabled using the enable tasks command."));
  auto forced = b.post("/ui shutdown force");
  EXPECT_THAT(forced.body, HasSubstr("Shutdown <b>force</b> has been requested."));
  EXPECT_TRUE(forced.afterSent) << "the process ends once the page is out";
  EXPECT_EQ(b.commands(), (std::vector<std::string>{"restart", "restart force", "shutdown", "quiesceall"}));
}

TEST(ConsoleDispatch, NoTaskPageWhileTheListIsReloaded) {
  testenv::ConsoleBench b;
  b.fabricate();
  b.m.restart = true;
  for (std::string path : {"/ui list", "/ui display idle", "/ui dstate"}) EXPECT_EQ(b.get(path).status, 503) << path;
  // This post carries the right token, so the 503 comes from the reload and not from a refused
  // change.
  EXPECT_EQ(b.post("/tasksave", {{"taskinfo", "{}"}}).status, 503);
  EXPECT_EQ(b.get("/favicon.ico").status, 200);
}

TEST(ConsoleDispatch, FrameCarriesRelativeLinksAndTheTrail) {
  testenv::ConsoleBench b;
  auto page = b.get("/ui list").body;
  EXPECT_THAT(page, HasSubstr("formaction=\"/ui%20menu\">Menu</button>"));
  EXPECT_THAT(page, HasSubstr("Last access: 2026-03-04T05:06:07.5Z From: 127.0.0.1:40000</kbd>"));
  EXPECT_EQ(page.find("http://"), std::string::npos);
}
}  // namespace
}  // namespace xm

namespace xm {
namespace {

TEST(ConsoleFuzzCorpus, RawConnectionsReachThePages) {
  // A chunked form, fed in pieces of three bytes, saves the fuzz target's
  // task: the bytes went through the reader to the pages.
  TaskInfo& t = *fuzz::consoleManager().xmTaskNames.at("task");
  auto j = nlohmann::ordered_json::parse(marshalTaskJSON(taskAttributes(t)));
  for (auto [k, v] : {std::pair{"runType", "periodic"}, {"frequency", "60s"}, {"maxRunTime", "0s"},
                      {"timeOutAction", "cancel"}, {"errorAction", "cancel"}, {"commandType", "ext"},
                      {"publisherType", "none"}, {"publisherCommand", "none"}, {"description", "via the wire"}})
    j[k] = v;
  j["version"] = 1;
  std::string form = "token=t&taskinfo=" + http::EscapeQueryValue(j.dump());
  std::string body;
  // Each chunk is its length in hex, CRLF, the bytes and CRLF. A form of 250 bytes would go out as
  // chunks headed 64, 64 and 32.
  for (std::size_t at = 0; at < form.size(); at += 100)
    body += core::Sprintf("%x\r\n", std::min<std::size_t>(100, form.size() - at)) + form.substr(at, 100) + "\r\n";
  // There is no Content-Length: the zero chunk ends the form. The GET behind it on the same
  // connection is read as a request only if the reader stops exactly there.
  std::string wire = std::string("W") + '\x02' +
                     "POST /tasksave HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n\r\n" + body + "0\r\n\r\n" +
                     "GET /ui%20edit%20task HTTP/1.1\r\nHost: h\r\n\r\n";
  EXPECT_TRUE(fuzz::consoleRequest(wire));
  EXPECT_EQ(taskAttributes(t).Description, "via the wire");
  // Secrets stay masked on the pages the wire reaches.
  EXPECT_TRUE(fuzz::consoleRequest(std::string("W") + '\x00' + "GET /ui%20dstate HTTP/1.1\r\nHost: h\r\n\r\n"));
}

TEST(ConsoleFuzzCorpus, Replay) {
  auto files = ztest::CorpusFiles("xm/fuzz/corpus/xm_console_fuzz");
  // Without this, a corpus that is not found would pass, as the loop would have nothing to run.
  EXPECT_FALSE(files.empty());
  for (const auto& [path, bytes] : files) EXPECT_TRUE(fuzz::consoleRequest(bytes)) << path;
}

}  // namespace
}  // namespace xm
