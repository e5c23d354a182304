/*
 * Drives field reads and writes, metalists and environments straight through the C++ interface of
 * a state, without running a script. The tests link lists through their metalists, then compare
 * either the text that Try returns or the identity of a list. Each test gets a fixture with its
 * own state, so a global or a kind's metalist set in one does not reach the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "oa/vm/oavm_testenv.h"

namespace oa {
namespace {

using testenv::Arg;
using testenv::N;
using testenv::S;

class Fields : public ::testing::Test {
 protected:
  Fields() : L(newLState()) { testenv::InstallTestProcs(*L); }
  LOAList* List() { return LOAList::NewOAList(L->heap()); }
  LValue Proc(LGProc fn) { return LValue(LProc::NewHost(L->heap(), L->G->Globals, fn)); }
  // Runs fn; its value's text, or "error:" and the raised value's text.
  std::string Try(const std::function<LValue()>& fn) {
    // Only ApiError is turned into text; another exception escapes and fails the test.
    try {
      const LValue v = fn();
      // Lists all come back as the same word, so checks on which list was returned use
      // As<LOAList>() instead.
      return v.Type() == LValueType::kList ? "list" : v.String();
    } catch (const ApiError& e) {
      return "error:" + e.Object.get().String();
    }
  }
  LStateHandle L;
};

TEST_F(Fields, ReadsThroughIndexChains) {
  // lists[i]'s metalist sends "__index" to lists[i + 1]; 101 lists.
  std::vector<LOAList*> lists;
  for (int i = 0; i < 101; ++i) lists.push_back(List());
  Rooted keep(L->heap(), LValue(lists[0]));
  for (int i = 0; i + 1 < 101; ++i) {
    LOAList* mt = List();
    mt->RawSetString("__index", LValue(lists[i + 1]));
    lists[i]->SetMetalist(LValue(mt));
  }
  // Starting at lists[0], the read reaches lists[99] after 99 steps, the last position the limit
  // still allows.
  lists[99]->RawSetString("deep", N(100));
  const LValue head(lists[0]);
  EXPECT_EQ(Try([&] { return L->getField(head, S(*L, "deep")); }), "100");  // in the 100th list
  // This read takes a 100th step to lists[100] and raises there, before finding out that the chain
  // ends at that list.
  EXPECT_EQ(Try([&] { return L->getField(head, S(*L, "nowhere")); }), "error: too many recursions in getlist");
  // Starting halfway, the walk needs 50 steps to reach lists[100], which has no metalist, so the
  // missing key is nil and not an error.
  EXPECT_EQ(Try([&] { return L->getField(LValue(lists[50]), S(*L, "nowhere")); }), "nil");
  EXPECT_EQ(Try([&] { return L->getField(N(1), N(1)); }), "error: attempt to index a non-list object(num)");
  EXPECT_EQ(Try([&] { return L->getField(LValue(List()), N(1)); }), "nil");
}

TEST_F(Fields, IndexProcGetsTheValueWhoseMetalistHeldIt) {
  // a -> b -> echo: echo is called with b and the key; only its first
  // result counts.
  LOAList* a = List();
  LOAList* b = List();
  Rooted keep(L->heap(), LValue(a));
  LOAList* ma = List();
  ma->RawSetString("__index", LValue(b));
  a->SetMetalist(LValue(ma));
  LOAList* mb = List();
  mb->RawSetString("__index", L->G->Globals->RawGetString("echo"));
  b->SetMetalist(LValue(mb));
  // Neither list holds "k". The walk moves from a to b, finds the proc in b's metalist and passes
  // b as the first argument, so b comes back rather than a.
  const LValue got = L->getField(LValue(a), S(*L, "k"));
  EXPECT_EQ(got.As<LOAList>(), b);
}

TEST_F(Fields, NewIndexOnlyForMissingKeys) {
  // "__newindex" records its three arguments in the list `log`.
  LOAList* log = List();
  // The proc below finds the list under this name in Globals.
  L->G->Globals->RawSetString("log", LValue(log));
  LOAList* t = List();
  L->G->Globals->RawSetString("t", LValue(t));
  LOAList* mt = List();
  mt->RawSetString("__newindex", Proc([](LState& L) {
                     LOAList* log = L.G->Globals->RawGetString("log").As<LOAList>();
                     for (int i = 1; i <= 3; ++i) log->Append(Arg(L, i));
                     return 0;
                   }));
  t->SetMetalist(LValue(mt));
  t->RawSetString("have", N(1));
  L->setField(LValue(t), S(*L, "have"), N(2));  // present: stored raw
  L->setField(LValue(t), S(*L, "new"), N(3));   // absent: the proc, nothing stored
  EXPECT_EQ(t->RawGetString("have").num(), 2);
  EXPECT_TRUE(t->RawGetString("new").IsNil());
  // Three entries mean a single call; had the store to "have" also reached the proc, there would
  // be six.
  ASSERT_EQ(log->Len(), 3);
  EXPECT_EQ(log->RawGetInt(1).As<LOAList>(), t);
  EXPECT_EQ(log->RawGetInt(2).String(), "new");
  EXPECT_EQ(log->RawGetInt(3).num(), 3);

  // A list without a metalist has no "__newindex" to take the call, so the bad keys get as far as
  // the checks in RawSet.
  LOAList* plain = List();
  Rooted keep(L->heap(), LValue(plain));
  EXPECT_EQ(Try([&] {
              L->setField(LValue(plain), N(NAN), N(1));
              return LNil;
            }),
            "error: list index is NaN");
  EXPECT_EQ(Try([&] {
              L->setField(LValue(plain), LNil, N(1));
              return LNil;
            }),
            "error: list index is nil");
  EXPECT_EQ(Try([&] {
              L->setField(S(*L, "s"), N(1), N(1));
              return LNil;
            }),
            "error: attempt to index a non-list object(str)");
}

TEST_F(Fields, KindMetalistsAreSharedByTheGroup) {
  // A str metalist set from the main state serves a coroutine's strs too,
  // and its "__index" makes fields of strs readable.
  LOAList* mt = List();
  LOAList* methods = List();
  methods->RawSetString("len", N(3));
  mt->RawSetString("__index", LValue(methods));
  // The string "x" only selects the kind; the metalist is not tied to that one value.
  L->SetMetalist(S(*L, "x"), LValue(mt));
  LState* co = L->NewThread();
  Rooted keep(L->heap(), LValue(co));
  EXPECT_EQ(co->GetMetalist(S(*co, "other")).As<LOAList>(), mt);
  // The str is not a list, so the walk goes through its kind's "__index" to methods, where "len"
  // is 3.
  EXPECT_EQ(Try([&] { return co->getField(S(*co, "abc"), S(*co, "len")); }), "3");
  // Setting nil through the number 1 clears the slot that the number 2 reads as well.
  L->SetMetalist(N(1), LNil);
  EXPECT_TRUE(L->GetMetalist(N(2)).IsNil());
  EXPECT_EQ(Try([&] {
              L->SetMetalist(LValue(List()), N(1));
              return LNil;
            }),
            "error: metalist must be a list or nil, but got num");
}

TEST_F(Fields, ProtectedMetalist) {
  LOAList* t = List();
  Rooted keep(L->heap(), LValue(t));
  LOAList* mt = List();
  LOAList* base = List();
  base->RawSetString("k", N(1));
  // A plain number is enough here: whatever non-nil value the field holds is what GetMetalist
  // reports.
  mt->RawSetString("__metalist", N(5));
  mt->RawSetString("__index", LValue(base));
  t->SetMetalist(LValue(mt));
  EXPECT_EQ(L->GetMetalist(LValue(t)).String(), "5");
  // The raw lookup skips the "__metalist" field and gives the real list.
  EXPECT_EQ(L->metalist(LValue(t), true).As<LOAList>(), mt);
  EXPECT_EQ(Try([&] { return L->getField(LValue(t), S(*L, "k")); }), "1");  // the events still work
}

TEST_F(Fields, Environments) {
  LOAList* env = List();
  Rooted keep(L->heap(), LValue(env));
  const LValue f = L->G->Globals->RawGetString("echo");
  // From here on, echo has an environment other than Globals, while the state's own stays as it
  // was, as the check on L below shows.
  L->SetFEnv(f, LValue(env));
  EXPECT_EQ(L->GetFEnv(f).As<LOAList>(), env);
  LUserData* ud = LUserData::New(L->heap(), L->Env);
  L->SetFEnv(LValue(ud), LValue(env));
  EXPECT_EQ(L->GetFEnv(LValue(ud)).As<LOAList>(), env);
  EXPECT_EQ(L->GetFEnv(LValue(L.get())).As<LOAList>(), L->G->Globals);
  EXPECT_TRUE(L->GetFEnv(N(1)).IsNil());
  EXPECT_EQ(Try([&] {
              // A number has no environment to replace, but env is a list, so the call returns
              // quietly.
              L->SetFEnv(N(1), LValue(env));  // nothing happens
              return LNil;
            }),
            "nil");
  EXPECT_EQ(Try([&] {
              // The same target with a str as env raises, because env is tested first.
              L->SetFEnv(N(1), S(*L, "e"));
              return LNil;
            }),
            "error: cannot use str as an environment");
}

}  // namespace
}  // namespace oa
