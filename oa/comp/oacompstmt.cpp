// Statements: assignments, local declarations, returns, procedure
// definitions and blocks; the control flow of conditions, if, the loops and
// break.
#include <algorithm>
#include <vector>

#include "oa/comp/oacompctx.h"

namespace oa::compiler {
namespace {

using oaa::NodeKind;

// One target of a multiple assignment.
struct assigncontext {
  // For a field target, reg is the object's register. For a local it is the register the value is
  // compiled straight into, or kNoReg when the value has to wait in a temporary.
  expcontext ec{ecnone, kNoReg, 0};
  int keyrk = 0;
  int valuerk = 0;
  // The key is a literal string, which selects SETTABLEKS.
  bool keyks = false;
  // The value waits in a temporary and still has to be copied into the local.
  bool needmove = false;
  int local = -1;    // eclocal: the local's register
  int nameConst = 0; // ecglobal: the name's constant
  int upvalue = 0;   // ecupvalue: the name's upvalue number
};

// An operand that reads a local in place is copied into a temporary when
// that local is stored before the operand is used (a later target), so
// that every operand is the value it had before the first store.
void snapshot(funcContext& ctx, int& operand, const std::vector<int>& laterLocals, int& r, int line) {
  // A constant cannot change, and registers from RegTop on are temporaries that no target stores
  // into, so only locals read in place matter.
  if (IsK(operand) || operand >= ctx.RegTop()) return;
  // In a[i], i = i + 1, 20 the value 20 is put into i before a[i] is stored. The key of the first
  // target is therefore moved to a temporary, and the store still uses the old i.
  if (std::find(laterLocals.begin(), laterLocals.end(), operand) == laterLocals.end()) return;
  ctx.CheckReg(r);
  ctx.Code.AddABC(OpCode::MOVE, r, operand, 0, line);
  operand = r++;
}

// Multiple assignment: the targets' objects and keys first (left to
// right), then the values (left to right), then the stores from the last
// target to the first.
void compileAssign(funcContext& ctx, const std::vector<const oaa::Expr*>& lhs,
                   const std::vector<const oaa::Expr*>& rhs) {
  const int n = static_cast<int>(lhs.size());
  const int m = static_cast<int>(rhs.size());
  // r is the next free temporary, starting above the locals; it is never reset in between, so the
  // values lie in the order of their targets.
  int r = ctx.RegTop();
  std::vector<assigncontext> targets(static_cast<std::size_t>(n));

  // The local registers stored by the targets after each target: the last
  // target's value goes straight into its local, and the stores run from
  // the last target backwards.
  std::vector<std::vector<int>> laterLocals(static_cast<std::size_t>(n));
  // Built from the right: each target takes over the list of its neighbour and adds that neighbour
  // if it is a local. The last target's list stays empty.
  for (int i = n - 2; i >= 0; --i) {
    laterLocals[i] = laterLocals[i + 1];
    if (const auto* id = oaa::As<oaa::IdentExpr>(lhs[i + 1])) {
      int reg = ctx.FindLocalVar(id->Value);
      if (reg >= 0) laterLocals[i].push_back(reg);
    }
  }

  for (int i = 0; i < n; ++i) {
    const oaa::Expr& target = *lhs[i];
    assigncontext& ac = targets[i];
    if (const auto* attr = oaa::As<oaa::AttrGetExpr>(&target)) {
      ac.ec = {eclist, kNoReg, 0};
      compileExprWithMVPropagation(ctx, *attr->Object, r, ac.ec.reg);
      // The copy is made before the key is compiled, because both take their temporaries from r.
      snapshot(ctx, ac.ec.reg, laterLocals[i], r, sline(target));
      compileExprWithKMVPropagation(ctx, *attr->Key, r, ac.keyrk);
      snapshot(ctx, ac.keyrk, laterLocals[i], r, sline(target));
      ac.keyks = attr->Key->Kind() == NodeKind::StringExpr;
    } else if (const auto* id = oaa::As<oaa::IdentExpr>(&target)) {
      switch (getIdentRefType(ctx, *id)) {
        case 2:
          ac.local = ctx.FindLocalVar(id->Value);
          // The last value goes straight into the last target's local, unless
          // values beyond the targets are still to be evaluated.
          ac.ec = {eclocal, i == n - 1 && m <= n ? ac.local : kNoReg, 0};
          break;
        case 1:
          ac.ec = {ecupvalue, kNoReg, 0};
          ac.upvalue = ctx.UpvalueIndex(id->Value);
          break;
        default:
          ac.ec = {ecglobal, kNoReg, 0};
          ac.nameConst = ctx.StringConst(id->Value);
          break;
      }
    } else {
      internalFault("leftSideExpressionInvalid", "st", target.RecordName());
    }
  }

  int t = r - 1;
  for (int i = 0; i < n; ++i) {
    assigncontext& ac = targets[i];
    // An open last value supplies this target and the ones after it. For x, y, z = f(), i is 0 and
    // opt is 2, so three values are requested, in r to r + 2. They go through temporaries even for
    // a last local, hence needmove.
    if (i < m && i == m - 1 && isVarArgReturnExpr(*rhs[i])) {
      int opt = n - i - 1;
      expcontext ec = opt == 0 ? _ecnone0 : expcontext{ecnone, kNoReg, opt};
      compileExpr(ctx, r, *rhs[i], ec);
      int start = r;
      r += opt + 1;
      for (int j = i; j < n; ++j) {
        targets[j].needmove = true;
        // A field store names its value's register itself, so each field target is told which of
        // the results is its own.
        if (targets[j].ec.ctype == eclist) targets[j].valuerk = start + (j - i);
      }
      break;
    }
    // A target without a value gets nil, compiled like a written one and carrying the target's
    // line.
    oaa::NilExpr nil;
    const oaa::Expr* value = &nil;
    if (i < m) {
      value = rhs[i];
    } else {
      nil.SetLine(lhs[i]->Line());
    }
    // ac.ec sends the value straight into a local only for eclocal with a register; for a field,
    // ec.reg is the object and targetReg ignores it, so the value goes to r.
    int k = compileExpr(ctx, r, *value, ac.ec);
    if (ac.ec.ctype == eclist) {
      // As in propagate, the value of an "and"/"or" stays where it is, since its last instruction
      // covers only one of its paths.
      if (value->Kind() == NodeKind::LogicalOpExpr) {
        ac.valuerk = r;
        r += k;
      } else {
        // A constant or local can be stored without a copy; snapshot then brings back the copy if
        // that local is overwritten before this store.
        ctx.Code.PropagateKMV(ctx.RegTop(), ac.valuerk, r, k);
        snapshot(ctx, ac.valuerk, laterLocals[i], r, sline(*value));
      }
    } else {
      // A result of 0 means the value is already in its local, and no store is left to do.
      ac.needmove = k != 0;
      r += k;
    }
  }
  // t is the temporary of the last target's value. It is fixed before the surplus values, which
  // lie above it and are evaluated only for their effects.
  t = r - 1;
  for (int i = n; i < m; ++i) {
    r += compileExpr(ctx, r, *rhs[i], i == m - 1 ? _ecnonem1 : _ecnone0);
  }

  // t steps down once for each value held in a temporary. For x, y = y, x with locals in 0 and 1,
  // the old y waits in 2 and x goes straight into 1; then y needs no store and x is filled from 2.
  for (int i = n - 1; i >= 0; --i) {
    const assigncontext& ac = targets[i];
    int line = sline(*lhs[i]);
    switch (ac.ec.ctype) {
      case ecglobal:
        ctx.Code.AddABx(OpCode::SETGLOBAL, t--, ac.nameConst, line);
        break;
      case ecupvalue:
        ctx.Code.AddABC(OpCode::SETUPVAL, t--, ac.upvalue, 0, line);
        break;
      case eclocal:
        if (ac.needmove) ctx.Code.AddABC(OpCode::MOVE, ac.local, t--, 0, line);
        break;
      default:
        ctx.Code.AddABC(ac.keyks ? OpCode::SETTABLEKS : OpCode::SETTABLE, ac.ec.reg, ac.keyrk, ac.valuerk, line);
        // Only a value in a temporary used up a register; a constant or a local read in place did
        // not, and stepping down for it would shift the remaining stores.
        if (!IsK(ac.valuerk) && ac.valuerk >= ctx.RegTop()) --t;
        break;
    }
  }
}

void compileAssignStmt(funcContext& ctx, const oaa::AssignStmt& stmt) {
  std::vector<const oaa::Expr*> lhs;
  std::vector<const oaa::Expr*> rhs;
  lhs.reserve(stmt.Lhs.size());
  rhs.reserve(stmt.Rhs.size());
  for (const oaa::ExprPtr& e : stmt.Lhs) lhs.push_back(e.get());
  for (const oaa::ExprPtr& e : stmt.Rhs) rhs.push_back(e.get());
  compileAssign(ctx, lhs, rhs);
}

void compileLocalAssignStmt(funcContext& ctx, const oaa::LocalAssignStmt& stmt) {
  const int line = sline(stmt);
  const int top = ctx.RegTop();
  if (stmt.Names.size() == 1 && stmt.Exprs.size() == 1 && stmt.Exprs[0]->Kind() == NodeKind::ProcExpr) {
    // Declared first, so that the proc can refer to itself.
    ctx.RegisterLocalVar(stmt.Names[0]);
    // top was read before the registration, so it is the very register that the new local has.
    compileRegAssignment(ctx, 1, stmt.Exprs, top, line);
    return;
  }
  // The names are registered after the values are compiled, so in local x = x the right-hand x is
  // still the outer one.
  compileRegAssignment(ctx, static_cast<int>(stmt.Names.size()), stmt.Exprs, top, line);
  for (const std::string& name : stmt.Names) ctx.RegisterLocalVar(name);
}

void compileReturnStmt(funcContext& ctx, const oaa::ReturnStmt& stmt) {
  const int line = sline(stmt);
  const int r = ctx.RegTop();
  codeStore& code = ctx.Code;
  if (stmt.Exprs.size() == 1) {
    const oaa::Expr& e = *stmt.Exprs[0];
    const auto* call = oaa::As<oaa::FuncCallExpr>(&e);
    // A single call whose results are not adjusted becomes a tail call. With an open result count
    // no MOVE follows the CALL, so the last instruction is the CALL and its opcode can be
    // replaced.
    if (call != nullptr && !call->AdjustRet) {
      compileExpr(ctx, r, e, _ecnonem2);
      code.SetOpCode(code.LastPC(), OpCode::TAILCALL);
      code.AddABC(OpCode::RETURN, r, 0, 0, line);
      return;
    }
    if (const auto* id = oaa::As<oaa::IdentExpr>(&e)) {
      int reg = ctx.FindLocalVar(id->Value);
      // A single local is returned from its own register without a copy.
      if (reg >= 0) {
        code.AddABC(OpCode::RETURN, reg, 2, 0, line);
        return;
      }
    }
  }
  int reg = r;
  bool open = compileValues(ctx, reg, stmt.Exprs);
  // B is the number of values plus one: return 1, 2 gives 3, an empty return gives 1, and 0 stands
  // for an open list.
  code.AddABC(OpCode::RETURN, r, open ? 0 : reg - r + 1, 0, line);
}

void compileFuncDefStmt(funcContext& ctx, const oaa::FuncDefStmt& stmt) {
  const oaa::ProcExpr& proc = *stmt.Func;
  // A plain or dotted name is an ordinary assignment with the proc as its value, so it shares the
  // rules for locals, upvalues and globals.
  if (stmt.Name.Func) {
    compileAssign(ctx, {stmt.Name.Func.get()}, {&proc});
    return;
  }
  const oaa::Expr& receiver = *stmt.Name.Receiver;
  int reg = ctx.RegTop();
  int o = 0;
  compileExprWithKMVPropagation(ctx, receiver, reg, o);
  int k = loadRk(ctx, reg, receiver, ctx.StringConst(stmt.Name.Method));
  int f = reg;
  // ecfuncdef travels through compileExpr to compileProcExprBody, where its ctype decides whether
  // "self" is added as first parameter.
  compileExpr(ctx, f, proc, ecfuncdef);
  ctx.Code.AddABC(OpCode::SETTABLE, o, k, f, sline(receiver));
}

}  // namespace

// ---- statements ----

void compileSeg(funcContext& ctx, const oaa::StmtList& stmts) {
  // Opens no scope; callers that need one enter and leave the block around it, which lets the
  // loops register their own locals first.
  for (const oaa::StmtPtr& s : stmts) compileStmt(ctx, *s);
}

void compileBlock(funcContext& ctx, const oaa::StmtList& stmts) {
  // An empty list has no first or last statement to take the lines from, and needs no scope.
  if (stmts.empty()) return;
  // Break label 0 marks a block that is not a loop; compileBreakStmt walks past it.
  ctx.EnterBlock(0, stmts.front()->Line(), stmts.back()->LastLine());
  compileSeg(ctx, stmts);
  ctx.LeaveBlock();
}

void compileStmt(funcContext& ctx, const oaa::Stmt& stmt) {
  DepthGuard guard(ctx, stmt.Line());
  switch (stmt.Kind()) {
    case NodeKind::AssignStmt:
      compileAssignStmt(ctx, static_cast<const oaa::AssignStmt&>(stmt));
      break;
    case NodeKind::LocalAssignStmt:
      compileLocalAssignStmt(ctx, static_cast<const oaa::LocalAssignStmt&>(stmt));
      break;
    case NodeKind::FuncCallStmt:
      // The context asks for no results, so a call used as a statement leaves nothing behind.
      compileFuncCallExpr(ctx, ctx.RegTop(), *static_cast<const oaa::FuncCallStmt&>(stmt).Expr, _ecnonem1);
      break;
    case NodeKind::DoBlockStmt:
      ctx.EnterBlock(0, stmt.Line(), stmt.LastLine());
      compileSeg(ctx, static_cast<const oaa::DoBlockStmt&>(stmt).Stmts);
      ctx.LeaveBlock();
      break;
    case NodeKind::WhileStmt:
      compileWhileStmt(ctx, static_cast<const oaa::WhileStmt&>(stmt));
      break;
    case NodeKind::RepeatStmt:
      compileRepeatStmt(ctx, static_cast<const oaa::RepeatStmt&>(stmt));
      break;
    case NodeKind::IfStmt:
      compileIfStmt(ctx, static_cast<const oaa::IfStmt&>(stmt));
      break;
    case NodeKind::NumberForStmt:
      compileNumberForStmt(ctx, static_cast<const oaa::NumberForStmt&>(stmt));
      break;
    case NodeKind::GenericForStmt:
      compileGenericForStmt(ctx, static_cast<const oaa::GenericForStmt&>(stmt));
      break;
    case NodeKind::FuncDefStmt:
      compileFuncDefStmt(ctx, static_cast<const oaa::FuncDefStmt&>(stmt));
      break;
    case NodeKind::ReturnStmt:
      compileReturnStmt(ctx, static_cast<const oaa::ReturnStmt&>(stmt));
      break;
    case NodeKind::BreakStmt:
      compileBreakStmt(ctx, static_cast<const oaa::BreakStmt&>(stmt));
      break;
    default:
      break;
  }
}

// Fills exactly count registers from reg on, whatever the number of values; the callers give these
// registers to locals.
void compileRegAssignment(funcContext& ctx, int count, std::span<const oaa::ExprPtr> values, int reg, int line) {
  const int m = static_cast<int>(values.size());
  int r = reg;
  int filled = 0;
  for (int i = 0; i < count && i < m; ++i) {
    const oaa::Expr& v = *values[i];
    if (i == m - 1 && isVarArgReturnExpr(v)) {
      // The open value fills all registers still missing: with count 3 and the values 1, f(), i is
      // 1 and opt is 1, so the call supplies two.
      int opt = count - i - 1;
      compileExpr(ctx, r, v, expcontext{ecvararg, r, opt});
      r += opt + 1;
      filled = count;
      break;
    }
    compileExpr(ctx, r, v, expcontext{eclocal, r, 0});
    ++r;
    ++filled;
  }
  // Too few values: one LOADNIL clears the rest as a range. For count 3 and one value, r is reg +
  // 1 and last is reg + 2.
  if (filled < count) {
    int last = r + (count - filled) - 1;
    ctx.CheckReg(last);
    ctx.Code.AddABC(OpCode::LOADNIL, r, last, 0, line);
  }
  // Surplus values are still evaluated for their effects, in temporaries above the filled
  // registers; a call in last place is asked for no results.
  for (int i = count; i < m; ++i) {
    r += compileExpr(ctx, r, *values[i], expcontext{ecnone, kNoReg, i == m - 1 ? -1 : 0});
  }
}

// ---- control flow ----

void compileBranchCondition(funcContext& ctx, int reg, const oaa::Expr& expr, int thenLabel, int elseLabel,
                            bool hasnext) {
  DepthGuard guard(ctx, expr.Line());
  const int line = sline(expr);
  // With hasnext set the code jumps to thenLabel when the condition is true, otherwise to
  // elseLabel when it is false. In the other case it falls through, so the caller has to place the
  // other label directly behind.
  const int jumpLabel = hasnext ? thenLabel : elseLabel;
  switch (expr.Kind()) {
    case NodeKind::FalseExpr:
    case NodeKind::NilExpr:
      // A constant that always jumps needs no test, and below, one that never does needs no code
      // at all. With hasnext set these literals take the general path.
      if (!hasnext) {
        ctx.AddJmp(elseLabel, line);
        return;
      }
      break;
    case NodeKind::TrueExpr:
    case NodeKind::NumberExpr:
    case NodeKind::StringExpr:
      if (!hasnext) return;
      break;
    case NodeKind::UnaryNotOpExpr:
      // "not" emits no instruction of its own: labels and jump direction are exchanged. In "not x
      // or y", x jumps to thenLabel when it is false and otherwise falls through to y.
      compileBranchCondition(ctx, reg, *static_cast<const oaa::UnaryNotOpExpr&>(expr).Expr, elseLabel, thenLabel,
                             !hasnext);
      return;
    case NodeKind::LogicalOpExpr: {
      const auto& l = static_cast<const oaa::LogicalOpExpr&>(expr);
      int n = ctx.NewLabel();
      // The left side jumps away only when it decides the result: when false for "and", when true
      // for "or". The right side then keeps the labels and direction of the whole.
      if (l.Operator == "and") {
        compileBranchCondition(ctx, reg, *l.Lhs, n, elseLabel, false);
      } else {
        compileBranchCondition(ctx, reg, *l.Lhs, thenLabel, n, true);
      }
      ctx.PlaceLabel(n);
      compileBranchCondition(ctx, reg, *l.Rhs, thenLabel, elseLabel, hasnext);
      return;
    }
    case NodeKind::RelationalOpExpr:
      compileRelationalOpExprAux(ctx, reg, static_cast<const oaa::RelationalOpExpr&>(expr), hasnext ? 1 : 0,
                                 jumpLabel);
      return;
    default:
      break;
  }
  int r = reg;
  int a = 0;
  // TEST needs a register, so a local is tested in place but a constant is loaded first.
  compileExprWithMVPropagation(ctx, expr, r, a);
  ctx.Code.AddABC(OpCode::TEST, a, 0, hasnext ? 1 : 0, line);
  ctx.AddJmp(jumpLabel, line);
}

void compileIfStmt(funcContext& ctx, const oaa::IfStmt& stmt) {
  const int l = ctx.NewLabels(3);  // then, else, end
  compileBranchCondition(ctx, ctx.RegTop(), *stmt.Condition, l, l + 1, false);
  ctx.PlaceLabel(l);
  compileBlock(ctx, stmt.Then);
  // The jump over the else part exists only if there is one; without it, the end and the else
  // label would be the same place.
  if (!stmt.Else.empty()) ctx.AddJmp(l + 2, sline(stmt));
  ctx.PlaceLabel(l + 1);
  if (!stmt.Else.empty()) {
    compileBlock(ctx, stmt.Else);
    ctx.PlaceLabel(l + 2);
  }
}

void compileWhileStmt(funcContext& ctx, const oaa::WhileStmt& stmt) {
  const int l = ctx.NewLabels(3);  // body, exit, test
  ctx.PlaceLabel(l + 2);
  compileBranchCondition(ctx, ctx.RegTop(), *stmt.Condition, l, l + 1, false);
  ctx.PlaceLabel(l);
  ctx.EnterBlock(l + 1, stmt.Line(), stmt.LastLine());
  compileSeg(ctx, stmt.Stmts);
  // Captured locals are closed before the jump back, so that closures made in different rounds do
  // not share a variable. It has to happen while the block is still open.
  ctx.CloseUpvalues();
  ctx.AddJmp(l + 2, eline(stmt));
  ctx.LeaveBlock();
  ctx.PlaceLabel(l + 1);
}

void compileRepeatStmt(funcContext& ctx, const oaa::RepeatStmt& stmt) {
  const int l = ctx.NewLabels(3);  // top, exit, repeat
  ctx.PlaceLabel(l);
  // Repeating first leads straight to the top; the label is placed again below if the captured
  // locals must be closed on the way.
  ctx.PlaceLabel(l + 2);
  ctx.EnterBlock(l + 1, stmt.Line(), stmt.LastLine());
  compileSeg(ctx, stmt.Stmts);
  // Compiled before the block is left, so that the condition can use the locals of the body.
  compileBranchCondition(ctx, ctx.RegTop(), *stmt.Condition, l + 1, l + 2, false);
  ctx.PlaceLabel(l + 1);
  int closed = ctx.LeaveBlock();
  // Some locals were captured. A false condition is now led to a separate piece of code that
  // closes them and jumps to the top, while the normal exit jumps over it to x.
  if (closed >= 0) {
    const int line = eline(stmt);
    int x = ctx.NewLabel();
    ctx.AddJmp(x, line);
    ctx.PlaceLabel(l + 2);
    ctx.Code.AddABC(OpCode::CLOSE, closed, 0, 0, line);
    ctx.AddJmp(l, line);
    ctx.PlaceLabel(x);
  }
}

void compileBreakStmt(funcContext& ctx, const oaa::BreakStmt& stmt) {
  const int line = sline(stmt);
  bool captured = false;
  codeBlock* loop = ctx.Block;
  for (; loop != nullptr; loop = loop->Parent) {
    // Every block on the way out counts, the loop's own included, since the jump leaves them all
    // without passing their ends.
    captured = captured || loop->RefUpvalue;
    if (loop->BreakLabel != 0) break;
  }
  if (loop == nullptr) ctx.raiseCompileError(stmt.Line(), kMsgNoLoop);
  // The register comes from the block around the loop, so the CLOSE covers the locals of the loop
  // as well as those of the inner blocks.
  if (captured) ctx.Code.AddABC(OpCode::CLOSE, loop->Parent->LocalVars.LastIndex(), 0, 0, line);
  ctx.AddJmp(loop->BreakLabel, line);
}

namespace {

// A loop offset, refused when it does not fit the instruction.
int loopOffset(const funcContext& ctx, int offset) {
  if (offset > kMaxJump || offset < -kMaxJump) ctx.raiseCompileError(ctx.Proto->LineDefined, kMsgJumpTooLong);
  return offset;
}

}  // namespace

void compileNumberForStmt(funcContext& ctx, const oaa::NumberForStmt& stmt) {
  const int line = sline(stmt);
  const int l = ctx.NewLabel();  // exit
  ctx.EnterBlock(l, stmt.Line(), stmt.LastLine());
  // The three hidden values sit in b, b + 1 and b + 2, and the visible variable in b + 3. Each is
  // registered only after its value is compiled, and their names cannot be written in a script.
  const int b = ctx.RegTop();
  compileExpr(ctx, b, *stmt.Init, expcontext{eclocal, b, 0});
  ctx.RegisterLocalVar("(for index)");
  compileExpr(ctx, b + 1, *stmt.Limit, expcontext{eclocal, b + 1, 0});
  ctx.RegisterLocalVar("(for limit)");
  if (stmt.Step) {
    compileExpr(ctx, b + 2, *stmt.Step, expcontext{eclocal, b + 2, 0});
  } else {
    oaa::NumberExpr one("1");
    one.SetLine(stmt.Init->Line());
    compileExpr(ctx, b + 2, one, expcontext{eclocal, b + 2, 0});
  }
  ctx.RegisterLocalVar("(for step)");
  // The offset is a placeholder until the position of FORLOOP is known.
  ctx.Code.AddASbx(OpCode::FORPREP, b, 0, line);
  ctx.RegisterLocalVar(stmt.Name);
  const int p = ctx.Code.LastPC() + 1;
  compileSeg(ctx, stmt.Stmts);
  ctx.LeaveBlock();
  // Read after LeaveBlock, which may add instructions of its own that belong to the body.
  const int loopPc = ctx.Code.LastPC() + 1;
  // Offsets count from the following instruction. With FORPREP at 3 and the body at 4 to 6, p is 4
  // and loopPc 7: FORLOOP gets -4 and returns to 4, FORPREP gets 3 and reaches 7.
  ctx.Code.AddASbx(OpCode::FORLOOP, b, loopOffset(ctx, p - (loopPc + 1)), line);
  ctx.PlaceLabel(l);
  ctx.Code.SetSbx(p - 1, loopOffset(ctx, loopPc - p));
}

void compileGenericForStmt(funcContext& ctx, const oaa::GenericForStmt& stmt) {
  const int line = sline(stmt);
  const int l = ctx.NewLabels(3);  // exit, body, next round
  ctx.EnterBlock(l, stmt.Line(), stmt.LastLine());
  const int b = ctx.RegisterLocalVar("(for generator)");
  ctx.RegisterLocalVar("(for state)");
  ctx.RegisterLocalVar("(for control)");
  // Always fills generator, state and control: missing values become nil and surplus ones are
  // dropped.
  compileRegAssignment(ctx, 3, stmt.Exprs, b, line);
  // The first round starts with the iterator call too, so an iteration without elements never
  // enters the body.
  ctx.AddJmp(l + 2, line);
  for (const std::string& name : stmt.Names) ctx.RegisterLocalVar(name);
  ctx.PlaceLabel(l + 1);
  compileSeg(ctx, stmt.Stmts);
  ctx.LeaveBlock();
  ctx.PlaceLabel(l + 2);
  ctx.Code.AddABC(OpCode::TFORLOOP, b, 0, static_cast<int>(stmt.Names.size()), line);
  // This jump must directly follow TFORLOOP, which skips it when the iterator has returned nil and
  // the loop is over.
  ctx.AddJmp(l + 1, line);
  ctx.PlaceLabel(l);
}

}  // namespace oa::compiler
