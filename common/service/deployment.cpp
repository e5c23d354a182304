/*
 * Computes a deployment's directory layout from environment variables with defaults, then checks
 * it on disk before returning it. DeploymentInfo forms the paths lexically once the id has passed
 * IsValidID, and the first failing check or lookup ends the call with its error. ResolvePaths and
 * JSON work on a finished record.
 */
#include "common/service/deployment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "common/core/json.h"
#include "common/service/identity.h"
#include "common/core/path.h"

namespace service {
namespace {

// Unset and empty variables both give "", so the empty() tests in DeploymentInfo apply a default
// to either.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

core::Result<void> checkDir(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return core::OSError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return core::Error::New(path + " is not a directory");
  return core::Ok();
}

core::Result<std::string> ownerName(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return core::OSError("stat", path, errno);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; the buffer then starts at 16384 bytes, and ERANGE
  // below doubles it until the entry fits.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return core::Error::New("user: lookup userid " + std::to_string(st.st_uid) + ": " + core::ErrnoText(rc));
  if (found == nullptr) return core::Error::New("user: unknown userid " + std::to_string(st.st_uid));
  // pw's strings point into buf, so the name is copied out before buf goes.
  return std::string(pw.pw_name);
}

std::string resolve(const std::string& path) {
  if (path.empty()) return path;
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return path;
  return core::Clean(buf);
}

}  // namespace

core::Result<ZOLDeploymentInfo> DeploymentInfo() {
  std::string root = env("ZOLMAINROOT");
  if (root.empty()) root = "/opt/zol";
  std::string id = env("ZOLDEPLOYID");
  if (id.empty()) id = "nuva";
  if (!IsValidID(id)) return core::Error::New("invalid ZOLDEPLOYID: " + id);

  ZOLDeploymentInfo d;
  d.RootDir = core::Clean(root);
  d.DeployID = id;
  d.DeploymentDir = core::Join({root, id});
  // An override is stored as given and only the paths built on it are cleaned: "/r//h/" stays,
  // while BinDir becomes "/r/h/bin".
  d.HomeDir = env("ZOLHOME");
  if (d.HomeDir.empty()) d.HomeDir = core::Join({d.DeploymentDir, "home"});
  d.BinDir = core::Join({d.HomeDir, "bin"});
  d.LibDir = core::Join({d.HomeDir, "lib"});
  d.ConfigDir = env("ZOLCONFIG");
  if (d.ConfigDir.empty()) d.ConfigDir = core::Join({d.DeploymentDir, "config"});
  d.LogDir = core::Join({d.ConfigDir, "var", "log"});

  // Parents come before children, so a missing deployment is reported as itself and not as its
  // missing home. BinDir and LibDir are not checked.
  for (const std::string* dir : {&d.DeploymentDir, &d.HomeDir, &d.ConfigDir, &d.LogDir}) {
    if (auto r = checkDir(*dir); !r) return r.error();
  }
  auto user = ownerName(d.DeploymentDir);
  if (!user) return user.error();
  d.InstallUser = *user;

  std::string qorn = core::Join({root, "qorn"});
  // This directory is optional: a failed check leaves QornDir empty and is no error.
  if (checkDir(qorn)) d.QornDir = qorn;
  d.Exists = true;
  return d;
}

ZOLDeploymentInfo ZOLDeploymentInfo::ResolvePaths() const {
  ZOLDeploymentInfo r = *this;
  // Each path is resolved by itself, so a BinDir that does not exist keeps its link even when
  // HomeDir loses it.
  for (std::string* p : {&r.RootDir, &r.DeploymentDir, &r.HomeDir, &r.BinDir, &r.LibDir, &r.ConfigDir, &r.LogDir,
                         &r.QornDir}) {
    *p = resolve(*p);
  }
  return r;
}

std::string ZOLDeploymentInfo::JSON() const {
  core::JsonWriter w;
  w.BeginObject()
      .Member("exists", Exists)
      .Member("installUser", InstallUser)
      .Member("rootDir", RootDir)
      .Member("deployId", DeployID)
      .Member("deploymentDir", DeploymentDir)
      .Member("homeDir", HomeDir)
      .Member("binDir", BinDir)
      .Member("libDir", LibDir)
      .Member("configDir", ConfigDir)
      .Member("logDir", LogDir)
      .Member("qornDir", QornDir)
      .EndObject();
  return w.text();
}

}  // namespace service
