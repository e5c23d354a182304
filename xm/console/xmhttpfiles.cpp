#include "xm/console/xmhttpfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "common/consul/consul.h"
#include "common/core/error.h"
#include "common/core/path.h"
#include "common/core/process.h"
#include "common/rest/mask.h"
#include "common/service/deployment.h"
#include "common/service/version.h"
#include "xm/console/xmhttp.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmtables.h"
#include "xm/model/xmtextform.h"
#include "xm/options/xmoptions.h"
#include "xm/os/xmcommand.h"

namespace xm {

namespace {

constexpr std::string_view kHeaderRow = "<tr bgcolor=\"#4CBFFF\">";
// A listing stops after this many rows, and enters no deeper directories,
// so one page can neither grow without end nor hold many descriptors.
constexpr std::size_t kMaxRows = 10000;
constexpr int kMaxDepth = 64;

// One listing at a time: the rows of a walk reach only its own page, and a
// second walk of a large tree waits instead of doubling the load.
std::mutex xmFpMutex;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  explicit operator bool() const { return fd >= 0; }
};

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

bool beneath(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/');
}

bool systemPath(std::string_view real) {
  return beneath(real, "/proc") || beneath(real, "/sys") || beneath(real, "/dev");
}

bool allowed(const std::string& real, const FileRoots& roots) {
  if (real.empty() || systemPath(real)) return false;
  if (std::any_of(roots.refused.begin(), roots.refused.end(), [&](const std::string& r) { return beneath(real, r); }))
    return false;
  return std::any_of(roots.dirs.begin(), roots.dirs.end(), [&](const std::string& r) { return beneath(real, r); }) ||
         std::find(roots.files.begin(), roots.files.end(), real) != roots.files.end();
}

// The refused places as the walk meets them: by device and inode, so that
// no name or link leads into them.
std::set<std::pair<dev_t, ino_t>> refusedIds(const FileRoots& roots) {
  std::set<std::pair<dev_t, ino_t>> ids;
  for (const std::string& r : roots.refused) {
    struct stat st {};
    if (::stat(r.c_str(), &st) == 0) ids.emplace(st.st_dev, st.st_ino);
  }
  return ids;
}

// What a path given to a file page comes to.
struct Target {
  enum Kind { kOk, kMissing, kRefused } kind = kRefused;
  std::string real;  // kOk: the path with every link resolved
  int err = 0;       // kMissing: why it cannot be examined
};

Target locate(const std::string& path) {
  Target t;
  if (path.empty()) {
    t.kind = Target::kMissing;
    t.err = ENOENT;
    return t;
  }
  auto roots = fileRoots();
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) {
    t.real = buf;
    t.kind = allowed(t.real, roots) ? Target::kOk : Target::kRefused;
    return t;
  }
  // A path that does not exist is reported as such only inside the roots,
  // so the pages tell nothing of other places.
  int err = errno;
  if (allowed(resolved(core::Dir(path)), roots)) {
    t.kind = Target::kMissing;
    t.err = err;
  }
  return t;
}

// The directory holding the final element of a resolved path, opened one
// element at a time without following a link (a link there now means the
// tree changed since it was resolved), and that element's name.
struct Parent {
  Fd dir;
  std::string name;
  int err = 0;
};

Parent openParent(const std::string& real) {
  Parent p;
  auto parts = core::Fields(real, "/");
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    p.err = errno;
    return p;
  }
  if (parts.empty()) {
    p.dir = std::move(dir);
    p.name = ".";
    return p;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(dir.fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      p.err = errno;
      return p;
    }
    dir = std::move(next);
  }
  p.dir = std::move(dir);
  p.name = parts.back();
  return p;
}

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
      Fd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!sub) return core::OSError("open", q, errno);
      if (auto r = entries(sub.fd, q, depth + 1); !r) return r;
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
  if (::fstatat(p.dir.fd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
  Fd fd(::openat(p.dir.fd, p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) r.refused = kChanged;
    else openFailed(errno);
    return r;
  }
  if (::fstat(fd.fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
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
    ssize_t n = ::read(fd.fd, buf, std::min(sizeof buf, kFileViewLimit + 1 - r.bytes.size()));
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

// --- texts of programs and logs -------------------------------------------------

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size())
    out.append(s, at, hit - at).append(to);
  return out.append(s, at, std::string::npos);
}

// Escaped, line ends as breaks, pairs of blanks kept, status words coloured.
std::string consoleText(std::string_view text) {
  return colorize(replaceAll(replaceAll(htmlEscape(text), "\n", "<br>"), "  ", "&nbsp&nbsp"));
}

std::string formForLog(const ConsoleRequest& r) {
  std::string s;
  for (const auto& [k, v] : r.form) {
    if (k == "token") continue;
    s += (s.empty() ? "" : " ") + k + "=" + v;
  }
  return "map[" + s + "]";
}

// A plain name for a dump file: no path, nothing a shell or page would
// read as more than a name.
bool plainName(std::string_view name) {
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
           ch == '_' || ch == '-';
  });
}

}  // namespace

FileRoots fileRoots() {
  std::vector<std::string> dirs, refused;
  if (auto d = service::DeploymentInfo()) {
    dirs.push_back(d->RootDir);
    dirs.push_back(d->LogDir);
    for (const std::string& base : {d->RootDir, d->DeploymentDir})
      refused.push_back(core::Join({base, "config", "security"}));
    refused.push_back(core::Join({d->ConfigDir, "security"}));
    refused.push_back(core::Join({d->ConfigDir, "etc", "ZOLSecurityCertificateFramework"}));
  }
  if (!u.spoolpath.empty()) dirs.push_back(u.spoolpath);
  refused.push_back(consul::TokenFile());
  if (const char* f = std::getenv("CONSUL_TOKEN_FILE")) refused.emplace_back(f);
  FileRoots roots;
  for (const std::string& d : dirs) {
    std::string r = resolved(d);
    if (!r.empty() && !systemPath(r)) roots.dirs.push_back(r);
  }
  if (!u.log.empty()) {
    std::string r = resolved(u.log);
    if (!r.empty() && !systemPath(r)) roots.files.push_back(r);
  }
  for (const std::string& f : refused) {
    std::string r = f.empty() ? "" : resolved(f);
    if (!r.empty()) roots.refused.push_back(r);
  }
  return roots;
}

std::string hexDump(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 16 * 79 + 80);
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    std::string_view line = bytes.substr(at, 16);
    out += fmt::format("{:08x}  ", at);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < line.size()) out += fmt::format("{:02x} ", static_cast<unsigned char>(line[i]));
      else out += "   ";
      if (i == 7 || i == 15) out += ' ';
    }
    out += '|';
    for (char ch : line) out += (ch >= 32 && ch <= 126) ? ch : '.';
    out += "|\n";
  }
  return out;
}

std::string heapDumpDir() {
  if (!u.spoolpath.empty()) return u.spoolpath;
  if (!u.log.empty()) return core::Dir(u.log);
  if (auto d = service::DeploymentInfo()) return d->LogDir;
  return "";
}

core::Result<std::string> writeHeapDump(const std::string& dir, const std::string& name, const core::Time& now) {
  if (name.empty()) return core::Error::New("no file name given");
  if (!plainName(name))
    return core::Error::New("a dump file name may hold only letters, digits, '.', '_' and '-' (no path)");
  if (dir.empty()) return core::Error::New("neither a spool nor a log directory is set");
  std::string real = resolved(dir);
  if (real.empty()) return core::OSError("open", dir, errno);
  Parent p = openParent(real);
  if (!p.dir) return core::OSError("open", dir, p.err);
  Fd d(::openat(p.dir.fd, p.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return core::OSError("open", dir, errno);
  std::random_device rnd;
  const std::string stamp = now.UTC().Format("20060102T150405Z");
  int err = EEXIST;
  for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
    std::string file = fmt::format("{}-{}-{:08x}", name, stamp, static_cast<unsigned>(rnd()));
    // Created here and now, so a name planted beforehand (a link among
    // them) makes the create fail instead of being written through.
    int fd = ::openat(d.fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = errno;
      continue;
    }
    ::fchmod(fd, 0600);
    FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
      err = errno;
      ::close(fd);
      break;
    }
    ::malloc_info(0, f);
    bool ok = std::fflush(f) == 0;
    err = errno;
    std::fclose(f);
    std::string path = core::Join(real, file);
    if (!ok) return core::OSError("write", path, err);
    return path;
  }
  return core::OSError("open", core::Join(real, name + "-" + stamp + "-..."), err);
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
    } else if (struct stat st {}; ::fstatat(p.dir.fd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failed(core::OSError("lstat", path, errno));
    } else {
      w.row(path, st);
      if (S_ISDIR(st.st_mode)) {
        Fd dir(::openat(p.dir.fd, p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        auto r = dir ? w.entries(dir.fd, path, 0) : core::Result<void>(core::OSError("open", path, errno));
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

void displayFileHex(PageCtx& c, const std::string& path) { fileView(c, path, "Hex Browse File", 95, true); }

void displayDumpReq(PageCtx& c) {
  writePage(c, "Dump Heap",
            "<form action=\"/dumpheap\" method=POST>" + tokenField(c) +
                "Dump file name: <input type=text name=\"filename\" value=\"\"><p>"
                "<input type=submit value=\"Dump heap\"></form>");
}

void uDumpheap(PageCtx& c) {
  writeHead(c, "Dump heap");
  std::string name = c.r.field("filename");
  lgd("httpDumpHeap", "fm", formForLog(c.r));
  lgd("httpDumpHeapStr", "fs0", name);
  auto r = writeHeapDump(heapDumpDir(), name, c.s.now());
  if (!r) {
    c.reply.status = 400;
    c.out += "<p><b>Error:</b> Heap dump failed to dump to file: " + htmlEscape(name) + "<p>" +
             htmlEscape(r.error().text()) + "\n";
  } else {
    c.out += "<p>Heap dumped to file: " + htmlEscape(*r) + "\n";
  }
  writeTrail(c);
}

void stopServer(PageCtx& c) {
  writePage(c, "Stop HTTP server",
            "<p><b>Stopping HTTP server now.</b><p><p>To restart the HTTP server use command: <br><i>&nbsp&nbsp&nbsp"
            "sudo kill -usr1 " +
                std::to_string(::getpid()) + "</i><br>on the console of system: " + htmlEscape(serverHost));
  // The console's own serving thread ends it once the page has gone out,
  // so the browser receives it first.
  c.reply.afterSent = [stop = c.s.stopSelf] {
    if (stop) stop();
  };
}

void displayVersion(PageCtx& c) {
  writePage(c, "Version",
            "<audio autoplay><source src=\"/vertune.ogg\" type=\"audio/ogg\"></audio>\n" + std::string(kTable) +
                "<p><tr><td><b>Program</b></td><td><b>Version</b></td><td><b>Build date</b></td>"
                "<td><b>Compiler</b></td></tr>\n<tr><td>zol-ops-agent</td><td>" +
                htmlEscape(c.m.XmPgmVer) + "</td><td>" + htmlEscape(VERDATE) + "</td><td>" +
                htmlEscape(service::Toolchain()) + "</td></tr>\n</table><p>");
}

void displayEnv(PageCtx& c) {
  writeHead(c, "Environment Variables");
  std::string& o = c.out;
  o += "<table border=1 cellspacing=0 cellpadding=2 width=\"100%\">\n";
  o += std::string(kHeaderRow) + "<td> </td><td><b>Variable</b></td><td><b>Value</b></td></tr>\n";
  const std::vector<std::string> env = c.s.environment ? *c.s.environment : core::Environment();
  for (std::size_t i = 0; i < env.size(); ++i) {
    auto eq = env[i].find('=');
    std::string name = env[i].substr(0, eq);
    std::string value = eq == std::string::npos ? "" : env[i].substr(eq + 1);
    o += "<tr><td>" + std::to_string(i) + "</td><td>" + htmlEscape(name) + "</td><td>" +
         htmlEscape(rest::MaskEnvValue(name, value)) + "</td></tr>\n";
  }
  o += "</table>\n";
  writeTrail(c);
}

void displayLog(PageCtx& c) {
  std::string text = c.m.msgLog != nullptr ? c.m.msgLog->contents() : "";
  writePage(c, "Recent Log History",
            std::string(kTable) + std::string(kHeaderRow) +
                "<td><b>Server Recent Log History</b></td></tr>\n<tr><td><kbd style=\"font-family: monospace;\">" +
                consoleText(text) + "</kbd></td></tr>\n</table>");
}

void displayVersions(PageCtx& c) {
  writeHead(c, "ZOL Ops Program Versions");
  std::string& o = c.out;
  o += kTable;
  o += std::string(kHeaderRow) + "<td><b>ZOL Ops Program</b></td><td><b>Version Information</b></td></tr>\n";
  for (const auto& [name, arg] : KivPgms) {
    o += "<tr><td><a href=\"" + htmlEscape(uiLink({"cmdhelp", name})) + "\">" + htmlEscape(name) + "</a></td><td>" +
         replaceAll(htmlEscape(GetVersionText(name, arg)), "\n", "<br>") + "</td></tr>\n";
  }
  o += "</table>\n";
  writeTrail(c);
}

void displayCommandHelp(PageCtx& c, const std::string& name) {
  writePage(c, "Command Help",
            "<p><b>Command name: </b>" + htmlEscape(name) + "<p>\n<div><pre>" +
                htmlEscape(replaceAll(GetHelpText(name, ""), "\t", "    ")) + "</pre></div>");
}

void displayOpsValidate(PageCtx& c) {
  writePage(c, "ZOL Ops Validate",
            std::string(kTable) + std::string(kHeaderRow) +
                "<td><b>Validate Information</b></td></tr>\n<tr><td><kbd style=\"font-family: monospace;\">" +
                consoleText(GetCmdOutput("zol-ops", "validate")) + "</kbd></td></tr>\n</table>");
}

}  // namespace xm
