/*
 * Checks token printing, node kinds with their checked casts and constant test, and the
 * destruction of trees a million levels deep.
 */
#include "oa/oaa/tree.h"

#include <gtest/gtest.h>

#include "oa/oaa/token.h"

namespace oa::oaa {
namespace {

TEST(Token, StringShowsNameAndText) {
  Token t{0, "TIdent", "x", {"chunk", 3, 7}};
  EXPECT_EQ(t.String(), "<type:TIdent, str:x>");
}

TEST(Tree, KindsAndCasts) {
  ExprPtr e = New<IdentExpr>("a");
  EXPECT_EQ(e->Kind(), NodeKind::IdentExpr);
  EXPECT_NE(As<IdentExpr>(e.get()), nullptr);
  EXPECT_EQ(As<StringExpr>(e.get()), nullptr);
  EXPECT_FALSE(IsConstExpr(*e));
  EXPECT_TRUE(IsConstExpr(*New<NumberExpr>("1")));
  EXPECT_TRUE(IsConstExpr(*New<NilExpr>()));
  EXPECT_FALSE(IsConstExpr(*New<Comma3Expr>()));
}

// Deleting a tree far deeper than the stack could follow by recursion:
// expression chains, nested statement lists and list constructors.
TEST(Tree, DeepTreesAreDeletedWithoutRecursion) {
  constexpr int kDepth = 1'000'000;
  {
    ExprPtr e = New<IdentExpr>("x");
    for (int i = 0; i < kDepth; ++i) {
      auto n = New<UnaryMinusOpExpr>();
      n->Expr = std::move(e);
      // n already owns the old root, so each turn adds one level on top; the deletion under test
      // runs when e leaves this block.
      e = std::move(n);
    }
  }
  {
    StmtList stmts;
    for (int i = 0; i < kDepth; ++i) {
      auto d = New<DoBlockStmt>();
      d->Stmts = std::move(stmts);
      // A moved-from list need not be empty; clearing it keeps one statement per level.
      stmts.clear();
      stmts.push_back(std::move(d));
    }
  }
  {
    ExprPtr e = New<NilExpr>();
    for (int i = 0; i < kDepth; ++i) {
      auto l = New<OAListExpr>();
      l->Fields.emplace_back(New<StringExpr>("k"), std::move(e));
      e = std::move(l);
    }
  }
  // Reaching this line is the result: a stack overflow in a destructor above would end the
  // process.
  SUCCEED();
}

}  // namespace
}  // namespace oa::oaa
