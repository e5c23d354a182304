#include "oa/lib/oalibpkg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "oa/lib/oacfg.h"
#include "oa/lib/oalib_testenv.h"
#include "testing/test_support.h"

namespace oa {
namespace {

using libtest::RunScript;

// Sets the default search path as kiv-oa's start-up does, for one test.
class LinuxDefaultPath {
 public:
  LinuxDefaultPath() : saved_(CurrentSettings().OaPathDefault) {
    ChangeSettings([](Settings& s) { s.OaPathDefault = searchPathFor("linux")->PathDefault; });
  }
  ~LinuxDefaultPath() {
    ChangeSettings([this](Settings& s) { s.OaPathDefault = saved_; });
  }

 private:
  std::string saved_;
};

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


// The search path from OA_PATH finds modules in a tree, through every
// template kind: a plain file, a dotted name as nested directories, an
// init file of a directory; the ";;" splices in the default there.
TEST(ModuleSearchPath, FindsModulesThroughTheEnvironment) {
  ztest::TempDir dir;
  dir.WriteFile("first/m.oa", "return 'first m'\n");
  dir.WriteFile("second/m.oa", "return 'second m'\n");
  dir.WriteFile("second/only.oa", "#!/usr/bin/env kiv-oa\nreturn 'only, ' .. ...\n");
  dir.WriteFile("second/net/http.oa", "return 'nested ' .. ...\n");
  dir.WriteFile("pkgs/tools/init.oa", "return 'init of ' .. ...\n");
  ztest::EnvGuard env;
  env.Set("OA_PATH", dir.Join("first/?.oa") + ";" + dir.Join("second/?.oa") + ";;" + dir.Join("pkgs/?/init.oa"));
  LinuxDefaultPath def;
  LStateHandle L = NewState();
  EXPECT_EQ(RunScript(*L, "return require('m'), require('only'), require('net.http'), require('tools')"),
            "\"first m\", \"only, only\", \"nested net.http\", \"init of tools\"");
  // Every template is tried in order, the spliced default's too.
  EXPECT_EQ(RunScript(*L, "return require('no.such')"),
            "error: t.oa:1: module no.such not found:\n\tno field package.preload['no.such']"
            "\n\tstat " + dir.Join("first/no/such.oa") + ": No such file or directory"
            "\n\tstat " + dir.Join("second/no/such.oa") + ": No such file or directory"
            "\n\tstat ./no/such.oa: No such file or directory"
            "\n\tstat /usr/local/share/oa/no/such.oa: No such file or directory"
            "\n\tstat /usr/local/share/oa/no/such/init.oa: No such file or directory"
            "\n\tstat " + dir.Join("pkgs/no/such/init.oa") + ": No such file or directory, ");
}

// The default path of the library directory, as kiv-oa sets it at start:
// a dotted name is looked for below ".", then in the library directory as a
// file and as a directory's init file.
TEST(ModuleSearchPath, DefaultTemplatesForADottedName) {
  ztest::EnvGuard env;
  env.Unset("OA_PATH");
  LStateHandle L = [] {
    LinuxDefaultPath def;
    return NewState();
  }();
  EXPECT_EQ(RunScript(*L, "return package.path"), "\"./?.oa;/usr/local/share/oa/?.oa;/usr/local/share/oa/?/init.oa\"");
  EXPECT_EQ(RunScript(*L, "return require('zz9.plural')"),
            "error: t.oa:1: module zz9.plural not found:\n\tno field package.preload['zz9.plural']"
            "\n\tstat ./zz9/plural.oa: No such file or directory"
            "\n\tstat /usr/local/share/oa/zz9/plural.oa: No such file or directory"
            "\n\tstat /usr/local/share/oa/zz9/plural/init.oa: No such file or directory, ");
}

// Preload entries, the file loader and loaders a script adds, over files in
// a tree: the first loader with a proc wins, a directory on the path is
// found and fails to load, and a module the file loader found is a chunk
// that runs only when required.
TEST_F(ModuleFiles, PreloadAndLoaders) {
  dir.WriteFile("both.oa", "return 'from the file'\n");
  ::mkdir(dir.Join("adir.oa").c_str(), 0755);
  EXPECT_EQ(RunScript(*L, "package.preload.both = proc(name) return 'preloaded ' .. name end return require('both')"),
            "\"preloaded both\"");
  // The file loader alone returns the chunk without running it.
  EXPECT_EQ(RunScript(*L, "dcl chunk = package.loaders[2]('counted') return type(chunk), hits, chunk('x').n, hits"),
            "\"proc\", nil, 1, 1");
  EXPECT_EQ(RunScript(*L, "return package.loaders[2]('absent')"),
            "\"stat " + dir.Join("none/absent.oa") + ": No such file or directory\n\tstat " + dir.Join("absent.oa") +
                ": No such file or directory\"");
  EXPECT_EQ(RunScript(*L, "return package.loaders[1]('absent')"), "\"no field package.preload['absent']\"");
  EXPECT_EQ(RunScript(*L, "return require('adir')"), "error: t.oa:1: read " + dir.Join("adir.oa") + ": is a directory");
  // A loader of the script's own, after the two: it reads a file of the
  // tree under another name.
  EXPECT_EQ(RunScript(*L, "package.loaders[3] = proc(name) if name == 'alias' then"
                          " return proc() return require('a.b') .. ' by alias' end end return 'not mine' end"
                          " return require('alias')"),
            "\"dotted a.b by alias\"");
  EXPECT_EQ(RunScript(*L, "package.preload = 1 return require('nothing')"),
            "error: t.oa:1: package.preload must be a list");
}
}  // namespace
}  // namespace oa
