// Switching between a coroutine and its resumer.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>

#include "oa/vm/oaexec.h"

namespace oa {

void switchToParentThread(LState& co, std::int64_t n, bool failed, bool end) {
  LState* parent = co.Parent;
  if (parent == nullptr) co.RaiseError("can not yield from outside of a coroutine");
  co.G->CurrentThread = parent;
  co.Parent = nullptr;
  if (!co.wrapped) parent->reg.Push(LValue::Bool(!failed));
  const std::int64_t base = co.currentFrame != nullptr ? co.currentFrame->LocalBase : 0;
  n = std::clamp<std::int64_t>(n, 0, co.reg.top - base);
  co.reg.MoveTopTo(parent->reg, n);
  if (!co.stack.IsEmpty()) {
    const callFrame* popped = co.stack.Pop();
    co.reg.SetTop(co.reg.top - (popped->LocalBase - popped->ReturnBase));
  }
  co.currentFrame = co.stack.Last();
  if (end) co.Dead = true;
  co.suspendedInYield = !end && !co.wrapped && co.currentFrame != nullptr && !co.currentFrame->Fn->IsG;
}

namespace {

// The text of a host fault as a str; the memory error when there is no
// room for it.
LValue faultText(LState& co, const char* text) {
  try {
    return LStringValue(co.heap(), text);
  } catch (const std::bad_alloc&) {
    return LValue(co.G->noMemory);
  }
}

}  // namespace

namespace {

// The value of error e, raised in coroutine co: a host fault's text as a
// str. The error is raised on when co has no resumer.
LValue failureValue(LState& co, const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const ApiError& e) {
    if (co.Parent == nullptr) throw;
    return e.Object.get();
  } catch (const std::bad_alloc&) {
    if (co.Parent == nullptr) throw;
    return LValue(co.G->noMemory);
  } catch (const std::exception& e) {
    if (co.Parent == nullptr) throw;
    return faultText(co, e.what());
  } catch (...) {
    if (co.Parent == nullptr) throw;
    return faultText(co, "unknown host fault");
  }
}

// Ends coroutine co with its error: switched back to its resumer with
// false and the error (a wrapped one raises it again there).
void failCoroutine(LState& co, LValue failure) {
  Rooted err(co.heap(), failure);
  // The coroutine is over: what its closures captured keeps its last value.
  co.closeUpvalues(0);
  LState* resumer = co.Parent;
  std::optional<ApiError> again;
  if (co.wrapped) {
    // Raised again in the resumer, with the coroutine's traceback when the
    // resumer's handler takes one; the coroutine is switched back and dead
    // first.
    try {
      resumer->Panic(co, err.get());
    } catch (const ApiError& e) {
      again.emplace(e);
    }
  }
  if (co.currentFrame != nullptr) co.reg.SetTop(co.currentFrame->LocalBase);
  co.reg.Push(err.get());
  switchToParentThread(co, 1, true, true);
  // What the coroutine built is garbage now; out of memory it goes at once,
  // so the resumer can go on.
  if (err.get().Object() == co.G->noMemory) {
    co.heap().Collect();
    co.heap().ReleaseFreeChunks();
  }
  if (again) {
    resumer->reg.Pop();
    throw *again;
  }
}

}  // namespace

void threadRun(LState& co) {
  if (co.stack.IsEmpty()) return;
  // The error is held in a plain value until the root failCoroutine sets
  // up takes it: nothing between allocates, and a switch that does not
  // fail (the usual one) sets up no root at all.
  LValue failure;
  try {
    HostCallDepth depth(co);
    mainLoop(co, nullptr);
    return;
  } catch (...) {
    failure = failureValue(co, std::current_exception());
  }
  failCoroutine(co, failure);
}

void enterThread(LState& L, LState& co, std::int64_t nargs) {
  co.Parent = &L;
  L.G->CurrentThread = &co;
  if (co.currentFrame != nullptr) {
    L.reg.MoveTopTo(co.reg, nargs);
    return;
  }
  co.currentFrame = co.stack.Last();
  co.reg.SetTop(co.currentFrame->LocalBase);
  L.reg.MoveTopTo(co.reg, nargs);
  co.currentFrame->NArgs = nargs;
  co.initCallFrame(co.currentFrame);
  co.Panic = panicWithoutTraceback;
}

bool resumeInLoop(LState& L, const void* owner) {
  // The plain case only: a thread argument that may be resumed, not
  // wrapped, whose code goes on in a script frame, with room for the host
  // call its own loop would count. The resume itself refuses, and raises,
  // as it always does.
  Global* const g = L.G;
  const callFrame* const f = L.currentFrame;
  const std::int64_t nargs = L.reg.top - f->LocalBase - 1;
  if (nargs < 0 || g->hostCallDepth >= MaxHostCallDepth) return false;
  LState* const co = L.reg.array[f->LocalBase].As<LState>();
  if (co == nullptr || co->wrapped || co->Dead || co->stack.IsEmpty() || co->Parent != nullptr ||
      co == g->CurrentThread || co == g->MainThread)
    return false;
  if ((co->currentFrame != nullptr ? co->currentFrame : co->stack.Last())->Fn->IsG) return false;
  enterThread(L, *co, nargs);
  // Counted as the host call and the loop of a resume that nests.
  ++g->hostCallDepth;
  co->loopDepth = 1;
  co->loopOwner = owner;
  return true;
}

LState* nextInLoop(LState& L, const void* owner) {
  LState* from = &L;
  for (;;) {
    LState* const now = from->G->CurrentThread;
    if (now == from || now == nullptr) return nullptr;
    if (now->loopOwner == owner && now->Parent == from) return now;
    if (from->loopOwner != owner) return nullptr;
    // A coroutine run here switched back: what its own loop's end would
    // undo is undone, and its resumer takes the resume's results (the
    // values above the coroutine's slot).
    from->loopOwner = nullptr;
    from->loopDepth = 0;
    --from->G->hostCallDepth;
    if (!gprocResults(*now, now->reg.top - now->currentFrame->LocalBase - 1)) return now;
    // The resume was the resumer's last frame: it ends too.
    from = now;
  }
}

LState& failInLoop(LState& co, const std::exception_ptr& error) {
  failCoroutine(co, failureValue(co, error));
  return co;
}

}  // namespace oa
