// zol-ops-agent's task-list sub-commands and run loop, run as a user would:
// command line, environment, working directory, files, the Consul test
// server, exit codes and the texts on standard error.
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/consul_test_server.h"
#include "testing/test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Counts matches that do not overlap, since each search resumes behind the whole previous match:
// "aa" is found once in "aaa". `what` must not be empty, or the search would never advance.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// Each test gets a fresh scratch directory and Consul server. Files and keys left by one agent
// call are there for the next call of the same test, and no other test sees them.
class Agent : public ::testing::Test {
 protected:
  // Runs the agent in the scratch directory. Consul is the test server; the
  // broker address refuses connections, so a dependency wait cannot end
  // early by finding one.
  ztest::ChildResult agent(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // Callers pass only the sub-command and its options; the program path has to come first in the
    // argument list.
    args.insert(args.begin(), ztest::BinPath("zol-ops-agent"));
    ztest::ChildOptions o;
    o.cwd = dir_.path();
    o.timeout = std::chrono::seconds(60);
    o.env = {"CONSUL_HTTP_ADDR=" + consul_.address(), "CONSUL_HTTP_TOKEN=agent-test", "KIV_AMQP_URI=amqp://127.0.0.1:1/",
             "KIV_HOSTNAME=testhost", "KIV_LOG_FORMAT=message", "HOME=" + dir_.path()};
    // Settings from the caller's shell must not decide a result. nowait() sets
    // KIV_DISABLE_DEPENDENCY_CHECK although it is listed here, so it relies on RunChild letting
    // `env` win over `unset_env`.
    o.unset_env = {"CONSUL_TOKEN", "CONSUL_TOKEN_FILE", "KIV_CFGFILE", "KIV_PIDFILE",
                   "KIV_DISABLE_DEPENDENCY_CHECK", "ZOLROOT", "ZOLDEPLOYID"};
    for (auto& e : env) {  // a later NAME=value replaces the default of that name
      // The name keeps its "=", so an override of A= cannot also remove a default called AB=. An
      // entry must contain "=": without one, npos + 1 wraps to 0, the name is empty and all
      // defaults are erased.
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(o.env, [&](const std::string& d) { return d.starts_with(name); });
      o.env.push_back(e);
    }
    return ztest::RunChild(args, o);
  }
  // The same without the dependency wait.
  ztest::ChildResult nowait(std::vector<std::string> args) {
    return agent(std::move(args), {"KIV_DISABLE_DEPENDENCY_CHECK=1"});
  }
  // A file that does not exist reads as empty text, so a list the agent failed to write shows up
  // as a count of 0 where 20 was wanted.
  std::string file(const std::string& rel) { return dir_.ReadFile(rel).value_or(""); }

  ztest::TempDir dir_;
  ztest::ConsulTestServer consul_;
};

// A macro rather than a function, so that a failure is reported at the line of the caller.
#define EXPECT_EXIT_CODE(r, code) EXPECT_EQ((r).exit_code, code) << "stdout:\n" << (r).out << "stderr:\n" << (r).err

TEST_F(Agent, InitWritesTheDefaultListAndReplacesItOnlyWithForce) {
  auto r = agent({"init", "-local"});
  EXPECT_EXIT_CODE(r, 0);
  EXPECT_EQ(count(file("zol-ops-agent-tasks.json"), "\"taskName\""), 20u);

  r = agent({"init", "-local"});
  EXPECT_EXIT_CODE(r, 3);
  EXPECT_THAT(r.err, HasSubstr("Task list file zol-ops-agent-tasks.json already exists, use -force to replace"));
  for (const char* force : {"-force", "-f"}) EXPECT_EXIT_CODE(agent({"init", "-local", force}), 0);

  // The extension of the file picks the format, and `marker` is text that occurs once per task in
  // that format. The rows also show that a role may be given in lower case, that generate works
  // like init, and that an unknown role gives a list without tasks and still exits 0.
  const struct {
    std::vector<std::string> args;
    std::string written;
    std::string marker;
    std::size_t tasks;
  } cases[] = {
      {{"init", "-local", "-role", "etl", "-tasks", "etl.xml"}, "etl.xml", "<TaskName>", 7},
      {{"generate", "-local", "-role", "TEST", "-tasks", "test.conf"}, "test.conf", "/taskName=", 8},
      {{"init", "-local", "-role", "ALL", "-tasks", "all"}, "all.json", "\"taskName\"", 32},
      {{"init", "-local", "-role", "XYZ", "-tasks", "none.json"}, "none.json", "\"taskName\"", 0},
  };
  for (const auto& c : cases) {
    r = agent(c.args);
    EXPECT_EXIT_CODE(r, 0);
    EXPECT_EQ(count(file(c.written), c.marker), c.tasks) << c.written;
  }
  // "all" was written as all.json, which the check sees.
  EXPECT_EXIT_CODE(agent({"init", "-local", "-role", "ALL", "-tasks", "all"}), 3);
}

TEST_F(Agent, CopyConvertsAndListAndVerifyReport) {
  ASSERT_EQ(agent({"init", "-local", "-role", "IOT", "-tasks", "a.json"}).exit_code, 0);
  auto r = agent({"copy", "-local", "-tasks", "a.json", "-Xotasks", "b.xml"});
  EXPECT_EXIT_CODE(r, 0);
  // The second copy reads what the first one wrote, so c.conf has gone from JSON through XML, and
  // the task name looked for in its listing must have survived both conversions.
  EXPECT_EXIT_CODE(agent({"copy", "-local", "-tasks", "b.xml", "-Xotasks", "c.conf"}), 0);
  std::string before = file("b.xml");
  r = agent({"copy", "-local", "-tasks", "a.json", "-Xotasks", "b.xml"});
  EXPECT_EXIT_CODE(r, 3);
  EXPECT_THAT(r.err, HasSubstr("Task list file b.xml already exists, use -force to replace"));
  EXPECT_EQ(file("b.xml"), before);

  r = agent({"list", "-local", "-tasks", "c.conf"});
  EXPECT_EXIT_CODE(r, 0);
  EXPECT_THAT(r.err, HasSubstr("NetworkInterfaceMetrics"));
  EXPECT_THAT(r.err, HasSubstr("Task verification return code is: "));

  // A list with an error: list still succeeds, verify and run refuse it.
  std::string bad = file("a.json");
  // Only the first task is altered, which is enough to make the list invalid. 16 is the length of
  // "periodic_aligned"; if that text were gone from the list, replace would throw and the test
  // would fail instead of checking an unchanged file.
  bad.replace(bad.find("periodic_aligned"), 16, "sometimes");
  dir_.WriteFile("bad.json", bad);
  EXPECT_EXIT_CODE(agent({"list", "-local", "-tasks", "bad.json"}), 0);
  EXPECT_EXIT_CODE(agent({"verify", "-local", "-tasks", "bad.json"}), 3);
  r = agent({"run", "-local", "-tasks", "bad.json"});
  EXPECT_EXIT_CODE(r, 3);
  EXPECT_THAT(r.err, HasSubstr("Invalid configuration file bad.json values"));
  // The unaltered list passes, so the refusals above come from the changed value alone.
  EXPECT_EXIT_CODE(agent({"verify", "-local", "-tasks", "a.json"}), 0);
}

TEST_F(Agent, QueryReport) {
  ASSERT_EQ(agent({"init", "-local", "-role", "ETL", "-tasks", "q.json"}).exit_code, 0);
  // A report line is a capitalised label, optional dots as padding, a colon, the value and one
  // blank at the end, as in "Service name............: ops-agent ". regex_match needs the whole
  // line to fit, so other messages on standard error are not counted.
  std::regex line("^[A-Z][A-Za-z ]+\\.*: .* $");
  for (bool verbose : {false, true}) {
    std::vector<std::string> args = {"query", "-local", "-tasks", "q.json"};
    if (verbose) args.push_back("-verbose");
    auto r = agent(args);
    EXPECT_EXIT_CODE(r, 0);
    std::size_t lines = 0;
    std::istringstream in(r.err);
    for (std::string l; std::getline(in, l);) lines += std::regex_match(l, line) ? 1 : 0;
    EXPECT_EQ(lines, verbose ? 15u : 8u) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Service name............: ops-agent \n"));
    EXPECT_THAT(r.err, HasSubstr("Task list location......: File:q.json \n"));
  }
}

TEST_F(Agent, ImportExportAndInitThroughConsul) {
  ASSERT_EQ(agent({"init", "-local", "-role", "ETL", "-tasks", "etl.json"}).exit_code, 0);
  auto r = nowait({"import", "-tasks", "etl.json"});
  EXPECT_EXIT_CODE(r, 0);
  EXPECT_TRUE(consul_.GetKey("config/ops-agent/zol.ops.task/KopaDatamartEtl/command"));
  // The key is written during the import and gone afterwards. The final state cannot show that it
  // was ever set, so the server's request log is asked for the PUT.
  EXPECT_GE(consul_.log().Count("PUT", "/v1/kv/config/ops-agent/lastLockTime"), 1u);
  EXPECT_FALSE(consul_.GetKey("config/ops-agent/lastLockTime"));

  r = nowait({"export", "-tasks", "out.xml"});
  EXPECT_EXIT_CODE(r, 0);
  // The same seven tasks that the ETL role wrote to etl.json, now back from Consul and turned into
  // XML.
  EXPECT_EQ(count(file("out.xml"), "<TaskName>"), 7u);
  r = nowait({"export"});
  EXPECT_EXIT_CODE(r, 2);
  EXPECT_THAT(r.err, HasSubstr("outputTasksFileNotSpecifiedForExport"));

  r = nowait({"init"});
  // The imported list is still in Consul, which is what makes a plain init refuse.
  EXPECT_EXIT_CODE(r, 3);
  EXPECT_THAT(r.err, HasSubstr("The task list in Consul already exists for option -name ops-agent, use option "
                               "-force in addition to allow replacing the task list"));
  // Replacing drops the old list as a whole: the ETL task's key must disappear, not stay beside
  // the tasks of the default list.
  EXPECT_EXIT_CODE(nowait({"init", "-force"}), 0);
  EXPECT_FALSE(consul_.GetKey("config/ops-agent/zol.ops.task/KopaDatamartEtl/command"));
  EXPECT_TRUE(consul_.GetKey("config/ops-agent/zol.ops.task/SystemMetrics/command"));
}

TEST_F(Agent, RunRefusals) {
  ASSERT_EQ(agent({"init", "-local", "-tasks", "a.json"}).exit_code, 0);
  ASSERT_EQ(agent({"init", "-local", "-role", "XYZ", "-tasks", "empty.json"}).exit_code, 0);
  // Each row must end with exit code 3 and its own text. The third leaves out -local on purpose,
  // since the clash is between a list from a file and one from Consul; nowait() spares it the
  // dependency wait.
  const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"run", "-local"}, "No tasks configuration file was specified, use zol-ops-agent -init and -tasks "
                          "<filename.json> to create, then zol-ops-agent -tasks <filename.json> to run. "
                          "Terminating."},
      {{"run", "-local", "-tasks", "empty.json"},
       "Task list contains no entries, fix -tasks file and restart. Terminating."},
      {{"run", "-tasks", "a.json"}, "Options -tasks and -base can not be specified together on the run command"},
      {{"run", "-local", "-tasks", "a.json", "stray"}, "Invalid option stray"},
      {{"run", "-local", "-tasks", "missing.json"}, "Load task list from file missing.json failure "},
  };
  for (const auto& c : cases) {
    auto r = nowait(c.args);
    EXPECT_EXIT_CODE(r, 3);
    EXPECT_THAT(r.err, HasSubstr(c.text));
  }

  // A single-host list in Consul owned by another host.
  ASSERT_EQ(nowait({"import", "-tasks", "a.json"}).exit_code, 0);
  // Set after the import, on top of the list it stored. The agent runs as "testhost" through
  // KIV_HOSTNAME, so "elsewhere" is a different host.
  consul_.SetKey("config/ops-agent/servType", "single");
  consul_.SetKey("config/ops-agent/commonHostName", "elsewhere");
  auto r = nowait({"run"});
  EXPECT_EXIT_CODE(r, 3);
  EXPECT_THAT(r.err, HasSubstr("serviceTypeSingleCantRunHere"));

  // runinit needs a list or Consul, and creates a missing file first.
  r = nowait({"runinit", "-local"});
  EXPECT_EXIT_CODE(r, 3);
  EXPECT_THAT(r.err, HasSubstr("Tasks file must be specified for runinit"));
  // -Xmaxtasks 1 ends the run loop after one completed task, so the child exits by itself instead
  // of running into the 60 second timeout.
  r = nowait({"runinit", "-local", "-tasks", "r.json", "-Xnowait", "-Xmaxtasks", "1"});
  EXPECT_EXIT_CODE(r, 0);
  EXPECT_EQ(count(file("r.json"), "\"taskName\""), 20u);

  // A good list runs up to the scheduler and ends.
  r = nowait({"run", "-local", "-tasks", "a.json", "-ui", "-port", "1024", "-Xnowait", "-Xmaxtasks", "1"});
  EXPECT_EXIT_CODE(r, 0);
  EXPECT_THAT(r.err, HasSubstr("Completed tasks reached maximum set by -Xmaxtasks option"));
  EXPECT_THAT(r.err, Not(HasSubstr("HTTP server started")));
}

TEST_F(Agent, DependencyWait) {
  using Clock = std::chrono::steady_clock;
  ASSERT_EQ(agent({"init", "-local", "-tasks", "a.json"}).exit_code, 0);

  // -local and the switch skip it (neither says it waits); a sub-command
  // with a base waits for the broker up to its limit and goes on.
  auto r = agent({"list", "-local", "-tasks", "a.json"});
  EXPECT_EXIT_CODE(r, 0);
  EXPECT_THAT(r.err, Not(HasSubstr("Waiting for Consul and Rabbit access")));
  // Nothing was imported in this test, so the exit code is left unchecked; only the absence of the
  // wait's message counts.
  r = nowait({"export", "-tasks", "x.json"});
  EXPECT_THAT(r.err, Not(HasSubstr("is not available: ")));

  auto t0 = Clock::now();
  // Consul answers here and only the broker refuses, so the message must name RabbitMQ.
  r = agent({"query"});
  auto took = Clock::now() - t0;
  EXPECT_THAT(r.err, HasSubstr("Waiting for Consul and Rabbit access"));
  EXPECT_THAT(r.err, HasSubstr("RabbitMQ is not available: "));
  // The lower bound proves that the agent did wait. The upper one equals the child's timeout, so
  // staying below it means the agent gave up on its own.
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(60));

  // An unreachable Consul: the wait gives up at its limit, the command then
  // finds no list.
  t0 = Clock::now();
  // Replaces the test server's address from the defaults, by the override loop in agent().
  r = agent({"list"}, {"CONSUL_HTTP_ADDR=127.0.0.1:1"});
  took = Clock::now() - t0;
  EXPECT_THAT(r.err, HasSubstr("Consul is not available: "));
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_EXIT_CODE(r, 3);
}

}  // namespace
