#include "oa/lib/oainit.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "oa/lib/oacfg.h"
#include "oa/lib/oalib_testenv.h"

namespace oa {
namespace {

TEST(LibraryOpening, NewStateOpensTheLibrariesInOrder) {
  ASSERT_FALSE(oaLibs().empty());
  EXPECT_EQ(oaLibs().front().libName, "package");  // package loading comes before the base library
  std::string order;
  for (const oaLib& lib : oaLibs()) order += std::string(lib.libName) + ",";
  EXPECT_EQ(order, "package,,i,c,g,");

  LStateHandle L = NewState();
  EXPECT_EQ(L->G->MainThread, L.get());
  EXPECT_EQ(L->reg.Top(), 0);
  LOAList* globals = L->G->Globals;
  std::set<const GcObject*> procs;
  for (const LibProc& row : baseFuncs()) {
    const LProc* p = globals->RawGetString(row.Name).As<LProc>();
    ASSERT_NE(p, nullptr) << row.Name;
    EXPECT_TRUE(p->IsG);
    EXPECT_EQ(p->GProc, row.Fn) << row.Name;
    EXPECT_EQ(p->Env, globals);
    procs.insert(p);
  }
  EXPECT_EQ(procs.size(), baseFuncs().size());  // a proc value of its own per row
  // The globals list is the loaded module "_G".
  const LOAList* loaded = L->G->Registry->RawGetString("_LOADED").As<LOAList>();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->RawGetString("_G").As<LOAList>(), globals);
}

TEST(LibraryOpening, BaseFuncsNamesAreUnique) {
  std::set<std::string_view> names;
  for (const LibProc& row : baseFuncs()) EXPECT_TRUE(names.insert(row.Name).second) << row.Name;
  EXPECT_EQ(names.size(), 172u);  // the base, module, debug, math, list, string, operating-system and deployment/mail/Consul rows
}

TEST(LibraryOpening, OneFlatNamespace) {
  LStateHandle L = NewState();
  // Built-ins are globals of their own names; there are no library lists
  // but the four modules, and no print or dofile.
  EXPECT_EQ(libtest::RunScript(*L, "return print, dofile, table, string, math, os, io"),
            "nil, nil, nil, nil, nil, nil, nil");
  EXPECT_EQ(libtest::RunScript(*L, "return type(package), type(g), type(_G), _G == _G._G"), "\"list\", \"list\", \"list\", true");
  // One proc behind several names still gives each name a value of its own.
  EXPECT_EQ(libtest::RunScript(*L, "return bye == quit, quit == stop, type(bye)"), "false, false, \"proc\"");
  // log is the logarithm; logging is logd, logi, logw and loge.
  EXPECT_EQ(libtest::RunScript(*L, "return log(e), type(logi)"), "1, \"proc\"");
  EXPECT_EQ(libtest::RunScript(*L, "return _VERSION"), "\"kiv-oa 1.3.18-experimental " + CurrentSettings().VERDATE + "\"");
}

TEST(LibraryOpening, StandardStreams) {
  ASSERT_EQ(stdFiles().size(), 3u);
  const stdFile& out = stdFiles()[0];
  const stdFile& in = stdFiles()[1];
  const stdFile& err = stdFiles()[2];
  EXPECT_EQ(out.name, "stdout");
  EXPECT_EQ(out.file, stdout);
  EXPECT_TRUE(out.wrilist && !out.readable);
  EXPECT_EQ(in.name, "stdin");
  EXPECT_EQ(in.file, stdin);
  EXPECT_TRUE(!in.wrilist && in.readable);
  EXPECT_EQ(err.name, "stderr");
  EXPECT_EQ(err.file, stderr);
  EXPECT_TRUE(err.wrilist && !err.readable);
}

TEST(LibraryOpening, SkippedUntilOpenLibs) {
  Options o;
  o.SkipOpenLibs = true;
  LStateHandle L = NewState(&o);
  EXPECT_EQ(L->G->Globals->Next(LNil).first.Type(), LValueType::kNil);
  EXPECT_EQ(L->G->MainThread, nullptr);
  OpenLibs(*L);
  EXPECT_EQ(L->G->MainThread, L.get());
  EXPECT_EQ(libtest::RunScript(*L, "return type(pcall), select('#', 1, 2)"), "\"proc\", 2");
}

}  // namespace
}  // namespace oa
