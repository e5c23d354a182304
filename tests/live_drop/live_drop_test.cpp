// kiv-live-drop over loopback with curl as its clients: the command line,
// parallel payload files and pipe bodies, events through the test broker,
// the escaping and refusals of the pages, the graceful shutdown, and the
// exit code that follows the errors counted.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/broker_testenv.h"
#include "tests/aux_tools/aux_testenv.h"
#include "tests/live_drop/live_drop_testenv.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using livedrop::Answer;
using livedrop::Server;

// The files of a directory with their contents.
std::map<std::string, std::string> filesIn(const ztest::TempDir& dir, const std::string& sub) {
  // Being keyed by file name, the result comes out sorted and its size is the number of files. An
  // entry that cannot be read still counts, with empty content, so a size check and a content
  // check fail separately.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join(sub))) {
    out[e.path().filename().string()] = dir.ReadFile(sub + "/" + e.path().filename().string()).value_or("");
  }
  return out;
}

// A body that tells itself apart from the others on every line.
std::string body(int n, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += "body " + std::to_string(n) + " line " + std::to_string(i) + " ........\n";
  return out;
}

// Starts one curl request per body at once and waits for all.
std::vector<Answer> parallel(const Server& s, const ztest::TempDir& dir, const std::string& path,
                             const std::vector<std::string>& bodies, std::vector<std::string> extra = {}) {
  std::vector<ztest::Child> children;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Each request reads a file of its own, written outside drop/ so that it is not counted among
    // the stored payloads. A second call in the same test would overwrite these files.
    std::string file = dir.WriteFile("parallel-" + std::to_string(i) + ".body", bodies[i]);
    auto c = ztest::Child::Start(livedrop::curlArgs("POST", s.url(path), file, extra));
    EXPECT_TRUE(c) << c.error().text();
    // A curl that did not start has already failed the test through EXPECT_TRUE. It is left out
    // here, so the answers can be fewer than the bodies.
    if (c) children.push_back(std::move(*c));
  }
  std::vector<Answer> out;
  // The waiting begins only after the last start, which is what lets the requests overlap. Answers
  // come in the order of the bodies, not in the order in which the requests finished.
  for (auto& c : children) out.push_back(livedrop::answerOf(c.Wait(std::chrono::seconds(60))));
  return out;
}

// A non-loopback IPv4 address of this host, or "".
std::string outsideAddress() {
  ifaddrs* list = nullptr;
  // On failure there is no list to free, so this is the one return that skips freeifaddrs. The
  // caller takes "" as a reason to leave out its check.
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr && std::string(buf).rfind("127.", 0) != 0) {
      found = buf;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// Every test gets a new fixture object and with it a new directory, so drop/ starts out empty and
// counts of its files need no baseline. A Server declared in a test body is destroyed before dir,
// which it works in.
class KivLiveDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a binary that was not built
    // shows up as this one message with its path.
    ASSERT_TRUE(std::filesystem::exists(ztest::BinPath("kiv-live-drop"))) << ztest::BinPath("kiv-live-drop");
    std::filesystem::create_directories(dir.Join("drop"));
  }
  ztest::TempDir dir;
};

// Each row is one run of the program to its end. Help, version and flag errors must leave no log
// file, even when -log is given before or after them, while a stray argument is reported in the
// log and not on stderr.
TEST_F(KivLiveDrop, CommandLine) {
  struct {
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> out, err;  // whole lines in order; "*" ends a prefix
    std::vector<std::string> logged;
  } rows[] = {
      {{"-h", "-log", "x.log"},
       0,
       {"Help for kiv-live-drop Ver 1.3.16 (*", "Usage: kiv-live-drop", "Program flags:", "  -debug bool (default false) ",
        "\tDisplay debugging information in output.", "  -port int (default 7084) ",
        "\tTCP port to use for kiv-live-drop http server.", "  -version bool (default false) "},
       {},
       {}},
      {{"-version", "-help"}, 0, {"Help for kiv-live-drop Ver 1.3.16 (*"}, {}, {}},
      {{"-v"}, 0, {"Command    - kiv-live-drop", "Version    - 1.3.16+*", "Build Date - *", "Compiler   - *"}, {}, {}},
      {{"-port", "x"}, 2, {}, {"invalid value \"x\" for flag -port: parse error", "Usage of kiv-live-drop:"}, {}},
      {{"-bogus"}, 2, {}, {"flag provided but not defined: -bogus"}, {}},
      {{"-log", "x.log", "-ui", "stray", "-debug"},
       3,
       {},
       {},
       {"Log started for server program kiv-live-drop version 1.3.16 date *", "Invalid option near stray"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    // The rows share one directory, so a log left by an earlier row would otherwise pass for this
    // row's. Removing a file that does not exist is no error.
    std::filesystem::remove(dir.Join("x.log"));
    auto r = auxtest::run("kiv-live-drop", row.args, {"KIV_LOG_FORMAT=file"}, dir.path());
    EXPECT_EQ(r.exit_code, row.exit) << r.err;
    EXPECT_TRUE(auxtest::hasLinesInOrder(r.out, row.out)) << r.out;
    EXPECT_TRUE(auxtest::hasLinesInOrder(r.err, row.err)) << r.err;
    auto log = dir.ReadFile("x.log");
    if (row.logged.empty()) {
      // The message is evaluated only when the expectation fails, which is just when log holds a
      // value, so the dereference never meets an empty optional.
      EXPECT_FALSE(log.has_value()) << *log;
    } else {
      std::string messages;
      // The messages are joined into lines again because hasLinesInOrder compares whole lines of
      // one text.
      for (const auto& m : ztest::LogMessages(*log)) messages += m + "\n";
      EXPECT_TRUE(auxtest::hasLinesInOrder(messages, row.logged)) << messages;
    }
  }
}

TEST_F(KivLiveDrop, PortInUseEndsWithExitThree) {
  // The port is the one the kernel gave this listener, so no other can hold it.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero initialisation leaves the port at 0, which asks the kernel for a free one. getsockname
  // then overwrites the structure with the port chosen.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin6_port);
  // The listener must stay open until this call returns, as it is what holds the port. No -log is
  // given, and the records are expected on stderr.
  auto r = auxtest::run("kiv-live-drop", {"-port", std::to_string(port)}, {}, dir.path());
  ::close(fd);
  EXPECT_EQ(r.exit_code, 3);
  const std::string p = std::to_string(port);
  EXPECT_TRUE(auxtest::hasLinesInOrder(
      r.err, {"Log started for server program kiv-live-drop *", "Using TCP port *",
              "Unable to listen on TCP port " + p + ", error listen tcp :" + p + ": address already in use",
              "Program kiv-live-drop ended"}))
      << r.err;
}

// Fifty simultaneous requests ask for the same name, so only the P and C numbers the server adds
// can keep the files apart. Had two requests shared a file, fewer than 50 would be found.
TEST_F(KivLiveDrop, ParallelPayloadsOfOneNameGiveDistinctCompleteFiles) {
  Server s(dir, {"-ui", "-opath", "drop", "-verbose"});
  std::vector<std::string> bodies;
  for (int i = 0; i < 50; ++i) bodies.push_back(body(i, 2000));  // about 60 KB each
  // The list page is expected to show this sum of the body sizes beside the count of 50, so its
  // totals must survive concurrent updates too.
  std::size_t total = 0;
  for (const auto& b : bodies) total += b.size();
  // The files are read while the server is still running, so a payload has to be complete on disk
  // by the time its reply arrives.
  for (const auto& a : parallel(s, dir, "/log?name=same&type=bin", bodies)) {
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.body, ::testing::EndsWith(" OK\n"));
  }
  auto files = filesIn(dir, "drop");
  // The server chooses the numbers in the names, so a file cannot be matched to its request by
  // name. Multisets compare the contents in any order and still notice a body stored twice.
  std::multiset<std::string> stored, sent(bodies.begin(), bodies.end());
  for (const auto& [name, content] : files) {
    EXPECT_THAT(name, ::testing::MatchesRegex("same\\.P[0-9]+C[0-9]+\\.bin"));
    stored.insert(content);
  }
  EXPECT_EQ(files.size(), 50u);
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing both sets, which together
  // hold several megabytes.
  EXPECT_TRUE(stored == sent);
  EXPECT_THAT(s.request("GET", "/ui%20list").body,
              HasSubstr("<tr><td>Log</td><td style=\"text-align:right\">" + std::to_string(total) +
                        "</td><td style=\"text-align:right\">50</td>"));
  EXPECT_EQ(s.shutdown().status, 200);
  EXPECT_EQ(s.wait().exit_code, 0);
}

TEST_F(KivLiveDrop, ParallelPipeBodiesArriveWholeAndUnmixed) {
  Server s(dir, {"-ui", "-pipeto", ztest::BinPath("kiv-outlog"), "-pipearg", "-file " + dir.Join("out.log")});
  std::vector<std::string> bodies;
  // Body 10, for example, has 3000 lines of 23 bytes plus 10,890 digits of line numbers, 79,890
  // bytes in all. That is above the 64 KiB a Linux pipe holds by default, so one body takes
  // several writes and others could slip in between.
  for (int i = 0; i < 50; ++i) bodies.push_back(body(i, 3000));  // far beyond what a pipe holds at once
  for (const auto& a : parallel(s, dir, "/pipe", bodies)) EXPECT_EQ(a.status, 200);
  // The shutdown must be asked for before wait, since the server goes on serving until then.
  EXPECT_EQ(s.shutdown().status, 200);
  // The server ends after the child, which ends at the end of its input.
  EXPECT_EQ(s.wait().exit_code, 0);
  const std::string out = dir.ReadFile("out.log").value_or("");
  std::size_t total = 0;
  for (const auto& b : bodies) {
    total += b.size();
    // Each body found whole, together with a total size equal to their sum, means that the output
    // is the bodies one after another in some order, with nothing added between them.
    EXPECT_NE(out.find(b), std::string::npos) << "a body is not whole: " << b.substr(0, 20);
  }
  EXPECT_EQ(out.size(), total);
  EXPECT_TRUE(auxtest::hasLinesInOrder(
      s.messages(),
      {"pipePgmProcessStarted [pgm1:*", "pipePgmProcessEnded [err:<nil> pgm1:*",
       "Program kiv-live-drop ended"}));
}

// Seven events must arrive with their quantities digit for digit, while a refused exchange, a
// cut-off value and a malformed payload are counted as errors. The requests are answered 200 in
// all these cases, so the errors show only in the log and the exit code.
TEST_F(KivLiveDrop, ForwardedEventsKeepIntegersExact) {
  ZOL_REQUIRE_BROKER(uri);
  const std::string site = ztest::broker::Unique("livedrop-site");
  // The queues are set up before the first request, because an exchange drops a message that no
  // queue is bound for. The unique site at the end of the routing key keeps events of other runs
  // out of this queue.
  ztest::broker::HoldQueue ledger(uri, "zol.ledger", "*." + site);
  ASSERT_TRUE(ledger.ok());
  const std::string other = ztest::broker::Unique("zol.test.livedrop");
  // The pattern "#" matches every routing key, so if this queue stays empty nothing at all was
  // published to that exchange.
  ztest::broker::HoldQueue outside(uri, other, "#");
  ASSERT_TRUE(outside.ok());

  // The quantity is passed as text and pasted in as it stands, so the test itself cannot round it
  // on the way to the server.
  auto payload = [&](const std::string& quantity) {
    return R"({"version":1,"startTime":"2018-03-02T15:10:57.123456-05:00","endTime":"2018-03-02T16:10:57.123456-05:00",)"
           R"("customer":{"siteId":")" + site + R"("},"items":[{"name":"cpu","unit":"s","quantity":)" + quantity + "}]}";
  };
  Server s(dir, {"-ui"}, {"KIV_AMQP_URI=" + uri});
  // One request carries two JSON values, the largest and the smallest 64-bit signed integer, to be
  // forwarded as two events.
  const std::string two = payload("9223372036854775807") + "\n" + payload("-9223372036854775808");
  EXPECT_EQ(s.request("POST", "/fwd?exchange=zol.ledger", two).status, 200);
  EXPECT_EQ(s.request("POST", "/fwd?exchange=" + other + "&type=ledger", payload("1")).status, 200);
  // The complete event in front of the cut-off one must still be published: 7 is among the
  // quantities expected below.
  EXPECT_EQ(s.request("POST", "/fwd?exchange=zol.ledger", payload("7") + " {\"version\":").status, 200);
  // An empty body is logged as 0 bytes forwarded and is not counted as an error.
  EXPECT_EQ(s.request("POST", "/fwd?exchange=zol.ledger").status, 200);
  // Reading stops at the value that does not parse. The 8 before it is expected to arrive and the
  // 9 after it is not.
  EXPECT_EQ(s.request("POST", "/fwd?exchange=zol.ledger", payload("8") + R"({"version":2}
)" + payload("9")).status, 200);
  // Integers at and beyond what a double holds exactly, negative.
  const std::string beyond = payload("9007199254740993") + payload("-9007199254740993") + payload("12345678901234567");
  EXPECT_EQ(s.request("POST", "/fwd?exchange=zol.ledger", beyond).status, 200);

  std::vector<std::int64_t> quantities;
  const std::vector<std::string> texts = {"9223372036854775807", "-9223372036854775808", "7", "8",
                                          "9007199254740993", "-9007199254740993", "12345678901234567"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The messages are taken in the order in which they were sent, so texts[i] belongs to the i-th
    // one. The requests before ran one after another, which makes that order fixed.
    auto m = ledger.Get();
    ASSERT_TRUE(m) << "message " << i << "\n" << s.messages();
    EXPECT_THAT(m->routingKey, ::testing::EndsWith("." + site));
    auto e = nlohmann::json::parse(m->body);
    quantities.push_back(e["payload"]["items"][0]["quantity"].get<std::int64_t>());
    // The raw text is checked besides the parsed number, as a parser may accept another spelling
    // of the same value. The parsed number in turn catches extra digits, which a substring match
    // for "7" would let through.
    EXPECT_THAT(m->body, HasSubstr("\"quantity\":" + texts[i]));  // the digits as sent
  }
  EXPECT_EQ(quantities, (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(),
                                                   std::numeric_limits<std::int64_t>::min(), 7, 8, 9007199254740993,
                                                   -9007199254740993, 12345678901234567}));
  // A short wait is enough to notice a surplus message, such as the event with quantity 9 or the
  // one meant for the refused exchange.
  EXPECT_FALSE(ledger.Get(std::chrono::milliseconds(300)));
  EXPECT_FALSE(outside.Get(std::chrono::milliseconds(300)));

  EXPECT_EQ(s.shutdown().status, 200);
  // Three errors give 2, and so does a single one in ExitCodeFollowsTheErrorsCounted: the code
  // says that errors occurred, not how many.
  EXPECT_EQ(s.wait().exit_code, 2);  // the refused exchange, the cut-off value, the one that does not parse
  const std::string m = s.messages();
  EXPECT_TRUE(auxtest::hasLinesInOrder(
      m, {"AMQP publisher using exchange zol.ledger", "Forwarded " + std::to_string(two.size()) + " bytes to exchange zol.ledger",
          "Exchange " + other + " is not one of the suite's exchanges, nothing was published",
          "Event read error json: unexpected end of input", "Forwarded 0 bytes to exchange zol.ledger",
          "Get event error parse payload failed: *"}))
      << m;
}

TEST_F(KivLiveDrop, PagesEscapeAndRefuseWhatTheyMust) {
  Server s(dir, {"-ui"});
  const std::string token = s.token();
  ASSERT_EQ(token.size(), 32u);
  // The path is sent percent-encoded, so the server decodes it to real angle brackets before the
  // page is written. It must escape the decoded text.
  Answer html = s.request("GET", "/%3Cscript%3Ealert(1)%3C/script%3E");
  EXPECT_EQ(html.status, 200);
  EXPECT_THAT(html.body, HasSubstr("Invalid command options: /&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(html.body, Not(HasSubstr("<script>")));
  Answer host = s.request("GET", "/", "", {"-H", "Host: evil.example\"><script>x</script>"});
  EXPECT_THAT(host.body, Not(HasSubstr("evil.example")));

  // Each row has one thing wrong. The GET rows carry the right token, so the method alone must
  // refuse them, and the foreign token has the proper length of 32, so a check of the length would
  // not do.
  struct {
    const char* label;
    std::string method, path;
    std::vector<std::string> extra;
  } refused[] = {
      {"shutdown by GET", "GET", "/ui%20shutdown?token=" + token, {}},
      {"shutdown without the token", "POST", "/ui%20shutdown", {"--data-urlencode", "x=1"}},
      {"shutdown with another token", "POST", "/ui%20shutdown", {"--data-urlencode", "token=" + std::string(32, 'a')}},
      {"environment by GET", "GET", "/ui%20env?token=" + token, {}},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(s.request(row.method, row.path, "", row.extra).status, 403);
    EXPECT_EQ(s.request("GET", "/ui%20list").status, 200);  // still serving
  }
  // On a host with only loopback addresses this part is left out. The request has the right token,
  // and --data-urlencode makes it a POST, so only the address sets it apart from the shutdown that
  // succeeds at the end.
  if (const std::string outside = outsideAddress(); !outside.empty()) {
    SCOPED_TRACE("shutdown from " + outside);
    const std::string url = "http://" + outside + ":" + std::to_string(s.port()) + "/ui%20shutdown";
    auto r = livedrop::answerOf(ztest::RunChild(
        {"curl", "-sS", "-w", "\n%{http_code}", "--data-urlencode", "token=" + token, url}));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(s.request("GET", "/ui%20list").status, 200);
  }
  // The same page that was refused by GET is given here to a POST with the token, which shows that
  // the refusals above were not for the page as such.
  Answer env = s.request("POST", "/ui%20env", "", {"--data-urlencode", "token=" + token});
  EXPECT_EQ(env.status, 200);
  EXPECT_THAT(env.body, HasSubstr("<td>KIV_LOG_FORMAT</td><td>file</td>"));

  EXPECT_EQ(s.shutdown().status, 200);
  EXPECT_EQ(s.wait().exit_code, 0);  // a refusal is no error of the server's
}

// The pages and commands must refuse a Host that is not the server's own, and a POST must also
// refuse the Origin of another site. A payload is treated more loosely: a foreign Host without an
// Origin is accepted, as command-line clients send none.
TEST_F(KivLiveDrop, ForeignHostRefusedOnEveryPageAndCommand) {
  Server s(dir, {"-ui", "-opath", "drop"});
  const std::string token = s.token();
  ASSERT_EQ(token.size(), 32u);
  const std::string port = std::to_string(s.port());
  // The port is the right one, so it is the name that has to be refused.
  const std::string foreign = "Host: rebind.example:" + port;
  const std::vector<std::string> tokenForm = {"--data-urlencode", "token=" + token};
  // The environment and shutdown rows carry the valid token, so a 403 there can come only from the
  // Host or Origin. In the rebinding row the two headers agree with each other, which shows that
  // comparing them with one another is not enough.
  struct {
    const char* label;
    std::string method, path;
    std::vector<std::string> extra;
    int status;
  } rows[] = {
      {"menu", "GET", "/", {"-H", foreign}, 403},
      {"menu command", "GET", "/ui%20menu", {"-H", foreign}, 403},
      {"list", "GET", "/ui%20list", {"-H", foreign}, 403},
      {"information", "GET", "/ui%20info", {"-H", foreign}, 403},
      {"icon", "GET", "/favicon.ico", {"-H", foreign}, 403},
      {"unknown page", "GET", "/nosuch", {"-H", foreign}, 403},
      {"environment", "POST", "/ui%20env", {"-H", foreign, "--data-urlencode", "token=" + token}, 403},
      {"shutdown", "POST", "/ui%20shutdown", {"-H", foreign, "--data-urlencode", "token=" + token}, 403},
      {"environment from another site's page", "POST", "/ui%20env",
       {"-H", "Origin: http://evil.example", "--data-urlencode", "token=" + token}, 403},
      {"shutdown from another site's page", "POST", "/ui%20shutdown",
       {"-H", "Origin: null", "--data-urlencode", "token=" + token}, 403},
      {"a payload from a rebinding page", "POST", "/log?name=rebound",
       {"-H", foreign, "-H", "Origin: http://rebind.example:" + port, "-H", "Content-Type: text/plain", "--data-binary", "x"}, 403},
      {"a payload from another site's page", "POST", "/log?name=crosssite",
       {"-H", "Origin: http://evil.example", "-H", "Content-Type: text/plain", "--data-binary", "x"}, 403},
      {"a payload through an alias", "POST", "/log?name=alias", {"-H", foreign, "-H", "Content-Type: text/plain", "--data-binary", "x"}, 200},
      {"the menu by its own address", "GET", "/", {}, 200},
      {"the environment from its own page", "POST", "/ui%20env",
       {"-H", "Origin: http://127.0.0.1:" + port, "--data-urlencode", "token=" + token}, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Answer a = s.request(row.method, row.path, "", row.extra);
    EXPECT_EQ(a.status, row.status);
    if (row.status == 403) {
      EXPECT_THAT(a.body, ::testing::StartsWith("Forbidden: "));
      // A refused caller must not learn the token from the refusal, since the token is what the
      // environment and shutdown commands ask for.
      EXPECT_THAT(a.body, Not(HasSubstr(token)));
    }
  }
  EXPECT_EQ(filesIn(dir, "drop").size(), 1u);  // the alias's payload alone
  EXPECT_EQ(s.shutdown().status, 200);
  EXPECT_EQ(s.wait().exit_code, 0);
}

TEST_F(KivLiveDrop, DebugLogShowsNoSecretOfARequest) {
  Server s(dir, {"-ui", "-debug", "-opath", "drop"});
  // Every value occurs once in the requests and its prefix names the way it travels: query,
  // header, form or body. A value found in the log therefore tells which way was not masked.
  const std::vector<std::string> secrets = {"QRYpw1", "QRYkey2", "HDRkey3", "HDRpw4", "FORMpw5", "FORMsec6",
                                            "BODYpw7", "BODYkey8"};
  s.request("POST", "/log?name=q&password=QRYpw1&api_key=QRYkey2", "{\"a\":1}",
            {"-H", "X-Api-Key: HDRkey3", "-H", "X-Auth-Password: HDRpw4"});
  // A JSON body sent as a form: its text becomes the name of a field.
  s.request("POST", "/log", "",
            {"-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary",
             R"({"password":"FORMpw5","my_secret":"FORMsec6"})"});
  // The second secret sits inside a nested object, so masking the top-level keys alone would not
  // hide it.
  s.request("POST", "/log?name=b", R"({"password":"BODYpw7","nested":{"api_key":"BODYkey8"}})");
  EXPECT_EQ(s.shutdown().status, 200);
  // The log is read only after the server has ended, so that late records are searched as well.
  s.wait();
  const std::string log = dir.ReadFile("server.log").value_or("");
  // These two checks show that the headers were logged at all. Without them an empty or missing
  // log would satisfy every "not found" below.
  EXPECT_THAT(log, HasSubstr("Server remote header: "));
  EXPECT_THAT(log, HasSubstr("X-Api-Key:[********]"));
  for (const auto& secret : secrets) EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
}

TEST_F(KivLiveDrop, PipeRequestsToAStuckChildAreBoundedAndEndWithTheirClients) {
  // sleep never reads its input: the first body fills the pipe and waits.
  Server s(dir, {"-ui", "-pipeto", "sleep", "-pipearg", "600"});
  const pid_t pid = s.pid();
  ASSERT_GT(pid, 0);
  // The count is taken before the first client connects and serves as the baseline for both thread
  // checks further down.
  const int before = livedrop::threadsOf(pid);
  // 128 KiB is twice the default capacity of a Linux pipe, so the very first body cannot be
  // written in full. This string hides the function body within the test.
  const std::string body(128 * 1024, 'p');
  const std::string post = "POST /pipe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::unique_ptr<livedrop::RawClient>> clients;
  // The raw clients send the whole request and then keep the connection open until Close is
  // called, so the test decides when each one goes away.
  for (int i = 0; i < 30; ++i) clients.push_back(std::make_unique<livedrop::RawClient>(s.port(), post));
  // All but eight are answered 503 once they have waited for a place; the
  // eight wait for the child.
  auto answered = [&] {
    int n = 0;
    // Every pointer is dereferenced here, so this must not be called once the loop below has moved
    // some clients out of the vector.
    for (auto& c : clients) n += c->Answered() ? 1 : 0;
    return n;
  };
  // Of 30 requests 8 get a place and 22 do not. The test is for equality, so a limit lower than 8
  // runs into the timeout instead of passing.
  ASSERT_TRUE(ztest::WaitFor("22 requests answered 503", [&] { return answered() == 22; }, std::chrono::seconds(30))) << answered() << "\n" << s.messages();
  std::vector<std::unique_ptr<livedrop::RawClient>> waiting;
  for (auto& c : clients) {
    if (!c->Answered()) {
      waiting.push_back(std::move(c));
      continue;
    }
    std::string reply;
    EXPECT_EQ(c->Status(&reply), 503);
    // Refused clients are closed at once, so that the connections they keep open do not hold
    // threads during the next count.
    c->Close();
  }
  ASSERT_EQ(waiting.size(), 8u);
  // Only the waiting requests hold threads once the refused clients are gone.
  EXPECT_TRUE(ztest::WaitFor("threads within 8 of the start", [&] { return livedrop::threadsOf(pid) <= before + 8; }, std::chrono::seconds(30)))
      << livedrop::threadsOf(pid) << " threads, " << before << " before";
  // The eight must still be waiting after the others are gone: a place was not given up and no
  // reply was made up for them.
  for (auto& c : waiting) EXPECT_FALSE(c->Answered());
  // Their clients go away: every request ends, and its thread with it.
  for (auto& c : waiting) c->Close();
  EXPECT_TRUE(ztest::WaitFor("threads back to the start", [&] { return livedrop::threadsOf(pid) <= before; }, std::chrono::seconds(30)))
      << livedrop::threadsOf(pid) << " threads, " << before << " before";
  EXPECT_TRUE(ztest::WaitFor("the eight gone clients' requests to end", [&] {
    const std::string m = s.messages();
    int ended = 0;
    // The search resumes one character after the last hit, so each record is counted once. Exactly
    // eight are expected, one for each client that was waiting.
    for (std::size_t at = m.find("client gone"); at != std::string::npos; at = m.find("client gone", at + 1)) ++ended;
    return ended == 8;
  }, std::chrono::seconds(30))) << s.messages();
  EXPECT_EQ(s.request("GET", "/ui%20list").status, 200);  // still serving
  // The child is ended here: it would outlast the shutdown's wait for it.
  std::smatch started;
  // The match results point into this string, so it has to be a named variable that lives until
  // the process id has been read from started.
  const std::string m = s.messages();
  ASSERT_TRUE(std::regex_search(m, started, std::regex("pipePgmProcessStarted \\[pgm1:sleep pid1:([0-9]+)\\]")));
  ::kill(static_cast<pid_t>(std::stol(started[1])), SIGKILL);
  EXPECT_EQ(s.shutdown().status, 200);
  EXPECT_EQ(s.wait().exit_code, 2);  // 30 payloads were not piped
  EXPECT_THAT(s.messages(), HasSubstr("A /pipe request was refused: 8 requests are already waiting for the pipe program"));
}

// How many connections process `pid` has accepted on `port`: its sockets
// whose local end is that port, the listening one left out.
std::size_t acceptedOn(pid_t pid, int port) {
  // A descriptor of a socket is a link such as "socket:[12345]". Cutting 8 characters in front and
  // the bracket at the end leaves the inode: 14 characters give substr(8, 5), "12345".
  std::set<std::string> inodes;
  std::error_code ec;
  // If the process is gone or its directory cannot be opened, the error code makes this an empty
  // iteration and the result is 0, which suits a caller that polls.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::size_t n = 0;
  // Both tables are needed, because IPv4 connections to a socket that listens on IPv6 as well are
  // listed in tcp6.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      // The inode is the tenth field when split at blanks; the two queue sizes, like the timer and
      // its time, are joined by a colon and count as one field each.
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      // The address and the port are hexadecimal: "0100007F:1BAC" gives "1BAC", which is port
      // 7084.
      const std::string ownPort = local.substr(local.find(':') + 1);
      // State 01 is an established connection, which leaves out the listener. The inode check
      // drops the clients' own sockets and also connections the process has not accepted yet, as
      // it holds no descriptor for those.
      if (st == "01" && inodes.count(inode) && std::stoi(ownPort, nullptr, 16) == port) ++n;
    }
  }
  return n;
}

TEST_F(KivLiveDrop, GracefulShutdownLeavesNoTruncatedFile) {
  Server s(dir, {"-ui", "-opath", "drop", "-verbose"});
  std::vector<std::string> bodies;
  for (int i = 0; i < 6; ++i) bodies.push_back(body(i, 40000));  // about 1.3 MB each
  std::vector<ztest::Child> uploads;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::string file = dir.WriteFile("slow-" + std::to_string(i) + ".body", bodies[i]);
    // At 600K a second an upload of over a megabyte lasts longer than a second, which leaves time
    // to ask for the shutdown while all six are under way.
    auto c = ztest::Child::Start(
        livedrop::curlArgs("POST", s.url("/log?name=slow&type=txt&tag=uid"), file, {"--limit-rate", "600K"}));
    ASSERT_TRUE(c);
    uploads.push_back(std::move(*c));
  }
  // A connection not yet accepted when the shutdown comes could be turned away, so the test first
  // waits until the server holds all six.
  ASSERT_TRUE(
      ztest::WaitFor("every upload under way", [&] { return acceptedOn(s.pid(), s.port()) >= uploads.size(); }));
  EXPECT_EQ(s.shutdown().status, 200);
  // No new connections while the uploads go on.
  EXPECT_TRUE(ztest::WaitFor("the server to refuse connections", [&] { return !livedrop::answers(s.port()); }));
  // The uploads must run to their end and get their normal reply although the listener is already
  // closed.
  for (auto& u : uploads) {
    Answer a = livedrop::answerOf(u.Wait(std::chrono::seconds(60)));
    EXPECT_EQ(a.curlExit, 0);
    EXPECT_THAT(a.body, ::testing::EndsWith(" OK\n"));
  }
  EXPECT_EQ(s.wait().exit_code, 0);
  std::multiset<std::string> stored, sent(bodies.begin(), bodies.end());
  for (const auto& [name, content] : filesIn(dir, "drop")) {
    // With tag=uid the added part is a U and 32 hex digits, in place of the P and C numbers of the
    // default.
    EXPECT_THAT(name, ::testing::MatchesRegex("slow\\.U[0-9a-f]{32}\\.txt"));
    stored.insert(content);
  }
  EXPECT_TRUE(stored == sent);
}

// Each row starts a server, gives it one payload and checks the reply, the log and the exit code
// together. The code is 2 as soon as a payload could not be handled, even where the client was
// told 200.
TEST_F(KivLiveDrop, ExitCodeFollowsTheErrorsCounted) {
  const std::string kFormRefusal =
      "Bad request: the body was sent as a form (Content-Type application/x-www-form-urlencoded), so its fields are "
      "parameters and no payload is left; nothing was done with it. Send the payload with its own content type, for "
      "example application/json.\n";
  // The sizes in the expected records follow from the bodies: "name=formname" has 13 bytes and
  // {"a":1} has 7. The limit is 32 << 20 = 33554432 bytes, and the last row sends one byte more.
  struct {
    const char* label;
    std::vector<std::string> args;
    std::string path, body;
    std::vector<std::string> extra;  // further curl arguments
    int status;
    std::string reply;   // the reply's body, "" for any
    std::string logged;  // a part of one record
    int exit;
  } rows[] = {
      {"stored", {"-opath", "drop"}, "/log", "payload", {}, 200, "", "Copied 7 bytes to file drop/payload.P", 0},
      {"a form body leaves no payload", {"-opath", "drop"}, "/log", "", {"--data-urlencode", "name=formname"}, 400,
       kFormRefusal, "A body of 13 bytes was sent as a form, so no payload is left in it", 2},
      {"a JSON body sent as a form", {"-opath", "drop"}, "/log", "",
       {"-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", R"({"a":1})"}, 400, kFormRefusal,
       "A body of 7 bytes was sent as a form, so no payload is left in it", 2},
      {"no body", {"-opath", "drop", "-verbose"}, "/log?name=nobody", "", {}, 200, "*", "Copied 0 bytes to file drop/nobody.P", 0},
      {"directory missing", {"-opath", "missing"}, "/log", "payload", {}, 200, "",
       "Failed to create file missing/payload.P", 2},
      {"child gone", {"-pipeto", "true", "-verbose"}, "/pipe", "payload", {}, 200, "*",
       "pipeCopyFailure [error:write |1: broken pipe]", 2},
      {"body too large", {"-opath", "drop"}, "/log", std::string((32u << 20) + 1, 'x'), {}, 413,
       "request body larger than 33554432 bytes\n",
       "Failed to aquire payload body, error request body larger than 33554432 bytes", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> args = row.args;
    args.push_back("-ui");
    // A new server for every row makes its exit code speak for that row's request alone.
    Server s(dir, args);
    Answer a = s.request("POST", row.path, row.body, row.extra);
    // A 200 does not mean that the payload was kept: the rows with the missing directory and the
    // ended child get it too, and reveal the failure only in the log and the exit code.
    EXPECT_EQ(a.status, row.status);
    // "*" stands for the reply of a verbose server, a time stamp followed by OK. The time differs
    // from run to run, so only its characters are checked.
    if (row.reply == "*") {
      EXPECT_THAT(a.body, ::testing::MatchesRegex("[-0-9T:.Z+]+ OK\n"));
    } else if (!row.reply.empty()) {
      EXPECT_EQ(a.body, row.reply);
    }
    EXPECT_EQ(s.request("GET", "/ui%20list").status, 200);  // still serving
    EXPECT_EQ(s.shutdown().status, 200);
    EXPECT_EQ(s.wait().exit_code, row.exit);
    EXPECT_THAT(s.messages(), HasSubstr(row.logged));
    // All rows share the directory, so the log is removed to keep the next row from finding its
    // expected record in this one's.
    std::filesystem::remove(dir.Join("server.log"));
  }
}

}  // namespace
