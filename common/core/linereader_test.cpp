/*
 * Runs LineReader over in-memory files and one invalid descriptor. The helper readAll turns a
 * whole input into a list of lines, with an error as its last entry, so that a table row can state
 * lines and failure together.
 */
#include "common/core/linereader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core {
namespace {

// An in-memory file holding `text`, positioned at its start.
int memFile(const std::string& text) {
  int fd = ::memfd_create("linereader", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// The lines read, then "ERR <text>" for an error.
std::vector<std::string> readAll(const std::string& text, std::size_t limit) {
  int fd = memFile(text);
  // The reader leaves fd open, so this function closes it after the loop.
  LineReader in(fd, "standard input", limit);
  std::vector<std::string> got;
  while (true) {
    auto line = in.Next();
    if (!line) {
      got.push_back("ERR " + line.error().text());
      // A second call must give the same error, not go on with the text after the overlong line.
      auto again = in.Next();
      EXPECT_TRUE(!again && again.error().same(line.error()));
      EXPECT_TRUE(line.error().Is(ErrLineTooLong) || line.error().text().starts_with("read "));
      break;
    }
    if (!*line) break;
    got.push_back(**line);
  }
  ::close(fd);
  return got;
}

using Lines = std::vector<std::string>;

TEST(LineReader, LinesAndBound) {
  // With limit 8, "1234567\n" fits exactly. "12345678" fails even without a line end, because a
  // last line may hold at most limit - 1 bytes.
  struct {
    std::string in;
    std::size_t limit;
    Lines want;
  } rows[] = {
      {"a\nb\r\n\nc", 8, {"a", "b", "", "c"}},
      {"", 8, {}},
      {"\n", 8, {""}},
      {"x\r", 8, {"x"}},
      {"1234567\n2", 8, {"1234567", "2"}},
      {"1234567", 8, {"1234567"}},
      {"12345678\n", 8, {"ERR line 1 of standard input is longer than 8 bytes"}},
      {"12345678", 8, {"ERR line 1 of standard input is longer than 8 bytes"}},
      {"ok\n123456789012\nnever", 8, {"ok", "ERR line 2 of standard input is longer than 8 bytes"}},
      {std::string(65535, 'a') + "\nz", kMaxLineBytes, {std::string(65535, 'a'), "z"}},
      {"y\n" + std::string(65536, 'a') + "\n", kMaxLineBytes,
       {"y", "ERR line 2 of standard input is longer than 65536 bytes"}},
  };
  // The input is cut to 40 bytes in failure messages, as some rows hold over 64 KiB.
  for (const auto& r : rows) EXPECT_EQ(readAll(r.in, r.limit), r.want) << r.in.substr(0, 40);
}

TEST(LineReader, ReadFailure) {
  // Descriptor -1 makes the first read fail with EBADF.
  LineReader in(-1, "standard input");
  auto line = in.Next();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text(), "read standard input: bad file descriptor");
}

}  // namespace
}  // namespace core
