// Calls: finding the proc to run, pushing and laying out frames, and the
// state's list of open upvalues.
#include <algorithm>

#include "oa/vm/oaexec.h"
#include "oa/vm/oastate.h"

namespace oa {

void LState::callR(std::int64_t nargs, std::int64_t nret, std::int64_t rbase) {
  HostCallDepth depth(*this);
  const std::int64_t b = reg.top - nargs - 1;
  if (rbase < 0) rbase = b;
  const LValue callee = reg.Get(b);
  auto [proc, viaMeta] = metaCall(callee);
  callFrame* f = pushCallFrame(newCallFrame(proc, currentFrame, b, rbase, nargs, nret), callee, viaMeta);
  if (G->MainThread == nullptr) G->MainThread = G->CurrentThread = this;
  // The loop ends when this call returns, also when the group's first call
  // is made from inside a running coroutine.
  mainLoop(*this, f);
  if (nret != -1) reg.SetTop(rbase + nret);
}

std::pair<LProc*, bool> LState::metaCall(const LValue& callee) {
  if (LProc* p = callee.As<LProc>()) return {p, false};
  if (LProc* h = metaOp1(callee, MetaEvent::kCall).As<LProc>()) return {h, true};
  return {nullptr, false};
}

callFrame* LState::pushCallFrame(const callFrame& frame, const LValue& callee, bool viaMeta) {
  callFrame fr = frame;
  if (viaMeta) {
    // The callable value becomes the first argument of its "__call".
    reg.Insert(callee, fr.LocalBase);
    ++fr.NArgs;
  }
  if (fr.Fn == nullptr) RaiseError("attempt to call a non-proc object");
  if (stack.IsFull()) RaiseError("stack overflow");
  callFrame* f = stack.Push(fr);
  initCallFrame(f);
  currentFrame = f;
  // The "arg" list is the one allocation a call makes; every value is in a
  // stack slot now.
  if (!f->Fn->IsG && (f->Fn->Proto->IsVarArg & VarArgNeedsArg) != 0) heap().CollectIfDue();
  return f;
}

void LState::initCallFrame(callFrame* f) {
  const LProc* fn = f->Fn;
  if (fn->IsG) {
    reg.SetTop(f->LocalBase + f->NArgs);
    return;
  }
  const ProcProto* p = fn->Proto;
  const std::int64_t np = p->NumParameters;
  const std::int64_t u = p->NumUsedRegisters;
  const std::int64_t lb = f->LocalBase;
  for (std::int64_t i = f->NArgs; i < np; ++i) reg.Set(lb + i, LNil);
  const std::int64_t m = std::max(f->NArgs, np);
  if ((p->IsVarArg & VarArgIsVarArg) == 0) {
    for (std::int64_t i = np; i < std::max(m, u); ++i) reg.Set(lb + i, LNil);
    reg.SetTop(lb + u);
    return;
  }
  // The fixed parameters move above the passed values, which stay where
  // they are as the variable arguments, just below the new register 0.
  const std::int64_t v = m - np;
  reg.SetTop(lb + m + np);
  for (std::int64_t j = 0; j < np; ++j) {
    reg.Set(lb + m + j, reg.array[lb + j]);
    reg.array[lb + j] = LNil;
  }
  if (CompatVarArg) {
    reg.SetTop(lb + m + np + 1);
    if ((p->IsVarArg & VarArgNeedsArg) != 0) {
      LOAList* arg = LOAList::CreateOAList(heap(), static_cast<int>(v), 1);
      for (std::int64_t k = 0; k < v; ++k) arg->RawSetInt(k + 1, reg.array[lb + np + k]);
      arg->RawSetString("n", LValue::Number(static_cast<double>(v)));
      reg.Set(lb + m + np, LValue(arg));
    } else {
      reg.Set(lb + m + np, LNil);
    }
  }
  f->LocalBase = lb + m;
  reg.SetTop(f->LocalBase + u);
}

Upvalue* LState::findUpvalue(std::int64_t slot) {
  Upvalue* prev = nullptr;
  Upvalue* uv = uvcache;
  for (; uv != nullptr; prev = uv, uv = uv->next) {
    if (uv->index == slot) return uv;
    if (uv->index > slot) break;
  }
  Upvalue* made = Upvalue::NewOpen(heap(), &reg, slot);
  made->next = uv;
  if (prev != nullptr) {
    prev->next = made;
  } else {
    uvcache = made;
  }
  if (slot > uvHighest) uvHighest = slot;
  return made;
}

void LState::closeUpvalues(std::int64_t slot) {
  Upvalue* prev = nullptr;
  Upvalue* uv = uvcache;
  while (uv != nullptr && uv->index < slot) {
    prev = uv;
    uv = uv->next;
  }
  if (uv == nullptr) return;
  if (prev != nullptr) {
    prev->next = nullptr;
    uvHighest = prev->index;
  } else {
    uvcache = nullptr;
    uvHighest = -1;
  }
  while (uv != nullptr) {
    Upvalue* next = uv->next;
    uv->Close();
    uv = next;
  }
}

}  // namespace oa
