// The two fixed-size stacks of an interpreter state: the value stack
// (`registry`), whose slots hold the registers, arguments and results of
// every running call, and the frame stack (`callFrameStack`) of those calls.
// Both are made once at their full size and never grow; an operation that
// would write past the last value slot raises the state's "value stack
// overflow" error instead.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "oa/value/oalloc.h"
#include "oa/value/oaval.h"

namespace oa {

class LProc;
class registry;
struct FieldCache;

// Raises the script error of a value stack that has no room left, on the
// state that owns it. Defined with the state.
[[noreturn]] void valueStackOverflow(const registry& reg);

// Slots from .. top - 1 = nil, where top is the value stack's top, with
// stores of whole slots (a nil is all zero bytes), two at a time: the slot
// at the top, which holds nil and lies inside the stack or its margin, may
// be written too.
static_assert(std::is_trivially_copyable_v<LValue> && LValueType::kNil == LValueType{});
inline void clearToTop(LValue* from, LValue* top) {
  for (LValue* p = from; p < top; p += 2) std::memset(static_cast<void*>(p), 0, 2 * sizeof(LValue));
}

// The value stack. Slots at and above `top` are not live; every operation
// that lowers the top clears the slots it drops, so they hold nil.
class registry {
 public:
  // Past the last slot lie this many more that only ever hold nil: the
  // instruction loop reads any register of a frame (whose registers end at
  // or below the last slot) without a bounds check.
  static constexpr std::int64_t kReadMargin = 512;

  // `owner` is the state (a heap object) whose stack this is; `size` slots.
  registry(GcObject* owner, std::int64_t size)
      : array(std::make_unique<LValue[]>(static_cast<std::size_t>(size + kReadMargin))), owner_(owner), cap_(size) {}
  registry(const registry&) = delete;
  registry& operator=(const registry&) = delete;

  std::int64_t Top() const { return top; }
  std::int64_t Capacity() const { return cap_; }
  GcObject* Owner() const { return owner_; }

  // The top becomes n; the slots between the old and the new top, in either
  // direction, are set to nil.
  void SetTop(std::int64_t n) {
    if (n > cap_) valueStackOverflow(*this);
    if (n < 0) n = 0;
    for (std::int64_t i = n; i < top; ++i) array[i] = LNil;
    for (std::int64_t i = top; i < n; ++i) array[i] = LNil;
    top = n;
  }
  void Push(LValue v) {
    if (top >= cap_) valueStackOverflow(*this);
    array[top++] = v;
  }
  // The topmost value, its slot cleared; nil on an empty stack.
  LValue Pop() {
    if (top <= 0) return LNil;
    const LValue v = array[--top];
    array[top] = LNil;
    return v;
  }
  // Slot i whatever the top is; nil outside the stack.
  LValue Get(std::int64_t i) const { return i >= 0 && i < cap_ ? array[i] : LNil; }
  // Slot i = v; the top rises to i + 1 when i is at or above it.
  void Set(std::int64_t i, LValue v) {
    if (i >= cap_ || i < 0) valueStackOverflow(*this);
    array[i] = v;
    if (i >= top) top = i + 1;
  }
  void SetNumber(std::int64_t i, double n) { Set(i, LNumber2I(n)); }
  // Below the top, slots i .. top - 1 move up one and slot i = v; at or
  // above it, slot i = v and the top becomes i + 1.
  void Insert(LValue v, std::int64_t i);
  // Slot dst + k = slot src + k for k = 0 .. n - 1 in ascending order, nil
  // where the source is outside 0 .. top - 1 or at or above a non-negative
  // limit; then the top becomes dst + n.
  void CopyRange(std::int64_t dst, std::int64_t src, std::int64_t limit, std::int64_t n);
  // Slots i .. i + n - 1 = nil; the top becomes i + n.
  void FillNil(std::int64_t i, std::int64_t n);
  // The topmost n values (0 <= n <= top) are pushed in order onto `to`, a
  // stack other than this one, and leave this one; no room on `to` raises
  // its overflow error after the values that fit.
  void MoveTopTo(registry& to, std::int64_t n) {
    const std::int64_t first = top - n;
    if (to.top + n > to.cap_) {
      for (std::int64_t i = 0; i < n; ++i) to.Push(array[first + i]);
    }
    // Mostly a value or two: plain loops beat a call of memcpy.
    LValue* const src = array.get() + first;
    LValue* const dst = to.array.get() + to.top;
    for (std::int64_t i = 0; i < n; ++i) {
      dst[i] = src[i];
      src[i] = LNil;
    }
    to.top += n;
    top = first;
  }

  // The slots; `top` is the index of the first free one. Read directly by
  // the instruction handlers.
  std::unique_ptr<LValue[]> array;
  std::int64_t top = 0;

 private:
  GcObject* owner_;
  std::int64_t cap_;
};

// One call. Every number is a value-stack slot index or a count.
struct callFrame {
  std::int64_t Idx = 0;         // position in the frame stack
  LProc* Fn = nullptr;          // the proc being run
  callFrame* Parent = nullptr;  // the calling frame; null for a state's bottom frame
  std::int64_t Pc = 0;          // next instruction of a script proc
  std::int64_t Base = 0;        // slot of the callee
  std::int64_t LocalBase = 0;   // slot of register 0
  std::int64_t ReturnBase = 0;  // slot of the first result
  std::int64_t NArgs = 0;       // arguments passed
  std::int64_t NRet = 0;        // results wanted; -1: all
  std::int64_t TailCall = 0;    // tail calls that reused this frame
  // The code, constants and field caches of CodeOf's prototype, left by
  // the instruction loop when the frame becomes current in it and its fast
  // paths run the code, so that a return into it need not look them up;
  // they count only while CodeOf is Fn.
  const LProc* CodeOf = nullptr;
  const std::uint32_t* Code = nullptr;
  const LValue* Constants = nullptr;
  std::uintptr_t FieldCacheBias = 0;  // ProcProto::FieldCacheBias
  // Set by the loop when the frame below is a script frame whose code it
  // left in its record and that this frame's return goes on with in the
  // same loop.
  bool ReturnsInLoop = false;
};

// The frame of a call of the callee in slot `base` with the nargs values
// above it as arguments; nret results (-1: all) go from slot returnBase.
inline callFrame newCallFrame(LProc* fn, callFrame* parent, std::int64_t base, std::int64_t returnBase,
                              std::int64_t nargs, std::int64_t nret) {
  callFrame f;
  f.Fn = fn;
  f.Parent = parent;
  f.Base = base;
  f.LocalBase = base + 1;
  f.ReturnBase = returnBase;
  f.NArgs = nargs;
  f.NRet = nret;
  return f;
}

// The frame newCallFrame makes, written in place into the frame stack's
// slot f (index idx) instead of built and copied there: a new call, at its
// first instruction and with no tail calls yet. The code fields are the
// caller's to set.
inline void setCallFrame(callFrame* f, std::int64_t idx, LProc* fn, callFrame* parent, std::int64_t base,
                         std::int64_t returnBase, std::int64_t nargs, std::int64_t nret) {
  f->Idx = idx;
  f->Fn = fn;
  f->Parent = parent;
  f->Pc = 0;
  f->Base = base;
  f->LocalBase = base + 1;
  f->ReturnBase = returnBase;
  f->NArgs = nargs;
  f->NRet = nret;
  f->TailCall = 0;
}

// The frames of a state, stored by value in a fixed array.
class callFrameStack {
 public:
  explicit callFrameStack(std::int64_t size)
      : array(std::make_unique<callFrame[]>(static_cast<std::size_t>(size))), cap_(size) {}
  callFrameStack(const callFrameStack&) = delete;
  callFrameStack& operator=(const callFrameStack&) = delete;

  bool IsEmpty() const { return sp == 0; }
  bool IsFull() const { return sp >= cap_; }
  void Clear() { sp = 0; }
  std::int64_t Capacity() const { return cap_; }
  // Copies the frame into the next slot and gives it its Idx; the caller
  // makes sure there is room (IsFull).
  callFrame* Push(const callFrame& frame) {
    callFrame* f = &array[sp];
    *f = frame;
    f->Idx = sp++;
    return f;
  }
  // Drops the top frame and returns it; its slot stays readable until the
  // next push.
  callFrame* Pop() { return &array[--sp]; }
  callFrame* Last() { return sp > 0 ? &array[sp - 1] : nullptr; }
  callFrame* At(std::int64_t i) { return &array[i]; }
  const callFrame* At(std::int64_t i) const { return &array[i]; }
  std::int64_t Sp() const { return sp; }
  // Frames above the new depth are abandoned.
  void SetSp(std::int64_t n) { sp = n; }
  // With i = sp - 2 (a host proc reached by a tail call): the top frame
  // takes slot i, below it the frame of slot i - 1.
  void Remove(std::int64_t i) {
    array[i] = array[sp - 1];
    array[i].Idx = i;
    array[i].Parent = i > 0 ? &array[i - 1] : nullptr;
    sp = i + 1;
  }

  std::unique_ptr<callFrame[]> array;
  std::int64_t sp = 0;

 private:
  std::int64_t cap_;
};

}  // namespace oa
