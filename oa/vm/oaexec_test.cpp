#include "oa/vm/oaexec.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "oa/vm/oavm_testenv.h"

namespace oa {
namespace {

using testenv::N;
using testenv::RunAsm;
using testenv::S;

class Instructions : public ::testing::Test {
 protected:
  Instructions() : L(newLState()) { testenv::InstallTestProcs(*L); }
  LStateHandle L;
};

struct Case {
  const char* what;
  std::string text;
  const char* want;
};

void RunCases(LState& L, std::span<const Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(RunAsm(L, c.text), c.want) << c.what;
}

// The text with each "%s" replaced by the next part.
std::string Fill(std::string text, std::initializer_list<std::string_view> parts) {
  std::size_t at = 0;
  for (std::string_view part : parts) {
    at = text.find("%s", at);
    text.replace(at, 2, part);
    at += part.size();
  }
  return text;
}

TEST_F(Instructions, MovesConstantsAndNil) {
  const Case cases[] = {
      {"MOVE", "LOADK 0 #7\nMOVE 1 0\nRETURN 1 2", "7"},
      // The word after MOVEN is a move whatever its opcode, and is not run.
      {"MOVEN", "LOADK 0 #1\nLOADK 1 #2\nMOVEN 2 0 1\nCALL 3 1 1\nRETURN 2 3", "1, 2"},
      {"LOADBOOL skips", "LOADBOOL 0 1 1\nLOADBOOL 0 0 0\nRETURN 0 2", "true"},
      {"LOADBOOL false", "LOADBOOL 0 0 0\nRETURN 0 2", "false"},
      {"LOADNIL 2 5",
       "LOADK 0 #1\nMOVEN 1 0 5\nMOVE 2 0\nMOVE 3 0\nMOVE 4 0\nMOVE 5 0\nMOVE 6 0\nLOADNIL 2 5\nRETURN 0 8",
       "1, 1, nil, nil, nil, nil, 1"},
      {"LOADNIL 5 2 sets nothing", "LOADK 5 #1\nLOADNIL 5 2\nRETURN 5 2", "1"},
      {"NOP", "LOADK 0 #1\nNOP\nRETURN 0 2", "1"},
      {"globals", "LOADK 0 #5\nSETGLOBAL 0 \"x\"\nGETGLOBAL 1 \"x\"\nRETURN 1 2", "5"},
      {"missing global", "GETGLOBAL 0 \"nothere\"\nRETURN 0 2", "nil"},
  };
  RunCases(*L, cases);
}

TEST_F(Instructions, ListsAndFields) {
  const Case cases[] = {
      {"NEWTABLE 0 4 2 is empty", "NEWTABLE 0 4 2\nLEN 1 0\nRETURN 1 2", "0"},
      {"SETTABLE and GETTABLE", "NEWTABLE 0 0 0\nSETTABLE 0 #1 \"a\"\nGETTABLE 1 0 #1\nRETURN 1 2", "\"a\""},
      {"string keys, constant and register",
       "NEWTABLE 0 0 0\nSETTABLEKS 0 \"k\" #3\nLOADK 1 \"k\"\nGETTABLEKS 2 0 1\nSETTABLEKS 0 1 #4\n"
       "GETTABLEKS 3 0 \"k\"\nRETURN 2 3",
       "3, 4"},
      {"SELF", "NEWTABLE 0 0 0\nSETTABLEKS 0 \"m\" #9\nSELF 1 0 \"m\"\nRETURN 1 3", "9, list"},
      {"SELF onto its own object register", "NEWTABLE 0 0 0\nSETTABLEKS 0 \"m\" #9\nSELF 0 0 \"m\"\nRETURN 0 3",
       "9, list"},
      {"SETLIST B=3 C=2 stores 51..53",
       "NEWTABLE 0 0 0\nLOADK 1 #10\nLOADK 2 #20\nLOADK 3 #30\nSETLIST 0 3 2\n"
       "GETTABLE 4 0 #51\nGETTABLE 5 0 #53\nGETTABLE 6 0 #1\nRETURN 4 4",
       "10, 30, nil"},
      {"SETLIST with nils into the room asked for",
       "NEWTABLE 0 4 0\nLOADK 1 #1\nLOADNIL 2 2\nLOADK 3 #3\nLOADNIL 4 4\nSETLIST 0 4 1\nLEN 5 0\n"
       "GETTABLE 6 0 #3\nGETTABLE 7 0 #2\nRETURN 5 4",
       "3, 3, nil"},
      {"SETLIST count in the next word",
       "NEWTABLE 0 0 0\nLOADK 1 #7\nSETLIST 0 1 0\n.word 3\nGETTABLE 2 0 #101\nRETURN 2 2", "7"},
      {"SETLIST B=0 up to the top",
       "NEWTABLE 0 0 0\nGETGLOBAL 1 \"three\"\nCALL 1 1 0\nSETLIST 0 0 1\nLEN 1 0\nGETTABLE 2 0 #3\nRETURN 1 3",
       "3, 3"},
      // Past the slots a position reads nil, or what the metalist's
      // "__index" gives.
      {"GETTABLE past the slots", "NEWTABLE 0 1 0\nLOADK 1 #7\nSETLIST 0 1 1\nGETTABLE 2 0 #2\nGETTABLE 3 0 #1\nRETURN 2 3",
       "nil, 7"},
      {"GETTABLE past the slots through __index",
       "NEWTABLE 0 0 0\nNEWTABLE 1 0 0\nNEWTABLE 2 0 0\nSETTABLE 2 #3 \"deep\"\nSETTABLEKS 1 \"__index\" 2\n"
       "GETGLOBAL 3 \"setmt\"\nMOVE 4 0\nMOVE 5 1\nCALL 3 3 1\nGETTABLE 6 0 #3\nGETTABLE 7 0 #4\nRETURN 6 3",
       "\"deep\", nil"},
      {"a constructor's list past the room it asked for",
       "NEWTABLE 0 1 1\nLOADK 1 #1\nGETGLOBAL 2 \"three\"\nCALL 2 1 0\nSETLIST 0 0 1\nLEN 5 0\nGETTABLE 6 0 #4\n"
       "RETURN 5 3",
       "4, 3"},
      // Str keys in registers: stored, replaced, found by their bytes in
      // another str object, and removed.
      {"GETTABLE and SETTABLE with str keys",
       "NEWTABLE 0 0 0\nLOADK 1 \"k\"\nSETTABLE 0 1 #3\nGETTABLE 2 0 1\nSETTABLE 0 1 #4\nLOADK 7 \"a\"\n"
       "LOADK 8 \"b\"\nCONCAT 6 7 8\nSETTABLE 0 6 #5\nGETTABLEKS 3 0 \"ab\"\nLOADNIL 4 4\nSETTABLE 0 1 4\n"
       "GETTABLE 5 0 1\nGETTABLEKS 6 0 \"k\"\nRETURN 2 5",
       "3, 5, nil, nil"},
      // A missing str key goes to "__index" and "__newindex"; a present
      // one is read and stored in place.
      {"str keys in registers through a metalist",
       "NEWTABLE 0 0 0\nNEWTABLE 1 0 0\nNEWTABLE 2 0 0\nNEWTABLE 3 0 0\nSETTABLEKS 2 \"k\" \"deep\"\n"
       "SETTABLEKS 1 \"__index\" 2\nSETTABLEKS 1 \"__newindex\" 3\nSETTABLEKS 0 \"own\" #1\n"
       "GETGLOBAL 4 \"setmt\"\nMOVE 5 0\nMOVE 6 1\nCALL 4 3 1\nLOADK 4 \"k\"\nLOADK 5 \"n\"\nLOADK 6 \"own\"\n"
       "SETTABLE 0 5 #7\nSETTABLE 0 6 #2\nGETTABLE 7 0 4\nGETTABLE 8 3 5\nGETTABLE 9 0 5\nGETTABLEKS 10 0 \"own\"\n"
       "RETURN 7 5",
       "\"deep\", 7, nil, 2"},
      // A read by name that remembers a field found through "__index" sees
      // a store into that field made with the name in a register.
      {"a remembered field stored through a register key",
       "NEWTABLE 0 0 0\nNEWTABLE 1 0 0\nSETTABLEKS 1 \"m\" #1\nSETTABLEKS 1 \"__index\" 1\n"
       "GETGLOBAL 2 \"setmt\"\nMOVE 3 0\nMOVE 4 1\nCALL 2 3 1\nLOADK 5 #0\nLOADK 6 \"m\"\n"
       "LOADK 7 #1\nLOADK 8 #3\nLOADK 9 #1\nFORPREP 7 @loop\n"
       "body: GETTABLEKS 2 0 \"m\"\nADD 5 5 2\nADD 11 2 #10\nSETTABLE 1 6 11\nloop: FORLOOP 7 @body\nRETURN 5 2",
       "33"},
      // Number keys that are no position of a slot: a fraction, 0, a
      // negative, one past the array's range and a huge one live in the
      // general map; NaN is never stored.
      {"GETTABLE of keys that are no slot",
       "NEWTABLE 0 2 0\nLOADK 1 #7\nLOADK 2 #8\nSETLIST 0 2 1\nSETTABLE 0 #1.5 \"f\"\nSETTABLE 0 #0 \"z\"\n"
       "SETTABLE 0 #-1 \"m\"\nSETTABLE 0 #67108864 \"r\"\nSETTABLE 0 #1e300 \"h\"\nLOADK 9 #0\nDIV 9 9 9\n"
       "GETTABLE 1 0 #1.5\nGETTABLE 2 0 #0\nGETTABLE 3 0 #-1\nGETTABLE 4 0 #67108864\nGETTABLE 5 0 #1e300\n"
       "GETTABLE 6 0 9\nGETTABLE 7 0 #2\nGETTABLE 8 0 #3\nRETURN 1 9",
       "\"f\", \"z\", \"m\", \"r\", \"h\", nil, 8, nil"},
      {"index a number", "LOADK 0 #1\nGETTABLE 1 0 #1\nRETURN 1 2",
       "error: t.oa:1: attempt to index a non-list object(num)"},
  };
  RunCases(*L, cases);
}

TEST_F(Instructions, FieldOfAGlobalByName) {
  // GETGLOBAL then GETTABLEKS on the same register, read four times in a
  // loop (from register 5 on); after the second read, which the reads may
  // remember, the global, its field or its kind change.
  const std::string loop =
      "LOADK 5 #1\nLOADK 6 #4\nLOADK 7 #1\nFORPREP 5 @loop\n"
      "body: GETGLOBAL 9 \"m\"\nGETTABLEKS 9 9 \"f\"\n%sEQ 0 8 #2\nJMP @loop\n%sloop: FORLOOP 5 @body\n";
  const Case cases[] = {
      // m names a, then b, whose f is stored in place after each read:
      // 1 + 1 + 11 + 21.
      {"the global names another list, its field replaced",
       "NEWTABLE 0 0 0\nSETTABLEKS 0 \"f\" #1\nNEWTABLE 1 0 0\nSETTABLEKS 1 \"f\" #0\nSETGLOBAL 0 \"m\"\n"
       "LOADK 2 #0\n" +
           Fill(loop, {"ADD 2 2 9\nADD 10 9 #10\nSETTABLEKS 1 \"f\" 10\n", "SETGLOBAL 1 \"m\"\n"}) + "RETURN 2 2",
       "34"},
      // a's own f goes; "__index" gives 7: 1 + 1 + 7 + 7.
      {"the field removed, then found through __index",
       "NEWTABLE 0 0 0\nSETTABLEKS 0 \"f\" #1\nNEWTABLE 1 0 0\nNEWTABLE 2 0 0\nSETTABLEKS 2 \"f\" #7\n"
       "SETTABLEKS 1 \"__index\" 2\nGETGLOBAL 9 \"setmt\"\nMOVE 10 0\nMOVE 11 1\nCALL 9 3 1\n"
       "SETGLOBAL 0 \"m\"\nLOADK 3 #0\n" +
           Fill(loop, {"ADD 3 3 9\n", "LOADNIL 10 10\nSETTABLEKS 0 \"f\" 10\n"}) + "RETURN 3 2",
       "16"},
      // The globals' string map grows (300 new keys), which moves every
      // field, and then m names b: 1 + 1 + 11 + 21.
      {"the global's slot moved",
       "NEWTABLE 0 0 0\nSETTABLEKS 0 \"f\" #1\nNEWTABLE 1 0 0\nSETTABLEKS 1 \"f\" #0\nSETGLOBAL 0 \"m\"\n"
       "LOADK 2 #0\n" +
           Fill(loop, {"ADD 2 2 9\nADD 10 9 #10\nSETTABLEKS 1 \"f\" 10\n",
                       "GETGLOBAL 11 \"G\"\nLOADK 12 #1\nLOADK 13 #300\nLOADK 14 #1\nFORPREP 12 @grown\n"
                       "grow: LOADK 17 \"k\"\nMOVE 18 15\nCONCAT 16 17 18\nSETTABLE 11 16 #1\n"
                       "grown: FORLOOP 12 @grow\nSETGLOBAL 1 \"m\"\n"}) +
           "RETURN 2 2",
       "34"},
      {"the global no longer a list",
       "NEWTABLE 0 0 0\nSETTABLEKS 0 \"f\" #1\nSETGLOBAL 0 \"m\"\nLOADK 1 #5\n" +
           Fill(loop, {"", "SETGLOBAL 1 \"m\"\n"}) + "RETURN 0 1",
       "error: t.oa:1: attempt to index a non-list object(num)"},
  };
  L->G->Globals->RawSetString("G", LValue(L->G->Globals));
  RunCases(*L, cases);

  // A global read with no field read after it, four times in a loop (code
  // the fast paths run); after the second read, which the read may
  // remember, the global changes.
  const std::string lone =
      "LOADK 5 #1\nLOADK 6 #4\nLOADK 7 #1\nFORPREP 5 @loop\n"
      "body: GETGLOBAL 9 \"v\"\n%sEQ 0 8 #2\nJMP @loop\n%sloop: FORLOOP 5 @body\n";
  const std::string grow =
      "GETGLOBAL 11 \"G\"\nLOADK 12 #1\nLOADK 13 #300\nLOADK 14 #1\nFORPREP 12 @grown\n"
      "grow: LOADK 17 \"w\"\nMOVE 18 15\nCONCAT 16 17 18\nSETTABLE 11 16 #1\ngrown: FORLOOP 12 @grow\n";
  const Case lones[] = {
      // 1 + 1 + 5 + 5.
      {"a global replaced", ".regs 20\nLOADK 0 #1\nSETGLOBAL 0 \"v\"\nLOADK 2 #0\n" +
                                Fill(lone, {"ADD 2 2 9\n", "LOADK 10 #5\nSETGLOBAL 10 \"v\"\n"}) + "RETURN 2 2",
       "12"},
      {"a global removed", ".regs 20\nLOADK 0 #1\nSETGLOBAL 0 \"v\"\n" +
                               Fill(lone, {"MOVE 3 9\n", "LOADNIL 10 10\nSETGLOBAL 10 \"v\"\n"}) + "RETURN 3 2",
       "nil"},
      // Removed and stored again, then the globals' map grown (which moves
      // every slot) and the global replaced: 1 + 1 + 7 + 7.
      {"a global removed and stored again, then moved",
       ".regs 20\nLOADK 0 #1\nSETGLOBAL 0 \"v\"\nLOADK 2 #0\n" +
           Fill(lone, {"ADD 2 2 9\n", "LOADNIL 10 10\nSETGLOBAL 10 \"v\"\nLOADK 10 #3\nSETGLOBAL 10 \"v\"\n" +
                                         grow + "LOADK 10 #7\nSETGLOBAL 10 \"v\"\n"}) +
           "RETURN 2 2",
       "16"},
  };
  RunCases(*L, lones);
  // Into another register the global stays where GETGLOBAL put it.
  EXPECT_EQ(RunAsm(*L, "NEWTABLE 0 0 0\nSETTABLEKS 0 \"f\" #1\nSETGLOBAL 0 \"m\"\nLOADK 3 #1\nLOADK 4 #4\n"
                       "LOADK 5 #1\nFORPREP 3 @loop\nbody: GETGLOBAL 7 \"m\"\nGETTABLEKS 8 7 \"f\"\nMOVE 1 7\n"
                       "MOVE 2 8\nloop: FORLOOP 3 @body\nRETURN 1 3"),
            "list, 1");
}

TEST_F(Instructions, UnaryAndLength) {
  const Case cases[] = {
      {"NOT nil", "NOT 0 0\nRETURN 0 2", "true"},
      {"NOT 0", "LOADK 1 #0\nNOT 0 1\nRETURN 0 2", "false"},
      {"UNM numeric str", "UNM 0 \"2\"\nRETURN 0 2", "-2"},
      {"LEN counts bytes", "LEN 0 \"abcd\xc3\xa9\"\nRETURN 0 2", "6"},
      {"LEN of a number", ".line 4\nLEN 0 #3\nRETURN 0 2", "error: t.oa:4: __len undefined"},
      {"CONCAT", "LOADK 0 #1\nLOADK 1 #2\nCONCAT 2 0 1\nRETURN 2 2", "\"12\""},
  };
  RunCases(*L, cases);
}

// A conditional followed by a JMP: "jumped" when the JMP runs.
std::string Branch(const std::string& setup, const std::string& test) {
  return setup + "\n" + test + "\nJMP @t\nLOADK 0 \"fell through\"\nRETURN 0 2\nt: LOADK 0 \"jumped\"\nRETURN 0 2";
}

TEST_F(Instructions, ComparisonsAndTests) {
  const std::string jumped = "\"jumped\"", fell = "\"fell through\"";
  struct Row {
    std::string setup, test, want;
  };
  const Row rows[] = {
      {"", "EQ 0 #1 #1", fell},  // equal: r = 1 differs from A = 0, the JMP is skipped
      {"", "EQ 0 #1 #2", jumped},
      {"", "EQ 1 #1 #1", jumped},
      {"", "EQ 1 #1 #2", fell},
      {"", "EQ 1 #1 \"1\"", fell},  // no conversion
      {"", "LT 1 #1 #2", jumped},
      {"", "LT 1 #2 #1", fell},
      {"", "LE 1 #2 #2", jumped},
      {"", "LT 1 \"Z\" \"a\"", jumped},
      {"LOADK 1 #0", "TEST 1 0 0", fell},  // 0 is true: differs from C = 0, skip
      {"", "TEST 1 0 0", jumped},          // nil
      {"LOADK 5 \"x\"", "TESTSET 3 5 1\nMOVE 0 3\nRETURN 0 2", "\"x\""},
      {"LOADBOOL 5 0 0", "TESTSET 3 5 1", fell},
      // Equality of other kinds: by kind first, strs by their bytes, lists
      // by identity (without "__eq").
      {"", "EQ 1 1 2", jumped},  // nil and nil
      {"LOADBOOL 1 1 0", "EQ 1 1 2", fell},
      {"LOADBOOL 1 0 0\nLOADBOOL 2 0 0", "EQ 1 1 2", jumped},
      {"LOADK 1 \"a\"\nLOADK 2 \"b\"\nCONCAT 3 1 2", "EQ 1 3 \"ab\"", jumped},
      {"LOADK 1 \"a\"\nLOADK 2 \"b\"\nCONCAT 3 1 2", "EQ 1 3 \"ba\"", fell},
      {"NEWTABLE 1 0 0\nMOVE 2 1", "EQ 1 1 2", jumped},
      {"NEWTABLE 1 0 0\nNEWTABLE 2 0 0", "EQ 1 1 2", fell},
  };
  for (const Row& r : rows) EXPECT_EQ(RunAsm(*L, Branch(r.setup, r.test)), r.want) << r.setup << " / " << r.test;
}

TEST_F(Instructions, NumericFor) {
  auto loop = [](const char* init, const char* limit, const char* step) {
    return std::string("LOADK 0 #0\nLOADK 1 ") + init + "\nLOADK 2 " + limit + "\nLOADK 3 " + step +
           "\nFORPREP 1 @loop\n"
           "body: MUL 0 0 #10\nADD 0 0 4\nEQ 1 0 #11111\nJMP @out\n"
           "loop: FORLOOP 1 @body\nout: RETURN 0 2";
  };
  EXPECT_EQ(RunAsm(*L, loop("#1", "#3", "#1")), "123");
  EXPECT_EQ(RunAsm(*L, loop("#3", "#1", "#-1")), "321");
  EXPECT_EQ(RunAsm(*L, loop("#1", "#nan", "#1")), "0");
  // A zero step with the limit below the start would run for ever; the body
  // leaves after five rounds.
  EXPECT_EQ(RunAsm(*L, loop("#1", "#0", "#0")), "11111");
  EXPECT_EQ(RunAsm(*L, loop("\"1\"", "#3", "#1")), "error: t.oa:1: for statement init must be a number");
  EXPECT_EQ(RunAsm(*L, loop("#1", "#3", "\"1\"")), "error: t.oa:1: for statement step must be a number");
  EXPECT_EQ(RunAsm(*L, loop("#1", "\"3\"", "#1")), "error: t.oa:1: for statement limit must be a number");

  // The end of the loop clears every register above the index and leaves
  // the top just above it.
  EXPECT_EQ(
      RunAsm(*L, "LOADK 0 #1\nLOADK 1 #2\nLOADK 2 #1\nLOADK 5 #9\nFORPREP 0 @l\nb: NOP\nl: FORLOOP 0 @b\nRETURN 0 0"),
      "3");
}

TEST_F(Instructions, GenericFor) {
  // for v in iter, 3, 0 do acc = acc + v end, with iter(s, c) = c < s and c + 1
  EXPECT_EQ(RunAsm(*L, R"(
      LOADK 0 #0
      CLOSURE 1 0
      LOADK 2 #3
      LOADK 3 #0
      JMP @test
      body: ADD 0 0 4
      test: TFORLOOP 1 0 1
      JMP @body
      RETURN 0 2
      .proto
        .params 2
        LT 1 1 0
        JMP @more
        LOADNIL 2 2
        RETURN 2 2
        more: ADD 2 1 #1
        RETURN 2 2
      .end)"),
            "6");
  // A host iterator: echo(state, control) gives the state first; the body
  // clears the state, so the second round ends the loop.
  EXPECT_EQ(RunAsm(*L, R"(
      GETGLOBAL 1 "echo"
      LOADK 2 #5
      LOADNIL 3 3
      JMP @test
      body: MOVE 0 4
      LOADNIL 2 2
      test: TFORLOOP 1 0 2
      JMP @body
      RETURN 0 2)"),
            "5");
  // Three variables from a host iterator's two results: the third is nil,
  // whatever its register held before.
  EXPECT_EQ(RunAsm(*L, R"(
      GETGLOBAL 1 "echo"
      LOADK 2 #5
      LOADK 3 #7
      LOADK 6 #9
      TFORLOOP 1 0 3
      JMP @body
      RETURN 0 1
      body: RETURN 4 4)"),
            "5, 7, nil");
  // A host iterator that raises does so at the loop's line, and the loop
  // leaves no host call counted.
  EXPECT_EQ(RunAsm(*L, R"(
      GETGLOBAL 1 "raise"
      LOADK 2 "boom"
      LOADNIL 3 3
      .line 3
      TFORLOOP 1 0 1
      JMP -2
      RETURN 0 1)"),
            "error: t.oa:3: boom");
  EXPECT_EQ(L->G->hostCallDepth, 0);
}

TEST_F(Instructions, CallsAndReturns) {
  const Case cases[] = {
      {"one result of three", "GETGLOBAL 0 \"three\"\nCALL 0 1 2\nRETURN 0 0", "1"},
      {"all results of three", "GETGLOBAL 0 \"three\"\nCALL 0 1 0\nRETURN 0 0", "1, 2, 3"},
      {"arguments up to the top", "GETGLOBAL 0 \"echo\"\nGETGLOBAL 1 \"three\"\nCALL 1 1 0\nCALL 0 0 0\nRETURN 0 0",
       "1, 2, 3"},
      {"an empty proc for two results", "CLOSURE 0 0\nCALL 0 1 3\nRETURN 0 3\n.proto\nRETURN 0 1\n.end", "nil, nil"},
      {"fewer results than wanted",
       "LOADK 1 #9\nCLOSURE 0 0\nCALL 0 1 3\nRETURN 0 3\n.proto\nLOADK 0 #5\nRETURN 0 2\n.end", "5, nil"},
      {"call a number", ".line 3\nLOADK 0 #1\nCALL 0 1 1\nRETURN 0 1",
       "error: t.oa:3: attempt to call a non-proc object"},
      {"tail call a number", "LOADK 0 #1\nTAILCALL 0 1\nRETURN 0 0",
       "error: t.oa:1: attempt to call a non-proc object"},
      {"tail call a host proc", "GETGLOBAL 0 \"three\"\nTAILCALL 0 1\nRETURN 0 0", "1, 2, 3"},
      {"yield in the main state", ".line 2\nGETGLOBAL 0 \"yield\"\nCALL 0 1 1\nRETURN 0 1",
       "error: t.oa:2: can not yield from outside of a coroutine"},
      {"opcode 63", ".word 4294967295\nRETURN 0 1", "error: t.oa:1: invalid instruction"},
      {"past the end of the code", "LOADK 0 #1", "error: t.oa:1: invalid instruction"},
      // A jump or skip that leaves the code fails at the instruction that
      // made it.
      {"a jump past the end", "LOADK 0 #1\n.line 2\nJMP 5\nRETURN 0 1", "error: t.oa:2: invalid instruction"},
      {"a jump before the start", "LOADK 0 #1\n.line 2\nJMP -5\nRETURN 0 1", "error: t.oa:2: invalid instruction"},
      {"a skip past the end", "LOADK 0 #1\n.line 3\nLT 1 #2 #1", "error: t.oa:3: invalid instruction"},
  };
  RunCases(*L, cases);
}

TEST_F(Instructions, CodeTheFastPathsDoNotRun) {
  // Code the compiler never makes runs through the handlers, which check
  // what the fast paths take for granted; calls and returns switch between
  // the two kinds of frame.
  const struct {
    const char* what;
    std::string text;
    bool sound;
    const char* want;
  } cases[] = {
      {"compiled shape", "LOADK 0 #1\nADD 1 0 #2\nRETURN 1 2", true, "3"},
      {"a constant past the constants", "LOADK 0 #1\n.line 2\nLOADK 1 7\nRETURN 1 2", false,
       "error: t.oa:2: invalid instruction"},
      {"an upvalue past the prototype's", "LOADK 0 #1\n.line 2\nGETUPVAL 1 0\nRETURN 1 2", false,
       "error: t.oa:2: invalid instruction"},
      {"a number as a field name", "NEWTABLE 0 0 0\n.line 2\nGETTABLEKS 1 0 #1\nRETURN 1 2", false,
       "error: t.oa:2: invalid instruction"},
      {"a register past the prototype's", ".regs 2\nLOADK 5 #1\nMOVE 4 5\nRETURN 4 2", false, "1"},
      {"a loop variable past the prototype's registers",
       ".regs 3\nLOADK 0 #1\nLOADK 1 #2\nLOADK 2 #1\nFORPREP 0 0\nFORLOOP 0 -1\nRETURN 3 2", false, "nil"},
      {"a jump onto a capture word", "LOADK 0 #5\nJMP 1\nCLOSURE 1 0\nMOVE 0 0\nRETURN 0 2\n.proto\n.upvals x\nRETURN 0 1\n.end",
       false, "5"},
      {"a sound caller of unchecked code",
       "CLOSURE 0 0\nCALL 0 1 2\nADD 0 0 #1\nRETURN 0 2\n.proto\n.regs 1\nLOADK 3 #41\nRETURN 3 2\n.end", true, "42"},
      {"unchecked code calling sound code",
       ".regs 2\nCLOSURE 0 0\nCALL 0 1 2\nMOVE 3 0\nRETURN 3 2\n.proto\nLOADK 0 #7\nRETURN 0 2\n.end", false, "7"},
      {"arguments past the caller's registers",
       ".regs 2\nCLOSURE 0 0\nLOADK 1 #5\nCALL 0 4 2\nRETURN 0 2\n.proto\n.params 3\n.regs 3\nADD 0 0 #1\nRETURN 0 2\n.end",
       false, "6"},
      {"MOVEN and its moves", "LOADK 0 #1\nLOADK 1 #2\nMOVEN 2 1 1\nMOVE 3 0\nRETURN 2 3", true, "2, 1"},
      {"a jump onto a move of MOVEN", "LOADK 0 #1\nJMP 1\nMOVEN 1 0 1\nMOVE 2 0\nRETURN 1 3", true, "nil, 1"},
      {"a MOVEN whose next word is no MOVE", "LOADK 0 #1\nLOADK 1 #2\nMOVEN 2 0 1\nCALL 3 1 1\nRETURN 2 3", false,
       "1, 2"},
      {"a MOVEN with moves past the end", "LOADK 0 #1\n.line 2\nMOVEN 1 0 3\nRETURN 0 2", false,
       "error: t.oa:2: invalid instruction"},
  };
  for (const auto& c : cases) {
    ProcProto* p = testenv::Assemble(L->heap(), c.text);
    EXPECT_EQ(SoundCode(*p), c.sound) << c.what;
    EXPECT_EQ(testenv::RunProc(*L, testenv::ScriptProc(*L, p)), c.want) << c.what;
  }
}

TEST(InstructionsOnASmallStack, RegistersPastTheLastSlot) {
  // 128 slots: registers beyond them read as nil, and writing one raises
  // at the instruction that wrote.
  Options small;
  small.RegistrySize = 128;
  LStateHandle L = newLState(&small);
  testenv::InstallTestProcs(*L);
  const Case cases[] = {
      {"a read", "MOVE 0 300\nRETURN 0 2", "nil"},
      {"a read of the highest operand", "MOVE 0 511\nNOT 1 511\nRETURN 0 3", "nil, true"},
      {"a write", "LOADK 0 #1\n.line 2\nLOADK 200 #1\nRETURN 0 2", "error: t.oa:2: value stack overflow"},
      {"a write of a result", ".line 3\nADD 200 #1 #2\nRETURN 0 1", "error: t.oa:3: value stack overflow"},
  };
  RunCases(*L, cases);
  EXPECT_EQ(RunAsm(*L, "LOADK 0 #1\nRETURN 0 2"), "1");
}

TEST_F(Instructions, CallableLists) {
  // A list whose metalist's "__call" is echo: echo receives the list first.
  const std::string setup =
      "NEWTABLE 0 0 0\nNEWTABLE 1 0 0\nGETGLOBAL 2 \"echo\"\nSETTABLEKS 1 \"__call\" 2\n"
      "GETGLOBAL 2 \"setmt\"\nMOVE 3 0\nMOVE 4 1\nCALL 2 3 1\n";
  const Case cases[] = {
      {"no arguments", setup + "MOVE 1 0\nCALL 1 1 0\nRETURN 1 0", "list"},
      {"with arguments", setup + "MOVE 1 0\nLOADK 2 #1\nLOADK 3 #2\nCALL 1 3 0\nRETURN 1 0", "list, 1, 2"},
      {"tail call", setup + "MOVE 1 0\nLOADK 2 #1\nTAILCALL 1 2\nRETURN 0 0", "list, 1"},
  };
  RunCases(*L, cases);
  // "__call" holding a list is no proc.
  EXPECT_EQ(RunAsm(*L,
                   "NEWTABLE 0 0 0\nNEWTABLE 1 0 0\nSETTABLEKS 1 \"__call\" 1\nGETGLOBAL 2 \"setmt\"\n"
                   "MOVE 3 0\nMOVE 4 1\nCALL 2 3 1\nCALL 0 1 1\nRETURN 0 1"),
            "error: t.oa:1: attempt to call a non-proc object");
}

TEST_F(Instructions, VariableArguments) {
  // proc(a, ...) with the body's own "..." (flags 3): VARARG with B = 0
  // copies both extras; B = 4 copies two and a nil; "arg" is nil.
  const char* body = R"(
      CLOSURE 0 0
      LOADK 1 #1
      LOADK 2 #2
      LOADK 3 #3
      CALL 0 4 0
      RETURN 0 0
      .proto
        .params 1
        .vararg 3
        .regs 6
        VARARG 2 %s
        %s
      .end)";
  auto text = [body](const char* b, const char* ret) { return Fill(body, {b, ret}); };
  EXPECT_EQ(RunAsm(*L, text("0", "MOVE 1 0\nRETURN 1 0")), "1, 2, 3");
  EXPECT_EQ(RunAsm(*L, text("4", "MOVE 1 0\nRETURN 1 0")), "1, 2, 3, nil");
  EXPECT_EQ(RunAsm(*L, text("2", "RETURN 0 4")), "1, nil, 2");  // register 1, the "arg" slot, is nil
}

TEST_F(Instructions, ArgList) {
  // proc(a, ...) whose body does not use "..." (flags 7): register 1 is the
  // arg list of the extras with "n".
  const char* text = R"(
      CLOSURE 0 0
      %s
      RETURN 0 0
      .proto
        .params 1
        .vararg 7
        .regs 5
        GETTABLE 2 1 #1
        GETTABLE 3 1 #2
        GETTABLEKS 4 1 "n"
        RETURN 0 6
      .end)";
  EXPECT_EQ(RunAsm(*L, Fill(text, {"LOADK 1 #1\nLOADK 2 #2\nLOADK 3 #3\nCALL 0 4 0"})), "1, list, 2, 3, 2");
  EXPECT_EQ(RunAsm(*L, Fill(text, {"CALL 0 1 0"})), "nil, list, nil, nil, 0");
}

TEST_F(Instructions, FixedParameters) {
  // proc(a, b, c) sees missing parameters as nil and no surplus argument
  // in any register.
  const char* text = R"(
      CLOSURE 0 0
      %s
      RETURN 0 0
      .proto
        .params 3
        .regs 5
        RETURN 0 6
      .end)";
  EXPECT_EQ(RunAsm(*L, Fill(text, {"LOADK 1 #1\nCALL 0 2 0"})), "1, nil, nil, nil, nil");
  EXPECT_EQ(RunAsm(*L, Fill(text, {"LOADK 1 #1\nLOADK 2 #2\nLOADK 3 #3\nLOADK 4 #4\nLOADK 5 #5\nCALL 0 6 0"})),
            "1, 2, 3, nil, nil");
}

TEST_F(Instructions, Environment) {
  // GETGLOBAL reads the running proc's environment, not the globals list.
  LValue f = testenv::ScriptProc(*L, testenv::Assemble(L->heap(), "GETGLOBAL 0 \"x\"\nRETURN 0 2"));
  L->G->Globals->RawSetString("x", N(1));
  LOAList* env = LOAList::NewOAList(L->heap());
  env->RawSetString("x", N(2));
  L->SetFEnv(f, LValue(env));
  EXPECT_EQ(testenv::RunProc(*L, f), "2");
}

}  // namespace
}  // namespace oa
