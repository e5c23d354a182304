/*
 * Exercises the host API on fresh states and compares rendered values, raised messages and frame
 * records with expected texts. Some checks run inside a host proc, where indices count from that
 * proc's frame; others work on the bare state, where they count from the first register. The last
 * two tests load script text that calls a host proc named inspect, which records what the debug
 * operations say about the script frames beneath it. Objects needed across calls into the machine
 * are held in Rooted or RootedValues, since such calls may collect.
 */
#include "oa/api/oaapi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "oa/api/oaapi_testenv.h"
#include "oa/api/oaload.h"

namespace oa {
namespace {

using apitest::HostProc;
using apitest::InHostProc;
using apitest::Raised;
using apitest::Results;
using apitest::ValueText;

using apitest::N;

// The values of the running frame as Results shows them.
std::string FrameText(LState& L) {
  // On a state without a running frame this lists all its registers, which is how the coroutine's
  // contents are checked later. An empty frame gives an empty text.
  std::string text;
  for (std::int64_t i = 1; i <= GetTop(L); ++i) {
    if (i > 1) text += ", ";
    text += ValueText(Get(L, i));
  }
  return text;
}

// The framework builds a new fixture for each test, so changed globals, environments and metalists
// do not carry over to the next one.
class HostApi : public ::testing::Test {
 protected:
  // The str is not rooted here; a caller that needs it across a call has to see to that.
  LValue S(std::string_view text) { return NewString(*L, text); }
  LStateHandle L = newLState();
};

TEST_F(HostApi, IndicesOfAHostProcFrame) {
  EXPECT_EQ(InHostProc(*L, {S("a"), S("b"), S("c")},
                       [](LState& L) {
                         // All six reads happen before the first push, because pushing would
                         // change both GetTop and what -1 names. With three arguments, 4 is above
                         // the top, 0 is no slot and -4 falls below the frame, so these three are
                         // nil.
                         const LValue got[] = {LValue::Number(static_cast<double>(GetTop(L))), Get(L, 1), Get(L, -1),
                                               Get(L, 4), Get(L, 0), Get(L, -4)};
                         for (const LValue& v : got) Push(L, v);
                         // Only the six topmost values are results; the three arguments below them
                         // are dropped.
                         return 6;
                       }),
            "3, \"a\", \"c\", nil, nil, nil");
}

TEST_F(HostApi, StackEditing) {
  // One case: args become the values of a host proc's frame and edit is run on that frame.
  struct Row {
    const char* name;
    std::vector<LValue> args;
    std::function<void(LState&)> edit;
    const char* want;  // the frame's values afterwards
  };
  const LValue v = S("v");
  const Rooted keep(L->heap(), v);  // the host procs' returns are safe points
  // SetTop(-2) on five values gives 5 - 2 + 1 = 4. Insert at 5 with two values leaves positions 3
  // and 4 to be filled with nil. Insert at -1 goes to the slot of the last value and pushes that
  // one up, so v ends up second.
  const Row rows[] = {
      {"SetTop(-2) drops one", {N(1), N(2), N(3), N(4), N(5)}, [](LState& L) { SetTop(L, -2); }, "1, 2, 3, 4"},
      {"SetTop(0) drops all", {N(1), N(2)}, [](LState& L) { SetTop(L, 0); }, ""},
      {"SetTop(7) adds nils", {N(1), N(2), N(3), N(4), N(5)}, [](LState& L) { SetTop(L, 7); },
       "1, 2, 3, 4, 5, nil, nil"},
      {"SetTop below the frame stops at it", {N(1)}, [](LState& L) { SetTop(L, -9); }, ""},
      {"Insert at 1", {N(1), N(2)}, [v](LState& L) { Insert(L, v, 1); }, "\"v\", 1, 2"},
      {"Insert at 0 means the first slot", {N(1)}, [v](LState& L) { Insert(L, v, 0); }, "\"v\", 1"},
      {"Insert above the top", {N(1), N(2)}, [v](LState& L) { Insert(L, v, 5); }, "1, 2, nil, nil, \"v\""},
      {"Insert at -1", {N(1), N(2)}, [v](LState& L) { Insert(L, v, -1); }, "1, \"v\", 2"},
      {"Remove(1)", {v, N(1), N(2)}, [](LState& L) { Remove(L, 1); }, "1, 2"},
      {"Remove(-1)", {N(1), N(2)}, [](LState& L) { Remove(L, -1); }, "1"},
      {"Remove above the top", {N(1)}, [](LState& L) { Remove(L, 3); }, "1"},
      {"Replace(5) with three values", {N(1), N(2), N(3)}, [v](LState& L) { Replace(L, 5, v); }, "1, 2, 3"},
      {"Replace(-2)", {N(1), N(2), N(3)}, [v](LState& L) { Replace(L, -2, v); }, "1, \"v\", 3"},
      {"Pop(2)", {N(1), N(2), N(3)}, [](LState& L) { Pop(L, 2); }, "1"},
  };
  for (const Row& r : rows) {
    std::string after;
    InHostProc(*L, r.args, [&](LState& L) {
      r.edit(L);
      // Taken inside the proc, because the frame is gone once InHostProc returns.
      after = FrameText(L);
      return 0;
    });
    EXPECT_EQ(after, r.want) << r.name;
  }
  // Whether an edit grew or shrank its frame, the return must have cleared all of it from the
  // registers.
  EXPECT_EQ(L->reg.Top(), 0);
}

TEST_F(HostApi, PopOfAnEmptyFrameRaises) {
  // Outside any script the position prefix is empty: the message begins with
  // its blank.
  EXPECT_EQ(InHostProc(*L, {N(1)},
                       [](LState& L) {
                         // The first pop takes the only argument and the second finds the frame
                         // empty.
                         Pop(L, 2);
                         return 0;
                       }),
            "error:  register underflow");
}

TEST_F(HostApi, XMoveToMovesAtMostTheFrame) {
  // The new coroutine has no frame, so its values are counted from its first register.
  LState* co = L->NewThread();
  Rooted keep(L->heap(), LValue(co));
  InHostProc(*L, {N(1), N(2), N(3)}, [co](LState& L) {
    // Takes 2 and 3, lowest first. The next call asks for ten but only 1 is left, so the coroutine
    // ends with 2, 3, 1.
    XMoveTo(L, *co, 2);
    EXPECT_EQ(FrameText(L), "1");
    XMoveTo(L, *co, 10);
    EXPECT_EQ(GetTop(L), 0);
    XMoveTo(L, L, 1);  // to itself: nothing
    return 0;
  });
  EXPECT_EQ(FrameText(*co), "2, 3, 1");
}

TEST_F(HostApi, PseudoIndices) {
  EXPECT_EQ(Get(*L, RegistryIndex).As<LOAList>(), L->G->Registry);
  EXPECT_EQ(Get(*L, GlobalsIndex).As<LOAList>(), L->G->Globals);
  EXPECT_EQ(Get(*L, EnvironIndex).As<LOAList>(), L->Env);
  EXPECT_TRUE(Get(*L, UpvalueIndex(1)).IsNil());  // no frame runs

  // Inside a proc the environment is the proc's own.
  LOAList* own = NewOAList(*L);
  Rooted keep(L->heap(), LValue(own));
  LProc* f = HostProc(*L, [own](LState& L) {
    EXPECT_EQ(Get(L, EnvironIndex).As<LOAList>(), own);
    LOAList* other = NewOAList(L);
    Replace(L, EnvironIndex, LValue(other));
    // Compared inside the proc, because the new list is a local of this lambda; the answer leaves
    // as the proc's result.
    Push(L, LValue::Bool(L.currentFrame->Fn->Env == other));
    return 1;
  });
  // Set before the call, so that the first check in the proc can tell its own environment from the
  // state's.
  f->Env = own;
  EXPECT_EQ(Results(*L, LValue(f)), "true");

  struct Row {
    std::int64_t index;
    LValue v;
    const char* want;
  };
  const Row rows[] = {
      {GlobalsIndex, N(1), "error:  _G must be a list(num)"},
      {EnvironIndex, S("x"), "error:  environment must be a list(str)"},
      {RegistryIndex, LTrue, "error:  registry must be a list(bool)"},
  };
  // These run inside a proc because without a frame the environment case would raise "no calling
  // environment" before looking at the kind of the value.
  for (const Row& r : rows) {
    EXPECT_EQ(InHostProc(*L, {},
                         [&r](LState& L) {
                           Replace(L, r.index, r.v);
                           return 0;
                         }),
              r.want);
  }
  // The value is a proper list, so the absence of a running frame is all that can raise.
  EXPECT_EQ(Raised([this] { Replace(*L, EnvironIndex, LValue(NewOAList(*L))); }), " no calling environment");

  LOAList* globals = NewOAList(*L);
  InHostProc(*L, {}, [globals](LState& L) {
    Replace(L, GlobalsIndex, LValue(globals));
    return 0;
  });
  // Read after the proc has returned: the globals list hangs on the shared G, not on the frame, so
  // the replacement outlasts the call.
  EXPECT_EQ(L->G->Globals, globals);
}

TEST_F(HostApi, ClosureUpvalues) {
  LProc* f = NewClosure(
      *L,
      [](LState& L) {
        Push(L, Get(L, UpvalueIndex(1)));
        Push(L, Get(L, UpvalueIndex(2)));
        Push(L, Get(L, UpvalueIndex(3)));  // beyond the captured values
        // Runs after the pushes, so the first call still returns "x". The upvalue belongs to the
        // closure rather than to one call, which is why the second call returns 9.
        Replace(L, UpvalueIndex(1), LValue::Number(9));
        Replace(L, UpvalueIndex(3), LValue::Number(9));  // nothing happens
        return 3;
      },
      {S("x"), S("y")});
  Rooted keep(L->heap(), LValue(f));
  EXPECT_EQ(Results(*L, LValue(f)), "\"x\", \"y\", nil");
  EXPECT_EQ(Results(*L, LValue(f)), "9, \"y\", nil");
}

TEST_F(HostApi, Conversions) {
  // The fields b, i, n and s are the expected answers of ToBool, ToInt, ToNumber and ToString for
  // v.
  struct Row {
    LValue v;
    bool b;
    std::int64_t i;
    double n;
    const char* s;
  };
  LOAList* list = NewOAList(*L);
  Rooted keep(L->heap(), LValue(list));
  // Blanks around a number and the hexadecimal form are accepted. Truncation goes toward zero, so
  // -2.7 gives -2 and not -3. The empty str and the number 0 both count as true.
  const Row rows[] = {
      {S(" 0x10 "), true, 16, 16, " 0x10 "},
      {S("1.9"), true, 1, 1.9, "1.9"},
      {S("letters"), true, 0, 0, "letters"},
      {S(""), true, 0, 0, ""},
      {N(-2.7), true, -2, -2.7, "-2.7"},
      {N(0), true, 0, 0, "0"},
      {LValue(list), true, 0, 0, ""},
      {LFalse, false, 0, 0, ""},
      {LNil, false, 0, 0, ""},
  };
  for (const Row& r : rows) {
    Push(*L, r.v);
    EXPECT_EQ(ToBool(*L, -1), r.b) << ValueText(r.v);
    EXPECT_EQ(ToInt(*L, -1), r.i) << ValueText(r.v);
    EXPECT_EQ(ToNumber(*L, -1), r.n) << ValueText(r.v);
    EXPECT_EQ(ToString(*L, -1), r.s) << ValueText(r.v);
    // Emptying the registers after each row means that a failed expectation in one row cannot
    // shift the values of the next.
    SetTop(*L, 0);
  }
  Push(*L, LValue(list));
  EXPECT_EQ(ToOAList(*L, 1), list);
  EXPECT_EQ(ToProc(*L, 1), nullptr);
  EXPECT_EQ(ToUserData(*L, 1), nullptr);
  SetTop(*L, 0);
}

TEST_F(HostApi, ObjLen) {
  // Makes an empty list whose "__len" proc returns answer, which it keeps as its first upvalue.
  auto withLen = [this](LValue answer) {
    LOAList* t = NewOAList(*L);
    LOAList* mt = NewOAList(*L);
    mt->RawSetString("__len", LValue(NewClosure(
                                      *L,
                                      [](LState& L) {
                                        Push(L, Get(L, UpvalueIndex(1)));
                                        return 1;
                                      },
                                      {answer})));
    t->SetMetalist(LValue(mt));
    return LValue(t);
  };
  LOAList* three = NewOAList(*L);
  for (int i = 1; i <= 3; ++i) three->RawSetInt(i, N(i));
  struct Row {
    LValue v;
    std::int64_t want;
  };
  // A "__len" answer of 7.9 is truncated to 7 and -1.5 to -1. The str "8" gives 0, since a result
  // that is not a num is not converted. A plain number has no length and gives 0 too.
  const Row rows[] = {
      {S("abcd"), 4}, {LValue(three), 3}, {N(5), 0}, {withLen(N(7.9)), 7}, {withLen(S("8")), 0}, {withLen(N(-1.5)), -1},
  };
  RootedValues keep(L->heap());  // ObjLen may collect
  // Every row is rooted before the first ObjLen runs, because a collection during one row could
  // otherwise free the values of a later one.
  for (const Row& r : rows) keep.values.push_back(r.v);
  for (const Row& r : rows) EXPECT_EQ(ObjLen(*L, r.v), r.want) << ValueText(r.v);
}

TEST_F(HostApi, ConcatAndComparisons) {
  EXPECT_EQ(Concat(*L, {S("a"), N(1), S("b")}), "a1b");
  EXPECT_EQ(Concat(*L, {}), "");
  const std::int64_t top = L->reg.Top();
  EXPECT_EQ(Raised([this] { Concat(*L, {S("a"), LTrue}); }), " cannot perform concat operation between str and bool");
  // The raise skipped Concat's own clean-up, so the two operands are still on the registers and
  // the old top is set back here.
  L->reg.SetTop(top);

  // Two lists that share an "__eq" proc answering true.
  LOAList* mt = NewOAList(*L);
  // The proc ignores its operands, so two distinct lists count as equal through it, while RawEqual
  // below still tells them apart.
  mt->RawSetString("__eq", LValue(NewProc(*L, [](LState& L) {
                     Push(L, LTrue);
                     return 1;
                   })));
  LOAList* a = NewOAList(*L);
  LOAList* b = NewOAList(*L);
  a->SetMetalist(LValue(mt));
  b->SetMetalist(LValue(mt));
  Rooted ka(L->heap(), LValue(a)), kb(L->heap(), LValue(b));
  EXPECT_TRUE(Equal(*L, LValue(a), LValue(b)));
  EXPECT_FALSE(RawEqual(LValue(a), LValue(b)));
  // Two strs made separately from the same bytes are equal without any metamethod.
  EXPECT_TRUE(RawEqual(S("x"), S("x")));
  EXPECT_FALSE(RawEqual(N(std::nan("")), N(std::nan(""))));
  EXPECT_TRUE(LessThan(*L, N(1), N(2)));
  // Ordering does not read a str as a number, although ToNumber would turn "2" into 2.
  EXPECT_EQ(Raised([this] { LessThan(*L, N(1), S("2")); }), " attempt to compare num with str");
}

TEST_F(HostApi, FieldsAndGlobals) {
  // A "__newindex" on the globals list sees SetGlobal of a new name;
  // "__index" answers GetGlobal of a missing one.
  LOAList* mt = NewOAList(*L);
  mt->RawSetString("__newindex", LValue(NewProc(*L, [](LState& L) {
                     // RawSet is needed: an ordinary write to the same list would find the key
                     // still missing and call this proc again. Index 1 is the list, 2 the key and
                     // 3 the value.
                     RawSet(L, ToOAList(L, 1), Get(L, 2), NewString(L, "seen " + ToString(L, 3)));
                     return 0;
                   })));
  mt->RawSetString("__index", LValue(NewProc(*L, [](LState& L) {
                     Push(L, NewString(L, "default " + ToString(L, 2)));
                     return 1;
                   })));
  L->G->Globals->SetMetalist(LValue(mt));
  SetGlobal(*L, "x", N(1));
  EXPECT_EQ(GetGlobal(*L, "x").String(), "seen 1");
  EXPECT_EQ(GetGlobal(*L, "y").String(), "default y");
  SetGlobal(*L, "x", N(2));  // an existing entry is stored raw
  // Read raw, so the answer must come from the stored entry and not from "__index". A text of
  // "seen 2" would mean that "__newindex" had run again.
  EXPECT_EQ(RawGet(L->G->Globals, S("x")).String(), "2");

  LOAList* t = NewOAList(*L);
  Rooted keep(L->heap(), LValue(t));
  // A fractional number as key, which GetField and SetField cannot express because they take a
  // text.
  SetOAList(*L, LValue(t), N(1.5), S("k"));
  EXPECT_EQ(GetOAList(*L, LValue(t), N(1.5)).String(), "k");
  SetField(*L, LValue(t), "name", S("n"));
  EXPECT_EQ(GetField(*L, LValue(t), "name").String(), "n");
  EXPECT_EQ(Raised([this, t] { RawSet(*L, t, LNil, N(1)); }), " list index is nil");
  EXPECT_EQ(Raised([this, t] { RawSet(*L, t, N(std::nan("")), N(1)); }), " list index is NaN");
  EXPECT_EQ(Raised([this] { GetField(*L, N(3), "x"); }), " attempt to index a non-list object(num)");
}

TEST_F(HostApi, CallsAndProtectedCalls) {
  Register(*L, "add", [](LState& L) {
    Push(L, LValue::Number(ToNumber(L, 1) + ToNumber(L, 2)));
    return 1;
  });
  // The proc goes first and its arguments above it; the call then replaces all three by the
  // results.
  Push(*L, GetGlobal(*L, "add"));
  Push(*L, N(2));
  Push(*L, N(3));
  Call(*L, 2, 3);  // one result, padded to three
  EXPECT_EQ(FrameText(*L), "5, nil, nil");
  SetTop(*L, 0);

  // The return type is spelled out because the body has no return statement to deduce it from;
  // RaiseError leaves by throwing.
  LProc* fail = NewProc(*L, [](LState& L) -> int { L.RaiseError("bad %v", 7); });
  Rooted keep(L->heap(), LValue(fail));
  P call;
  call.Fn = LValue(fail);
  call.Protect = true;
  std::optional<ApiError> err = CallByParam(*L, call, {N(1)});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Type, ApiErrorType::kRun);
  EXPECT_EQ(err->Object.get().String(), " bad 7");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix of
  // the trace.
  EXPECT_EQ(err->StackTrace.rfind("stack traceback:", 0), 0u);
  // The proc and its argument were pushed by CallByParam, and the failed protected call has
  // removed both.
  EXPECT_EQ(GetTop(*L), 0);

  // With a handler: its answer, kind error.
  call.Handler = NewProc(*L, [](LState& L) {
    // The handler finds the raised value at index 1. That text begins with its own blank, hence
    // the two blanks in "handled  bad 7".
    Push(L, NewString(L, "handled " + ToString(L, 1)));
    return 1;
  });
  err = CallByParam(*L, call, {});
  ASSERT_TRUE(err.has_value());
  // Without a handler the kind was kRun; a value supplied by a handler is reported as kError.
  EXPECT_EQ(err->Type, ApiErrorType::kError);
  EXPECT_EQ(err->Object.get().String(), "handled  bad 7");

  // Unprotected: the error propagates; GPCall keeps the results.
  call.Protect = false;
  EXPECT_EQ(Raised([&] { CallByParam(*L, call, {}); }), " bad 7");
  SetTop(*L, 0);
  // The argument arrives at index 1 of the called proc, and its two results stay on the registers
  // after success.
  EXPECT_FALSE(GPCall(
                   *L,
                   [](LState& L) {
                     Push(L, Get(L, 1));
                     Push(L, Get(L, 1));
                     return 2;
                   },
                   N(4))
                   .has_value());
  EXPECT_EQ(FrameText(*L), "4, 4");
  SetTop(*L, 0);
}

TEST_F(HostApi, StackLevelsAndInfo) {
  std::vector<std::string> seen;
  LProc* inner = HostProc(*L, [&seen](LState& L) {
    // Level 0 is this proc and level 1 the outer one. The outer proc is called with no frame
    // beneath it, so level 2 does not exist.
    auto [d0, ok0] = GetStack(L, 0);
    auto [d1, ok1] = GetStack(L, 1);
    auto [d2, ok2] = GetStack(L, 2);
    EXPECT_TRUE(ok0 && ok1);
    EXPECT_FALSE(ok2);
    EXPECT_EQ(d0.frame, L.currentFrame);
    EXPECT_EQ(d1.frame, L.currentFrame->Parent);
    for (Debug* d : {&d0, &d1}) {
      const ApiResult<LValue> r = GetInfo(L, "Snuf", *d, LNil);
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r.Value.As<LProc>(), d->frame->Fn);
      seen.push_back(d->What + " " + d->Name + " " + std::to_string(d->NUpvalues));
    }
    // Locals of a host frame are its values, all temporaries.
    auto [name1, v1] = GetLocal(L, d0, 1);
    // Index 0 is refused outright and 9 lies above the frame's top, so both give an empty name.
    auto [name0, v0] = GetLocal(L, d0, 0);
    auto [name9, v9] = GetLocal(L, d0, 9);
    seen.push_back(name1 + "=" + ValueText(v1) + " [" + name0 + "] [" + name9 + "]");
    // Writes straight into the running frame's register: the argument 5 becomes 8, which is then
    // pushed, returned and passed on by the outer proc as the final "8".
    EXPECT_EQ(SetLocal(L, d0, 1, LValue::Number(8)), "(*temporary)");
    Push(L, Get(L, 1));

    // The letter S is accepted and x then stops the call with an error that is returned, so the
    // proc carries on.
    const ApiResult<LValue> bad = GetInfo(L, "Sx", d0, LNil);
    EXPECT_FALSE(bad.ok());
    if (!bad.ok()) {
      EXPECT_EQ(bad.Err->Type, ApiErrorType::kRun);
      EXPECT_EQ(bad.Err->Object.get().String(), "invalid what: x");
    }
    Debug none;
    // With '>' the value takes the place of the frame's proc, and a number is no proc.
    const ApiResult<LValue> notProc = GetInfo(L, ">S", none, LValue::Number(1));
    EXPECT_FALSE(notProc.ok());
    if (!notProc.ok()) {
      EXPECT_EQ(notProc.Err->Object.get().String(), "debug info for variable that is not in a proc");
    }
    return 1;
  });
  Rooted keep(L->heap(), LValue(inner));
  LProc* outer = HostProc(*L, [inner](LState& L) {
    Push(L, LValue(inner));
    Push(L, LValue::Number(5));
    Call(L, 1, 1);
    return 1;
  });
  EXPECT_EQ(Results(*L, LValue(outer)), "8");
  // The inner proc's frame has a parent: "G" and the host caller's
  // "(anonymous)"; the bottom frame is "main segment". Both carry their
  // number as an upvalue.
  EXPECT_EQ(seen, (std::vector<std::string>{"G (anonymous) 1", "main main segment 1", "(*temporary)=5 [] []"}));
  // Names are kept for upvalues of script procs only. Host procs give "" here, although their
  // captured value can be reached through UpvalueIndex from inside.
  EXPECT_EQ(GetUpvalue(inner, 1).first, "");
  EXPECT_EQ(SetUpvalue(inner, 1, LNil), "");
}

}  // namespace
}  // namespace oa

namespace oa {
namespace {

// Frames of script procs as a host proc they called sees them.
TEST(HostApiScriptFrames, InfoLocalsAndUpvalues) {
  LStateHandle L = newLState();
  std::vector<std::string> seen;
  Rooted inspect(L->heap(), LValue(apitest::HostProc(*L, [&seen](LState& L) {
    // Level 0 is inspect itself, so level 1 is the script proc f that called it.
    auto [d1, ok1] = GetStack(L, 1);
    EXPECT_TRUE(ok1);
    const ApiResult<LValue> info = GetInfo(L, "Slnuf", d1, LNil);
    EXPECT_TRUE(info.ok());
    seen.push_back(d1.What + " " + d1.Source + " " + std::to_string(d1.LineDefined) + "-" +
                   std::to_string(d1.LastLineDefined) + " line " + std::to_string(d1.CurrentLine) + " " + d1.Name +
                   " upvalues " + std::to_string(d1.NUpvalues));
    // Positions 1 to 3 are a, b and c, with c holding "x" .. "u" = "xu"; 9 lies beyond the frame.
    for (std::int64_t n : {1, 2, 3, 9}) {
      auto [name, v] = GetLocal(L, d1, n);
      seen.push_back(std::to_string(n) + ":" + name + "=" + apitest::ValueText(v));
    }
    // Changes the caller's local while it waits for this call. Together with the upvalue set
    // below, it makes the script's last expression "r" .. "changed" .. "U".
    EXPECT_EQ(SetLocal(L, d1, 3, NewString(L, "changed")), "c");
    LProc* f = info.Value.As<LProc>();
    auto [uname, uv] = GetUpvalue(f, 1);
    seen.push_back("upvalue " + uname + "=" + apitest::ValueText(uv));
    EXPECT_EQ(GetUpvalue(f, 2).first, "");
    EXPECT_EQ(SetUpvalue(f, 1, NewString(L, "U")), "up");

    // This record has no frame, so the proc is described from its definition alone and the current
    // line is -1.
    Debug byProc;
    const ApiResult<LValue> direct = GetInfo(L, ">Sl", byProc, LValue(f));
    EXPECT_TRUE(direct.ok());
    seen.push_back("by proc " + byProc.What + " line " + std::to_string(byProc.CurrentLine));
    // Level 2 is the chunk that called f. Its frame has no parent, which makes it "main", and
    // nothing lies beneath it.
    auto [d2, ok2] = GetStack(L, 2);
    GetInfo(L, "S", d2, LNil);
    seen.push_back("level 2 " + d2.What);
    EXPECT_FALSE(GetStack(L, 3).second);
    Push(L, NewString(L, "r"));
    return 1;
  })));
  SetGlobal(*L, "inspect", inspect.get());
  const ApiResult<LProc*> chunk = Load(*L,
                                       "dcl up = 'u'\n"
                                       "dcl proc f(a, b)\n"
                                       "  dcl c = a .. up\n"
                                       "  dcl r = inspect(c)\n"
                                       "  return r .. c .. up\n"
                                       "end\n"
                                       "dcl v = f('x', 'y')\n"
                                       "return v",
                                       "t.oa");
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(Results(*L, LValue(chunk.Value)), "\"rchangedU\"");
  EXPECT_EQ(seen, (std::vector<std::string>{"Oa t.oa 2-6 line 4 f upvalues 1", "1:a=\"x\"", "2:b=\"y\"",
                                            "3:c=\"xu\"", "9:=nil", "upvalue up=\"u\"", "by proc Oa line -1",
                                            "level 2 main"}));
}

TEST(HostApiScriptFrames, TailCalledFrames) {
  LStateHandle L = newLState();
  std::string seen;
  Rooted inspect(L->heap(), LValue(apitest::HostProc(*L, [&seen](LState& L) {
    // Level 1 is h, which took over from g through the tail call; g's own level would come after
    // it.
    auto [d1, ok] = GetStack(L, 1);
    GetInfo(L, "Sn", d1, LNil);
    seen = d1.What + " " + d1.Name;
    return 0;
  })));
  SetGlobal(*L, "inspect", inspect.get());
  // In h the call of inspect is a statement followed by a return, so h's frame is still there to
  // be examined. In g the call of h is the returned expression, which makes it a tail call.
  const ApiResult<LProc*> chunk = Load(*L,
                                       "dcl proc h() inspect() return 1 end\n"
                                       "dcl proc g() return h() end\n"
                                       "dcl r = g() return r",
                                       "t.oa");
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(Results(*L, LValue(chunk.Value)), "1");
  EXPECT_EQ(seen, "tail <t.oa:1>");
}

}  // namespace
}  // namespace oa
