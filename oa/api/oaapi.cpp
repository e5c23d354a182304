/*
 * Maps frame-relative indices to slots of the state's register array and builds the stack,
 * conversion, field, call and debug operations on that mapping. Get and Replace tell
 * pseudo-indices from slots, and the conversions and global accessors read through Get. ObjLen,
 * Concat and CallByParam push their operands onto the registers before handing over to the
 * machine. The debug operations start from a Debug record whose frame GetStack sets; GetInfo,
 * GetLocal and SetLocal then read that frame.
 */
#include "oa/api/oaapi.h"

#include <algorithm>
#include <vector>

#include "oa/value/oautil.h"
#include "oa/vm/oaarith.h"

namespace oa {

namespace {

// With no running frame the base is 0, so host code can use the same indices on a bare state,
// counted from the first register.
std::int64_t frameBase(const LState& L) { return L.currentFrame != nullptr ? L.currentFrame->LocalBase : 0; }

// The slot of a regular index that lies inside the frame (it may be at or
// above the top), or -1.
std::int64_t slotOf(const LState& L, std::int64_t n) {
  // With base 10 and top 13, index 1 gives slot 10, 5 gives 14 (above the top), -1 gives 12, and
  // -4 gives 9, which lies below the base and becomes -1.
  const std::int64_t base = frameBase(L);
  if (n >= 1) return base + n - 1;
  // The lower bound keeps pseudo-indices out of the arithmetic; they and 0 end in the final -1.
  if (n < 0 && n > RegistryIndex) {
    const std::int64_t slot = L.reg.top + n;
    return slot >= base ? slot : -1;
  }
  return -1;
}

// Upvalue k of the running proc, or null.
Upvalue* upvalueAt(const LState& L, std::int64_t n) {
  if (L.currentFrame == nullptr) return nullptr;
  // Inverts UpvalueIndex: for n = -10004, k is -10002 + 10004 = 2, stored at position 1.
  const std::int64_t k = GlobalsIndex - n;
  const auto& uvs = L.currentFrame->Fn->Upvalues;
  if (k < 1 || k > static_cast<std::int64_t>(uvs.size())) return nullptr;
  return uvs[static_cast<std::size_t>(k - 1)];
}

std::string_view typeName(const LValue& v) { return String(v.Type()); }

}  // namespace

std::int64_t GetTop(const LState& L) { return L.reg.top - frameBase(L); }

void SetTop(LState& L, std::int64_t n) {
  const std::int64_t base = frameBase(L);
  // A negative n counts so that -1 leaves the top alone: with five values above base 0, n = -2
  // gives 5 - 2 + 1 = 4. Clamping to the base below protects the caller's registers.
  std::int64_t top = n >= 0 ? base + n : L.reg.top + n + 1;
  L.reg.SetTop(std::max(top, base));
}

LValue Get(const LState& L, std::int64_t n) {
  switch (n) {
    case RegistryIndex: return LValue(L.G->Registry);
    case EnvironIndex: return LValue(L.currentFrame != nullptr ? L.currentFrame->Fn->Env : L.Env);
    case GlobalsIndex: return LValue(L.G->Globals);
    default: break;
  }
  // The three fixed pseudo-indices have returned by now, so anything still below GlobalsIndex can
  // only name an upvalue.
  if (n < GlobalsIndex) {
    const Upvalue* uv = upvalueAt(L, n);
    return uv != nullptr ? uv->Value() : LNil;
  }
  const std::int64_t slot = slotOf(L, n);
  // slotOf may answer a slot at or above the top; the check keeps registers outside the live range
  // from being read.
  if (slot < 0 || slot >= L.reg.top) return LNil;
  return L.reg.array[slot];
}

void Replace(LState& L, std::int64_t n, const LValue& v) {
  // Null for any value that is not a list. The three branches that need a list raise on null
  // before they store it.
  LOAList* list = v.As<LOAList>();
  if (n == GlobalsIndex) {
    if (list == nullptr) L.RaiseError("_G must be a list(%v)", typeName(v));
    L.G->Globals = list;
    return;
  }
  if (n == EnvironIndex) {
    // Tested before the kind of v, so outside any proc this message wins even when v is no list.
    if (L.currentFrame == nullptr) L.RaiseError("no calling environment");
    if (list == nullptr) L.RaiseError("environment must be a list(%v)", typeName(v));
    // The proc itself is changed, not just this call, so its later calls see the new environment
    // too. The heap is then told of the new reference from the proc to the list.
    L.currentFrame->Fn->Env = list;
    L.heap().Barrier(L.currentFrame->Fn, list);
    return;
  }
  if (n == RegistryIndex) {
    if (list == nullptr) L.RaiseError("registry must be a list(%v)", typeName(v));
    L.G->Registry = list;
    return;
  }
  if (n < GlobalsIndex) {
    if (Upvalue* uv = upvalueAt(L, n)) uv->SetValue(v);
    return;
  }
  const std::int64_t slot = slotOf(L, n);
  if (slot >= 0 && slot < L.reg.top) L.reg.array[slot] = v;
}

void Pop(LState& L, std::int64_t n) {
  const std::int64_t base = frameBase(L);
  for (std::int64_t i = 0; i < n; ++i) {
    // Checked before each single pop: Pop(2) on a frame of one value removes that value and then
    // raises. A count of 0 or less does nothing.
    if (L.reg.top <= base) L.RaiseError("register underflow");
    L.reg.Pop();
  }
}

void Insert(LState& L, const LValue& v, std::int64_t n) {
  std::int64_t slot = slotOf(L, n);
  // Pseudo-indices also give -1 here and so insert at the first slot.
  if (slot < 0) slot = frameBase(L);
  L.reg.Insert(v, slot);
}

void Remove(LState& L, std::int64_t n) {
  const std::int64_t slot = slotOf(L, n);
  if (slot < 0 || slot >= L.reg.top) return;
  // Removing the first of a, b, c leaves b, c, c; lowering the top then drops the duplicate.
  for (std::int64_t i = slot; i + 1 < L.reg.top; ++i) L.reg.array[i] = L.reg.array[i + 1];
  L.reg.SetTop(L.reg.top - 1);
}

void XMoveTo(LState& L, LState& to, std::int64_t n) {
  // Without this return, the closing SetTop would cut off both the fresh copies and the originals.
  if (&to == &L) return;
  // The clamp stops a large n from taking registers that belong to the caller's frame.
  n = std::clamp<std::int64_t>(n, 0, GetTop(L));
  const std::int64_t from = L.reg.top - n;
  for (std::int64_t i = 0; i < n; ++i) to.reg.Push(L.reg.array[from + i]);
  L.reg.SetTop(from);
}

LOAList* NewOAList(LState& L) { return LOAList::NewOAList(L.heap()); }

LOAList* CreateOAList(LState& L, int acap, int hcap) {
  return LOAList::CreateOAList(L.heap(), std::max(acap, 0), std::max(hcap, 0));
}

// The environment is the state's, even while a proc with a different one is running; NewProc and
// NewClosure do the same.
LUserData* NewUserData(LState& L) { return LUserData::New(L.heap(), L.Env); }

LProc* NewProc(LState& L, LGProc fn) { return LProc::NewHost(L.heap(), L.Env, fn); }

LProc* NewClosure(LState& L, LGProc fn, std::initializer_list<LValue> values) {
  return LProc::NewHost(L.heap(), L.Env, fn, std::vector<LValue>(values));
}

bool ToBool(const LState& L, std::int64_t n) { return LVAsBool(Get(L, n)); }

std::int64_t ToInt(const LState& L, std::int64_t n) {
  const LValue v = Get(L, n);
  if (v.Type() == LValueType::kNumber) return LNumberToInt(v.num());
  if (auto [text, ok] = v.assertString(); ok) {
    const std::optional<double> x = parseNumber(text);
    return x ? LNumberToInt(*x) : 0;
  }
  return 0;
}

double ToNumber(const LState& L, std::int64_t n) {
  const LValue v = Get(L, n);
  if (v.Type() == LValueType::kNumber) return v.num();
  if (auto [text, ok] = v.assertString(); ok) return parseNumber(text).value_or(0);
  return 0;
}

std::string ToString(const LState& L, std::int64_t n) { return LVAsString(Get(L, n)); }

LValue GetField(LState& L, const LValue& obj, std::string_view name) {
  return L.getFieldString(obj, NewString(L, name));
}

void SetField(LState& L, const LValue& obj, std::string_view name, const LValue& v) {
  L.setFieldString(obj, NewString(L, name), v);
}

LValue GetGlobal(LState& L, std::string_view name) { return GetField(L, Get(L, GlobalsIndex), name); }

void SetGlobal(LState& L, std::string_view name, const LValue& v) { SetField(L, Get(L, GlobalsIndex), name, v); }

std::int64_t ObjLen(LState& L, const LValue& v) {
  // A str answers first and never consults "__len". The metamethod comes before the list's own
  // length, so it can override it.
  if (auto [text, ok] = v.assertString(); ok) return static_cast<std::int64_t>(text.size());
  const LValue h = L.metaOp1(v, MetaEvent::kLen);
  // A "__len" that is not a proc is passed over, and the kind of v decides.
  if (h.Type() == LValueType::kProc) {
    L.reg.Push(h);
    L.reg.Push(v);
    L.Call(1, 1);
    // The call replaced the proc and its operand by one result, so this pop brings the registers
    // back to their height on entry.
    const LValue r = L.reg.Pop();
    return r.Type() == LValueType::kNumber ? LNumberToInt(r.num()) : 0;
  }
  if (const LOAList* list = v.As<LOAList>()) return list->Len();
  return 0;
}

std::string Concat(LState& L, std::initializer_list<LValue> values) {
  if (values.size() == 0) return {};
  const std::int64_t top = L.reg.top;
  for (const LValue& v : values) L.reg.Push(v);
  const LValue r = stringConcat(L, static_cast<std::int64_t>(values.size()), L.reg.top - 1);
  // Copied into a C++ string, so the returned text does not depend on the heap staying
  // uncollected.
  std::string text = LVAsString(r);
  L.reg.SetTop(top);
  return text;
}

bool LessThan(LState& L, const LValue& a, const LValue& b) { return lessThan(L, a, b); }

bool Equal(LState& L, const LValue& a, const LValue& b) { return equals(L, a, b, false); }

// Takes no state, so no "__eq" can run here, unlike in Equal.
bool RawEqual(const LValue& a, const LValue& b) { return LValueKeyEq()(a, b); }

void Register(LState& L, std::string_view name, LGProc fn) { SetGlobal(L, name, LValue(NewProc(L, fn))); }

std::optional<ApiError> CallByParam(LState& L, const P& p, std::initializer_list<LValue> args) {
  // The callee must lie directly below its arguments, as Call and PCall find it by counting down
  // nargs values. Handler matters only when Protect is set.
  L.reg.Push(p.Fn);
  for (const LValue& a : args) L.reg.Push(a);
  const int nargs = static_cast<int>(args.size());
  if (p.Protect) return L.PCall(nargs, p.NRet, p.Handler);
  L.Call(nargs, p.NRet);
  return std::nullopt;
}

std::pair<Debug, bool> GetStack(LState& L, std::int64_t level) {
  Debug d;
  d.frame = L.getStackFrame(level);
  return {d, d.frame != nullptr};
}

ApiResult<LValue> GetInfo(LState& L, std::string_view what, Debug& debug, const LValue& fn) {
  // Builds the error as a returned value. The message gets no position prefix, unlike the raised
  // ones.
  auto fail = [&L](std::string text) {
    ApiResult<LValue> r;
    r.Err.emplace(L.heap(), ApiErrorType::kRun, NewString(L, text));
    return r;
  };
  // With '>' the proc is fn, whatever frame the record names.
  LProc* proc = nullptr;
  const callFrame* f = nullptr;
  // In this form f stays null, so no frame facts are reported: 'l' gives -1 and 'n' leaves Name as
  // it was.
  if (!what.empty() && what.front() == '>') {
    what.remove_prefix(1);
    proc = fn.As<LProc>();
  } else if (debug.frame != nullptr) {
    f = debug.frame;
    proc = f->Fn;
  }
  if (proc == nullptr) return fail("debug info for variable that is not in a proc");
  ApiResult<LValue> result;
  // Letters take effect in order, so for "Sx" the source fields are already filled when 'x' fails.
  for (const char letter : what) {
    switch (letter) {
      case 'S':
        // The order of the tests decides: a host proc in the bottom frame is "main", not "G".
        if (f != nullptr && f->Parent == nullptr) {
          debug.What = "main";
        } else if (proc->IsG) {
          debug.What = "G";
        } else if (f != nullptr && f->TailCall > 0) {
          debug.What = "tail";
        } else {
          debug.What = "Oa";
        }
        if (!proc->IsG) {
          debug.Source = proc->Proto->SourceName;
          debug.LineDefined = proc->Proto->LineDefined;
          debug.LastLineDefined = proc->Proto->LastLineDefined;
        }
        break;
      case 'l':
        if (!proc->IsG && f != nullptr) {
          // Pc is one past the instruction in progress, so the line table is read at Pc - 1.
          const std::int64_t pc = f->Pc - 1;
          const auto& lines = proc->Proto->DbgSourcePositions;
          if (pc >= 0 && pc < static_cast<std::int64_t>(lines.size())) {
            debug.CurrentLine = lines[static_cast<std::size_t>(pc)];
          }
        } else {
          debug.CurrentLine = -1;
        }
        break;
      case 'n':
        if (f != nullptr) debug.Name = L.rawFrameFuncName(f);
        break;
      case 'u': debug.NUpvalues = static_cast<int>(proc->Upvalues.size()); break;
      case 'f': result.Value = LValue(proc); break;
      default: return fail(std::string("invalid what: ") + letter);
    }
  }
  return result;
}

namespace {

// The name of local n of the frame, or "".
std::string localName(const LState& L, const callFrame* f, std::int64_t n) {
  if (f == nullptr || n < 1) return {};
  if (!f->Fn->IsG) {
    // Names depend on the position in the code, since a declared local is found only where it is
    // active.
    auto [name, found] = f->Fn->LocalName(static_cast<int>(n), static_cast<int>(f->Pc - 1));
    if (found) return name;
  }
  // Stays -1 when no upper bound is known, which makes the comparison below fail and yields no
  // temporaries.
  std::int64_t top = -1;
  if (f == L.currentFrame) {
    top = L.reg.top;
  } else if (f->Idx + 1 < L.stack.Sp()) {
    // A suspended frame's values end where the next frame begins. With LocalBase 10 and a bound of
    // 12, n = 2 (slot 11) is a temporary and n = 3 is nothing.
    top = L.stack.At(f->Idx + 1)->Base;
  }
  if (f->LocalBase + n - 1 < top) return "(*temporary)";
  return {};
}

}  // namespace

std::pair<std::string, LValue> GetLocal(LState& L, const Debug& debug, std::int64_t n) {
  std::string name = localName(L, debug.frame, n);
  if (name.empty()) return {std::string(), LNil};
  return {name, L.reg.Get(debug.frame->LocalBase + n - 1)};
}

std::string SetLocal(LState& L, const Debug& debug, std::int64_t n, const LValue& v) {
  std::string name = localName(L, debug.frame, n);
  // A non-empty name is the proof that the slot exists; temporaries can be written as well.
  if (!name.empty()) L.reg.Set(debug.frame->LocalBase + n - 1, v);
  return name;
}

namespace {

// The index of upvalue n of a script proc, or -1.
std::int64_t upvalueIndex(const LProc* fn, std::int64_t n) {
  if (fn == nullptr || fn->IsG || n < 1) return -1;
  // Values and names sit in two arrays that are read with the same index, so the shorter one sets
  // the limit.
  const auto count = static_cast<std::int64_t>(std::min(fn->Upvalues.size(), fn->Proto->DbgUpvalues.size()));
  return n <= count ? n - 1 : -1;
}

}  // namespace

std::pair<std::string, LValue> GetUpvalue(const LProc* fn, std::int64_t n) {
  const std::int64_t i = upvalueIndex(fn, n);
  if (i < 0) return {std::string(), LNil};
  const Upvalue* uv = fn->Upvalues[static_cast<std::size_t>(i)];
  return {fn->Proto->DbgUpvalues[static_cast<std::size_t>(i)], uv != nullptr ? uv->Value() : LNil};
}

std::string SetUpvalue(LProc* fn, std::int64_t n, const LValue& v) {
  const std::int64_t i = upvalueIndex(fn, n);
  if (i < 0) return {};
  Upvalue* uv = fn->Upvalues[static_cast<std::size_t>(i)];
  // Reports no upvalue here, whereas GetUpvalue still gives the name, with nil.
  if (uv == nullptr) return {};
  uv->SetValue(v);
  return fn->Proto->DbgUpvalues[static_cast<std::size_t>(i)];
}

}  // namespace oa
