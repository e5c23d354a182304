/*
 * Checks the search paths built for each system and follows script log calls through StartUp into
 * log files. The logging test runs one script under several debug and quiet settings and compares
 * each file's whole content. It replaces the process-wide log bindings, so it saves them first and
 * puts them back at the end.
 */
#include "oa/lib/oacfg.h"

#include <gtest/gtest.h>

#include <string>

#include "common/translate/translate.h"
#include "oa/lib/oalib_testenv.h"
#include "oa/resources/assets.h"
#include "testing/test_support.h"
#include "xl/xllogr.h"

namespace oa {
namespace {

TEST(StartUp, SearchPathBySystem) {
  const std::optional<SearchPath> linux = searchPathFor("linux");
  ASSERT_TRUE(linux.has_value());
  EXPECT_EQ(linux->LDir, "/usr/local/share/oa");
  EXPECT_EQ(linux->PathDefault, "./?.oa;/usr/local/share/oa/?.oa;/usr/local/share/oa/?/init.oa");
  const std::optional<SearchPath> windows = searchPathFor("windows");
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(windows->PathDefault, ".\\?.oa;!\\oa\\?.oa;!\\oa\\?\\init.oa");
  EXPECT_FALSE(searchPathFor("plan9").has_value());
}

// The log procs reach the auxiliary logger with its filters: info is
// dropped while quiet, debug while debug is off.
TEST(StartUp, BindsTheLogCallsToTheAuxiliaryLogger) {
  ztest::TempDir dir;
  ztest::EnvGuard env;
  env.Unset("KIV_LOG_LEVEL");
  env.Unset("KIV_LOG_ENABLE");
  env.Set("KIV_LOG_FORMAT", "message");
  ASSERT_TRUE(translate::AddCatalogs({oa::resources::EmbeddedFiles, "resources"}));
  const LogCalls saved = interpLog;
  StartUp();
  // The expected paths are those of a Linux build, where OaOS is "linux".
  EXPECT_EQ(CurrentSettings().OaLDir, "/usr/local/share/oa");
  EXPECT_EQ(CurrentSettings().OaPathDefault, searchPathFor("linux")->PathDefault);

  LStateHandle L = NewState();
  const struct {
    bool debug, quiet;
    const char* want;
  } rows[] = {
      {false, false, "info a1\nwarn w\nerror e\n"},
      {false, true, "warn w\nerror e\n"},
      {true, true, "warn w\nerror e\ndebug d\n"},
  };
  for (const auto& r : rows) {
    // The rows write to log, logq and logdq, so the output of one cannot mix with another's.
    const std::string path = dir.Join(std::string("log") + (r.debug ? "d" : "") + (r.quiet ? "q" : ""));
    xl::InitLogWtr("OAT", r.debug, 1, path, r.quiet);
    EXPECT_EQ(libtest::RunScript(*L, "logi('info ', 'a', 1) logw('warn w') loge('error e') logd('debug d')"), "");
    // ReadFile is given the bare file name, so the directory prefix that Join added is cut off
    // again.
    EXPECT_EQ(dir.ReadFile(path.substr(dir.Join("").size())).value_or("<none>"), r.want)
        << "debug " << r.debug << " quiet " << r.quiet;
  }
  xl::InitLogWtr("", false, 0, "", false);
  interpLog = saved;
}

}  // namespace
}  // namespace oa
