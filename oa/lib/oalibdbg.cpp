/*
 * Gives scripts access to call frames, locals, upvalues, environments, metalists and tracebacks. A
 * proc here reads its arguments by position from the LState stack, calls the host API, pushes its
 * results and returns how many it pushed. The procs for locals first turn a level number into a
 * Debug record, while those for upvalues take the proc itself. The table at the end binds the
 * script names to the procs.
 */
#include "oa/lib/oalibdbg.h"

#include <cstdint>
#include <string>
#include <utility>

#include "common/core/text.h"
#include "oa/lib/oalibbase.h"

namespace oa {

namespace {

int debugGetInfo(LState& L) {
  CheckTypes(L, 1, {LValueType::kProc, LValueType::kNumber});
  const std::string options(OptString(L, 2, "Slunf"));
  Debug d;
  LValue fn;
  std::string what = options;
  if (Get(L, 1).Type() == LValueType::kNumber) {
    auto [found, ok] = GetStack(L, CheckInt(L, 1));
    // A level without a frame gives nil here, where levelFrame raises an argument error.
    if (!ok) {
      Push(L, LNil);
      return 1;
    }
    d = found;
  } else {
    fn = Get(L, 1);
    // The ">" marks that the subject is the proc in fn, not a frame in d: "Sl" becomes ">Sl".
    what = ">" + options;
  }
  const ApiResult<LValue> info = GetInfo(L, what, d, fn);
  if (!info) {
    Push(L, LNil);
    return 1;
  }
  const LValue self = info.Value;  // rooted through the frame or the argument
  LOAList* list = NewOAList(L);
  const LValue out(list);
  Push(L, out);
  if (!d.Name.empty()) SetField(L, out, "name", NewString(L, d.Name));
  SetField(L, out, "what", NewString(L, d.What));
  SetField(L, out, "source", NewString(L, d.Source));
  SetField(L, out, "currentline", LValue::Number(d.CurrentLine));
  SetField(L, out, "nups", LValue::Number(d.NUpvalues));
  SetField(L, out, "linedefined", LValue::Number(d.LineDefined));
  SetField(L, out, "lastlinedefined", LValue::Number(d.LastLineDefined));
  // Only func depends on options in this list. The default "Slunf" contains f, so func is left out
  // only when the caller passes options without it.
  if (options.find('f') != std::string::npos) SetField(L, out, "func", self);
  return 1;
}

// A local's or upvalue's name and value, or one nil when it has no name.
int pushNamed(LState& L, const std::pair<std::string, LValue>& named) {
  if (named.first.empty()) {
    Push(L, LNil);
    return 1;
  }
  Push(L, NewString(L, named.first));
  Push(L, named.second);
  return 2;
}

// Does not return for a bad level, so callers can use the record unchecked.
Debug levelFrame(LState& L) {
  auto [d, ok] = GetStack(L, CheckInt(L, 1));
  if (!ok) ArgError(L, 1, "level out of range");
  return d;
}

int debugGetLocal(LState& L) {
  const Debug d = levelFrame(L);
  return pushNamed(L, GetLocal(L, d, CheckInt(L, 2)));
}

int debugSetLocal(LState& L) {
  const Debug d = levelFrame(L);
  const std::int64_t n = CheckInt(L, 2);
  const std::string name = SetLocal(L, d, n, CheckAny(L, 3));
  // An empty name means no local was matched, and the script sees nil.
  Push(L, name.empty() ? LNil : NewString(L, name));
  return 1;
}

int debugGetUpvalue(LState& L) {
  const LProc* fn = CheckProc(L, 1);
  return pushNamed(L, GetUpvalue(fn, CheckInt(L, 2)));
}

int debugSetUpvalue(LState& L) {
  LProc* fn = CheckProc(L, 1);
  const std::int64_t n = CheckInt(L, 2);
  const std::string name = SetUpvalue(fn, n, CheckAny(L, 3));
  Push(L, name.empty() ? LNil : NewString(L, name));
  return 1;
}

int debugGetFEnv(LState& L) {
  Push(L, L.GetFEnv(CheckAny(L, 1)));
  return 1;
}

int debugSetFEnv(LState& L) {
  const LValue v = CheckAny(L, 1);
  L.SetFEnv(v, CheckAny(L, 2));
  return 0;
}

int debugSetMetalist(LState& L) {
  // Argument 2 must be given as nil or a list; the proc then returns argument 1.
  CheckTypes(L, 2, {LValueType::kNil, LValueType::kList});
  const LValue v = Get(L, 1);
  L.SetMetalist(v, Get(L, 2));
  Push(L, v);
  return 1;
}

int debugTraceback(LState& L) {
  const std::string msg(OptString(L, 1, ""));
  const std::int64_t level = OptInt(L, 2, 1);
  const std::string trace = core::TrimSpace(L.stackTrace(static_cast<int>(level)));
  // With "oops" the result is "oops", a newline and the trimmed trace; an empty message gives the
  // trace alone.
  Push(L, NewString(L, msg.empty() ? trace : msg + "\n" + trace));
  return 1;
}

constexpr LibProc kDebugRows[] = {
    {"dbggetfenv", debugGetFEnv},         {"dbggetinfo", debugGetInfo},
    {"dbggetlocal", debugGetLocal},       {"dbggetmetalist", baseGetMetalist},
    {"dbggetupvalue", debugGetUpvalue},   {"dbgsetfenv", debugSetFEnv},
    {"dbgsetlocal", debugSetLocal},       {"dbgsetmetalist", debugSetMetalist},
    {"dbgsetupvalue", debugSetUpvalue},   {"dbgtraceback", debugTraceback},
};

}  // namespace

// The rows have static storage, so they outlive the call.
LibProcs debugLibProcs() { return kDebugRows; }

}  // namespace oa
