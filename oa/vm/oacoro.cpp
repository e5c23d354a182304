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

void threadRun(LState& co) {
  if (co.stack.IsEmpty()) return;
  // The error is held in a plain value until the root below takes it:
  // nothing between allocates, and a switch that does not fail (the usual
  // one) sets up no root at all.
  LValue failure;
  try {
    HostCallDepth depth(co);
    mainLoop(co, nullptr);
    return;
  } catch (const ApiError& e) {
    if (co.Parent == nullptr) throw;
    failure = e.Object.get();
  } catch (const std::bad_alloc&) {
    if (co.Parent == nullptr) throw;
    failure = LValue(co.G->noMemory);
  } catch (const std::exception& e) {
    if (co.Parent == nullptr) throw;
    failure = faultText(co, e.what());
  } catch (...) {
    if (co.Parent == nullptr) throw;
    failure = faultText(co, "unknown host fault");
  }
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

}  // namespace oa
