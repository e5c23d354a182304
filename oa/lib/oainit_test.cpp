#include "oa/lib/oainit.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "oa/lib/oalib_testenv.h"

namespace oa {
namespace {

TEST(LibraryOpening, NewStateOpensTheLibrariesInOrder) {
  ASSERT_FALSE(oaLibs().empty());
  EXPECT_EQ(oaLibs().front().libName, "package");  // package loading comes before the base library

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
  EXPECT_EQ(names.size(), 91u);  // the base, module, debug, math and list rows; the other families join later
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
