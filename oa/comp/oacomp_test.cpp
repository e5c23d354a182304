// The compiler on small scripts: the code words each construct compiles
// to (the expectations were worked out by hand from the compile rules),
// the prototypes' records, the compile errors with their limits, and deep
// input.
#include "oa/comp/oacomp.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "oa/comp/oacomp_testenv.h"
#include "oa/comp/oacompctx.h"
#include "oa/oap/parser.h"
#include "testing/test_support.h"

namespace oa {
namespace {

std::string OpsOf(std::string_view text) {
  Chunk c(text);
  if (c.proto == nullptr) return "error: " + c.error;
  return Ops(*c.proto);
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// "p1, p2, ..., pn".
std::string Names(std::string_view prefix, int n, int from = 1) {
  std::string out;
  for (int i = from; i < from + n; ++i) {
    if (!out.empty()) out += ", ";
    out += std::string(prefix) + std::to_string(i);
  }
  return out;
}

struct OpsCase {
  std::string in;
  std::string ops;
};

void ExpectOps(const std::vector<OpsCase>& cases) {
  for (const OpsCase& c : cases) EXPECT_EQ(OpsOf(c.in), c.ops) << c.in;
}

TEST(Compiler, Expressions) {
  ExpectOps({
      {"dcl x; f(x, g())", "LOADNIL 0 0 0; GETGLOBAL 1 0; MOVE 2 0 0; GETGLOBAL 3 1; CALL 3 1 0; CALL 1 0 1; RETURN 0 1 0"},
      {"dcl x; f(x, (g()))",
       "LOADNIL 0 0 0; GETGLOBAL 1 0; MOVE 2 0 0; GETGLOBAL 3 1; CALL 3 1 2; CALL 1 3 1; RETURN 0 1 0"},
      {"t = {f()}", "NEWTABLE 0 0 1; GETGLOBAL 1 1; CALL 1 1 0; SETLIST 0 0 1; SETGLOBAL 0 0; RETURN 0 1 0"},
      {"t = {1, 2, x = 3}",
       "NEWTABLE 0 2 1; LOADK 1 1; LOADK 2 2; SETTABLEKS 0 259 260; SETLIST 0 2 1; SETGLOBAL 0 0; RETURN 0 1 0"},
      // A method call on a local receiver reads it in place; the arguments
      // start two registers above the call.
      {"dcl o; o:m(1)", "LOADNIL 0 0 0; SELF 1 0 256; LOADK 3 1; CALL 1 3 1; RETURN 0 1 0"},
      {"o.p:m(...)", "GETGLOBAL 0 0; GETTABLEKS 0 0 257; SELF 0 0 258; VARARG 2 0 0; CALL 0 0 1; RETURN 0 1 0"},
      // The result of g goes into a and nowhere else; so does a list.
      {"dcl a, b; a, b = g(), 2", "LOADNIL 0 1 0; GETGLOBAL 2 0; CALL 2 1 2; LOADK 1 1; MOVE 0 2 0; RETURN 0 1 0"},
      {"dcl a, b; a, b = {}, 2", "LOADNIL 0 1 0; NEWTABLE 2 0 0; LOADK 1 0; MOVE 0 2 0; RETURN 0 1 0"},
      // A number literal whose text does not read as a number.
      {"return 1ex", "LOADK 0 0; RETURN 0 2 0; RETURN 0 1 0"},
      {"return ...", "VARARG 0 0 0; RETURN 0 0 0; RETURN 0 1 0"},
      {"dcl a, b = ...", "VARARG 0 3 0; RETURN 0 1 0"},
      {"return t.k, t[1], t[k]",
       "GETGLOBAL 0 0; GETTABLEKS 0 0 257; GETGLOBAL 1 0; GETTABLE 1 1 258; GETGLOBAL 2 0; GETGLOBAL 3 1; GETTABLE 2 2 3; "
       "RETURN 0 4 0; RETURN 0 1 0"},
  });
  Chunk nan("return 1ex");
  ASSERT_NE(nan.proto, nullptr) << nan.error;
  EXPECT_TRUE(std::isnan(nan.proto->Constants[0].num()));
}

TEST(Compiler, ListConstructorFlushes) {
  struct Case {
    std::string fields;
    int newtableB;
    std::vector<std::pair<int, int>> setlists;  // B and C of each SETLIST
  } cases[] = {
      {Repeat("1, ", 50) + "1", 29, {{50, 1}, {1, 2}}},
      {Repeat("1, ", 50) + "f()", 29, {{50, 1}, {0, 2}}},
      {Repeat("1, ", 50) + "x = y", 29, {{50, 1}}},
  };
  for (const Case& c : cases) {
    Chunk chunk("t = {" + c.fields + "}");
    ASSERT_NE(chunk.proto, nullptr) << chunk.error;
    std::vector<std::pair<int, int>> setlists;
    for (Instruction w : chunk.proto->Code) {
      if (GetOpCode(w) == OpCode::SETLIST) setlists.emplace_back(GetArgB(w), GetArgC(w));
    }
    EXPECT_EQ(GetArgB(chunk.proto->Code[0]), c.newtableB) << c.fields;
    EXPECT_EQ(setlists, c.setlists) << c.fields;
  }
  // The 512th block's number no longer fits C: it follows in a word of its
  // own.
  Chunk big("t = {" + Repeat("1, ", 25550) + "1}");
  ASSERT_NE(big.proto, nullptr) << big.error;
  const auto& code = big.proto->Code;
  ASSERT_GE(code.size(), 4u);
  std::size_t last = code.size() - 4;  // SETLIST, block word, SETGLOBAL, RETURN
  EXPECT_EQ(GetOpCode(code[last]), OpCode::SETLIST);
  EXPECT_EQ(GetArgB(code[last]), 1);
  EXPECT_EQ(GetArgC(code[last]), 0);
  EXPECT_EQ(code[last + 1], 512u);
  EXPECT_EQ(GetOpCode(code[last - 2]), OpCode::SETLIST);
  EXPECT_EQ(GetArgC(code[last - 2]), 511);
}

TEST(Compiler, CodeIsSound) {
  // The instruction loop runs compiled code without checks of its own: the
  // scripts of the tree and the constructs with extra code words (a list
  // block number, MOVEN's moves, captures) all compile to sound code.
  std::vector<std::string> texts = {
      "t = {" + Repeat("1, ", 25550) + "1}",
      "dcl " + Names("v", 40) + " = " + Names("", 40) + "\nreturn " + Names("v", 40),
      "dcl a, b = 1, 2\nproc f(x, ...) dcl g = proc() return a + b + x end return g end",
      "dcl proc p(" + Names("p", 60) + ") return p60 end return p(1)",
      "for i = 1, 3 do for k, v in pairs({}) do end end",
  };
  std::vector<std::string> names(texts.size(), "construct");
  for (const char* dir : {"tests/oa_conformance", "bench/oa_engine/scripts", "oa/comp/testdata", "tests/kiv_oa/testdata"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ztest::SourceDir() + "/" + dir)) {
      if (entry.path().extension() != ".oa") continue;
      std::ifstream in(entry.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.starts_with("#")) text.erase(0, text.find('\n'));
      texts.push_back(std::move(text));
      names.push_back(entry.path().string());
    }
  }
  ASSERT_GT(texts.size(), 25u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Chunk c(texts[i]);
    if (c.proto == nullptr) continue;  // the corpus's compile and syntax errors
    EXPECT_TRUE(AllSound(*c.proto)) << names[i];
  }
}

TEST(Compiler, ManyConstants) {
  // Constants past index 255 are loaded into a register instead of being
  // operands; a string key among them still reads with GETTABLEKS.
  std::string text = "dcl t = {";
  for (int i = 0; i < 256; ++i) text += std::to_string(i) + ", ";
  text += "}\nreturn t.name, t.name + 1";
  Chunk c(text);
  ASSERT_NE(c.proto, nullptr) << c.error;
  std::string ops = Ops(*c.proto);
  EXPECT_EQ(ops.substr(ops.find("SETLIST 0 6 6;") + 15),
            "LOADK 1 256; GETTABLEKS 1 0 1; LOADK 2 256; GETTABLEKS 2 0 2; ADD 2 2 257; RETURN 1 3 0; RETURN 0 1 0");
}

TEST(Compiler, Operators) {
  ExpectOps({
      {"return 2 * 3 + 4", "ADD 0 256 257; RETURN 0 2 0; RETURN 0 1 0"},
      {"return -(2 * 3)", "LOADK 0 0; RETURN 0 2 0; RETURN 0 1 0"},
      {"return -2 * 3", "MUL 0 256 257; RETURN 0 2 0; RETURN 0 1 0"},
      {"return -2 ^ 2", "LOADK 0 0; RETURN 0 2 0; RETURN 0 1 0"},
      {"return 1 / 0", "LOADK 0 0; RETURN 0 2 0; RETURN 0 1 0"},
      {"dcl v; return 1 / v", "LOADNIL 0 0 0; DIV 1 256 0; RETURN 1 2 0; RETURN 0 1 0"},
      // Below another operator a subexpression folds once more.
      {"dcl v; return (2 * 3 + 4) * v", "LOADNIL 0 0 0; MUL 1 256 0; RETURN 1 2 0; RETURN 0 1 0"},
      {"dcl v; return -v, #v, not v", "LOADNIL 0 0 0; UNM 1 0 0; LEN 2 0 0; NOT 3 0 0; RETURN 1 4 0; RETURN 0 1 0"},
      {"return a .. b .. c .. d",
       "GETGLOBAL 0 0; GETGLOBAL 1 1; GETGLOBAL 2 2; GETGLOBAL 3 3; CONCAT 0 0 3; RETURN 0 2 0; RETURN 0 1 0"},
      {"return x .. (p and q .. r)",
       "GETGLOBAL 0 0; GETGLOBAL 1 1; TEST 1 0 0; JMP 0 3; GETGLOBAL 1 2; GETGLOBAL 2 3; CONCAT 1 1 2; CONCAT 0 0 1; "
       "RETURN 0 2 0; RETURN 0 1 0"},
      {"return not nil, not false, not true, not 0",
       "LOADBOOL 0 1 0; LOADBOOL 1 1 0; LOADBOOL 2 0 0; LOADK 3 0; NOT 3 3 0; RETURN 0 5 0; RETURN 0 1 0"},
      {"dcl a, b; return a > b",
       "LOADNIL 0 1 0; LT 1 1 0; JMP 0 1; LOADBOOL 2 0 1; LOADBOOL 2 1 0; RETURN 2 2 0; RETURN 0 1 0"},
      {"dcl a, b; return a >= b",
       "LOADNIL 0 1 0; LE 1 1 0; JMP 0 1; LOADBOOL 2 0 1; LOADBOOL 2 1 0; RETURN 2 2 0; RETURN 0 1 0"},
      {"dcl a, b; return a != b",
       "LOADNIL 0 1 0; EQ 0 0 1; JMP 0 1; LOADBOOL 2 0 1; LOADBOOL 2 1 0; RETURN 2 2 0; RETURN 0 1 0"},
      {"dcl a; return a <= 1, 2 == a",
       "LOADNIL 0 0 0; LE 1 0 256; JMP 0 1; LOADBOOL 1 0 1; LOADBOOL 1 1 0; EQ 1 257 0; JMP 0 1; LOADBOOL 2 0 1; "
       "LOADBOOL 2 1 0; RETURN 1 3 0; RETURN 0 1 0"},
      // A TEST of x, a jump to the end, a jump to the true tail, both tails.
      {"dcl x; return x or true",
       "LOADNIL 0 0 0; MOVE 1 0 0; TEST 1 0 1; JMP 0 3; JMP 0 1; LOADBOOL 1 0 1; LOADBOOL 1 1 0; RETURN 1 2 0; "
       "RETURN 0 1 0"},
      // x is jumped over.
      {"return 1 or x", "LOADK 0 0; JMP 0 1; GETGLOBAL 0 1; RETURN 0 2 0; RETURN 0 1 0"},
      {"return nil and x", "LOADNIL 0 0 0; JMP 0 1; GETGLOBAL 0 0; RETURN 0 2 0; RETURN 0 1 0"},
      // Into a local: x is tested where it was computed and copied only when
      // it decides; y goes straight into the local.
      {"dcl z; z = x and y", "LOADNIL 0 0 0; GETGLOBAL 1 0; TESTSET 0 1 0; JMP 0 1; GETGLOBAL 0 1; RETURN 0 1 0"},
      {"return a < b or c",
       "GETGLOBAL 0 0; GETGLOBAL 1 1; LT 1 0 1; JMP 0 3; GETGLOBAL 0 2; JMP 0 2; LOADBOOL 0 0 1; LOADBOOL 0 1 0; "
       "RETURN 0 2 0; RETURN 0 1 0"},
      {"return a and false",
       "GETGLOBAL 0 0; TEST 0 0 0; JMP 0 3; NOP 0 3; LOADBOOL 0 0 1; LOADBOOL 0 1 0; RETURN 0 2 0; RETURN 0 1 0"},
  });
  // The folded values (each below an addition, where unary minus operands
  // fold too), the modulo of the language among them.
  struct Fold {
    std::string expr;
    double value;
  } folds[] = {{"-(2 * 3)", -6}, {"-2 ^ 2", -4}, {"1 / 0", INFINITY}, {"-5 % -3", -5}, {"-6 % 3", 3},
               {"5 % -3", -1},   {"0 % -3", -3}, {"5.5 % 2", 1.5},    {"7 - 10", -3},  {"2 ^ 0.5", std::sqrt(2.0)}};
  for (const Fold& f : folds) {
    Chunk c("return x + (" + f.expr + ")");
    ASSERT_NE(c.proto, nullptr) << c.error;
    ASSERT_EQ(c.proto->Constants.size(), 2u) << f.expr;
    EXPECT_EQ(c.proto->Constants[1].num(), f.value) << f.expr;
  }
  Chunk negZero("return -0, 0");
  ASSERT_NE(negZero.proto, nullptr);
  ASSERT_EQ(negZero.proto->Constants.size(), 2u);
  EXPECT_TRUE(std::signbit(negZero.proto->Constants[0].num()));
}

TEST(Compiler, Assignments) {
  ExpectOps({
      // The first value goes to a temporary, the second straight into b.
      {"dcl a, b; a, b = b, a", "LOADNIL 0 1 0; MOVEN 2 1 2; MOVE 1 0 0; MOVE 0 2 0; RETURN 0 1 0"},
      {"dcl x, y; x, y = f()", "LOADNIL 0 1 0; GETGLOBAL 2 0; CALL 2 1 3; MOVEN 1 3 1; MOVE 0 2 0; RETURN 0 1 0"},
      {"dcl x, y; x, y = (f())", "LOADNIL 0 1 0; GETGLOBAL 2 0; CALL 2 1 2; LOADNIL 1 1 0; MOVE 0 2 0; RETURN 0 1 0"},
      {"x, y, z = 1",
       "LOADK 0 3; LOADNIL 1 1 0; LOADNIL 2 2 0; SETGLOBAL 2 2; SETGLOBAL 1 1; SETGLOBAL 0 0; RETURN 0 1 0"},
      // f runs before x is stored, so it sees x's old value.
      {"dcl x; x = 1, f()", "LOADNIL 0 0 0; LOADK 1 0; GETGLOBAL 2 1; CALL 2 1 1; MOVE 0 1 0; RETURN 0 1 0"},
      // z is stored into t.x straight from its register.
      {"dcl t, z; y, t.x = 1, z", "LOADNIL 0 1 0; LOADK 2 2; SETTABLEKS 0 257 1; SETGLOBAL 2 0; RETURN 0 1 0"},
      // A string literal as the object is loaded into a register.
      {"(\"s\").x = 1", "LOADK 0 0; SETTABLEKS 0 257 258; RETURN 0 1 0"},
      // Objects, keys and values are taken before any store: a local that
      // a later target stores is copied first.
      {"dcl t, i; t[i], i = 1, 2", "LOADNIL 0 1 0; MOVE 2 1 0; LOADK 1 1; SETTABLE 0 2 256; RETURN 0 1 0"},
      {"dcl t, u; t.x, t = 1, u", "LOADNIL 0 1 0; MOVEN 2 0 1; MOVE 0 1 0; SETTABLEKS 2 256 257; RETURN 0 1 0"},
      {"dcl t, z; t.x, z = z, 1", "LOADNIL 0 1 0; MOVE 2 1 0; LOADK 1 1; SETTABLEKS 0 256 2; RETURN 0 1 0"},
      {"dcl t, i; i, t[i] = 1, 2", "LOADNIL 0 1 0; LOADK 2 0; SETTABLE 0 1 257; MOVE 1 2 0; RETURN 0 1 0"},
      {"dcl u; f = proc() u = 1 end",
       "LOADNIL 0 0 0; CLOSURE 1 0; MOVE 0 0 0; SETGLOBAL 1 0; RETURN 0 1 0"},
      {"proc a.b.c() end", "GETGLOBAL 0 0; GETTABLEKS 0 0 257; CLOSURE 1 0; SETTABLEKS 0 258 1; RETURN 0 1 0"},
      {"proc a:m() end", "GETGLOBAL 0 0; CLOSURE 1 0; SETTABLE 0 257 1; RETURN 0 1 0"},
  });
  Chunk up("dcl u; f = proc() u = 1 end");
  ASSERT_NE(up.proto, nullptr) << up.error;
  EXPECT_EQ(Ops(*up.proto->ProcPrototypes[0]), "LOADK 0 0; SETUPVAL 0 0 0; RETURN 0 1 0");
  Chunk method("proc a:m(x) return self end");
  ASSERT_NE(method.proto, nullptr) << method.error;
  const ProcProto& m = *method.proto->ProcPrototypes[0];
  EXPECT_EQ(m.NumParameters, 2);
  ASSERT_EQ(m.DbgLocals.size(), 2u);
  EXPECT_EQ(m.DbgLocals[0].Name, "self");
  EXPECT_EQ(Ops(m), "RETURN 0 2 0; RETURN 0 1 0");
}

TEST(Compiler, ReturnsAndLocalProcs) {
  ExpectOps({
      {"return f()", "GETGLOBAL 0 0; TAILCALL 0 1 0; RETURN 0 0 0; RETURN 0 1 0"},
      {"return (f())", "GETGLOBAL 0 0; CALL 0 1 2; RETURN 0 2 0; RETURN 0 1 0"},
      {"dcl x; return x", "LOADNIL 0 0 0; RETURN 0 2 0; RETURN 0 1 0"},
      {"return", "RETURN 0 1 0; RETURN 0 1 0"},
      {"return 1, ...", "LOADK 0 0; VARARG 1 0 0; RETURN 0 0 0; RETURN 0 1 0"},
      {"dcl proc f() return f end", "CLOSURE 0 0; MOVE 0 0 0; RETURN 0 1 0"},
      {"dcl f = proc() return f end", "CLOSURE 0 0; MOVE 0 0 0; RETURN 0 1 0"},
      {"dcl f, g = proc() return f end, 1", "CLOSURE 0 0; LOADK 1 0; RETURN 0 1 0"},
      {"dcl x = x", "GETGLOBAL 0 0; RETURN 0 1 0"},
  });
  // Inside, f is the new local (an upvalue) or, declared afterwards, a
  // global.
  for (const char* text : {"dcl proc f() return f end", "dcl f = proc() return f end"}) {
    Chunk c(text);
    ASSERT_NE(c.proto, nullptr) << c.error;
    EXPECT_EQ(Ops(*c.proto->ProcPrototypes[0]), "GETUPVAL 0 0 0; RETURN 0 2 0; RETURN 0 1 0") << text;
  }
  Chunk late("dcl f, g = proc() return f end, 1");
  ASSERT_NE(late.proto, nullptr) << late.error;
  EXPECT_EQ(Ops(*late.proto->ProcPrototypes[0]), "GETGLOBAL 0 0; RETURN 0 2 0; RETURN 0 1 0");
}

TEST(Compiler, ControlFlow) {
  ExpectOps({
      {"while false do f() end", "JMP 0 3; GETGLOBAL 0 0; CALL 0 1 1; NOP 0 3; RETURN 0 1 0"},
      {"while true do f() end", "GETGLOBAL 0 0; CALL 0 1 1; JMP 0 -3; RETURN 0 1 0"},
      {"repeat dcl x = g() until x", "GETGLOBAL 0 0; CALL 0 1 2; TEST 0 0 0; JMP 0 -4; RETURN 0 1 0"},
      // The break leaves a block whose local was captured: CLOSE first.
      {"while c do if d then dcl x; h = proc() return x end; break end end",
       "GETGLOBAL 0 0; TEST 0 0 0; JMP 0 11; GETGLOBAL 0 1; TEST 0 0 0; JMP 0 -6; LOADNIL 0 0 0; CLOSURE 1 0; "
       "MOVE 0 0 0; SETGLOBAL 1 2; CLOSE 0 0 0; JMP 0 2; CLOSE 0 0 0; JMP 0 -14; RETURN 0 1 0"},
      // A captured body local is closed before each new round.
      {"repeat dcl w; h = proc() return w end until w",
       "LOADNIL 0 0 0; CLOSURE 1 0; MOVE 0 0 0; SETGLOBAL 1 0; TEST 0 0 0; JMP 0 2; CLOSE 0 0 0; JMP 0 2; "
       "CLOSE 0 0 0; JMP 0 -10; RETURN 0 1 0"},
      {"for i = 1, 3 do end", "LOADK 0 0; LOADK 1 1; LOADK 2 0; FORPREP 0 0; FORLOOP 0 -1; RETURN 0 1 0"},
      {"for i = 3, 1, -1 do f(i) end",
       "LOADK 0 0; LOADK 1 1; LOADK 2 2; FORPREP 0 3; GETGLOBAL 4 3; MOVE 5 3 0; CALL 4 2 1; FORLOOP 0 -4; "
       "RETURN 0 1 0"},
      {"for k, v in next, t do end",
       "GETGLOBAL 0 0; GETGLOBAL 1 1; LOADNIL 2 2 0; NOP 0 3; TFORLOOP 0 0 2; JMP 0 -2; RETURN 0 1 0"},
      {"for k in f() do break end", "GETGLOBAL 0 0; CALL 0 1 4; JMP 0 1; JMP 0 2; TFORLOOP 0 0 1; JMP 0 0; RETURN 0 1 0"},
      // The elseif is an if inside the else block; both ends land after h().
      {"if x then f() elseif y then g() else h() end",
       "GETGLOBAL 0 0; TEST 0 0 0; JMP 0 3; GETGLOBAL 0 1; CALL 0 1 1; JMP 0 8; GETGLOBAL 0 2; TEST 0 0 0; JMP 0 3; "
       "GETGLOBAL 0 3; CALL 0 1 1; JMP 0 2; GETGLOBAL 0 4; CALL 0 1 1; RETURN 0 1 0"},
      {"if not (a and b) then f() end",
       "GETGLOBAL 0 0; TEST 0 0 0; JMP 0 3; GETGLOBAL 0 1; TEST 0 0 1; JMP 0 2; GETGLOBAL 0 2; CALL 0 1 1; "
       "RETURN 0 1 0"},
      {"if a or b < 1 then f() end",
       "GETGLOBAL 0 0; TEST 0 0 1; JMP 0 3; GETGLOBAL 0 1; LT 0 0 258; JMP 0 2; GETGLOBAL 0 3; CALL 0 1 1; "
       "RETURN 0 1 0"},
      {"if nil then f() end", "JMP 0 2; GETGLOBAL 0 0; CALL 0 1 1; RETURN 0 1 0"},
      {"if 1 == 1 then end", "EQ 0 256 256; NOP 0 2; RETURN 0 1 0"},
  });
}

TEST(Compiler, Patching) {
  ExpectOps({
      // A jump to the very next instruction disappears into a NOP.
      {"if x then end", "GETGLOBAL 0 0; TEST 0 0 0; NOP 0 2; RETURN 0 1 0"},
      // The jump that ends the inner then-branch goes straight past the
      // outer else-branch.
      {"if a then if b then f() else g() end else h() end",
       "GETGLOBAL 0 0; TEST 0 0 0; JMP 0 9; GETGLOBAL 0 1; TEST 0 0 0; JMP 0 3; GETGLOBAL 0 2; CALL 0 1 1; JMP 0 5; "
       "GETGLOBAL 0 3; CALL 0 1 1; JMP 0 2; GETGLOBAL 0 4; CALL 0 1 1; RETURN 0 1 0"},
      {"dcl a, b; a = b; a = b; a = b; g = 1", "LOADNIL 0 1 0; MOVEN 0 1 2; MOVE 0 1 0; MOVE 0 1 0; LOADK 2 1; "
                                               "SETGLOBAL 2 0; RETURN 0 1 0"},
      {"dcl a, b; a = b; a = b; g = 1", "LOADNIL 0 1 0; MOVEN 0 1 1; MOVE 0 1 0; LOADK 2 1; SETGLOBAL 2 0; RETURN 0 1 0"},
      {"dcl a, b; a = b; g = 1", "LOADNIL 0 1 0; MOVE 0 1 0; LOADK 2 1; SETGLOBAL 2 0; RETURN 0 1 0"},
      // Moves before a CLOSURE and the capture words after it stay apart.
      {"dcl a, b; a = b; a = b; g = proc() return a, b end",
       "LOADNIL 0 1 0; MOVE 0 1 0; MOVE 0 1 0; CLOSURE 2 0; MOVE 0 0 0; MOVE 0 1 0; SETGLOBAL 2 0; RETURN 0 1 0"},
      {"", "RETURN 0 1 0"},
  });
  // A run of 600 moves: one MOVEN for the first 512, the rest one by one.
  Chunk run("dcl a, b\n" + Repeat("a = b\n", 600) + "g = 1");
  ASSERT_NE(run.proto, nullptr) << run.error;
  EXPECT_EQ(GetOpCode(run.proto->Code[1]), OpCode::MOVEN);
  EXPECT_EQ(GetArgC(run.proto->Code[1]), 511);
  for (int i = 2; i <= 600; ++i) ASSERT_EQ(GetOpCode(run.proto->Code[i]), OpCode::MOVE) << i;
  EXPECT_EQ(GetOpCode(run.proto->Code[601]), OpCode::LOADK);
}

TEST(Compiler, RegisterCounts) {
  struct Case {
    std::string in;
    int nested;  // -1: the chunk, else the nested prototype's index
    int used;
  } cases[] = {
      {"f = proc() dcl x = 1 end", 0, 2},
      {"f = proc(a, b, c) end", 0, 4},
      {"dcl " + Names("a", 199) + "\ng = 1", -1, 200},
      {"f = proc(...) end", 0, 2},
      {"f = proc(a, ...) end", 0, 2},
      // The loops' variables count although only the loop instruction
      // writes them.
      {"for i = 1, 3 do end", -1, 4},
      {"for a, b, c in f do end", -1, 6},
      {"dcl a, b, c; dcl f = proc() end", -1, 4},
  };
  for (const Case& c : cases) {
    Chunk chunk(c.in);
    ASSERT_NE(chunk.proto, nullptr) << chunk.error;
    const ProcProto& p = c.nested < 0 ? *chunk.proto : *chunk.proto->ProcPrototypes[c.nested];
    EXPECT_EQ(p.NumUsedRegisters, c.used) << c.in;
  }
}

// patchCode on hand-written code: what a CALL counts.
TEST(Compiler, CallRegisterCount) {
  struct Case {
    int a, c, used;
  } cases[] = {{5, 0, 4}, {5, 4, 8}, {5, 1, 5}};
  for (const Case& c : cases) {
    Heap heap;
    compiler::CompileState state(heap);
    compiler::funcContext ctx(state, "t", nullptr);
    ctx.Code.AddABC(OpCode::CALL, c.a, 1, c.c, 1);
    ctx.Code.AddABC(OpCode::RETURN, 0, 1, 0, 1);
    compiler::patchCode(ctx);
    EXPECT_EQ(ctx.Proto->NumUsedRegisters, c.used) << c.a << " " << c.c;
  }
}

TEST(Compiler, ContextAndScopes) {
  ExpectOps({
      // The second x wins.
      {"dcl x = 1; dcl x = 2; return x", "LOADK 0 0; LOADK 1 1; RETURN 1 2 0; RETURN 0 1 0"},
      // The inner x shadows the outer one until its block ends.
      {"dcl x = 1; do dcl x = 2; g = x end; h = x",
       "LOADK 0 0; LOADK 1 1; MOVE 2 1 0; SETGLOBAL 2 2; MOVE 1 0 0; SETGLOBAL 1 3; RETURN 0 1 0"},
      // No captured local: the block closes nothing.
      {"do dcl a end", "LOADNIL 0 0 0; RETURN 0 1 0"},
      {"do dcl a; f = proc() return a end end", "LOADNIL 0 0 0; CLOSURE 1 0; MOVE 0 0 0; SETGLOBAL 1 0; CLOSE 0 0 0; "
                                                "RETURN 0 1 0"},
  });
  // Both locals use register 0; each record ends with its own block.
  Chunk blocks("do dcl a = 1 end do dcl b = 2 end");
  ASSERT_NE(blocks.proto, nullptr) << blocks.error;
  EXPECT_EQ(Ops(*blocks.proto), "LOADK 0 0; LOADK 0 1; RETURN 0 1 0");
  ASSERT_EQ(blocks.proto->DbgLocals.size(), 2u);
  EXPECT_EQ(blocks.proto->DbgLocals[0].Name, "a");
  EXPECT_EQ(blocks.proto->DbgLocals[0].StartPc, 1);
  EXPECT_EQ(blocks.proto->DbgLocals[0].EndPc, 0);
  EXPECT_EQ(blocks.proto->DbgLocals[1].StartPc, 2);
  EXPECT_EQ(blocks.proto->DbgLocals[1].EndPc, 1);
  // Constants: by kind and value; 0 and -0 apart; a global's name and the
  // same string share one entry.
  Chunk k("x = \"x\"; return 1, \"1\", 0, -0, 1, \"x\"");
  ASSERT_NE(k.proto, nullptr) << k.error;
  std::vector<std::string> texts;
  for (const LValue& v : k.proto->Constants) texts.push_back(v.String() + ":" + std::string(String(v.Type())));
  EXPECT_EQ(texts, (std::vector<std::string>{"x:str", "1:num", "1:str", "0:num", "0:num"}));
  EXPECT_EQ(k.proto->stringConstants, (GcVector<std::string>{{"x", "", "1", "", ""}, GcAllocator<std::string>(k.heap)}));
}

TEST(Compiler, PrototypeRecords) {
  Chunk c("dcl a = ...\n"
          "f(); t.g(); t[1](); o:m()\n"
          "h = proc(p, ...)\n"
          "  return arg\n"
          "end\n"
          "i = proc(...) return ... end\n");
  ASSERT_NE(c.proto, nullptr) << c.error;
  const ProcProto& main = *c.proto;
  EXPECT_EQ(main.SourceName, "t");
  EXPECT_EQ(main.LineDefined, 0);
  EXPECT_EQ(main.LastLineDefined, 0);
  EXPECT_EQ(main.NumParameters, 0);
  EXPECT_EQ(main.IsVarArg, 3);
  std::vector<std::string> calls;
  for (const DbgCall& call : main.DbgCalls) {
    calls.push_back(call.Name + "@" + std::to_string(call.Pc));
    EXPECT_EQ(GetOpCode(main.Code[call.Pc]), OpCode::CALL) << call.Name;
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"f@2", "g@5", "?@8", "m@11"}));
  ASSERT_EQ(main.ProcPrototypes.size(), 2u);
  const ProcProto& h = *main.ProcPrototypes[0];
  EXPECT_EQ(h.SourceName, "t");
  EXPECT_EQ(h.LineDefined, 3);
  EXPECT_EQ(h.LastLineDefined, 5);
  EXPECT_EQ(h.NumParameters, 1);
  EXPECT_EQ(h.IsVarArg, 7);
  ASSERT_EQ(h.DbgLocals.size(), 2u);
  EXPECT_EQ(h.DbgLocals[1].Name, "arg");
  EXPECT_EQ(Ops(h), "RETURN 1 2 0; RETURN 0 1 0");
  EXPECT_EQ(h.DbgSourcePositions, (GcVector<int>{{4, 5}, GcAllocator<int>(c.heap)}));
  EXPECT_EQ(main.ProcPrototypes[1]->IsVarArg, 3);
  Chunk plain("f = proc(a) end");
  ASSERT_NE(plain.proto, nullptr) << plain.error;
  EXPECT_EQ(plain.proto->IsVarArg, 7);
  EXPECT_EQ(plain.proto->ProcPrototypes[0]->IsVarArg, 0);
  EXPECT_TRUE(plain.proto->DbgLocals.empty());
}

TEST(Compiler, Errors) {
  const std::string p200 = Names("p", 200);
  struct Case {
    std::string in;
    std::string text;
  } cases[] = {
      {"x = 1\n\nbreak", "line (3) compile error for t - no loop to break"},
      {"while x do f = proc() break end end", "line (1) compile error for t - no loop to break"},
      {"\nf = proc(a)\n return ...\nend", "line (3) compile error for t - cannot use '...' outside a vararg proc"},
      {"f = proc(" + Names("p", 201) + ") end", "line (1) compile error for t - register overflow"},
      {"f = proc(" + p200 + ") end", "line (1) compile error for t - register overflow(too many local variables)"},
      {"f = proc(" + Names("p", 199) + ") end", ""},
      {"f = proc(" + p200 + ", ...) end", "line (1) compile error for t - number of local variables too large"},
      {"dcl " + Names("a", 201), "line (0) compile error for t - number of local variables too large"},
      {"dcl " + Names("a", 200), ""},
      {"\nf = proc()\n dcl " + Names("a", 150) + "\n do dcl " + Names("b", 51) + " end\nend",
       "line (2) compile error for t - number of local variables too large"},
      {"dcl " + Names("a", 200) + "\ng = 1", "line (0) compile error for t - register overflow(too many local variables)"},
      {"dcl " + Names("a", 199) + "\nf(1)", "line (0) compile error for t - register overflow(too many local variables)"},
      {Names("a", 600) + " = f()", "line (0) compile error for t - register overflow(too many local variables)"},
      {"f(" + Repeat("1, ", 300) + "1)", "line (0) compile error for t - register overflow(too many local variables)"},
  };
  for (const Case& c : cases) {
    Chunk chunk(c.in);
    EXPECT_EQ(chunk.error, c.text) << c.in.substr(0, 60);
  }
}

TEST(Compiler, ConstantLimit) {
  // Constants 0 .. 262143 fit; one more does not.
  auto list = [](int n) {
    std::string text = "t = {";
    for (int i = 1; i < n; ++i) text += std::to_string(i) + ",";
    return text + "}";
  };
  Chunk fits(list(262144));  // t and the numbers 1 .. 262143
  EXPECT_EQ(fits.error, "");
  Chunk over(list(262145));
  EXPECT_EQ(over.error, "line (0) compile error for t - number of constants exceeds limit");
}

TEST(Compiler, ProcLimit) {
  // CLOSURE numbers the nested procs 0 .. 262143; one more does not fit.
  auto procs = [](int n) { return "t = {" + Repeat("proc() end,", n) + "}"; };
  {
    Chunk fits(procs(262144));
    ASSERT_NE(fits.proto, nullptr) << fits.error;
    EXPECT_EQ(fits.proto->ProcPrototypes.size(), 262144u);
    // The finished prototypes keep no spare room.
    const ProcProto& p = *fits.proto->ProcPrototypes[0];
    EXPECT_EQ(p.Code.capacity(), 1u);
    EXPECT_EQ(p.DbgCalls.capacity(), 0u);
  }
  Chunk over(procs(262145));
  EXPECT_EQ(over.error, "line (0) compile error for t - number of procs exceeds limit");
}

TEST(Compiler, JumpLimits) {
  // A body of n moves: the jump over it spans n instructions forward; the
  // jumps back from the end of a repeat (n + 3) and a for loop (n + 1).
  struct Case {
    std::string head, tail;
    int fits;
  } cases[] = {
      {"if x then\n", "end", 131071},
      {"repeat\n", "until x", 131068},
      {"for i = 1, 2 do\n", "end", 131070},
  };
  for (const Case& c : cases) {
    for (int extra : {0, 1}) {
      Chunk chunk("dcl a, b\n" + c.head + Repeat("a = b\n", c.fits + extra) + c.tail);
      EXPECT_EQ(chunk.error, extra == 0 ? "" : "line (0) compile error for t - too long to jump.") << c.head;
    }
  }
}

TEST(Compiler, UpvalueLimit) {
  // 150 locals of the chunk and 106 of the proc around: 256 names.
  for (int n : {255, 256}) {
    std::string text = "dcl " + Names("a", 150) + "\n" + "f = proc()\n  dcl " + Names("b", 106) + "\n" +
                       "  return proc()\n";
    for (int i = 1; i <= 150; ++i) text += "x = a" + std::to_string(i) + "\n";
    for (int i = 1; i <= n - 150; ++i) text += "x = b" + std::to_string(i) + "\n";
    text += "end end";
    Chunk c(text);
    if (n == 255) {
      ASSERT_NE(c.proto, nullptr) << c.error;
      EXPECT_EQ(c.proto->ProcPrototypes[0]->ProcPrototypes[0]->NumUpvalues, 255);
      EXPECT_EQ(c.proto->ProcPrototypes[0]->NumUpvalues, 150);
    } else {
      EXPECT_EQ(c.error, "line (4) compile error for t - number of upvalues exceeds limit");
    }
  }
}

// Runs fn on a thread with a stack of `bytes`.
template <typename F>
void OnStack(std::size_t bytes, F fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  (*static_cast<F*>(p))();
                  return nullptr;
                },
                &fn),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

#if defined(__SANITIZE_ADDRESS__)
#define OACOMP_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OACOMP_TEST_ASAN 1
#endif
#endif
#ifdef OACOMP_TEST_ASAN
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
// Stacks for the deepest input the parser accepts and for input at the
// compiler's own limit (the sanitizer's frames are larger).
constexpr std::size_t kParsedStack = (kAsan ? 8u : 1u) << 20;
constexpr std::size_t kLimitStack = (kAsan ? 16u : 4u) << 20;

// Every construct nested as deep as the parser allows compiles within a
// few megabytes of stack, or meets a register limit first.
TEST(Compiler, DeepestParsedInput) {
  // open + n * mid + inner + close (n times when repeated, else once).
  const std::string kRegs = "line (0) compile error for t - register overflow(too many local variables)";
  const std::string kLocals = "line (0) compile error for t - number of local variables too large";
  struct Case {
    std::string name, open, mid, inner, close;
    bool repeated;
    std::string error;  // what the registers allow
  } cases[] = {
      {"parentheses", "x = ", "(", "1", ")", true, ""},
      {"concatenation", "x = a", " .. a", "", "", false, kRegs},
      {"sum", "x = 1", " + a", "", "", false, ""},
      {"literal sum", "x = 1", " + 1", "", "", false, ""},
      {"unary minus", "x = ", "- ", "1", "", false, ""},
      {"not", "x = ", "not ", "a", "", false, ""},
      {"not in a condition", "if ", "not ", "a", " then end", false, ""},
      {"powers", "x = 2", " ^ 2", "", "", false, ""},
      {"and", "x = a", " and a", "", "", false, ""},
      {"or in a condition", "if a", " or a < b", "", " then end", false, ""},
      {"blocks", "", "do ", "", "end ", true, ""},
      {"lists", "x = ", "{", "", "}", true, kRegs},
      {"procs", "x = ", "proc() return ", "1", " end", true, ""},
      {"calls", "f", "(f", "", ")", true, kRegs},
      {"call chain", "f", "()", "", "", false, ""},
      {"fields", "x = a", ".b", "", "", false, ""},
      {"indexes", "x = a", "[a", "", "]", true, kRegs},
      {"elseif", "if a then", " elseif a then", "", " end", false, ""},
      {"ifs", "", "if a then ", "", "end ", true, ""},
      {"whiles", "", "while a do ", "", "end ", true, ""},
      {"fors", "", "for i = 1, 2 do ", "", "end ", true, kLocals},
  };
  for (const Case& c : cases) {
    auto build = [&c](int n) { return c.open + Repeat(c.mid, n) + c.inner + Repeat(c.close, c.repeated ? n : 1); };
    int lo = 1, hi = 2 * oap::kMaxNesting;
    while (lo < hi) {  // the largest n that parses
      int mid = (lo + hi + 1) / 2;
      if (oap::ParseText(build(mid), "t")) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    ASSERT_GT(lo, oap::kMaxNesting / 4) << c.name;
    std::string text = build(lo);
    std::string error = "not run";
    OnStack(kParsedStack, [&] {
      Chunk chunk(text);
      error = chunk.error;
    });
    EXPECT_EQ(error, c.error) << c.name << " at " << lo;
  }
}

// A tree deeper than the compiler follows is refused, not followed into a
// stack overflow.
TEST(Compiler, TooDeepTree) {
  struct Case {
    std::string name;
    oaa::ExprPtr (*wrap)(oaa::ExprPtr);
  } cases[] = {
      {"not", [](oaa::ExprPtr e) -> oaa::ExprPtr {
         auto n = oaa::New<oaa::UnaryNotOpExpr>();
         n->Expr = std::move(e);
         return n;
       }},
      {"minus", [](oaa::ExprPtr e) -> oaa::ExprPtr {
         auto n = oaa::New<oaa::UnaryMinusOpExpr>();
         n->Expr = std::move(e);
         return n;
       }},
      {"and", [](oaa::ExprPtr e) -> oaa::ExprPtr {
         auto n = oaa::New<oaa::LogicalOpExpr>();
         n->Operator = "and";
         n->Lhs = std::move(e);
         n->Rhs = oaa::New<oaa::IdentExpr>("a");
         return n;
       }},
  };
  for (const Case& c : cases) {
    oaa::ExprPtr e = oaa::New<oaa::NumberExpr>("1");
    for (int i = 0; i < 4 * kMaxCompileDepth; ++i) e = c.wrap(std::move(e));
    oaa::StmtList stmts;
    auto r = oaa::New<oaa::ReturnStmt>();
    r->SetLine(7);
    r->Exprs.push_back(std::move(e));
    stmts.push_back(std::move(r));
    std::string error;
    OnStack(kLimitStack, [&] {
      Heap heap;
      CompileResult result = Compile(heap, stmts, "t");
      error = result ? "" : result.error().Text();
      stmts.clear();
    });
    EXPECT_EQ(error, "line (0) compile error for t - nesting too deep") << c.name;
  }
}

TEST(CompilerDeathTest, TreesTheParserNeverMakes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto compile = [](oaa::StmtList stmts) {
    Heap heap;
    (void)Compile(heap, stmts, "t");
  };
  auto callTarget = [] {
    oaa::StmtList stmts;
    auto a = oaa::New<oaa::AssignStmt>();
    auto call = oaa::New<oaa::FuncCallExpr>();
    call->Func = oaa::New<oaa::IdentExpr>("f");
    a->Lhs.push_back(std::move(call));
    a->Rhs.push_back(oaa::New<oaa::NilExpr>());
    stmts.push_back(std::move(a));
    return stmts;
  };
  EXPECT_EXIT(compile(callTarget()), testing::ExitedWithCode(2), "leftSideExpressionInvalid st=FuncCallExpr");
  auto badOperator = [] {
    oaa::StmtList stmts;
    auto r = oaa::New<oaa::ReturnStmt>();
    auto op = oaa::New<oaa::ArithmeticOpExpr>();
    op->Operator = "&";
    op->Lhs = oaa::New<oaa::IdentExpr>("a");
    op->Rhs = oaa::New<oaa::IdentExpr>("b");
    r->Exprs.push_back(std::move(op));
    stmts.push_back(std::move(r));
    return stmts;
  };
  EXPECT_EXIT(compile(badOperator()), testing::ExitedWithCode(2), "binaryOpInvalid op=&");
  // An expression record from outside the tree.
  struct Foreign : oaa::Expr {
    Foreign() : Expr(oaa::NodeKind::External) {}
    std::string_view RecordName() const override { return "Foreign"; }
    void VisitFields(oaa::FieldVisitor&) const override {}
  };
  auto foreignExpr = [] {
    oaa::StmtList stmts;
    auto r = oaa::New<oaa::ReturnStmt>();
    r->Exprs.push_back(oaa::ExprPtr(new Foreign));
    stmts.push_back(std::move(r));
    return stmts;
  };
  EXPECT_EXIT(compile(foreignExpr()), testing::ExitedWithCode(2), "exprNotImplemented expr=Foreign");
}

}  // namespace
}  // namespace oa
