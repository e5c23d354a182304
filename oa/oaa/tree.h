// The syntax tree: the statement list the parser hands to the compiler and
// to the dump.
//
// Every node carries its first and last source line and a kind; consumers
// tell nodes apart by Kind() (see As<T>), never by field contents. Each
// record lists its fields in declaration order through VisitFields, which
// is how the dump stays generic. A tree is owned through NodePtr: the
// caller of the parser owns the whole list, no node has two parents, and
// deleting a tree of any depth uses constant stack (see NodeDeleter).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oa::oaa {

class Node;
class Stmt;
class Expr;
class Field;

// Deletes a node and, without recursion, everything below it: a node's
// children are handed to the deletion already running on this thread
// instead of being deleted inside their parent's destructor.
struct NodeDeleter {
  void operator()(Node* node) const noexcept;
};

template <typename T>
using NodePtr = std::unique_ptr<T, NodeDeleter>;
using StmtPtr = NodePtr<Stmt>;
using ExprPtr = NodePtr<Expr>;
using StmtList = std::vector<StmtPtr>;
using ExprList = std::vector<ExprPtr>;

// A new node owned through NodePtr.
template <typename T, typename... Args>
NodePtr<T> New(Args&&... args) {
  return NodePtr<T>(new T(std::forward<Args>(args)...));
}

// A record (node or auxiliary record) and its fields in declaration order.
class Record;

// Receives the fields of a record, in declaration order. Plain fields are
// texts and booleans; all others are structured.
class FieldVisitor {
 public:
  virtual ~FieldVisitor() = default;
  virtual void Text(std::string_view name, std::string_view value) = 0;
  virtual void Flag(std::string_view name, bool value) = 0;
  // An expression or statement slot, or an embedded record; null when the
  // field is absent.
  virtual void Child(std::string_view name, const Record* value) = 0;
  virtual void Exprs(std::string_view name, std::span<const ExprPtr> list) = 0;
  virtual void Stmts(std::string_view name, std::span<const StmtPtr> list) = 0;
  virtual void Names(std::string_view name, std::span<const std::string> list) = 0;
  virtual void Fields(std::string_view name, std::span<const Field> list) = 0;
};

class Record {
 public:
  virtual ~Record() = default;
  // The bare record name ("AssignStmt", "ParList", ...).
  virtual std::string_view RecordName() const = 0;
  virtual void VisitFields(FieldVisitor& visitor) const = 0;
};

enum class NodeKind : std::uint8_t {
  AssignStmt,
  LocalAssignStmt,
  FuncCallStmt,
  DoBlockStmt,
  WhileStmt,
  RepeatStmt,
  IfStmt,
  NumberForStmt,
  GenericForStmt,
  FuncDefStmt,
  ReturnStmt,
  BreakStmt,
  TrueExpr,
  FalseExpr,
  NilExpr,
  NumberExpr,
  StringExpr,
  Comma3Expr,
  IdentExpr,
  AttrGetExpr,
  OAListExpr,
  FuncCallExpr,
  LogicalOpExpr,
  RelationalOpExpr,
  StringConcatOpExpr,
  ArithmeticOpExpr,
  UnaryMinusOpExpr,
  UnaryNotOpExpr,
  UnaryLenOpExpr,
  ProcExpr,
  // An expression record defined outside the tree (the compiler's folded
  // constant); the parser never makes one.
  External,
};

// The base of every node: its kind and its first and last source line
// (lastline 0 where the parser does not set it).
class Node : public Record {
 public:
  NodeKind Kind() const { return kind_; }
  std::int64_t Line() const { return line_; }
  void SetLine(std::int64_t line) { line_ = line; }
  std::int64_t LastLine() const { return lastline_; }
  void SetLastLine(std::int64_t line) { lastline_ = line; }

 protected:
  explicit Node(NodeKind kind) : kind_(kind) {}

 private:
  NodeKind kind_;
  std::int64_t line_ = 0;
  std::int64_t lastline_ = 0;
};

class Stmt : public Node {
 protected:
  using Node::Node;
};

class Expr : public Node {
 protected:
  using Node::Node;
};

// The literal expressions: true, false, nil, numbers and strings.
class ConstExpr : public Expr {
 protected:
  using Expr::Expr;
};

// The node as T when its kind is T's, else null.
template <typename T>
T* As(Node* node) {
  return node && node->Kind() == T::kKind ? static_cast<T*>(node) : nullptr;
}
template <typename T>
const T* As(const Node* node) {
  return node && node->Kind() == T::kKind ? static_cast<const T*>(node) : nullptr;
}

// True for the five literal kinds.
bool IsConstExpr(const Expr& expr);

// ---- auxiliary records ----

// One entry of a list constructor.
class Field final : public Record {
 public:
  Field() = default;
  Field(ExprPtr key, ExprPtr value) : Key(std::move(key)), Value(std::move(value)) {}
  ExprPtr Key;    // absent for a positional entry; a StringExpr for name = v; any expression for [k] = v
  ExprPtr Value;
  std::string_view RecordName() const override { return "Field"; }
  void VisitFields(FieldVisitor& v) const override;
};

class ParList final : public Record {
 public:
  bool HasVargs = false;           // the list ends with (or is) "..."
  std::vector<std::string> Names;  // the parameter names in order
  std::string_view RecordName() const override { return "ParList"; }
  void VisitFields(FieldVisitor& v) const override;
};

// The name of a defined procedure: a.b.c (Func) or a.b:m (Receiver and
// Method).
class FuncName final : public Record {
 public:
  ExprPtr Func;        // an IdentExpr or nested AttrGetExprs; absent for a method
  ExprPtr Receiver;    // for a.b:m the expression for a.b; absent otherwise
  std::string Method;  // for a.b:m the name m; empty otherwise
  std::string_view RecordName() const override { return "FuncName"; }
  void VisitFields(FieldVisitor& v) const override;
};

// ---- expressions ----

class TrueExpr final : public ConstExpr {
 public:
  static constexpr NodeKind kKind = NodeKind::TrueExpr;
  TrueExpr() : ConstExpr(kKind) {}
  std::string_view RecordName() const override { return "TrueExpr"; }
  void VisitFields(FieldVisitor&) const override {}
};

class FalseExpr final : public ConstExpr {
 public:
  static constexpr NodeKind kKind = NodeKind::FalseExpr;
  FalseExpr() : ConstExpr(kKind) {}
  std::string_view RecordName() const override { return "FalseExpr"; }
  void VisitFields(FieldVisitor&) const override {}
};

class NilExpr final : public ConstExpr {
 public:
  static constexpr NodeKind kKind = NodeKind::NilExpr;
  NilExpr() : ConstExpr(kKind) {}
  std::string_view RecordName() const override { return "NilExpr"; }
  void VisitFields(FieldVisitor&) const override {}
};

// A number literal as the scanner kept its text; the compiler makes the
// number.
class NumberExpr final : public ConstExpr {
 public:
  static constexpr NodeKind kKind = NodeKind::NumberExpr;
  explicit NumberExpr(std::string value = {}) : ConstExpr(kKind), Value(std::move(value)) {}
  std::string Value;
  std::string_view RecordName() const override { return "NumberExpr"; }
  void VisitFields(FieldVisitor& v) const override;
};

// A string literal's decoded contents, or a name used as a key.
class StringExpr final : public ConstExpr {
 public:
  static constexpr NodeKind kKind = NodeKind::StringExpr;
  explicit StringExpr(std::string value = {}) : ConstExpr(kKind), Value(std::move(value)) {}
  std::string Value;
  std::string_view RecordName() const override { return "StringExpr"; }
  void VisitFields(FieldVisitor& v) const override;
};

class Comma3Expr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::Comma3Expr;
  Comma3Expr() : Expr(kKind) {}
  std::string_view RecordName() const override { return "Comma3Expr"; }
  void VisitFields(FieldVisitor&) const override {}
};

class IdentExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::IdentExpr;
  explicit IdentExpr(std::string value = {}) : Expr(kKind), Value(std::move(value)) {}
  std::string Value;
  std::string_view RecordName() const override { return "IdentExpr"; }
  void VisitFields(FieldVisitor& v) const override;
};

// a.name (Key a StringExpr) and a[k].
class AttrGetExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::AttrGetExpr;
  AttrGetExpr() : Expr(kKind) {}
  ExprPtr Object;
  ExprPtr Key;
  std::string_view RecordName() const override { return "AttrGetExpr"; }
  void VisitFields(FieldVisitor& v) const override;
};

class OAListExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::OAListExpr;
  OAListExpr() : Expr(kKind) {}
  std::vector<Field> Fields;
  std::string_view RecordName() const override { return "OAListExpr"; }
  void VisitFields(FieldVisitor& v) const override;
};

// A plain call (Func set) or a method call (Receiver and Method set).
class FuncCallExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::FuncCallExpr;
  FuncCallExpr() : Expr(kKind) {}
  ExprPtr Func;
  ExprPtr Receiver;
  std::string Method;
  ExprList Args;
  bool AdjustRet = false;  // the call stood directly inside parentheses: one result
  std::string_view RecordName() const override { return "FuncCallExpr"; }
  void VisitFields(FieldVisitor& v) const override;
};

// "and", "or".
class LogicalOpExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::LogicalOpExpr;
  LogicalOpExpr() : Expr(kKind) {}
  std::string Operator;
  ExprPtr Lhs;
  ExprPtr Rhs;
  std::string_view RecordName() const override { return "LogicalOpExpr"; }
  void VisitFields(FieldVisitor& v) const override;
};

// "<", ">", "<=", ">=", "==" and "~=" (written != in scripts).
class RelationalOpExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::RelationalOpExpr;
  RelationalOpExpr() : Expr(kKind) {}
  std::string Operator;
  ExprPtr Lhs;
  ExprPtr Rhs;
  std::string_view RecordName() const override { return "RelationalOpExpr"; }
  void VisitFields(FieldVisitor& v) const override;
};

class StringConcatOpExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::StringConcatOpExpr;
  StringConcatOpExpr() : Expr(kKind) {}
  ExprPtr Lhs;
  ExprPtr Rhs;
  std::string_view RecordName() const override { return "StringConcatOpExpr"; }
  void VisitFields(FieldVisitor& v) const override;
};

// "+", "-", "*", "/", "%", "^".
class ArithmeticOpExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::ArithmeticOpExpr;
  ArithmeticOpExpr() : Expr(kKind) {}
  std::string Operator;
  ExprPtr Lhs;
  ExprPtr Rhs;
  std::string_view RecordName() const override { return "ArithmeticOpExpr"; }
  void VisitFields(FieldVisitor& v) const override;
};

class UnaryMinusOpExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::UnaryMinusOpExpr;
  UnaryMinusOpExpr() : oaa::Expr(kKind) {}
  ExprPtr Expr;
  std::string_view RecordName() const override { return "UnaryMinusOpExpr"; }
  void VisitFields(FieldVisitor& v) const override;
};

class UnaryNotOpExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::UnaryNotOpExpr;
  UnaryNotOpExpr() : oaa::Expr(kKind) {}
  ExprPtr Expr;
  std::string_view RecordName() const override { return "UnaryNotOpExpr"; }
  void VisitFields(FieldVisitor& v) const override;
};

class UnaryLenOpExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::UnaryLenOpExpr;
  UnaryLenOpExpr() : oaa::Expr(kKind) {}
  ExprPtr Expr;
  std::string_view RecordName() const override { return "UnaryLenOpExpr"; }
  void VisitFields(FieldVisitor& v) const override;
};

// A procedure body; lastline is the line of its "end".
class ProcExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::ProcExpr;
  ProcExpr() : Expr(kKind) {}
  oaa::ParList ParList;
  StmtList Stmts;
  std::string_view RecordName() const override { return "ProcExpr"; }
  void VisitFields(FieldVisitor& v) const override;
};

// ---- statements ----

class AssignStmt final : public Stmt {
 public:
  static constexpr NodeKind kKind = NodeKind::AssignStmt;
  AssignStmt() : Stmt(kKind) {}
  ExprList Lhs;  // IdentExprs and AttrGetExprs
  ExprList Rhs;
  std::string_view RecordName() const override { return "AssignStmt"; }
  void VisitFields(FieldVisitor& v) const override;
};

class LocalAssignStmt final : public Stmt {
 public:
  static constexpr NodeKind kKind = NodeKind::LocalAssignStmt;
  LocalAssignStmt() : Stmt(kKind) {}
  std::vector<std::string> Names;
  ExprList Exprs;  // empty without an "=" part
  std::string_view RecordName() const override { return "LocalAssignStmt"; }
  void VisitFields(FieldVisitor& v) const override;
};

class FuncCallStmt final : public Stmt {
 public:
  static constexpr NodeKind kKind = NodeKind::FuncCallStmt;
  FuncCallStmt() : Stmt(kKind) {}
  NodePtr<FuncCallExpr> Expr;
  std::string_view RecordName() const override { return "FuncCallStmt"; }
  void VisitFields(FieldVisitor& v) const override;
};

class DoBlockStmt final : public Stmt {
 public:
  static constexpr NodeKind kKind = NodeKind::DoBlockStmt;
  DoBlockStmt() : Stmt(kKind) {}
  StmtList Stmts;
  std::string_view RecordName() const override { return "DoBlockStmt"; }
  void VisitFields(FieldVisitor& v) const override;
};

class WhileStmt final : public Stmt {
 public:
  static constexpr NodeKind kKind = NodeKind::WhileStmt;
  WhileStmt() : Stmt(kKind) {}
  ExprPtr Condition;
  StmtList Stmts;
  std::string_view RecordName() const override { return "WhileStmt"; }
  void VisitFields(FieldVisitor& v) const override;
};

class RepeatStmt final : public Stmt {
 public:
  static constexpr NodeKind kKind = NodeKind::RepeatStmt;
  RepeatStmt() : Stmt(kKind) {}
  ExprPtr Condition;
  StmtList Stmts;
  std::string_view RecordName() const override { return "RepeatStmt"; }
  void VisitFields(FieldVisitor& v) const override;
};

// An if with elseif parts is a chain: Else holds exactly one IfStmt per
// elseif, each holding the next in its own Else; a final else block sits in
// the Else of the chain's last node.
class IfStmt final : public Stmt {
 public:
  static constexpr NodeKind kKind = NodeKind::IfStmt;
  IfStmt() : Stmt(kKind) {}
  ExprPtr Condition;
  StmtList Then;
  StmtList Else;
  std::string_view RecordName() const override { return "IfStmt"; }
  void VisitFields(FieldVisitor& v) const override;
};

class NumberForStmt final : public Stmt {
 public:
  static constexpr NodeKind kKind = NodeKind::NumberForStmt;
  NumberForStmt() : Stmt(kKind) {}
  std::string Name;
  ExprPtr Init;
  ExprPtr Limit;
  ExprPtr Step;  // absent when not written
  StmtList Stmts;
  std::string_view RecordName() const override { return "NumberForStmt"; }
  void VisitFields(FieldVisitor& v) const override;
};

class GenericForStmt final : public Stmt {
 public:
  static constexpr NodeKind kKind = NodeKind::GenericForStmt;
  GenericForStmt() : Stmt(kKind) {}
  std::vector<std::string> Names;
  ExprList Exprs;
  StmtList Stmts;
  std::string_view RecordName() const override { return "GenericForStmt"; }
  void VisitFields(FieldVisitor& v) const override;
};

class FuncDefStmt final : public Stmt {
 public:
  static constexpr NodeKind kKind = NodeKind::FuncDefStmt;
  FuncDefStmt() : Stmt(kKind) {}
  FuncName Name;
  NodePtr<ProcExpr> Func;
  std::string_view RecordName() const override { return "FuncDefStmt"; }
  void VisitFields(FieldVisitor& v) const override;
};

class ReturnStmt final : public Stmt {
 public:
  static constexpr NodeKind kKind = NodeKind::ReturnStmt;
  ReturnStmt() : Stmt(kKind) {}
  ExprList Exprs;  // empty for a bare return
  std::string_view RecordName() const override { return "ReturnStmt"; }
  void VisitFields(FieldVisitor& v) const override;
};

class BreakStmt final : public Stmt {
 public:
  static constexpr NodeKind kKind = NodeKind::BreakStmt;
  BreakStmt() : Stmt(kKind) {}
  std::string_view RecordName() const override { return "BreakStmt"; }
  void VisitFields(FieldVisitor&) const override {}
};

}  // namespace oa::oaa
