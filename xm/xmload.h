// Loading and saving whole task lists: from and to a task-list file (JSON,
// XML or CONF form, chosen by the file's extension) or the Consul store, and
// the state flush of the internal task "flushTasks".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/error.h"
#include "xm/xmmanager.h"

namespace xm {

// A byte count together with the operation's error; the count is meaningful
// also when there is an error (it then says how far the operation got).
struct CountResult {
  std::int64_t count = 0;
  core::Error error;  // no error: success
  bool ok() const { return !error; }
};

// The extension of the last path element, from its last dot ("" without one).
std::string taskListExt(std::string_view name);

// Loads the list from the file, or from Consul when the manager has Consul
// access and the name is empty. Every form starts from an empty list; after a
// successful load the tasks are completed with defaults, the saved state is
// restored (with -spoolpath) and the statuses are reset for a start.
CountResult loadManager(Txmanager& m, std::string_view fileName);

// With `write`, stores the list in Consul (with Consul access) or in the
// file, in the form its extension selects (".xml"/".json2xml" XML, ".conf"
// CONF, else JSON; a name with none of the known extensions gets ".json").
// Files are written to a temporary name beside the target and renamed.
// Saves the state files with -spoolpath unless serialising failed.
CountResult saveManager(Txmanager& m, std::string_view fileName, bool write);

// The final name saveManager writes for `fileName` (".json2xml" -> ".xml",
// unknown extensions get ".json"); callers check it before refusing to
// overwrite an existing file.
std::string taskListFileName(std::string_view fileName);

// The internal task "flushTasks": saves the state files only. Logs
// flushTaskList on failure and flushedTaskList always; returns the error.
core::Result<void> flushTasks(Txmanager& m, TaskInfo* task, std::string* payload);

}  // namespace xm
