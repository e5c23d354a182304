/*
 * Checks that the global manager starts out with no tasks.
 */
#include <gtest/gtest.h>

#include "xm/xmmanager.h"

namespace xm {
namespace {

TEST(StatusConcurrency, Placeholder) { EXPECT_EQ(Xmanager.NumTasks(), 0); }

}  // namespace
}  // namespace xm
