#include "oa/lib/oalibchan.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "oa/api/oagroup.h"
#include "oa/lib/oalib_testenv.h"

namespace oa {
namespace {

using libtest::RunScript;

// One state group run by two host threads: the main state on this thread
// and a second state of the group on a worker.
class TwoThreads : public ::testing::Test {
 protected:
  TwoThreads() : keep(L->heap(), LValue(co)) {}

  // Runs the two scripts at once, `mine` on the main state here and
  // `theirs` on the worker's state; their results.
  std::pair<std::string, std::string> Run(const std::string& mine, const std::string& theirs) {
    std::string a;
    std::string b;
    // Both count before either runs, and each leaves as soon as its script
    // is done.
    auto self = std::make_unique<GroupMember>(*L);
    auto worker = std::make_unique<GroupMember>(*co);
    std::thread t([&b, &theirs, this, w = std::move(worker)]() mutable {
      {
        GroupTurn turn(*w);
        b = RunScript(*co, theirs);
      }
      w.reset();
    });
    {
      GroupTurn turn(*self);
      a = RunScript(*L, mine);
    }
    self.reset();
    t.join();
    return {a, b};
  }

  LStateHandle L = NewState();
  LState* co = L->NewThread();
  Rooted keep;
};

TEST_F(TwoThreads, ExchangeValuesOverChannels) {
  RunScript(*L, "ch = c.make(0) back = c.make(3)");
  // The worker sends numbers, then a list that the main state fills in and
  // sends back: the same list, not a copy. A close ends the receive loop.
  const auto [a, b] = Run(R"(
      dcl sum, n = 0, 0
      while true do
        dcl ok, v = ch:receive()
        if not ok then break end
        if type(v) == "list" then v.filled = "by main" back:send(v) else sum, n = sum + v, n + 1 end
      end
      return sum, n)",
                          R"(
      for i = 1, 1000 do ch:send(i) end
      dcl l = {}
      ch:send(l)
      dcl ok, got = back:receive()
      ch:close()
      return rawequal(got, l), l.filled)");
  EXPECT_EQ(a, "500500, 1000");
  EXPECT_EQ(b, "true, \"by main\"");
}

TEST_F(TwoThreads, SelectWaitsForEitherCaseAndLeavesTheOther) {
  RunScript(*L, "x = c.make(0) y = c.make(0) done = c.make(0)");
  // The main state waits on both; the worker completes the second case.
  // The first case must be gone from x afterwards: the worker's send on x
  // is then taken by a plain receive, not by the finished select.
  const auto [a, b] = Run(R"(
      dcl k, v, ok = c.select({"|<-", x}, {"|<-", y})
      dcl ok2, v2 = x:receive()
      done:send("over")
      return k, v, ok, v2)",
                          R"(
      y:send("on y")
      x:send("on x")
      return done:receive())");
  EXPECT_EQ(a, "2, \"on y\", true, \"on x\"");
  EXPECT_EQ(b, "true, \"over\"");
}

TEST_F(TwoThreads, WaitsNobodyCanCompleteFail) {
  RunScript(*L, "mine = c.make(0) theirs = c.make(0)");
  // Each side waits on its own channel. Whichever waits second finds the
  // other waiting too and fails; it then frees the other.
  auto script = [](std::string_view own, std::string_view other) {
    return "dcl ok, got, v = pcall(proc() return " + std::string(own) + ":receive() end)\n"
           "if ok then return 'got ' .. v end\n" +
           std::string(other) + ":send('freed')\n"
           "return got";
  };
  const auto [a, b] = Run(script("mine", "theirs"), script("theirs", "mine"));
  const std::set<std::string> got{a, b};
  EXPECT_EQ(got, (std::set<std::string>{"\"got freed\"", "\"t.oa:1: receive would wait for ever: no other host thread can send\""}))
      << a << " / " << b;

  // A thread that leaves the group without sending frees a waiting one
  // with the error.
  RunScript(*L, "empty = c.make(0)");
  const auto [left, waited] = Run("return 'left'", "return empty:receive()");
  EXPECT_EQ(left, "\"left\"");
  EXPECT_EQ(waited, "error: t.oa:1: receive would wait for ever: no other host thread can send");
}

TEST(ChannelSelect, ChoosesUniformlyAmongReadyCases) {
  LStateHandle L = NewState();
  // Two receive cases with a value waiting and two send cases with room
  // are ready in every round; the default never is. The counts of 10^4
  // rounds by position.
  const std::string counts = RunScript(*L, R"(
      dcl r1, r2, s1, s2 = c.make(1), c.make(1), c.make(1), c.make(1)
      r1:send(1) r2:send(2)
      dcl n = {0, 0, 0, 0, 0}
      for i = 1, 10000 do
        dcl k = c.select({"|<-", r1}, {"<-|", s1, 1}, {"default"}, {"|<-", r2}, {"<-|", s2, 2})
        n[k] = n[k] + 1
        if k == 1 then r1:send(1) elseif k == 4 then r2:send(2) elseif k == 2 then s1:receive() else s2:receive() end
      end
      return n[1], n[2], n[3], n[4], n[5])");
  std::array<double, 5> n{};
  std::istringstream in(counts);
  for (double& x : n) {
    in >> x;
    in.ignore(2);
  }
  ASSERT_TRUE(in || in.eof()) << counts;
  EXPECT_EQ(n[2], 0) << counts;
  double chi2 = 0;
  for (const double x : {n[0], n[1], n[3], n[4]}) chi2 += (x - 2500) * (x - 2500) / 2500;
  // Three degrees of freedom: a uniform choice exceeds 30 about once in a
  // million runs; always taking the first ready case gives 30000.
  EXPECT_LT(chi2, 30.0) << counts;
}

}  // namespace
}  // namespace oa
