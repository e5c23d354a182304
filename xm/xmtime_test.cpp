/*
 * Checks that "90s" is recognised as a duration and printed as "1m30s".
 */
#include "xm/xmtime.h"

#include <gtest/gtest.h>

namespace xm {
namespace {

TEST(TaskTime, DurationText) {
  TaskTime t;
  ASSERT_TRUE(t.ParseString("90s"));
  EXPECT_TRUE(t.IsDuration());
  EXPECT_EQ(t.String(), "1m30s");
}

}  // namespace
}  // namespace xm
