#include "xm/console/xmhttpconfine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/consul/consul.h"
#include "common/core/path.h"
#include "common/core/text.h"
#include "common/service/deployment.h"
#include "xm/options/xmoptions.h"

namespace xm {

namespace {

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

}  // namespace

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

bool beneath(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/');
}

std::set<std::pair<dev_t, ino_t>> refusedIds(const FileRoots& roots) {
  std::set<std::pair<dev_t, ino_t>> ids;
  for (const std::string& r : roots.refused) {
    struct stat st {};
    if (::stat(r.c_str(), &st) == 0) ids.emplace(st.st_dev, st.st_ino);
  }
  return ids;
}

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


Parent openParent(const std::string& real) {
  Parent p;
  auto parts = core::Fields(real, "/");
  core::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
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
    core::UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

}  // namespace xm
