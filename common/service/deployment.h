// The deployment's directory layout, worked out from ZOLMAINROOT,
// ZOLDEPLOYID, ZOLHOME and ZOLCONFIG and checked on disk on every call.
#pragma once

#include <string>

#include "common/core/result.h"

namespace service {

struct ZOLDeploymentInfo {
  bool Exists = false;        // "exists": every inspected directory was found
  std::string InstallUser;    // "installUser": login name of the deployment directory's owner
  std::string RootDir;        // "rootDir": the root, lexically cleaned
  std::string DeployID;       // "deployId"
  std::string DeploymentDir;  // "deploymentDir": root/id
  std::string HomeDir;        // "homeDir"
  std::string BinDir;         // "binDir": home/bin
  std::string LibDir;         // "libDir": home/lib
  std::string ConfigDir;      // "configDir"
  std::string LogDir;         // "logDir": config/var/log
  std::string QornDir;        // "qornDir": root/qorn when that directory exists, else ""

  // A copy in which every path field has its symbolic links resolved (and
  // is cleaned) where that succeeds; other paths and fields are unchanged.
  ZOLDeploymentInfo ResolvePaths() const;

  // The JSON form, members in the order above with the names quoted above.
  std::string JSON() const;

  bool operator==(const ZOLDeploymentInfo&) const = default;
};

// The layout of the deployment named by the environment. On error the record
// is the empty one (Exists false) and the error is one of:
//   "invalid ZOLDEPLOYID: <id>", the file system's error for the first
//   directory whose status cannot be read ("stat <path>: no such file or
//   directory"), "<path> is not a directory", or the user lookup's error.
// Never stops the program; keeps no state.
core::Result<ZOLDeploymentInfo> DeploymentInfo();

}  // namespace service
