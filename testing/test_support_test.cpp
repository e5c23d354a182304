#include "testing/test_support.h"

#include <gtest/gtest.h>

namespace ztest {
namespace {

TEST(RunChild, CapturesOutput) {
  ChildResult r = RunChild({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

}  // namespace
}  // namespace ztest
