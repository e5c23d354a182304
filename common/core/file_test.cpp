/*
 * Runs one table of paths, byte limits and flags against ReadRegularFile, using a scratch
 * directory that holds a FIFO, links and small files. Accepted rows compare the content, refused
 * rows the end of the error text.
 */
#include "common/core/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace core {
namespace {

// A FIFO without a writer, a device, a directory and oversized files are
// refused at once; regular files and links to them are read whole.
TEST(ReadRegularFile, RefusesWhatIsNoBoundedRegularFile) {
  // mkdtemp overwrites the six X in place, so the path is copied to dir only after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zol-file-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  auto put = [&](const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned.
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  };
  const std::string ten = put("ten", "0123456789");
  put("empty", "");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir + "/zero-link");
  std::filesystem::create_symlink(ten, dir + "/ten-link");

  // The ten-byte file is tried at limits 10 and 9, either side of the boundary, and the empty file
  // at limit 0.
  struct {
    std::string path;
    std::size_t cap;
    const char* want;  // content, or the end of the error text
    bool ok;
    int flags = 0;
  } cases[] = {
      {ten, 10, "0123456789", true},
      {dir + "/ten-link", 64, "0123456789", true},
      {dir + "/empty", 0, "", true},
      {ten, 9, ": larger than 9 bytes", false},
      {dir + "/fifo", 1 << 20, ": not a regular file", false},
      {"/dev/zero", 1 << 20, ": not a regular file", false},
      {dir + "/zero-link", 1 << 20, ": not a regular file", false},
      {dir, 1 << 20, ": is a directory", false},
      {dir + "/missing", 10, ": no such file or directory", false},
      {dir + "/ten-link", 64, ": too many levels of symbolic links", false, O_NOFOLLOW},
  };
  for (const auto& c : cases) {
    auto r = ReadRegularFile(c.path, c.cap, c.flags);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.path << (r ? "" : ": " + r.error().text());
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.path;
    } else {
      const std::string& t = r.error().text();
      EXPECT_TRUE(t.ends_with(c.want)) << c.path << ": " << t;
      // The error must also name the path as the caller gave it, not the target of a link.
      EXPECT_NE(t.find(c.path), std::string::npos) << t;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace core
