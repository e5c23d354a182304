/*
 * Drives coroutines from C++ through Resume, Yield and Status, and compares each outcome as a
 * short text. Host procs registered by the fixture let script bodies yield, raise, ask for a
 * status and resume from inside. The cases follow a thread from its first resume to its end, and
 * then cover refusals, host bodies and wrapped threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oa/api/oaapi.h"
#include "oa/api/oaapi_testenv.h"
#include "oa/api/oaload.h"

namespace oa {
namespace {

using apitest::HostProc;
using apitest::Results;
using apitest::ValueText;

using apitest::N;

// "<state>: <values>" or "<state>: error <value>".
std::string Text(const ResumeResult& r) {
  // The state is printed as its enum number: 0 for ended, 1 for yielded, 2 for failed. A body
  // without results gives "0: nil", because Resume puts one nil into an empty list of values.
  std::string text = std::to_string(static_cast<int>(r.State)) + ":";
  if (r.Err) return text + " error " + ValueText(r.Err->Object.get());
  for (std::size_t i = 0; i < r.Values.values.size(); ++i) text += (i > 0 ? ", " : " ") + ValueText(r.Values.values[i]);
  return text;
}

class HostResume : public ::testing::Test {
 protected:
  // keep_ is built from the heap of L, so L has to be declared before it. Destruction runs the
  // other way round, and the roots go before the state.
  HostResume() : keep_(L->heap()) {
    // yield(...) yields its arguments from the host side; status(co) and
    // resume(co) report what the API gives.
    Register(*L, "yield", [](LState& L) {
      // An initializer list has a length fixed in the source, so there is one call per count.
      // Arguments after the second are not yielded.
      std::vector<LValue> args;
      for (std::int64_t i = 1; i <= GetTop(L); ++i) args.push_back(Get(L, i));
      if (args.empty()) return Yield(L, {});
      if (args.size() == 1) return Yield(L, {args[0]});
      return Yield(L, {args[0], args[1]});
    });
    // The return type is spelled out because the body has no return statement: Error leaves by
    // raising.
    Register(*L, "error", [](LState& L) -> int { L.Error(Get(L, 1), GetTop(L) >= 2 ? static_cast<int>(ToInt(L, 2)) : 1); });
    Register(*L, "status", [](LState& L) {
      Push(L, NewString(L, Status(L, *CheckThreadArg(L))));
      return 1;
    });
    Register(*L, "resume", [](LState& L) {
      // Passing no body means a thread that was not started cannot be started from here; it is
      // refused as dead.
      Push(L, NewString(L, Text(Resume(L, *CheckThreadArg(L), nullptr, {}))));
      return 1;
    });
  }
  static LState* CheckThreadArg(LState& L) { return ToThread(L, 1); }

  // The new thread is rooted in keep_, since nothing in the state refers to it between two
  // resumes.
  LState& NewCo() {
    LState* co = L->NewThread();
    keep_.values.push_back(LValue(co));
    return *co;
  }
  LProc* Body(std::string_view text) {
    const ApiResult<LProc*> loaded = Load(*L, text, "t.oa");
    EXPECT_TRUE(loaded.ok());
    keep_.values.push_back(LValue(loaded.Value));
    return loaded.Value;
  }

  LStateHandle L = newLState();
  RootedValues keep_;
};

TEST_F(HostResume, ResumesInTurn) {
  // Each body, resumed with each row's values in turn.
  struct Step {
    std::vector<double> args;
    std::string want;
  };
  struct Case {
    std::string body;
    std::vector<Step> steps;
  };
  // In the fourth row the first resume yields 1 and 2. The second supplies 3 for a and reaches the
  // empty yield, shown as nil. The third supplies 4 for b, and the sum 7 ends the thread.
  const Case cases[] = {
      {"return 1, 2", {{{}, "0: 1, 2"}, {{}, "2: error \"can not resume a dead thread\""}}},
      {"", {{{}, "0: nil"}}},
      {"dcl a, b = yield(...) return a, b", {{{7}, "1: 7"}, {{8}, "0: 8, nil"}}},
      {"dcl a = yield(1, 2) dcl b = yield() return a + b", {{{}, "1: 1, 2"}, {{3}, "1: nil"}, {{4}, "0: 7"}}},
      // A tail call of the host proc makes it the bottom frame.
      {"return yield(5)", {{{}, "1: 5"}, {{6, 7}, "0: 6, 7"}, {{}, "2: error \"can not resume a dead thread\""}}},
      {"error('bad')", {{{}, "2: error \"t.oa:1: bad\""}, {{}, "2: error \"can not resume a dead thread\""}}},
  };
  for (const Case& c : cases) {
    LState& co = NewCo();
    LProc* body = Body(c.body);
    for (const Step& s : c.steps) {
      // The same body goes in at every step, but Resume uses it only for a thread that has no
      // frame yet and is not dead. A step can pass two values at most.
      ResumeResult r = s.args.empty()      ? Resume(*L, co, body, {})
                       : s.args.size() == 1 ? Resume(*L, co, body, {N(s.args[0])})
                                            : Resume(*L, co, body, {N(s.args[0]), N(s.args[1])});
      EXPECT_EQ(Text(r), s.want) << c.body;
    }
    EXPECT_EQ(Status(*L, co), "dead") << c.body;
    EXPECT_EQ(L->G->CurrentThread, L.get());
  }
}

TEST_F(HostResume, AHostBodyThatYields) {
  LState& co = NewCo();
  // Swaps its two arguments, so the expected "2, 1" shows that they reached the body and that the
  // yielded values came from it.
  LProc* body = HostProc(*L, [](LState& L) { return Yield(L, {Get(L, 2), Get(L, 1)}); });
  keep_.values.push_back(LValue(body));
  EXPECT_EQ(Text(Resume(*L, co, body, {N(1), N(2)})), "1: 2, 1");
  EXPECT_EQ(Status(*L, co), "suspended");
  // Nothing is left to continue: the next resume ends it with its values,
  // without running the body again.
  EXPECT_EQ(Text(Resume(*L, co, body, {N(3)})), "0: 3");
  EXPECT_EQ(Status(*L, co), "dead");
}

TEST_F(HostResume, StatusesAndRefusalsSeenFromInside) {
  LState& co = NewCo();
  LState& other = NewCo();
  LProc* otherBody = Body("yield()");
  // Runs other up to its yield, so that the status taken from inside co is that of a thread really
  // waiting.
  ASSERT_EQ(Text(Resume(*L, other, otherBody, {})), "1: nil");
  L->G->Globals->RawSetString("self", LValue(&co));
  L->G->Globals->RawSetString("main", LValue(L.get()));
  L->G->Globals->RawSetString("other", LValue(&other));
  // While co runs, main is its resumer and therefore "normal". Both resume calls are refused
  // before anything is entered, and the refusal arrives as a text, which explains the nested
  // quotes.
  EXPECT_EQ(Text(Resume(*L, co, Body("return status(self), status(main), status(other), resume(self), resume(main)"), {})),
            R"(0: "running", "normal", "suspended", "2: error "can not resume a running thread"", )"
            R"("2: error "can not resume a running thread"")");
  EXPECT_EQ(Status(*L, other), "suspended");
  EXPECT_EQ(Status(*L, *L), "running");
}

TEST_F(HostResume, YieldOutsideACoroutineAndWrappedErrors) {
  EXPECT_EQ(Results(*L, LValue(Body("yield(1)"))), "error: t.oa:1: can not yield from outside of a coroutine");
  // A wrapped coroutine pushes no status and raises in its resumer: both
  // come back the same way.
  LState& co = NewCo();
  // Sends Resume down its branch that catches a raised ApiError. Level 0 in the body's error call
  // leaves the message without a position, hence plain "w".
  co.wrapped = true;
  LProc* body = Body("yield(4) error('w', 0)");
  EXPECT_EQ(Text(Resume(*L, co, body, {})), "1: 4");
  EXPECT_EQ(Text(Resume(*L, co, body, {})), "2: error \"w\"");
  EXPECT_EQ(Status(*L, co), "dead");
}

}  // namespace
}  // namespace oa
