/*
 * Deletes syntax trees without recursion and reports each record's fields to a visitor. Destroying
 * a node runs NodeDeleter on its children, and a thread-local pointer tells that nested call to
 * queue them for the outermost call's loop. The VisitFields methods hand out pointers and views
 * into the record itself, which the dump keeps after the call returns, so they must pass members
 * and never temporaries. Field names and their order show up unchanged in the dump's text.
 */
#include "oa/oaa/tree.h"

#include <vector>

#include "oa/oaa/token.h"

namespace oa::oaa {

std::string Token::String() const { return "<type:" + Name + ", str:" + Str + ">"; }

namespace {

// The nodes waiting for deletion: a few inline, the rest on the heap.
class PendingNodes {
 public:
  void Push(Node* n) {
    if (inline_ < kInline) {
      local_[inline_++] = n;
    } else {
      more_.push_back(n);
    }
  }
  // The heap part fills only while the inline slots are full and is emptied first, so nodes come
  // back last in, first out. With 33 waiting, the 33rd comes from more_ and the other 32 from
  // local_.
  Node* Pop() {
    if (!more_.empty()) {
      Node* n = more_.back();
      more_.pop_back();
      return n;
    }
    return inline_ > 0 ? local_[--inline_] : nullptr;
  }

 private:
  static constexpr int kInline = 32;
  // Only the first inline_ slots hold valid pointers; the rest are uninitialized.
  Node* local_[kInline];
  int inline_ = 0;
  std::vector<Node*> more_;
};

// The nodes waiting while a deletion runs on this thread; null otherwise.
// Only NodeDeleter touches it.
thread_local PendingNodes* pendingDeletes = nullptr;

}  // namespace

void NodeDeleter::operator()(Node* node) const noexcept {
  if (!node) return;
  if (pendingDeletes) {
    // Called from the destructor of a node being deleted: defer.
    pendingDeletes->Push(node);
    return;
  }
  PendingNodes pending;
  pendingDeletes = &pending;
  // For two nested "not" nodes over x, deleting the outer one queues the inner one and returns;
  // the loop then deletes that, which queues x. No node's destructor runs inside another's.
  for (Node* next = node; next; next = pending.Pop()) delete next;  // its children land in pending
  // pending dies with this call, so the pointer must not outlive it; null also lets the next
  // deletion start its own loop.
  pendingDeletes = nullptr;
}

bool IsConstExpr(const Expr& expr) {
  switch (expr.Kind()) {
    case NodeKind::TrueExpr:
    case NodeKind::FalseExpr:
    case NodeKind::NilExpr:
    case NodeKind::NumberExpr:
    case NodeKind::StringExpr:
      return true;
    // Comma3Expr and External land here; a new literal kind must be listed above to count.
    default:
      return false;
  }
}

void Field::VisitFields(FieldVisitor& v) const {
  v.Child("Key", Key.get());
  v.Child("Value", Value.get());
}

void ParList::VisitFields(FieldVisitor& v) const {
  v.Flag("HasVargs", HasVargs);
  v.Names("Names", Names);
}

// Both forms report all three fields: a.b:m gives a null Func, a.b.c a null Receiver and an empty
// Method.
void FuncName::VisitFields(FieldVisitor& v) const {
  v.Child("Func", Func.get());
  v.Child("Receiver", Receiver.get());
  v.Text("Method", Method);
}

void NumberExpr::VisitFields(FieldVisitor& v) const { v.Text("Value", Value); }

void StringExpr::VisitFields(FieldVisitor& v) const { v.Text("Value", Value); }

void IdentExpr::VisitFields(FieldVisitor& v) const { v.Text("Value", Value); }

void AttrGetExpr::VisitFields(FieldVisitor& v) const {
  v.Child("Object", Object.get());
  v.Child("Key", Key.get());
}

void OAListExpr::VisitFields(FieldVisitor& v) const { v.Fields("Fields", Fields); }

void FuncCallExpr::VisitFields(FieldVisitor& v) const {
  v.Child("Func", Func.get());
  v.Child("Receiver", Receiver.get());
  v.Text("Method", Method);
  v.Exprs("Args", Args);
  v.Flag("AdjustRet", AdjustRet);
}

void LogicalOpExpr::VisitFields(FieldVisitor& v) const {
  v.Text("Operator", Operator);
  v.Child("Lhs", Lhs.get());
  v.Child("Rhs", Rhs.get());
}

void RelationalOpExpr::VisitFields(FieldVisitor& v) const {
  v.Text("Operator", Operator);
  v.Child("Lhs", Lhs.get());
  v.Child("Rhs", Rhs.get());
}

void StringConcatOpExpr::VisitFields(FieldVisitor& v) const {
  v.Child("Lhs", Lhs.get());
  v.Child("Rhs", Rhs.get());
}

void ArithmeticOpExpr::VisitFields(FieldVisitor& v) const {
  v.Text("Operator", Operator);
  v.Child("Lhs", Lhs.get());
  v.Child("Rhs", Rhs.get());
}

void UnaryMinusOpExpr::VisitFields(FieldVisitor& v) const { v.Child("Expr", Expr.get()); }

void UnaryNotOpExpr::VisitFields(FieldVisitor& v) const { v.Child("Expr", Expr.get()); }

void UnaryLenOpExpr::VisitFields(FieldVisitor& v) const { v.Child("Expr", Expr.get()); }

// The parameter list is embedded by value, so this child is never null.
void ProcExpr::VisitFields(FieldVisitor& v) const {
  v.Child("ParList", &ParList);
  v.Stmts("Stmts", Stmts);
}

void AssignStmt::VisitFields(FieldVisitor& v) const {
  v.Exprs("Lhs", Lhs);
  v.Exprs("Rhs", Rhs);
}

void LocalAssignStmt::VisitFields(FieldVisitor& v) const {
  v.Names("Names", Names);
  v.Exprs("Exprs", Exprs);
}

void FuncCallStmt::VisitFields(FieldVisitor& v) const { v.Child("Expr", Expr.get()); }

void DoBlockStmt::VisitFields(FieldVisitor& v) const { v.Stmts("Stmts", Stmts); }

void WhileStmt::VisitFields(FieldVisitor& v) const {
  v.Child("Condition", Condition.get());
  v.Stmts("Stmts", Stmts);
}

void RepeatStmt::VisitFields(FieldVisitor& v) const {
  v.Child("Condition", Condition.get());
  v.Stmts("Stmts", Stmts);
}

void IfStmt::VisitFields(FieldVisitor& v) const {
  v.Child("Condition", Condition.get());
  v.Stmts("Then", Then);
  v.Stmts("Else", Else);
}

void NumberForStmt::VisitFields(FieldVisitor& v) const {
  v.Text("Name", Name);
  v.Child("Init", Init.get());
  v.Child("Limit", Limit.get());
  v.Child("Step", Step.get());
  v.Stmts("Stmts", Stmts);
}

void GenericForStmt::VisitFields(FieldVisitor& v) const {
  v.Names("Names", Names);
  v.Exprs("Exprs", Exprs);
  v.Stmts("Stmts", Stmts);
}

void FuncDefStmt::VisitFields(FieldVisitor& v) const {
  v.Child("Name", &Name);
  v.Child("Func", Func.get());
}

// A bare return still reports its empty list, so the dump prints an Exprs line instead of treating
// the record as fieldless.
void ReturnStmt::VisitFields(FieldVisitor& v) const { v.Exprs("Exprs", Exprs); }

}  // namespace oa::oaa
