// zol-ops-agent's console as an operator's browser reaches it: one agent
// runs a small task list with the console on a free loopback port, and the
// tests use its pages and actions over HTTP, then restart and shut it down
// from the console.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http/request.h"
#include "common/http/url.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// The address is zeroed, so its port is 0 and bind lets the kernel choose an unused one;
// getsockname then reads back which. The socket must be closed before returning, or the agent
// could not listen on that port itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel fills in the port in network byte order, so it has to be converted before it is
  // used in a URL or an argument.
  return ntohs(a.sin_port);
}

// A request in the tests' own terms, which AgentConsole::call turns into an HTTP request. Empty
// host and origin mean that no such header is added, so a test names them only when the header
// itself is under test.
struct Call {
  std::string method = "GET";
  std::string path;  // unencoded, as the console's words
  std::string query; // encoded already
  std::string body;  // a form body, urlencoded
  std::string host;  // "" is the console's own address
  std::string origin;
};

Call get(const std::string& path, const std::string& query = "") {
  Call c;
  c.path = path;
  c.query = query;
  return c;
}
Call request(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& host = "", const std::string& origin = "") {
  Call c;
  c.method = method;
  c.path = path;
  c.body = body;
  c.host = host;
  c.origin = origin;
  return c;
}

// Builds a complete periodic task so that a test states just what matters to it. An empty extra
// leaves the defaults as they are.
json taskOf(const std::string& name, const std::string& command, const std::string& freq, json extra) {
  json t = {{"version", 1},         {"taskName", name},          {"hostType", "any"},
            {"runType", "periodic"}, {"frequency", freq},          {"maxRunTime", "0s"},
            {"timeOutAction", "cancel"}, {"errorAction", "cancel"}, {"command", command},
            {"commandType", "ext"}, {"publisherType", "none"},    {"publisherCommand", "none"}};
  // The extras are written last, so a key that is already present is replaced and a new one, such
  // as description or commandArgs, is added.
  for (auto& [k, v] : extra.items()) t[k] = v;
  return t;
}

// The agent over the task list in `dir` (scripts in bin/), its console on
// 127.0.0.1:port.
core::Result<ztest::Child> startAgent(const ztest::TempDir& dir, int port, const json& tasks) {
  // The list gives port 7081, yet the tests reach the console on the port passed with -port, so
  // the command line takes precedence over the list.
  json list = {{"resourceType", "taskmanager"}, {"managerName", "ops-agent"}, {"xmPgmVer", "1.3.104"},
               {"version", "1"},                {"servType", "cluster"},      {"initRole", "NUVA"},
               {"port", 7081},                  {"tasks", tasks},             {"osType", "linux"}};
  dir.WriteFile("tasks.json", list.dump(2));
  ::mkdir(dir.Join("spool").c_str(), 0750);
  ::mkdir(dir.Join("tmp").c_str(), 0700);
  ztest::ChildOptions o;
  o.cwd = dir.path();
  o.timeout = 300s;
  // Home, temporary files and pid file all lie in the test's own directory, so several agents can
  // run at once without sharing a file. The client secret is a marker: the page tests check that
  // its value does not show up in what the console sends.
  o.env = {"KIV_HOSTNAME=testhost", "KIV_LOG_FORMAT=message", "HOME=" + dir.path(),
           "KIV_PIDFILE=" + dir.Join("agent.pid"), "TMPDIR=" + dir.Join("tmp"), "KIV_DISABLE_DEPENDENCY_CHECK=1",
           "KIV_OAUTH_CLIENT_SECRET=e2e-secret-value"};
  // These could be inherited from the shell that starts the tests and would change where the agent
  // listens or what it reads.
  o.unset_env = {"KIV_CFGFILE", "CONSUL_HTTP_ADDR", "KIV_UI_LISTEN"};
  // The minimum frequency of 1s makes room for the markup task's 2s, and a variation of 0 takes
  // the randomness out of start times. Loquacity 3 still logs the "Starting task" lines that
  // several tests wait for. The options page test expects these very values, so a change here has
  // to be made there too.
  return ztest::Child::Start({ztest::BinPath("zol-ops-agent"), "run", "-local", "-tasks", dir.Join("tasks.json"),
                             "-path", dir.Join("bin"), "-spoolpath", dir.Join("spool"), "-minexecfreq", "1s",
                             "-Xtsfuzz", "0", "-ui", "-port", std::to_string(port), "-log", dir.Join("agent.log"),
                             "-loquacity", "3"},
                            o);
}

// The target must be percent-encoded already, since it is pasted into the URL as it is. The 30
// second limit is a default that a caller may lower before Perform, as the stop test does for its
// probes.
http::Request consoleRequest(int port, const std::string& method, const std::string& target) {
  http::Request r;
  r.Method = method;
  r.URL = "http://127.0.0.1:" + std::to_string(port) + target;
  r.Direct = true;
  r.Timeout = 30s;
  return r;
}

::testing::AssertionResult answers(int port) {
  // A refused connection gives an empty result and counts as "not yet", in the same way as a
  // status other than 200, so this can be called before the agent has begun to listen.
  return ztest::WaitFor("the console on port " + std::to_string(port), [port] {
    auto r = consoleRequest(port, "GET", "/ui%20list").Perform();
    return r && r->Status == 200;
  });
}

// A raw loopback connection to the console, for requests no client
// library would send.
struct Raw {
  // The object owns its socket and closes it when destroyed. Copying is deleted because two copies
  // would close the same descriptor twice.
  int fd = -1;
  explicit Raw(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is recorded without stopping: googletest's fatal assertions return from the
    // function, which a constructor does not allow.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Raw() { ::close(fd); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool send(std::string_view s) const {
    // The kernel may take only part of the data, so the rest is offered again until nothing is
    // left. MSG_NOSIGNAL turns a write to a closed connection into an error result, where SIGPIPE
    // would otherwise end the whole test program.
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool readable() const {
    // A timeout of 0 makes this a glance that does not wait. It is also true when the peer has
    // hung up, so a sender can use it to notice either an early answer or a lost connection.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // What arrives within `limit` until `until` is in it or the peer closes.
  std::string read(std::chrono::milliseconds limit, std::string_view until = "") const {
    std::string got;
    // The deadline is fixed once and the time left is worked out again for each wait, so many
    // small arrivals cannot stretch the total beyond the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    // An empty marker is tested for separately because find would report it at position 0 straight
    // away. The search covers everything received so far, so a marker split over two receives is
    // still found.
    while (until.empty() || got.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS").
long statusKiB(pid_t pid, const std::string& field) {
  // For a line such as "VmRSS:     5120 kB" the number is read from just after the colon; strtol
  // skips the blanks and stops before the unit, giving 5120. An unreadable file leaves the text
  // empty and ends, like an absent field, in -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = text.find(field + ":");
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + field.size() + 1, nullptr, 10);
}

// One agent serves all tests of this suite, which run in the order they are written, so what one
// test changes the next one sees. The static members hold that shared state, and the test that
// shuts the agent down has to stay last.
class AgentConsole : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ztest::TempDir("agent-console");
    script("ok.sh", "echo '{\"n\": 1}'");
    // The script writes markup to both output streams, and its task carries more in the
    // description and arguments, so the escaping test has a sample from each source.
    script("markup.sh", "echo '<script>alert(1)</script>'; echo '<b>err</b> & more' >&2");
    // exec replaces the shell with sleep, so the process the agent started is the sleep itself and
    // a kill leaves no child of the shell behind.
    script("sleeper.sh", "exec sleep 30");
    // The markup task runs every 2 seconds so that its output shows up soon. The other two repeat
    // only once a minute, and the sleeper's 30 second run leaves time to catch it while active.
    json tasks = json::array({
        task("markup", "markup.sh", "2s", {{"description", "<b>desc</b> & 'q'"}, {"commandArgs", "<i>a</i>"}}),
        task("spare", "ok.sh", "60s", {{"description", "spare task"}}),
        task("sleeper", "sleeper.sh", "60s", {}),
    });
    port_ = freePort();
    auto agent = startAgent(*dir_, port_, tasks);
    ASSERT_TRUE(agent) << agent.error().text();
    // The agent is stored before the wait for its console, so the teardown still deletes it when
    // the console does not answer.
    agent_ = new ztest::Child(std::move(*agent));
    ASSERT_TRUE(answers(port_)) << "the console never answered";
  }

  static void TearDownTestSuite() {
    // The agent goes before the directory, because it runs there and keeps its log, spool and pid
    // file in it.
    delete agent_;
    delete dir_;
  }

  static void script(const std::string& name, const std::string& body) {
    dir_->WriteFile("bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  }

  static json task(const std::string& name, const std::string& command, const std::string& freq, json extra) {
    return taskOf(name, command, freq, std::move(extra));
  }

  static std::string base() { return "http://127.0.0.1:" + std::to_string(port_); }

  static core::Result<http::Response> call(const Call& c) {
    // The path is encoded here and nowhere earlier: "/ui list status" is sent as
    // "/ui%20list%20status". A path that a caller had encoded already would have its percent signs
    // encoded again.
    std::string target = http::EscapePath(c.path) + (c.query.empty() ? "" : "?" + c.query);
    http::Request r = consoleRequest(port_, c.method, target);
    r.Body = c.body;
    if (c.method == "POST") r.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    if (!c.host.empty()) r.Headers.emplace_back("Host", c.host);
    if (!c.origin.empty()) r.Headers.emplace_back("Origin", c.origin);
    return r.Perform();
  }
  static http::Response must(const Call& c) {
    auto r = call(c);
    // Only a failed exchange counts as an error here; a 403 or 404 comes back like any other
    // response for the caller to judge. After a failure an empty response is returned, so the test
    // can go on without reading a result that is not there.
    EXPECT_TRUE(r) << c.path << ": " << (r ? "" : r.error().text());
    return r ? *r : http::Response{};
  }

  // The token of the console's own forms.
  static std::string token() {
    // The kill page is used because its forms carry the token as a hidden field. The page has to
    // be kept in a variable, since the match refers to positions inside that string.
    std::smatch m;
    std::string page = must(get("/ui kill")).Body;
    EXPECT_TRUE(std::regex_search(page, m, std::regex("name=\"token\" value=\"([0-9a-f]+)\"")));
    return m.size() > 1 ? m[1].str() : "";
  }
  static std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    // Values are encoded and names are sent as given, so a name must not need encoding. No fields
    // at all make an empty body.
    std::string s;
    for (const auto& [k, v] : fields) s += (s.empty() ? "" : "&") + k + "=" + http::EscapeQueryValue(v);
    return s;
  }

  // A task's status as the status view shows it.
  static std::string status(const std::string& name) {
    std::smatch m;
    std::string page = must(get("/ui list status")).Body;
    // The name goes into the pattern unaltered, so it must not contain characters that are special
    // in a regular expression. An empty result means that the row was not found or that its status
    // was not made of plain letters.
    std::regex row("display%20" + name + "\">" + name + "</a></td><td>([A-Za-z]+)</td>");
    return std::regex_search(page, m, row) ? m[1].str() : "";
  }
  static ::testing::AssertionResult becomes(const std::string& name, const std::string& want) {
    // The page is fetched again at each attempt, because the agent carries out actions after it
    // has answered the request that asked for them.
    return ztest::WaitFor(name + " to show " + want, [&] { return status(name) == want; });
  }

  static ztest::TempDir* dir_;
  static ztest::Child* agent_;
  static int port_;
};

// Both pointers stay null if the suite's setup stops early, and deleting a null pointer does
// nothing.
ztest::TempDir* AgentConsole::dir_ = nullptr;
ztest::Child* AgentConsole::agent_ = nullptr;
int AgentConsole::port_ = 0;

TEST_F(AgentConsole, EveryRouteAnswers) {
  struct Case {
    std::string method, path;
    int status;
  };
  // The three paths that change or dump something answer 403 to a plain GET, an unknown page gives
  // 404, and a method other than GET or POST gives 405 even on a page that exists.
  const Case cases[] = {
      {"GET", "/", 200},          {"GET", "/ui", 200},
      {"GET", "/ui list", 200},   {"GET", "/ui list index", 200},
      {"GET", "/ui list status", 200}, {"GET", "/ui list errors", 200},
      {"GET", "/ui list config", 200}, {"GET", "/ui list stats", 200},
      {"GET", "/ui list activity", 200}, {"POST", "/ui list stats", 200},
      {"GET", "/ui display markup", 200}, {"GET", "/ui edit spare", 200},
      {"GET", "/ui kill", 200},   {"GET", "/ui add", 200},
      {"GET", "/ui dstate", 200}, {"GET", "/ui debug", 200},
      {"GET", "/favicon.ico", 200}, {"GET", "/favicon", 200},
      {"GET", "/vertune.ogg", 200}, {"GET", "/vertune", 200},
      {"GET", "/control", 501},   {"GET", "/ui info", 200},
      {"GET", "/tasksave", 403},  {"GET", "/taskadd", 403},
      {"GET", "/dumpheap", 403},  {"GET", "/xyz", 404},
      {"GET", "/ui nosuch", 404}, {"PUT", "/ui list", 405},
      {"DELETE", "/ui list", 405},
  };
  for (const Case& c : cases) {
    auto r = must(request(c.method, c.path));
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.path;
    // rfind with a start of 0 can match only at the beginning, so it tests for a prefix. The icon
    // and the sound are not pages and carry no title, and a 405 is not expected to have one
    // either.
    if (c.status != 405 && c.path.rfind("/favicon", 0) != 0 && c.path.rfind("/vertune", 0) != 0) {
      EXPECT_THAT(r.Body, HasSubstr("<title>zol-ops-agent  Task Scheduler</title>")) << c.path;
    }
  }
  EXPECT_EQ(must(get("/favicon.ico")).Body.size(), 1078u);
}

TEST_F(AgentConsole, RefusedChangesChangeNothing) {
  const std::string tok = token();
  ASSERT_FALSE(tok.empty());
  // The task's text as its edit form holds it.
  auto taskText = [] {
    // Just the text inside the textarea is compared later, so the rest of the page may differ
    // between the two readings. Without a textarea the whole page is returned.
    std::string page = must(get("/ui edit spare")).Body;
    auto from = page.find("<textarea");
    return from == std::string::npos ? page : page.substr(from, page.find("</textarea>") - from);
  };
  const std::string saved = taskText();
  struct Change {
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // Nine changes, each sent in six refused forms, make 54 requests. Restart and shutdown are among
  // them, so the readings at the end also show that the agent was not stopped on the way.
  const Change changes[] = {
      {"/ui disable spare", {}},
      {"/ui quiesce spare", {}},
      {"/ui kill sleeper", {}},
      {"/ui debug on", {}},
      {"/ui quiesceall", {}},
      {"/ui shutdown force", {}},
      {"/ui restart", {}},
      {"/taskadd", {{"taskinfo", task("intruder", "ok.sh", "60s", {}).dump()}}},
      {"/tasksave", {{"taskinfo", task("spare", "ok.sh", "60s", {{"description", "rewritten"}}).dump()}}},
  };
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  for (const Change& c : changes) {
    auto withToken = c.fields;
    withToken.emplace_back("token", tok);
    auto wrongToken = c.fields;
    // The wrong token is as long as the real one, so it cannot be refused for its length alone.
    wrongToken.emplace_back("token", std::string(tok.size(), '0'));
    // The forms differ from a good request in one respect at a time: the GET method despite the
    // right token, no token, a wrong token, a foreign Host, a foreign Origin, and an Origin on
    // another name and port of the same machine.
    const Call refused[] = {
        get(c.path, form(withToken)),
        request("POST", c.path, form(c.fields)),
        request("POST", c.path, form(wrongToken)),
        request("POST", c.path, form(withToken), "attacker.example:" + std::to_string(port_)),
        request("POST", c.path, form(withToken), "", "http://attacker.example"),
        request("POST", c.path, form(withToken), self, "http://localhost:1"),
    };
    for (const Call& r : refused) {
      auto got = must(r);
      EXPECT_EQ(got.Status, 403) << r.method << " " << r.path << " host " << r.host << " origin " << r.origin;
    }
  }
  // Still running, nothing changed.
  EXPECT_NE(status("spare"), "Disabled");
  EXPECT_NE(status("spare"), "Quiesced");
  EXPECT_THAT(must(get("/ui debug")).Body, HasSubstr("Debug is off."));
  // This relies on running before the next test, which saves a different description for the spare
  // task.
  EXPECT_THAT(must(get("/ui display spare")).Body, HasSubstr("spare task"));
  EXPECT_THAT(must(get("/ui list")).Body, Not(HasSubstr("intruder")));
  EXPECT_EQ(taskText(), saved);
}

TEST_F(AgentConsole, PostedActionsWithTheTokenWork) {
  const std::string tok = token();
  // The fields are taken by value so that the token can be added to them. The Origin sent is the
  // console's own address, the counterpart of the foreign ones refused above.
  auto post = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> fields = {}) {
    fields.emplace_back("token", tok);
    return must(request("POST", path, form(fields), "", "http://127.0.0.1:" + std::to_string(port_)));
  };
  auto r = post("/ui disable spare");
  EXPECT_EQ(r.Status, 200);
  EXPECT_THAT(r.Body, HasSubstr("<b>Disable issued for task:</b>"));
  // The answer says only that the disable was issued, so the status has to be polled until it
  // takes effect. After the enable any status but Disabled will do, since the task may be waiting,
  // running or done.
  EXPECT_TRUE(becomes("spare", "Disabled"));
  post("/ui enable spare");
  EXPECT_TRUE(ztest::WaitFor("spare to be enabled", [] { return status("spare") != "Disabled"; }));

  // A kill only ends a run under way: one that reaches the sleeper after its
  // run ended by itself (a busy machine can hold the request that long) is
  // sent again in its next run.
  EXPECT_TRUE(ztest::WaitFor("sleeper to be killed", [&] {
    // The kill is posted only while the run shows as active. The 150 seconds leave room for
    // further starts of a task that repeats every 60 seconds.
    if (status("sleeper") == "Active") {
      EXPECT_THAT(post("/ui kill sleeper").Body, HasSubstr("<b>Kill issued for task:</b>"));
    }
    return status("sleeper") == "Killed";
  }, 150s));

  EXPECT_THAT(post("/ui debug on").Body, HasSubstr("Debug is now on."));
  EXPECT_THAT(must(get("/ui debug")).Body, HasSubstr("Debug is on."));
  // Debug is switched off again because the agent is shared with the tests that follow.
  EXPECT_THAT(post("/ui debug off").Body, HasSubstr("Debug is now off."));

  r = post("/tasksave", {{"taskinfo", task("spare", "ok.sh", "60s", {{"description", "edited <here>"}}).dump()}});
  EXPECT_EQ(r.Status, 200);
  EXPECT_THAT(r.Body, HasSubstr("<p>Task name: spare saved."));
  // The description is saved as typed and escaped when it is shown, so the brackets come back as
  // entities.
  EXPECT_THAT(must(get("/ui display spare")).Body, HasSubstr("<td>edited &lt;here&gt;</td>"));

  r = post("/taskadd", {{"taskinfo", task("added", "ok.sh", "60s", {}).dump()}});
  EXPECT_EQ(r.Status, 200);
  EXPECT_THAT(r.Body, HasSubstr("<p>Task name: added added."));
  EXPECT_THAT(must(get("/ui list")).Body, HasSubstr(">added</a>"));
  // Sending the same task again must fail on its name. The first one stays in the list, which is
  // why the test of the agent's pages has to allow for a fourth task.
  r = post("/taskadd", {{"taskinfo", task("added", "ok.sh", "60s", {}).dump()}});
  EXPECT_EQ(r.Status, 409);
  EXPECT_THAT(r.Body, HasSubstr("Duplicate name on task: added"));
}

TEST_F(AgentConsole, ScriptTextComesBackEscaped) {
  const std::string tok = token();
  // The name holds brackets, quotes and a slash, and it is put wherever a page might repeat it: as
  // a task name, as a sub-page and as a path of its own.
  const std::string name = "<script>alert('x')</script>";
  const std::vector<Call> calls = {
      get("/ui display " + name),
      get("/ui edit " + name),
      get("/ui list " + name),
      get("/ui " + name),
      get("/" + name),
      get("/ui display markup"),
      get("/ui list"),
      get("/ui list config"),
      get("/ui dstate"),
      request("POST", "/ui kill " + name, form({{"token", tok}})),
      request("POST", "/ui kill " + name, form({{"token", "<script>"}})),
  };
  // The markup task has run once its output shows.
  EXPECT_TRUE(ztest::WaitFor("the markup task's output", [] {
    return must(get("/ui display markup")).Body.find("alert(1)") != std::string::npos;
  }));
  for (const Call& c : calls) {
    auto r = must(c);
    // The opening tag is looked for anywhere in the page, so the console's own pages must not
    // contain a script element either.
    EXPECT_THAT(r.Body, Not(HasSubstr("<script"))) << c.method << " " << c.path;
    EXPECT_THAT(r.Body, Not(HasSubstr("<b>desc"))) << c.path;
    EXPECT_THAT(r.Body, Not(HasSubstr("<b>err"))) << c.path;
    EXPECT_THAT(r.Body, Not(HasSubstr("<i>a"))) << c.path;
  }
  // The checks above would also pass if the text were dropped. These make sure that it is shown,
  // with brackets, ampersands and single quotes as entities.
  EXPECT_THAT(must(get("/ui display " + name)).Body,
              HasSubstr("Task name &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; not found."));
  auto shown = must(get("/ui display markup")).Body;
  EXPECT_THAT(shown, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(shown, HasSubstr("&lt;b&gt;err&lt;/b&gt; &amp; more"));
  EXPECT_THAT(shown, HasSubstr("&lt;b&gt;desc&lt;/b&gt; &amp; &#39;q&#39;"));
}

TEST_F(AgentConsole, HeadlessBrowserBuildsTheTaskPages) {
  // On a CI machine an absent browser makes the test fail; elsewhere the test is skipped.
  const bool ci = std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true";
  if (!ci && ::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  // Each page gets a fresh profile, deleted when the call returns, so nothing cached carries over.
  // What comes back is the document as the browser parsed and wrote it out again, not the bytes
  // that the console sent.
  auto dom = [&](const std::string& path) {
    ztest::TempDir profile("chromium-profile");
    ztest::ChildOptions o;
    o.timeout = 90s;
    o.env = {"HOME=" + profile.path()};
    auto r = ztest::RunChild({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                              "--no-first-run", "--disable-background-networking", "--disable-component-update",
                              "--disable-sync", "--user-data-dir=" + profile.path(), "--dump-dom",
                              base() + http::EscapePath(path)},
                             o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  std::string list = dom("/ui list status");
  for (std::string t : {"markup", "spare", "sleeper"})
    EXPECT_THAT(list, HasSubstr("<a href=\"/ui%20display%20" + t + "\">" + t + "</a>")) << list;
  EXPECT_THAT(list, HasSubstr("<button type=\"submit\" formaction=\"/ui%20list%20activity\">Activity</button>"));
  EXPECT_THAT(list, Not(HasSubstr("<script")));

  std::string edit = dom("/ui edit spare");
  EXPECT_THAT(edit, HasSubstr("<form method=\"POST\" action=\"/tasksave\">"));
  EXPECT_THAT(edit, HasSubstr("<input type=\"hidden\" name=\"token\" value=\"" + token() + "\">"));
  // The browser has decoded the entities, so the quotes appear plainly here, while the raw page
  // read by the large form test holds them escaped.
  EXPECT_THAT(edit, HasSubstr("<textarea name=\"taskinfo\" rows=\"30\" cols=\"80\">{\n   \"version\": 1,"));
  EXPECT_THAT(edit, HasSubstr("<a href=\"/ui%20edit%20sleeper\">sleeper</a>"));

  std::string kill = dom("/ui kill");
  EXPECT_THAT(kill, HasSubstr("<form method=\"POST\" action=\"/ui%20kill%20sleeper\" style=\"margin:0\">"));
  EXPECT_THAT(kill, HasSubstr("<button type=\"submit\">sleeper</button>"));
}

TEST_F(AgentConsole, AgentPagesShowThisAgent) {
  const std::string pid = std::to_string(agent_->pid());
  const std::string port = std::to_string(port_);
  auto page = [](const std::string& path) {
    auto r = must(get(path));
    EXPECT_EQ(r.Status, 200) << path;
    return r.Body;
  };
  std::string menu = page("/");
  EXPECT_THAT(menu, HasSubstr("sudo kill -usr1 " + pid + "</li>"));
  EXPECT_THAT(menu, HasSubstr("<a href=\"/ui%20add\">"));
  // The part from "Last access:" on is cut off because it can change from one request to the next.
  // The remainder must be the same for "/" and "/ui menu".
  auto untilTrail = [](const std::string& p) { return p.substr(0, p.find("Last access:")); };
  EXPECT_EQ(untilTrail(menu), untilTrail(page("/ui menu")));

  std::string help = page("/ui help");
  EXPECT_THAT(help, HasSubstr("<p><li><b>-port</b> int (default 7081) <br>"));
  std::size_t lines = 0;
  // Counts the entries by stepping from one opening to the next. The 30 expected are as many as
  // the names in the command line test of the verbose help, so a new option changes both.
  for (auto at = help.find("<p><li><b>-"); at != std::string::npos; at = help.find("<p><li><b>-", at + 1)) ++lines;
  EXPECT_EQ(lines, 30u);
  EXPECT_THAT(page("/ui about"), HasSubstr("<p>zol-ops-agent - Version: 1.3.104 Date: "));

  std::string info = page("/ui info");
  EXPECT_THAT(info, HasSubstr("<tr><td>TCP port</td><td align=\"right\">" + port + "</td></tr>"));
  EXPECT_THAT(info, HasSubstr("<a href=\"/ui%20dprocess%20" + pid + "\">" + pid + "</a>"));
  EXPECT_THAT(info, HasSubstr("<a href=\"/ui%20file%20" + dir_->Join("tasks.json") + "\">File:"));
  EXPECT_THAT(info, HasSubstr("<a href=\"/ui%20files%20" + dir_->Join("spool") + "\">"));
  // The suite's agent has three tasks, and a fourth once the test of the
  // posted actions added one in the same process.
  const bool added = page("/ui list").find(">added</a>") != std::string::npos;
  EXPECT_THAT(info, HasSubstr("<tr><td><a href=\"/ui%20list\">Number of tasks defined</a></td><td align=\"right\">" +
                              std::string(added ? "4" : "3") + "</td>"));
  EXPECT_THAT(info, HasSubstr("<tr><td>Server percent CPU busy</td><td align=\"right\">"));
  EXPECT_THAT(info, HasSubstr("<tr><td>Name</td><td align=\"right\">testhost</td></tr>"));

  std::smatch m;
  std::string mem = page("/ui meminfo");
  // This check is fatal because without a match the group would be empty and stoull would throw.
  ASSERT_TRUE(std::regex_search(mem, m, std::regex("OS memory allocated \\(B\\)</td><td align=\"right\">([0-9]+)<")));
  EXPECT_GT(std::stoull(m[1].str()), 0u);
  EXPECT_THAT(page("/ui usage"), HasSubstr("<tr><td>Voluntary context switches (yielded CPU)</td>"));
  EXPECT_THAT(page("/ui limits"), HasSubstr("<b>RLIMIT_NOFILE: </b>File descriptor number plus one</td>"));

  std::string options = page("/ui options");
  // The cells are the value and two flags, joined by the markup between them. The first flag is
  // true for the options that startAgent passes and false for force and maxuilog, which it leaves
  // out.
  struct Row {
    std::string name, cells;
  };
  const Row rows[] = {
      {"port", port + "</td><td>true</td><td>true"},
      {"spoolpath", dir_->Join("spool") + "</td><td>true</td><td>true"},
      {"Xtsfuzz", "0</td><td>true</td><td>true"},
      {"minexecfreq", "1s</td><td>true</td><td>true"},
      {"force", "false</td><td>false</td><td>true"},
      {"maxuilog", "5000</td><td>false</td><td>false"},
      {"ui", "true</td><td>true</td><td>true"},
  };
  for (const Row& r : rows) EXPECT_THAT(options, HasSubstr("<tr><td>" + r.name + "</td><td>" + r.cells + "</td>")) << r.name;
}

TEST_F(AgentConsole, BadInputIsRefusedCleanly) {
  const std::string tok = token();
  // The body is 2 MiB, twice what a form may hold. call is used instead of must because the
  // console can answer and close while the client is still sending, which the client may report as
  // a failed exchange; that outcome is accepted.
  auto big = call(request("POST", "/tasksave", "token=" + tok + "&taskinfo=" + std::string(2 << 20, 'x')));
  if (big) {
    EXPECT_EQ(big->Status, 413);
  }
  auto longPath = must(get("/ui display " + std::string(20000, 'a')));
  EXPECT_EQ(longPath.Status, 414);
  // The broken escapes and empty pairs must not keep the token from being found: the answer is 400
  // for the task text, not the 403 that an unrecognised token brings.
  auto malformed = must(request("POST", "/tasksave", "%zz&&=&token=" + tok + "&taskinfo=%7B%zz"));
  EXPECT_EQ(malformed.Status, 400);
  EXPECT_THAT(malformed.Body, HasSubstr("there is a problem with the JSON format."));
  // The token is right and the task text is absent, which again is the sender's error and not a
  // refusal.
  auto empty = must(request("POST", "/taskadd", "token=" + tok));
  EXPECT_EQ(empty.Status, 400);
  EXPECT_EQ(must(get("/ui list")).Status, 200) << "the console serves on";
}

TEST_F(AgentConsole, ProcessFileEnvironmentAndToolPages) {
  const std::string pid = std::to_string(agent_->pid());
  auto table = must(get("/ui dprocesses"));
  EXPECT_EQ(table.Status, 200);
  EXPECT_THAT(table.Body, HasSubstr("<a href=\"/ui%20dprocess%20" + pid + "\">" + pid + "</a>"));
  EXPECT_THAT(table.Body, HasSubstr("(zol-ops-agent)"));
  auto self = must(get("/ui dprocess " + pid)).Body;
  EXPECT_THAT(self, HasSubstr("<tr><td>Process ID</td><td align=right>" + pid + "</td>"));
  // Without a number the page falls back to process 1.
  EXPECT_THAT(must(get("/ui dprocess")).Body, HasSubstr("Process Information for process ID: 1</b>"));

  // The agent's own places: the spool root and the log file alone, not the
  // directory it lies in, nor the task list there.
  auto files = must(get("/ui files " + dir_->Join("spool"))).Body;
  EXPECT_THAT(files, HasSubstr("<td>" + dir_->Join("spool") + "</td><td> </td><td> directory </td>"));
  auto log = must(get("/ui file " + dir_->Join("agent.log"))).Body;
  EXPECT_THAT(log, HasSubstr("<textarea"));
  EXPECT_THAT(log, Not(HasSubstr("<b>desc")));
  EXPECT_THAT(must(get("/ui hexfile " + dir_->Join("agent.log"))).Body, HasSubstr("00000000  "));
  // The first path would reveal the agent's environment, including the secret placed there at the
  // start. The task list lies right beside the log file that may be read, so permission goes by
  // file and not by directory.
  const std::string refusedFiles[] = {"/proc/self/environ", "/dev/zero", "/etc/passwd", dir_->Join("tasks.json")};
  for (const std::string& refused : refusedFiles) {
    auto page = must(get("/ui file " + refused)).Body;
    EXPECT_THAT(page, HasSubstr("<p><b>Refused:</b> " + refused)) << refused;
    EXPECT_THAT(page, Not(HasSubstr("e2e-secret-value"))) << refused;
  }

  auto env = must(get("/ui env")).Body;
  // The variable's name is still listed and its value is replaced by a mask.
  EXPECT_THAT(env, HasSubstr("<td>KIV_OAUTH_CLIENT_SECRET</td><td>********</td>"));
  EXPECT_THAT(env, Not(HasSubstr("e2e-secret-value")));
  EXPECT_THAT(must(get("/ui log")).Body, HasSubstr("Starting task spare"));
  EXPECT_THAT(must(get("/ui version")).Body, HasSubstr("<tr><td>zol-ops-agent</td>"));

  // One real program of the suite in the agent's program directory.
  ::symlink(ztest::BinPath("zol-event-pub").c_str(), dir_->Join("bin/zol-event-pub").c_str());
  // Only zol-event-pub was linked into the program directory, so its version can be shown, while
  // zol-peek and zol-ops are reported as not available.
  auto versions = must(get("/ui versions")).Body;
  EXPECT_THAT(versions, HasSubstr("<a href=\"/ui%20cmdhelp%20zol-event-pub\">zol-event-pub</a></td><td>"));
  EXPECT_THAT(versions, HasSubstr("Command    - zol-event-pub<br>"));
  EXPECT_THAT(versions, HasSubstr("Command:zol-peek version not available."));
  EXPECT_THAT(must(get("/ui cmdhelp zol-event-pub")).Body, HasSubstr("-exchange"));
  EXPECT_THAT(must(get("/ui validate")).Body, HasSubstr("Command:zol-ops output not available."));

  const std::string tok = token();
  auto dump = must(request("POST", "/dumpheap", form({{"token", tok}, {"filename", "e2e"}})));
  EXPECT_EQ(dump.Status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dump.Body, m, std::regex("Heap dumped to file: ([^\n]+)\n"))) << dump.Body;
  char spool[PATH_MAX];
  // The expected prefix is resolved through any symbolic links before it is compared with the path
  // the agent reports. The given name e2e must become the start of a file name directly in the
  // spool.
  ASSERT_NE(::realpath(dir_->Join("spool").c_str(), spool), nullptr);
  EXPECT_EQ(m[1].str().rfind(std::string(spool) + "/e2e-", 0), 0u) << m[1].str();
  EXPECT_EQ(::access(m[1].str().c_str(), R_OK), 0);
}

// Last: the agent restarts its task list and ends from the console.
TEST_F(AgentConsole, AHugeChunkedBodyIsRefusedWithoutBeingHeld) {
  // The test process reads and resets the memory figures of the running agent through /proc, so it
  // has to be allowed to write to that process's entry.
  const pid_t pid = agent_->pid();
  // The peak is measured from here on.
  {
    // Writing 5 to clear_refs sets the recorded peak back to the present size. Otherwise a peak
    // from an earlier test would be counted against this one.
    std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
    reset << "5";
    // The text reaches the kernel only when the stream is flushed, so the stream is closed first
    // and its state tested afterwards.
    reset.close();
    ASSERT_TRUE(reset) << "the peak could not be reset";
  }
  const long before = statusKiB(pid, "VmRSS");
  ASSERT_GT(before, 0);
  Raw c(port_);
  // A chunked body does not announce its length, so the console cannot refuse it from the head and
  // has to count what arrives.
  ASSERT_TRUE(c.send("POST /tasksave HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n\r\n"));
  // The chunk size is written in hexadecimal: 100000 is 1,048,576, which equals the 1 << 20 bytes
  // that follow it.
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
  // Sending stops at the first sign of an answer, at a failed send or at 200 MiB. Reaching the
  // last of these would mean that the console kept on taking the body.
  std::size_t sent = 0;
  while (sent < (200u << 20) && !c.readable() && c.send(chunk)) sent += chunk.size();
  EXPECT_LT(sent, 200u << 20) << "the whole body was taken";
  EXPECT_THAT(c.read(60s), ::testing::StartsWith("HTTP/1.1 413 "));
  const long peak = statusKiB(pid, "VmHWM");
  // Both figures are in KiB, so the peak may rise by less than 10 MiB, far below what holding the
  // body would need.
  EXPECT_LT(peak - before, 10 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
  EXPECT_EQ(must(get("/ui list")).Status, 200) << "the console serves on";
}

TEST_F(AgentConsole, FiftySlowClientsLeaveTheConsoleAnswering) {
  // Raw can be neither copied nor moved, so the vector holds pointers. All the connections stay
  // open until the test ends.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<Raw>(port_));
    // Odd connections stop in the middle of a header line. Even ones finish the head but send 6 of
    // the 100 body bytes they promised, so both stages of reading a request are held up.
    ASSERT_TRUE(slow.back()->send(i % 2 ? "GET /ui%20list HTTP/1.1\r\nHo"
                                        : "POST /tasksave HTTP/1.1\r\nContent-Length: 100\r\n\r\ntoken="));
  }
  // The answer comes while all fifty are open: well before the ten seconds
  // after which the slow ones are ended and their workers freed.
  Raw c(port_);
  ASSERT_TRUE(c.send("GET /ui%20list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The connection may stay open after the answer, so reading ends at the closing tag and does not
  // wait for the peer to close.
  EXPECT_THAT(c.read(5s, "</html>"), HasSubstr("</html>"));
  // Index 1 is one of the connections whose head was left unfinished.
  EXPECT_THAT(slow[1]->read(30s), ::testing::StartsWith("HTTP/1.1 408 ")) << "a head late by 10 s is ended";
}

TEST_F(AgentConsole, FormsUpToAMebibyteAreTaken) {
  const std::string tok = token();
  std::string page = must(get("/ui edit spare")).Body;
  // The task text starts after the bracket that closes the textarea's opening tag, so the tag's
  // attributes are left out.
  auto from = page.find('>', page.find("<textarea name=\"taskinfo\"")) + 1;
  std::string text = page.substr(from, page.find("</textarea>", from) - from);
  // The ampersand is decoded last. A text that itself contained "&lt;" arrives as "&amp;lt;" and
  // must become "&lt;"; decoding the ampersand first would turn it into "<".
  for (auto [ref, ch] : {std::pair{"&#34;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&amp;", "&"}})
    for (std::size_t at; (at = text.find(ref)) != std::string::npos;) text.replace(at, std::string(ref).size(), ch);
  json t = json::parse(text);
  // The 204,800 characters keep the form well below the 2 MiB refused earlier, yet make it far
  // larger than an ordinary one. The whole text must come back on the task's page.
  t["description"] = std::string(200 * 1024, 'd');
  auto saved = must(request("POST", "/tasksave", form({{"token", tok}, {"taskinfo", t.dump()}})));
  EXPECT_EQ(saved.Status, 200);
  EXPECT_THAT(saved.Body, HasSubstr("<p>Task name: spare saved."));
  EXPECT_THAT(must(get("/ui display spare")).Body, HasSubstr(std::string(200 * 1024, 'd')));
}

TEST_F(AgentConsole, RestartKeepsTheConsoleAndShutdownEndsTheAgent) {
  const std::string tok = token();
  // A task added now lives until the list is loaded again.
  const std::string marker = task("marker", "ok.sh", "60s", {}).dump();
  auto added = must(request("POST", "/taskadd", form({{"token", tok}, {"taskinfo", marker}})));
  ASSERT_EQ(added.Status, 200);
  ASSERT_THAT(must(get("/ui list")).Body, HasSubstr(">marker</a>"));
  auto r = must(request("POST", "/ui restart", form({{"token", tok}})));
  EXPECT_EQ(r.Status, 200);
  EXPECT_THAT(r.Body, HasSubstr("Restart has been requested."));
  // The new cycle reloads the list: the added task is gone, the console
  // and its token stay. The cycle has begun once it starts its tasks a
  // second time; before that the console may still answer as it did.
  auto cycles = [this] {
    std::string log = dir_->ReadFile("agent.log").value_or("");
    int n = 0;
    const std::string mark = "Starting task spare";
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
    return n;
  };
  // call is used because the console may fail to answer during the restart, and that should lead
  // to another attempt, not to a failure. The spare task must be present as well, so a list that
  // is still empty is not taken for the reloaded one.
  EXPECT_TRUE(ztest::WaitFor("the reloaded list", [&] {
    if (cycles() < 2) return false;
    auto page = call(get("/ui list"));
    return page && page->Status == 200 && page->Body.find(">marker</a>") == std::string::npos &&
           page->Body.find(">spare</a>") != std::string::npos;
  }));
  // The token outlives the restart, so a page opened before it can still post its form. The
  // shutdown that follows uses the old one.
  EXPECT_EQ(token(), tok);
  r = must(request("POST", "/ui shutdown", form({{"token", tok}})));
  EXPECT_THAT(r.Body, HasSubstr("Shutdown has been requested."));
  // This ends the agent shared by the suite, so no test that needs it can come after.
  auto end = agent_->Wait(60s);
  EXPECT_EQ(end.exit_code, 0) << dir_->ReadFile("agent.log").value_or("");
}

}  // namespace

namespace {

TEST(AgentConsoleStop, TheStopPageArrivesThenTheConsoleStopsAndSigusr1BringsItBack) {
  // The test has its own agent, because stopping the console of the shared one would break the
  // other suite.
  ztest::TempDir dir("agent-console-stop");
  dir.WriteFile("bin/ok.sh", "#!/bin/sh\necho '{}'\n", 0755);
  const int port = freePort();
  auto agent = startAgent(dir, port, json::array({taskOf("spare", "ok.sh", "60s", {})}));
  ASSERT_TRUE(agent) << agent.error().text();
  ASSERT_TRUE(answers(port));
  // The token is read directly here, since the helper for it belongs to the fixture and asks the
  // shared agent.
  auto selection = consoleRequest(port, "GET", "/ui%20kill").Perform();
  ASSERT_TRUE(selection);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(selection->Body, m, std::regex("name=\"token\" value=\"([0-9a-f]+)\"")));
  auto req = consoleRequest(port, "POST", "/ui%20stop");
  req.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.Body = "token=" + m[1].str();
  auto page = req.Perform();
  ASSERT_TRUE(page) << page.error().text();
  // Receiving the page at all is part of the test: the answer has to go out completely before the
  // server that sends it is stopped.
  EXPECT_THAT(page->Body, HasSubstr("<p><b>Stopping HTTP server now.</b>"));
  EXPECT_THAT(page->Body, HasSubstr("sudo kill -usr1 " + std::to_string(agent->pid()) + "</i>"));
  // Stopped once it refuses and the agent has done with the stop: a signal
  // sooner would find the console still running and stop it.
  EXPECT_TRUE(ztest::WaitFor("the console to stop answering", [&] {
    auto probe = consoleRequest(port, "GET", "/ui%20list");
    // A shorter limit keeps a probe that hangs from using up the time allowed for the wait.
    probe.Timeout = 2s;
    return !probe.Perform() && dir.ReadFile("agent.log").value_or("").find("HTTP server stopped") != std::string::npos;
  }));
  ASSERT_EQ(::kill(agent->pid(), SIGUSR1), 0);
  EXPECT_TRUE(answers(port)) << "SIGUSR1 did not start the console again";
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(60s).exit_code, 0);
}

TEST(AgentConsoleForce, ForcedShutdownDeliversItsPageAndEndsTheAgentAtOnce) {
  ztest::TempDir dir("agent-console-force");
  // The shell writes its own process number to the file named by its first argument. exec keeps
  // that number, so it identifies the sleep that remains.
  dir.WriteFile("bin/sleeper.sh", "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 30\n", 0755);
  const int port = freePort();
  auto agent = startAgent(dir, port, json::array({taskOf("sleeper", "sleeper.sh", "60s",
                                                         {{"commandArgs", dir.Join("sleeper.pid")}})}));
  ASSERT_TRUE(agent) << agent.error().text();
  ASSERT_TRUE(answers(port));
  // The forced end must meet a task under way, so the test waits for the file that the script
  // writes when it starts.
  ASSERT_TRUE(ztest::WaitFor("sleeper.pid", [&] { return dir.ReadFile("sleeper.pid").has_value(); }));
  auto selection = consoleRequest(port, "GET", "/ui%20kill").Perform();
  ASSERT_TRUE(selection);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(selection->Body, m, std::regex("name=\"token\" value=\"([0-9a-f]+)\"")));
  auto req = consoleRequest(port, "POST", "/ui%20shutdown%20force");
  req.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.Body = "token=" + m[1].str();
  auto page = req.Perform();
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_THAT(page->Body, HasSubstr("Shutdown <b>force</b> has been requested."));
  auto end = agent->Wait(60s);
  EXPECT_EQ(end.exit_code, 0);
  // An agent that waited for its task would hang on for up to 30 seconds; one ended by the time
  // limit is told apart here from one that ended by itself.
  EXPECT_FALSE(end.timed_out);
  // Children are left running, as a forced end promises.
  std::string pid = dir.ReadFile("sleeper.pid").value_or("");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  // An absent file would leave the text empty, and stoi throws on that, so the test stops here
  // instead.
  ASSERT_FALSE(pid.empty());
  // Signal 0 delivers nothing and succeeds only if the process exists. The sleep no longer has an
  // agent to end it, so the test kills it afterwards.
  EXPECT_EQ(::kill(std::stoi(pid), 0), 0);
  ::kill(std::stoi(pid), SIGKILL);
}

TEST(AgentConsoleRuns, EveryRunWithTheConsoleEndsOnSigterm) {
  // Fifty runs, five at a time: each must end on its SIGTERM, its console
  // thread included.
  for (int round = 0; round < 10; ++round) {
    // Members are destroyed in reverse order, so an agent is gone before its directory is removed.
    // The agent is optional because the entries are created first and filled in once each start
    // has succeeded.
    struct Run {
      std::unique_ptr<ztest::TempDir> dir;
      int port = 0;
      std::optional<ztest::Child> agent;
    };
    std::vector<Run> runs(5);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Run& r = runs[i];
      r.dir = std::make_unique<ztest::TempDir>("agent-console-run");
      r.dir->WriteFile("bin/ok.sh", "#!/bin/sh\necho '{}'\n", 0755);
      // Each agent gets its own port and directory, so the five do not get in each other's way.
      r.port = freePort();
      auto agent = startAgent(*r.dir, r.port, json::array({taskOf("spare", "ok.sh", "60s", {})}));
      ASSERT_TRUE(agent) << agent.error().text();
      r.agent.emplace(std::move(*agent));
    }
    // The signal goes once the scheduler runs (its first task started),
    // when the agent has taken over SIGTERM.
    for (Run& r : runs) {
      // Both waits are needed: the console can answer before the scheduler has started its first
      // task.
      ASSERT_TRUE(answers(r.port)) << "round " << round;
      ASSERT_TRUE(ztest::WaitFor("the first task to start", [&] {
        return r.dir->ReadFile("agent.log").value_or("").find("Starting task spare") != std::string::npos;
      })) << "round " << round;
    }
    // All five are signalled before the first is waited for, so their shutdowns overlap.
    for (Run& r : runs) r.agent->Signal(SIGTERM);
    for (Run& r : runs) {
      auto end = r.agent->Wait(60s);
      // A timeout is reported with the agent's log, which shows how far the shutdown came, and the
      // exit check that follows adds the signal if one ended the process.
      EXPECT_FALSE(end.timed_out) << "round " << round << ": " << r.dir->ReadFile("agent.log").value_or("");
      EXPECT_EQ(end.exit_code, 0) << "round " << round << ", signal " << end.signal;
    }
  }
}

}  // namespace
