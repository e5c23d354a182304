// The dump's rules on hand-built trees; the dumps of parsed scripts are in
// the parser's tests.
#include "oa/oaa/dump.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace oa::oaa {
namespace {

TEST(Dump, EmptyListAndRecordsWithoutFields) {
  EXPECT_EQ(Dump({}), "<empty>");
  StmtList stmts;
  stmts.push_back(New<BreakStmt>());
  auto r = New<ReturnStmt>();
  r->Exprs.push_back(New<TrueExpr>());
  r->Exprs.push_back(New<Comma3Expr>());
  stmts.push_back(std::move(r));
  EXPECT_EQ(Dump(stmts),
            "<empty>\n"
            "- Node$ReturnStmt\n"
            "   Exprs: \n"
            "      <empty>\n"
            "      <empty>");
}

TEST(Dump, PlainFieldsAndTextElements) {
  StmtList stmts;
  auto l = New<LocalAssignStmt>();
  l->Names = {"a", "b"};
  l->Exprs.push_back(New<StringExpr>("two\nlines"));
  l->Exprs.push_back(New<StringExpr>(""));
  stmts.push_back(std::move(l));
  EXPECT_EQ(Dump(stmts),
            "- Node$LocalAssignStmt\n"
            "   Names: \n"
            "      a\n"
            "      b\n"
            "   Exprs: \n"
            "      - Node$StringExpr: two\n"
            "lines\n"
            "      - Node$StringExpr: ");
}

// Runs fn on a thread of its own with a stack of `bytes`.
void RunOnSmallStack(std::size_t bytes, void (*fn)(void*), void* arg) {
  struct Call {
    void (*fn)(void*);
    void* arg;
  } call{fn, arg};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t th;
  auto entry = [](void* p) -> void* {
    auto* c = static_cast<Call*>(p);
    c->fn(c->arg);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, entry, &call), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// The walk keeps its own stack: a tree deeper than a small stack could
// follow by recursion dumps on it. (A dump's indentation grows with depth,
// so the depth stays modest.)
TEST(Dump, DeepTreeOnASmallStack) {
  constexpr int kDepth = 2000;
  ExprPtr e = New<IdentExpr>("x");
  for (int i = 0; i < kDepth; ++i) {
    auto n = New<UnaryNotOpExpr>();
    n->Expr = std::move(e);
    e = std::move(n);
  }
  StmtList stmts;
  auto r = New<ReturnStmt>();
  r->Exprs.push_back(std::move(e));
  stmts.push_back(std::move(r));
  struct Job {
    StmtList* stmts;
    std::string text;
  } job{&stmts, {}};
  RunOnSmallStack(
      256 * 1024, [](void* p) {
        auto* j = static_cast<Job*>(p);
        j->text = Dump(*j->stmts);
        j->stmts->clear();
      },
      &job);
  const std::string& text = job.text;
  // Header and field line per level, then the name at the bottom.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 2 * kDepth);
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), std::string(3 * (2 + 2 * kDepth), ' ') + "- Node$IdentExpr: x");
}

}  // namespace
}  // namespace oa::oaa
