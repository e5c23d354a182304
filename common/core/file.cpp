#include "common/core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/core/error.h"
#include "common/core/uniquefd.h"

namespace core {

namespace {

// Reads fd to its end or to maxBytes.
Result<std::string> readAll(const UniqueFd& fd, const std::string& path, std::size_t maxBytes) {
  std::string text;
  char buf[65536];
  while (text.size() < maxBytes) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, maxBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OSError("read", path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, int openFlags, std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | openFlags));
  if (!fd) return OSError("open", path, errno);
  return readAll(fd, path, maxBytes);
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes, int openFlags) {
  // Non-blocking, so that opening a FIFO without a writer returns at once;
  // the checks below are on the descriptor that is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | openFlags));
  if (!fd) return OSError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return OSError("stat", path, errno);
  auto tooLarge = [&] { return Error::New("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"); };
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    if (S_ISDIR(st.st_mode)) return OSError("read", path, EISDIR);
    if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": not a regular file");
    return tooLarge();
  }
  // One byte beyond the cap tells a file that grew since from one that fits.
  auto text = readAll(fd, path, maxBytes == std::string::npos ? maxBytes : maxBytes + 1);
  if (text && text->size() > maxBytes) return tooLarge();
  return text;
}

int WriteFull(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace core
