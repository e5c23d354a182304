/*
 * Loads a whole task list from a file or Consul into a Txmanager and saves it back, keeping the
 * state records in step. A load parses the source, maps the task names for JSON and XML, fills in
 * defaults, restores saved state and resets the statuses, in that order, as each step works on the
 * result of the one before. A save serialises under xmTiMutex but writes the file and the state
 * after releasing it, because saveState takes that mutex itself. The manager functions at the end
 * only choose the source.
 */
#include "xm/store/xmtasklist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "common/core/env.h"
#include "common/core/file.h"
#include "xm/store/xmfile.h"
#include "common/core/path.h"
#include "xm/store/xmconflist.h"
#include "xm/store/xmconsul.h"
#include "xm/store/xmjson.h"
#include "xm/log/xmlogr.h"
#include "xm/options/xmoptions.h"
#include "xm/store/xmstate.h"
#include "xm/model/xmstatus.h"
#include "xm/store/xmxml.h"

namespace xm {

std::string taskListExt(std::string_view name) {
  std::string base = core::Base(name);
  // Base gives "." for an empty name and the name itself for "/".
  if (name.empty()) return "";
  // Looks in the last path element only, so "a.b/tasks" has no extension. The case is kept, which
  // makes ".JSON" a different extension from ".json".
  std::size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

std::string taskListFileName(std::string_view fileName) {
  std::string name(fileName);
  if (taskListExt(name) == ".json2xml") {
    // Replaces each occurrence in the path; the search goes on 4 characters later, just past the
    // ".xml" put in.
    for (std::size_t p = name.find(".json2xml"); p != std::string::npos; p = name.find(".json2xml", p + 4))
      name.replace(p, 9, ".xml");
  }
  // Taken again because the name may have changed above. "tasks.txt" becomes "tasks.txt.json",
  // while "tasks.xml" stays.
  std::string ext = taskListExt(name);
  if (ext != ".xml" && ext != ".json" && ext != ".conf") name += ".json";
  return name;
}

// A file that cannot be read returns before the manager is touched. After a parsing error
// xmFileName and definitionLocation already name the new source, but defaults, state and statuses
// are left alone.
CountResult loadTaskList(Txmanager& m, const TaskListSource& source) {
  const std::string name = source.file;
  CountResult res;
  bool mapNames = false;
  if (source.consul) {
    res = UnmarshalConsul(m, source.base, source.name);
    lgd("taskListLoadedFromConsul", "bytes", res.count, "error",
        res.error ? std::string(res.error.text()) : std::string("<nil>"));
    m.definitionLocation = "Consul:" + source.base + "/" + source.name + "/zol.ops.task";
  } else {
    std::string ext = taskListExt(name);
    lgi(8, "taskListExtensionNotJson", "file", name, "ext", ext);
    // Stays empty for an unknown extension: that file is not read, and the JSON parser below
    // reports an unexpected end of input.
    std::string text;
    if (ext == ".json" || ext == ".xml") {
      auto r = core::ReadRegularFile(name, kMaxTaskListFileBytes);
      if (!r) {
        lgd("taskListLoadFailure", "file", name);
        return {0, r.error()};
      }
      text = std::move(*r);
      res.count = static_cast<std::int64_t>(text.size());
    }
    m.xmFileName = name;
    if (ext == ".xml") {
      if (auto r = unmarshalManagerXML(m, text); !r) res.error = r.error();
      mapNames = true;
    } else if (ext == ".conf") {
      res = UnmarshalConf(m, name);
    } else {
      if (auto r = unmarshalManagerJSON(m, text); !r) res.error = r.error();
      mapNames = true;
    }
    m.definitionLocation = "File:" + name;
    lgd("taskListLoaded", "file", name, "bytes", res.count);
  }
  if (res.error) return res;
  if (mapNames) {
    if (auto r = m.mapTaskNames(); !r) return {res.count, r.error()};
  }
  m.setAllMissingDefaults();
  if (!u.spoolpath.empty()) {
    // Only a path that does not exist is created here. A new directory holds no state, so the
    // reload is skipped, and any other stat result goes on to reloadState.
    struct stat st {};
    if (::stat(u.spoolpath.c_str(), &st) != 0 && errno == ENOENT) {
      std::error_code ec;
      // The umask can narrow the mode of the new directories, so the last one is then set to 0755
      // explicitly.
      std::filesystem::create_directories(u.spoolpath, ec);
      if (ec) {
        lgd("spoolPathCreationFailed", "file", u.spoolpath, "error", "mkdir " + u.spoolpath + ": " + ec.message());
      } else {
        ::chmod(u.spoolpath.c_str(), 0755);
        lgd("spoolPathCreated", "file", u.spoolpath);
      }
    } else {
      reloadState(m);
    }
  }
  // Has to follow reloadState, which may bring back a status such as active from the previous
  // process. It runs without a spool path too.
  resetTaskStatus(m);
  return res;
}

// Without `write` only the state is saved. A failed Consul or file write still goes on to the
// state; a serialising error returns before it.
CountResult saveTaskList(Txmanager& m, const TaskListSource& source, bool write) {
  const std::string name = source.file;
  const std::string ext = taskListExt(name);
  CountResult res;
  if (write && source.consul) {
    res = MarshalConsul(m, source.base, source.name);
    if (res.ok()) lgi(6, "taskListSavedBytesToConsul", "bytes", res.count);
  } else if (write) {
    core::Result<std::string> text = std::string();
    {
      // Held over the count, the user name and the serialising, so the text is one consistent
      // snapshot; it is released before the slow file write.
      std::unique_lock<TaskLock> lk(xmTiMutex);
      // A count read from a file may already be at the largest value.
      if (m.InitImportCount == INT64_MAX) lge("importCountAtMaximum", "count", m.InitImportCount);
      else m.InitImportCount += 1;
      m.UserName = core::UserName(::geteuid());
      if (ext == ".xml" || ext == ".json2xml") text = marshalManagerXML(m);
      else if (ext == ".conf") text = MarshalConf(m, name);
      else text = marshalManagerJSON(m);
      unlockAndYield(lk);
    }
    if (!text) return {0, text.error()};
    std::string target = taskListFileName(name);
    // Set before the write, so a failed write returns its error together with the size of the
    // text.
    res.count = static_cast<std::int64_t>(text->size());
    lgd("taskListSaved", "fileName", target, "bytes", res.count);
    if (auto r = WriteFileReplacing(target, *text); !r) res.error = r.error();
    else lgi(6, "taskListSavedBytesToFile", "bytes", res.count, "file", target);
  }
  if (!u.spoolpath.empty()) saveState(m);
  return res;
}

std::string TaskListSource::describe() const {
  return consul ? "Consul folder " + base + "/" + name + "/zol.ops.task/" : file;
}

TaskListSource managerSource(const Txmanager& m, std::string_view fileName) {
  // A file name given by the caller wins over Consul access when loading.
  if (m.consulAccess && fileName.empty()) return TaskListSource::Consul(m.consulBase, u.name);
  return TaskListSource::File(fileName);
}

CountResult loadManager(Txmanager& m, std::string_view fileName) { return loadTaskList(m, managerSource(m, fileName)); }

CountResult saveManager(Txmanager& m, std::string_view fileName, bool write) {
  // Unlike managerSource, this ignores fileName whenever the manager has Consul access.
  if (m.consulAccess) return saveTaskList(m, TaskListSource::Consul(m.consulBase, u.name), write);
  return saveTaskList(m, TaskListSource::File(fileName), write);
}

}  // namespace xm
