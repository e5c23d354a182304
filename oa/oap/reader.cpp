/*
 * Opens a file read-only and passes on whatever byte count each read yields, turning a failed call
 * into an error that names the path.
 */
#include "oa/oap/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace oa::oap {

core::Result<FileReader> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::OSError("open", path, errno);
  return FileReader(fd, path);
}

core::Result<std::size_t> FileReader::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_.get(), buf, n);
    if (k >= 0) return static_cast<std::size_t>(k);
    // A read that a signal interrupted before any data arrived is tried again.
    if (errno != EINTR) return core::OSError("read", path_, errno);
  }
}

}  // namespace oa::oap
