/*
 * Checks the base procs by running short scripts and comparing the text of their results, where an
 * error reads as "error: " and its message. Most tests are tables of such pairs, passed to the
 * fixture's Expect, which runs them one after another on a single state. A case can therefore
 * affect the ones after it, so those that change shared things undo the change or come last. The
 * two collection tests at the end make their own states and check that values survive while the
 * collector runs.
 */
#include "oa/lib/oalibbase.h"

#include <gtest/gtest.h>

#include <string>

#include "oa/api/oaapi.h"
#include "oa/lib/oalib_testenv.h"

namespace oa {
namespace {

using libtest::Case;
using libtest::RunScript;


// Each test has its own state, so changes to globals or shared metalists end with the test.
class BaseLibrary : public ::testing::Test {
 protected:
  // Runs the cases in order on the same state and names the failing script in the message.
  void Expect(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(RunScript(*L, c.script), c.want) << c.script;
    // Checked once after all cases: neither a result nor an error may leave anything on the value
    // stack.
    EXPECT_EQ(L->reg.Top(), 0);
  }
  LStateHandle L = NewState();
};

// With 'a' and 'b' the stack holds 3 values, so -3 is the lowest index allowed and returns the
// selector as well, while -4 is out of range. An index above the count gives no results and no
// error. The 1.9 is cut to 1.
TEST_F(BaseLibrary, Select) {
  Expect({
      {"return select('#')", "0"},
      {"return select('#', nil, nil)", "2"},
      {"return select(2, 'a', 'b', 'c')", "\"b\", \"c\""},
      {"return select(3, 'a', 'b')", ""},
      {"return select(5, 'a')", ""},
      {"return select(-1, 'a', 'b')", "\"b\""},
      {"return select(-3, 'a', 'b')", "-3, \"a\", \"b\""},
      {"return select(1.9, 'a', 'b')", "\"a\", \"b\""},
      {"return select(0, 'a')", "error: t.oa:1: invalid argument #1 to select (index out of range)"},
      {"return select(-4, 'a', 'b')", "error: t.oa:1: invalid argument #1 to select (index out of range)"},
      {"return select('x', 1)", "error: t.oa:1: invalid argument #1 to select (invalid string 'x')"},
      {"return select({})", "error: t.oa:1: invalid argument #1 to select (num or str expected, got list)"},
  });
}

// The last range runs from -2^62 to 2^62, a distance of 2^63, which fits an unsigned 64-bit num
// but not a signed one. The refusal shows that the size is compared without a sign. With 1e9 the
// count is ordinary but exceeds the free stack slots.
TEST_F(BaseLibrary, Unpack) {
  Expect({
      {"return unpack({1, nil, 3})", "1, nil, 3"},
      {"return unpack({1, 2, 3}, 2)", "2, 3"},
      {"return unpack({1, 2}, 3, 2)", ""},
      {"return unpack({1, 2}, 0, 2)", "nil, 1, 2"},
      {"return unpack({1, 2}, 2, 4)", "2, nil, nil"},
      // Keys outside the array part are never read.
      {"dcl t = {} t[-1] = 'm' t.x = 1 return unpack(t, -1, 0)", "nil, nil"},
      {"return unpack({}, 1, 1e9)", "error: t.oa:1: too many results to unpack"},
      {"return unpack({}, -4611686018427387904, 4611686018427387904)", "error: t.oa:1: too many results to unpack"},
      {"return unpack('x')", "error: t.oa:1: invalid argument #1 to unpack (list expected, got str)"},
      {"return unpack({}, '1')", "error: t.oa:1: invalid argument #2 to unpack (num expected, got str)"},
  });
}

// Each refused text breaks one rule: "019" has a digit too large for octal, "102" one too large
// for base 2, and a carriage return isn't among the ignored blanks. "Zz" is 35 * 36 + 35 = 1295 in
// either case of letter. 1 / x tells the two zeros apart, since they compare as equal. The largest
// int64 is accepted as text, but its num is rounded to 2^63; one more is refused, although -2^63
// is still in range.
TEST_F(BaseLibrary, ToNumber) {
  Expect({
      {"return tonumber('0x1F')", "nil"},
      {"return tonumber('0x1F', 0)", "31"},
      {"return tonumber('1F', 16)", "31"},
      {"return tonumber('0x1F', 16)", "nil"},
      {"return tonumber('017', 0)", "15"},
      {"return tonumber('019', 0)", "nil"},
      {"return tonumber('-0X10', 0)", "-16"},
      // An integer text has no negative zero; a decimal text keeps it.
      {"return 1 / tonumber('-0'), 1 / tonumber('-00', 8), 1 / tonumber('-0.0')", "+Inf, +Inf, -Inf"},
      {"return tonumber('z', 36)", "35"},
      {"return tonumber('Zz', 36)", "1295"},
      {"return tonumber(' 42\\t')", "42"},
      {"return tonumber('\\n+7 ')", "7"},
      {"return tonumber('42\\r')", "nil"},
      {"return tonumber('1e3')", "nil"},
      {"return tonumber('1.5e3')", "1500"},
      {"return tonumber('.5')", "0.5"},
      {"return tonumber('5.')", "5"},
      {"return tonumber('1.5', 2)", "1.5"},
      {"return tonumber('1.5.1')", "nil"},
      {"return tonumber('1.e')", "nil"},
      {"return tonumber('1.0e999')", "nil"},
      {"return tonumber('12', 1)", "nil"},
      {"return tonumber('12', 37)", "nil"},
      {"return tonumber('102', 2)", "nil"},
      {"return tonumber('9223372036854775807')", "9.223372036854776e+18"},
      {"return tonumber('-9223372036854775808')", "-9223372036854775808"},
      {"return tonumber('9223372036854775808')", "nil"},
      {"return tonumber('')", "nil"},
      {"return tonumber('-')", "nil"},
      {"return tonumber(true)", "nil"},
      {"return tonumber(2.5)", "2.5"},
      {"return tonumber()", "error: t.oa:1: invalid argument #1 to tonumber (value expected)"},
      {"return tonumber('1', 'x')", "error: t.oa:1: invalid argument #2 to tonumber (num expected, got str)"},
  });
}

// tostring doesn't force a str: the "__tostring" that returns 42 leaves a num. type() fails where
// type(nil) works, because a missing argument isn't the same as nil here.
TEST_F(BaseLibrary, TypeAndToString) {
  Expect({
      {"return type(nil), type(true), type(1), type('s'), type(type), type({})",
       "\"nil\", \"bool\", \"num\", \"str\", \"proc\", \"list\""},
      {"return type()", "error: t.oa:1: invalid argument #1 to type (value expected)"},
      {"return tostring(nil), tostring(12), tostring(1.5), tostring(false)", "\"nil\", \"12\", \"1.5\", \"false\""},
      {"dcl t = setmetalist({}, {__tostring = proc(x) return 'T' end}) return tostring(t)", "\"T\""},
      {"dcl t = setmetalist({}, {__tostring = proc(x) return 42 end}) return type(tostring(t))", "\"num\""},
      {"return tostring()", "error: t.oa:1: invalid argument #1 to tostring (value expected)"},
  });
}

// A position is added to texts at level 1 and left out at level 0, and an error value that is a
// list arrives as the very same list. The "100%" texts must come through unchanged, which they
// wouldn't if they were used as format strings. print isn't a global of this interpreter, so it
// reaches xpcall as nil and fails the handler check. If the handler itself fails, its error
// replaces the first one. pcall wants a real proc and refuses a list even with "__call".
TEST_F(BaseLibrary, ErrorsAndProtectedCalls) {
  Expect({
      {"return pcall(error, 'x')", "false, \"t.oa:1: x\""},
      {"return pcall(error, 'x', 0)", "false, \"x\""},
      {"return pcall(error, '100% sure', 0)", "false, \"100% sure\""},
      {"dcl t = {} dcl ok, e = pcall(error, t) return ok, rawequal(e, t)", "false, true"},
      {"return pcall(error)", "false, \"t.oa:1: invalid argument #1 to (anonymous) (value expected)\""},
      {"return pcall(proc() error() end)", "false, \"t.oa:1: invalid argument #1 to error (value expected)\""},
      {"return pcall(42)", "error: t.oa:1: invalid argument #1 to pcall (proc expected, got num)"},
      {"return pcall(setmetalist({}, {__call = proc() end}))",
       "error: t.oa:1: invalid argument #1 to pcall (proc expected, got list)"},
      {"return pcall(proc(a, b) return a + b, 'r' end, 1, 2)", "true, 3, \"r\""},
      {"return pcall(proc() end)", "true"},
      {"dcl proc f()\n  error('deep')\nend\nreturn pcall(f)", "false, \"t.oa:2: deep\""},
      {"return pcall(proc() return nil + 1 end)", "false, \"t.oa:1: cannot perform add operation between nil and num\""},
      {"return assert(1, 's', 3)", "1, \"s\", 3"},
      {"return assert(false, '100%')", "error: t.oa:1: 100%"},
      {"return assert(nil)", "error: t.oa:1: assertion failed!"},
      {"return assert()", "error: t.oa:1: assertion failed!"},
      {"return assert(false, 5)", "error: t.oa:1: invalid argument #2 to assert (str expected, got num)"},
      {"return assert(true, 5)", "true, 5"},
      {"return xpcall(proc() return 1, 2 end, print)", "error: t.oa:1: invalid argument #2 to xpcall (proc expected, got nil)"},
      {"return xpcall(proc() return 1, 2 end, proc(e) return 'h' end)", "true, 1, 2"},
      {"return xpcall(proc() error({}) end, proc(e) return type(e) end)", "false, \"list\""},
      {"return xpcall(proc() error('a') end, proc(e) return 'handled ' .. e end)", "false, \"handled t.oa:1: a\""},
      {"return xpcall(proc() error('a') end, proc(e) error('again', 0) end)", "false, \"again\""},
  });
}

// pairs visits 5 entries with the sum 10 + 20 + 1 + 2 + 3 = 36. ipairs stops at the hole in t[3],
// so t[4] = 40 isn't counted. In the "__newindex" case the plain store only sets log to "a" and
// t.a stays nil, while rawset goes around the metalist and stores b. A nil key can be read raw,
// giving nil, but not written.
TEST_F(BaseLibrary, IterationAndRawAccess) {
  Expect({
      {"dcl s = '' for i, v in ipairs({1, 2, nil, 4}) do s = s .. i .. '=' .. v .. ' ' end return s", "\"1=1 2=2 \""},
      {"dcl t = {10, 20} t[4] = 40 t.x = 1 dcl n = 0 for i in ipairs(t) do n = n + 1 end return n", "2"},
      {"dcl t = {10, 20, a = 1, b = 2} t[1.5] = 3 dcl n, sum = 0, 0 for k, v in pairs(t) do n = n + 1 sum = sum + v end "
       "return n, sum",
       "5, 36"},
      {"return next({})", "nil"},
      {"return next({7})", "1, 7"},
      {"return next({7}, 1)", "nil"},
      {"dcl f, t, k = pairs({}) return type(f), type(t), k", "\"proc\", \"list\", nil"},
      {"dcl f1 = pairs({}) dcl f2 = pairs({}) return rawequal(f1, f2)", "true"},
      {"dcl f, t, k = ipairs({}) return type(f), k", "\"proc\", 0"},
      {"return pairs(1)", "error: t.oa:1: invalid argument #1 to pairs (list expected, got num)"},
      {"return ipairs(nil)", "error: t.oa:1: invalid argument #1 to ipairs (list expected, got nil)"},
      {"return keys({1, 2, 3, a = 1, b = 2})", "2"},
      {"return keys({})", "0"},
      {"dcl t = setmetalist({}, {__index = proc() return 'meta' end}) return t.x, rawget(t, 'x')", "\"meta\", nil"},
      {"dcl log = '' dcl t = setmetalist({}, {__newindex = proc(t, k, v) log = k end}) "
       "t.a = 1 rawset(t, 'b', 2) return log, rawget(t, 'a'), t.b",
       "\"a\", nil, 2"},
      {"return rawset({}, 'k', 1)", ""},
      {"return rawset({}, nil, 1)", "error: t.oa:1: list index is nil"},
      {"return rawset({}, 'k')", "error: t.oa:1: invalid argument #3 to rawset (value expected)"},
      {"return rawget({}, nil)", "nil"},
      {"return rawget({})", "error: t.oa:1: invalid argument #2 to rawget (value expected)"},
      {"return rawequal('a', 'a'), rawequal({}, {}), rawequal(1, '1'), rawequal(nil, nil)", "true, false, false, true"},
      {"dcl m = {__eq = proc() return true end} dcl a, b = setmetalist({}, m), setmetalist({}, m) "
       "return a == b, rawequal(a, b)",
       "true, false"},
      {"return rawequal(1)", "error: t.oa:1: invalid argument #2 to rawequal (value expected)"},
  });
}

// The metalist of a str belongs to the whole kind: it is set through '' and found from 'ab'. That
// case removes it again through 'x', or later scripts on this state would still see it. A
// "__metalist" of false locks as well as any other value, and the lock doesn't stop "__index" from
// working.
TEST_F(BaseLibrary, Metalists) {
  Expect({
      {"dcl m = {} dcl t = {} return rawequal(setmetalist(t, m), t), rawequal(getmetalist(t), m)", "true, true"},
      {"return getmetalist({}), getmetalist(1)", "nil, nil"},
      {"dcl t = setmetalist({}, {}) setmetalist(t) return getmetalist(t)", "nil"},
      {"dcl t = setmetalist({}, {__metalist = 'locked'}) return getmetalist(t)", "\"locked\""},
      {"dcl t = setmetalist({}, {__metalist = false}) return pcall(setmetalist, t, {})",
       "false, \"t.oa:1: can not change a protected metalist\""},
      {"dcl t = setmetalist({}, {__metalist = 5, __index = {k = 'v'}}) return t.k", "\"v\""},
      {"return setmetalist(nil, {})", "error: t.oa:1: can not set metalist to a nil object."},
      {"return setmetalist()", "error: t.oa:1: can not set metalist to a nil object."},
      {"return setmetalist({}, 5)", "error: t.oa:1: invalid argument #2 to setmetalist (nil or list expected, got num)"},
      // The shared metalist of a kind: every str sees it.
      {"dcl m = {__index = {twice = proc(s) return s .. s end}} setmetalist('', m) "
       "dcl r = ('ab'):twice() setmetalist('x', nil) return r, rawequal(getmetalist('y'), nil)",
       "\"abab\", true"},
      {"return getmetalist()", "error: t.oa:1: invalid argument #1 to getmetalist (value expected)"},
  });
}

// An environment replaces the globals a proc sees, so the one given to a proc that calls getfenv
// has to hold getfenv itself. In the level 2 case g stores the result of f before returning it:
// "return f()" would be a tail call, and tail calls aren't counted among the frames. After
// setfenv(1, e) the same running proc already finds y in e. Procs of the library and levels past
// the bottom can be asked about, giving _G, but not changed.
TEST_F(BaseLibrary, Environments) {
  Expect({
      {"return rawequal(getfenv(), _G), rawequal(getfenv(0), _G), rawequal(getfenv(type), _G)", "true, true, true"},
      {"dcl e = {x = 'env'} dcl proc f() return x end setfenv(f, e) return f(), rawequal(getfenv(f), e)",
       "\"env\", true"},
      {"dcl e = {getfenv = getfenv} dcl proc f() return getfenv(1) end setfenv(f, e) return rawequal(f(), e)", "true"},
      {"dcl e = {} dcl proc f() return getfenv(2) end dcl proc g() dcl r = f() return r end setfenv(g, e) "
       "return rawequal(g(), e)",
       "true"},
      {"return rawequal(getfenv(50), _G), rawequal(getfenv('x'), _G)", "true, true"},
      {"dcl e = {y = 3} dcl proc f() setfenv(1, e) return y end return f()", "3"},
      {"dcl e = {} dcl proc f() end return rawequal(setfenv(f, e), f)", "true"},
      {"return setfenv(type, {})", "error: t.oa:1: can not change the environment of given object"},
      {"return setfenv(50, {})", "error: t.oa:1: can not change the environment of given object"},
      {"return setfenv('x', {})", "error: t.oa:1: can not change the environment of given object"},
      {"return setfenv(1)", "error: t.oa:1: invalid argument #2 to setfenv (list expected, got nil)"},
  });
  // Level 0 is the running state's own environment.
  EXPECT_EQ(RunScript(*L, "dcl e = {} dcl n = select('#', setfenv(0, e)) return n, rawequal(getfenv(0), e)"), "0, true");
  // The change outlasts the script that made it, so this step comes after the cases that compare
  // level 0 with _G.
  EXPECT_NE(L->Env, L->G->Globals);
}

// bye, quit and stop behave alike but are separate procs, so they aren't raw-equal. huge is finite
// and thus below 1 / 0, and small can't be halved without becoming 0. The nil row pins down names
// that must not be defined by this library's state.
TEST_F(BaseLibrary, GlobalsOfTheOpener) {
  Expect({
      {"return rawequal(_G, getfenv(0)), rawequal(_G._G, _G)", "true, true"},
      {"return _NAME", "\"OA\""},
      {"return pi, e, phi, sqrt2, sqrte", "3.141592653589793, 2.718281828459045, 1.618033988749895, "
                                          "1.4142135623730951, 1.6487212707001282"},
      {"return huge, small, huge < 1 / 0, small > 0, small / 2", "1.7976931348623157e+308, 5e-324, true, true, 0"},
      {"return rawequal(bye, quit), rawequal(quit, stop), type(bye)", "false, false, \"proc\""},
      {"return print, dofile, table, string, math, os, io", "nil, nil, nil, nil, nil, nil, nil"},
  });
  const std::string version = RunScript(*L, "return _VERSION");
  EXPECT_EQ(version.rfind("\"kiv-oa 1.3.18-experimental ", 0), 0u) << version;
  // Compares with the same text without a date, quotes included, so a longer result proves that
  // some date follows the version.
  EXPECT_GT(version.size(), std::string("\"kiv-oa 1.3.18-experimental \"").size());
}

TEST_F(BaseLibrary, ValueStackDump) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunScript(*L, "return _printregs(1, 'two')"), "");
  const std::string dump = ::testing::internal::GetCapturedStderr();
  // Only the fixed start is compared, since the address after "0x" differs from run to run.
  EXPECT_EQ(dump.rfind("-------------------------\nthread: 0x", 0), 0u) << dump;
  // Looks for the argument 'two' at the end of a line, which shows that the dump includes the
  // caller's values.
  EXPECT_NE(dump.find(" two\n"), std::string::npos) << dump;
}

}  // namespace
}  // namespace oa

namespace oa {
namespace {

// Callbacks that allocate enough to collect while a base proc waits for
// them: what the proc still needs afterwards must survive.
TEST(BaseLibraryUnderCollection, CallbacksThatCollect) {
  LStateHandle L = NewState();
  // Taken before the script, so that the last check counts only the collections caused by it.
  const std::uint64_t before = L->heap().Collections();
  // junk makes 3000 lists and as many strs on each call, and every callback in the loop calls it.
  // The asserts then use a value from before the callback, such as the argument, the error list or
  // the pieces loaded so far. For round 1 the pieces join into return "L1", and the num 1 among
  // them is taken as text. The last loop walks 2 entries in each of 25 rounds, which makes the 50.
  EXPECT_EQ(libtest::RunScript(*L, R"(
      dcl proc junk() dcl t = {} for i = 1, 3000 do t[i] = {i, 'x' .. i} end return t end
      dcl count = 0
      for round = 1, 25 do
        dcl ok, v = pcall(proc(a) junk() return a .. '!' end, 'p' .. round)
        assert(ok and v == 'p' .. round .. '!')
        dcl s = tostring(setmetalist({}, {__tostring = proc() junk() return 'T' .. round end}))
        assert(s == 'T' .. round)
        dcl ok2, e = xpcall(proc() junk() error({round}) end, proc(e) junk() return e end)
        assert(not ok2 and e[1] == round)
        dcl pieces = {'return ', '"', 'L', round, '"'}
        dcl i = 0
        dcl f = load(proc() junk() i = i + 1 return pieces[i] end)
        assert(f() == 'L' .. round)
        dcl t = setmetalist({}, {__index = proc(t, k) junk() return k .. round end})
        assert(t.key == 'key' .. round)
        for k, v in pairs({a = 'A' .. round, b = junk()}) do count = count + 1 end
      end
      return count)"),
            "50");
  // Guards the test itself: without enough collections during the callbacks, the asserts would
  // pass and prove nothing.
  EXPECT_GT(L->heap().Collections(), before + 5);
}

// Old objects that take young values by every kind of store keep them
// through minor collections: the list's array part, its string map and
// general map, a metalist, a constructor's stores, the list and base procs,
// a closed upvalue, an open one closed over a young value, a coroutine's
// stack, a proc's environment. Everything is old after the one collectgarbage(); `minor` collects
// the young, and the garbage between two of them takes what a missed store
// would have freed.
TEST(BaseLibraryUnderCollection, OldObjectsKeepYoungValuesThroughMinorCollections) {
  LStateHandle L = NewState();
  // Switched on before any script runs, so the stores below are all made with it in force; the
  // count read at the end has to be zero.
  L->heap().CheckGenerations(true);
  // Gives the script a collection of the young objects alone. collectgarbage() runs a full one,
  // which doesn't depend on stores into old objects having been noted.
  Register(*L, "minor", [](LState& S) {
    S.heap().CollectYoung();
    return 0;
  });
  // Each stored list holds the name of the way it was stored, so a wrong result names the store
  // that failed. full() collects while the constructor of built is still running, which leaves its
  // second element to be stored into an already old list. The array part of old starts with one
  // element, so the append lands at 2 and insert at 3. x is still open when it takes {'closed'}
  // and is closed at the end of its block. The second resume returns true first, hence the
  // select(2, ...).
  EXPECT_EQ(libtest::RunScript(*L, R"(
      dcl old = {had = 1, had2 = 1, 0}
      dcl proc keeper() dcl u = 'u' return proc(v) if v then u = v end return u end end
      dcl kept = keeper()
      dcl co = g.create(proc(v) g.yield() return v end)
      dcl proc envd() end
      dcl proc full() collectgarbage() return 'c' end
      dcl reader, built
      do
        dcl x = 'x'
        reader = proc() return x end
        built = {full(), {'constructor'}}
        x = {'closed'}
      end
      old[1] = {'slot'}
      dcl was = old.had
      old.had = {'field'}
      old['k' .. 3] = {'runtime key'}
      old['ha' .. 'd2'] = {'runtime field'}
      old.new = {'new field'}
      old[0.5] = {'general'}
      old[#old + 1] = {'appended'}
      insert(old, {'inserted'})
      rawset(old, 'raw', {'rawset'})
      setmetalist(old, {__index = {'metalist'}})
      kept({'upvalue'})
      g.resume(co, {'stack'})
      setfenv(envd, {'environment'})
      minor()
      for i = 1, 20000 do dcl garbage = {i, 'g' .. i} end
      minor()
      return old[1][1], old.had[1], old.k3[1], old.had2[1], old.new[1], old[0.5][1], old[2][1], old[3][1], old.raw[1],
             getmetalist(old).__index[1], kept()[1], reader()[1], select(2, g.resume(co))[1], built[2][1],
             getfenv(envd)[1])"),
            "\"slot\", \"field\", \"runtime key\", \"runtime field\", \"new field\", \"general\", "
            "\"appended\", \"inserted\", \"rawset\", \"metalist\", \"upvalue\", \"closed\", \"stack\", "
            "\"constructor\", \"environment\"");
  // The values could survive by luck, so this also requires that the heap counted no reference it
  // had missed.
  EXPECT_EQ(L->heap().UnrecordedReferences(), 0u);
}

}  // namespace
}  // namespace oa
