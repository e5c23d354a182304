#include "xm/console/xmhttpheap.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "common/core/error.h"
#include "common/core/path.h"
#include "common/service/deployment.h"
#include "xm/console/xmhttpconfine.h"
#include "xm/log/xmlogr.h"
#include "xm/options/xmoptions.h"

namespace xm {

namespace {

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
  core::UniqueFd d(::openat(p.dir.get(), p.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return core::OSError("open", dir, errno);
  std::random_device rnd;
  const std::string stamp = now.UTC().Format("20060102T150405Z");
  int err = EEXIST;
  for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
    std::string file = fmt::format("{}-{}-{:08x}", name, stamp, static_cast<unsigned>(rnd()));
    // Created here and now, so a name planted beforehand (a link among
    // them) makes the create fail instead of being written through.
    int fd = ::openat(d.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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

}  // namespace xm
