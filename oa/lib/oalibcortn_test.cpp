#include "oa/lib/oalibcortn.h"

#include <gtest/gtest.h>

#include <string>

#include "oa/lib/oalib_testenv.h"

namespace oa {
namespace {

using libtest::Case;
using libtest::RunScript;

// Every value of a call joined by ",", so that a count mismatch shows.
constexpr const char* kAll = R"(
dcl proc text(v)
  if v == nil then return "nil" end
  if v == true then return "true" end
  if v == false then return "false" end
  if type(v) == "list" or type(v) == "thread" or type(v) == "proc" then return "<" .. type(v) .. ">" end
  return v .. ""
end
dcl proc all(...)
  dcl out = ""
  for i = 1, select("#", ...) do
    if i > 1 then out = out .. "," end
    out = out .. text((select(i, ...)))
  end
  return out
end
)";

void ExpectCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    LStateHandle L = NewState();
    EXPECT_EQ(RunScript(*L, std::string(kAll) + c->script), c->want) << c->script;
  }
}

// Resumes from script code run the coroutine in the resumer's own loop;
// what goes back and forth is what a resume with a loop of its own gives.
TEST(CoroutineSwitches, ValuesEachWay) {
  const Case cases[] = {
      // Yields from script procs nested in the body, with the values the
      // next resume passes as their results.
      {R"(
dcl proc deeper(n, x)
  if n == 0 then dcl a, b = g.yield(x, x + 1) return a + (b or 0) end
  dcl r = deeper(n - 1, x)
  return r
end
dcl co = g.create(proc(x) dcl s = 0 for i = 1, 3 do s = s + deeper(5, x + i) end return "sum", s end)
return all(g.resume(co, 10)) .. " " .. all(g.resume(co, 1, 2)) .. " " .. all(g.resume(co, 3)) .. " " ..
       all(g.resume(co, 4, 5, 6)) .. " " .. all(g.resume(co)) .. " " .. g.status(co))",
       R"("true,11,12 true,12,13 true,13,14 true,sum,15 false,can not resume a dead thread dead")"},
      // As many results as the resume's caller wants, nil for those
      // missing, and every one for a call that takes them all.
      {R"(
dcl co = g.create(proc(...) dcl a = {...} while true do a = {g.yield(unpack(a))} end end)
g.resume(co, 1, 2, 3)
dcl one = g.resume(co, 4, 5)
dcl p, q, r, s = g.resume(co, 6)
return one, p, q, r, s, all(g.resume(co)), all(g.resume(co, 7, 8)), (g.resume(co, 9)))",
       R"(true, true, 6, nil, nil, "true", "true,7,8", true)"},
      {R"(
dcl co = g.create(proc() g.yield(unpack({}, 1, 300)) end)
return select("#", g.resume(co)))",
       "301"},
      // A coroutine that resumes others, plain and wrapped, each way in.
      {R"(
dcl w = g.wrap(proc()
  dcl c = g.create(proc() g.yield(1) g.yield(2) end)
  g.yield(all(g.resume(c))) g.yield(all(g.resume(c)))
  return all(g.resume(c))
end)
dcl cw = g.create(proc() dcl ww = g.wrap(proc() g.yield("a") return "b" end) g.yield(ww()) return ww() end)
return w(), w(), w(), all(g.resume(cw)), all(g.resume(cw)), all(g.resume(cw)))",
       R"("true,1", "true,2", "true", "true,a", "true,b", "false,can not resume a dead thread")"},
      // A yield the body returns at once (a tail call) ends the thread
      // with the next resume's values.
      {R"(
dcl co = g.create(proc(x) return g.yield(x * 2) end)
return all(g.resume(co, 5)), all(g.resume(co, 7, 8)), g.status(co))",
       R"("true,10", "true,7,8", "dead")"},
      // The resumer's last frame ends with the resume (a tail call).
      {R"(
dcl tc = g.create(proc() return g.resume(g.create(proc() g.yield(5) end)) end)
return all(g.resume(tc)), g.status(tc))",
       R"("true,true,5", "dead")"},
      // Yields made in the coroutine's own loop (a resume through pcall)
      // and in the resumer's, in turn: each resume goes on where the last
      // one left it.
      {R"(
dcl co = g.create(proc(a) dcl b = g.yield(a + 1) dcl c = g.yield(b * 2) dcl d = g.yield(c .. "!") return d, a end)
return all(pcall(g.resume, co, 1)), all(g.resume(co, 5)), all(pcall(g.resume, co, "x")), all(g.resume(co, 9)),
       g.status(co))",
       R"("true,true,2", "true,10", "true,true,x!", "true,9,1", "dead")"},
      // A status and one value wanted, with one value yielded, none and
      // three; resumes of one value and of two.
      {R"(
dcl co = g.create(proc(x)
  while true do
    dcl a = g.yield(x + 1)
    dcl b, c = g.yield()
    x = g.yield(a, b, c)
  end
end)
dcl out = ""
for i = 1, 2 do
  dcl ok1, v1 = g.resume(co, i)
  dcl ok2, v2 = g.resume(co, i * 10)
  dcl ok3, v3 = g.resume(co, i, i + 1)
  out = out .. all(ok1, v1, ok2, v2, ok3, v3) .. " "
end
return out .. all(g.resume(co, 7)))",
       R"("true,2,true,nil,true,10 true,3,true,nil,true,20 true,8")"},
      // Collections while the two switch, each holding its values.
      {R"(
dcl co = g.create(proc() dcl t = {} for i = 1, 200000 do t[(i - 1) % 100 + 1] = {i} g.yield(#t, t[1][1]) end end)
dcl sum = 0
for i = 1, 200000 do dcl ok, n, first = g.resume(co) sum = sum + n + first end
return sum)",
       "20010195050"},
  };
  ExpectCases(std::begin(cases), std::end(cases));
}

TEST(CoroutineSwitches, ErrorsAndRefusals) {
  const Case cases[] = {
      // An error in a nested frame ends the thread; what its closures
      // captured keeps the last value.
      {R"(
dcl keep
dcl bad = g.create(proc()
  dcl v = 1
  keep = proc() return v end
  dcl proc f() v = 2 error({msg = "x"}) end
  g.yield()
  f()
end)
g.resume(bad)
dcl ok, e = g.resume(bad)
return ok, e.msg, keep(), g.status(bad))",
       R"(false, "x", 2, "dead")"},
      // After a switch from script code: a thread that failed is dead to
      // the next resume, and a wrapped one's thread resumed by name keeps
      // the wrapped form (no status).
      {R"(
dcl c = g.create(proc() g.yield(1) error("x", 0) end)
dcl th
dcl w = g.wrap(proc() th = g.running() g.yield(10) g.yield(20) return "end" end)
return all(g.resume(c)), all(g.resume(c)), all(g.resume(c)), all(w()), all(g.resume(th)), all(g.resume(th)),
       all(pcall(g.resume, th)), g.status(c), g.status(th))",
       R"("true,1", "false,x", "false,can not resume a dead thread", "10", "20", "end", )"
       R"("false,t.oa:22: can not resume a dead thread", "dead", "dead")"},
      // Failures along a chain of resumers: each comes back to its own.
      {R"(
dcl inner = g.create(proc(a) g.yield(a * 2) dcl t = nil return t.x end)
dcl seen = ""
dcl outer = g.create(proc()
  seen = all(g.resume(inner, 4)) .. " " .. all(g.resume(inner)) .. " " .. all(g.resume(inner))
  g.yield("outer yields")
  error("outer fails", 0)
end)
return all(g.resume(outer)), seen, all(g.resume(outer)), g.status(outer), g.status(inner))",
       R"("true,outer yields", "true,8 false,t.oa:18: attempt to index a non-list object(nil) )"
       R"(false,can not resume a dead thread", "false,outer fails", "dead", "dead")"},
      // A yield inside a host call is refused in the coroutine, which goes on.
      {R"(
dcl x = g.create(proc() return g.status(g.running()), pcall(proc() g.yield(1) end) end)
return all(g.resume(x)))",
       R"("true,running,false,t.oa:18: can not yield across a host call")"},
      // Nested resumes count as the host calls they were: the chain ends
      // at the same depth, plain or wrapped.
      {R"(
dcl proc nest(n)
  dcl c = g.create(proc() return nest(n + 1) end)
  dcl ok, v = g.resume(c)
  if ok then return v end
  return n .. ":" .. v
end
dcl proc nestw(n) return g.wrap(proc() return nestw(n + 1) end)() end
return nest(1), pcall(nestw, 1))",
       R"("256:t.oa: stack overflow", false, "t.oa: stack overflow")"},
      // A yield or a resume is a call that needs a frame: with the frame
      // stack full it overflows there, one frame less and it switches.
      {R"(
dcl proc deep(n)
  if n == 0 then
    dcl r = g.yield(1)
    return r
  end
  dcl r = deep(n - 1)
  return r
end
dcl c = g.create(proc() while true do g.yield(7) end end)
g.resume(c)
dcl proc rdeep(n)
  if n == 0 then
    dcl ok, v = g.resume(c)
    return v
  end
  dcl r = rdeep(n - 1)
  return r
end
return all(g.resume(g.create(proc() return deep(254) end))), all(g.resume(g.create(proc() return deep(255) end))),
       all(pcall(rdeep, 252)), all(pcall(rdeep, 253)))",
       R"("true,1", "false,t.oa:20: stack overflow", "true,7", "false,t.oa:30: stack overflow")"},
  };
  ExpectCases(std::begin(cases), std::end(cases));
}

// What the debug procs and tracebacks read of the frames of both sides
// after switches made in one loop: positions, names, locals.
TEST(CoroutineSwitches, FramesSeenAcrossSwitches) {
  const Case cases[] = {
      {R"(
dcl co = g.create(proc(a)
  while true do
    a = g.yield(dbgtraceback("co " .. a), dbggetinfo(1, "Sl").currentline)
  end
end)
dcl ok, t1 = g.resume(co, 1)
dcl ok2, t2, line = g.resume(co, 2)
dcl info = dbggetinfo(1, "Sl")
return t1, t2, line, info.currentline, info.what, dbgtraceback("main"))",
       "\"co 1\nstack traceback:\n\tt.oa:20: in corountine\n\t[G]: ?\", "
       "\"co 2\nstack traceback:\n\tt.oa:20: in corountine\n\t[G]: ?\", 20, 25, \"main\", "
       "\"main\nstack traceback:\n\tt.oa:26: in main segment\n\t[G]: ?\""},
      {R"(
dcl proc inner(a)
  dcl x = a * 2
  g.yield()
  g.yield(dbggetlocal(1, 1), select(2, dbggetlocal(1, 2)), dbggetinfo(1, "n").name)
  error("late")
end
dcl co = g.create(proc(a) inner(a) end)
g.resume(co, 4)
return all(g.resume(co)), all(g.resume(co)), g.status(co))",
       R"("true,a,8,inner", "false,t.oa:22: late", "dead")"},
  };
  ExpectCases(std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace oa
