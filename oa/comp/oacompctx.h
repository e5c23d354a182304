// Inside the compiler: the compile context of one procedure (its
// prototype, code store, blocks and locals, upvalue names, register top and
// labels), the expression contexts, and the compile steps that the
// statement, expression and patching sources share. Not for use outside
// oa/comp.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oa/code/codestore.h"
#include "oa/comp/oacomp.h"
#include "oa/oaa/tree.h"
#include "oa/value/oaheap.h"
#include "oa/vm/oafunc.h"
#include "oa/vm/oastate.h"

namespace oa::compiler {

// The register operand that means "no particular register".
inline constexpr int kNoReg = 256;

// Ends a compilation: carries the first compile error to Compile.
struct CompileAbort {
  CompileError error;
};

// An ordered list of names whose indices start at an offset; a name may
// occur twice.
class varNamePool {
 public:
  explicit varNamePool(int offset) : offset_(offset) {}

  const std::vector<std::string>& Names() const { return names_; }
  int Offset() const { return offset_; }
  // The index the next name would get.
  int LastIndex() const { return offset_ + static_cast<int>(names_.size()); }
  // The index of the last occurrence of the name, or -1.
  int Find(std::string_view name) const;
  // Appends the name without searching; returns its index.
  int Register(std::string_view name);
  // Find, and Register only when that fails.
  int RegisterUnique(std::string_view name);

 private:
  std::vector<std::string> names_;
  int offset_;
};

// One lexical block of a procedure.
struct codeBlock {
  codeBlock(int offset, int breakLabel, codeBlock* parent, int lineStart, int lastLine)
      : LocalVars(offset), BreakLabel(breakLabel), Parent(parent), LineStart(lineStart), LastLine(lastLine) {}

  varNamePool LocalVars;      // offset = register of the block's first local
  int BreakLabel;             // 0, or for a loop's block the label break jumps to
  codeBlock* Parent;          // the enclosing block of the same procedure
  bool RefUpvalue = false;    // a closure captures one of the locals
  int LineStart;              // first line of the statement that opened the block
  int LastLine;               // its last line: the line of the block's CLOSE
  std::vector<int> dbgLocals; // the locals' entries in the prototype's DbgLocals
};

// What all contexts of one compilation share.
struct CompileState {
  explicit CompileState(Heap& h) : heap(h) {}
  Heap& heap;
  int depth = 0;  // open compile steps that follow nesting
  // One str per distinct text for all prototypes of the compilation, so
  // that the lists keyed by a name share one key object and look it up
  // without comparing bytes.
  std::unordered_map<std::string, LString*> strings;
  LString* Intern(std::string_view s);
};

// The compile state of one procedure.
class funcContext {
 public:
  funcContext(CompileState& state, std::string_view sourceName, funcContext* parent);
  funcContext(const funcContext&) = delete;
  funcContext& operator=(const funcContext&) = delete;

  ProcProto* Proto;
  codeStore Code;
  funcContext* Parent;
  varNamePool Upvalues{0};
  codeBlock* Block;
  std::vector<std::unique_ptr<codeBlock>> Blocks;  // every block entered, in order
  CompileState& state;

  // Labels. A JMP carries its label in jumpLabels (by code position) until
  // patching resolves it, so that any number of labels fits.
  int NewLabel() { return labelId++; }
  // Takes n consecutive labels; returns the first.
  int NewLabels(int n) {
    int first = labelId;
    labelId += n;
    return first;
  }
  void SetLabelPc(int label, int pc);
  // The recorded position, 0 for a label never placed.
  int GetLabelPc(int label) const;
  // Places the label: jumps to it land on the next instruction emitted.
  void PlaceLabel(int label) { SetLabelPc(label, Code.LastPC()); }
  // Emits JMP to the label.
  void AddJmp(int label, int line);
  // The label of the unresolved JMP at the position.
  int JumpLabel(int pc) const { return jumpLabels_[static_cast<std::size_t>(pc)]; }

  // Constants: the index of the value in Constants, added when new.
  // Numbers are told apart by bit pattern.
  int NumberConst(double n);
  int StringConst(std::string_view s);

  // Locals and scopes.
  int RegisterLocalVar(std::string_view name);
  std::pair<int, codeBlock*> FindLocalVarAndBlock(std::string_view name) const;
  int FindLocalVar(std::string_view name) const { return FindLocalVarAndBlock(name).first; }
  void EnterBlock(int breakLabel, std::int64_t lineStart, std::int64_t lastLine);
  int CloseUpvalues();
  void EndScope();
  int LeaveBlock();
  void SetRegTop(int n);
  int RegTop() const { return regTop_; }

  // The upvalue number of the name, registered on first use.
  int UpvalueIndex(std::string_view name);

  // Raises a compile error: the compilation ends.
  [[noreturn]] void raiseCompileError(std::int64_t line, std::string_view message) const;
  // Raises the register overflow when a register beyond what an operand
  // can hold would be used.
  void CheckReg(int reg) const {
    if (reg > kMaxArgA) raiseCompileError(Proto->LineDefined, kMsgRegisterOverflow);
  }

 private:
  int regTop_ = 0;
  int labelId = 1;
  std::vector<int> labelPc_;     // by label; kUnplaced when not placed
  std::vector<int> jumpLabels_;  // by code position
  std::unordered_map<std::uint64_t, int> numberConsts_;
  std::unordered_map<std::string, int> stringConsts_;
  int addConst(LValue v);
};

// Follows one level of nesting; raises kMsgTooDeep beyond the limit.
class DepthGuard {
 public:
  DepthGuard(const funcContext& ctx, std::int64_t line) : state_(ctx.state) {
    if (++state_.depth > kMaxCompileDepth) ctx.raiseCompileError(line, kMsgTooDeep);
  }
  ~DepthGuard() { --state_.depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  CompileState& state_;
};

// ---- expression contexts ----

enum expContextType : int {
  ecglobal = 0,
  ecupvalue = 1,
  eclocal = 2,
  eclist = 3,
  ecvararg = 4,
  ecmethod = 5,
  ecnone = 6,
};

struct expcontext {
  int ctype;
  int reg;        // kNoReg: no particular register
  int varargopt;  // values wanted minus one: -1 none, -2 all
};

inline constexpr expcontext _ecnone0{ecnone, kNoReg, 0};
inline constexpr expcontext _ecnonem1{ecnone, kNoReg, -1};
inline constexpr expcontext _ecnonem2{ecnone, kNoReg, -2};
inline constexpr expcontext ecfuncdef{ecmethod, kNoReg, 0};

// The source line of a node as instructions carry it.
inline int sline(const oaa::Node& n) { return static_cast<int>(n.Line()); }
inline int eline(const oaa::Node& n) { return static_cast<int>(n.LastLine()); }

// A "..." or a call not written in parentheses: it can yield several values.
bool isVarArgReturnExpr(const oaa::Expr& expr);

// Internal fault: the tree holds what the parser never makes. Logs the id
// with the pair and ends the process with status 2.
[[noreturn]] void internalFault(std::string_view id, std::string_view key, std::string_view value);

// ---- expressions (and operators) ----

int compileExpr(funcContext& ctx, int a, const oaa::Expr& expr, const expcontext& ec);
void compileExprWithKMVPropagation(funcContext& ctx, const oaa::Expr& expr, int& reg, int& save);
void compileExprWithMVPropagation(funcContext& ctx, const oaa::Expr& expr, int& reg, int& save);
int loadRk(funcContext& ctx, int& reg, const oaa::Node& node, int constIndex);
// 2 local, 1 upvalue, 0 global.
int getIdentRefType(const funcContext& ctx, const oaa::IdentExpr& ident);
int compileFuncCallExpr(funcContext& ctx, int a, const oaa::FuncCallExpr& call, const expcontext& ec);
// Compiles the values into consecutive registers from reg, which advances;
// a last value that can yield several keeps them all. Returns whether it
// did (the count is then open).
bool compileValues(funcContext& ctx, int& reg, std::span<const oaa::ExprPtr> values);
void compileRelationalOpExprAux(funcContext& ctx, int n, const oaa::RelationalOpExpr& expr, int flag, int label);
// Fills the child's prototype from the proc expression's header and the body
// statements (the expression's own, or the chunk's).
void compileProcExprBody(funcContext& child, const oaa::ProcExpr& expr, const oaa::StmtList& body,
                         const expcontext& ec);

// ---- statements and control flow ----

void compileSeg(funcContext& ctx, const oaa::StmtList& stmts);
void compileBlock(funcContext& ctx, const oaa::StmtList& stmts);
void compileStmt(funcContext& ctx, const oaa::Stmt& stmt);
void compileRegAssignment(funcContext& ctx, int count, std::span<const oaa::ExprPtr> values, int reg, int line);
void compileBranchCondition(funcContext& ctx, int reg, const oaa::Expr& expr, int thenLabel, int elseLabel,
                            bool hasnext);
void compileIfStmt(funcContext& ctx, const oaa::IfStmt& stmt);
void compileWhileStmt(funcContext& ctx, const oaa::WhileStmt& stmt);
void compileRepeatStmt(funcContext& ctx, const oaa::RepeatStmt& stmt);
void compileBreakStmt(funcContext& ctx, const oaa::BreakStmt& stmt);
void compileNumberForStmt(funcContext& ctx, const oaa::NumberForStmt& stmt);
void compileGenericForStmt(funcContext& ctx, const oaa::GenericForStmt& stmt);

// ---- patching ----

void patchCode(funcContext& ctx);

}  // namespace oa::compiler
