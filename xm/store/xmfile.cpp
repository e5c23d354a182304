#include "xm/store/xmfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "common/core/error.h"
#include "common/core/file.h"
#include "common/core/path.h"
#include "common/core/uniquefd.h"

namespace xm {

namespace {

// The file a path names after following symbolic links (a link's relative
// target is taken from the link's directory); a path that does not exist
// names itself.
core::Result<std::string> resolveLinks(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return core::OSError("lstat", cur, errno);
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
    if (n < 0) return core::OSError("readlink", cur, errno);
    target.resize(static_cast<std::size_t>(n));
    cur = core::IsAbs(target) ? target : core::Split(cur).first + target;
  }
  return core::OSError("open", path, ELOOP);
}

}  // namespace

core::Result<void> WriteFileReplacing(const std::string& path, std::string_view data, const ReplaceOptions& opts) {
  std::string target = path;
  if (opts.followLinks) {
    auto resolved = resolveLinks(path);
    if (!resolved) return resolved.error();
    target = *resolved;
  }
  struct stat old {};
  bool exists = ::lstat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return core::OSError("lstat", target, errno);
  // A link is only ever met here when links are not followed: the rename
  // then replaces the link itself.
  if (exists && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode))
    return core::Error::New("write " + target + ": not a regular file");

  static std::atomic<unsigned> seq{0};
  auto [dir, base] = core::Split(target);
  std::string tmp;
  int fdnum = -1;
  for (int tries = 0; tries < 100 && fdnum < 0; ++tries) {
    tmp = dir + "." + base + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(seq.fetch_add(1));
    fdnum = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode);
    if (fdnum < 0 && errno != EEXIST) return core::OSError("open", tmp, errno);
  }
  if (fdnum < 0) return core::OSError("open", tmp, EEXIST);
  core::UniqueFd fd(fdnum);
  auto fail = [&](std::string_view op, int e) {
    ::unlink(tmp.c_str());
    return core::OSError(op, tmp, e);
  };
  if (exists && opts.keepAttributes && S_ISREG(old.st_mode)) {
    // The owner first: changing it may clear set-id bits that the mode
    // then puts back.
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return fail("stat", errno);
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
      return fail("chown", errno);
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail("chmod", errno);
  }
  if (int e = core::WriteFull(fd.get(), data); e != 0) return fail("write", e);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (int e = fd.close(); e != 0) return fail("close", e);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return core::OSError("rename", tmp + " " + target, e);
  }
  // The rename itself reaches the disk with the directory.
  core::UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) (void)::fsync(d.get());
  return core::Ok();
}

}  // namespace xm
