#include "common/core/uniquefd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace core {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
};

// Every way the owner lets go of a descriptor closes it exactly once, and a
// move leaves the source owning nothing.
TEST(UniqueFd, ClosesWhatItHoldsOnce) {
  Pipe p;
  {
    UniqueFd a(p.w);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p.w);
    UniqueFd c;
    c = std::move(b);
    c = std::move(c);  // self-move keeps the descriptor
    EXPECT_EQ(c.get(), p.w);
    EXPECT_TRUE(isOpen(p.w));
  }
  EXPECT_FALSE(isOpen(p.w));
  char ch;
  EXPECT_EQ(::read(p.r, &ch, 1), 0);  // the only writer is gone

  Pipe q;
  UniqueFd r(q.r);
  r.reset(q.w);
  EXPECT_FALSE(isOpen(q.r));
  EXPECT_TRUE(isOpen(q.w));
  UniqueFd other(::dup(q.w));
  const int dup = other.get();
  r = std::move(other);  // assigning over a held descriptor closes the old one
  EXPECT_FALSE(isOpen(q.w));
  EXPECT_EQ(r.get(), dup);
}

TEST(UniqueFd, ReleaseHandsOverWithoutClosing) {
  Pipe p;
  int fd;
  {
    UniqueFd a(p.r);
    fd = a.release();
    EXPECT_FALSE(a);
  }
  EXPECT_EQ(fd, p.r);
  EXPECT_TRUE(isOpen(fd));
  ::close(p.r);
  ::close(p.w);
}

// close() reports the close's own errno, releases the number either way,
// and is 0 when nothing is held.
TEST(UniqueFd, CloseReportsTheError) {
  Pipe p;
  UniqueFd a(p.r);
  EXPECT_EQ(a.close(), 0);
  EXPECT_FALSE(isOpen(p.r));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(a.close(), 0);

  UniqueFd stale(p.r);  // a number that is no longer open
  EXPECT_EQ(stale.close(), EBADF);
  EXPECT_EQ(stale.get(), -1);
  EXPECT_EQ(UniqueFd(-5).get(), -1);
  ::close(p.w);
}

}  // namespace
}  // namespace core
