#include "oa/vm/oafunc.h"

#include <gtest/gtest.h>

#include <string>

namespace oa {
namespace {

TEST(LocalName, CountsTheLocalsLiveAtAnInstruction) {
  Heap heap;
  ProcProto* p = ProcProto::New(heap, "t.oa");
  // a: 1..9, b: 3..5, c: 6..9 (c reuses b's register)
  for (const DbgLocalInfo& local : {DbgLocalInfo{"a", 1, 9}, DbgLocalInfo{"b", 3, 5}, DbgLocalInfo{"c", 6, 9}}) {
    p->DbgLocals.push_back(local);
  }
  LProc* f = LProc::NewScript(heap, LOAList::NewOAList(heap), p);
  struct Row {
    int n, pc;
    std::string name;
    bool found;
  };
  const Row rows[] = {
      {1, 1, "", false},  // pc equal to StartPc: not yet live
      {1, 2, "a", true},  //
      {2, 3, "", false},  // b starts at 3
      {2, 4, "b", true},  //
      {2, 5, "", false},  // pc equal to EndPc: no longer live
      {2, 7, "c", true},  //
      {3, 7, "", false},  // more than the live count
      {1, 9, "", false},  // every scope ended
  };
  for (const Row& r : rows) {
    EXPECT_EQ(f->LocalName(r.n, r.pc), std::make_pair(r.name, r.found)) << "n=" << r.n << " pc=" << r.pc;
  }
  LProc* g = LProc::NewHost(heap, nullptr, [](LState&) { return 0; });
  EXPECT_EQ(g->LocalName(1, 2), std::make_pair(std::string(), false));
}

TEST(Upvalue, OpenSharesTheSlotAndClosingKeepsTheLastValue) {
  Heap heap;
  registry reg(nullptr, 16);
  reg.SetTop(3);
  reg.Set(1, LValue::Number(1));
  Upvalue* uv = Upvalue::NewOpen(heap, &reg, 1);
  EXPECT_FALSE(uv->IsClosed());
  EXPECT_EQ(uv->Value().num(), 1);
  uv->SetValue(LValue::Number(2));
  EXPECT_EQ(reg.Get(1).num(), 2);

  // A store into a slot above the top raises the top past it.
  Upvalue* high = Upvalue::NewOpen(heap, &reg, 7);
  high->SetValue(LTrue);
  EXPECT_EQ(reg.Top(), 8);

  uv->Close();
  reg.Set(1, LValue::Number(3));
  EXPECT_TRUE(uv->IsClosed());
  EXPECT_EQ(uv->Value().num(), 2);
  uv->Close();  // a second close changes nothing
  EXPECT_EQ(uv->Value().num(), 2);
  uv->SetValue(LValue::Number(4));
  EXPECT_EQ(reg.Get(1).num(), 3);
  EXPECT_EQ(uv->Value().num(), 4);

  // Without a stack an upvalue counts as closed from the start.
  Upvalue* bare = heap.New<Upvalue>(heap);
  EXPECT_TRUE(bare->IsClosed());
}

TEST(ValueStack, RangeOperations) {
  registry reg(nullptr, 32);
  for (int i = 0; i < 10; ++i) reg.Push(LValue::Number(i));
  reg.SetTop(4);
  reg.SetTop(10);
  for (int i = 4; i < 10; ++i) EXPECT_TRUE(reg.Get(i).IsNil()) << i;

  // Sources at or above the limit read nil; so do sources above the top.
  reg.CopyRange(20, 1, 3, 4);
  EXPECT_EQ(reg.Top(), 24);
  EXPECT_EQ(reg.Get(20).num(), 1);
  EXPECT_EQ(reg.Get(21).num(), 2);
  EXPECT_TRUE(reg.Get(22).IsNil());
  EXPECT_TRUE(reg.Get(23).IsNil());
  reg.SetTop(5);
  reg.CopyRange(10, 6, -1, 2);
  EXPECT_TRUE(reg.Get(10).IsNil());
  EXPECT_TRUE(reg.Get(11).IsNil());

  reg.SetTop(3);
  reg.Insert(LTrue, 1);
  EXPECT_EQ(reg.Top(), 4);
  EXPECT_TRUE(reg.Get(1).boolean());
  EXPECT_EQ(reg.Get(2).num(), 1);
  EXPECT_EQ(reg.Get(3).num(), 2);
  reg.FillNil(2, 3);
  EXPECT_EQ(reg.Top(), 5);
  EXPECT_TRUE(reg.Get(2).IsNil());
  EXPECT_TRUE(reg.Get(99).IsNil());  // outside the stack
}

}  // namespace
}  // namespace oa
