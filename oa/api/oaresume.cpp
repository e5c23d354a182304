// The host side of coroutines: Resume, Yield and Status.
#include <cstdint>

#include "oa/api/oaapi.h"
#include "oa/vm/oaexec.h"

namespace oa {

namespace {

// The body of a coroutine whose bottom host frame yielded: the next resume
// ends it, its values becoming the results.
int passOn(LState& L) { return static_cast<int>(GetTop(L)); }

void pushFirstFrame(LState& co, LProc* fn) {
  callFrame first;
  first.Fn = fn;
  first.LocalBase = 1;
  first.NRet = -1;
  co.stack.Push(first);
}

ResumeResult failed(LState& L, LValue err) {
  ResumeResult r{ResumeState::kFailed, ApiError(L.heap(), ApiErrorType::kRun, err), RootedValues(L.heap())};
  return r;
}

}  // namespace

ResumeResult Resume(LState& L, LState& co, LProc* body, std::initializer_list<LValue> values) {
  const bool waiting = co.currentFrame != nullptr;
  if (!waiting && co.stack.IsEmpty() && !co.Dead && body != nullptr) pushFirstFrame(co, body);
  // A thread with a resumer, or one up L's own chain of resumers, waits in
  // a resume: entering its interrupted run again would corrupt both.
  bool running = &co == L.G->CurrentThread || co.Parent != nullptr || &co == L.G->MainThread;
  for (const LState* up = &L; up != nullptr && !running; up = up->Parent) running = up == &co;
  if (running) {
    return failed(L, NewString(L, "can not resume a running thread"));
  }
  if (co.Dead || co.stack.IsEmpty()) return failed(L, NewString(L, "can not resume a dead thread"));
  co.Parent = &L;
  L.G->CurrentThread = &co;
  if (!waiting) {
    co.currentFrame = co.stack.Last();
    co.reg.SetTop(co.currentFrame->LocalBase);
  }
  for (const LValue& v : values) co.reg.Push(v);
  if (!waiting) {
    co.currentFrame->NArgs = static_cast<std::int64_t>(values.size());
    co.initCallFrame(co.currentFrame);
    co.Panic = panicWithoutTraceback;
  }
  const std::int64_t t = L.reg.top;
  if (co.wrapped) {
    // A wrapped coroutine pushes no status and raises its error in the
    // resumer.
    try {
      threadRun(co);
    } catch (const ApiError& e) {
      L.reg.SetTop(t);
      ResumeResult r{ResumeState::kFailed, e, RootedValues(L.heap())};
      return r;
    }
    L.reg.Push(LTrue);
    for (std::int64_t i = L.reg.top - 1; i > t; --i) L.reg.Set(i, L.reg.Get(i - 1));
    L.reg.Set(t, LTrue);
  } else {
    threadRun(co);
  }
  const bool ok = LVAsBool(L.reg.Get(t));
  ResumeResult r{co.Dead ? ResumeState::kEnded : ResumeState::kYielded, std::nullopt, RootedValues(L.heap())};
  for (std::int64_t i = t + 1; i < L.reg.top; ++i) r.Values.values.push_back(L.reg.Get(i));
  if (r.Values.values.empty()) r.Values.values.push_back(LNil);
  L.reg.SetTop(t);
  if (!ok) {
    r.State = ResumeState::kFailed;
    r.Err.emplace(L.heap(), ApiErrorType::kRun, r.Values.values.front());
    r.Values.values.clear();
    return r;
  }
  if (!co.Dead && co.stack.IsEmpty()) pushFirstFrame(co, NewProc(L, passOn));
  return r;
}

int Yield(LState& L, std::initializer_list<LValue> values) {
  L.reg.SetTop(L.currentFrame != nullptr ? L.currentFrame->LocalBase : 0);
  for (const LValue& v : values) L.reg.Push(v);
  return -1;
}

std::string_view Status(const LState& L, const LState& co) {
  if (co.Dead) return "dead";
  if (&co == L.G->CurrentThread) return "running";
  if (&co == L.Parent) return "normal";
  return "suspended";
}

}  // namespace oa
