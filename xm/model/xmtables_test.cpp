/*
 * Checks the size of the exchange table and two of its entries, one with a three-part name.
 */
#include "xm/model/xmtables.h"

#include <gtest/gtest.h>

namespace xm {
namespace {

TEST(ProgramTables, Values) {
  EXPECT_EQ(eventTypes.size(), 5u);
  EXPECT_EQ(eventTypes.at("zol.application.topic"), "application");
  EXPECT_EQ(eventTypes.at("zol.notification"), "notification");
}

}  // namespace
}  // namespace xm
