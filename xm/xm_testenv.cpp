/*
 * Prepares the process for the agent's tests and supplies helpers for them. A global googletest
 * environment sets the variables, locale, catalogs and logger before the first test runs, and
 * removes the scratch log after the last. The helpers then read the captured log, redirect the
 * Consul client, make its reads fail, or build a task around a script.
 */
#include "xm/xm_testenv.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/consul/consul.h"
#include "common/core/env.h"
#include "common/translate/translate.h"
#include "xm/resources/assets.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmversion.h"

namespace xm::testenv {

namespace {

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("KIV_LOG_LEVEL", "info", 1);
    ::setenv("KIV_LOG_FORMAT", "message", 1);
    ::setenv("KIV_HOSTNAME", "testhost", 1);
    // Must follow the setenv calls, so that settings taken from the environment see the new
    // values.
    core::EnvironmentChanged();
    translate::SetLocale("en");
    auto r = translate::AddCatalogs({xm::resources::EmbeddedFiles, "resources"});
    ASSERT_TRUE(r) << r.error().text();
    // The process id keeps test programs that run at the same time from sharing a log file.
    std::string log = std::string(::testing::TempDir()) + "xm_test_" + std::to_string(::getpid()) + ".log";
    logFile_ = log;
    u.maxuilog = 1000000;
    InitLogWtr(kLogComponent, false, "ops-agent", kProgramVersion, "2026-01-01", log, true);
    // Drops what the set-up itself logged, so the first test reads only its own records.
    takeLog();
  }
  void TearDown() override { ::unlink(logFile_.c_str()); }

 private:
  std::string logFile_;
};

// Registers during static initialisation, before RUN_ALL_TESTS; googletest takes ownership of the
// object and deletes it.
const auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

}  // namespace

std::string takeLog() {
  std::string s = LgrUiBuf.contents();
  LgrUiBuf.reset();
  return s;
}

void useConsul(ztest::EnvGuard& env, const ztest::ConsulTestServer& consul) {
  env.Set("CONSUL_HTTP_ADDR", consul.address());
  // Tokens inherited from the calling shell must go before Initialize() reads the environment.
  env.Unset("CONSUL_HTTP_TOKEN");
  env.Unset("CONSUL_TOKEN");
  consul::Initialize();
}

void failConsulReads(ztest::ConsulTestServer& consul) {
  ztest::Fault fault;
  fault.method = "GET";
  fault.path_prefix = "/v1/kv/config/";
  fault.times = 0;
  fault.status = 500;
  consul.AddFault(fault);
}

TaskInfo scriptTask(const ztest::TempDir& bin, const std::string& name, const std::string& script,
                    const std::string& runType) {
  // The first line and the execute permission let the script be started like a program, so
  // `script` holds only the body.
  bin.WriteFile(name + ".sh", "#!/bin/sh\n" + script + "\n", 0755);
  TaskInfo t;
  t.TaskName = name;
  t.TaskRunType = runType;
  t.ExeFreq.SetDuration(std::chrono::seconds(1));
  t.CollectorPgm = name + ".sh";
  t.CollectorType = "ext";
  t.Publisher = "none";
  t.ErrorAction = "cancel";
  t.TimeOutAction = "cancel";
  t.TaskStatus = std::string(kStopped);
  return t;
}

}  // namespace xm::testenv
