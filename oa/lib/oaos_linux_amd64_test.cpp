/*
 * Checks the script procs stat and statfs, and the names given to file system type numbers,
 * against the Linux host the test runs on. Scripts run in a fresh state, and RunScript's text for
 * their results is compared whole. Values that differ between hosts come from a second source, a
 * direct ::stat or coreutils' stat program, while fixed ones are literals. The statfs test needs
 * /dev/shm and a runnable stat and fails without them.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "common/core/process.h"
#include "oa/lib/oalib_testenv.h"
#include "oa/lib/oalibos.h"
#include "testing/test_support.h"

namespace oa {
namespace {

using libtest::RunScript;

using libtest::setText;

TEST(FileSystemType, NamesByNumber) {
  // Numbers may share a name, as 0xEF53 and 0xEF51 do; an unlisted number and 0 must both give the
  // fallback text.
  const std::pair<std::uint64_t, const char*> rows[] = {
      {0xEF53, "EXT2"},       {0xEF51, "EXT2"},      {0xEF54, "EXT3"},       {0xEF55, "EXT4"},
      {0x01021994, "TMPFS"},  {0x9FA0, "PROC"},      {0xFF534D42, "CIFS"},   {0x5346544E, "NTFS"},
      {0x138F, "MINIX1_30"},  {0x2478, "MINIX2_30"}, {0x58465342, "XFS"},    {0x012FD16D, "XIAFS"},
      {0xADF5, "ADFS"},       {0x62656572, "SYSFS"}, {0x794C7630, "Unknown file system"},  // overlay
      {0, "Unknown file system"},
  };
  for (const auto& [type, want] : rows) EXPECT_EQ(fileSystemType(type), want) << std::hex << type;
}

TEST(Stat, FieldsTimesAndTypes) {
  ztest::TempDir dir;
  const std::string file = dir.WriteFile("f", "hello", 0644);
  // chmod is not subject to the umask, so the mode is exactly 0644 however the file was created.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // 2023-11-14 22:13:20 UTC, with nanoseconds that do not change the minute.
  const timespec times[2] = {{1700000000, 999999999}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(::symlink("f", dir.Join("link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.Join("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir.Join("sock");
  // Strictly less leaves room for the terminating null byte that the memcpy below copies along.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  struct stat st {};
  // Taken after chmod and utimensat, since both move the change time that is compared below.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  std::optional<ztest::EnvGuard> env(std::in_place);
  env->Set("TZ", "UTC");
  ::tzset();
  LStateHandle L = NewState();
  setText(*L, "dir", dir.path());
  // 33188 is 0100644: 32768 for a regular file plus 420 for the permissions. The links made above
  // are symbolic, so nlink stays 1.
  EXPECT_EQ(RunScript(*L, "dcl s = stat(dir .. '/f') return s.name == dir .. '/f', s.mode, s.size, s.type, s.nlink"),
            "true, 33188, 5, \"Regular file\", 1");
  EXPECT_EQ(RunScript(*L, "dcl s = stat(dir .. '/f') return s.atim, s.mtim, s.uid, s.gid, s.ino, s.dev, s.rdev"),
            "\"14 Nov 23 22:13 UTC\", \"14 Nov 23 22:13 UTC\", " + std::to_string(st.st_uid) + ", " +
                std::to_string(st.st_gid) + ", " + std::to_string(st.st_ino) + ", " + std::to_string(st.st_dev) + ", 0");
  // utimensat cannot choose the change time, so it is compared with the host's own value through
  // date.
  EXPECT_EQ(RunScript(*L, "dcl s = stat(dir .. '/f') return s.blksize == " + std::to_string(st.st_blksize) +
                              ", s.blocks == " + std::to_string(st.st_blocks) + ", s.ctim == date('%c', " +
                              std::to_string(st.st_ctim.tv_sec) + ")"),
            "true, true, true");
  // select('#', ...) counts the results, which tells a returned nil from no result at all.
  // Dividing the mode by 4096 drops the twelve low bits: 0040700 is 16832, and floor(16832 / 4096)
  // is 4.
  const std::pair<const char*, const char*> types[] = {
      {"stat(dir .. '/link').type, stat(dir .. '/link').size", "\"Regular file\", 5"},  // links are followed
      {"stat(dir).type, floor(stat(dir).mode / 4096)", "\"Directory\", 4"},            // type bits 0040000
      {"stat(dir .. '/fifo').type", "\"FIFO or pipe\""},
      {"stat(dir .. '/sock').type", "\"Socket\""},
      {"stat('/dev/null').type, stat('/dev/null').rdev > 0", "\"Character device\", true"},
      {"select('#', stat(dir .. '/dangling')), stat(dir .. '/dangling')", "1, nil"},
      {"select('#', stat(dir .. '/missing')), stat(dir .. '/missing')", "1, nil"},
      {"stat('a\\0b')", "nil"},
      {"stat(5)", "error: t.oa:1: invalid argument #1 to stat (str expected, got num)"},
  };
  for (const auto& [expr, want] : types) EXPECT_EQ(RunScript(*L, std::string("return ") + expr), want) << expr;
  ::close(sock);
  env.reset();
  ::tzset();
}

// What coreutils' stat reports of a file system: type, block size and total
// blocks (fixed, unlike the inode count some file systems grow), as the
// statfs proc's results would read.
std::optional<std::string> statFsFacts(const std::string& path) {
  core::ProcessOptions o;
  o.program = "stat";
  o.searchPath = true;
  o.args = {"stat", "-f", "-c", "%t %s %b", path};
  auto out = core::RunProgram(o);
  if (!out || !out->status.success()) return std::nullopt;
  std::istringstream in(out->out);
  std::string type, bsize, blocks;
  if (!(in >> type >> bsize >> blocks)) return std::nullopt;
  // The type arrives as hex digits without a prefix, hence base 16: "1021994" becomes 16914836.
  return std::to_string(std::stoull(type, nullptr, 16)) + ", " + bsize + ", " + blocks;
}

TEST(Statfs, TmpfsRootAndProc) {
  LStateHandle L = NewState();
  // Used bytes go by bfree but used blocks by bavail, so the two differ by the reserved blocks.
  // With blocks 100, bfree 30, bavail 20 and bsize 4096, usedblocks is 80 and usedbytes is 70 *
  // 4096, which leaves 10 * 4096.
  const std::string derived =
      "dcl s = statfs(p) "
      "return s.name == p, s.percentfreebytes + s.percentusedbytes, s.percentfreenodes + s.percentusednodes, "
      "s.totalbytes == s.blocks * s.bsize, s.freebytes == s.bfree * s.bsize, "
      "s.usedbytes == s.totalbytes - s.freebytes, s.usedblocks == s.blocks - s.bavail, "
      "s.usedblocks * s.bsize - s.usedbytes == (s.bfree - s.bavail) * s.bsize, "
      "s.namelen > 0, s.frsize > 0, type(s.fsid1), type(s.fsid2)";
  const std::string sound = "true, 100, 100, true, true, true, true, true, true, true, \"num\", \"num\"";

  struct stat shm {};
  if (::stat("/dev/shm", &shm) == 0) {
    setText(*L, "p", "/dev/shm");
    EXPECT_EQ(RunScript(*L, "dcl s = statfs(p) return s.typename, s.type"), "\"TMPFS\", 16914836");
    EXPECT_EQ(RunScript(*L, derived), sound);
  } else {
    ADD_FAILURE() << "no /dev/shm on this host";
  }

  setText(*L, "p", "/");
  EXPECT_EQ(RunScript(*L, derived), sound);
  if (const std::optional<std::string> facts = statFsFacts("/")) {
    EXPECT_EQ(RunScript(*L, "dcl s = statfs(p) return s.type, s.bsize, s.blocks"), *facts);
    // The facts begin with the decimal type, so "61267, 4096, 1000" would give 61267, which is
    // 0xEF53.
    const std::uint64_t type = std::stoull(facts->substr(0, facts->find(',')));
    EXPECT_EQ(RunScript(*L, "return statfs(p).typename"), "\"" + std::string(fileSystemType(type)) + "\"");
  } else {
    ADD_FAILURE() << "coreutils' stat did not run";
  }

  setText(*L, "p", "/proc");
  // With a total of 0 blocks there is nothing to take a percentage of; the expected split is 0
  // free and 100 used.
  EXPECT_EQ(RunScript(*L, "dcl s = statfs(p) return s.typename, s.type, s.blocks, s.percentfreebytes, s.percentusedbytes"),
            "\"PROC\", 40864, 0, 0, 100");
  EXPECT_EQ(RunScript(*L, "return select('#', statfs('/nonexistent/x')), statfs('/nonexistent/x')"), "1, nil");
  EXPECT_EQ(RunScript(*L, "return statfs()"), "error: t.oa:1: invalid argument #1 to statfs (str expected, got nil)");
}

}  // namespace
}  // namespace oa
