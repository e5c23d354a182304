// Whole-file reads and full writes over plain descriptors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/core/result.h"

namespace core {

// The whole content of the file, or its first `maxBytes` bytes. `openFlags`
// are added to O_RDONLY | O_CLOEXEC (O_NOFOLLOW, O_NONBLOCK). Errors:
// "open <path>: ..." or "read <path>: ...".
Result<std::string> ReadWholeFile(const std::string& path, int openFlags = 0,
                                  std::size_t maxBytes = std::string::npos);

// The whole content of a regular file of at most `maxBytes` bytes; links
// are followed. A FIFO or device ("read <path>: not a regular file"), a
// directory ("read <path>: is a directory") or a larger file ("read <path>: larger than N bytes") is refused
// without reading it, so /dev/zero or a pipe can neither hang nor exhaust
// memory. `openFlags` are added to O_RDONLY | O_CLOEXEC | O_NONBLOCK
// (O_NOFOLLOW refuses a link at the last element). Open errors are
// "open <path>: ...".
Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes, int openFlags = 0);

// Writes all of `data` to `fd`, going on after interrupted and short writes.
// Returns 0, or the errno value of the failure (EIO for a write that wrote
// nothing).
int WriteFull(int fd, std::string_view data);

}  // namespace core
