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

int opTforloop(LState& L, Instruction inst, callFrame*) {
  callFrame* cf = L.currentFrame;
  const std::int64_t ra = cf->LocalBase + GetArgA(inst);
  L.reg.SetTop(ra + 5);
  L.reg.Set(ra + 5, L.reg.Get(ra + 2));
  L.reg.Set(ra + 4, L.reg.Get(ra + 1));
  L.reg.Set(ra + 3, L.reg.Get(ra));
  L.callR(2, GetArgC(inst), ra + 3);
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
  L.closeUpvalues(cf->LocalBase);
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
  for (std::int64_t i = 0; i < n; ++i) L.reg.Set(rb + i, i < nret ? L.reg.Get(ra + i) : LNil);
  L.reg.SetTop(rb + n);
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

void mainLoop(LState& L, callFrame* baseframe) {
  if (L.stack.IsEmpty()) return;
  L.currentFrame = L.stack.Last();
  LoopDepth depth(L);
  if (L.currentFrame->Fn->IsG) {
    callGProc(L, false);
    return;
  }
  for (;;) {
    callFrame* cf = L.currentFrame;
    const auto& code = cf->Fn->Proto->Code;
    if (static_cast<std::size_t>(cf->Pc) >= code.size()) badInstruction(L);
    const Instruction inst = code[static_cast<std::size_t>(cf->Pc)];
    ++cf->Pc;
    if (jumpOAList[inst >> 26](L, inst, baseframe) == 1) return;
  }
}

bool callGProc(LState& L, bool tailcall) {
  int rc = L.currentFrame->Fn->GProc(L);
  if (tailcall) {
    // The script frame that made the tail call goes from under the proc.
    L.stack.Remove(L.stack.Sp() - 2);
    L.currentFrame = L.stack.Last();
  }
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
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t src = top - results + i;
    L.reg.Set(rb + i, src >= 0 && src < top ? L.reg.Get(src) : LNil);
  }
  L.reg.SetTop(rb + n);
  L.stack.Pop();
  L.currentFrame = L.stack.Last();
  L.heap().CollectIfDue();
  return false;
}

}  // namespace oa
