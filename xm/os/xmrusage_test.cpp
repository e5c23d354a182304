/*
 * Queries real usage and limits of the test process, and checks that a refused resource number
 * leaves the caller's record as it was.
 */
#include "xm/os/xmrusage.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace xm {
namespace {

TEST(Utilities, ResourceQueries) {
  Rusage ru;
  ASSERT_TRUE(Getrusage(0, ru));
  EXPECT_GT(ru.Maxrss, 0);
  EXPECT_TRUE(Getrusage(-1, ru));
  Rlimit rl;
  ASSERT_TRUE(Getrlimit(RLIMIT_NOFILE, rl));
  EXPECT_LE(rl.Cur, rl.Max);
  Rlimit untouched{7, 8};
  EXPECT_FALSE(Getrlimit(-5, untouched));
  EXPECT_EQ(untouched.Cur, 7u);
}

}  // namespace
}  // namespace xm
