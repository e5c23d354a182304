// Raising errors, protected calls, positions and tracebacks.
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "oa/vm/oastate.h"

namespace oa {

namespace {

constexpr std::size_t kHostTraceBytes = 4096;

// The host's own stack trace of this thread, at most 4096 bytes, without
// NUL bytes at either end.
std::string hostStackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string text;
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      text += names[i];
      text += '\n';
    }
    std::free(names);
  }
  if (text.size() > kHostTraceBytes) text.resize(kHostTraceBytes);
  const std::size_t first = text.find_first_not_of('\0');
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of('\0');
  return text.substr(first, last - first + 1);
}

// The error a fault of the host code becomes; `sep` joins the host stack
// text and the traceback when the state asks for both.
ApiError hostFault(LState& L, std::string_view message, std::string_view sep) {
  ApiError err(L.heap(), ApiErrorType::kFault, LStringValue(L.heap(), message));
  if (L.Options.IncludeHostStackTrace) {
    err.StackTrace = hostStackTrace();
    err.StackTrace += sep;
    err.StackTrace += L.stackTrace(0);
  }
  return err;
}

// The error the exception being handled becomes. A failed allocation,
// also one while the error is copied or described, becomes the message
// made at start-up. True when the exception was a raised script error.
bool takeCaught(LState& L, std::optional<ApiError>& err, std::string_view sep) {
  bool raised = false;
  try {
    try {
      throw;
    } catch (const ApiError& e) {
      raised = true;
      err.emplace(e);
    } catch (const std::bad_alloc&) {
      raised = true;
      err.emplace(L.heap(), ApiErrorType::kRun, LValue(L.G->noMemory));
    } catch (const std::exception& e) {
      err.emplace(hostFault(L, e.what(), sep));
    } catch (...) {
      err.emplace(hostFault(L, "unknown host fault", sep));
    }
  } catch (const std::bad_alloc&) {
    raised = true;
    err.emplace(L.heap(), ApiErrorType::kRun, LValue(L.G->noMemory));
  }
  return raised;
}

}  // namespace

void panicWithTraceback(LState& L, LValue err) { throw ApiError(L.heap(), ApiErrorType::kRun, err, L.stackTrace(0)); }

void panicWithoutTraceback(LState& L, LValue err) { throw ApiError(L.heap(), ApiErrorType::kRun, err); }

void LState::raiseMessage(int level, std::string msg) {
  // Level 1 is the proc that raised: a host proc raising (error itself, an
  // argument check) is not counted, so level 2 is its caller's caller.
  const int raiser = currentFrame != nullptr && currentFrame->Fn->IsG ? 1 : 0;
  if (level > 0) msg = where(level - 1 + raiser, true) + " " + msg;
  Panic(*this, LStringValue(heap(), msg));
  std::abort();  // a Panic handler never returns
}

void LState::Error(LValue v, int level) {
  if (auto [text, ok] = v.assertString(); ok) raiseMessage(level, std::string(text));
  Panic(*this, v);
  std::abort();
}

std::optional<ApiError> LState::PCall(int nargs, int nret, LProc* errfunc) {
  const std::int64_t base = reg.top - nargs - 1;
  const std::int64_t depth = stack.Sp();
  const PanicFn oldPanic = Panic;
  callFrame* const oldFrame = currentFrame;
  Panic = panicWithoutTraceback;
  std::optional<ApiError> err;
  try {
    Call(nargs, nret);
  } catch (...) {
    takeCaught(*this, err, "\n");
  }
  Panic = oldPanic;
  if (!err) return std::nullopt;
  bool wantTrace = err->StackTrace.empty();

  // The failed frames are still on the frame stack: the error proc runs on
  // top of them, and the traceback describes them.
  if (errfunc != nullptr) {
    Panic = panicWithoutTraceback;
    try {
      reg.Push(LValue(errfunc));
      reg.Push(err->Object.get());
      Call(1, 1);
      err.emplace(heap(), ApiErrorType::kError, reg.Get(reg.top - 1));
      wantTrace = false;
    } catch (...) {
      // A raised error is described where the error proc failed.
      wantTrace = takeCaught(*this, err, "");
      if (wantTrace) err->StackTrace.clear();
    }
    Panic = oldPanic;
  }
  // Out of memory the error goes without a traceback: making one needs
  // memory that the failed frames still hold.
  const bool noMemory = err->Object.get().Object() == G->noMemory;
  if (wantTrace && !noMemory) {
    try {
      err->StackTrace = stackTrace(0);
    } catch (const std::bad_alloc&) {
      err->StackTrace.clear();
    }
  }
  // Variables captured in the unwound frames keep their last values; the
  // frames below the protected call go on running with theirs open.
  closeUpvalues(base);
  reg.SetTop(base);
  stack.SetSp(depth);
  currentFrame = oldFrame;
  // What the failed frames built is garbage now; giving it back at once
  // lets the caller report the error.
  if (noMemory) {
    heap().Collect();
    heap().ReleaseFreeChunks();
  }
  return err;
}

std::optional<ApiError> LState::GPCall(LGProc fn, LValue arg) {
  reg.Push(LValue(LProc::NewHost(heap(), Env, fn)));
  reg.Push(arg);
  return PCall(1, -1, nullptr);
}

callFrame* LState::getStackFrame(std::int64_t level) {
  callFrame* f = currentFrame;
  std::int64_t left = level;
  while (left > 0 && f != nullptr) {
    left -= f->Fn->IsG ? 1 : f->TailCall + 1;
    f = f->Parent;
  }
  if (left == 0 && f != nullptr) return f;
  if (left < 0 && !stack.IsEmpty()) return stack.At(0);
  return nullptr;
}

std::string LState::where(std::int64_t level, bool skipHost) {
  for (;; ++level) {
    const callFrame* f = getStackFrame(level);
    if (f == nullptr) return {};
    if (f->Fn->IsG) {
      if (skipHost) continue;
      return "[G]:";
    }
    const ProcProto* p = f->Fn->Proto;
    std::string text = p->SourceName + ":";
    const std::int64_t pc = f->Pc - 1;
    if (pc >= 0 && pc < static_cast<std::int64_t>(p->DbgSourcePositions.size())) {
      text += std::to_string(p->DbgSourcePositions[pc]) + ":";
    }
    return text;
  }
}

std::pair<std::string, bool> LState::frameFuncName(const callFrame* frame) const {
  if (frame->Parent == nullptr) return {Parent != nullptr ? "corountine" : "main segment", true};
  auto sourceForm = [frame] {
    const ProcProto* p = frame->Fn->Proto;
    return "<" + p->SourceName + ":" + std::to_string(p->LineDefined) + ">";
  };
  const callFrame* parent = frame->Parent;
  if (!parent->Fn->IsG) {
    const auto& calls = parent->Fn->Proto->DbgCalls;
    auto it = std::find_if(calls.begin(), calls.end(), [parent](const DbgCall& c) { return c.Pc + 1 == parent->Pc; });
    if (it != calls.end()) {
      if (!frame->Fn->IsG && (it->Name == "?" || frame->TailCall > 0)) return {sourceForm(), false};
      return {it->Name, false};
    }
  }
  return {frame->Fn->IsG ? "(anonymous)" : sourceForm(), false};
}

std::string LState::formattedFrameFuncName(const callFrame* frame) const {
  auto [name, fixed] = frameFuncName(frame);
  if (fixed) return name;
  if (!name.empty() && (name[0] == '(' || name[0] == '<')) return "proc " + name;
  return "proc '" + name + "'";
}

std::string LState::stackTrace(int level) {
  // Lines as runs of equal lines: a frame reused by many tail calls shows
  // as many lines, most of which the cut below drops.
  struct Run {
    std::string text;
    std::int64_t count;
  };
  std::vector<Run> runs;
  std::int64_t total = 0;
  std::int64_t counter = 0;
  for (const callFrame* f = getStackFrame(0); f != nullptr; f = getStackFrame(counter)) {
    runs.push_back({"\t" + where(counter, false) + " in " + formattedFrameFuncName(f), 1});
    ++total;
    if (!f->Fn->IsG && f->TailCall > 0) {
      runs.push_back({"\t(tailcall): ?", f->TailCall});
      total += f->TailCall;
      counter += f->TailCall;
    }
    ++counter;
  }
  runs.push_back({"\t[G]: ?", 1});
  ++total;

  // The lines from..to - 1, counted from the first.
  std::string text = "stack traceback:";
  auto append = [&runs, &text](std::int64_t from, std::int64_t to) {
    std::int64_t at = 0;
    for (const Run& r : runs) {
      const std::int64_t lo = std::max(from, at), hi = std::min(to, at + r.count);
      for (std::int64_t i = lo; i < hi; ++i) {
        text += '\n';
        text += r.text;
      }
      at += r.count;
    }
  };
  const std::int64_t first = std::clamp<std::int64_t>(level, 0, total);
  if (total - first > 20) {
    append(first, first + 7);
    text += "\n\t...";
    append(total - 7, total);
  } else {
    append(first, total);
  }
  return text;
}

}  // namespace oa
