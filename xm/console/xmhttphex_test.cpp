#include "xm/console/xmhttphex.h"

#include <gtest/gtest.h>

namespace xm {
namespace {

TEST(FilePages, HexDumpLines) {
  EXPECT_EQ(hexDump(""), "");
  EXPECT_EQ(hexDump(std::string("0123456789abcdef\x00", 17)),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  00                                                |.|\n");
  EXPECT_EQ(hexDump("<&\x7f\xff"), "00000000  3c 26 7f ff                                       |<&..|\n");
}

}  // namespace
}  // namespace xm
