#include "eventsub/basichandler.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace eventsub {
namespace {

// A stream buffer that counts the writes given to it.
class CountingBuf final : public std::stringbuf {
 public:
  int writes = 0;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    ++writes;
    return std::stringbuf::xsputn(s, n);
  }
};

std::string padded(int n, std::size_t pad = 0) {
  return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(pad, 'x') + "\"}";
}

// Events held while more keep coming go out together when the run has
// none waiting; what is held when the handler goes is written, not lost;
// a long burst is written out along the way rather than held whole.
TEST(BasicHandler, HoldsABurstForOneWriteAndLosesNothing) {
  auto cfg = getFormatConfig("raw", false, false);
  ASSERT_TRUE(cfg);
  CountingBuf buf;
  std::ostream out(&buf);
  std::string want;
  {
    basicHandler h(out, *cfg);
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(h.Event(padded(i)));
      want += padded(i) + "\n";
    }
    EXPECT_EQ(buf.writes, 0);
    h.Idle();
    EXPECT_EQ(buf.writes, 1);
    EXPECT_EQ(buf.str(), want);
    ASSERT_TRUE(h.Event(padded(100)));
    want += padded(100) + "\n";
  }
  EXPECT_EQ(buf.str(), want);

  CountingBuf longBuf;
  std::ostream longOut(&longBuf);
  basicHandler h(longOut, *cfg);
  std::string all;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(h.Event(padded(i, 1000)));
    all += padded(i, 1000) + "\n";
  }
  EXPECT_GT(longBuf.str().size(), 0u);
  EXPECT_LT(longBuf.str().size(), all.size());
  EXPECT_EQ(all.compare(0, longBuf.str().size(), longBuf.str()), 0) << "whole events, in order";
  h.Idle();
  EXPECT_EQ(longBuf.str(), all);
}

}  // namespace
}  // namespace eventsub
