#include "oa/oap/grammar.h"

#include <gtest/gtest.h>

#include <cstring>

#include "oa/oap/scanner.h"

namespace oa::oap::grammar {
namespace {

// The grammar's only conflicts are the two readings its rules settle for
// the shift: "(" after a complete prefix expression continues it as a call,
// and "(" call ")" is always the call cut to one result. Every other
// conflict is settled by precedence, and no two reductions compete.
TEST(Grammar, OnlyTheParenthesisConflicts) {
  const Tables& t = ParseTables();
  ASSERT_GT(t.numStates, 0);
  for (const Conflict& c : t.conflicts) {
    EXPECT_FALSE(c.reduceReduce) << "state " << c.state;
    EXPECT_TRUE(c.token == '(' || c.token == ')') << "state " << c.state << " token " << TokenName(c.token);
  }
  EXPECT_FALSE(t.conflicts.empty());
}

// The tables compiled in are the ones the builder makes from the
// productions.
TEST(Grammar, CompiledTablesAreTheBuildersTables) {
  const Tables& got = ParseTables();
  const Tables want = BuildTables();
  EXPECT_EQ(got.numStates, want.numStates);
  EXPECT_EQ(got.numTerminals, want.numTerminals);
  EXPECT_EQ(got.action, want.action);
  EXPECT_EQ(got.gotoState, want.gotoState);
  EXPECT_EQ(got.defaultReduce, want.defaultReduce);
  EXPECT_EQ(got.needsLookahead, want.needsLookahead);
  EXPECT_EQ(got.prodLhs, want.prodLhs);
  EXPECT_EQ(got.prodLen, want.prodLen);
  EXPECT_EQ(0, std::memcmp(got.terminalOf, want.terminalOf, sizeof got.terminalOf));
  ASSERT_EQ(got.conflicts.size(), want.conflicts.size());
  for (std::size_t i = 0; i < got.conflicts.size(); ++i) {
    EXPECT_EQ(got.conflicts[i].state, want.conflicts[i].state);
    EXPECT_EQ(got.conflicts[i].token, want.conflicts[i].token);
    EXPECT_EQ(got.conflicts[i].reduceReduce, want.conflicts[i].reduceReduce);
  }
}

}  // namespace
}  // namespace oa::oap::grammar
