#include "oa/oap/grammar.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace oa::oap::grammar
