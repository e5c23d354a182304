// Reading and replacing the agent's files from outside (task lists,
// configuration, state records) safely: bounded, never blocking on a FIFO,
// replaced atomically.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/core/result.h"

namespace xm {

// How WriteFileReplacing treats what is already at the path.
struct ReplaceOptions {
  unsigned mode = 0644;        // of a new file, before the process's umask
  bool followLinks = true;     // a symbolic link at the path: its target is the file replaced
  bool keepAttributes = true;  // the new file gets the old one's mode and owner
};

// Writes `data` as the whole new content of the file atomically: into a
// temporary file in the target's directory, synced, then renamed over the
// target, so a reader (or a crash) sees the old content or the new, never a
// mix, and a failed write leaves the old file as it was. A target that
// exists and is not a regular file is refused. Errors name the operation and
// the file it failed on ("open <dir>/.<name>.tmp...: permission denied",
// "rename <tmp> <target>: ...").
core::Result<void> WriteFileReplacing(const std::string& path, std::string_view data, const ReplaceOptions& opts = {});

}  // namespace xm
