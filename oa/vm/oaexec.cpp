// The instruction loop and the handler of every instruction.
//
// Handlers read everything from the state (the current frame, its proc, the
// value stack) and write registers through the value stack's Set, so the
// top follows every register written. Operands that would reach outside the
// code, the constants, the nested prototypes or the upvalues of a proc
// raise "invalid instruction" (compiled code never has them).
#include "oa/vm/oaexec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "oa/vm/oaarith.h"

namespace oa {

namespace {

// Counts the loops running on a state while one runs.
class LoopDepth {
 public:
  explicit LoopDepth(LState& L) : L_(L) { ++L_.loopDepth; }
  ~LoopDepth() { --L_.loopDepth; }
  LoopDepth(const LoopDepth&) = delete;
  LoopDepth& operator=(const LoopDepth&) = delete;

 private:
  LState& L_;
};

[[noreturn, gnu::cold, gnu::noinline]] void badInstruction(LState& L) { L.RaiseError("invalid instruction"); }

// A value read as two word loads kept in general registers. A value is
// written as two word stores; one wide load over a value just written
// would wait for both stores to reach the cache, where word loads take
// them from the stores.
static_assert(sizeof(LValue) == 2 * sizeof(std::uint64_t));
[[gnu::always_inline]] inline LValue loadWords(const LValue* p) {
  std::uint64_t w[2];
  std::memcpy(w, static_cast<const void*>(p), sizeof w);
#if defined(__GNUC__)
  asm("" : "+r"(w[0]), "+r"(w[1]));
#endif
  LValue v;
  std::memcpy(static_cast<void*>(&v), w, sizeof w);
  return v;
}

// A number truncated to an integer (LNumberToInt), as the bits of a signed
// one: NaN and numbers out of the signed range give its minimum, which is
// no position (as 0 is none).
[[gnu::always_inline]] inline std::uint64_t truncatedPosition(double n) {
  return static_cast<std::uint64_t>(LNumberToInt(n));
}

const ProcProto* protoOf(const callFrame* cf) { return cf->Fn->Proto; }

// The next code word, consumed (capture words, MOVEN moves, SETLIST's
// count, the JMP after TFORLOOP).
Instruction nextWord(LState& L, callFrame* cf) {
  const auto& code = protoOf(cf)->Code;
  if (cf->Pc < 0 || static_cast<std::size_t>(cf->Pc) >= code.size()) badInstruction(L);
  return code[static_cast<std::size_t>(cf->Pc++)];
}

[[gnu::always_inline]] inline const LValue& constant(LState& L, const callFrame* cf, int index) {
  const auto& k = protoOf(cf)->Constants;
  if (static_cast<std::size_t>(index) >= k.size()) [[unlikely]]
    badInstruction(L);
  return k[static_cast<std::size_t>(index)];
}

// A str constant: the name of a global or a field.
const LValue& constantName(LState& L, const callFrame* cf, int index) {
  const LValue& k = constant(L, cf, index);
  if (k.Type() != LValueType::kString) badInstruction(L);
  return k;
}

[[gnu::always_inline]] inline LValue R(const LState& L, const callFrame* cf, int x) {
  return L.reg.Get(cf->LocalBase + x);
}

[[gnu::always_inline]] inline LValue RK(LState& L, const callFrame* cf, int x) {
  return IsK(x) ? constant(L, cf, IndexK(x)) : L.reg.Get(cf->LocalBase + x);
}

[[gnu::always_inline]] inline void setR(LState& L, const callFrame* cf, int x, LValue v) {
  L.reg.Set(cf->LocalBase + x, v);
}

// The key of GETTABLEKS, SETTABLEKS and SELF: a str constant, or a str in a
// register.
LValue nameOperand(LState& L, const callFrame* cf, int x) {
  if (IsK(x)) return constantName(L, cf, IndexK(x));
  const LValue k = R(L, cf, x);
  if (k.Type() != LValueType::kString) badInstruction(L);
  return k;
}

Upvalue* upvalueOf(LState& L, const callFrame* cf, int b) {
  const auto& uvs = cf->Fn->Upvalues;
  if (static_cast<std::size_t>(b) >= uvs.size() || uvs[static_cast<std::size_t>(b)] == nullptr) badInstruction(L);
  return uvs[static_cast<std::size_t>(b)];
}

// The argument count of CALL and TAILCALL: B - 1, or up to the top for 0.
std::int64_t callArgs(const LState& L, std::int64_t ra, int b) {
  return b != 0 ? b - 1 : std::max<std::int64_t>(0, L.reg.top - ra - 1);
}

// ---- moves and constants ----

int opMove(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  setR(L, cf, GetArgA(inst), R(L, cf, GetArgB(inst)));
  return 0;
}

int opMoven(LState& L, Instruction inst, callFrame*) {
  callFrame* cf = L.currentFrame;
  setR(L, cf, GetArgA(inst), R(L, cf, GetArgB(inst)));
  for (int i = GetArgC(inst); i > 0; --i) {
    const Instruction move = nextWord(L, cf);
    setR(L, cf, GetArgA(move), R(L, cf, GetArgB(move)));
  }
  return 0;
}

int opLoadk(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  setR(L, cf, GetArgA(inst), constant(L, cf, GetArgBx(inst)));
  return 0;
}

int opLoadbool(LState& L, Instruction inst, callFrame*) {
  callFrame* cf = L.currentFrame;
  setR(L, cf, GetArgA(inst), LValue::Bool(GetArgB(inst) != 0));
  if (GetArgC(inst) != 0) ++cf->Pc;
  return 0;
}

int opLoadnil(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  for (int i = GetArgA(inst), b = GetArgB(inst); i <= b; ++i) setR(L, cf, i, LNil);
  return 0;
}

int opNop(LState&, Instruction, callFrame*) { return 0; }

// ---- upvalues, globals, closures ----

int opGetupval(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  setR(L, cf, GetArgA(inst), upvalueOf(L, cf, GetArgB(inst))->Value());
  return 0;
}

int opSetupval(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  upvalueOf(L, cf, GetArgB(inst))->SetValue(R(L, cf, GetArgA(inst)));
  return 0;
}

int opGetglobal(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  const LValue v = L.getFieldString(LValue(cf->Fn->Env), constantName(L, cf, GetArgBx(inst)));
  setR(L, cf, GetArgA(inst), v);
  return 0;
}

int opSetglobal(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  L.setFieldString(LValue(cf->Fn->Env), constantName(L, cf, GetArgBx(inst)), R(L, cf, GetArgA(inst)));
  return 0;
}

int opClose(LState& L, Instruction inst, callFrame*) {
  L.closeUpvalues(L.currentFrame->LocalBase + GetArgA(inst));
  return 0;
}

int opClosure(LState& L, Instruction inst, callFrame*) {
  callFrame* cf = L.currentFrame;
  const auto& protos = protoOf(cf)->ProcPrototypes;
  const auto bx = static_cast<std::size_t>(GetArgBx(inst));
  if (bx >= protos.size()) badInstruction(L);
  ProcProto* p = protos[bx];
  LProc* closure = LProc::NewScript(L.heap(), cf->Fn->Env, p);
  setR(L, cf, GetArgA(inst), LValue(closure));
  for (std::size_t i = 0; i < closure->Upvalues.size(); ++i) {
    const Instruction capture = nextWord(L, cf);
    switch (GetOpCode(capture)) {
      case OpCode::MOVE: closure->Upvalues[i] = L.findUpvalue(cf->LocalBase + GetArgB(capture)); break;
      case OpCode::GETUPVAL: closure->Upvalues[i] = upvalueOf(L, cf, GetArgB(capture)); break;
      default: badInstruction(L);
    }
  }
  L.heap().CollectIfDue();
  return 0;
}

// ---- lists and fields ----

int opGettable(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  const LValue v = L.getField(R(L, cf, GetArgB(inst)), RK(L, cf, GetArgC(inst)));
  setR(L, cf, GetArgA(inst), v);
  return 0;
}

int opGettableks(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  const LValue v = L.getFieldString(R(L, cf, GetArgB(inst)), nameOperand(L, cf, GetArgC(inst)));
  setR(L, cf, GetArgA(inst), v);
  return 0;
}

int opSettable(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  L.setField(R(L, cf, GetArgA(inst)), RK(L, cf, GetArgB(inst)), RK(L, cf, GetArgC(inst)));
  return 0;
}

int opSettableks(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  L.setFieldString(R(L, cf, GetArgA(inst)), nameOperand(L, cf, GetArgB(inst)), RK(L, cf, GetArgC(inst)));
  return 0;
}

int opNewtable(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  setR(L, cf, GetArgA(inst), LValue(LOAList::CreateOAList(L.heap(), GetArgB(inst), GetArgC(inst))));
  L.heap().CollectIfDue();
  return 0;
}

int opSelf(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  const LValue obj = R(L, cf, GetArgB(inst));
  const LValue v = L.getFieldString(obj, nameOperand(L, cf, GetArgC(inst)));
  setR(L, cf, GetArgA(inst), v);
  setR(L, cf, GetArgA(inst) + 1, obj);
  return 0;
}

int opSetlist(LState& L, Instruction inst, callFrame*) {
  callFrame* cf = L.currentFrame;
  const int a = GetArgA(inst);
  std::int64_t c = GetArgC(inst);
  if (c == 0) c = nextWord(L, cf);
  const std::int64_t ra = cf->LocalBase + a;
  const std::int64_t n = GetArgB(inst) != 0 ? GetArgB(inst) : L.reg.top - ra - 1;
  LOAList* list = L.reg.Get(ra).As<LOAList>();
  if (list == nullptr) badInstruction(L);
  const std::int64_t offset = (c - 1) * FieldsPerFlush;
  for (std::int64_t i = 1; i <= n; ++i) list->RawSetInt(offset + i, L.reg.Get(ra + i));
  return 0;
}

// ---- arithmetic and unary operators ----

int opArith(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  const LValue b = RK(L, cf, GetArgB(inst));
  const LValue c = RK(L, cf, GetArgC(inst));
  const OpCode op = GetOpCode(inst);
  if (b.Type() == LValueType::kNumber && c.Type() == LValueType::kNumber) {
    const double x = b.num(), y = c.num();
    double r;
    switch (op) {
      case OpCode::ADD: r = x + y; break;
      case OpCode::SUB: r = x - y; break;
      case OpCode::MUL: r = x * y; break;
      case OpCode::DIV: r = x / y; break;
      case OpCode::MOD: r = oaModulo(x, y); break;
      default: r = std::pow(x, y); break;
    }
    L.reg.SetNumber(cf->LocalBase + GetArgA(inst), r);
    return 0;
  }
  const LValue r = objectArith(L, op, b, c);
  setR(L, cf, GetArgA(inst), r);
  return 0;
}

int opUnm(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  const LValue r = unaryMinus(L, RK(L, cf, GetArgB(inst)));
  setR(L, cf, GetArgA(inst), r);
  return 0;
}

int opNot(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  setR(L, cf, GetArgA(inst), LValue::Bool(!LVAsBool(R(L, cf, GetArgB(inst)))));
  return 0;
}

int opLen(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  const LValue v = RK(L, cf, GetArgB(inst));
  LValue r;
  if (auto [s, ok] = v.assertString(); ok) {
    r = LNumber2I(static_cast<double>(s.size()));
  } else if (const LValue h = L.metaOp1(v, MetaEvent::kLen); h.Type() == LValueType::kProc) {
    L.reg.Push(h);
    L.reg.Push(v);
    L.Call(1, 1);
    r = L.reg.Pop();
  } else if (const LOAList* t = v.As<LOAList>()) {
    r = LNumber2I(static_cast<double>(t->Len()));
  } else {
    L.RaiseError("__len undefined");
  }
  setR(L, cf, GetArgA(inst), r);
  return 0;
}

int opConcat(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  const int b = GetArgB(inst), c = GetArgC(inst);
  const LValue r = stringConcat(L, c - b + 1, cf->LocalBase + c);
  setR(L, cf, GetArgA(inst), r);
  L.heap().CollectIfDue();
  return 0;
}

// ---- comparisons and tests ----

int opEq(LState& L, Instruction inst, callFrame*) {
  callFrame* cf = L.currentFrame;
  const bool r = equals(L, RK(L, cf, GetArgB(inst)), RK(L, cf, GetArgC(inst)), false);
  if (static_cast<int>(r) != GetArgA(inst)) ++cf->Pc;
  return 0;
}

int opLt(LState& L, Instruction inst, callFrame*) {
  callFrame* cf = L.currentFrame;
  const bool r = lessThan(L, RK(L, cf, GetArgB(inst)), RK(L, cf, GetArgC(inst)));
  if (static_cast<int>(r) != GetArgA(inst)) ++cf->Pc;
  return 0;
}

int opLe(LState& L, Instruction inst, callFrame*) {
  callFrame* cf = L.currentFrame;
  const bool r = lessEqual(L, RK(L, cf, GetArgB(inst)), RK(L, cf, GetArgC(inst)));
  if (static_cast<int>(r) != GetArgA(inst)) ++cf->Pc;
  return 0;
}

int opTest(LState& L, Instruction inst, callFrame*) {
  callFrame* cf = L.currentFrame;
  if (LVAsBool(R(L, cf, GetArgA(inst))) != (GetArgC(inst) != 0)) ++cf->Pc;
  return 0;
}

int opTestset(LState& L, Instruction inst, callFrame*) {
  callFrame* cf = L.currentFrame;
  const LValue v = R(L, cf, GetArgB(inst));
  if (LVAsBool(v) == (GetArgC(inst) != 0)) {
    setR(L, cf, GetArgA(inst), v);
  } else {
    ++cf->Pc;
  }
  return 0;
}

// ---- jumps and loops ----

int opJmp(LState& L, Instruction inst, callFrame*) {
  L.currentFrame->Pc += GetArgSbx(inst);
  return 0;
}

// A numeric for register, which must hold a number (no str converts).
double forOperand(LState& L, const callFrame* cf, int x, std::string_view what) {
  const LValue v = R(L, cf, x);
  if (v.Type() != LValueType::kNumber) L.RaiseError("for statement %s must be a number", what);
  return v.num();
}

int opForprep(LState& L, Instruction inst, callFrame*) {
  callFrame* cf = L.currentFrame;
  const int a = GetArgA(inst);
  const double init = forOperand(L, cf, a, "init");
  const double step = forOperand(L, cf, a + 2, "step");
  L.reg.SetNumber(cf->LocalBase + a, init - step);
  cf->Pc += GetArgSbx(inst);
  return 0;
}

int opForloop(LState& L, Instruction inst, callFrame*) {
  callFrame* cf = L.currentFrame;
  const int a = GetArgA(inst);
  const double init = forOperand(L, cf, a, "init");
  const double lim = forOperand(L, cf, a + 1, "limit");
  const double s = forOperand(L, cf, a + 2, "step");
  const double x = init + s;
  L.reg.SetNumber(cf->LocalBase + a, x);
  if ((s > 0 && x <= lim) || (s <= 0 && x >= lim)) {
    cf->Pc += GetArgSbx(inst);
    L.reg.SetNumber(cf->LocalBase + a + 3, x);
  } else {
    L.reg.SetTop(cf->LocalBase + a + 1);
  }
  return 0;
}

// A host iterator (next, gmatch's) in slot ra3 with its two arguments
// above it, run for TFORLOOP as a call that wants nret results, counted as
// the loop the call would nest for it without entering one; the top ends
// just above the results. The frame stack has room.
[[gnu::noinline]] void callHostIterator(LState& L, LProc* iter, std::int64_t ra3, int nret) {
  HostCallDepth depth(L);
  LoopDepth loop(L);
  // The frame written in place; a host proc's runs no code of the loop.
  callFrameStack& frames = L.stack;
  callFrame* const f = frames.At(frames.sp);
  setCallFrame(f, frames.sp++, iter, L.currentFrame, ra3, ra3, 2, nret);
  f->CodeOf = nullptr;
  f->Code = nullptr;
  f->Constants = nullptr;
  f->FieldCacheBias = 0;
  f->ReturnsInLoop = false;
  L.currentFrame = f;
  callGProc(L, false);
  L.reg.SetTop(ra3 + nret);
}

// After a host iterator's call for TFORLOOP at slot ra of frame cf, whose
// saved pc names the JMP after it: the first result becomes the control
// value and the JMP is taken, or the loop ends; on the frame's record.
[[gnu::cold, gnu::noinline]] void hostIteratorResultsInRecord(LState& L, callFrame* cf, std::int64_t ra,
                                                             Instruction jmp) {
  const LValue first = L.reg.Get(ra + 3);
  if (!first.IsNil()) {
    L.reg.Set(ra + 2, first);
    cf->Pc += 1 + GetArgSbx(jmp);
  } else {
    ++cf->Pc;
  }
}

int opTforloop(LState& L, Instruction inst, callFrame*) {
  callFrame* cf = L.currentFrame;
  const std::int64_t ra = cf->LocalBase + GetArgA(inst);
  L.reg.SetTop(ra + 5);
  L.reg.Set(ra + 5, L.reg.Get(ra + 2));
  L.reg.Set(ra + 4, L.reg.Get(ra + 1));
  L.reg.Set(ra + 3, L.reg.Get(ra));
  LProc* const iter = L.reg.Get(ra + 3).As<LProc>();
  if (iter != nullptr && iter->IsG && !L.stack.IsFull() && L.G->MainThread != nullptr) {
    callHostIterator(L, iter, ra + 3, GetArgC(inst));
  } else {
    L.callR(2, GetArgC(inst), ra + 3);
  }
  const LValue first = L.reg.Get(ra + 3);
  if (!first.IsNil()) {
    L.reg.Set(ra + 2, first);
    const Instruction jmp = nextWord(L, cf);
    cf->Pc += GetArgSbx(jmp);
  } else {
    ++cf->Pc;
  }
  return 0;
}

// ---- calls and returns ----

int opCall(LState& L, Instruction inst, callFrame*) {
  callFrame* cf = L.currentFrame;
  const std::int64_t ra = cf->LocalBase + GetArgA(inst);
  const LValue callee = L.reg.Get(ra);
  auto [proc, viaMeta] = L.metaCall(callee);
  L.pushCallFrame(newCallFrame(proc, cf, ra, ra, callArgs(L, ra, GetArgB(inst)), GetArgC(inst) - 1), callee, viaMeta);
  if (proc->IsG && callGProc(L, false)) return 1;
  return 0;
}

int opTailcall(LState& L, Instruction inst, callFrame* baseframe) {
  callFrame* cf = L.currentFrame;
  const std::int64_t ra = cf->LocalBase + GetArgA(inst);
  const LValue callee = L.reg.Get(ra);
  auto [proc, viaMeta] = L.metaCall(callee);
  if (proc == nullptr) L.RaiseError("attempt to call a non-proc object");
  const std::int64_t nargs = callArgs(L, ra, GetArgB(inst));
  L.closeUpvalues(cf->LocalBase);
  if (proc->IsG) {
    const bool wasBase = cf == baseframe;
    L.pushCallFrame(newCallFrame(proc, cf, ra, cf->ReturnBase, nargs, cf->NRet), callee, viaMeta);
    if (callGProc(L, true)) return 1;
    return L.stack.IsEmpty() || L.currentFrame->Fn->IsG || wasBase ? 1 : 0;
  }
  // The frame is reused: set up at the callee's slot, then moved down so the
  // callee sits where the reused frame's callee sat.
  const std::int64_t oldBase = cf->Base;
  cf->Fn = proc;
  cf->CodeOf = nullptr;  // the code left by the proc it replaces is not proc's
  cf->Pc = 0;
  cf->Base = ra;
  cf->LocalBase = ra + 1;
  cf->NArgs = nargs;
  ++cf->TailCall;
  if (viaMeta) {
    L.reg.Insert(callee, cf->LocalBase);
    ++cf->NArgs;
  }
  L.initCallFrame(cf);
  const std::int64_t d = ra - oldBase;
  const std::int64_t top = L.reg.top;
  LValue* slots = L.reg.array.get();
  for (std::int64_t s = ra; s < top; ++s) slots[s - d] = slots[s];
  for (std::int64_t s = top - d; s < top; ++s) slots[s] = LNil;
  L.reg.top = top - d;
  cf->Base -= d;
  cf->LocalBase -= d;
  if ((proc->Proto->IsVarArg & VarArgNeedsArg) != 0) L.heap().CollectIfDue();
  return 0;
}

int opReturn(LState& L, Instruction inst, callFrame* baseframe) {
  callFrame* cf = L.currentFrame;
  const std::int64_t ra = cf->LocalBase + GetArgA(inst);
  const int b = GetArgB(inst);
  const std::int64_t nret = b != 0 ? b - 1 : std::max<std::int64_t>(0, L.reg.top - ra);
  if (L.uvcache != nullptr) L.closeUpvalues(cf->LocalBase);
  const std::int64_t n = cf->NRet == -1 ? nret : cf->NRet;
  if (L.Parent != nullptr && L.stack.Sp() == 1) {
    // The bottom frame of a running coroutine: the coroutine ends with the
    // results copied to the top (read first: they may reach the top).
    std::vector<LValue> results(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n && i < nret; ++i) results[static_cast<std::size_t>(i)] = L.reg.Get(ra + i);
    for (const LValue& v : results) L.reg.Push(v);
    switchToParentThread(L, n, false, true);
    return 1;
  }
  const bool last = cf == baseframe;
  const std::int64_t rb = L.stack.Pop()->ReturnBase;
  registry& reg = L.reg;
  const std::int64_t cap = reg.Capacity();
  if (rb >= 0 && rb + n <= cap) {
    // The results move down in order (rb is below ra), each slot read just
    // before it may be overwritten; the top rises past what is written and
    // then drops to just above the results.
    LValue* const slots = reg.array.get();
    std::int64_t top = reg.top;
    if (n == 1 && nret >= 1 && ra < cap) {
      slots[rb] = slots[ra];
    } else {
      for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t src = ra + i;
        slots[rb + i] = i < nret && src >= 0 && src < cap ? slots[src] : LNil;
      }
    }
    if (n > 0) top = std::max(top, rb + n);
    for (std::int64_t i = rb + n; i < top; ++i) slots[i] = LNil;
    for (std::int64_t i = top; i < rb + n; ++i) slots[i] = LNil;
    reg.top = rb + n;
  } else {
    for (std::int64_t i = 0; i < n; ++i) reg.Set(rb + i, i < nret ? reg.Get(ra + i) : LNil);
    reg.SetTop(rb + n);
  }
  L.currentFrame = L.stack.Last();
  return last || L.currentFrame == nullptr || L.currentFrame->Fn->IsG ? 1 : 0;
}

int opVararg(LState& L, Instruction inst, callFrame*) {
  const callFrame* cf = L.currentFrame;
  const std::int64_t ra = cf->LocalBase + GetArgA(inst);
  const std::int64_t np = protoOf(cf)->NumParameters;
  const std::int64_t v = std::max<std::int64_t>(0, cf->NArgs - np);
  const std::int64_t n = GetArgB(inst) != 0 ? GetArgB(inst) - 1 : v;
  const std::int64_t top = L.reg.top;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t src = cf->Base + np + 1 + i;
    L.reg.Set(ra + i, src < top && src < cf->LocalBase ? L.reg.Get(src) : LNil);
  }
  L.reg.SetTop(ra + n);
  return 0;
}

int opInvalid(LState& L, Instruction, callFrame*) { badInstruction(L); }

constexpr std::array<instFunc, 64> makeJumpTable() {
  std::array<instFunc, 64> t{};
  for (instFunc& f : t) f = opInvalid;
  t[0] = opMove;
  t[1] = opMoven;
  for (int i = 2; i <= 7; ++i) t[i] = opArith;
  t[8] = opUnm;
  t[9] = opNot;
  t[10] = opLen;
  t[11] = opLoadnil;
  t[12] = opGetupval;
  t[13] = opSetupval;
  t[14] = opReturn;
  t[15] = opVararg;
  t[16] = opClose;
  t[17] = opTest;
  t[18] = opTforloop;
  t[19] = opJmp;
  t[20] = opGetglobal;
  t[21] = opLoadk;
  t[22] = opSetglobal;
  t[23] = opClosure;
  t[24] = opNop;
  t[25] = opForloop;
  t[26] = opForprep;
  t[27] = opLoadbool;
  t[28] = opGettable;
  t[29] = opGettableks;
  t[30] = opSettable;
  t[31] = opSettableks;
  t[32] = opNewtable;
  t[33] = opSelf;
  t[34] = opConcat;
  t[35] = opEq;
  t[36] = opLt;
  t[37] = opLe;
  t[38] = opTestset;
  t[39] = opCall;
  t[40] = opTailcall;
  t[41] = opSetlist;
  return t;
}

}  // namespace

const std::array<instFunc, 64> jumpOAList = makeJumpTable();

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void badInstructionAt(LState& L, callFrame* cf, std::int64_t pc) {
  cf->Pc = pc;
  badInstruction(L);
}

// What the loop found in a prototype's code (ProcProto::LoopCheck).
enum LoopCode : std::uint8_t {
  kLoopUnchecked = 0,
  kLoopSound = 1,       // the fast paths run it without checks of their own
  kLoopSoundFixed = 2,  // sound, and the proc takes fixed parameters only
  kLoopChecked = 3,     // every instruction goes through its handler
};

}  // namespace

// Running on never leaves the code when the last word is a RETURN or a JMP;
// a jump or skip must not land on a word that CLOSURE or SETLIST consumes
// (MOVEN's moves are instructions too: a jump over MOVEN lands on them).
// Only the instructions with a fast path are looked at: the others always
// run through their handlers.
bool SoundCode(const ProcProto& p) {
  const auto& code = p.Code;
  const std::size_t n = code.size();
  const std::size_t nk = p.Constants.size();
  const int regs = p.NumUsedRegisters;
  if (n == 0 || p.NumParameters > regs) return false;
  const OpCode last = GetOpCode(code[n - 1]);
  if (last != OpCode::RETURN && last != OpCode::JMP) return false;
  // The words that are operands of an instruction before them.
  std::vector<bool> data(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const Instruction inst = code[i];
    std::size_t words = 0;
    switch (GetOpCode(inst)) {
      case OpCode::SETLIST: words = GetArgC(inst) == 0 ? 1 : 0; break;
      case OpCode::CLOSURE: {
        const auto bx = static_cast<std::size_t>(GetArgBx(inst));
        if (bx >= p.ProcPrototypes.size()) return false;
        words = p.ProcPrototypes[bx]->NumUpvalues;
        break;
      }
      default: break;
    }
    if (words >= n - i) return false;
    for (std::size_t w = 1; w <= words; ++w) data[i + w] = true;
    i += words;
  }
  const auto k = [&](int x) { return !IsK(x) || static_cast<std::size_t>(IndexK(x)) < nk; };
  const auto str = [&](std::size_t i) { return i < nk && p.Constants[i].Type() == LValueType::kString; };
  const auto name = [&](int x) { return !IsK(x) || str(static_cast<std::size_t>(IndexK(x))); };
  const auto lands = [&](std::size_t i, std::int64_t d) {
    const std::int64_t to = static_cast<std::int64_t>(i) + 1 + d;
    return to >= 0 && static_cast<std::size_t>(to) < n && !data[static_cast<std::size_t>(to)];
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i]) continue;
    const Instruction inst = code[i];
    const int a = GetArgA(inst), b = GetArgB(inst), c = GetArgC(inst);
    bool ok = true;
    switch (GetOpCode(inst)) {
      case OpCode::MOVE:
      case OpCode::NOT: ok = a < regs; break;
      case OpCode::MOVEN:
        ok = a < regs && static_cast<std::size_t>(c) < n - i &&
             std::all_of(code.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         code.begin() + static_cast<std::ptrdiff_t>(i) + 1 + c,
                         [](Instruction w) { return GetOpCode(w) == OpCode::MOVE; });
        break;
      case OpCode::GETUPVAL: ok = a < regs && b < p.NumUpvalues; break;
      case OpCode::LOADK: ok = a < regs && static_cast<std::size_t>(GetArgBx(inst)) < nk; break;
      case OpCode::GETGLOBAL: ok = a < regs && str(static_cast<std::size_t>(GetArgBx(inst))); break;
      case OpCode::LOADBOOL: ok = a < regs && (c == 0 || lands(i, 1)); break;
      case OpCode::LOADNIL: ok = b < regs; break;
      case OpCode::ADD:
      case OpCode::SUB:
      case OpCode::MUL:
      case OpCode::DIV:
      case OpCode::MOD:
      case OpCode::POW: ok = a < regs && k(b) && k(c); break;
      case OpCode::UNM:
      case OpCode::LEN: ok = a < regs && k(b); break;
      case OpCode::EQ:
      case OpCode::LT:
      case OpCode::LE: ok = k(b) && k(c) && lands(i, 1); break;
      case OpCode::TEST: ok = lands(i, 1); break;
      // The fast path reads the three control registers and takes the JMP
      // after it.
      case OpCode::TFORLOOP: ok = a + 2 < regs && lands(i, 0) && GetOpCode(code[i + 1]) == OpCode::JMP; break;
      case OpCode::TESTSET: ok = a < regs && lands(i, 1); break;
      case OpCode::JMP: ok = lands(i, GetArgSbx(inst)); break;
      case OpCode::FORLOOP: ok = a + 3 < regs && lands(i, GetArgSbx(inst)); break;
      case OpCode::GETTABLE: ok = a < regs && k(c); break;
      case OpCode::NEWTABLE: ok = a < regs; break;
      case OpCode::CONCAT: ok = a < regs && b <= c && c < regs; break;
      case OpCode::SETTABLE: ok = k(b) && k(c); break;
      case OpCode::GETTABLEKS: ok = a < regs && name(c); break;
      case OpCode::SETTABLEKS: ok = name(b) && k(c); break;
      case OpCode::SELF: ok = a + 1 < regs && name(c); break;
      // The callee and its fixed count of arguments are registers, so the
      // call's fast path need not check that they fit on the stack.
      case OpCode::CALL: ok = a + std::max(b, 1) - 1 < regs; break;
      default: break;  // only ever run by its handler
    }
    if (!ok) return false;
  }
  return true;
}

namespace {

// The fields of an instruction that make it GETTABLEKS A A K, a read by a
// constant name into the register that holds the list.
constexpr Instruction kArgAMask = Instruction{kMaxArgA} << 18;
constexpr Instruction kNamedReadMask =
    ABC(static_cast<OpCode>(63), kMaxArgA, kMaxArgB, kBitRK);

// Whether the code reads a global, or a field by a constant name (the
// reads the loop caches by code position).
bool hasNamedReads(const ProcProto& p) {
  return std::any_of(p.Code.begin(), p.Code.end(), [](Instruction inst) {
    const OpCode op = GetOpCode(inst);
    return op == OpCode::GETGLOBAL || ((op == OpCode::GETTABLEKS || op == OpCode::SELF) && IsK(GetArgC(inst)));
  });
}

LoopCode loopCode(const ProcProto& p) {
  if (p.LoopCheck == kLoopUnchecked) {
    const bool sound = SoundCode(p);
    if (sound && hasNamedReads(p)) {
      p.FieldCaches.resize(p.Code.size());
      // Entry i for the instruction at Code[i], whose next word lies at
      // Code + 4 * (i + 1) bytes.
      p.FieldCacheBias = reinterpret_cast<std::uintptr_t>(p.FieldCaches.data()) -
                         (reinterpret_cast<std::uintptr_t>(p.Code.data()) + sizeof(Instruction)) * kFieldCacheScale;
    }
    p.LoopCheck = !sound                               ? kLoopChecked
                  : (p.IsVarArg & VarArgIsVarArg) != 0 ? kLoopSound
                                                       : kLoopSoundFixed;
    if (p.LoopCheck == kLoopSoundFixed) p.LoopCallSlots = 1 + std::int64_t{p.NumUsedRegisters};
  }
  return static_cast<LoopCode>(p.LoopCheck);
}

// What a global read's cache entry names when the read is not paired with
// a field read after it: never a list's address (lists are aligned).
inline const LOAList* loneGlobalKey(const LOAList* env) {
  return reinterpret_cast<const LOAList*>(reinterpret_cast<std::uintptr_t>(env) | 1);
}

// The cache entry of the instruction before `next` in a frame's code,
// from the frame's FieldCacheBias.
[[gnu::always_inline]] inline FieldCache& fieldCacheOf(std::uintptr_t bias, const Instruction* next) {
  return *reinterpret_cast<FieldCache*>(bias + reinterpret_cast<std::uintptr_t>(next) * kFieldCacheScale);
}

// The field of list t named by str key, found in t itself or in the list
// its metalist's "__index" names (then `via` is the metalist), through the
// lists' lookup caches: true with the field, or with null when the handler
// must look further (or raise), also for a null key; false when a cache
// does not know a name (the handler's lookup fills it). A field in a
// string map is never nil.
[[gnu::always_inline]] inline bool cachedNamedField(const LState& L, const LOAList* t, const LString* key,
                                                    const LValue*& field, const LOAList*& via) {
  field = nullptr;
  via = nullptr;
  if (key == nullptr) return true;
  LValue* v;
  if (!t->CachedStrSlot(key, v)) return false;
  if (v != nullptr) {
    field = v;
    return true;
  }
  const LOAList* mt = t->Metalist().As<LOAList>();
  if (mt == nullptr) return true;
  LValue* index;
  if (!mt->CachedStrSlot(L.eventName(MetaEvent::kIndex), index)) return false;
  const LOAList* h = index != nullptr ? index->As<LOAList>() : nullptr;
  if (h == nullptr) return true;
  if (!h->CachedStrSlot(key, v)) return false;
  field = v;
  via = mt;
  return true;
}

}  // namespace

// Under GCC and Clang every instruction ends with its own jump to the next
// one's code (one indirect jump per handler predicts far better than a
// shared one); elsewhere a switch does the same work.
#if defined(__GNUC__)
#define OA_DIRECT_DISPATCH 1
// The loop's helpers go inline whole: a helper called out of line (or split
// in two) would keep the loop's state in memory.
#define OA_INLINE __attribute__((always_inline))
#else
#define OA_DIRECT_DISPATCH 0
#define OA_INLINE
#endif
// GCC would otherwise merge the handlers' identical jump tails into a few
// shared ones.
#if defined(__GNUC__) && !defined(__clang__)
#define OA_OWN_DISPATCH __attribute__((optimize("no-crossjumping", "no-tree-tail-merge", "no-tree-slp-vectorize")))
#else
#define OA_OWN_DISPATCH
#endif

namespace {

// The loop, from thread `start` on, until L0's base frame returns or a
// thread it runs switches out of the loop. A switch between the threads it
// runs (see resumeInLoop) starts over from `switched`, binding the state
// and its stacks anew.
OA_OWN_DISPATCH void runLoop(LState& L0, callFrame* base0, LState* start, const void* owner) {
  LState* running = start;
  // Set by a switch made here between two frames of this loop (a resume or
  // a yield of a script frame): the frame switched to left its code in its
  // record when it ran here last, and goes on without the entry's checks.
  bool switchedIn = false;
  // The heap's field epoch (see LOAList), one for every thread of the state
  // group.
  const std::uint64_t* const epoch = L0.heap().FieldEpochAddress();
switched:
  LState& L = *running;
  // The common cases of the hot instructions of sound code (see SoundCode)
  // run here, on the frame's code, constants and registers held in locals,
  // with none of the checks that code makes needless; everything else, and
  // every case that may call out or change frames in other ways, goes to
  // the handler, which redoes the instruction from the start (the fast
  // paths write nothing before they are sure). Script calls and returns
  // between frames of this loop switch frames here. The value stack never
  // moves, so slot pointers stay valid.
  //
  // The next instruction and the top live in locals, as pointers, and so
  // does the frame's register 0; the state gets the pc and the top back
  // before anything that reads them there: a handler, a call, a raised
  // error.
  registry& reg = L.reg;
  callFrameStack& frames = L.stack;
  // L0's base frame, where a return ends the loop; worked out where a
  // handler or the entry needs it, not at every switch.
  const auto baseframe = [&]() OA_INLINE -> callFrame* { return &L == &L0 ? base0 : nullptr; };
  LValue* const slots = reg.array.get();
  const std::int64_t cap = reg.Capacity();
  callFrame* cf = nullptr;
  const Instruction* ip = nullptr;  // the next instruction
  const LValue* kst = nullptr;
  LValue* base = nullptr;  // register 0
  LValue* top = nullptr;   // the first slot above the top
  Instruction inst = 0;

  // Register reads and writes. A frame's registers end at or below the
  // last slot and an operand is at most 511, so a read lands at worst in
  // the stack's nil margin; sound code writes only its own registers.
  static_assert(kMaxArgB < registry::kReadMargin && kMaxArgC < registry::kReadMargin);
  const auto get = [&](int x) OA_INLINE -> LValue { return base[x]; };
  // A register copied whole: read as two words (see loadWords), since the
  // value was often just written, by the instruction before or a switch.
  const auto copy = [&](int x) OA_INLINE -> LValue { return loadWords(base + x); };
  const auto set = [&](int x, LValue v) OA_INLINE {
    LValue* const r = base + x;
    *r = v;
    if (r >= top) top = r + 1;
  };
  // An RK operand, and its slot for a read in place.
  const auto rkSlot = [&](int x) OA_INLINE -> const LValue* { return IsK(x) ? kst + IndexK(x) : base + x; };
  const auto rk = [&](int x) OA_INLINE -> LValue { return *rkSlot(x); };
  // After a test that does not skip: a JMP next (the usual pattern) runs
  // here at once, as its own fetch would run it.
  const auto thenJump = [&]() OA_INLINE {
    if (GetOpCode(*ip) == OpCode::JMP) {
      const Instruction jmp = *ip++;
      ip += GetArgSbx(jmp);
    }
  };
  // The field GETTABLEKS or SELF reads from list t by the str operand c:
  // for a constant name from the instruction's cache while it holds, else
  // through the lists' lookup caches (a constant name's fills the
  // instruction's); null when the handler must look.
  const auto namedField = [&](const LOAList* t, int c) OA_INLINE -> const LValue* {
    const LValue* v;
    const LOAList* via;
    if (!IsK(c)) return cachedNamedField(L, t, base[c].As<LString>(), v, via) ? v : nullptr;
    FieldCache& e = fieldCacheOf(cf->FieldCacheBias, ip);
    if (e.list == t && e.epoch == *epoch) return e.field;
    if (!cachedNamedField(L, t, kst[IndexK(c)].ObjectAs<LString>(), v, via) || v == nullptr) return nullptr;
    if (via != nullptr) via->WatchStores();
    e = {t, v, *epoch};
    return v;
  };

  // clearToTop, kept inline where a switch clears the few slots of a call:
  // stores of whole slots, which the compiler must not turn into a string
  // store (whose start-up costs more than the stores of a few slots).
  const auto clearSlots = [](LValue* from, LValue* to) OA_INLINE {
    for (LValue* p = from; p < to; p += 2) {
      p[0] = LNil;
      p[1] = LNil;
#if defined(__GNUC__)
      asm("" : "+r"(p));
#endif
    }
  };
  // The frame of CALL's callee in slot ra, pushed above cf (the frames lie
  // in order in the frame stack, cf on top); the caller checked for room.
  // The code fields are the caller's to set.
  const auto pushFrame = [&](LProc* proc, std::int64_t ra, std::int64_t nargs) OA_INLINE -> callFrame* {
    const std::int64_t sp = frames.sp;
    callFrame* const f = cf + 1;
    frames.sp = sp + 1;
    setCallFrame(f, sp, proc, cf, ra, ra, nargs, GetArgC(inst) - 1);
    return f;
  };

#define OA_SAVE()                   \
  do {                              \
    cf->Pc = ip - cf->Code;         \
    reg.top = top - slots;          \
  } while (0)
#if OA_DIRECT_DISPATCH
#define OA_OP(name) op_##name:
#define OA_NEXT()                                               \
  do {                                                          \
    inst = *ip++;                                               \
    goto* dispatch[static_cast<std::size_t>(GetOpCode(inst))]; \
  } while (0)
  // By opcode; the instructions without a case here go to their handler.
  static const void* const dispatch[64] = {
      &&op_MOVE,     &&op_MOVEN,   &&op_ADD,        &&op_SUB,      &&op_MUL,        &&op_DIV,
      &&op_MOD,      &&op_POW,     &&op_UNM,        &&op_NOT,      &&op_LEN,        &&op_LOADNIL,
      &&op_GETUPVAL, &&slow,       &&op_RETURN,     &&slow,        &&slow,          &&op_TEST,
      &&op_TFORLOOP, &&op_JMP,     &&op_GETGLOBAL,  &&op_LOADK,    &&slow,          &&slow,
      &&op_NOP,      &&op_FORLOOP, &&slow,          &&op_LOADBOOL, &&op_GETTABLE,   &&op_GETTABLEKS,
      &&op_SETTABLE, &&op_SETTABLEKS, &&op_NEWTABLE, &&op_SELF,    &&op_CONCAT,     &&op_EQ,
      &&op_LT,       &&op_LE,      &&op_TESTSET,    &&op_CALL,     &&slow,          &&op_SETLIST,
      &&slow,        &&slow,       &&slow,          &&slow,        &&slow,          &&slow,
      &&slow,        &&slow,       &&slow,          &&slow,        &&slow,          &&slow,
      &&slow,        &&slow,       &&slow,          &&slow,        &&slow,          &&slow,
      &&slow,        &&slow,       &&slow,          &&slow,
  };
  static_assert(static_cast<int>(OpCode::SETLIST) == 41 && kNumOpCodes == 42);
#else
#define OA_OP(name) case OpCode::name:
#define OA_NEXT() goto next
#endif

  if (switchedIn) {
    // The switch made the frame current.
    switchedIn = false;
    cf = L.currentFrame;
    if (cf->CodeOf == cf->Fn) {
      ip = cf->Code + cf->Pc;
      kst = cf->Constants;
      base = slots + cf->LocalBase;
      top = slots + reg.top;
      OA_NEXT();
    }
  } else {
    if (frames.IsEmpty()) return;
    L.currentFrame = frames.Last();
    if (L.currentFrame->Fn->IsG) {
      callGProc(L, false);
      return;
    }
  }
enter:
  cf = L.currentFrame;
  {
    const ProcProto* const p = cf->Fn->Proto;
    const std::int64_t pc = cf->Pc;
    if (loopCode(*p) == kLoopChecked || cf->LocalBase + p->NumUsedRegisters > cap || pc < 0 ||
        static_cast<std::size_t>(pc) >= p->Code.size())
      goto checked;
    // The frame keeps its code, for a return into it from this loop.
    cf->CodeOf = cf->Fn;
    cf->Code = p->Code.data();
    cf->Constants = kst = p->Constants.data();
    cf->FieldCacheBias = p->FieldCacheBias;
    cf->ReturnsInLoop = cf != baseframe() && frames.sp >= 2 && (cf - 1)->CodeOf == (cf - 1)->Fn;
    ip = cf->Code + pc;
    base = slots + cf->LocalBase;
    top = slots + reg.top;
  }
#if OA_DIRECT_DISPATCH
  OA_NEXT();
#else
next:
  inst = *ip++;
  switch (GetOpCode(inst)) {
    default: goto slow;
#endif

  OA_OP(MOVE) {
    set(GetArgA(inst), copy(GetArgB(inst)));
    OA_NEXT();
  }
  OA_OP(MOVEN) {
    // The moves that follow are MOVEs of sound code (see SoundCode).
    set(GetArgA(inst), copy(GetArgB(inst)));
    const int n = GetArgC(inst);
    if (n == 1) {
      // One move more, the commonest run, without the loop's set-up.
      const Instruction move = *ip++;
      set(GetArgA(move), copy(GetArgB(move)));
      OA_NEXT();
    }
    // Counted by the pointer, which the next fetch uses as it is.
    for (const Instruction* const end = ip + n; ip != end;) {
      const Instruction move = *ip++;
      set(GetArgA(move), copy(GetArgB(move)));
    }
    OA_NEXT();
  }
  OA_OP(LOADK) {
    set(GetArgA(inst), kst[GetArgBx(inst)]);
    OA_NEXT();
  }
  OA_OP(LOADBOOL) {
    set(GetArgA(inst), LValue::Bool(GetArgB(inst) != 0));
    if (GetArgC(inst) != 0) ++ip;
    OA_NEXT();
  }
  OA_OP(LOADNIL) {
    // Mostly one register; the top moves once, past the last.
    const int a = GetArgA(inst);
    const int b = GetArgB(inst);
    if (a <= b) {
      for (int i = a; i < b; ++i) base[i] = LNil;
      set(b, LNil);
    }
    OA_NEXT();
  }
  OA_OP(NOP) { OA_NEXT(); }
  OA_OP(GETUPVAL) {
    // A script proc has as many upvalues as its prototype names, and
    // sound code reads none past them; an unbound one goes to the handler.
    const Upvalue* const uv = cf->Fn->Upvalues.data()[GetArgB(inst)];
    if (uv == nullptr) goto slow;
    // Read as two words (see loadWords): the proc a call is about to read
    // is often the value just read here.
    set(GetArgA(inst), loadWords(uv->at));
    OA_NEXT();
  }
  OA_OP(GETGLOBAL) {
    const LOAList* const env = cf->Fn->Env;
    const int a = GetArgA(inst);
    FieldCache* pair = nullptr;
    if (const std::uintptr_t bias = cf->FieldCacheBias; bias != 0) {
      // A field of the global by a constant name read into the same
      // register next (a module's proc, such as g.resume): this
      // instruction's cache entry, filled only then, keeps the global's
      // slot, and while both entries hold, the field goes to the register
      // at once and the read is done. The read's entry is emptied where this
      // one is filled, so it was filled at this one's epoch or later: when
      // this one holds, so does the read's for the list it names.
      pair = &fieldCacheOf(bias, ip);
      if (pair[0].list == env && pair[0].epoch == *epoch) {
        const LValue* const g = pair[0].field;
        if (g->Type() == LValueType::kList && pair[1].list == g->ObjectAs<LOAList>()) {
          ++ip;
          set(a, loadWords(pair[1].field));
          OA_NEXT();
        }
        set(a, loadWords(g));
        OA_NEXT();
      }
      // Any other global read keeps the slot under the environment's
      // address with its low bit set, so that it never pairs with the next
      // instruction's entry.
      if (pair[0].list == loneGlobalKey(env) && pair[0].epoch == *epoch) {
        set(a, loadWords(pair[0].field));
        OA_NEXT();
      }
      // A filled entry holds an environment, and an empty one an epoch no
      // heap has: a proc without one misses and looks below.
    }
    LValue* v;
    if (env == nullptr || !env->CachedStrSlot(kst[GetArgBx(inst)].ObjectAs<LString>(), v) || v == nullptr) goto slow;
    if (pair != nullptr) {
      if ((*ip & kNamedReadMask) == (ABC(OpCode::GETTABLEKS, 0, a, kBitRK) | (inst & kArgAMask))) {
        pair[0] = {env, v, *epoch};
        pair[1] = {};
      } else {
        pair[0] = {loneGlobalKey(env), v, *epoch};
      }
    }
    set(a, loadWords(v));
    OA_NEXT();
  }

  // The operands b and c of an arithmetic or comparison instruction as the
  // numbers x and y; anything else takes the general path.
#define OA_NUMBER_OPERANDS()                                                       \
  const LValue* const b = rkSlot(GetArgB(inst));                                   \
  const LValue* const c = rkSlot(GetArgC(inst));                                   \
  if (b->Type() != LValueType::kNumber || c->Type() != LValueType::kNumber) goto slow; \
  const double x = b->num(), y = c->num()

  // Adding 0 turns a negative zero into zero and keeps every other result.
#define OA_ARITH(name, expr)                                                        \
  OA_OP(name) {                                                                     \
    OA_NUMBER_OPERANDS();                                                           \
    set(GetArgA(inst), LValue::Number((expr) + 0.0));                               \
    OA_NEXT();                                                                      \
  }
  OA_ARITH(ADD, x + y)
  OA_ARITH(SUB, x - y)
  OA_ARITH(MUL, x * y)
  OA_ARITH(DIV, x / y)
#undef OA_ARITH
  // MOD and POW call out: the loop's state is stored before and read back
  // after (see SETTABLEKS).
#define OA_ARITH_CALL(name, expr)                                                   \
  OA_OP(name) {                                                                     \
    OA_NUMBER_OPERANDS();                                                           \
    set(GetArgA(inst), LValue::Number((expr) + 0.0));                               \
    OA_SAVE();                                                                      \
    goto reload;                                                                    \
  }
  OA_ARITH_CALL(MOD, oaModulo(x, y))
  OA_ARITH_CALL(POW, std::pow(x, y))
#undef OA_ARITH_CALL

  OA_OP(UNM) {
    const LValue b = rk(GetArgB(inst));
    if (b.Type() != LValueType::kNumber) goto slow;
    set(GetArgA(inst), LValue::Number(-b.num() + 0.0));
    OA_NEXT();
  }
  OA_OP(LEN) {
    // The length of a str, or of a list without a metalist.
    const LValue v = rk(GetArgB(inst));
    if (auto [text, ok] = v.assertString(); ok) {
      set(GetArgA(inst), LNumber2I(static_cast<double>(text.size())));
      OA_NEXT();
    }
    const LOAList* t = v.As<LOAList>();
    if (t == nullptr || !t->Metalist().IsNil()) goto slow;
    set(GetArgA(inst), LNumber2I(static_cast<double>(t->Len())));
    OA_NEXT();
  }
  OA_OP(NOT) {
    set(GetArgA(inst), LValue::Bool(!LVAsBool(get(GetArgB(inst)))));
    OA_NEXT();
  }

#define OA_COMPARE(name, expr)                                                      \
  OA_OP(name) {                                                                     \
    OA_NUMBER_OPERANDS();                                                           \
    if (static_cast<int>(expr) != GetArgA(inst)) {                                  \
      ++ip;                                                                         \
    } else {                                                                        \
      thenJump();                                                                   \
    }                                                                               \
    OA_NEXT();                                                                      \
  }
  OA_COMPARE(LT, x < y)
  OA_COMPARE(LE, x <= y)
#undef OA_COMPARE
#undef OA_NUMBER_OPERANDS

  OA_OP(EQ) {
    // Raw equality, unless two different lists or data may have "__eq".
    const LValue* const b = rkSlot(GetArgB(inst));
    const LValue* const c = rkSlot(GetArgC(inst));
    bool r;
    const LValueType type = b->Type();
    if (type != c->Type()) {
      r = false;
    } else if (type == LValueType::kNumber) {
      // The commonest two first, without the switch's indirect jump.
      r = b->num() == c->num();
    } else if (type == LValueType::kNil) {
      r = true;
    } else {
      switch (type) {
        case LValueType::kNil: r = true; break;
        case LValueType::kBool: r = b->boolean() == c->boolean(); break;
        case LValueType::kNumber: r = b->num() == c->num(); break;
        case LValueType::kString:
          r = b->Object() == c->Object() || b->ObjectAs<LString>()->view() == c->ObjectAs<LString>()->view();
          break;
        case LValueType::kList:
        case LValueType::kUserData:
          if (b->Object() != c->Object()) goto slow;
          r = true;
          break;
        default: r = b->Object() == c->Object(); break;
      }
    }
    if (static_cast<int>(r) != GetArgA(inst)) {
      ++ip;
    } else {
      thenJump();
    }
    OA_NEXT();
  }

  OA_OP(TEST) {
    if (LVAsBool(get(GetArgA(inst))) != (GetArgC(inst) != 0)) {
      ++ip;
    } else {
      thenJump();
    }
    OA_NEXT();
  }
  OA_OP(TESTSET) {
    const LValue v = copy(GetArgB(inst));
    if (LVAsBool(v) == (GetArgC(inst) != 0)) {
      set(GetArgA(inst), v);
    } else {
      ++ip;
    }
    OA_NEXT();
  }
  OA_OP(JMP) {
    ip += GetArgSbx(inst);
    OA_NEXT();
  }
  OA_OP(FORLOOP) {
    const int a = GetArgA(inst);
    // Read in place (register reads): copies of the three would not all
    // stay in registers.
    LValue* const r = base + a;
    if (r[0].Type() != LValueType::kNumber || r[1].Type() != LValueType::kNumber ||
        r[2].Type() != LValueType::kNumber)
      goto slow;
    const double s = r[2].num(), lim = r[1].num();
    const double x = r[0].num() + s + 0.0;
    r[0] = LValue::Number(x);
    if ((s > 0 && x <= lim) || (s <= 0 && x >= lim)) {
      ip += GetArgSbx(inst);
      // The variable lies above the index: one test of the top for both.
      r[3] = LValue::Number(x);
      if (r + 3 >= top) top = r + 4;
    } else {
      // The loop's hidden registers and variable go.
      clearToTop(r + 1, top);
      top = r + 1;
    }
    OA_NEXT();
  }
  OA_OP(GETTABLE) {
    // A positional read of a slot that holds a value.
    // An array position of a list either holds a value or, without a
    // metalist, reads nil (none of them is in the general map).
    const LOAList* t = get(GetArgB(inst)).As<LOAList>();
    const LValue k = rk(GetArgC(inst));
    if (t == nullptr) goto slow;
    if (k.Type() == LValueType::kNumber) {
      const double n = k.num();
      // A slot that exists, tested first on the integer the key converts to
      // (see truncatedPosition), then on the key.
      const std::uint64_t i = truncatedPosition(n);
      if (i - 1 < t->SlotCount() && static_cast<double>(static_cast<std::int64_t>(i)) == n) {
        const LValue v = t->GetSlot(i - 1);
        if (v.IsNil() && !t->Metalist().IsNil()) goto slow;
        set(GetArgA(inst), v);
        OA_NEXT();
      }
      // A whole key from 1 below MaxArrayIndex, told from the same
      // conversion: NaN and keys out of range truncate to no position.
      if (i - 1 >= static_cast<std::uint64_t>(MaxArrayIndex - 1) ||
          static_cast<double>(static_cast<std::int64_t>(i)) != n)
        goto slow;
      // A position past the slots.
      if (!t->Metalist().IsNil()) goto slow;
      set(GetArgA(inst), LNil);
      OA_NEXT();
    }
    if (const LString* s = k.As<LString>()) {
      // A str key made at run time: one lookup in the string map.
      const LValue* const slot = t->StrSlotInMap(s);
      if (slot == nullptr && !t->Metalist().IsNil()) goto slow;
      set(GetArgA(inst), slot != nullptr ? loadWords(slot) : LNil);
      OA_NEXT();
    }
    goto slow;
  }
  OA_OP(SETTABLE) {
    // A positional store into a list that has no metalist, or into a slot
    // that holds a value: a raw store either way.
    LOAList* t = get(GetArgA(inst)).As<LOAList>();
    const LValue k = rk(GetArgB(inst));
    if (t == nullptr) goto slow;
    if (LString* s = k.As<LString>()) {
      // As SETTABLEKS, with the key looked up in the map itself.
      std::size_t at;
      LValue* const slot = t->StrSlotForStore(s, at);
      const LValue v = rk(GetArgC(inst));
      if (slot != nullptr && !v.IsNil() && !t->StoresWatched()) {
        *slot = v;
        L.heap().Barrier(t, v);
        OA_NEXT();
      }
      if (slot == nullptr && !t->Metalist().IsNil()) goto slow;
      OA_SAVE();
      if (slot == nullptr) {
        t->RawSetNewString(s, v, at);
      } else {
        t->RawSetString(s, v);
      }
      goto reload;
    }
    if (k.Type() != LValueType::kNumber) goto slow;
    const double n = k.num();
    if (!(n >= 1 && n < static_cast<double>(MaxArrayIndex))) goto slow;
    const auto p = static_cast<std::int64_t>(n);
    if (static_cast<double>(p) != n) goto slow;
    if (!t->Metalist().IsNil() &&
        (static_cast<std::size_t>(p) > t->SlotCount() || t->GetSlot(static_cast<std::size_t>(p - 1)).IsNil()))
      goto slow;
    const LValue v = rk(GetArgC(inst));
    if (t->RawSetIntInRoom(p, v)) OA_NEXT();
    // A store that grows the list calls out (see SETTABLEKS).
    OA_SAVE();
    t->RawSetInt(p, v);
    goto reload;
  }
  OA_OP(GETTABLEKS) {
    const LOAList* t = get(GetArgB(inst)).As<LOAList>();
    if (t == nullptr) goto slow;
    const LValue* const v = namedField(t, GetArgC(inst));
    if (v == nullptr) goto slow;
    set(GetArgA(inst), loadWords(v));
    OA_NEXT();
  }
  OA_OP(SELF) {
    // The object is read in place, so register A + 1 takes it before A
    // takes the method (B may be A).
    const LValue* const obj = base + GetArgB(inst);
    const LOAList* t = obj->As<LOAList>();
    if (t == nullptr) goto slow;
    const LValue* const v = namedField(t, GetArgC(inst));
    if (v == nullptr) goto slow;
    LValue* const r = base + GetArgA(inst);
    r[1] = loadWords(obj);
    r[0] = loadWords(v);
    if (r + 1 >= top) top = r + 2;
    OA_NEXT();
  }
  OA_OP(SETTABLEKS) {
    LOAList* t = get(GetArgA(inst)).As<LOAList>();
    if (t == nullptr) goto slow;
    const int b = GetArgB(inst);
    LString* s = IsK(b) ? kst[IndexK(b)].ObjectAs<LString>() : get(b).As<LString>();
    if (s == nullptr) goto slow;
    // A field that exists takes a value in place; a new field, or a
    // removal, is stored raw only when no metalist may catch it.
    LValue* slot;
    if (!t->CachedStrSlot(s, slot)) goto slow;
    const LValue v = rk(GetArgC(inst));
    if (slot != nullptr && !v.IsNil() && !t->StoresWatched()) {
      *slot = v;
      L.heap().Barrier(t, v);
      OA_NEXT();
    }
    if (slot == nullptr && !t->Metalist().IsNil()) goto slow;
    // The store calls out: the loop's state is stored first and read back
    // after, so that no call on a fast path keeps it out of registers.
    OA_SAVE();
    t->RawSetString(s, v);
    goto reload;
  }
  OA_OP(NEWTABLE) {
    // Making a list may fail, unless a free cell takes it, and the
    // collection after it reads the stack up to the top: the state is
    // stored before either.
    Heap& heap = L.heap();
    LOAList* t = LOAList::TryCreateOAList(heap, GetArgB(inst), GetArgC(inst));
    if (t == nullptr) [[unlikely]] {
      OA_SAVE();
      t = LOAList::CreateOAList(heap, GetArgB(inst), GetArgC(inst));
    }
    set(GetArgA(inst), LValue(t));
    if (heap.CollectionDue()) [[unlikely]] {
      OA_SAVE();
      heap.CollectIfDue();
    }
    OA_NEXT();
  }
  OA_OP(CONCAT) {
    // A short str and a count, joined where that cannot fail: the state is
    // stored only for a collection.
    const LValue* const parts = base + GetArgB(inst);
    const std::int64_t n = GetArgC(inst) - GetArgB(inst) + 1;
    if (n == 2) {
      if (LString* const s = JoinShortStrAndCount(L.heap(), parts)) {
        set(GetArgA(inst), LValue(s));
        if (L.heap().CollectionDue()) [[unlikely]] {
          OA_SAVE();
          L.heap().CollectIfDue();
        }
        OA_NEXT();
      }
    }
    // A few strs and nums joined here; anything else goes to the handler.
    // The new str may fail, and the collection after it reads the stack up
    // to the top: the state is stored first, the new register after.
    OA_SAVE();
    const LValue r = plainConcat(L.heap(), parts, n);
    if (r.IsNil()) goto slow;
    set(GetArgA(inst), r);
    reg.top = top - slots;
    L.heap().CollectIfDue();
    OA_NEXT();
  }
  OA_OP(SETLIST) {
    // A constructor's positional stores, raw; a block number in the next
    // word goes to the handler.
    const int a = GetArgA(inst);
    const int c = GetArgC(inst);
    LOAList* const t = get(a).As<LOAList>();
    if (c == 0 || t == nullptr) goto slow;
    const std::int64_t n = GetArgB(inst) != 0 ? GetArgB(inst) : (top - base) - a - 1;
    const std::int64_t offset = static_cast<std::int64_t>(c - 1) * FieldsPerFlush;
    if (n <= 0 || !t->AppendInRoom(offset, base + a + 1, static_cast<std::size_t>(n))) {
      // A store may grow the array part, which may fail.
      OA_SAVE();
      for (std::int64_t i = 1; i <= n; ++i) t->RawSetInt(offset + i, base[a + i]);
    }
    OA_NEXT();
  }
  OA_OP(TFORLOOP) {
    // A host iterator (next, gmatch's) called as the handler calls it, from
    // here; any other iterator goes to the handler. The control registers
    // are the frame's, and a JMP follows (sound code).
    LValue* const ra = base + GetArgA(inst);
    if (ra->Type() != LValueType::kProc) goto slow;
    LProc* const iter = ra->ObjectAs<LProc>();
    if (!iter->IsG || frames.IsFull() || L.G->MainThread == nullptr) goto slow;
    // The iterator, the state and the control value go above the three,
    // the top just past them (which may lie past the frame's registers, so
    // the stack must have room); slots above the old top hold nil already.
    if (ra + 6 > slots + cap) goto slow;
    if (top > ra + 6) clearToTop(ra + 6, top);
    ra[5] = ra[2];
    ra[4] = ra[1];
    ra[3] = ra[0];
    top = ra + 6;
    OA_SAVE();
    callHostIterator(L, iter, ra + 3 - slots, GetArgC(inst));
    if (L.currentFrame != cf) {
      // As the handler does whatever the call left current (a yield inside
      // it is refused, so this is not met).
      hostIteratorResultsInRecord(L, cf, ra - slots, *ip);
      goto enter;
    }
    top = slots + reg.top;
    if (!ra[3].IsNil()) {
      ra[2] = ra[3];
      const Instruction jmp = *ip++;
      ip += GetArgSbx(jmp);
    } else {
      ++ip;
    }
    OA_NEXT();
  }
  OA_OP(CALL) {
    // A script proc of sound code with fixed parameters, set up in place;
    // every other callee, and a call that would overflow either stack
    // (which the handler raises for), goes to the handler. The callee's
    // register is a register read (inside the stack or its nil margin).
    LValue* const fa = base + GetArgA(inst);
    if (fa->Type() != LValueType::kProc) goto slow;
    LProc* const proc = fa->ObjectAs<LProc>();
    if (proc->IsG) {
      // A host proc: its frame goes on as the handler's would, without the
      // round trip through the handler and the loop's setup after it. The
      // arguments lie among the caller's registers (sound code) or end at
      // the top: inside the stack. A yield is a call too: with the frame
      // stack full it overflows (the handler raises it).
      if (frames.IsFull()) goto slow;
      const int b = GetArgB(inst);
      const std::int64_t ra = cf->LocalBase + GetArgA(inst);
      const std::int64_t nargs = b != 0 ? b - 1 : std::max<std::int64_t>(0, top - fa - 1);
      cf->Pc = ip - cf->Code;
      if (proc->YieldsInLoop) {
        // A coroutine run here yields: the values go straight to where the
        // resume's caller wants them (the status, then the values, nil for
        // those missing), the resume's frame goes and the resumer goes on
        // at once.
        LState* const r = L.Parent;
        if (L.loopOwner != owner || r == nullptr) goto hostCall;
        const callFrame* const resume = r->currentFrame;
        const std::int64_t rb = resume->ReturnBase;
        const std::int64_t count = resume->NRet == -1 ? nargs + 1 : resume->NRet;
        registry& to = r->reg;
        if (rb < 0 || rb + count > to.Capacity()) goto hostCall;
        LValue* const dst = to.array.get() + rb;
        if (count > 0) dst[0] = LTrue;
        // Word loads: a value is often one the code just computed.
        if (count == 2 && nargs == 1) {
          // The status and one value, as ok, v = g.resume(co, x) wants them,
          // stored without the loop's set-up.
          dst[1] = loadWords(fa + 1);
        } else {
          for (std::int64_t i = 1; i < count; ++i) dst[i] = i <= nargs ? loadWords(fa + i) : LNil;
        }
        LValue* const rtop = to.array.get() + to.top;
        if (dst + count < rtop) clearToTop(dst + count, rtop);
        to.top = rb + count;
        // The yield's callee and values leave the coroutine's stack, whose
        // top is where the next resume puts the yield's results.
        if (top == fa + 2) {
          // The callee and one value, the usual case.
          fa[0] = LNil;
          fa[1] = LNil;
        } else {
          clearSlots(fa, top);
        }
        reg.top = ra;
        L.Parent = nullptr;
        L.loopOwner = nullptr;
        L.loopDepth = 0;
        L.suspendedInYield = true;
        Global* const g = L.G;
        --g->hostCallDepth;
        g->CurrentThread = r;
        --r->stack.sp;
        // The resume's frame lay on top, just above its caller's.
        r->currentFrame = resume->Parent;
        g->heap.CollectIfDue();
        running = r;
        switchedIn = true;
        goto switched;
      }
      if (proc->ResumesInLoop && nargs >= 1) {
        // A resume of a started coroutine that waits in a yield of a script
        // frame: the values go to it as the yield's results and it runs
        // here. Every other case, the refusals included, is the resume's.
        // A coroutine that waits in a yield goes on in a script frame (see
        // suspendedInYield); one with a resumer is running.
        if (fa[1].Type() != LState::kType) goto hostCall;
        LState* const co = fa[1].ObjectAs<LState>();
        Global* const g = L.G;
        if (!co->suspendedInYield || co->Parent != nullptr || g->hostCallDepth >= MaxHostCallDepth) goto hostCall;
        const std::int64_t n = nargs - 1;
        registry& to = co->reg;
        if (to.top + n > to.Capacity()) goto hostCall;
        // The resume's frame stays while the coroutine runs: its yield
        // reads where the results go from it.
        callFrame* const f = pushFrame(proc, ra, nargs);
        f->CodeOf = nullptr;
        f->ReturnsInLoop = false;
        L.currentFrame = f;
        LValue* const dst = to.array.get() + to.top;
        if (n == 1) {
          // One value, the usual case, stored without the loop's set-up.
          dst[0] = loadWords(fa + 2);
        } else {
          for (std::int64_t i = 0; i < n; ++i) dst[i] = loadWords(fa + 2 + i);
        }
        to.top += n;
        // The resume keeps its callee and the thread; the values left.
        if (top == fa + 3) {
          fa[2] = LNil;
        } else {
          clearSlots(fa + 2, top);
        }
        reg.top = ra + 2;
        co->Parent = &L;
        g->CurrentThread = co;
        ++g->hostCallDepth;
        co->loopDepth = 1;
        co->loopOwner = owner;
        running = co;
        switchedIn = true;
        goto switched;
      }
    hostCall:
      // The top becomes the end of the arguments; slots above the old top
      // hold nil already.
      LValue* const end = fa + 1 + nargs;
      if (end < top) clearToTop(end, top);
      reg.top = end - slots;
      callFrame* const f = pushFrame(proc, ra, nargs);
      f->CodeOf = nullptr;
      f->ReturnsInLoop = false;
      L.currentFrame = f;
      if (proc->ResumesInLoop && resumeInLoop(L, owner)) {
        running = L.G->CurrentThread;
        goto switched;
      }
      if (callGProc(L, false)) goto left;
      if (L.currentFrame != cf) goto enter;
      // The proc ran in its own frame: this one's code, constants and
      // registers are where they were.
      ip = cf->Code + cf->Pc;
      top = slots + reg.top;
      OA_NEXT();
    }
    const ProcProto* const p = proc->Proto;
    const std::int64_t ra = cf->LocalBase + GetArgA(inst);
    // Only a proc of sound code with fixed parameters has room to take
    // (see LoopCallSlots). The arguments end at or below the top or the
    // caller's last register, inside the stack: only the callee's
    // registers may not fit.
    if (ra + p->LoopCallSlots > cap || frames.IsFull()) goto slow;
    const int b = GetArgB(inst);
    const std::int64_t nargs = b != 0 ? b - 1 : std::max<std::int64_t>(0, top - fa - 1);
    // The caller's code is in its record since it became current; the
    // frames lie in order in the frame stack, cf on top.
    cf->Pc = ip - cf->Code;
    callFrame* const f = pushFrame(proc, ra, nargs);
    f->CodeOf = proc;
    f->Code = ip = p->Code.data();
    f->Constants = kst = p->Constants.data();
    f->FieldCacheBias = p->FieldCacheBias;
    f->ReturnsInLoop = true;
    // The registers past the arguments start as nil (extra arguments
    // dropped), and the top sits just above the registers; slots at and
    // above the old top hold nil already. Sound code has its fixed
    // parameters among its registers.
    base = fa + 1;
    clearToTop(base + std::min<std::int64_t>(nargs, p->NumParameters), top);
    top = base + p->NumUsedRegisters;
    L.currentFrame = f;
    cf = f;
    OA_NEXT();
  }
  OA_OP(RETURN) {
    // A return into a script frame of this loop: the results move down to
    // where the caller wants them and the caller goes on. A return that
    // ends the loop or the coroutine goes to the handler, and so does one
    // into a frame whose code the loop did not leave in its record; so
    // does one that must close upvalues (which calls out).
    if (!cf->ReturnsInLoop || L.uvHighest >= cf->LocalBase) goto slow;
    // The frames lie in order in the frame stack, cf on top.
    callFrame* const caller = cf - 1;
    const std::int64_t sp = frames.sp;
    const LValue* const ra = base + GetArgA(inst);
    const int b = GetArgB(inst);
    const std::int64_t rb = cf->ReturnBase;
    const std::int64_t want = cf->NRet;
    LValue* end;  // just above the results
    if (b == 2 && (want == 1 || want == -1)) [[likely]] {
      // One result, which the caller wants (or all there are); ra is a
      // register read, and rb the caller's register of the callee (a frame
      // that returns in the loop was called from a script frame below it,
      // not by a host call with results placed elsewhere).
      LValue* const dst = slots + rb;
      *dst = loadWords(ra);
      end = dst + 1;
    } else if (want == 0) {
      // No result wanted.
      if (static_cast<std::uint64_t>(rb) > static_cast<std::uint64_t>(cap)) goto slow;
      end = slots + rb;
    } else {
      const std::int64_t nret = b != 0 ? b - 1 : std::max<std::int64_t>(0, top - ra);
      const std::int64_t n = want == -1 ? nret : want;
      if (rb < 0 || rb + n > cap) goto slow;
      // Each slot is read just before it may be overwritten (rb is below
      // ra).
      const std::int64_t first = ra - slots;
      for (std::int64_t i = 0; i < n; ++i) slots[rb + i] = i < nret && first + i < cap ? ra[i] : LNil;
      end = slots + rb + n;
    }
    // The top drops to just above the results (rising to there if it was
    // below; the slots it passes hold nil).
    if (top - end <= 4) [[likely]] {
      // Mostly the few registers of a small proc: four slots in one go,
      // those at and above the top holding nil already (past the last slot
      // lies the stack's nil margin).
      std::memset(static_cast<void*>(end), 0, 4 * sizeof(LValue));
    } else {
      clearToTop(end, top);
    }
    top = end;
    frames.sp = sp - 1;
    L.currentFrame = caller;
    cf = caller;
    ip = caller->Code + caller->Pc;
    kst = caller->Constants;
    base = slots + caller->LocalBase;
    OA_NEXT();
  }

#if !OA_DIRECT_DISPATCH
  }
#endif

reload:
  // After a call out of a fast path that changes no frame (a raw store, a
  // maths function): the frame's code, constants and registers are where
  // its record says, as the state was stored before the call.
  cf = L.currentFrame;
  ip = cf->Code + cf->Pc;
  kst = cf->Constants;
  base = slots + cf->LocalBase;
  top = slots + reg.top;
  OA_NEXT();

slow:
  OA_SAVE();
  if (jumpOAList[static_cast<std::size_t>(GetOpCode(inst))](L, inst, baseframe()) == 1) goto left;
  goto enter;

checked:
  // One instruction of code the fast paths do not run, through its
  // handler. A jump or skip that leaves the code fails at the instruction
  // that made it.
  cf->CodeOf = nullptr;
  {
    const LProc* const fn = cf->Fn;
    const std::int64_t pc = cf->Pc;
    const std::size_t n = fn->Proto->Code.size();
    if (pc < 0 || static_cast<std::size_t>(pc) >= n) badInstructionAt(L, cf, pc);
    inst = fn->Proto->Code[static_cast<std::size_t>(pc)];
    cf->Pc = pc + 1;
    if (jumpOAList[static_cast<std::size_t>(GetOpCode(inst))](L, inst, baseframe()) == 1) goto left;
    if (L.currentFrame == cf && cf->Fn == fn && (cf->Pc < 0 || static_cast<std::size_t>(cf->Pc) >= n))
      badInstructionAt(L, cf, pc + 1);
  }
  goto enter;

left:
  // The run of L ended: the loop goes on with the thread it switched to.
  running = nextInLoop(L, owner);
  if (running != nullptr) goto switched;
  return;

#undef OA_INLINE
#undef OA_OWN_DISPATCH
#undef OA_SAVE
#undef OA_OP
#undef OA_NEXT
}

}  // namespace

void mainLoop(LState& L, callFrame* baseframe) {
  if (L.stack.IsEmpty()) return;
  LoopDepth depth(L);
  // Its address marks the coroutines this loop runs for their resumers.
  const char owner = 0;
  LState* running = &L;
  std::exception_ptr error;
  for (;;) {
    try {
      if (error) {
        running = nextInLoop(failInLoop(*L.G->CurrentThread, std::exchange(error, nullptr)), &owner);
        if (running == nullptr) return;
      }
      runLoop(L, baseframe, running, &owner);
      return;
    } catch (...) {
      // Raised on, unless a coroutine run here raised it: then it ends.
      const LState* const raiser = L.G->CurrentThread;
      if (raiser == nullptr || raiser->loopOwner != &owner || raiser->Parent == nullptr) throw;
      error = std::current_exception();
    }
  }
}


bool callGProc(LState& L, bool tailcall) {
  int rc = L.currentFrame->Fn->GProc(L);
  if (tailcall) {
    // The script frame that made the tail call goes from under the proc.
    L.stack.Remove(L.stack.Sp() - 2);
    L.currentFrame = L.stack.Last();
  }
  return gprocResults(L, rc);
}

bool gprocResults(LState& L, std::int64_t rc) {
  callFrame* f = L.currentFrame;
  if (rc < 0) {
    if (L.Parent != nullptr && L.loopDepth > 1) L.RaiseError("can not yield across a host call");
    switchToParentThread(L, L.reg.top - f->LocalBase, false, false);
    return true;
  }
  // A proc cannot hand out more results than its frame holds.
  const std::int64_t top = L.reg.top;
  const std::int64_t results = std::min<std::int64_t>(rc, std::max<std::int64_t>(0, top - f->LocalBase));
  const std::int64_t n = f->NRet == -1 ? results : f->NRet;
  if (L.Parent != nullptr && L.stack.Sp() == 1) {
    // The coroutine's bottom frame is this host proc: the coroutine ends.
    switchToParentThread(L, n, false, true);
    return true;
  }
  const std::int64_t rb = f->ReturnBase;
  registry& reg = L.reg;
  if (rb >= 0 && rb + n <= reg.Capacity()) {
    // The results move down in order (rb is below them), missing ones nil;
    // the slots left above the new top are cleared (those above the old top
    // hold nil already).
    LValue* const slots = reg.array.get();
    const LValue* const src = slots + (top - results);
    for (std::int64_t i = 0; i < n; ++i) slots[rb + i] = i < results ? src[i] : LNil;
    if (rb + n < top) clearToTop(slots + rb + n, slots + top);
    reg.top = rb + n;
  } else {
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t src = top - results + i;
      reg.Set(rb + i, src >= 0 && src < top ? reg.Get(src) : LNil);
    }
    reg.SetTop(rb + n);
  }
  L.stack.Pop();
  L.currentFrame = L.stack.Last();
  L.heap().CollectIfDue();
  return false;
}

}  // namespace oa
