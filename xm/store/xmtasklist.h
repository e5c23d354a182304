// Loading and saving whole task lists: from and to a task-list file (JSON,
// XML or CONF form, chosen by the file's extension) or the Consul store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/result.h"
#include "xm/model/xmmanager.h"
#include "xm/store/xmcount.h"

namespace xm {

// The largest task-list file read, in any form: room for the longest list
// (100,000 tasks), while a file beyond it is refused before it is read.
inline constexpr std::size_t kMaxTaskListFileBytes = std::size_t{128} << 20;

// The extension of the last path element, from its last dot ("" without one).
std::string taskListExt(std::string_view name);

// Where a whole task list is read from or written to: a task-list file, or
// the Consul store of the list `name` under the base key. The caller chooses
// it once; nothing on the manager record is switched for it.
struct TaskListSource {
  bool consul = false;
  std::string file;  // the task-list file (not for Consul)
  std::string base;  // Consul base key
  std::string name;  // the list's name in Consul (-name)

  static TaskListSource File(std::string_view file) { return {false, std::string(file), {}, {}}; }
  static TaskListSource Consul(std::string_view base, std::string_view name) {
    return {true, {}, std::string(base), std::string(name)};
  }
  // The name messages give the source: the file, or
  // "Consul folder <base>/<name>/zol.ops.task/".
  std::string describe() const;
};

// Loads the list. Every form starts from an empty list; after a successful
// load the tasks are completed with defaults, the saved state is restored
// (with -spoolpath) and the statuses are reset for a start.
CountResult loadTaskList(Txmanager& m, const TaskListSource& source);

// With `write`, stores the list in Consul or in the file, in the form its
// extension selects (".xml"/".json2xml" XML, ".conf" CONF, else JSON; a name
// with none of the known extensions gets ".json"). Files are written to a
// temporary name beside the target and renamed. Saves the state files with
// -spoolpath unless serialising failed.
CountResult saveTaskList(Txmanager& m, const TaskListSource& source, bool write);

// The manager's own list: from Consul (its consulBase and -name) when it has
// Consul access and the name is empty, else from the file.
CountResult loadManager(Txmanager& m, std::string_view fileName);
// The source loadManager reads for the file name.
TaskListSource managerSource(const Txmanager& m, std::string_view fileName);
// Into Consul when the manager has Consul access, else into the file.
CountResult saveManager(Txmanager& m, std::string_view fileName, bool write);

// The final name saveManager writes for `fileName` (".json2xml" -> ".xml",
// unknown extensions get ".json"); callers check it before refusing to
// overwrite an existing file.
std::string taskListFileName(std::string_view fileName);

}  // namespace xm
