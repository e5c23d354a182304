#include "oa/vm/oaarith.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "oa/vm/oavm_testenv.h"

namespace oa {
namespace {

using testenv::Arg;
using testenv::N;
using testenv::RunAsm;
using testenv::S;

TEST(Modulo, TheLanguagesRule) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double a, b, want;
  };
  const Row rows[] = {
      {5, 3, 2},   {-5, 3, 1},  {5, -3, -1}, {-5, -3, -5},  {-2, -3, -5},   {-6, 3, 3},  {-3, 3, 3},
      {6, -3, -3}, {0, -3, -3}, {0, 3, 0},   {5.5, 2, 1.5}, {-5.5, 2, 0.5}, {5, inf, 5}, {-5, inf, inf},
  };
  for (const Row& r : rows) EXPECT_EQ(oaModulo(r.a, r.b), r.want) << r.a << " % " << r.b;
  EXPECT_TRUE(std::isnan(oaModulo(5, 0)));
  EXPECT_TRUE(std::isnan(oaModulo(inf, 3)));
}

class Arith : public ::testing::Test {
 protected:
  Arith() : L(newLState()) {
    testenv::InstallTestProcs(*L);
    // A list whose metalist's arithmetic, concatenation and comparison
    // events are host procs, as the global `m`.
    LOAList* mt = LOAList::NewOAList(L->heap());
    const LValue echo = L->G->Globals->RawGetString("echo");
    mt->RawSetString("__add", echo);
    mt->RawSetString("__concat", Proc([](LState& L) {
                       L.reg.Push(S(L, std::string("<") + std::string(String(Arg(L, 1).Type())) + "," +
                                           std::string(String(Arg(L, 2).Type())) + ">"));
                       return 1;
                     }));
    mt->RawSetString("__eq", Proc([](LState& L) {
                       L.reg.Push(LTrue);
                       return 1;
                     }));
    mt->RawSetString("__lt", Proc([](LState& L) {
                       L.reg.Push(LFalse);
                       return 1;
                     }));
    L->G->Globals->RawSetString("m", LValue(MetaList(LValue(mt))));
    L->G->Globals->RawSetString("m2", LValue(MetaList(LValue(mt))));
    L->G->Globals->RawSetString("mt", LValue(mt));
  }
  LValue Proc(LGProc fn) { return LValue(LProc::NewHost(L->heap(), L->G->Globals, fn)); }
  LOAList* MetaList(LValue mt) {
    LOAList* t = LOAList::NewOAList(L->heap());
    t->SetMetalist(mt);
    return t;
  }
  // Runs `op A x y` (or `op A x`) on two operands prepared in registers 1
  // and 2 by the given loads, returning register 0.
  std::string Op(const std::string& op, const std::string& load1, const std::string& load2 = "LOADNIL 2 2") {
    return RunAsm(*L, load1 + "\n" + load2 + "\n" + op + "\nRETURN 0 2");
  }
  LStateHandle L;
};

TEST_F(Arith, NumbersStringsAndMetamethods) {
  struct Row {
    const char* op;
    const char* a;
    const char* b;
    const char* want;
  };
  const Row rows[] = {
      {"ADD 0 1 2", "LOADK 1 #1", "LOADK 2 #2", "3"},
      {"ADD 0 1 2", "LOADK 1 \"10\"", "LOADK 2 #1", "11"},
      {"ADD 0 1 2", "LOADK 1 \"0x10\"", "LOADK 2 #0", "16"},
      {"MUL 0 1 2", "LOADK 1 \"1e2\"", "LOADK 2 #2", "200"},
      {"ADD 0 1 2", "LOADK 1 \"abc\"", "LOADK 2 #1", "error: t.oa:1: cannot perform add operation between str and num"},
      {"SUB 0 1 2", "LOADK 1 \"10\"", "NEWTABLE 2 0 0",
       "error: t.oa:1: cannot perform sub operation between num and list"},
      {"POW 0 1 2", "LOADNIL 1 1", "LOADK 2 #2", "error: t.oa:1: cannot perform pow operation between nil and num"},
      // The metamethod is called with the operands in source order (echo
      // gives back the first).
      {"ADD 0 1 2", "LOADK 1 #5", "GETGLOBAL 2 \"m\"", "5"},
      {"ADD 0 1 2", "GETGLOBAL 1 \"m\"", "LOADK 2 #5", "list"},
      {"DIV 0 1 2", "LOADK 1 #1", "LOADK 2 #0", "+Inf"},
      {"DIV 0 1 2", "LOADK 1 #-1", "LOADK 2 #0", "-Inf"},
      {"DIV 0 1 2", "LOADK 1 #0", "LOADK 2 #0", "NaN"},
      {"POW 0 1 2", "LOADK 1 #2", "LOADK 2 #0.5", "1.4142135623730951"},
      {"POW 0 1 2", "LOADK 1 #-8", "LOADK 2 #0.3333333333333333", "NaN"},
      {"POW 0 1 2", "LOADK 1 #nan", "LOADK 2 #0", "1"},
      {"MOD 0 1 2", "LOADK 1 #-6", "LOADK 2 #3", "3"},
      {"SUB 0 1 2", "LOADK 1 #0", "LOADK 2 #0", "0"},
      {"UNM 0 1", "LOADK 1 \"2\"", "", "-2"},
      {"UNM 0 1", "NEWTABLE 1 0 0", "", "error: t.oa:1: __unm undefined"},
      {"UNM 0 1", "LOADK 1 \"x\"", "", "error: t.oa:1: __unm undefined"},
  };
  for (const Row& r : rows) EXPECT_EQ(Op(r.op, r.a, r.b), r.want) << r.op << " / " << r.a << " / " << r.b;
}

TEST_F(Arith, Concatenation) {
  struct Row {
    const char* loads;
    const char* want;
  };
  const Row rows[] = {
      {"LOADK 1 #1\nLOADK 2 #2", "\"12\""},
      {"LOADK 1 #1.5\nLOADK 2 \"\"", "\"1.5\""},
      {"LOADK 1 #5\nLOADK 2 \"\"", "\"5\""},
      {"LOADNIL 1 1\nLOADK 2 \"a\"", "error: t.oa:1: cannot perform concat operation between nil and str"},
      // "a" .. m .. "b": the metamethod takes m and "b" first, then "a" is
      // joined in front of its result.
      {"LOADK 1 \"a\"\nGETGLOBAL 2 \"m\"\nLOADK 3 \"b\"", "\"a<list,str>\""},
      {"LOADK 1 \"a\"\nLOADK 2 #2\nLOADK 3 \"b\"\nLOADK 4 #4", "\"a2b4\""},
      {"GETGLOBAL 1 \"m\"\nLOADK 2 \"x\"\nLOADK 3 \"y\"", "\"<list,str>\""},
      // Parts of every length class the copy tells apart, and more parts
      // than one allocation of the short path takes.
      {"LOADK 1 \"abc\"\nLOADK 2 \"defgh\"\nLOADK 3 \"ijklmnopq\"\nLOADK 4 \"rstuvwxyz0123456789\"\nLOADK 5 \"\"\n"
       "LOADK 6 \"ABCDEFGHIJKLMNOP\"",
       "\"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOP\""},
      {"LOADK 1 \"a\"\nLOADK 2 #-2\nLOADK 3 \"c\"\nLOADK 4 #0.25\nLOADK 5 \"e\"\nLOADK 6 \"f\"\nLOADK 7 \"g\"\n"
       "LOADK 8 \"h\"\nLOADK 9 #1e300",
       "\"a-2c0.25efgh1e+300\""},
  };
  for (const Row& r : rows) {
    std::string loads = r.loads;
    const int last = static_cast<int>(std::count(loads.begin(), loads.end(), '\n')) + 1;
    EXPECT_EQ(RunAsm(*L, loads + "\nCONCAT 0 1 " + std::to_string(last) + "\nRETURN 0 2"), r.want) << r.loads;
  }
  // One value is itself, whatever its kind.
  EXPECT_EQ(RunAsm(*L, "NEWTABLE 1 0 0\nCONCAT 0 1 1\nRETURN 0 2"), "list");
}

TEST_F(Arith, NumbersJoinAsTheirText) {
  // Integers of up to 15 digits take a path of their own, and a str then
  // such an integer one more; every num reads as LNumberString writes it,
  // on either side of those paths' limits and of each count of digits.
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0,     -0.0,  7,        -7,         9,          10,         99,         100,
                           -100,  101,   12345678, 1e14,       999999999999999, -999999999999999, 1e15, -1e15,
                           1e16,  9007199254740993.0, 0.5, -1.5, 123456789012345.5, 1e300, inf, -inf,
                           std::nan(""), 999999999, 1e9, 2147483648.0, -2147483648.0, 4294967296.0};
  for (const double x : values) {
    const LValue parts[] = {LValue::Number(x), S(*L, "|"), LValue::Number(x)};
    const LValue joined = plainConcat(L->heap(), parts, 3);
    const std::string text = LNumberString(x);
    EXPECT_EQ(joined.String(), text + "|" + text) << x;
    for (const std::string prefix : {"", "item", "a name longer than thirty-two bytes: "}) {
      const LValue pair[] = {S(*L, prefix), LValue::Number(x)};
      EXPECT_EQ(plainConcat(L->heap(), pair, 2).String(), prefix + text) << prefix << x;
    }
  }
}

TEST_F(Arith, ShortStrAndCountJoinAsTheGeneralJoin) {
  // The join that writes whole words past its text: every prefix length it
  // takes and every count of digits, each result kept while the next ones
  // are made in the cells after it, so that a write past a cell would show
  // in a neighbour's text; the values it declines are left to the general
  // join.
  const double values[] = {0,       -0.0,     1,        9,        10,        99,     100,    999,
                           1000,    9999,     10000,    65535,    99999,     100000, 999999, 1000000,
                           9999999, 10000000, 12345678, 99999999, 100000000, -1,     0.5,    1e300};
  RootedValues keep(L->heap());
  std::vector<std::string> want;
  for (const std::string prefix :
       {"", "k", "ab", "abc", "abcd", "abcde", "abcdef", "abcdefg", "abcdefgh", "abcdefghi"}) {
    for (const double x : values) {
      const LValue pair[] = {S(*L, prefix), LValue::Number(x)};
      const bool taken =
          Heap::kPooled && !prefix.empty() && prefix.size() <= 8 && x >= 0 && x < 1e8 && x == std::floor(x);
      LString* joined = JoinShortStrAndCount(L->heap(), pair);
      if (joined == nullptr && taken) {
        // No cell was ready: the general join makes one ready.
        keep.values.push_back(plainConcat(L->heap(), pair, 2));
        want.push_back(prefix + LNumberString(x));
        joined = JoinShortStrAndCount(L->heap(), pair);
        ASSERT_NE(joined, nullptr) << prefix << x;
      }
      if (joined == nullptr) continue;
      EXPECT_TRUE(taken) << prefix << x;
      keep.values.push_back(LValue(joined));
      want.push_back(prefix + LNumberString(x));
    }
  }
  if (Heap::kPooled) {
    EXPECT_GT(keep.values.size(), 100u);
  } else {
    EXPECT_TRUE(keep.values.empty()) << "every record from the system: no cell to write past";
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(keep.values[i].String(), want[i]);
    EXPECT_EQ(keep.values[i].ObjectAs<LString>()->Hash(), HashBytes(want[i]));
  }
}

TEST_F(Arith, Equality) {
  const LValue m = L->G->Globals->RawGetString("m");
  const LValue m2 = L->G->Globals->RawGetString("m2");
  LOAList* other = LOAList::NewOAList(L->heap());
  LOAList* omt = LOAList::NewOAList(L->heap());
  omt->RawSetString("__eq", Proc([](LState& L) {
                      L.reg.Push(LTrue);
                      return 1;
                    }));
  other->SetMetalist(LValue(omt));
  Rooted keep(L->heap(), LValue(other));
  EXPECT_FALSE(equals(*L, N(1), S(*L, "1"), false));
  EXPECT_TRUE(equals(*L, S(*L, "ab"), S(*L, "ab"), false));
  EXPECT_FALSE(equals(*L, N(NAN), N(NAN), false));
  EXPECT_TRUE(equals(*L, N(0), N(-0.0), false));
  EXPECT_TRUE(equals(*L, m, m2, false));              // the same "__eq" proc: asked
  EXPECT_FALSE(equals(*L, m, m2, true));              // raw
  EXPECT_FALSE(equals(*L, m, LValue(other), false));  // two different procs: not asked
  EXPECT_TRUE(equals(*L, m, m, true));
  EXPECT_FALSE(equals(*L, LTrue, N(1), false));
}

TEST_F(Arith, Ordering) {
  struct Row {
    const char* op;
    const char* a;
    const char* b;
    const char* want;
  };
  // LT 1 / LE 1 followed by a JMP that loads true.
  const Row rows[] = {
      {"LT", "\"a\"", "\"b\"", "true"},
      {"LT", "\"Z\"", "\"a\"", "true"},
      {"LT", "\"\"", "\"a\"", "true"},
      {"LT", "\"b\"", "\"a\"", "false"},
      {"LE", "\"a\"", "\"a\"", "true"},
      {"LT", "#1", "#2", "true"},
      {"LE", "#nan", "#nan", "false"},
      {"LT", "\"1\"", "#2", "error: t.oa:1: attempt to compare str with num"},
      {"LT", "#1", "\"2\"", "error: t.oa:1: attempt to compare num with str"},
      {"LE", "#1", "\"2\"", "error: t.oa:1: attempt to compare num with str"},
  };
  for (const Row& r : rows) {
    const std::string text = std::string("LOADK 1 ") + r.a + "\nLOADK 2 " + r.b + "\n" + r.op +
                             " 1 1 2\nJMP @yes\nLOADBOOL 0 0 0\nRETURN 0 2\nyes: LOADBOOL 0 1 0\nRETURN 0 2";
    EXPECT_EQ(RunAsm(*L, text), r.want) << r.a << " " << r.op << " " << r.b;
  }
  EXPECT_EQ(RunAsm(*L, "LOADNIL 1 2\nLT 1 1 2\nJMP @x\nx: RETURN 0 1"),
            "error: t.oa:1: attempt to compare nil with nil");

  // m and m2 share "__lt" (always false) and have no "__le": m <= m2 is
  // not (m2 < m), true.
  const LValue m = L->G->Globals->RawGetString("m");
  const LValue m2 = L->G->Globals->RawGetString("m2");
  EXPECT_FALSE(lessThan(*L, m, m2));
  EXPECT_TRUE(lessEqual(*L, m, m2));
  LOAList* bare = LOAList::NewOAList(L->heap());
  Rooted keep(L->heap(), LValue(bare));
  try {
    lessEqual(*L, m, LValue(bare));
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.Object.get().String(), " attempt to compare list with list");
  }
}

}  // namespace
}  // namespace oa
