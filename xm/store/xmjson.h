// The JSON form of a task list and of a single task.
//
// Written with three blanks of indentation per level, one member per line, a
// blank after each colon, no line end after the closing brace; "<", ">" and
// "&" inside texts as \u003c, \u003e and \u0026. Read with member names
// matched without regard to case and unknown members passed over; a member
// of the wrong JSON type is an error.
#pragma once

#include <string>
#include <string_view>

#include "common/core/result.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"

namespace xm {

// The whole task-list file.
core::Result<std::string> marshalManagerJSON(const Txmanager& m);
// Replaces the header members the text holds and the task list (which starts
// empty) with the text's tasks, in their order. Does not map task names.
core::Result<void> unmarshalManagerJSON(Txmanager& m, std::string_view text);

// One task: its 17 attributes, empty texts left out (taskName, version,
// frequency, maxRunTime and command always written).
std::string marshalTaskJSON(const TaskInfoEx& t);
// One task from the text into a new, empty record: an error for malformed
// JSON, empty text, a non-object, a member of the wrong type or a frequency
// or maxRunTime that does not read.
core::Result<TaskInfo> unmarshalTaskJSON(std::string_view text);

}  // namespace xm
