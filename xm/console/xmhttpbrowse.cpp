#include "xm/console/xmhttpbrowse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "common/core/error.h"
#include "common/core/path.h"
#include "xm/console/xmhttpconfine.h"
#include "xm/console/xmhttphex.h"
#include "xm/model/xmtextform.h"

namespace xm {

namespace {

// A listing stops after this many rows, and enters no deeper directories,
// so one page can neither grow without end nor hold many descriptors.
constexpr std::size_t kMaxRows = 10000;
constexpr int kMaxDepth = 64;

// One listing at a time: the rows of a walk reach only its own page, and a
// second walk of a large tree waits instead of doubling the load.
std::mutex xmFpMutex;

std::string refusal(const std::string& path, std::string_view why) {
  return "<p><b>Refused:</b> " + htmlEscape(path) + " " + std::string(why) + ".\n";
}
constexpr std::string_view kOutside = "is not a file or directory of the agent's deployment, log or spool directories";
constexpr std::string_view kNotRegular = "is not a regular file or directory";
constexpr std::string_view kChanged = "changed while it was being opened";

// --- the listing ------------------------------------------------------------------

std::string extension(std::string_view path) {
  std::string base = core::Base(path);
  auto dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

struct Walk {
  PageCtx& c;
  FileRoots roots;
  std::set<std::pair<dev_t, ino_t>> refused = refusedIds(roots);
  std::size_t rows = 0;
  bool full = false;

  bool intoRefused(const std::string& real) const {
    return std::any_of(roots.refused.begin(), roots.refused.end(),
                       [&](const std::string& r) { return beneath(real, r); });
  }

  void row(const std::string& q, const struct stat& st) {
    ++rows;
    std::string time = core::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)
                           .In(c.s.zone)
                           .Format("2006-01-02 15:04:05.999999999 -0700 MST");
    std::string& o = c.out;
    o += "<tr><td>" + htmlEscape(q) + "</td>";
    if (S_ISDIR(st.st_mode)) {
      o += "<td> </td><td> directory </td>";
    } else {
      o += "<td><a href=\"" + htmlEscape(uiLink({"file", q})) + "\"> Text &nbsp&nbsp </a><a href=\"" +
           htmlEscape(uiLink({"hexfile", q})) + "\"> Hex. </a></td><td>" + htmlEscape(extension(q)) + "</td>";
    }
    o += "<td>" + std::to_string(st.st_size) + "</td><td>" + htmlEscape(time) + "</td></tr>\n";
  }

  // The entries of the open directory `dir` (shown as `path`), depth first;
  // the error that ends the walk, if any.
  core::Result<void> entries(int dir, const std::string& path, int depth) {
    std::vector<std::string> names;
    {
      int copy = ::dup(dir);
      DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
      if (d == nullptr) {
        int err = errno;
        if (copy >= 0) ::close(copy);
        return core::OSError("open", path, err);
      }
      errno = 0;
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
      }
      int err = errno;
      ::closedir(d);
      if (err != 0) return core::OSError("readdirent", path, err);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (rows >= kMaxRows) {
        full = true;
        return core::Ok();
      }
      std::string q = core::Join(path, n);
      struct stat st {};
      if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return core::OSError("lstat", q, errno);
      if (refused.count({st.st_dev, st.st_ino}) != 0) continue;
      // Nor is a link into them listed.
      if (S_ISLNK(st.st_mode) && intoRefused(resolved(q))) continue;
      row(q, st);
      if (!S_ISDIR(st.st_mode) || depth >= kMaxDepth) continue;
      core::UniqueFd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!sub) return core::OSError("open", q, errno);
      if (auto r = entries(sub.get(), q, depth + 1); !r) return r;
      if (full) return core::Ok();
    }
    return core::Ok();
  }
};

// --- reading one file --------------------------------------------------------------

struct Content {
  std::string lines;  // open and read error lines
  std::string bytes;
  std::int64_t size = 0;
  bool truncated = false;
  std::string refused;  // the refusal's reason, or ""
};

Content readConfined(const std::string& path) {
  Content r;
  auto openFailed = [&](int err) {
    r.lines = path + " Open Error: " + core::OSError("open", path, err).text() + " \n" + path +
              " Readall Error: " + core::ErrnoText(EINVAL) + " \n";
  };
  Target t = locate(path);
  if (t.kind == Target::kRefused) {
    r.refused = kOutside;
    return r;
  }
  if (t.kind == Target::kMissing) {
    openFailed(t.err);
    return r;
  }
  Parent p = openParent(t.real);
  if (!p.dir) {
    if (p.err == ELOOP || p.err == ENOTDIR) r.refused = kChanged;
    else openFailed(p.err);
    return r;
  }
  // Looked at before it is opened: opening a device or a FIFO can act.
  struct stat st {};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    openFailed(errno);
    return r;
  }
  if (S_ISLNK(st.st_mode)) {
    r.refused = kChanged;
    return r;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    r.refused = kNotRegular;
    return r;
  }
  core::UniqueFd fd(::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) r.refused = kChanged;
    else openFailed(errno);
    return r;
  }
  if (::fstat(fd.get(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    r.refused = kNotRegular;
    return r;
  }
  if (S_ISDIR(st.st_mode)) {
    r.lines = path + " Readall Error: " + core::OSError("read", path, EISDIR).text() + " \n";
    return r;
  }
  r.size = st.st_size;
  char buf[65536];
  while (r.bytes.size() <= kFileViewLimit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kFileViewLimit + 1 - r.bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.lines = path + " Readall Error: " + core::OSError("read", path, errno).text() + " \n";
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (r.bytes.size() > kFileViewLimit) {
    r.bytes.resize(kFileViewLimit);
    r.truncated = true;
    r.size = std::max<std::int64_t>(r.size, static_cast<std::int64_t>(kFileViewLimit) + 1);
  }
  return r;
}

}  // namespace

void fileView(PageCtx& c, const std::string& path, std::string_view title, int cols, bool hex) {
  writeHead(c, title);
  std::string& o = c.out;
  o += "<p><b>File name: </b>" + htmlEscape(path) + "<p>\n";
  Content r = readConfined(path);
  if (!r.refused.empty()) {
    o += refusal(path, r.refused);
    return writeTrail(c);
  }
  // The line end after the opening tag is the one a browser drops, so a
  // file's own first line end stays.
  o += "<div><textarea name=\"body\" rows=50 cols=" + std::to_string(cols) + " readonly>\n";
  o += htmlEscape(r.lines);
  o += htmlEscape(hex ? hexDump(r.bytes) : r.bytes);
  o += "</textarea></div>\n";
  if (r.truncated)
    o += "<p><b>Note:</b> the file holds " + commaFormat(r.size) + " bytes; only the first " +
         commaFormat(static_cast<std::int64_t>(kFileViewLimit)) + " bytes are shown.\n";
  writeTrail(c);
}

void displayFiles(PageCtx& c, const std::string& path) {
  writeHead(c, "Files");
  std::string& o = c.out;
  o += "<p><b>Base file path: </b>" + htmlEscape(path) + "<p>\n";
  Target t = locate(path);
  if (t.kind == Target::kRefused) {
    o += refusal(path, kOutside);
    return writeTrail(c);
  }
  o += kTable;
  o += std::string(kHeaderRow) +
       "<td>File path</td><td>View as</td><td>File type</td><td>Size (B)</td><td>Last modified time</td></tr>\n";
  auto failed = [&](const core::Error& e) { o += "<tr><td colspan=5>" + htmlEscape(e.text()) + "</td></tr>\n"; };
  {
    std::lock_guard<std::mutex> lk(xmFpMutex);
    Walk w{c, fileRoots()};
    if (t.kind == Target::kMissing) {
      // As the system words it, the empty path included ("lstat : ...").
      failed(core::Error::New("lstat " + path + ": " + core::ErrnoText(t.err)));
    } else if (Parent p = openParent(t.real); !p.dir) {
      failed(core::OSError("lstat", path, p.err));
    } else if (struct stat st {}; ::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failed(core::OSError("lstat", path, errno));
    } else {
      w.row(path, st);
      if (S_ISDIR(st.st_mode)) {
        core::UniqueFd dir(::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        auto r = dir ? w.entries(dir.get(), path, 0) : core::Result<void>(core::OSError("open", path, errno));
        if (!r) failed(r.error());
      }
    }
    if (w.full)
      o += "<tr><td colspan=5>The listing stops after " + std::to_string(kMaxRows) + " entries.</td></tr>\n";
  }
  o += "</table>\n";
  writeTrail(c);
}

void displayFile(PageCtx& c, const std::string& path) { fileView(c, path, "Browse File", 160, false); }

}  // namespace xm
