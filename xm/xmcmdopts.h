// The options the task-list sub-commands, the run loop and the task-list
// stores read from the option record.
#pragma once

#include <string>

#include "xm/xmoptions.h"

namespace xm::cmdopts {

inline std::string tasks() { return u.tasks; }
inline std::string otasks() { return u.Xotasks; }
inline std::string base() { return u.base; }
inline bool force() { return u.force; }
inline bool list() { return u.list; }
inline bool ui() { return u.ui; }
inline bool xclean() { return u.Xclean; }

}  // namespace xm::cmdopts
