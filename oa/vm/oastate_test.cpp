#include "oa/vm/oastate.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "oa/vm/oavm_testenv.h"
#include "testing/test_support.h"

namespace oa {
namespace {

using testenv::Assemble;
using testenv::N;
using testenv::RunAsm;
using testenv::S;
using testenv::ScriptProc;

TEST(NewState, OptionsAreNormalised) {
  struct Row {
    int frames, slots, wantFrames, wantSlots;
  };
  const Row rows[] = {{0, 100, 256, 5120}, {1, 128, 1, 128}, {-5, 127, 256, 5120}, {300, 6000, 300, 6000}};
  for (const Row& r : rows) {
    Options o;
    o.CallStackSize = r.frames;
    o.RegistrySize = r.slots;
    LStateHandle L = newLState(&o);
    EXPECT_EQ(L->stack.Capacity(), r.wantFrames);
    EXPECT_EQ(L->reg.Capacity(), r.wantSlots);
  }
  LStateHandle L = newLState();
  EXPECT_EQ(L->stack.Capacity(), 256);
  EXPECT_EQ(L->reg.Capacity(), 5120);
  EXPECT_EQ(L->Env, L->G->Globals);
  EXPECT_EQ(L->G->Globals->Next(LNil).first.Type(), LValueType::kNil);  // empty
  EXPECT_EQ(L->G->MainThread, nullptr);

  LState* co = L->NewThread();
  EXPECT_EQ(co->G, L->G);
  EXPECT_EQ(co->Env, L->Env);
  EXPECT_EQ(co->reg.Capacity(), 5120);
  EXPECT_NE(&co->reg, &L->reg);
  EXPECT_EQ(co->currentFrame, nullptr);
}

TEST(ValueStackOverflow, IsAScriptError) {
  Options o;
  o.RegistrySize = 128;
  LStateHandle L = newLState(&o);
  testenv::InstallTestProcs(*L);
  L->G->Globals->RawSetString("flood", LValue(LProc::NewHost(L->heap(), L->G->Globals, [](LState& L) {
                                for (;;) L.reg.Push(LTrue);
                                return 0;
                              })));
  EXPECT_EQ(RunAsm(*L, ".line 2\nGETGLOBAL 0 \"flood\"\nCALL 0 1 1\nRETURN 0 1"),
            "error: t.oa:2: value stack overflow");
  // A call whose registers do not fit.
  EXPECT_EQ(RunAsm(*L, "CLOSURE 0 0\nCALL 0 1 1\nRETURN 0 1\n.proto\n.regs 200\nRETURN 0 1\n.end"),
            "error: t.oa:1: value stack overflow");
  // Caught by a protected call inside the script, as any script error.
  EXPECT_EQ(RunAsm(*L, "GETGLOBAL 0 \"pcall\"\nGETGLOBAL 1 \"flood\"\nCALL 0 2 0\nRETURN 0 0"),
            "false, \"t.oa:1: value stack overflow\"");
  EXPECT_EQ(L->reg.Top(), 0);
  EXPECT_EQ(RunAsm(*L, "LOADK 0 #1\nRETURN 0 2"), "1");
}

TEST(PrintReg, DumpsTheValueStack) {
  LStateHandle L = newLState();
  L->reg.Push(N(1.5));
  L->reg.Push(S(*L, "two"));
  std::FILE* f = std::tmpfile();
  L->printReg(f);
  std::rewind(f);
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string rule(25, '-');
  EXPECT_EQ(std::string(buf, n), rule + "\nthread: " + core::Sprintf("%p", static_cast<const void*>(L.get())) +
                                     "\ntop: 2\n(vm not started)\nlocal base: 0\n0 1.5\n1 two\n" + rule + "\n");
}

class CountingTempFile final : public TempFile {
 public:
  explicit CountingTempFile(std::string name) : name_(std::move(name)) {}
  void Close() override { ++closes; }
  const std::string& Name() const override { return name_; }
  int closes = 0;

 private:
  std::string name_;
};

TEST(Close, ClosesAndDeletesTheTemporaryFilesEveryTime) {
  ztest::TempDir dir;
  const std::string path = dir.Join("tmp1");
  std::ofstream(path) << "x";
  LStateHandle L = newLState();
  auto file = std::make_shared<CountingTempFile>(path);
  L->G->tempFiles.push_back(file);
  L->Close();
  EXPECT_EQ(file->closes, 1);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  L->Close();  // again: closes and deletes again, the missing file is no error
  EXPECT_EQ(file->closes, 2);
  EXPECT_EQ(L->G->tempFiles.size(), 1u);
  EXPECT_EQ(RunAsm(*L, "LOADK 0 #1\nRETURN 0 2"), "1");  // still usable
}

TEST(MemoryLimit, ANegativeLimitNeverEndsTheProcess) {
  LStateHandle L = newLState();
  L->SetMx(-1);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  L->Close();  // ends the watcher
  SUCCEED();
}

TEST(MemoryLimitDeathTest, ZeroEndsTheProcessAtTheFirstCheck) {
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the message goes to standard output
        LStateHandle L = newLState();
        L->SetMx(0);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "^out of memory\n$");
}

TEST(MemoryLimitDeathTest, AnAllocatingScriptIsStoppedAtTheLimit) {
  // A script that keeps every list it makes, for ever: only the watcher
  // ends it, once the heap has grown 32 MB past its size now.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        LStateHandle L = newLState();
        const struct mallinfo2 mi = mallinfo2();
        L->SetMx(static_cast<std::int64_t>((mi.uordblks + mi.hblkhd) >> 20) + 32);
        RunAsm(*L, R"(
            NEWTABLE 0 0 0
            LOADK 1 #0
            loop: ADD 1 1 #1
            NEWTABLE 2 0 0
            SETTABLE 0 1 2
            JMP @loop)");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "^out of memory\n$");
}

TEST(MemoryLimitDeathTest, SmallObjectsCountTowardsTheLimit) {
  // Three million small lists, each kept by the next: all the memory in
  // the pools' cells, none in a large block. The script ends by itself
  // well past the limit unless the watcher stops it.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        LStateHandle L = newLState();
        const struct mallinfo2 mi = mallinfo2();
        L->SetMx(static_cast<std::int64_t>((mi.uordblks + mi.hblkhd + Heap::MappedBytes()) >> 20) + 32);
        RunAsm(*L, R"(
            LOADNIL 0 0
            LOADK 1 #1
            LOADK 2 #3000000
            LOADK 3 #1
            FORPREP 1 @loop
            body: NEWTABLE 5 1 0
            SETTABLE 5 #1 0
            MOVE 0 5
            loop: FORLOOP 1 @body
            RETURN 0 1)");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "^out of memory\n$");
}

TEST(MemoryLimitDeathTest, LongStrsCountTowardsTheLimit) {
  // Strs of megabytes, each kept: few objects, all the memory in them.
  std::string code = "NEWTABLE 0 0 0\nLOADK 1 \"xxxxxxxxxxxxxxxx\"\n";
  for (int i = 0; i < 18; ++i) code += "MOVE 2 1\nCONCAT 1 1 2\n";  // 4 MiB
  code += "LOADK 4 #0\nkeep: ADD 4 4 #1\nMOVE 2 1\nCONCAT 5 1 2\nSETTABLE 0 4 5\nJMP @keep";
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        LStateHandle L = newLState();
        const struct mallinfo2 mi = mallinfo2();
        L->SetMx(static_cast<std::int64_t>((mi.uordblks + mi.hblkhd) >> 20) + 32);
        RunAsm(*L, code);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "^out of memory\n$");
}

// Everything a running script holds survives collections made in the middle
// of its run: registers, open and closed upvalues, the procs of the frames,
// vararg lists, a suspended coroutine's stack, the registry and the kind
// metalists; what nothing holds is freed.
TEST(Collector, SeesEverythingARunningScriptHolds) {
  LStateHandle L = newLState();
  testenv::InstallTestProcs(*L);
  Heap& heap = L->heap();
  // The registry and the str metalist hold a list each.
  L->G->Registry->RawSetString("reg", LValue(LOAList::NewOAList(heap)));
  LOAList* strmt = LOAList::NewOAList(heap);
  strmt->RawSetString("tag", S(*L, "str-mt"));
  L->SetMetalist(S(*L, ""), LValue(strmt));

  // A suspended coroutine whose registers hold a list made before it
  // yielded.
  LState* co = L->NewThread();
  L->G->Globals->RawSetString("co", LValue(co));
  const LValue coBody = ScriptProc(*L, Assemble(heap, R"(
      GETGLOBAL 0 "mklist"
      CALL 0 1 2
      GETGLOBAL 1 "yield"
      CALL 1 1 1
      GETTABLE 1 0 #1
      RETURN 1 2)"));
  L->G->Globals->RawSetString("cobody", coBody);
  EXPECT_EQ(testenv::Resume(*L, *co, coBody), "true");

  for (int i = 0; i < 1000; ++i) (void)LOAList::NewOAList(heap);  // garbage
  const std::size_t before = heap.Objects();

  // The main script: a list in a register, a closure over an open
  // upvalue, a closure over a closed one, a vararg callee holding its arg
  // list, all alive across two collections.
  EXPECT_EQ(RunAsm(*L, R"(
      NEWTABLE 0 0 0
      SETTABLEKS 0 "k" "in register"
      CLOSURE 1 0
      MOVE 0 0
      CLOSURE 2 1
      CALL 2 1 2
      GETGLOBAL 3 "collect"
      CALL 3 1 1
      CLOSURE 3 2
      GETGLOBAL 4 "mklist"
      CALL 4 1 2
      LOADK 5 "extra"
      CALL 3 3 2
      MOVE 4 1
      CALL 4 1 2
      GETTABLEKS 4 4 "k"
      MOVE 5 2
      CALL 5 1 2
      RETURN 3 4
      .proto                 ; reads the open upvalue
        .upvals t
        GETUPVAL 0 0
        RETURN 0 2
      .end
      .proto                 ; returns a closure over its own local, closed on return
        LOADK 0 "closed"
        CLOSURE 1 0
        MOVE 0 0
        RETURN 1 2
        .proto
          .upvals s
          GETUPVAL 0 0
          RETURN 0 2
        .end
      .end
      .proto                 ; (list, ...) with the arg list: collects, then reads both
        .params 1
        .vararg 7
        GETGLOBAL 2 "collect"
        CALL 2 1 1
        GETTABLE 2 0 #1
        GETTABLE 3 1 #1
        CONCAT 2 2 3
        RETURN 2 2
      .end)"),
            "\"keptextra\", \"in register\", \"closed\"");
  EXPECT_EQ(testenv::Resume(*L, *co, coBody), "true, \"kept\"");
  EXPECT_EQ(L->G->Registry->RawGetString("reg").Type(), LValueType::kList);
  EXPECT_EQ(L->GetMetalist(S(*L, "x")).As<LOAList>()->RawGetString("tag").String(), "str-mt");

  // The garbage went at the first collection; the dead coroutine and its
  // stack go once nothing refers to it.
  EXPECT_LT(heap.Objects(), before - 900);
  L->G->Globals->RawSetString("co", LNil);
  const std::size_t withCo = heap.Objects();
  heap.Collect();
  EXPECT_LT(heap.Objects(), withCo);
}

TEST(Collector, AllocatingLoopsCollectAtSafePoints) {
  // 200000 lists and strings made and dropped by instructions and host
  // procs: the heap collects as it goes and stays small.
  LStateHandle L = newLState();
  testenv::InstallTestProcs(*L);
  Heap& heap = L->heap();
  EXPECT_EQ(RunAsm(*L, R"(
      LOADK 0 #0
      loop: ADD 0 0 #1
      NEWTABLE 1 0 0
      MOVE 4 0
      LOADK 5 "s"
      CONCAT 2 4 5
      GETGLOBAL 3 "mklist"
      CALL 3 1 2
      LT 1 0 #200000
      JMP @loop
      RETURN 2 2)"),
            "\"200000s\"");
  EXPECT_GT(heap.Collections(), 0u);
  EXPECT_LT(heap.Objects(), 100000u);
}

}  // namespace
}  // namespace oa
