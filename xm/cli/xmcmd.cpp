/*
 * Carries out the sub-commands that list, verify, query, copy, export, import and create a task
 * list. They load the list from Consul or a file into the caller's Txmanager, or fill it with the
 * default tasks, then print, verify or save it. The options in the global u steer them: name
 * selects the Consul list, force permits overwriting and verbose adds output. The commands return
 * 0 for success, 2 for a missing file name and 3 for other failures, after logging a message.
 */
#include "xm/cli/xmcmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>

#include "common/core/text.h"
#include "xm/model/xmdefault.h"
#include "xm/model/xmverify.h"
#include "xm/options/xmversion.h"
#include "xm/store/xmconsul.h"
#include "xm/store/xmtasklist.h"
#include "xm/log/xmlogr.h"

namespace xm {

namespace {

// The list a sub-command reads: Consul (with access and no file name) or the
// file.
TaskListSource sourceOf(std::string_view file, std::string_view base, bool cslAccess) {
  // A given file name wins even with Consul access; without access an empty name is still passed
  // on as a file source.
  if (cslAccess && file.empty()) return TaskListSource::Consul(base, u.name);
  return TaskListSource::File(file);
}

// Loads the list: the bytes read, or none after tasksFileLoadFailed.
std::optional<std::int64_t> loadTasksFile(Txmanager& m, const TaskListSource& source) {
  CountResult r = loadTaskList(m, source);
  if (!r.ok()) {
    lge("tasksFileLoadFailed", "file", source.describe(), "error", r.error.text());
    return std::nullopt;
  }
  return r.count;
}

// loadTasksFile, then loadedFromTasksFile: with -verbose, or `always`.
bool loadTasks(Txmanager& m, const TaskListSource& source, bool always = false) {
  std::optional<std::int64_t> bytes = loadTasksFile(m, source);
  if (!bytes) return false;
  if (always || u.verbose) lgi(6, "loadedFromTasksFile", "bytes", *bytes, "file", source.describe());
  return true;
}

bool loadFromConsul(Txmanager& m, std::string_view base) {
  CountResult r = loadTaskList(m, TaskListSource::Consul(base, u.name));
  if (!r.ok()) {
    lge("tasksLoadFromConsulFailed", "error", r.error.text());
    return false;
  }
  if (u.verbose) lgi(6, "loadedBytesOfTasksFromConsul", "bytes", r.count);
  return true;
}

// Saves into the file; false after taskListSaveFailure.
bool saveToFile(Txmanager& m, std::string_view file) {
  CountResult r = saveTaskList(m, TaskListSource::File(file), true);
  if (!r.ok()) {
    lge("taskListSaveFailure", "fileName", std::string(file), "error", r.error.text());
    return false;
  }
  if (u.verbose) lgi(6, "taskListSaved", "fileName", std::string(file), "bytes", r.count);
  return true;
}

bool saveToConsul(Txmanager& m, std::string_view base) {
  CountResult r = saveTaskList(m, TaskListSource::Consul(base, u.name), true);
  if (!r.ok()) {
    lge("taskListSaveToConsulFailure", "error", r.error.text());
    return false;
  }
  if (u.verbose) lgi(6, "taskListSavedToConsul", "bytes", r.count);
  return true;
}

}  // namespace

// Returns true when the caller must stop. The name goes through taskListFileName first, so the
// check and the message concern the resulting path. Only ENOENT counts as absent: any other stat
// failure, such as a directory that may not be searched, refuses as well. With force nothing is
// checked.
bool refuseExistingTarget(std::string_view fileName) {
  if (u.force) return false;
  std::string target = taskListFileName(fileName);
  struct stat st;
  if (::stat(target.c_str(), &st) != 0 && errno == ENOENT) return false;
  lge("taskListFileAlreadyExistsUseForce", "file", target);
  return true;
}

// The list goes to standard error. The verification code is only logged: a list that loads and has
// entries gives 0 whatever verifyTasks returns, unlike in verifyTaskList.
int listTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess) {
  if (!loadTasks(m, sourceOf(tasksFile, base, cslAccess))) return 3;
  lgi(6, "formattedTaskList");
  if (m.Tasks.empty()) {
    lge("noTaskListEntries");
    return 3;
  }
  if (u.verbose) lgi(6, "numberOfTasksIs", "tsks", m.NumTasks());
  m.printTasks(std::cerr);
  std::cerr.flush();
  int rc = verifyTasks(m);
  lgi(6, "taskListVerification", "rc", rc);
  return 0;
}

int verifyTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess) {
  if (!loadTasks(m, sourceOf(tasksFile, base, cslAccess), /*always=*/true)) return 3;
  // A code of 0 or 1 still gives 0; from 2 upwards the command returns 3.
  int rc = verifyTasks(m);
  lgi(6, "taskListVerification", "rc", rc);
  // Errors in the list fail the command as they would fail a run of it.
  return rc > 1 ? 3 : 0;
}

int queryServerAttr(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess,
                    std::string_view cfgFile) {
  std::optional<std::int64_t> loaded = loadTasksFile(m, sourceOf(tasksFile, base, cslAccess));
  if (!loaded) return 3;
  const std::int64_t bytes = *loaded;
  const bool v = u.verbose;
  std::string out;
  // Each label is itself the format string, so it must hold exactly one conversion: %s for text,
  // %d for num.
  auto text = [&out](const char* label, std::string_view value) { out += core::Sprintf(label, value); };
  auto num = [&out](const char* label, std::int64_t value) { out += core::Sprintf(label, value); };
  text("Service name............: %s \n", m.ManagerName);
  text("Server kind.............: %s \n", m.ResourceType);
  text("Service version.........: %s \n", kProgramVersion);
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

// Without Consul access this copies file to file, or merely loads the list when otherFile is
// empty. With access, exactly one name selects the direction: tasksFile alone copies the file into
// Consul, otherFile alone copies Consul into the file. With both or neither, nothing is loaded or
// saved and the result is 0.
int copyTaskList(Txmanager& m, std::string_view tasksFile, std::string_view otherFile, std::string_view base,
                 bool cslAccess) {
  if (!cslAccess) {
    if (!loadTasks(m, TaskListSource::File(tasksFile))) return 3;
    if (!otherFile.empty()) {
      if (refuseExistingTarget(otherFile)) return 3;
      if (!saveToFile(m, otherFile)) return 3;
    }
    return 0;
  }
  if (!tasksFile.empty() && otherFile.empty()) {
    if (!loadTasks(m, TaskListSource::File(tasksFile))) return 3;
    if (!saveToConsul(m, base)) return 3;
  } else if (tasksFile.empty() && !otherFile.empty()) {
    if (!loadFromConsul(m, base)) return 3;
    if (refuseExistingTarget(otherFile)) return 3;
    if (!saveToFile(m, otherFile)) return 3;
  }
  return 0;
}

// Without Consul access nothing is exported and the result is 0. A failed load returns before the
// target file is looked at.
int exportTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess) {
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

int importTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess) {
  if (!cslAccess) return 0;
  if (tasksFile.empty()) {
    lge("inputTasksFileNotSpecifiedForImport");
    return 2;
  }
  // Loading comes first, so a file that cannot be read never replaces the list in Consul.
  if (!loadTasks(m, TaskListSource::File(tasksFile))) return 3;
  if (!saveToConsul(m, base)) return 3;
  return 0;
}

// Shared by both forms of initTaskList. A file target is checked for an existing file here, a
// Consul target by the caller beforehand. The list is verified after it has been saved and the
// code is only logged, so problems found then neither undo the save nor change the result.
int generate(Txmanager& m, const TaskListSource& target) {
  if (!target.consul && refuseExistingTarget(target.file)) return 3;
  for (const DefaultTask& d : defaultTasks()) m.addTask(d.task, d.roles);

  CountResult saved = saveTaskList(m, target, true);
  if (!saved.ok()) {
    lge("taskListSaveError", "file", target.consul ? std::string("Consul") : target.file, "error",
        saved.error.text());
    return 3;
  }
  if (u.verbose) {
    lgi(6, "formattedTaskList");
    if (m.Tasks.empty()) {
      lge("noTaskListEntriesFoundIn", "file", target.file);
      return 3;
    }
    m.printTasks(std::cout);
    std::cout.flush();
  }
  int rc = verifyTasks(m);
  lgi(6, "taskListVerificationCode", "rc", rc);
  return 0;
}

// For Consul, existing keys play the part that an existing file plays in generate: without force
// they stop the command before anything is written.
int initTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool consulAccess) {
  if (consulAccess) {
    if (existConsulTaskKeys(base, u.name) && !u.force) {
      lge("consulTaskListAlreadyExistsUseForce", "name", u.name);
      return 3;
    }
    return generate(m, TaskListSource::Consul(base, u.name));
  }
  std::string file(tasksFile);
  if (file.empty()) {
    file = "zol-ops-agent-tasks.json";
    lgi(6, "usingDefaultTasksFile", "file", file);
  }
  lgi(6, "creatingTasksFile", "file", file);
  return generate(m, TaskListSource::File(file));
}

}  // namespace xm
