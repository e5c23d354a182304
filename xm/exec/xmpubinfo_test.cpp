/*
 * Checks the spool against real files in a temporary directory, and the parsed options against
 * what ends up in pubParm. The fixture sets up one task, run 9116 with collector pid 20914; the
 * tests call saveBuff, spoolPayload or parsePubParm on it and compare the files, the byte count,
 * the payload string and the log text. Loq, Debug and the log level are globals that TearDown puts
 * back, and pubParm must be emptied whenever new publisher arguments are to be read.
 */
#include "xm/exec/xmpubinfo.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/file.h"
#include "testing/test_support.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"
#include "xm/store/xmtasklist_testenv.h"
#include "xm/exec/xmtaskpub_testenv.h"
#include "xm/xm_testenv.h"
#include "xp/xppubinfo.h"

namespace xm {
namespace {

namespace fs = std::filesystem;

using testenv::kMetric;

// The files of a directory, by name.
std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With an error code the iterator does not throw for a missing directory, so that reads as an
  // empty set, which the cases that spool nothing rely on.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

class Spool : public ::testing::Test {
 protected:
  void SetUp() override {
    u.spoolpath = dir_.path();
    u.name = "agent1";
    t_.TaskName = "Net";
    t_.CollectorPgm = "netcollect";
    t_.Publisher = "amqp";
    t_.PublishPgm = "zol-event-pub";
    t_.PublishParm = "-exchange zol.metric";
    setTaskNum(t_, 9116);
    t_.collectorPid = 20914;
    // The record of a finished save has loquacity 8, so 9 lets it through.
    loq_ = Loq.exchange(9);
    testenv::takeLog();
  }
  void TearDown() override {
    Loq = loq_;
    // Reset whether or not the test called debugOn, or later tests would find debug records in
    // their logs.
    Debug = false;
    agentLogger()->SetLevel(logging::Level::info);
    testenv::takeLog();
  }
  void debugOn() {
    Debug = true;
    agentLogger()->SetLevel(logging::Level::debug);
  }
  // Spelled out instead of calling spoolPayloadDir, so the layout is tested on its own.
  std::string payloads() const { return dir_.Join("agent1/payloads"); }

  testenv::OptionsGuard guard_;
  std::int64_t loq_ = 0;
  ztest::TempDir dir_;
  TaskInfo t_;
};

TEST_F(Spool, APairReadsBackToThePayloadAndThePublisherArguments) {
  // The newline is no part of a value, so it is neither written nor counted, yet it goes when the
  // payload is emptied.
  std::string out = kMetric + "\n";
  auto r = spoolPayload(t_, out);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, static_cast<std::int64_t>(kMetric.size()));
  EXPECT_EQ(out, "") << "the spooled bytes are consumed";
  EXPECT_EQ(testenv::takeLog(), "Task9116-Net payload buffer saved " + std::to_string(kMetric.size()) + " bytes\n");

  EXPECT_EQ(filesIn(payloads()), (std::set<std::string>{"Net.T9116.P20914.gob", "Net.T9116.P20914.json"}));
  EXPECT_EQ(core::ReadWholeFile(payloads() + "/Net.T9116.P20914.json").value(), kMetric);
  auto info = xp::DecodePubInfo(core::ReadWholeFile(payloads() + "/Net.T9116.P20914.gob").value());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(*info, (xp::TPubInfo{9116, 20914, "Net", "amqp", "zol-event-pub", "-exchange zol.metric"}));

  struct stat st {};
  ASSERT_EQ(::stat(payloads().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u & ~::umask(::umask(0)));
  ASSERT_EQ(::stat((payloads() + "/Net.T9116.P20914.gob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u & ~::umask(::umask(0)));

  // The next failed run of the task makes a pair of its own.
  setTaskNum(t_, 9117);
  std::string again = kMetric;
  ASSERT_TRUE(saveBuff(t_, again));
  // Two files for each run. The pid is the same, so the run number alone keeps the names apart.
  EXPECT_EQ(filesIn(payloads()).size(), 4u);
  EXPECT_TRUE(filesIn(payloads()).contains("Net.T9117.P20914.json"));
}

TEST_F(Spool, EveryValidValueIsSpooledAsAPairOfItsOwn) {
  // Differs from kMetric in one word, so swapped pairs would show; 5 is the length of "net" with
  // its quotes.
  const std::string m2 = std::string(kMetric).replace(kMetric.find("\"net\""), 5, "\"disk\"");
  const std::string invalid = R"({"version":1})";  // JSON, but no valid metric
  struct Case {
    std::string name;
    // Only empty or not matters: the loop puts the temporary directory in place of "on".
    std::string spoolpath;
    std::string args;
    std::string payload;
    std::vector<std::string> spooled;  // each pair's payload, in name order
    std::vector<std::string> records;  // parts of the log
  } cases[] = {
      {"spool off", "", "-exchange zol.metric", kMetric, {}, {}},
      {"nothing", "on", "-exchange zol.metric", "", {}, {"Task9116-Net save buff zero length payload"}},
      {"one value", "on", "-exchange zol.metric", kMetric, {kMetric},
       {"Task9116-Net payload file name " + dir_.path() + "/agent1/payloads/Net.T9116.P20914.json",
        "Temp storage created on path " + dir_.path() + "/agent1/payloads"}},
      {"one value and white space", "on", "-exchange zol.metric", kMetric + "\n \t", {kMetric}, {}},
      {"two values", "on", "-exchange zol.metric", kMetric + m2, {kMetric, m2}, {}},
      {"a leading newline", "on", "-exchange zol.metric", "\n" + kMetric, {kMetric}, {}},
      {"white space between values", "on", "-exchange zol.metric", " " + kMetric + " \n\t\r\n" + m2 + "\n",
       {kMetric, m2}, {}},
      {"one valid and one invalid", "on", "-exchange zol.metric", kMetric + "\n" + invalid + "\n", {kMetric},
       {"Task9116-Net payload value 2 not spooled, "}},
      {"an invalid value alone", "on", "-exchange zol.metric", invalid, {}, {"Task9116-Net payload value 1 not spooled, "}},
      {"not JSON between values", "on", "-exchange zol.metric", kMetric + " {\"a\":1,} " + m2, {kMetric, m2},
       {"Task9116-Net payload value 2 not spooled, json: invalid character '}' looking for beginning of object key"}},
      {"a list", "on", "-exchange zol.metric", "[" + kMetric + "]", {}, {"payload value 1 not spooled, not a JSON object"}},
      {"not the task's type", "on", "-exchange zol.log", kMetric, {}, {"payload value 1 not spooled, "}},
      {"bad publisher options", "on", "-exchange zol.metric -bogus", kMetric, {}, {"saveBuffInvalidPublishArgs"}},
      {"the publisher command's own options", "on", "-http http://h/x -exchange zol.heartbeat -debug", kMetric,
       {kMetric}, {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.Join("agent1"));
    u.spoolpath = c.spoolpath.empty() ? "" : dir_.path();
    t_.PublishParm = c.args;
    // Clears Parsed too; otherwise parsePubParm would return at once with the options of an
    // earlier case.
    t_.pubParm = {};
    debugOn();
    std::string out = c.payload;
    auto r = saveBuff(t_, out);
    // Success is expected in all cases: refused values and bad publisher options are no error of
    // saveBuff.
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    std::set<std::string> names;
    std::int64_t bytes = 0;
    for (std::size_t k = 1; k <= c.spooled.size(); ++k) {
      const std::string base = spoolPairName("Net.T9116.P20914", k);
      names.insert({base + ".json", base + ".gob"});
      EXPECT_EQ(core::ReadWholeFile(payloads() + "/" + base + ".json").value_or(""), c.spooled[k - 1])
          << c.name << ": pair " << k;
      auto info = xp::DecodePubInfo(core::ReadWholeFile(payloads() + "/" + base + ".gob").value_or(""));
      EXPECT_TRUE(info && info->PubParm == c.args) << c.name << ": pair " << k;
      bytes += static_cast<std::int64_t>(c.spooled[k - 1].size());
    }
    // An exact set, so a stray .tmp file or a surplus pair fails as well.
    EXPECT_EQ(filesIn(payloads()), names) << c.name;
    EXPECT_EQ(*r, bytes) << c.name;
    // One spooled value is enough to empty the whole payload, refused values included.
    EXPECT_EQ(out, c.spooled.empty() ? c.payload : "") << c.name << ": the payload stays unless it was spooled";
    const std::string log = testenv::takeLog();
    for (const auto& rec : c.records) EXPECT_NE(log.find(rec), std::string::npos) << c.name << ": " << rec << "\n" << log;
    if (c.spoolpath.empty()) {
      EXPECT_EQ(log, "") << c.name;
    }
  }

  // Garbage costs a bounded number of records.
  std::string words;
  // Runs with the settings of the last case. Each word is one unreadable value: 1 to 10 are logged
  // singly and the last two are counted together.
  for (int i = 0; i < 12; ++i) words += "word ";
  ASSERT_TRUE(saveBuff(t_, words));
  const std::string log = testenv::takeLog();
  EXPECT_NE(log.find("Task9116-Net payload value 10 not spooled"), std::string::npos) << log;
  EXPECT_EQ(log.find("payload value 11 not spooled"), std::string::npos) << log;
  EXPECT_NE(log.find("Task9116-Net 2 more payload values not spooled"), std::string::npos) << log;
}

TEST_F(Spool, AnEmptyNameSpoolsBelowTheAgentsDirectory) {
  u.name = "";
  std::string out = kMetric;
  ASSERT_TRUE(saveBuff(t_, out));
  EXPECT_EQ(spoolPayloadDir(), dir_.Join("zol-ops-agent/payloads"));
  EXPECT_EQ(filesIn(dir_.Join("zol-ops-agent/payloads")).size(), 2u);
}

// Runs `fn` in a child process, as the user nobody when this process is
// root (root writes into read-only directories); the child's exit code.
int inChild(const std::function<int()>& fn) {
  // The child reports through its exit code, as a failed expectation there would not reach the
  // parent, and leaves by _exit so that it runs none of the exit handlers it inherited.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it. 100 says that
    // this step failed, apart from the codes fn returns.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(Spool, APairThatCannotBeWrittenWholeIsRemovedAndTheErrorReturned) {
  // A full file system, as a file-size limit: the payload or, below its
  // size, the state record cannot be written.
  ::signal(SIGXFSZ, SIG_IGN);
  struct Case {
    std::string name;
    // The largest size a file may reach. The state record comes first: at 10 it fails and no
    // payload file is tried; at 200 it fits, the payload does not, and the finished state file has
    // to go again.
    rlim_t limit;
    std::string error;
    std::string record;
  } cases[] = {
      {"payload does not fit", 200, "write " + payloads() + "/Net.T9116.P20914.json: file too large",
       "Task9116-Net payload buffer could not be saved or created, error write "},
      {"state record does not fit", 10, "write " + payloads() + "/Net.T9116.P20914.gob: file too large",
       "Payload state file " + payloads() + "/Net.T9116.P20914.gob encode failure"},
  };
  for (const auto& c : cases) {
    debugOn();
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    // Only the soft limit is lowered, so it can be raised again without privileges. With SIGXFSZ
    // ignored, a write beyond it fails with an error instead of ending the process.
    lim.rlim_cur = c.limit;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::string out = kMetric;
    auto r = spoolPayload(t_, out);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The old limit is back before this line, as a failed ASSERT leaves the test at once and the
    // low limit would stay.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(out, kMetric) << c.name << ": nothing is lost";
    EXPECT_EQ(filesIn(payloads()), std::set<std::string>{}) << c.name;
    const std::string log = testenv::takeLog();
    EXPECT_NE(log.find(c.record), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find("Task9116-Net payload buffer save failure, " + c.error), std::string::npos) << log;
  }
  ::signal(SIGXFSZ, SIG_DFL);

  // A spool root that is a file: the directory cannot be made.
  fs::remove_all(dir_.Join("agent1"));
  dir_.WriteFile("agent1", "not a directory");
  std::string out = kMetric;
  auto r = saveBuff(t_, out);
  ASSERT_FALSE(r);
  // stat fails with ENOTDIR here, not ENOENT, so makeDirs is not tried and the error comes from
  // opening the state file. It names the final file, not the .tmp one.
  EXPECT_EQ(r.error().text(), "open " + payloads() + "/Net.T9116.P20914.gob: not a directory");
  fs::remove(dir_.Join("agent1"));

  // A read-only spool directory.
  fs::create_directories(payloads());
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(dir_.Join("agent1").c_str(), 0755);
  ::chmod(payloads().c_str(), 0555);
  // The 0755 parents let the child's user reach the spool directory, so it is the 0555 mode that
  // refuses the new file. Code 1 means a save or a changed payload, 2 another error text.
  int code = inChild([&] {
    std::string bytes = kMetric;
    auto w = saveBuff(t_, bytes);
    if (w || bytes != kMetric) return 1;
    return w.error().text() == "open " + payloads() + "/Net.T9116.P20914.gob: permission denied" ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(filesIn(payloads()), std::set<std::string>{});
}

TEST_F(Spool, PublisherOptionsAreParsedOncePerTask) {
  // A failing parse is counted and tried again at the next call.
  t_.PublishParm = "-exchange zol.metric -bogus";
  for (int i = 1; i <= 2; ++i) {
    auto r = parsePubParm(t_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "flag provided but not defined: -bogus");
    EXPECT_EQ(t_.ErrorCount, i);
    EXPECT_FALSE(t_.pubParm.Parsed);
    EXPECT_NE(testenv::takeLog().find("taskInvalidPublisherOption"), std::string::npos);
  }
  // Once parsed the options stay as they were parsed.
  t_.PublishParm = "-exchange zol.notification -type notification.threshold";
  ASSERT_TRUE(parsePubParm(t_));
  // The -type option wins over the type of the exchange; the mismatch is only logged.
  EXPECT_EQ(t_.pubParm.PayloadType, "notification.threshold");
  EXPECT_NE(testenv::takeLog().find("eventsIncompatibleWithExchange"), std::string::npos);
  t_.PublishParm = "-exchange zol.log";
  ASSERT_TRUE(parsePubParm(t_));
  // The last call succeeds without reading the new arguments, because Parsed was already set.
  EXPECT_EQ(t_.pubParm.Exchange, "zol.notification");
  EXPECT_EQ(t_.ErrorCount, 2);
}

TEST_F(Spool, AnExchangeOutsideTheTableFallsBackByCommand) {
  struct Case {
    std::string command;
    std::string exchange, payloadType;
    bool warned;
  } cases[] = {
      {"zol-peek", "zol.metric", "metric", false},
      {"zol-check", "zol.notification", "notification", false},
      {"netcollect", "zol.metrics", "", true},
  };
  for (const auto& c : cases) {
    // Without this the second and third cases would get the options of the first.
    t_.pubParm = {};
    t_.CollectorPgm = c.command;
    t_.PublishParm = "-exchange zol.metrics";
    // An unknown exchange is no parse failure, even when the command offers no replacement.
    ASSERT_TRUE(parsePubParm(t_)) << c.command;
    EXPECT_EQ(t_.pubParm.Exchange, c.exchange) << c.command;
    EXPECT_EQ(t_.pubParm.PayloadType, c.payloadType) << c.command;
    EXPECT_TRUE(t_.pubParm.Amqp) << c.command;
    EXPECT_EQ(testenv::takeLog().find("unrecognizedExchange") != std::string::npos, c.warned) << c.command;
  }
}

}  // namespace
}  // namespace xm
