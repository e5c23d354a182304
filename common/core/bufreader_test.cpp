#include "common/core/bufreader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace core {
namespace {

// The pieces ReadLine hands out, as "bytes" with "+" when the line goes on,
// until the end.
std::vector<std::string> Pieces(BufReader& r) {
  std::vector<std::string> out;
  for (;;) {
    auto p = r.ReadLine();
    if (!p) {
      out.push_back("error: " + p.error().text());
      return out;
    }
    if (p->end) return out;
    out.push_back(std::string(p->bytes) + (p->more ? "+" : ""));
  }
}

TEST(BufReader, LinePieces) {
  const struct {
    std::string text;
    std::size_t chunk;
    std::vector<std::string> want;
  } cases[] = {
      {"a\nb\r\n\nlast", 0, {"a", "b", "", "last"}},
      {"a\r", 0, {"a\r"}},  // a lone CR at the end is data
      {std::string(20, 'x') + "\n", 3, {std::string(16, 'x') + "+", "xxxx"}},
      // A CR that ends a full buffer waits for its LF.
      {std::string(15, 'y') + "\r\nz", 1, {std::string(15, 'y') + "+", "", "z"}},
      {std::string(15, 'y') + "\rq\n", 0, {std::string(15, 'y') + "+", "\rq"}},
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    TextSource src(c.text, c.chunk);
    BufReader r(src, 16);
    EXPECT_EQ(Pieces(r), c.want) << c.text;
  }
}

TEST(BufReader, ReadsAndErrors) {
  TextSource src(std::string(100, 'a') + "bc");
  BufReader r(src, 1);  // raised to 16
  EXPECT_EQ(r.Size(), 16u);
  char buf[200];
  EXPECT_EQ(*r.Read(buf, 5), 5u);
  EXPECT_EQ(r.Buffered(), 11u);
  EXPECT_EQ(*r.Read(buf, 200), 11u);  // what the buffer holds first
  EXPECT_EQ(*r.Read(buf, 200), 86u);  // then straight from the source
  EXPECT_EQ(*r.Read(buf, 0), 0u);
  EXPECT_EQ(*r.Read(buf, 1), 0u);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "one\ntwo", 7), 7);
  ::close(fds[1]);
  FdSource pipe_src(fds[0]);
  BufReader pr(pipe_src, 4096);
  EXPECT_EQ(Pieces(pr), (std::vector<std::string>{"one", "two"}));
  ::close(fds[0]);

  FdSource closed(fds[0]);
  BufReader cr(closed, 16);
  auto err = cr.Read(buf, 4);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "read: bad file descriptor");
  EXPECT_EQ(Pieces(cr), (std::vector<std::string>{"error: read: bad file descriptor"}));
}

// Reads 3 bytes, then fails, then would give more; counts its reads.
class FailingSource final : public ByteSource {
 public:
  Result<std::size_t> Read(char* buf, std::size_t) override {
    if (++reads == 1) {
      buf[0] = 'a';
      buf[1] = 'b';
      buf[2] = 'c';
      return std::size_t{3};
    }
    if (reads == 2) return Error::New("broken");
    buf[0] = 'z';
    return std::size_t{1};
  }
  int reads = 0;
};

TEST(BufReader, BytesAtATime) {
  TextSource src("xy", 1);
  BufReader r(src, 16);
  EXPECT_EQ(r.PeekByte(), 'x');
  EXPECT_EQ(r.ReadByte(), 'x');
  EXPECT_EQ(r.ReadByte(), 'y');
  EXPECT_EQ(r.PeekByte(), -1);
  EXPECT_EQ(r.ReadByte(), -1);
  EXPECT_FALSE(r.Failure());

  // A failure ends the bytes where it struck, is kept, and the source is
  // not read again.
  FailingSource failing;
  BufReader fr(failing, 16);
  std::string got;
  for (int c; (c = fr.ReadByte()) >= 0;) got += static_cast<char>(c);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(fr.Failure().text(), "broken");
  EXPECT_EQ(fr.PeekByte(), -1);
  EXPECT_EQ(failing.reads, 2);
}

}  // namespace
}  // namespace core
