#include "oa/lib/oalibtab.h"

#include <gtest/gtest.h>

#include <string>

#include "oa/lib/oalib_testenv.h"

namespace oa {
namespace {

using libtest::RunScript;

// The whole rendering, byte for byte: the results are quoted and raw, so
// "\n" below is a line feed in the text.
TEST(Marshal, ExactTexts) {
  struct Case {
    const char* list;
    std::string want;
  };
  const Case cases[] = {
      {"{}", ""},
      {"{1, 2}", "\n [1,\n 2]\n "},
      {"{a = 'x'}", "\n {\"a\": \"x\"}\n "},
      {"{1, a = 2}", "\n [1]\n $\n \n {,\n \"a\": 2}\n "},
      {"{1, true, 2}", "\n [1,\n ,\n 2]\n "},
      {"{true, 2}", "\n [,\n 2]\n "},
      {"{pcall, n = 1}", "\n []\n $\n \n {,\n \"n\": 1}\n "},  // a proc adds nothing but is an item
      {"{1.5, 0.1, -3, 1e300}", "\n [1.5,\n 0.1,\n -3,\n 1e+300]\n "},
      {"{'a\"b\\\\', 'tab\\there'}", "\n [\"a\"b\\\",\n \"tab\there\"]\n "},  // strs unescaped
      {"{[0] = 'z'}", "\n {\"0\": \"z\"}\n "},                                 // a general-map key
      {"{{1}, b = {c = 'd'}}", "\n [\n  [1]\n  ]\n $\n \n {,\n  \"b\": \n  {\"c\": \"d\"}\n  }\n "},
      {"{{}, {2}}", "\n [,\n \n  [2]\n  ]\n "},
      {"{[{}] = {3}}", "\n {\n  [3]\n  }\n "},  // a list under a key that is no str has no key text
  };
  LStateHandle L = NewState();
  for (const Case& c : cases) {
    LStateHandle one = NewState();
    const std::string got = RunScript(*one, std::string("return marshal(") + c.list + ")");
    EXPECT_EQ(got, "\"" + c.want + "\"") << c.list;
  }
  // Slots set to nil keep the array part; they are not rendered.
  EXPECT_EQ(RunScript(*L, "dcl t = {1, 2, 3} t[2] = nil return marshal(t)"), "\"\n [1,\n 3]\n \"");
  EXPECT_EQ(RunScript(*L, "dcl t = {1} t[1] = nil return marshal(t)"), "\"\n []\n \"");
}

TEST(Marshal, Refusals) {
  LStateHandle L = NewState();
  EXPECT_EQ(RunScript(*L, "return marshal()"), "error: t.oa:1: wrong number of arguments");
  EXPECT_EQ(RunScript(*L, "return marshal({}, 1)"), "error: t.oa:1: wrong number of arguments");
  EXPECT_EQ(RunScript(*L, "return marshal(5)"), "error: t.oa:1: invalid argument #1 to marshal (list expected, got num)");
  // A list that holds itself, directly or further down, ends with an error
  // instead of recursing; a list met twice side by side is no cycle.
  EXPECT_EQ(RunScript(*L, "dcl t = {} t[1] = t return marshal(t)"), "error: t.oa:1: marshal: a list contains itself");
  EXPECT_EQ(RunScript(*L, "dcl t = {x = {}} t.x.y = {t} return marshal(t)"),
            "error: t.oa:1: marshal: a list contains itself");
  EXPECT_EQ(RunScript(*L, "dcl s = {7} return marshal({s, s})"), "\"\n [\n  [7]\n  ,\n \n  [7]\n  ]\n \"");
  EXPECT_EQ(RunScript(*L, "dcl t = {} for i = 1, 100000 do t = {t} end return marshal(t)"),
            "error: t.oa:1: marshal: lists nested too deep");
}

// Compare procs that are no order, that fail, or that change the list
// being sorted: every sort ends, touches only slots of the list (the
// address sanitizer watches), and either succeeds, ends with the invalid
// order error, or ends with the compare proc's own error. When the proc
// leaves the list alone, the list still holds the same elements.
TEST(Sort, AdversarialComparators) {
  struct Case {
    const char* name;
    const char* compare;  // a proc expression; `t` is the list being sorted
    bool keepsElements;
  };
  const Case cases[] = {
      {"always true", "proc(a, b) return true end", true},
      {"always false", "proc(a, b) return false end", true},
      {"random answers", "proc(a, b) return random(2) == 1 end", true},
      {"greater or equal", "proc(a, b) return a >= b end", true},
      {"answers nil and 0", "proc(a, b) if a < b then return 0 end end", true},
      {"fails after some calls", "proc(a, b) calls = calls + 1 if calls > 25 then error('enough', 0) end return a < b end",
       true},
      {"erases slots", "proc(a, b) erase(t) return a < b end", false},
      {"appends slots", "proc(a, b) insert(t, 0) return a < b end", false},
      {"sets slots to nil", "proc(a, b) t[#t] = nil return (a or 0) < (b or 0) end", false},
      {"collects after emptying", "proc(a, b) while #t > 0 do erase(t) end collectgarbage() return a.k < b.k end", false},
      {"stores strs", "proc(a, b) t[1] = 'x' .. a return true end", false},
  };
  for (const Case& c : cases) {
    for (const int n : {0, 1, 2, 3, 7, 13, 40, 300}) {
      LStateHandle L = NewState();
      const std::string element = std::string(c.name) == "collects after emptying" ? "{k = (i * 37) % 11}" : "(i * 37) % 11";
      const std::string script =
          "calls = 0 dcl n = " + std::to_string(n) +
          " dcl proc fill() dcl l = {} for i = 1, n do l[i] = " + element + " end return l end"
          " t = fill() dcl before = {} for i = 1, n do dcl v = t[i] before[v] = (before[v] or 0) + 1 end"
          " dcl ok, err = pcall(sort, t, " + c.compare + ")"
          " dcl same = #t == n for i = 1, #t do dcl v = t[i] if v == nil or before[v] == nil then same = false"
          " else before[v] = before[v] - 1 end end"
          " return ok or err, same";
      const std::string got = RunScript(*L, script);
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " elements: " + got);
      const bool ended = got.rfind("true, ", 0) == 0 || got.rfind("\"t.oa:1: invalid order function for sorting\", ", 0) == 0 ||
                         got.rfind("\"enough\", ", 0) == 0;
      EXPECT_TRUE(ended);
      if (c.keepsElements) {
        EXPECT_EQ(got.substr(got.size() - 4), "true");
      }
    }
  }
}

// Items and separators of every length class the copy tells apart, lists
// of strs only and lists that mix in nums, and items stored past the array part (set from the top down) or as general
// keys, each in its place.
TEST(Concat, EveryItemInPlace) {
  const libtest::Case cases[] = {
      {"return concat({'a', 'bcdef', 'ghijklmnopqrstu', 'vwxyz0123456789ABCDEFGHIJKLMNOPQRS'}, ';')",
       "\"a;bcdef;ghijklmnopqrstu;vwxyz0123456789ABCDEFGHIJKLMNOPQRS\""},
      {"return concat({1, 22, 333}, ' -- separated by a long text -- ')",
       "\"1 -- separated by a long text -- 22 -- separated by a long text -- 333\""},
      {"return concat({'x', 'y', 'z'}, '')", "\"xyz\""},
      {"dcl t = {} for i = 40, 1, -1 do t[i] = i % 10 end return concat(t, ',', 28, 33)", "\"8,9,0,1,2,3\""},
      {"dcl t = {1, 2} t[3.0] = 'three' t[4] = 4.5 return concat(t, '/')", "\"1/2/three/4.5\""},
      // Strs only, a range within them; and strs the last of which is not.
      {"dcl t = {} for i = 1, 20 do t[i] = 'x' .. i end return concat(t, ' <> ', 3, 12)",
       "\"x3 <> x4 <> x5 <> x6 <> x7 <> x8 <> x9 <> x10 <> x11 <> x12\""},
      {"return concat({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 7}, '+')", "\"a+b+c+d+e+f+g+h+i+7\""},
  };
  for (const libtest::Case& c : cases) {
    LStateHandle L = NewState();
    EXPECT_EQ(RunScript(*L, c.script), c.want) << c.script;
  }
}

TEST(Sort, OrdersAndReportsWithTheLanguagesRules) {
  LStateHandle L = NewState();
  EXPECT_EQ(RunScript(*L, "dcl t = {5, 3, 9, 1, 7, 2} sort(t) return concat(t, ' ')"), "\"1 2 3 5 7 9\"");
  EXPECT_EQ(RunScript(*L, "dcl t = {'b', 'B', 'a', 'ab'} sort(t) return concat(t, ' ')"), "\"B a ab b\"");
  EXPECT_EQ(RunScript(*L, "dcl t = {5, 3, 9, 1} sort(t, proc(a, b) return a > b end) return concat(t, ' ')"),
            "\"9 5 3 1\"");
  // Only the first result counts; 0 and "" are true.
  EXPECT_EQ(RunScript(*L, "dcl t = {1, 2, 3} sort(t, proc(a, b) if a > b then return '' end return false, true end)"
                          " return concat(t, ' ')"),
            "\"3 2 1\"");
  // Lists ordered by their "__lt".
  EXPECT_EQ(RunScript(*L, "dcl m = {__lt = proc(a, b) return a.v < b.v end}"
                          " dcl t = {} for i = 1, 20 do t[i] = setmetalist({v = (i * 7) % 20}, m) end"
                          " sort(t) dcl s = '' for i = 1, 20 do s = s .. t[i].v .. ' ' end return s"),
            "\"0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 \"");
  EXPECT_EQ(RunScript(*L, "sort({3, nil, 1})"), "error: t.oa:1: attempt to compare nil with num");
  EXPECT_EQ(RunScript(*L, "sort({1, 'a'})"), "error: t.oa:1: attempt to compare str with num");
  EXPECT_EQ(RunScript(*L, "sort({2, 1}, nil)"), "error: t.oa:1: invalid argument #2 to sort (proc expected, got nil)");
  EXPECT_EQ(RunScript(*L, "sort({2, 1}, proc() error('no', 0) end)"), "error: no");
  // A compare proc may not yield: the sort is a host call.
  EXPECT_EQ(RunScript(*L, "dcl co = g.create(proc() sort({2, 1}, proc(a, b) g.yield() return a < b end) end)"
                          " return g.resume(co)"),
            "false, \"t.oa:1: can not yield across a host call\"");
}

}  // namespace
}  // namespace oa
