#include "oa/lib/oalibpkg.h"

#include <gtest/gtest.h>

#include <string>

#include "oa/lib/oacfg.h"
#include "oa/lib/oalib_testenv.h"
#include "testing/test_support.h"

namespace oa {
namespace {

using libtest::RunScript;

// Modules found as files on the search path, in a directory of their own.
class ModuleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.WriteFile("counted.oa", "hits = (hits or 0) + 1\nreturn {n = hits}\n");
    dir.WriteFile("a/b.oa", "return 'dotted ' .. ...\n");
    dir.WriteFile("declares.oa", "module(..., package.seeall)\nkind = proc() return type(pcall) end\n");
    dir.WriteFile("broken.oa", "return +\n");
    dir.WriteFile("fails.oa", "error('chunk failed', 0)\n");
    dir.WriteFile("self.oa", "return require('self')\n");
    RunScript(*L, "package.path = '" + dir.Join("none/?.oa") + ";" + dir.Join("?.oa") + "'");
  }

  ztest::TempDir dir;
  LStateHandle L = NewState();
};

TEST_F(ModuleFiles, RequireRunsAChunkOncePerState) {
  EXPECT_EQ(RunScript(*L, "dcl a = require('counted') dcl b = require('counted') return rawequal(a, b), a.n, hits"),
            "true, 1, 1");
  EXPECT_EQ(RunScript(*L, "return require('a.b')"), "\"dotted a.b\"");
  EXPECT_EQ(RunScript(*L, "return rawequal(package.loaded['a.b'], require('a.b'))"), "true");
  // A second state has a loaded-modules list of its own.
  LStateHandle other = NewState();
  RunScript(*other, "package.path = '" + dir.Join("?.oa") + "'");
  EXPECT_EQ(RunScript(*other, "return require('counted').n"), "1");
}

TEST_F(ModuleFiles, ModuleDeclaredInAFile) {
  EXPECT_EQ(RunScript(*L, "dcl m = require('declares') "
                          "return rawequal(m, declares), m._NAME, m._PACKAGE, m.kind(), kind"),
            "true, \"declares\", \"\", \"proc\", nil");
}

TEST_F(ModuleFiles, Failures) {
  const std::string none = dir.Join("none/missing.oa");
  const std::string top = dir.Join("missing.oa");
  EXPECT_EQ(RunScript(*L, "return require('missing')"),
            "error: t.oa:1: module missing not found:\n\tno field package.preload['missing']\n\tstat " + none +
                ": No such file or directory\n\tstat " + top + ": No such file or directory, ");
  // A load failure is raised with the loader's text.
  const std::string broken = RunScript(*L, "return require('broken')");
  EXPECT_EQ(broken.rfind("error: t.oa:1: " + dir.Join("broken.oa"), 0), 0u) << broken;
  // A chunk that failed leaves its name loading for good.
  EXPECT_EQ(RunScript(*L, "return require('fails')"), "error: chunk failed");
  EXPECT_EQ(RunScript(*L, "return require('fails')"),
            "error: t.oa:1: loop or previous error loading module: fails");
  EXPECT_EQ(RunScript(*L, "return require('self')"),
            "error: " + dir.Join("self.oa") + ":1: loop or previous error loading module: self");
  EXPECT_EQ(RunScript(*L, "package.path = 1 return require('x')"),
            "error: t.oa:1: package.path must be a string");
}

TEST(ModuleSearchPath, FromTheEnvironment) {
  ztest::EnvGuard env;
  env.Set("OA_PATH", "/x/?.oa;;/y/?.oa");
  const std::string def = CurrentSettings().OaPathDefault;
  LStateHandle L = NewState();
  EXPECT_EQ(RunScript(*L, "return package.path"), "\"/x/?.oa;" + def + ";/y/?.oa\"");
  env.Set("OA_PATH", "");
  LStateHandle D = NewState();
  EXPECT_EQ(RunScript(*D, "return package.path, package.cpath"), "\"" + def + "\", \"\"");
}

}  // namespace
}  // namespace oa
