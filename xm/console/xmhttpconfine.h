// Where the file pages may reach: the agent's own directories resolved, the
// places refused whatever the roots, and the opening of a resolved path one
// element at a time so that a link planted meanwhile is not followed.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/uniquefd.h"

namespace xm {

// What the file pages serve, links resolved: the deployment root, its log
// directory and the spool root with everything beneath them, and the -log
// file alone (not its directory, which may be shared). The deployment's
// security folders and the Consul token file are never served nor listed,
// nor are /proc, /sys and /dev, whatever the roots.
struct FileRoots {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  std::vector<std::string> refused;
};
FileRoots fileRoots();

// The path with every link resolved, or "" when it cannot be.
std::string resolved(const std::string& path);
// Whether `path` is `root` or lies beneath it.
bool beneath(std::string_view path, std::string_view root);

// The refused places as the walk meets them: by device and inode, so that
// no name or link leads into them.
std::set<std::pair<dev_t, ino_t>> refusedIds(const FileRoots& roots);

// What a path given to a file page comes to.
struct Target {
  enum Kind { kOk, kMissing, kRefused } kind = kRefused;
  std::string real;  // kOk: the path with every link resolved
  int err = 0;       // kMissing: why it cannot be examined
};
Target locate(const std::string& path);

// The directory holding the final element of a resolved path, opened one
// element at a time without following a link (a link there now means the
// tree changed since it was resolved), and that element's name.
struct Parent {
  core::UniqueFd dir;
  std::string name;
  int err = 0;
};
Parent openParent(const std::string& real);

}  // namespace xm
