/*
 * Checks the listing against exact text, down to the spaces: hand-built instruction words go
 * through opToString, short scripts are compiled through Chunk and listed whole, and a script file
 * is compared with a stored golden listing. A last test runs String on a thread with a small
 * stack. A change to a template, to the indentation or to the code emitted for these scripts shows
 * up here as a mismatch.
 */
#include "oa/comp/oaicode.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

#include "oa/comp/oacomp_testenv.h"
#include "oa/oap/parser.h"
#include "testing/test_support.h"

namespace oa {
namespace {

// Distinct operands make a swapped field visible: SETUPVAL 4, 1 must print UpValue[1] and R(4).
// JMP keeps the sign of -3, MOD prints a single percent sign, and kAllOnes, which has no opcode
// entry, gives an empty string.
TEST(Listing, OneInstruction) {
  struct Case {
    Instruction word;
    std::string text;
  } cases[] = {
      {ABC(OpCode::MOVE, 1, 0, 0), "MOVE      |  1, 0, 0; R(1) := R(0)"},
      {ABx(OpCode::LOADK, 0, 2), "LOADK      |  0, 2; R(0) := Kst(2)"},
      {ASbx(OpCode::JMP, 0, -3), "JMP      |  0, -3; pc+=-3"},
      {ASbx(OpCode::NOP, 0, 17), "NOP      |  0, 17"},
      {kAllOnes, ""},
      {ABC(OpCode::MOD, 2, 256, 3), "MOD      |  2, 256, 3; R(2) := RK(256) % RK(3)"},
      {ABC(OpCode::SETUPVAL, 4, 1, 0), "SETUPVAL      |  4, 1, 0; UpValue[1] := R(4)"},
      {ABC(OpCode::VARARG, 3, 0, 0), "VARARG      |  3, 0, 0;  R(3) R(3+1) ... R(3+0-1) = vararg"},
      {ABC(OpCode::TFORLOOP, 2, 0, 2),
       "TFORLOOP      |  2, 0, 2; R(2+3) ... R(2+3+2) := R(2)(R(2+1) R(2+2)); if R(2+3) ~= nil then { pc++; "
       "R(2+2)=R(2+3); }"},
      {ABx(OpCode::SETGLOBAL, 1, 5), "SETGLOBAL      |  1, 5; Gbl[Kst(5)] := R(1)"},
      {ABx(OpCode::CLOSURE, 3, 1), "CLOSURE      |  3, 1; R(3) := closure(KPROTO[1] R(3) ... R(3+n))"},
      {ASbx(OpCode::FORLOOP, 0, -2),
       "FORLOOP      |  0, -2; R(0)+=R(0+2); if R(0) <?= R(0+1) then { pc+=-2; R(0+3)=R(0) }"},
      {ASbx(OpCode::FORPREP, 0, 1), "FORPREP      |  0, 1; R(0)-=R(0+2); pc+=1"},
      {ABC(OpCode::GETTABLEKS, 1, 0, 257),
       "GETTABLEKS      |  1, 0, 257; R(1) := R(0)[RK(257)] ; RK(257) constant string"},
      {ABC(OpCode::SETTABLEKS, 0, 258, 2),
       "SETTABLEKS      |  0, 258, 2; R(0)[RK(258)] := RK(2) ; RK(258) constant string"},
      {ABC(OpCode::SELF, 1, 0, 256), "SELF      |  1, 0, 256; R(1+1) := R(0); R(1) := R(0)[RK(256)]"},
      {ABC(OpCode::EQ, 0, 1, 2), "EQ      |  0, 1, 2; if ((RK(1) == RK(2)) ~= 0) then pc++"},
      {ABC(OpCode::LT, 1, 256, 0), "LT      |  1, 256, 0; if ((RK(256) <  RK(0)) ~= 1) then pc++"},
      {ABC(OpCode::TESTSET, 2, 3, 1), "TESTSET      |  2, 3, 1; if (R(3) <=> 1) then R(2) := R(3) else pc++"},
      {ABC(OpCode::CALL, 1, 2, 0), "CALL      |  1, 2, 0; R(1) ... R(1+0-2) := R(1)(R(1+1) ... R(1+2-1))"},
      {ABC(OpCode::TAILCALL, 0, 1, 0), "TAILCALL      |  0, 1, 0; return R(0)(R(0+1) ... R(0+1-1))"},
      {ABC(OpCode::SETLIST, 0, 50, 2), "SETLIST      |  0, 50, 2; R(0)[(2-1)*FPF+i] := R(0+i) 1 <= i <= 50"},
      {ABC(OpCode::MOVEN, 0, 3, 2), "MOVEN      |  0, 3, 2; R(0) := R(3); followed by 2 MOVE ops"},
  };
  for (const Case& c : cases) EXPECT_EQ(opToString(c.word), c.text) << c.text;
}

TEST(Listing, AssignmentOfAConstant) {
  Chunk c("x = 1");
  // The prototype is dereferenced below, so a failed compile has to end the test here, with its
  // message.
  ASSERT_NE(c.proto, nullptr) << c.error;
  EXPECT_EQ(String(*c.proto),
            "|  proc [0] defn: 1\n"
            "|  u-values:0 parms:0 stacks 2 \n"
            "| .const x : 0\n"
            "| .const 1 : 1\n"
            "|\n"
            "| [001] LOADK      |  0, 1; R(0) := Kst(1) (line:1)\n"
            "| [002] SETGLOBAL      |  0, 0; Gbl[Kst(0)] := R(0) (line:1)\n"
            "| [003] RETURN      |  0, 1, 0; return R(0) ... R(0+1-2) (line:0)\n"
            "|  end proc\n");
}

// Code positions restart at [001] in each procedure, and the indent grows by two spaces per level.
// The variable a is a local of the outermost procedure and u-value 0 of both inner ones. The word
// after each CLOSURE, a MOVE in the outermost procedure and a GETUPVAL in the middle one, tells
// where the new closure gets a from; the listing shows it like an ordinary instruction.
TEST(Listing, NestedProcsStandBeforeTheirClosure) {
  Chunk c("dcl a = 'x'\n"
          "f = proc(p)\n"
          "  return proc() return a end\n"
          "end\n");
  ASSERT_NE(c.proto, nullptr) << c.error;
  EXPECT_EQ(String(*c.proto),
            "|  proc [0] defn: 1\n"
            "|  u-values:0 parms:0 stacks 2 \n"
            "| .local a : 0\n"
            "| .const x : 0\n"
            "| .const f : 1\n"
            "|\n"
            "| [001] LOADK      |  0, 0; R(0) := Kst(0) (line:1)\n"
            "|\n"
            "|    proc [0] defn: 2\n"
            "|    u-values:1 parms:1 stacks 2 \n"
            "|   .local p : 0\n"
            "|   .u-value a : 0\n"
            "|\n"
            "|\n"
            "|      proc [0] defn: 3\n"
            "|      u-values:1 parms:0 stacks 2 \n"
            "|     .u-value a : 0\n"
            "|\n"
            "|     [001] GETUPVAL      |  0, 0, 0; R(0) := UpValue[0] (line:3)\n"
            "|     [002] RETURN      |  0, 2, 0; return R(0) ... R(0+2-2) (line:3)\n"
            "|     [003] RETURN      |  0, 1, 0; return R(0) ... R(0+1-2) (line:3)\n"
            "|      end proc\n"
            "|\n"
            "|   [001] CLOSURE      |  1, 0; R(1) := closure(KPROTO[0] R(1) ... R(1+n)) (line:3)\n"
            "|   [002] GETUPVAL      |  0, 0, 0; R(0) := UpValue[0] (line:3)\n"
            "|   [003] RETURN      |  1, 2, 0; return R(1) ... R(1+2-2) (line:3)\n"
            "|   [004] RETURN      |  0, 1, 0; return R(0) ... R(0+1-2) (line:4)\n"
            "|    end proc\n"
            "|\n"
            "| [002] CLOSURE      |  1, 0; R(1) := closure(KPROTO[0] R(1) ... R(1+n)) (line:2)\n"
            "| [003] MOVE      |  0, 0, 0; R(0) := R(0) (line:2)\n"
            "| [004] SETGLOBAL      |  1, 1; Gbl[Kst(1)] := R(1) (line:2)\n"
            "| [005] RETURN      |  0, 1, 0; return R(0) ... R(0+1-2) (line:0)\n"
            "|  end proc\n");
}

// One script with every construct, listed: the expected text was checked
// by hand against the compile rules, construct by construct.
TEST(Listing, EveryConstruct) {
  auto in = oap::FileReader::Open(ztest::SourceDir() + "/oa/comp/testdata/constructs.oa");
  ASSERT_TRUE(in) << in.error().text();
  oap::ParseResult parsed = oap::Parse(*in, "constructs.oa");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  Heap heap;
  CompileResult r = Compile(heap, parsed.Stmts(), "constructs.oa");
  ASSERT_TRUE(r) << r.error().Text();
  ztest::ExpectGolden(String(*r.Proto()), "oa/comp/testdata/constructs.golden");
}

// The listing keeps its own stack: procs nested deeper than a small stack
// could follow by recursion list on it.
TEST(Listing, DeepNestingOnASmallStack) {
  // With 128 KiB of stack, 400 levels would leave a recursive listing about 327 bytes for each
  // level.
  constexpr int kDepth = 400;
  std::string text = "x = ";
  // The script stays on one line, hence the line:1 in the text sought below.
  for (int i = 0; i < kDepth; ++i) text += "proc() return ";
  text += "1";
  for (int i = 0; i < kDepth; ++i) text += " end";
  Chunk c(text);
  ASSERT_NE(c.proto, nullptr) << c.error;
  struct Job {
    const ProcProto* proto;
    std::string text;
  } job{c.proto, {}};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t th;
  // Only the listing runs on the small stack; the prototype was made above, on the test's own
  // thread.
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->text = String(*j->proto);
                  return nullptr;
                },
                &job),
            0);
  // The join must come before job.text is read and before job, a local of this test, goes away.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  // The outermost procedure has no indent, so the one 400 levels down has 2 * 400 = 800 spaces.
  std::string innermost = "| " + std::string(2 * kDepth, ' ') + "[001] LOADK      |  0, 0; R(0) := Kst(0) (line:1)\n";
  EXPECT_NE(job.text.find(innermost), std::string::npos);
  // The last 12 characters are the unindented closing line with its newline, which shows that the
  // walk came back up to the outermost procedure.
  EXPECT_EQ(job.text.substr(job.text.size() - 12), "|  end proc\n");
}

}  // namespace
}  // namespace oa
