#include "tests/zol_ops_validate/zol_ops_validate_testenv.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "common/event/rabbitmq/rabbitmq.h"

namespace validatetest {

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string BrokerURI() {
  const char* uri = std::getenv("ZOL_TEST_AMQP_URI");
  return uri != nullptr ? uri : "";
}

void DeclareSuiteExchanges() {
  auto conn = event::rabbitmq::Dial(BrokerURI());
  ASSERT_TRUE(conn) << conn.error().text();
  auto channel = (*conn)->OpenChannel();
  ASSERT_TRUE(channel) << channel.error().text();
  for (const char* name : {"zol.application.topic", "zol.ledger", "zol.log", "zol.metric", "zol.notification"}) {
    auto declared = channel->DeclareExchange(name);
    ASSERT_TRUE(declared) << name << ": " << declared.error().text();
  }
  (void)(*conn)->Close();
}

std::set<std::string> BrokerQueues() {
  // The broker's tool takes seconds to start on a busy machine.
  ztest::ChildOptions slow;
  slow.timeout = std::chrono::seconds(120);
  auto list = ztest::RunChild(
      {ztest::SourceDir() + "/scripts/services/rabbitmqctl", "list_queues", "--no-table-headers", "name"}, slow);
  EXPECT_EQ(list.exit_code, 0) << list.err;
  std::set<std::string> names;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.insert(line);
  }
  return names;
}

Deployment::Deployment() {
  auto fixture = ztest::LoadFixture(ztest::SourceDir() + "/tests/zol_ops_validate/testdata/consul.json");
  if (!fixture) ADD_FAILURE() << fixture.error().text();
  consul_ = std::make_unique<ztest::ConsulTestServer>(fixture ? *fixture : ztest::Config{});
  // The web entry point, found through Consul, is also the logon service.
  consul_->AddService({.id = "httpd", .name = "httpd", .node = "ops1.example.com", .port = web_.port()});
  web_.AddClient("zol.ops", kClientSecret);
  SetServers({{"wek1", "running"}, {"wek2", "running"}});
}

void Deployment::SetServers(const std::vector<std::pair<std::string, std::string>>& servers) {
  std::string items;
  for (const auto& [name, state] : servers) {
    items += (items.empty() ? "" : ",") + std::string("{\"name\":\"") + name + "\"}";
    web_.SetResponse("GET", "/wekManagement/servers/" + name + "/state",
                     {.status = 200, .body = state, .content_type = "text/plain"});
  }
  web_.SetResponse("GET", "/wekManagement/servers",
                   {.body = "{\"name\":\"servers\",\"count\":" + std::to_string(servers.size()) + ",\"items\":[" +
                            items + "]}"});
}

std::vector<std::string> Deployment::Env(const std::vector<std::string>& extra) const {
  std::vector<std::string> env{
      "KIV_LOG_FORMAT=message",
      "TZ=UTC",
      "ZOLMAINROOT=/nonexistent/zol-root",
      "KIV_HOSTNAME=ops-host.example.com",
      // "localhost" makes the start line name the machine instead.
      "CONSUL_HTTP_ADDR=localhost:" + std::to_string(consul_->port()),
      std::string("CONSUL_TOKEN=") + kConsulToken,
      "KIV_AMQP_URI=" + BrokerURI(),
  };
  env.insert(env.end(), env_.begin(), env_.end());
  env.insert(env.end(), extra.begin(), extra.end());
  // One entry per name, the last given.
  std::vector<std::string> out;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string name = it->substr(0, it->find('=') + 1);
    bool seen = false;
    for (const auto& o : out) seen = seen || o.rfind(name, 0) == 0;
    if (!seen) out.insert(out.begin(), *it);
  }
  return out;
}

ztest::ChildResult Deployment::Run(const std::vector<std::string>& args, const std::vector<std::string>& extra,
                                   const std::string& program) const {
  std::vector<std::string> argv{"/usr/bin/env", "-i"};
  for (const auto& e : Env(extra)) argv.push_back(e);
  argv.push_back(program.empty() ? ztest::BinPath("zol-ops") : program);
  argv.insert(argv.end(), args.begin(), args.end());
  return ztest::RunChild(argv, {.timeout = std::chrono::seconds(60)});
}

Deployment::TerminalRun Deployment::RunOnTerminal(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& extra) const {
  // Everything the child needs is made before the fork.
  std::vector<std::string> env = Env(extra);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = ztest::BinPath("zol-ops");
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  termios raw{};
  cfmakeraw(&raw);  // no "\r\n" for "\n"
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  TerminalRun run;
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return run;
  }
  if (pid == 0) {
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  close(master);
  int status = 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!ztest::WaitFor("the program to end", [&] { return waitpid(pid, &status, WNOHANG) != 0; },
                      std::max(left, std::chrono::milliseconds(0)))) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

std::string Deployment::Normalize(std::string text) const {
  static const std::regex stamp(R"(^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} UTC - )");
  text = std::regex_replace(text, stamp, "<time> - ", std::regex_constants::format_first_only);
  text = replaceAll(text, ":" + std::to_string(consul_->port()), ":<consul port>");
  return replaceAll(text, ":" + std::to_string(web_.port()), ":<web port>");
}

}  // namespace validatetest
