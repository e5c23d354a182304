// /log: the body stored as a dropped payload file.
#include "rc/rcserver.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/core/path.h"
#include "common/core/text.h"
#include "common/event/event.h"
#include "xl/xllogr.h"

namespace rc {
namespace {

// Names tried for one payload before its creation counts as failed.
constexpr int kMaxNameTries = 10000;

std::string uidTag() {
  std::string u = event::NewUUID();
  std::erase(u, '-');
  return "U" + u;
}

// Gives the finished temporary file the name `path` unless a file of that
// name exists. 0, or the errno (EEXIST when the name is taken). `moved` tells
// whether `tmp` is gone.
int claimName(const std::string& tmp, const std::string& path, bool& moved) {
  moved = false;
  if (::link(tmp.c_str(), path.c_str()) == 0) return 0;
  int err = errno;
  if (err != EPERM && err != EOPNOTSUPP) return err;
  // A file system without hard links: an exclusive rename does the same.
  if (::syscall(SYS_renameat2, AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    moved = true;
    return 0;
  }
  return errno;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string rmBadFileNameChars(std::string_view text) {
  static constexpr std::string_view kBad("/\\. @-:#%*\0", 11);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kBad.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

std::string LiveDrop::payloadDir() const {
  if (!u_.opath.empty()) return u_.opath;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) != nullptr) return buf;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

void LiveDrop::uLog(const Request& r, Reply& w) {
  const std::string stamp = stampNow();
  const std::string* body = readBody(r);
  const std::string dir = payloadDir();
  std::string name = rmBadFileNameChars(r.Param("name"));
  if (name.empty()) {
    xl::Lgi("nameNotSpecifiedPayloadUsed");
    name = "payload";
  }
  std::string type = rmBadFileNameChars(r.Param("type"));
  if (type.empty()) {
    xl::Lgi("typeNotSpecifiedTxtUsed");
    type = "txt";
  }
  const std::string tagForm = core::ToLower(r.Param("tag"));
  std::function<std::string(int)> tagFor;
  if (tagForm == "time") {
    // A clash takes the time again: it has moved on by then.
    tagFor = [this, stamp](int attempt) { return "D" + rmBadFileNameChars(attempt == 0 ? stamp : stampNow()); };
  } else if (tagForm.empty() || tagForm == "num") {
    const std::uint64_t count = stats_.Snapshot().all.numCopies;
    const std::string pid = std::to_string(::getpid());
    tagFor = [count, pid](int attempt) { return "P" + pid + "C" + std::to_string(count + static_cast<std::uint64_t>(attempt)); };
  } else {
    if (tagForm != "uid") xl::Lgw("invalidTagOnUrl", "tag", tagForm);
    tagFor = [](int) { return uidTag(); };
  }
  const std::string tag = tagFor(0);
  xl::Lgd("serverLogRequestParm", "name", name, "type", type, "tag", tag);
  if (xl::Debug()) xl::Lgd("serverLogRequestBody", "body", loggedBody(body != nullptr ? *body : std::string()));
  // Nothing is stored after a failed read: a part of a payload is no payload.
  if (body != nullptr) storePayload(dir, name, type, tag, tagFor, *body);
  confirm(stamp, w);
}

void LiveDrop::storePayload(const std::string& dir, const std::string& name, const std::string& type,
                            const std::string& tag, const std::function<std::string(int)>& tagFor,
                            const std::string& body) {
  // The body is written to a hidden temporary file and appears under its
  // name only once complete, and never in place of a file that exists.
  std::string path = core::Join(dir, name + "." + tag + "." + type);
  const std::string tmp = core::Join(dir, "." + name + "." + uidTag() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    xl::Lge("failedToCreate", "file", path, "error", core::OSError("open", path, errno));
    stats_.Error();
    return;
  }
  bool moved = false;
  if (!writeAll(fd, body)) {
    stats_.Error(Kind::file);
    xl::Lge("copyFailure", "file", path, "error", core::OSError("write", path, errno != 0 ? errno : EIO));
  } else {
    (void)::fdatasync(fd);  // a payload on disk is worth the wait; a failed flush is not an error
    int err = EEXIST;
    for (int attempt = 0; attempt < kMaxNameTries && err == EEXIST; ++attempt) {
      if (attempt > 0) path = core::Join(dir, name + "." + tagFor(attempt) + "." + type);
      err = claimName(tmp, path, moved);
    }
    if (err != 0) {
      xl::Lge("failedToCreate", "file", path, "error", core::OSError("open", path, err));
      stats_.Error();
    } else {
      stats_.Success(Kind::file, body.size());
      xl::Lgi("copiedBytes", "cnt", body.size(), "file", path);
    }
  }
  if (!moved) (void)::unlink(tmp.c_str());
  if (::close(fd) != 0) {
    xl::Lge("closeFailure", "file", path, "error", core::OSError("close", path, errno));
    stats_.Error();
  }
}

}  // namespace rc
