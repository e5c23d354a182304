#include "oa/lib/oalibcortn.h"

#include <cstdint>

#include "oa/vm/oaexec.h"

namespace oa {

namespace {

// A new thread with the body's frame prepared but not run; left on the
// stack so that the collector sees it.
LState* newCoroutine(LState& L) {
  LProc* body = CheckProc(L, 1);
  LState* co = L.NewThread();
  Push(L, LValue(co));
  callFrame first;
  first.Fn = body;
  first.LocalBase = 1;
  first.NRet = -1;
  co->stack.Push(first);
  return co;
}

[[noreturn]] void refuseWrapped(LState& L, std::string_view msg) { L.RaiseError(msg); }

// Resumes co with the values above slot 1 (co itself sits in slot 1); the
// results are what the machinery leaves on L's stack.
int resumeThread(LState& L, LState* co) {
  const char* refusal = nullptr;
  // A thread with a resumer is running or waits in a resume further up the
  // chain; entering its interrupted run again would corrupt both.
  if (co == L.G->CurrentThread || co->Parent != nullptr || co == L.G->MainThread) {
    refusal = "can not resume a running thread";
  } else if (co->Dead) {
    refusal = "can not resume a dead thread";
  }
  if (refusal != nullptr) {
    if (co->wrapped) refuseWrapped(L, refusal);
    SetTop(L, 0);
    Push(L, LFalse);
    Push(L, NewString(L, refusal));
    return 2;
  }
  const std::int64_t nargs = GetTop(L) - 1;
  if (co->stack.IsEmpty()) {
    // Its bottom host frame yielded: nothing is left to continue, so the
    // thread ends with this resume's values as its results.
    co->Dead = true;
    co->suspendedInYield = false;
    if (co->wrapped) {
      Remove(L, 1);
    } else {
      Replace(L, 1, LTrue);
    }
    return static_cast<int>(GetTop(L));
  }
  enterThread(L, *co, nargs);
  const std::int64_t t = L.reg.top;
  threadRun(*co);
  return static_cast<int>(L.reg.top - t);
}

int coCreate(LState& L) {
  newCoroutine(L);
  return 1;
}

int coYield(LState&) { return -1; }

int coResume(LState& L) { return resumeThread(L, CheckThread(L, 1)); }

int coRunning(LState& L) {
  if (L.Parent == nullptr) {
    Push(L, LNil);
  } else {
    Push(L, LValue(L.G->CurrentThread));
  }
  return 1;
}

int coStatus(LState& L) {
  const LState* co = CheckThread(L, 1);
  Push(L, NewString(L, CoStatus(L, *co)));
  return 1;
}

int wrapAux(LState& L) {
  LState* co = Get(L, UpvalueIndex(1)).As<LState>();
  Insert(L, LValue(co), 1);
  return resumeThread(L, co);
}

int coWrap(LState& L) {
  LState* co = newCoroutine(L);
  co->wrapped = true;
  Push(L, LValue(NewClosure(L, wrapAux, {LValue(co)})));
  return 1;
}

constexpr LibProc kCoFuncs[] = {
    {"create", coCreate}, {"yield", coYield}, {"resume", coResume},
    {"running", coRunning}, {"status", coStatus}, {"wrap", coWrap},
};

}  // namespace

std::string_view CoStatus(const LState& L, const LState& co) { return Status(L, co); }

int OpenCoroutine(LState& L) {
  LOAList* const module = RegisterModule(L, "g", kCoFuncs);
  if (LProc* resume = module->RawGetString("resume").As<LProc>()) resume->ResumesInLoop = true;
  if (LProc* yield = module->RawGetString("yield").As<LProc>()) yield->YieldsInLoop = true;
  Push(L, LValue(module));
  return 1;
}

}  // namespace oa
