// The data-mart ETL status test: step judgements over fixed subtrees, and
// whole runs against the Consul test server.
#include <gtest/gtest.h>

#include "common/core/timefmt.h"
#include "testing/rest_testenv.h"
#include "testing/test_support.h"
#include "validate/checks.h"
#include "validate/fuzz/etl_input.h"
#include "validate/validate_testenv.h"

namespace validate {
namespace {

using testenv::Dump;

TEST(ChildPaths, FirstPartsOfNestedKeysOnceEach) {
  EXPECT_EQ(childPaths({"b/x", "a/y/z", "top", "b/w", "c/", "/lead"}),
            (std::vector<std::string>{"", "a", "b", "c"}));
  EXPECT_TRUE(childPaths({"one", "two"}).empty());
}

TEST(CheckStep, StatusReturnCodeAndRunTime) {
  const std::string start = "load/starttime=2018-03-02T10:00:00-05:00\n";
  struct Row {
    std::string input;
    std::string want;
  } rows[] = {
      {"load/status=ok\n" + start + "load/endtime=2018-03-02T10:10:00-05:00",
       "O info dm/load: \n    endtime   = 2018-03-02T10:10:00-05:00\n    starttime = 2018-03-02T10:00:00-05:00"
       "\n    status    = ok\n"
       "O info dm/load started at 2018-03-02T10:00:00-05:00 and completed in 10m0s at 2018-03-02T10:10:00-05:00\n"
       "S info dm/load started at 2018-03-02T10:00:00-05:00 and completed in 10m0s at 2018-03-02T10:10:00-05:00\n"},
      {start + "load/endtime=2018-03-02T10:10:01-05:00",
       "O warn dm/load started at 2018-03-02T10:00:00-05:00 and completed in 10m1s at 2018-03-02T10:10:01-05:00\n"
       "S warn dm/load started at 2018-03-02T10:00:00-05:00 and completed in 10m1s at 2018-03-02T10:10:01-05:00\n"},
      {start + "load/endtime=2018-03-02T10:29:59.5-05:00",
       "O warn dm/load started at 2018-03-02T10:00:00-05:00 and completed in 29m59.5s at "
       "2018-03-02T10:29:59.5-05:00\n"
       "S warn dm/load started at 2018-03-02T10:00:00-05:00 and completed in 29m59.5s at "
       "2018-03-02T10:29:59.5-05:00\n"},
      {start + "load/endtime=2018-03-02T15:30:00Z",  // the same instant as 10:30 at -05:00, but "Z"
       "S warn Invalid timestap for dm/load : field [endtime] : [2018-03-02T15:30:00Z]\n"},
      {start + "load/endtime=2018-03-02T16:30:00+01:00",
       "O error dm/load started at 2018-03-02T10:00:00-05:00 and completed in 30m0s at 2018-03-02T16:30:00+01:00\n"
       "S error dm/load started at 2018-03-02T10:00:00-05:00 and completed in 30m0s at 2018-03-02T16:30:00+01:00\n"},
      {start + "load/endtime=2018-03-02T09:00:00-05:00",  // ended before it began
       "O info dm/load started at 2018-03-02T10:00:00-05:00 and completed in -1h0m0s at 2018-03-02T09:00:00-05:00\n"
       "S info dm/load started at 2018-03-02T10:00:00-05:00 and completed in -1h0m0s at 2018-03-02T09:00:00-05:00\n"},
      {"load/starttime=2018-03-02T15:00:00Z\nload/status=error",
       "O error dm/load: \n    starttime = 2018-03-02T15:00:00Z\n    status    = error\n"
       "S error dm step load status is [Error]\n"
       "S warn Invalid timestap for dm/load : field [starttime] : [2018-03-02T15:00:00Z]\n"},
      {"load/status=okWithWarnings\nload/statusRC=7",
       "O warn dm/load: \n    status   = okWithWarnings\n    statusRC = 7\n"
       "S warn dm step load status is [OK with warnings]\n"},
      {"load/status=Done", "O error Unknown status for dm/load : Done\n"},
      {"load/statusRC=0", "O info dm/load: \n    statusRC = 0\n"},
      {"load/statusRC=+3", "O warn dm/load: \n    statusRC = +3\nS warn dm step load return code is +3\n"},
      {"load/statusRC=5", "O error dm/load: \n    statusRC = 5\nS error dm step load return code is 5\n"},
      {"load/statusRC=-1", "O error dm/load: \n    statusRC = -1\nS error dm step load return code is -1\n"},
      {"load/statusRC=x", "O error dm/load: \n    statusRC = x\nS error validate.invalidRC\n"},
      {"load/statusRC=\nload/status=\nload/rows=12", ""},
  };
  for (const auto& row : rows) {
    Result r = fuzz::RunEtlInput(row.input);
    EXPECT_EQ(Dump(r), row.want) << row.input;
  }
  Result rc = fuzz::RunEtlInput("load/statusRC=x");
  EXPECT_EQ(rc.Messages.at(0).Parameters, (Parameters{{"p1", "dm"}, {"p2", "load"}, {"p3", "x"}}));
}

TEST(CheckStep, RunningStepIsJudgedAgainstNow) {
  const std::string started = core::Time::Now().Add(-std::chrono::minutes(20)).Format("2006-01-02T15:04:05-07:00");
  Result r = fuzz::RunEtlInput("load/starttime=" + started);
  ASSERT_EQ(r.Messages.size(), 1u);
  EXPECT_EQ(r.Messages[0].Level, MessageLevel::warn);
  EXPECT_EQ(r.Messages[0].ID, "validate.etlStepRunning");
  EXPECT_EQ(r.Messages[0].Parameters.at("p3"), started);
  EXPECT_EQ(r.Messages[0].Parameters.at("p4").rfind("20m", 0), 0u) << r.Messages[0].Parameters.at("p4");
  EXPECT_EQ(r.Output.at(0).Level, MessageLevel::warn);
}

TEST(EtlStatus, DataMartsFromConsul) {
  rest::testenv::Env e;
  Result none = etlStatus({});
  EXPECT_EQ(Dump(none), "");
  EXPECT_EQ(none.Status(), Status::passed);

  e.consul.SetKey("ops/datamarts/sales/status/load/status", "error");
  e.consul.SetKey("ops/datamarts/sales/status/extract/statusRC", "0");
  e.consul.SetKey("ops/datamarts/hr/status/load/status", "error");
  e.consul.SetKey("config/ops/datamarts/hr/KIV_ETL_ENABLED", "FALSE");
  e.consul.SetKey("ops/datamarts/readme", "not a data mart");
  EXPECT_EQ(Dump(etlStatus({})),
            "O info The ETL for [hr] is disabled\n"
            "O info sales/extract: \n    statusRC = 0\n"
            "O error sales/load: \n    status = error\n"
            "S info The ETL for [hr] is disabled\n"
            "S error sales step load status is [Error]\n");

  // The subtree of one data mart cannot be read: a warning for it alone.
  e.consul.AddFault({.path_prefix = "/v1/kv/ops/datamarts/sales/status", .status = 500, .body = "busy"});
  EXPECT_EQ(Dump(etlStatus({})),
            "O info The ETL for [hr] is disabled\n"
            "S info The ETL for [hr] is disabled\n"
            "S warn Status for datamart [sales] is unavailable: Unexpected response code: 500 (busy)\n");

  e.consul.AddFault({.path_prefix = "/v1/kv/ops/datamarts/", .status = 500, .body = "down"});
  Result whole = etlStatus({});
  ASSERT_EQ(whole.Messages.size(), 1u);
  EXPECT_EQ(whole.Messages[0].Text, "validate.statusUnavailable");
  EXPECT_EQ(whole.Messages[0].Parameters.at("p1"), "Unexpected response code: 500 (down)");
}

TEST(EtlFuzzCorpus, Replays) {
  auto files = ztest::CorpusFiles("validate/fuzz/corpus/validate_etl_fuzz");
  ASSERT_FALSE(files.empty());
  for (const auto& [path, content] : files) (void)fuzz::RunEtlInput(content);
}

}  // namespace
}  // namespace validate
