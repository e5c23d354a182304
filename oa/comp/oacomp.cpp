// The compile context, the compile entry and code patching.
#include "oa/comp/oacomp.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "oa/comp/oacompctx.h"
#include "oa/comp/oalog.h"
#include "oa/value/oaval.h"
#include "oa/vm/oaexec.h"

namespace oa {

std::string CompileError::Text() const {
  return "line (" + std::to_string(Line) + ") compile error for " + SourceName + " - " + Message;
}

namespace compiler {
namespace {

// Fills label slots that have no position yet. It equals a label placed at pc 0, so a lookup
// cannot report a missing label: set every label a jump uses before patching.
constexpr int kUnplaced = 0;

}  // namespace

// Keeps one LString per distinct text for all contexts on this state; the null placeholder is
// replaced only on first sight.
LString* CompileState::Intern(std::string_view s) {
  auto [it, fresh] = strings.try_emplace(std::string(s), nullptr);
  if (fresh) it->second = LString::Make(heap, s);
  return it->second;
}

// ---- name pools ----

int varNamePool::Find(std::string_view name) const {
  // Searches from the newest name back, so a redeclared local wins: with x at 0 and 1 the result
  // is 1. The offset turns a position in the block into a register number.
  for (std::size_t i = names_.size(); i-- > 0;) {
    if (names_[i] == name) return offset_ + static_cast<int>(i);
  }
  return -1;
}

int varNamePool::Register(std::string_view name) {
  names_.emplace_back(name);
  return LastIndex() - 1;
}

int varNamePool::RegisterUnique(std::string_view name) {
  int i = Find(name);
  return i >= 0 ? i : Register(name);
}

// ---- the context ----

funcContext::funcContext(CompileState& st, std::string_view sourceName, funcContext* parent)
    : Proto(ProcProto::New(st.heap, sourceName)), Parent(parent), state(st) {
  // The outermost block has no parent, which ends the scope walks. Blocks owns every block until
  // the context dies, so plain pointers to them stay valid after a block is left.
  Blocks.push_back(std::make_unique<codeBlock>(0, 0, nullptr, 0, 0));
  Block = Blocks.back().get();
}

// Unwinds to the catch in Compile, so nothing after a call to this runs.
void funcContext::raiseCompileError(std::int64_t line, std::string_view message) const {
  throw CompileAbort{CompileError{Proto->SourceName, line, std::string(message)}};
}

void funcContext::SetLabelPc(int label, int pc) {
  auto i = static_cast<std::size_t>(label);
  if (i >= labelPc_.size()) labelPc_.resize(std::max(i + 1, labelPc_.size() * 2), kUnplaced);
  labelPc_[i] = pc;
}

int funcContext::GetLabelPc(int label) const {
  auto i = static_cast<std::size_t>(label);
  return i < labelPc_.size() ? labelPc_[i] : kUnplaced;
}

// Call this instead of adding a JMP directly: patching finds the label by the instruction's pc.
// The pc is taken before the word is appended, hence LastPC() + 1.
void funcContext::AddJmp(int label, int line) {
  auto pc = static_cast<std::size_t>(Code.LastPC() + 1);
  if (pc >= jumpLabels_.size()) jumpLabels_.resize(std::max<std::size_t>(pc + 1, jumpLabels_.size() * 2));
  jumpLabels_[pc] = label;
  // The word's own field holds the label as far as it fits; patching reads
  // the label from jumpLabels_.
  Code.AddASbx(OpCode::JMP, 0, label, line);
}

// Appends without looking for duplicates; NumberConst and StringConst do that first. Index 262143
// is the last accepted.
int funcContext::addConst(LValue v) {
  int index = static_cast<int>(Proto->Constants.size());
  if (index >= kMaxConstants) raiseCompileError(Proto->LineDefined, kMsgTooManyConstants);
  Proto->Constants.push_back(v);
  return index;
}

int funcContext::NumberConst(double n) {
  // Keyed by bit pattern, not by value: 0 and -0 compare equal but need separate entries, and a
  // NaN, unequal to itself, is still found again.
  auto bits = std::bit_cast<std::uint64_t>(n);
  auto it = numberConsts_.find(bits);
  if (it != numberConsts_.end()) return it->second;
  int index = addConst(LValue::Number(n));
  numberConsts_.emplace(bits, index);
  return index;
}

int funcContext::StringConst(std::string_view s) {
  auto it = stringConsts_.find(std::string(s));
  if (it != stringConsts_.end()) return it->second;
  int index = addConst(LValue(state.Intern(s)));
  stringConsts_.emplace(std::string(s), index);
  return index;
}

void funcContext::SetRegTop(int n) {
  if (n > kMaxRegisters) raiseCompileError(Proto->LineDefined, kMsgTooManyLocals);
  regTop_ = n;
}

// The top is raised first, so the limit error comes before any record is made. The debug record
// starts at the next instruction to be emitted; its end stays 0 until EndScope.
int funcContext::RegisterLocalVar(std::string_view name) {
  SetRegTop(regTop_ + 1);
  int reg = Block->LocalVars.Register(name);
  Block->dbgLocals.push_back(static_cast<int>(Proto->DbgLocals.size()));
  Proto->DbgLocals.push_back(DbgLocalInfo{std::string(name), Code.LastPC() + 1, 0});
  return reg;
}

std::pair<int, codeBlock*> funcContext::FindLocalVarAndBlock(std::string_view name) const {
  for (codeBlock* b = Block; b != nullptr; b = b->Parent) {
    int i = b->LocalVars.Find(name);
    if (i >= 0) return {i, b};
  }
  return {-1, nullptr};
}

// The new block's names are offset by the current top, so with three registers in use its first
// local gets register 3.
void funcContext::EnterBlock(int breakLabel, std::int64_t lineStart, std::int64_t lastLine) {
  Blocks.push_back(std::make_unique<codeBlock>(regTop_, breakLabel, Block, static_cast<int>(lineStart),
                                               static_cast<int>(lastLine)));
  Block = Blocks.back().get();
}

// Closes from the block's first register, which is where the parent's locals end. The flag stays
// set, so an early exit such as a break and the normal block end can each emit their own CLOSE.
int funcContext::CloseUpvalues() {
  if (!Block->RefUpvalue) return -1;
  int reg = Block->Parent->LocalVars.LastIndex();
  Code.AddABC(OpCode::CLOSE, reg, 0, 0, Block->LastLine);
  return reg;
}

void funcContext::EndScope() {
  for (int i : Block->dbgLocals) Proto->DbgLocals[static_cast<std::size_t>(i)].EndPc = Code.LastPC();
}

// CLOSE is emitted while the block is still current, so its locals' records reach over it. Then
// the top falls back to the parent's locals, freeing the registers. Needs a matching EnterBlock,
// as the outermost block has no parent.
int funcContext::LeaveBlock() {
  int closed = CloseUpvalues();
  EndScope();
  Block = Block->Parent;
  regTop_ = Block->LocalVars.LastIndex();
  return closed;
}

// A known name is returned even when the pool is full; only a 256th distinct name raises the
// error.
int funcContext::UpvalueIndex(std::string_view name) {
  int i = Upvalues.Find(name);
  if (i >= 0) return i;
  if (Upvalues.LastIndex() >= kMaxUpvalues) raiseCompileError(Proto->LineDefined, kMsgTooManyUpvalues);
  return Upvalues.Register(name);
}

// ---- helpers ----

bool isVarArgReturnExpr(const oaa::Expr& expr) {
  if (expr.Kind() == oaa::NodeKind::Comma3Expr) return true;
  const auto* call = oaa::As<oaa::FuncCallExpr>(&expr);
  return call != nullptr && !call->AdjustRet;
}

// Does not return. _Exit runs no destructors or exit handlers, so the stdio streams are flushed by
// hand first.
void internalFault(std::string_view id, std::string_view key, std::string_view value) {
  Lge(id, {key, value});
  std::fflush(nullptr);
  std::_Exit(2);
}

// ---- patching ----

namespace {

// The target of the jump at pc while patching position i: jumps below i
// are resolved already, the others still carry their label.
int jumpTarget(const funcContext& ctx, int pc, int i) {
  if (pc < i) return pc + 1 + GetArgSbx(ctx.Code.At(pc));
  // A label holds the pc just before its target: a label at 4 means a jump to 5.
  return ctx.GetLabelPc(ctx.JumpLabel(pc)) + 1;
}

// Follows a chain of jumps for at most five hops, which also stops a cycle of jumps. For a JMP at
// 10 to a JMP at 20 that goes to 30, d is 9, then 19, and the first jump skips the second. If a
// later hop is out of range, the last nonzero distance is kept; if there is none, compilation
// fails.
void resolveJump(funcContext& ctx, int i) {
  int d = 0;
  int hops = 0;
  int pc = i;
  while (GetOpCode(ctx.Code.At(pc)) == OpCode::JMP && hops < 5) {
    int target = jumpTarget(ctx, pc, i);
    int e = target - (i + 1);
    if (e > kMaxJump || e < -kMaxJump) {
      if (d == 0) ctx.raiseCompileError(ctx.Proto->LineDefined, kMsgJumpTooLong);
      break;
    }
    d = e;
    ++hops;
    pc = target;
  }
  if (d == 0 && i > 0 && GetOpCode(ctx.Code.At(i - 1)) == OpCode::TFORLOOP) {
    // TFORLOOP reads the distance of the jump after it: that one stays a
    // jump, to the next instruction.
    ctx.Code.SetSbx(i, 0);
  } else if (d == 0) {
    // Only the opcode changes, so the NOP still carries the old label in its operand.
    ctx.Code.SetOpCode(i, OpCode::NOP);
  } else {
    ctx.Code.SetSbx(i, d);
  }
}

}  // namespace

// One pass over the finished code that sizes the frame, resolves jumps and fuses runs of MOVEs.
// Words are rewritten in place and never added or removed, so recorded pcs stay right. Labels must
// be placed and nested prototypes finished before it runs.
void patchCode(funcContext& ctx) {
  const ProcProto& proto = *ctx.Proto;
  // The highest register index so far. It starts at 1 or more, so a frame has at least two
  // registers; three parameters give four.
  int maxreg = proto.NumParameters > 1 ? proto.NumParameters : 1;
  int k = 0;  // length of the current run of MOVEs
  const int n = ctx.Code.LastPC() + 1;
  for (int i = 0; i < n; ++i) {
    Instruction w = ctx.Code.At(i);
    OpCode op = GetOpCode(w);
    int a = GetArgA(w);
    if (op == OpCode::CLOSURE) {
      // The closure's register is written like any other; its capture
      // words are neither counted nor fused.
      maxreg = std::max(maxreg, a);
      // One capture word follows per upvalue: with two, a CLOSURE at 5 moves i to 7 and the loop
      // step to 8. Resetting k leaves a run of MOVEs before the closure unfused.
      i += proto.ProcPrototypes[static_cast<std::size_t>(GetArgBx(w))]->NumUpvalues;
      k = 0;
      continue;
    }
    // -1 leaves maxreg as it is.
    int counted = -1;
    switch (op) {
      case OpCode::MOVE:
      case OpCode::MOVEN:
      case OpCode::ADD:
      case OpCode::SUB:
      case OpCode::MUL:
      case OpCode::DIV:
      case OpCode::MOD:
      case OpCode::POW:
      case OpCode::UNM:
      case OpCode::NOT:
      case OpCode::LEN:
      case OpCode::GETUPVAL:
      case OpCode::GETGLOBAL:
      case OpCode::LOADK:
      case OpCode::NOP:
      case OpCode::LOADBOOL:
      case OpCode::GETTABLE:
      case OpCode::GETTABLEKS:
      case OpCode::SETTABLE:
      case OpCode::SETTABLEKS:
      case OpCode::NEWTABLE:
      case OpCode::CONCAT:
      case OpCode::TESTSET:
        counted = a;
        break;
      case OpCode::LOADNIL:
        // B is the last register set, not a count.
        counted = GetArgB(w);
        break;
      case OpCode::VARARG:
        counted = a + GetArgB(w) - 1;
        break;
      case OpCode::SELF:
        counted = a + 1;
        break;
      case OpCode::CALL:
        // C is the number of results plus one: A 5 with C 4 fills 5 to 7. With C 0 the count is
        // open and this gives only 3.
        counted = a + GetArgC(w) - 2;
        break;
      // The loops write their loop variables, often the only instructions
      // that do: without them the frame could end below those registers.
      case OpCode::FORLOOP:
        counted = a + 3;
        break;
      case OpCode::TFORLOOP:
        // C is the number of loop variables, which start at A + 3: three of them at A 0 end at
        // register 5.
        counted = a + 2 + GetArgC(w);
        break;
      default:
        break;
    }
    maxreg = std::max(maxreg, counted);
    // Jumps are resolved in rising order; jumpTarget relies on that to tell distances from labels.
    if (op == OpCode::JMP) resolveJump(ctx, i);
    if (op == OpCode::MOVE) {
      ++k;
    } else {
      // The first other instruction ends the run. Three MOVEs give a MOVEN with C 2; the two after
      // it keep their opcode, so a jump into the run still finds plain MOVEs. In a run of 600, C
      // stops at 511 and the last 88 run singly.
      if (k > 1) {
        ctx.Code.SetOpCode(i - k, OpCode::MOVEN);
        ctx.Code.SetC(i - k, std::min(k - 1, kMaxArgC));
      }
      k = 0;
    }
    // That word is raw data and must not be decoded: 512, for instance, would read as a MOVE and
    // start a run.
    if (op == OpCode::SETLIST && GetArgC(w) == 0) ++i;  // the block-number word
  }
  // Checked before the cast, so the count cannot wrap in its 8 bits.
  if (maxreg + 1 > kMaxRegisters) ctx.raiseCompileError(proto.LineDefined, kMsgRegisterOverflow);
  ctx.Proto->NumUsedRegisters = static_cast<std::uint8_t>(maxreg + 1);
}

}  // namespace compiler

CompileResult Compile(Heap& heap, const oaa::StmtList& stmts, std::string_view sourceName) {
  using namespace compiler;
  // The chunk is a proc with no names and a trailing "...", lines 0.
  oaa::ProcExpr chunk;
  chunk.ParList.HasVargs = true;
  CompileState state(heap);
  try {
    // The context is gone when the result is used, on success or by unwinding; the prototype lives
    // on the heap and outlasts it.
    funcContext ctx(state, sourceName, nullptr);
    compileProcExprBody(ctx, chunk, stmts, _ecnone0);
    return CompileResult(ctx.Proto);
  } catch (CompileAbort& abort) {
    return CompileResult(std::move(abort.error));
  }
}

// Checks the prototype before its children and stops at the first unsound one; it recurses once
// per level of proc nesting.
bool AllSound(const ProcProto& proto) {
  if (!SoundCode(proto)) return false;
  for (const ProcProto* p : proto.ProcPrototypes) {
    if (!AllSound(*p)) return false;
  }
  return true;
}

}  // namespace oa
