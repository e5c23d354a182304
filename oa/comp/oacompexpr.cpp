// Expressions: literals, names, fields, "...", proc expressions, calls and
// list constructors; the operators with constant folding, comparisons and
// the short-circuit "and"/"or".
#include <algorithm>
#include <limits>
#include <optional>

#include "oa/comp/oacompctx.h"
#include "oa/value/oautil.h"
#include "oa/vm/oaarith.h"

namespace oa::compiler {
namespace {

using oaa::NodeKind;

// The target register: a local's own when the context names one.
int targetReg(int a, const expcontext& ec) { return ec.ctype == eclocal && ec.reg != kNoReg ? ec.reg : a; }

// What an expression with one value consumed from a.
int taken(int t, int a) { return t >= a ? 1 : 0; }

// The number a literal's text reads as; text that does not parse gives
// not-a-number.
double numberValue(const oaa::NumberExpr& n) {
  return parseNumber(n.Value).value_or(std::numeric_limits<double>::quiet_NaN());
}

// The opcode serves twice: constFold hands it to numberArith at compile time, and
// compileArithmeticOpExpr emits it for the machine, so one table of operators covers both. An
// operator outside the six ends in internalFault.
OpCode arithOpCode(const oaa::ArithmeticOpExpr& e) {
  const std::string& op = e.Operator;
  if (op == "+") return OpCode::ADD;
  if (op == "-") return OpCode::SUB;
  if (op == "*") return OpCode::MUL;
  if (op == "/") return OpCode::DIV;
  if (op == "%") return OpCode::MOD;
  if (op == "^") return OpCode::POW;
  internalFault("binaryOpInvalid", "op", op);
}

// Constant folding. Folding rewrites an arithmetic node into one whose
// operands are folded, without testing the new node again; a node is
// folded once more each time the compiler reaches it below another
// arithmetic or minus node. So an expression met at fold level k (k = 1
// for one that is compiled on its own) is a constant when:
//   a number literal: always;
//   an arithmetic node: k >= 1 and both operands are constants at k - 1;
//   a unary minus: k >= 1 and its operand is a constant at k.
// 2 * 3 + 4 on its own is the addition of the constants 6 and 4; below
// another operator it is the constant 10.
std::optional<double> constFold(const funcContext& ctx, const oaa::Expr& e, int k) {
  switch (e.Kind()) {
    // Literals are accepted before k is looked at, so they fold even at level 0, the level at
    // which the operands of a k = 1 node are tried.
    case NodeKind::NumberExpr:
      return numberValue(static_cast<const oaa::NumberExpr&>(e));
    case NodeKind::ArithmeticOpExpr: {
      if (k < 1) return std::nullopt;
      DepthGuard guard(ctx, e.Line());
      const auto& a = static_cast<const oaa::ArithmeticOpExpr&>(e);
      auto l = constFold(ctx, *a.Lhs, k - 1);
      if (!l) return std::nullopt;
      auto r = constFold(ctx, *a.Rhs, k - 1);
      if (!r) return std::nullopt;
      // The machine's own arithmetic, so that folded and computed results agree.
      return numberArith(arithOpCode(a), *l, *r);
    }
    case NodeKind::UnaryMinusOpExpr: {
      if (k < 1) return std::nullopt;
      DepthGuard guard(ctx, e.Line());
      // A minus passes k on unchanged: -(2 * 3) folds at k = 1, since the product is tried at
      // level 1 and its literals at level 0.
      auto v = constFold(ctx, *static_cast<const oaa::UnaryMinusOpExpr&>(e).Expr, k);
      if (!v) return std::nullopt;
      return -*v;
    }
    default:
      return std::nullopt;
  }
}

// The kind of a name and, for a local, its register.
struct IdentRef {
  int type;  // 2 local, 1 upvalue, 0 global
  int reg;
};

// The context's own locals win, then those of the enclosing contexts, nearest first; a name found
// in none of them is global. This only looks the name up: numbering an upvalue is left to
// UpvalueIndex in the callers. The register means something for type 2 alone and is -1 otherwise.
IdentRef resolveIdent(const funcContext& ctx, std::string_view name) {
  int reg = ctx.FindLocalVar(name);
  if (reg >= 0) return {2, reg};
  for (const funcContext* p = ctx.Parent; p != nullptr; p = p->Parent) {
    if (p->FindLocalVar(name) >= 0) return {1, -1};
  }
  return {0, -1};
}

// The name that DbgCalls keeps for a call: an identifier's text, or the last key of a field access
// when that key is a literal string, so a.b.c() gives "c". Other callees, such as t[i](), give
// "?".
std::string getExprName(const oaa::Expr& e) {
  if (const auto* id = oaa::As<oaa::IdentExpr>(&e)) return id->Value;
  if (const auto* attr = oaa::As<oaa::AttrGetExpr>(&e)) {
    if (const auto* key = oaa::As<oaa::StringExpr>(attr->Key.get())) return key->Value;
  }
  return "?";
}

int compileExprAt(funcContext& ctx, int a, const oaa::Expr& expr, const expcontext& ec, int foldLevel);

// Compiles an operand from register reg on. Afterwards save is what the using instruction should
// name as its operand and reg is the next free register. With constants set, save may also stand
// for a constant; callers whose operand has to be a register leave it unset.
void propagate(funcContext& ctx, const oaa::Expr& expr, int& reg, int& save, int foldLevel, bool constants) {
  int n = reg;
  int c = compileExprAt(ctx, n, expr, _ecnone0, foldLevel);
  // An "and"/"or" reaches its end along several paths, and its last instruction belongs to just
  // one of them. Dropping that instruction as a needless copy would lose the value on that path,
  // so the result stays in n and no propagation is tried.
  if (expr.Kind() == NodeKind::LogicalOpExpr) {
    save = n;
    reg = n + c;
    return;
  }
  if (constants) {
    ctx.Code.PropagateKMV(ctx.RegTop(), save, reg, c);
  } else {
    ctx.Code.PropagateMV(ctx.RegTop(), save, reg, c);
  }
}

// ---- operators ----

int compileArithmeticOpExpr(funcContext& ctx, int a, const oaa::ArithmeticOpExpr& expr, const expcontext& ec,
                            int foldLevel) {
  int t = targetReg(a, ec);
  // At foldLevel 0 the node is tried at k = 1. For (1 + 2) * 3 that fails, because 1 + 2 is then
  // tried at k = 0; the multiplication is emitted, and its left operand, compiled at foldLevel 1,
  // becomes the constant 3.
  if (auto v = constFold(ctx, expr, foldLevel + 1)) {
    ctx.Code.AddABx(OpCode::LOADK, t, ctx.NumberConst(*v), sline(expr));
    return taken(t, a);
  }
  OpCode op = arithOpCode(expr);
  int reg = a;
  int l = 0;
  int r = 0;
  // Both operands share reg, so a temporary taken by the left one is kept while the right one is
  // computed. The target is written by the final instruction only, so x = y - x * 2 still reads
  // the old x.
  propagate(ctx, *expr.Lhs, reg, l, foldLevel + 1, true);
  propagate(ctx, *expr.Rhs, reg, r, foldLevel + 1, true);
  ctx.Code.AddABC(op, t, l, r, sline(expr));
  return taken(t, a);
}

// CONCAT reads a contiguous range, so each operand is compiled into its own slot without
// propagation, and even a local is copied. For x .. y .. z at register 5 the values land in 5, 6
// and 7, k ends as 2, and the instruction spans 5 to 7.
int compileStringConcatOpExpr(funcContext& ctx, int a, const oaa::StringConcatOpExpr& expr,
                              const expcontext& ec) {
  // The chain nests to the right: its operands go into consecutive
  // registers from a, and one CONCAT joins them all.
  int t = targetReg(a, ec);
  int reg = a;
  int k = 0;
  const oaa::Expr* e = &expr;
  while (const auto* c = oaa::As<oaa::StringConcatOpExpr>(e)) {
    reg += compileExpr(ctx, reg, *c->Lhs, _ecnone0);
    e = c->Rhs.get();
    ++k;
  }
  compileExpr(ctx, reg, *e, _ecnone0);
  ctx.Code.AddABC(OpCode::CONCAT, t, a, a + k, sline(expr));
  return taken(t, a);
}

// Handles "not", length and minus. "not" of a literal false, nil or true is settled here with a
// LOADBOOL; a "not" of anything else is computed at run time by NOT.
int compileUnaryOpExpr(funcContext& ctx, int a, const oaa::Expr& expr, const oaa::Expr& operand,
                       const expcontext& ec, int foldLevel) {
  int t = targetReg(a, ec);
  int line = sline(expr);
  OpCode op = OpCode::UNM;
  switch (expr.Kind()) {
    case NodeKind::UnaryNotOpExpr:
      if (operand.Kind() == NodeKind::FalseExpr || operand.Kind() == NodeKind::NilExpr) {
        ctx.Code.AddABC(OpCode::LOADBOOL, t, 1, 0, line);
        return taken(t, a);
      }
      if (operand.Kind() == NodeKind::TrueExpr) {
        ctx.Code.AddABC(OpCode::LOADBOOL, t, 0, 0, line);
        return taken(t, a);
      }
      op = OpCode::NOT;
      break;
    case NodeKind::UnaryLenOpExpr:
      op = OpCode::LEN;
      break;
    default:
      // Of the three operators only the minus gets here, and it is folded by the same level rule
      // as the arithmetic operators.
      if (auto v = constFold(ctx, expr, foldLevel + 1)) {
        ctx.Code.AddABx(OpCode::LOADK, t, ctx.NumberConst(*v), line);
        return taken(t, a);
      }
      break;
  }
  int reg = a;
  int o = 0;
  // The fold level is carried on through a minus only; the operand of "not" or of a length starts
  // again at 0. Constants are not propagated, so a literal operand is loaded into a register
  // first.
  propagate(ctx, operand, reg, o, op == OpCode::UNM ? foldLevel + 1 : 0, false);
  ctx.Code.AddABC(op, t, o, 0, line);
  return taken(t, a);
}

// The comparison jumps to l when it holds. When it does not, the first LOADBOOL loads false and,
// with 1 as its last operand, skips the next instruction; at l the second one loads true. The two
// must stay adjacent and in this order.
int compileRelationalOpExpr(funcContext& ctx, int a, const oaa::RelationalOpExpr& expr, const expcontext& ec) {
  int t = targetReg(a, ec);
  int line = sline(expr);
  int l = ctx.NewLabel();
  compileRelationalOpExprAux(ctx, a, expr, 1, l);
  ctx.Code.AddABC(OpCode::LOADBOOL, t, 0, 1, line);
  ctx.PlaceLabel(l);
  ctx.Code.AddABC(OpCode::LOADBOOL, t, 1, 0, line);
  return taken(t, a);
}

// The labels of one "and"/"or" used as a value.
struct lblabels {
  int t;   // the tail that loads true
  int f;   // the tail that loads false
  int e;   // the end
  bool b;  // some operand jumps to a tail
};

bool isAnd(const oaa::LogicalOpExpr& e) { return e.Operator == "and"; }

// Compiles one operand as a branch. A true value goes to tl and a false one to fl; d is the truth
// value that jumps, and j its label. The other label is the code that follows, except for the last
// operand, where both are lb.e. A label equal to lb.e means that the target must hold the result
// on arrival.
void compileLogicalOpExprAux(funcContext& ctx, int a, const oaa::Expr& expr, const expcontext& ec, int tl, int fl,
                             int d, lblabels& lb) {
  DepthGuard guard(ctx, expr.Line());
  int t = targetReg(a, ec);
  int j = d == 1 ? tl : fl;
  int line = sline(expr);
  switch (expr.Kind()) {
    case NodeKind::TrueExpr:
      // On the way to the end the target has to hold true, so the jump goes to the tail that loads
      // it, and lb.b makes sure the tails are emitted. On the way to another operand the outcome
      // alone matters and a plain jump is enough.
      if (tl == lb.e) {
        ctx.AddJmp(lb.t, line);
        lb.b = true;
      } else {
        ctx.AddJmp(tl, line);
      }
      return;
    case NodeKind::FalseExpr:
      if (fl == lb.e) {
        ctx.AddJmp(lb.f, line);
        lb.b = true;
      } else {
        ctx.AddJmp(fl, line);
      }
      return;
    case NodeKind::NilExpr:
      // nil needs its own load, because the false tail would turn it into false: "nil and x" has
      // to give nil.
      if (fl == lb.e) {
        compileExpr(ctx, a, expr, ec);
        ctx.AddJmp(lb.e, line);
      } else {
        ctx.AddJmp(fl, line);
      }
      return;
    case NodeKind::NumberExpr:
    case NodeKind::StringExpr:
      // Numbers and strings count as true, 0 included, so they go to tl without a test. The value
      // is loaded only when it is the result of the whole expression.
      if (tl == lb.e) {
        compileExpr(ctx, a, expr, ec);
        ctx.AddJmp(lb.e, line);
      } else {
        ctx.AddJmp(tl, line);
      }
      return;
    case NodeKind::RelationalOpExpr: {
      int flag = d;
      int label = j;
      // The labels are equal only for the last operand, where d is 0. The flag becomes 1, so a
      // comparison that holds jumps to lb.t, and one that fails falls through into the false tail,
      // which compileLogicalOpExpr places directly behind it.
      if (tl == fl) {
        flag = 1 - d;
        label = lb.t;
        lb.b = true;
      } else if (tl == lb.e) {
        label = lb.t;
        lb.b = true;
      } else if (fl == lb.e) {
        label = lb.f;
        lb.b = true;
      }
      compileRelationalOpExprAux(ctx, a, static_cast<const oaa::RelationalOpExpr&>(expr), flag, label);
      return;
    }
    case NodeKind::LogicalOpExpr: {
      const auto& l = static_cast<const oaa::LogicalOpExpr&>(expr);
      // n is where the right operand starts. For "and" a true left side goes on to n and a false
      // one leaves for fl; for "or" it is the other way round. The right operand inherits tl, fl
      // and d, because its outcome is the outcome of this node.
      int n = ctx.NewLabel();
      if (isAnd(l)) {
        compileLogicalOpExprAux(ctx, a, *l.Lhs, ec, n, fl, 0, lb);
      } else {
        compileLogicalOpExprAux(ctx, a, *l.Lhs, ec, tl, n, 1, lb);
      }
      ctx.PlaceLabel(n);
      compileLogicalOpExprAux(ctx, a, *l.Rhs, ec, tl, fl, d, lb);
      return;
    }
    default:
      // A test is left out only for the last operand: its value is the result whether true or
      // false, so it is compiled straight into the target. Otherwise TEST serves when the value is
      // already in the target, and TESTSET copies it from a to t when the jump is taken.
      if (d == 1 || tl != fl) {
        compileExpr(ctx, a, expr, _ecnone0);
        if (t == a) {
          ctx.Code.AddABC(OpCode::TEST, a, 0, d, line);
        } else {
          ctx.Code.AddABC(OpCode::TESTSET, t, a, d, line);
        }
      } else {
        compileExpr(ctx, a, expr, ec);
      }
      ctx.AddJmp(j, line);
      return;
  }
}

// The left operand either leaves for the end or goes on at m; the right one ends at lb.e in both
// cases. For "x or 5", a true x is kept and jumps to the end, and otherwise LOADK puts 5 into the
// target.
int compileLogicalOpExpr(funcContext& ctx, int a, const oaa::LogicalOpExpr& expr, const expcontext& ec) {
  int t = targetReg(a, ec);
  int line = sline(expr);
  // Three consecutive labels: first is the end, first + 1 the true tail and first + 2 the false
  // tail.
  int first = ctx.NewLabels(3);
  lblabels lb{first + 1, first + 2, first, false};
  int m = ctx.NewLabel();
  if (isAnd(expr)) {
    compileLogicalOpExprAux(ctx, a, *expr.Lhs, ec, m, lb.e, 0, lb);
  } else {
    compileLogicalOpExprAux(ctx, a, *expr.Lhs, ec, lb.e, m, 1, lb);
  }
  ctx.PlaceLabel(m);
  compileLogicalOpExprAux(ctx, a, *expr.Rhs, ec, lb.e, lb.e, 0, lb);
  // The false tail has to come first, since a final comparison falls into it. A last operand of
  // another kind ends in a jump and so passes over both tails.
  if (lb.b) {
    ctx.PlaceLabel(lb.f);
    ctx.Code.AddABC(OpCode::LOADBOOL, t, 0, 1, line);
    ctx.PlaceLabel(lb.t);
    ctx.Code.AddABC(OpCode::LOADBOOL, t, 1, 0, line);
  }
  // Without tails, the last operand's jump to the end would lead to the very next instruction, so
  // it is removed before the end is placed. With tails the last instruction is a LOADBOOL and
  // stays.
  Instruction last = ctx.Code.Last();
  if (ctx.Code.LastPC() >= 0 && GetOpCode(last) == OpCode::JMP && ctx.JumpLabel(ctx.Code.LastPC()) == lb.e) {
    ctx.Code.Pop();
  }
  ctx.PlaceLabel(lb.e);
  return taken(t, a);
}

// ---- the other kinds ----

int compileIdentExpr(funcContext& ctx, int a, const oaa::IdentExpr& expr, const expcontext& ec) {
  int t = targetReg(a, ec);
  int line = sline(expr);
  IdentRef ref = resolveIdent(ctx, expr.Value);
  switch (ref.type) {
    case 2:
      // The copy is emitted even where the local could be read in place; callers able to do so get
      // rid of it through propagate or PropagateKMV.
      ctx.Code.AddABC(OpCode::MOVE, t, ref.reg, 0, line);
      break;
    case 1:
      ctx.Code.AddABC(OpCode::GETUPVAL, t, ctx.UpvalueIndex(expr.Value), 0, line);
      break;
    default:
      ctx.Code.AddABx(OpCode::GETGLOBAL, t, ctx.StringConst(expr.Value), line);
      break;
  }
  return taken(t, a);
}

int compileAttrGetExpr(funcContext& ctx, int a, const oaa::AttrGetExpr& expr, const expcontext& ec) {
  int t = targetReg(a, ec);
  int reg = a;
  int o = 0;
  int k = 0;
  // The object has to be in a register, so only moves are propagated for it, while the key may be
  // a constant as well. For t.x with t in register 0, the operands can be 0 and the constant "x",
  // without a temporary.
  compileExprWithMVPropagation(ctx, *expr.Object, reg, o);
  compileExprWithKMVPropagation(ctx, *expr.Key, reg, k);
  OpCode op = expr.Key->Kind() == NodeKind::StringExpr ? OpCode::GETTABLEKS : OpCode::GETTABLE;
  ctx.Code.AddABC(op, t, o, k, sline(expr));
  return taken(t, a);
}

int compileComma3Expr(funcContext& ctx, int a, const oaa::Expr& expr, const expcontext& ec) {
  ProcProto& proto = *ctx.Proto;
  if (proto.IsVarArg == 0) ctx.raiseCompileError(expr.Line(), kMsgVarArgOutside);
  // A body that uses "..." reads its extra arguments itself, so the request for an "arg" list,
  // which compileProcExprBody may have set, is withdrawn.
  proto.IsVarArg &= static_cast<std::uint8_t>(~VarArgNeedsArg);
  int t = targetReg(a, ec);
  // With varargopt n above 0 the registers t to t + n are written, so the highest one is claimed
  // first.
  if (ec.varargopt > 0) ctx.CheckReg(t + ec.varargopt);
  // The count operand is varargopt + 2: 0 for an open list (-2), 1 for no value (-1), 2 for a
  // single value (0), and n + 2 for n + 1 values.
  ctx.Code.AddABC(OpCode::VARARG, t, ec.varargopt + 2, 0, sline(expr));
  if (t + ec.varargopt + 2 < ctx.RegTop() || ec.varargopt < -1) return 0;
  return t + ec.varargopt + 1 - a;
}

int compileProcExprNode(funcContext& ctx, int a, const oaa::ProcExpr& expr, const expcontext& ec) {
  int t = targetReg(a, ec);
  int line = sline(expr);
  // The child is linked to this context, which is how its free names are found as upvalues. ec
  // goes on to the body, so that a method definition is recognised there.
  auto child = std::make_unique<funcContext>(ctx.state, ctx.Proto->SourceName, &ctx);
  compileProcExprBody(*child, expr, expr.Stmts, ec);
  ProcProto& proto = *ctx.Proto;
  auto index = static_cast<int>(proto.ProcPrototypes.size());
  if (index >= kMaxNestedProcs) ctx.raiseCompileError(proto.LineDefined, kMsgTooManyProcs);
  proto.ProcPrototypes.push_back(child->Proto);
  ctx.Code.AddABx(OpCode::CLOSURE, t, index, line);
  // CLOSURE is followed by one instruction for each upvalue of the child, in the child's
  // numbering. They say where to capture from and are not run as copies, so nothing may be emitted
  // in between: MOVE names a local of this context, GETUPVAL one of its own upvalues.
  for (const std::string& name : child->Upvalues.Names()) {
    auto [reg, block] = ctx.FindLocalVarAndBlock(name);
    if (reg >= 0) {
      ctx.Code.AddABC(OpCode::MOVE, 0, reg, 0, line);
      // The mark tells later code, compileBreakStmt among it, that this block's locals must be
      // closed when it is left.
      block->RefUpvalue = true;
    } else {
      // A name from further out becomes an upvalue of this context too, so a capture is handed
      // down one level at a time.
      ctx.Code.AddABC(OpCode::GETUPVAL, 0, ctx.UpvalueIndex(name), 0, line);
    }
  }
  return taken(t, a);
}

// The list is built in a and not in the target local, because a field may still read the local's
// old value, as in t = {t}. The copy into the local comes last, and the result is 1 because a is
// occupied either way.
int compileOAListExpr(funcContext& ctx, int a, const oaa::OAListExpr& expr, const expcontext& ec) {
  codeStore& code = ctx.Code;
  const int l = a;
  const int line = sline(expr);
  code.AddABC(OpCode::NEWTABLE, l, 0, 0, line);
  const int tablePc = code.LastPC();
  const int base = l + 1;
  int reg = base;
  int p = 0;  // positional fields compiled
  int s = 0;  // positional fields stored
  const std::size_t n = expr.Fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    const oaa::Field& field = expr.Fields[i];
    const bool last = i + 1 == n;
    bool multi = false;
    int fline = 0;
    if (field.Key) {
      fline = sline(*field.Key);
      // Key and value are temporaries above the positional values still waiting to be stored.
      // Their registers are given back after the store; otherwise the waiting values would no
      // longer be consecutive, as SETLIST needs them.
      int saved = reg;
      int k = 0;
      int v = 0;
      compileExprWithKMVPropagation(ctx, *field.Key, reg, k);
      compileExprWithKMVPropagation(ctx, *field.Value, reg, v);
      OpCode op = field.Key->Kind() == NodeKind::StringExpr ? OpCode::SETTABLEKS : OpCode::SETTABLE;
      code.AddABC(op, l, k, v, fline);
      reg = saved;
    } else {
      fline = sline(*field.Value);
      // Only the last field can contribute all of its values. It is not counted in p, since their
      // number is known at run time only.
      if (last && isVarArgReturnExpr(*field.Value)) {
        compileExpr(ctx, reg, *field.Value, _ecnonem2);
        multi = true;
      } else {
        reg += compileExpr(ctx, reg, *field.Value, _ecnone0);
        ++p;
      }
    }
    // Waiting values are stored when a block is full, when the fields end, or when an open list
    // has to be taken up. If FieldsPerFlush is 50, 120 positional fields give three SETLISTs, of
    // 50, 50 and 20 values, with the block numbers 1, 2 and 3.
    if (p - s == FieldsPerFlush || (last && p - s > 0) || multi) {
      int block = s / FieldsPerFlush + 1;
      int c = block > kMaxArgC ? 0 : block;
      code.AddABC(OpCode::SETLIST, l, multi ? 0 : p - s, c, fline);
      // A block number too large for C follows SETLIST as a raw word, announced by C = 0, so the
      // two must stay together.
      if (c == 0) code.Add(static_cast<Instruction>(block), fline);
      s = p;
      reg = base;
    }
  }
  // The sizes are known only now, so the zeros in NEWTABLE are replaced: positional fields in B,
  // the rest in C.
  code.SetB(tablePc, int2Fb(p));
  code.SetC(tablePc, int2Fb(static_cast<int>(n) - p));
  if (ec.ctype == eclocal && ec.reg != kNoReg && ec.reg != l) code.AddABC(OpCode::MOVE, ec.reg, l, 0, line);
  return 1;
}

// For a single value the result is 1 when it occupies a, and 0 when it went into a local below a;
// calls and "..." can report more. foldLevel is passed only to arithmetic and minus nodes.
int compileExprAt(funcContext& ctx, int a, const oaa::Expr& expr, const expcontext& ec, int foldLevel) {
  DepthGuard guard(ctx, expr.Line());
  ctx.CheckReg(a);
  const int t = targetReg(a, ec);
  const int line = sline(expr);
  codeStore& code = ctx.Code;
  switch (expr.Kind()) {
    case NodeKind::TrueExpr:
      code.AddABC(OpCode::LOADBOOL, t, 1, 0, line);
      return taken(t, a);
    case NodeKind::FalseExpr:
      code.AddABC(OpCode::LOADBOOL, t, 0, 0, line);
      return taken(t, a);
    case NodeKind::NilExpr:
      // LOADNIL takes a first and a last register, here the same one.
      code.AddABC(OpCode::LOADNIL, t, t, 0, line);
      return taken(t, a);
    case NodeKind::NumberExpr:
      code.AddABx(OpCode::LOADK, t, ctx.NumberConst(numberValue(static_cast<const oaa::NumberExpr&>(expr))), line);
      return taken(t, a);
    case NodeKind::StringExpr:
      code.AddABx(OpCode::LOADK, t, ctx.StringConst(static_cast<const oaa::StringExpr&>(expr).Value), line);
      return taken(t, a);
    case NodeKind::IdentExpr:
      return compileIdentExpr(ctx, a, static_cast<const oaa::IdentExpr&>(expr), ec);
    case NodeKind::AttrGetExpr:
      return compileAttrGetExpr(ctx, a, static_cast<const oaa::AttrGetExpr&>(expr), ec);
    case NodeKind::Comma3Expr:
      return compileComma3Expr(ctx, a, expr, ec);
    case NodeKind::ProcExpr:
      return compileProcExprNode(ctx, a, static_cast<const oaa::ProcExpr&>(expr), ec);
    case NodeKind::FuncCallExpr:
      return compileFuncCallExpr(ctx, a, static_cast<const oaa::FuncCallExpr&>(expr), ec);
    case NodeKind::OAListExpr:
      return compileOAListExpr(ctx, a, static_cast<const oaa::OAListExpr&>(expr), ec);
    case NodeKind::ArithmeticOpExpr:
      return compileArithmeticOpExpr(ctx, a, static_cast<const oaa::ArithmeticOpExpr&>(expr), ec, foldLevel);
    case NodeKind::StringConcatOpExpr:
      return compileStringConcatOpExpr(ctx, a, static_cast<const oaa::StringConcatOpExpr&>(expr), ec);
    case NodeKind::UnaryMinusOpExpr:
      return compileUnaryOpExpr(ctx, a, expr, *static_cast<const oaa::UnaryMinusOpExpr&>(expr).Expr, ec, foldLevel);
    case NodeKind::UnaryNotOpExpr:
      return compileUnaryOpExpr(ctx, a, expr, *static_cast<const oaa::UnaryNotOpExpr&>(expr).Expr, ec, 0);
    case NodeKind::UnaryLenOpExpr:
      return compileUnaryOpExpr(ctx, a, expr, *static_cast<const oaa::UnaryLenOpExpr&>(expr).Expr, ec, 0);
    case NodeKind::RelationalOpExpr:
      return compileRelationalOpExpr(ctx, a, static_cast<const oaa::RelationalOpExpr&>(expr), ec);
    case NodeKind::LogicalOpExpr:
      return compileLogicalOpExpr(ctx, a, static_cast<const oaa::LogicalOpExpr&>(expr), ec);
    default:
      break;
  }
  internalFault("exprNotImplemented", "expr", expr.RecordName());
}

}  // namespace

// The entry for an expression on its own: level 0 here becomes k = 1 when an operator calls
// constFold.
int compileExpr(funcContext& ctx, int a, const oaa::Expr& expr, const expcontext& ec) {
  return compileExprAt(ctx, a, expr, ec, 0);
}

void compileExprWithKMVPropagation(funcContext& ctx, const oaa::Expr& expr, int& reg, int& save) {
  propagate(ctx, expr, reg, save, 0, true);
}

void compileExprWithMVPropagation(funcContext& ctx, const oaa::Expr& expr, int& reg, int& save) {
  propagate(ctx, expr, reg, save, 0, false);
}

// Turns a constant's index into an operand. An index beyond kMaxIndexRK does not fit, so the
// constant is loaded into reg, which moves on by one.
int loadRk(funcContext& ctx, int& reg, const oaa::Node& node, int constIndex) {
  if (constIndex <= kMaxIndexRK) return RKAsK(constIndex);
  ctx.CheckReg(reg);
  ctx.Code.AddABx(OpCode::LOADK, reg, constIndex, sline(node));
  return reg++;
}

int getIdentRefType(const funcContext& ctx, const oaa::IdentExpr& ident) {
  return resolveIdent(ctx, ident.Value).type;
}

// The jump to label is taken when the outcome equals flag. ">" and ">=" are emitted with swapped
// operands, a > b as b < a, though a is still evaluated first; "~=" is EQ with the flag inverted.
void compileRelationalOpExprAux(funcContext& ctx, int n, const oaa::RelationalOpExpr& expr, int flag, int label) {
  int reg = n;
  int l = 0;
  int r = 0;
  compileExprWithKMVPropagation(ctx, *expr.Lhs, reg, l);
  compileExprWithKMVPropagation(ctx, *expr.Rhs, reg, r);
  const std::string& op = expr.Operator;
  int line = sline(expr);
  codeStore& code = ctx.Code;
  if (op == "<") {
    code.AddABC(OpCode::LT, flag, l, r, line);
  } else if (op == ">") {
    code.AddABC(OpCode::LT, flag, r, l, line);
  } else if (op == "<=") {
    code.AddABC(OpCode::LE, flag, l, r, line);
  } else if (op == ">=") {
    code.AddABC(OpCode::LE, flag, r, l, line);
  } else if (op == "==") {
    code.AddABC(OpCode::EQ, flag, l, r, line);
  } else if (op == "~=") {
    code.AddABC(OpCode::EQ, 1 - flag, l, r, line);
  } else {
    internalFault("binaryOpInvalid", "op", op);
  }
  // The jump must follow directly: the comparison skips exactly one instruction when its outcome
  // differs from flag.
  ctx.AddJmp(label, line);
}

// Puts the values into consecutive registers from reg on. True means that the last one is open,
// with a count known at run time only; reg then stays at its first register. An empty list gives
// false and leaves reg alone.
bool compileValues(funcContext& ctx, int& reg, std::span<const oaa::ExprPtr> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const oaa::Expr& v = *values[i];
    if (i + 1 == values.size() && isVarArgReturnExpr(v)) {
      compileExpr(ctx, reg, v, _ecnonem2);
      return true;
    }
    reg += compileExpr(ctx, reg, v, _ecnone0);
  }
  return false;
}

// The callee goes into b and the arguments directly behind it, even when the result is meant for a
// local, since CALL expects this layout and returns its results from b on.
int compileFuncCallExpr(funcContext& ctx, int a, const oaa::FuncCallExpr& call, const expcontext& ec) {
  const int b = a;
  const int line = sline(call);
  int reg = b;
  int nargs = 0;
  std::string name;
  if (call.Func) {
    reg = b + compileExpr(ctx, b, *call.Func, _ecnone0);
    name = getExprName(*call.Func);
  } else {
    int o = 0;
    compileExprWithMVPropagation(ctx, *call.Receiver, reg, o);
    int m = loadRk(ctx, reg, call, ctx.StringConst(call.Method));
    ctx.CheckReg(b + 1);
    // SELF puts the method into b and the receiver into b + 1, so arguments start at b + 2 and
    // nargs already counts the receiver. A register that loadRk took for the method's name is free
    // again after this.
    ctx.Code.AddABC(OpCode::SELF, b, o, m, line);
    reg = std::max(o + 1, b + 2);
    name = call.Method;
    nargs = 1;
  }
  nargs += static_cast<int>(call.Args.size());
  bool open = compileValues(ctx, reg, call.Args);
  if (ec.varargopt > 0) ctx.CheckReg(b + ec.varargopt);
  // Both counts are stored plus one, with 0 for open: f(x, y) as a statement has nargs 2 and
  // varargopt -1, which gives B = 3 and C = 1.
  ctx.Code.AddABC(OpCode::CALL, b, open ? 0 : nargs + 1, ec.varargopt + 2, line);
  // LastPC has to be read before the MOVE below is added, so that the name is tied to the CALL
  // itself.
  ctx.Proto->DbgCalls.push_back(DbgCall{std::move(name), ctx.Code.LastPC()});
  if (ec.ctype == eclocal && ec.reg != kNoReg && ec.reg != b && ec.varargopt == 0) {
    ctx.Code.AddABC(OpCode::MOVE, ec.reg, b, 0, line);
    return 1;
  }
  if (b + ec.varargopt + 2 < ctx.RegTop() || ec.varargopt < -1) return 0;
  return ec.varargopt + 1;
}

void compileProcExprBody(funcContext& child, const oaa::ProcExpr& expr, const oaa::StmtList& body,
                         const expcontext& ec) {
  ProcProto& proto = *child.Proto;
  proto.LineDefined = sline(expr);
  proto.LastLineDefined = eline(expr);
  const std::vector<std::string>& names = expr.ParList.Names;
  // Tested before the count is narrowed to eight bits below.
  if (names.size() > static_cast<std::size_t>(kMaxRegisters)) {
    child.raiseCompileError(proto.LineDefined, kMsgTooManyParameters);
  }
  const bool method = ec.ctype == ecmethod;
  proto.NumParameters = static_cast<std::uint8_t>(names.size() + (method ? 1 : 0));
  // "self" is registered ahead of the named parameters, so it takes the first register and is
  // counted in NumParameters.
  if (method) child.RegisterLocalVar("self");
  for (const std::string& name : names) child.RegisterLocalVar(name);
  if (expr.ParList.HasVargs) {
    if (CompatVarArg) {
      proto.IsVarArg = VarArgNeedsArg | VarArgHasArg;
      // The local "arg" comes right after the parameters. The outermost body, which has no parent,
      // does not get one.
      if (child.Parent != nullptr) child.RegisterLocalVar("arg");
    }
    proto.IsVarArg |= VarArgIsVarArg;
  }
  compileSeg(child, body);
  // Added even after an explicit return, so that control cannot run past the end of the code; B =
  // 1 means no values.
  child.Code.AddABC(OpCode::RETURN, 0, 1, 0, eline(expr));
  child.EndScope();
  // patchCode comes before the copies below, so that the prototype receives the patched
  // instructions.
  patchCode(child);
  std::span<const Instruction> code = child.Code.List();
  std::span<const int> lines = child.Code.PosList();
  proto.Code.assign(code.begin(), code.end());
  proto.DbgSourcePositions.assign(lines.begin(), lines.end());
  const std::vector<std::string>& upvalues = child.Upvalues.Names();
  proto.DbgUpvalues.assign(upvalues.begin(), upvalues.end());
  proto.NumUpvalues = static_cast<std::uint8_t>(upvalues.size());
  proto.stringConstants.clear();
  proto.stringConstants.reserve(proto.Constants.size());
  // One entry is added for each constant, strings or not, so an index into Constants also fits
  // stringConstants.
  for (const LValue& k : proto.Constants) proto.stringConstants.emplace_back(k.assertString().first);
  // A finished prototype never changes: the room its lists were made with
  // (some kilobytes) would otherwise stay with every procedure of a script.
  proto.Code.shrink_to_fit();
  proto.Constants.shrink_to_fit();
  proto.ProcPrototypes.shrink_to_fit();
  proto.DbgSourcePositions.shrink_to_fit();
  proto.DbgLocals.shrink_to_fit();
  proto.DbgCalls.shrink_to_fit();
  proto.DbgUpvalues.shrink_to_fit();
  proto.stringConstants.shrink_to_fit();
}

}  // namespace oa::compiler
