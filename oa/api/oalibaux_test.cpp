/*
 * Exercises the helpers that host libraries build on, in two fixtures that give each test a state
 * of its own. Aux calls the helpers straight from C++ and then looks into the globals, the
 * registry and the stack to see what they left there. Checks registers small host procs around the
 * argument checkers and calls them from script lines, so that the value, or the full error text
 * with its position, comes back as one string to compare.
 */
#include "oa/api/oalibaux.h"

#include <gtest/gtest.h>

#include <string>

#include "oa/api/oaapi_testenv.h"
#include "oa/api/oaload.h"

namespace oa {
namespace {

using apitest::InHostProc;
using apitest::Raised;
using apitest::Results;

// A host proc pushes its results and returns how many there are. The different constants of this
// one and the next let a test tell which of them was called.
int one(LState& L) {
  Push(L, LValue::Number(1));
  return 1;
}
int two(LState& L) {
  Push(L, LValue::Number(2));
  return 1;
}

class Aux : public ::testing::Test {
 protected:
  LValue S(std::string_view text) { return NewString(*L, text); }
  // The registry's "_LOADED" list is keyed by the full dotted name, so "a.b" is a single key here,
  // while in the globals it is a path of two lists.
  LOAList* Loaded() { return L->G->Registry->RawGetString("_LOADED").As<LOAList>(); }
  LStateHandle L = newLState();
};

TEST_F(Aux, RegisterModuleMakesNestedListsOnce) {
  static constexpr LibProc kFirst[] = {{"one", one}, {"two", two}};
  static constexpr LibProc kSecond[] = {{"three", one}};
  // Makes list "a" in the globals and list "b" inside it. The checks below reach the same "b" by
  // that path and through the "_LOADED" entry.
  LOAList* b = RegisterModule(*L, "a.b", kFirst);
  const LOAList* a = L->G->Globals->RawGetString("a").As<LOAList>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->RawGetString("b").As<LOAList>(), b);
  EXPECT_EQ(Loaded()->RawGetString("a.b").As<LOAList>(), b);
  EXPECT_EQ(Results(*L, b->RawGetString("two")), "2");
  const LProc* p = b->RawGetString("one").As<LProc>();
  ASSERT_NE(p, nullptr);
  // IsG is true for a proc made from a C++ function; a proc loaded from script text has it false.
  EXPECT_TRUE(p->IsG);
  EXPECT_EQ(p->Env, L->Env);

  // Registered once: the second table is not added.
  EXPECT_EQ(RegisterModule(*L, "a.b", kSecond), b);
  EXPECT_TRUE(b->RawGetString("three").IsNil());

  // With a number under "c" there is no list to descend into for "d". The call must raise and not
  // replace the value.
  L->G->Globals->RawSetString("c", LValue::Number(5));
  EXPECT_EQ(Raised([this] { RegisterModule(*L, "c.d", kFirst); }), " name conflict for module(c.d)");
}

TEST_F(Aux, FindOAListWalksDottedNames) {
  LOAList* root = NewOAList(*L);
  // Only this C++ variable refers to the list, so it is rooted while the calls below allocate;
  // otherwise a collection could free it in the middle of the walk.
  Rooted keep(L->heap(), LValue(root));
  // The walk makes the lists it does not find: x in root, y in x, z in y. The size of 4 given here
  // still leaves the new list without an array part.
  LOAList* z = FindOAList(*L, root, "x.y.z", 4);
  ASSERT_NE(z, nullptr);
  EXPECT_FALSE(z->HasArray());
  // A second walk over the same path finds the existing list and does not make another.
  EXPECT_EQ(FindOAList(*L, root, "x.y.z", 0), z);
  // x.n is now a number, so the walk to x.n.q cannot pass it. The answer is nullptr, not a raised
  // error.
  root->RawGetString("x").As<LOAList>()->RawSetString("n", LValue::Number(1));
  EXPECT_EQ(FindOAList(*L, root, "x.n.q", 0), nullptr);
  LOAList* empty = FindOAList(*L, root, "", 0);  // one empty segment
  EXPECT_EQ(root->RawGetString("").As<LOAList>(), empty);
}

TEST_F(Aux, SetFuncsGivesEachProcItsOwnUpvalues) {
  static constexpr LibProc kProcs[] = {{"get", [](LState& L) {
                                          Push(L, Get(L, UpvalueIndex(1)));
                                          // Overwrites the proc's own upvalue after reading it:
                                          // the first call of get gives 7 and the second gives 0.
                                          // That get2 still reads 7 afterwards shows that the two
                                          // procs do not share one upvalue, although both were set
                                          // up from the same list of values.
                                          Replace(L, UpvalueIndex(1), LValue::Number(0));
                                          return 1;
                                        }},
                                       {"get2", [](LState& L) {
                                          Push(L, Get(L, UpvalueIndex(1)));
                                          return 1;
                                        }}};
  LOAList* t = NewOAList(*L);
  Rooted keep(L->heap(), LValue(t));
  EXPECT_EQ(SetFuncs(*L, t, kProcs, {LValue::Number(7)}), t);
  EXPECT_EQ(Results(*L, t->RawGetString("get")), "7");
  EXPECT_EQ(Results(*L, t->RawGetString("get")), "0");
  EXPECT_EQ(Results(*L, t->RawGetString("get2")), "7");
}

TEST_F(Aux, PreloadModule) {
  // Three stages: without a global "package" the attempt to index nil raises, with a preload field
  // that is a number the message names the field, and with a list in place the proc is stored
  // under the module's name.
  EXPECT_EQ(Raised([this] { PreloadModule(*L, "m", one); }), " attempt to index a non-list object(nil)");
  LOAList* package = NewOAList(*L);
  L->G->Globals->RawSetString("package", LValue(package));
  package->RawSetString("preload", LValue::Number(1));
  EXPECT_EQ(Raised([this] { PreloadModule(*L, "m", one); }), " package.preload must be a table");
  LOAList* preload = NewOAList(*L);
  package->RawSetString("preload", LValue(preload));
  PreloadModule(*L, "m", one);
  EXPECT_EQ(Results(*L, preload->RawGetString("m")), "1");
}

TEST_F(Aux, TypeMetalists) {
  // Looking up an unknown type name gives nil and creates nothing. The first NewTypeMetalist
  // stores the list in the registry under the type name, and a second call with that name returns
  // the stored one.
  EXPECT_TRUE(GetTypeMetalist(*L, "FILE*").IsNil());
  LOAList* mt = NewTypeMetalist(*L, "FILE*");
  EXPECT_EQ(NewTypeMetalist(*L, "FILE*"), mt);
  EXPECT_EQ(GetTypeMetalist(*L, "FILE*").As<LOAList>(), mt);
  EXPECT_EQ(L->G->Registry->RawGetString("FILE*").As<LOAList>(), mt);
}

TEST_F(Aux, MetaFieldsAndToStringMeta) {
  LOAList* t = NewOAList(*L);
  LOAList* mt = NewOAList(*L);
  t->SetMetalist(LValue(mt));
  // Rooting t is enough to keep mt alive too, since t refers to it as its metalist.
  Rooted keep(L->heap(), LValue(t));
  // With no "__tostring" in the metalist a default text is made, of which only the type is
  // checked.
  EXPECT_EQ(ToStringMeta(*L, LValue(t)).Type(), LValueType::kString);
  EXPECT_EQ(ToStringMeta(*L, LValue::Number(1.5)).String(), "1.5");
  EXPECT_TRUE(CallMeta(*L, LValue(t), "__tostring").IsNil());

  // "__tostring" answers 42: the number itself, not its text.
  mt->RawSetString("__tostring", LValue(NewProc(*L, [](LState& L) {
                     Push(L, LValue::Number(42));
                     return 1;
                   })));
  const LValue text = ToStringMeta(*L, LValue(t));
  EXPECT_EQ(text.Type(), LValueType::kNumber);
  EXPECT_EQ(text.String(), "42");
  EXPECT_EQ(GetMetaField(*L, LValue(t), "__tostring").Type(), LValueType::kProc);
  // A number has no metalist here, so the lookup gives nil and does not raise.
  EXPECT_TRUE(GetMetaField(*L, LValue::Number(1), "__tostring").IsNil());
  // Read raw: a protected metalist still answers with its own events.
  mt->RawSetString("__metalist", LValue::Number(5));
  EXPECT_EQ(GetMetaField(*L, LValue(t), "__tostring").Type(), LValueType::kProc);
  // L->GetMetalist answers with the "__metalist" field, 5, while GetMetaField above still found
  // the proc in the real list.
  EXPECT_EQ(L->GetMetalist(LValue(t)).String(), "5");
  // The helpers must leave the stack as they found it, even where they called a script-visible
  // proc on the way.
  EXPECT_EQ(L->reg.Top(), 0);
}

}  // namespace
}  // namespace oa

namespace oa {
namespace {

// Host procs that check their arguments, called from script lines.
class Checks : public ::testing::Test {
 protected:
  // Registers one global proc per checker. Most return the checked value, so a row shows the
  // conversion as well as the check. "optint" reads argument 3 and "option" argument 2, which is
  // why their rows pass filler values first.
  Checks() {
    static constexpr LibProc kProcs[] = {
        {"int", [](LState& L) { return push(L, LValue::Number(static_cast<double>(CheckInt(L, 1)))); }},
        {"int64", [](LState& L) { return push(L, LValue::Number(static_cast<double>(CheckInt64(L, 1)))); }},
        {"num", [](LState& L) { return push(L, LValue::Number(CheckNumber(L, 1))); }},
        {"str", [](LState& L) { return push(L, NewString(L, CheckString(L, 1))); }},
        {"bool", [](LState& L) { return push(L, LValue::Bool(CheckBool(L, 1))); }},
        {"list", [](LState& L) { return push(L, LValue(CheckOAList(L, 1))); }},
        {"fn", [](LState& L) { return push(L, LValue(CheckProc(L, 1))); }},
        {"any", [](LState& L) { return push(L, CheckAny(L, 1)); }},
        {"optint", [](LState& L) { return push(L, LValue::Number(static_cast<double>(OptInt(L, 3, 10)))); }},
        {"optstr", [](LState& L) { return push(L, NewString(L, OptString(L, 1, "dflt"))); }},
        {"types",
         [](LState& L) {
           // CheckTypes gives no value back, so success shows as an empty result text.
           CheckTypes(L, 1, {LValueType::kNumber, LValueType::kString});
           return 0;
         }},
        {"option", [](LState& L) { return push(L, LValue::Number(CheckOption(L, 2, {"r", "w"}))); }},
        {"where", [](LState& L) { return push(L, NewString(L, L.Where(0))); }},
    };
    for (const LibProc& p : kProcs) Register(*L, p.Name, p.Fn);
  }
  // Static, so that the lambdas above can call it without a capture; they need to stay captureless
  // to convert to plain function pointers.
  static int push(LState& L, const LValue& v) {
    Push(L, v);
    return 1;
  }
  // The chunk name "t.oa" is what the expected positions start with. A chunk that fails to load
  // gets a prefix of its own, so it cannot pass for an error raised by a checker.
  std::string Run(std::string_view script) {
    const ApiResult<LProc*> loaded = Load(*L, script, "t.oa");
    if (!loaded) return "load error: " + loaded.Err->Object.get().String();
    return Results(*L, LValue(loaded.Value));
  }
  LStateHandle L = newLState();
};

TEST_F(Checks, MessagesAndValues) {
  // Some rules the rows pin down: int cuts toward zero, so 2.9 gives 2 and -2.9 gives -2; NaN
  // gives the lowest 64-bit integer; a text such as '5' is not taken for a number; any() fails
  // where any(nil) passes, so a missing argument differs from nil; optint treats both as absent
  // and gives 10; option returns the 0-based place of the choice, 1 for 'w', and is
  // case-sensitive.
  const struct {
    const char* script;
    const char* want;
  } rows[] = {
      {"return int(2.9), int(-2.9), int64(7)", "2, -2, 7"},
      {"return int(0/0)", "-9223372036854775808"},
      {"return int()", "error: t.oa:1: invalid argument #1 to int (num expected, got nil)"},
      {"return int('5')", "error: t.oa:1: invalid argument #1 to int (num expected, got str)"},
      {"return num(1.5)", "1.5"},
      {"return num('5')", "error: t.oa:1: invalid argument #1 to num (num expected, got str)"},
      {"return str('s')", "\"s\""},
      {"return str(5)", "error: t.oa:1: invalid argument #1 to str (str expected, got num)"},
      {"return bool(false)", "false"},
      {"return bool(0)", "error: t.oa:1: invalid argument #1 to bool (bool expected, got num)"},
      {"return list(proc() end)", "error: t.oa:1: invalid argument #1 to list (list expected, got proc)"},
      {"return fn({})", "error: t.oa:1: invalid argument #1 to fn (proc expected, got list)"},
      {"return any()", "error: t.oa:1: invalid argument #1 to any (value expected)"},
      {"return any(nil)", "nil"},
      {"return optint(1, 2)", "10"},
      {"return optint(1, 2, nil)", "10"},
      {"return optint(1, 2, 3.7)", "3"},
      {"return optint(1, 2, 'x')", "error: t.oa:1: invalid argument #3 to optint (num expected, got str)"},
      {"return optstr(), optstr('x')", "\"dflt\", \"x\""},
      {"return optstr(1)", "error: t.oa:1: invalid argument #1 to optstr (str expected, got num)"},
      {"types(1) return types('s')", ""},
      {"return types({})", "error: t.oa:1: invalid argument #1 to types (num or str expected, got list)"},
      {"return option(1, 'w'), option(0, 'r')", "1, 0"},
      {"return option(1, 'x')", "error: t.oa:1: invalid argument #2 to option (invalid option: x (must be one of r,w))"},
      {"return option(1, 'W')", "error: t.oa:1: invalid argument #2 to option (invalid option: W (must be one of r,w))"},
      {"return option(1, 5)", "error: t.oa:1: invalid argument #2 to option (str expected, got num)"},
      {"return where()", "\"[G]:\""},
      // The position is the calling script line; the name is the one the
      // proc was called under.
      {"dcl x = 1\n\nreturn int(x, 'a') + str(x)", "error: t.oa:3: invalid argument #1 to str (str expected, got num)"},
      {"dcl other = int\nreturn other('z')", "error: t.oa:2: invalid argument #1 to other (num expected, got str)"},
  };
  for (const auto& r : rows) EXPECT_EQ(Run(r.script), r.want) << r.script;
  // The rows share one state, so anything left on the stack by a value row or an error row would
  // show here.
  EXPECT_EQ(L->reg.Top(), 0);
}

}  // namespace
}  // namespace oa
