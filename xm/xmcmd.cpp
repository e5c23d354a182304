/*
 * Carries out the sub-commands that list, verify, describe, copy, export and import a task list.
 * Each one sets the manager's Consul access and base key, calls loadManager or saveManager, which
 * choose the store from that access flag, and turns the outcome into an exit code. The code is 0
 * for success, 3 for a failed step and 2 for a missing file name. Because the flag lives in the
 * manager and outlasts a call, it has to be set again before each change of store.
 */
#include "xm/xmcmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>

#include "common/core/text.h"
#include "xm/xmcmdopts.h"
#include "xm/xmload.h"
#include "xm/xmlogr.h"

namespace xm {

namespace {

constexpr std::string_view kPgmVersion = "1.3.104";

// Changes only the manager; nothing is contacted until a load or save follows.
void setConsul(Txmanager& m, std::string_view base, bool access) {
  m.consulAccess = access;
  m.consulBase = std::string(base);
}

// Loads the tasks file (or Consul, with access and no file name): the bytes
// read, or none after tasksFileLoadFailed.
std::optional<std::int64_t> loadTasksFile(Txmanager& m, std::string_view file) {
  CountResult r = loadManager(m, file);
  if (!r.ok()) {
    lge("tasksFileLoadFailed", "file", std::string(file), "error", r.error.text());
    return std::nullopt;
  }
  return r.count;
}

// loadTasksFile, then loadedFromTasksFile: with -verbose, or `always`.
bool loadTasks(Txmanager& m, std::string_view file, bool always = false) {
  std::optional<std::int64_t> bytes = loadTasksFile(m, file);
  if (!bytes) return false;
  if (always || u.verbose) lgi(6, "loadedFromTasksFile", "bytes", *bytes, "file", std::string(file));
  return true;
}

bool loadFromConsul(Txmanager& m, std::string_view base) {
  // Access on together with the empty file name below is what makes loadManager read Consul.
  // Access stays on afterwards, so a later save to a file has to switch it off.
  setConsul(m, base, true);
  CountResult r = loadManager(m, "");
  if (!r.ok()) {
    lge("tasksLoadFromConsulFailed", "error", r.error.text());
    return false;
  }
  if (u.verbose) lgi(6, "loadedBytesOfTasksFromConsul", "bytes", r.count);
  return true;
}

// Saves into the file with Consul access off; false after
// taskListSaveFailure.
bool saveToFile(Txmanager& m, std::string_view file) {
  // Needed after loadFromConsul, which leaves access on: saveManager would then write back to
  // Consul instead of to the file.
  m.consulAccess = false;
  CountResult r = saveManager(m, file, true);
  if (!r.ok()) {
    lge("taskListSaveFailure", "fileName", std::string(file), "error", r.error.text());
    return false;
  }
  if (u.verbose) lgi(6, "taskListSaved", "fileName", std::string(file), "bytes", r.count);
  return true;
}

bool saveToConsul(Txmanager& m, std::string_view base) {
  setConsul(m, base, true);
  CountResult r = saveManager(m, "", true);
  if (!r.ok()) {
    lge("taskListSaveToConsulFailure", "error", r.error.text());
    return false;
  }
  if (u.verbose) lgi(6, "taskListSavedToConsul", "bytes", r.count);
  return true;
}

}  // namespace

// Returns true when the command must stop, after logging why. With -force it does not look at the
// file at all.
bool refuseExistingTarget(std::string_view fileName) {
  if (cmdopts::force()) return false;
  // Checks the name that saveManager will really write, not the one typed: "jobs" is checked as
  // "jobs.json", and "jobs.json2xml" as "jobs.xml".
  std::string target = taskListFileName(fileName);
  struct stat st;
  // Only ENOENT proves that the name is free. Any other stat failure, such as a directory that may
  // not be searched, counts as an existing file and is refused.
  if (::stat(target.c_str(), &st) != 0 && errno == ENOENT) return false;
  lge("taskListFileAlreadyExistsUseForce", "file", target);
  return true;
}

// An empty list is an error here and gives 3, but findings of the verification are only logged and
// do not change the exit code. verifyTaskList is the command that reports them through its code.
int listTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess) {
  setConsul(m, base, cslAccess);
  if (!loadTasks(m, tasksFile)) return 3;
  lgi(6, "formattedTaskList");
  if (m.Tasks.empty()) {
    lge("noTaskListEntries");
    return 3;
  }
  if (u.verbose) lgi(6, "numberOfTasksIs", "tsks", m.NumTasks());
  m.printTasks(std::cerr);
  std::cerr.flush();
  int rc = m.verifyTasks();
  lgi(6, "taskListVerification", "rc", rc);
  return 0;
}

int verifyTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess) {
  setConsul(m, base, cslAccess);
  if (!loadTasks(m, tasksFile, /*always=*/true)) return 3;
  int rc = m.verifyTasks();
  lgi(6, "taskListVerification", "rc", rc);
  // Errors in the list fail the command as they would fail a run of it.
  return rc > 1 ? 3 : 0;
}

int queryServerAttr(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess,
                    std::string_view cfgFile) {
  setConsul(m, base, cslAccess);
  // The list is loaded before anything is printed, since most lines below show manager fields that
  // the load may fill.
  std::optional<std::int64_t> loaded = loadTasksFile(m, tasksFile);
  if (!loaded) return 3;
  const std::int64_t bytes = *loaded;
  const bool v = u.verbose;
  std::string out;
  // Each label is also the format string and must hold exactly one conversion: %s for text(), %d
  // for num(). The lines are collected in `out` and written to standard error together.
  auto text = [&out](const char* label, std::string_view value) { out += core::Sprintf(label, value); };
  auto num = [&out](const char* label, std::int64_t value) { out += core::Sprintf(label, value); };
  text("Service name............: %s \n", m.ManagerName);
  text("Server kind.............: %s \n", m.ResourceType);
  text("Service version.........: %s \n", kPgmVersion);
  text("Config file.............: %s \n", cfgFile);
  text("Task list location......: %s \n", m.definitionLocation);
  if (v) text("Command search path.....: %s \n", m.exePath);
  if (v) text("Spool path..............: %s \n", u.spoolpath);
  text("Service host............: %s \n", m.CommonHostName);
  text("Service type............: %s \n", m.ServType);
  if (v) text("Initial service role....: %s \n", m.InitRole);
  if (v) text("Task list update user...: %s \n", m.UserName);
  if (v) text("Task list format version: %s \n", m.Ver);
  if (v) num("Port....................: %d \n", m.Port);
  if (v) num("Task data size..........: %d \n", bytes);
  num("Import update count.....: %d \n", m.InitImportCount);
  std::cerr << out;
  std::cerr.flush();
  return 0;
}

// Without Consul access this copies file to file, or only loads the source when no target is
// named. With access, the one name given decides the direction: a source file goes into Consul, a
// target file receives the list from Consul. With both names or neither, nothing is copied and the
// result is 0.
int copyTaskList(Txmanager& m, std::string_view tasksFile, std::string_view otherFile, std::string_view base,
                 bool cslAccess) {
  m.consulAccess = false;
  if (!cslAccess) {
    if (!loadTasks(m, tasksFile)) return 3;
    if (!otherFile.empty()) {
      // Asked after the load but before the save, so a source that cannot be read is reported
      // first and an existing target stays as it was.
      if (refuseExistingTarget(otherFile)) return 3;
      if (!saveToFile(m, otherFile)) return 3;
    }
    return 0;
  }
  if (!tasksFile.empty() && otherFile.empty()) {
    if (!loadTasks(m, tasksFile)) return 3;
    if (!saveToConsul(m, base)) return 3;
  } else if (tasksFile.empty() && !otherFile.empty()) {
    if (!loadFromConsul(m, base)) return 3;
    if (refuseExistingTarget(otherFile)) return 3;
    if (!saveToFile(m, otherFile)) return 3;
  }
  return 0;
}

// Consul to file. Without Consul access there is nothing to export, and the command ends with 0
// before it looks at the file name.
int exportTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess) {
  m.consulAccess = false;
  if (!cslAccess) return 0;
  if (tasksFile.empty()) {
    lge("outputTasksFileNotSpecifiedForExport");
    return 2;
  }
  if (!loadFromConsul(m, base)) return 3;
  if (refuseExistingTarget(tasksFile)) return 3;
  if (!saveToFile(m, tasksFile)) return 3;
  return 0;
}

// File to Consul, the reverse of exportTaskList. Access is off during the load and is turned on by
// saveToConsul, which runs only after the file has loaded, so a bad file leaves the stored list
// alone.
int importTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess) {
  m.consulAccess = false;
  if (!cslAccess) return 0;
  if (tasksFile.empty()) {
    lge("inputTasksFileNotSpecifiedForImport");
    return 2;
  }
  if (!loadTasks(m, tasksFile)) return 3;
  if (!saveToConsul(m, base)) return 3;
  return 0;
}

}  // namespace xm
