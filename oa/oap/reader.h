// Byte sources for the scanner: the source interface and buffered reader of
// the runtime layer (common/core/bufreader.h), and a source over a file.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "common/core/bufreader.h"
#include "common/core/error.h"
#include "common/core/result.h"
#include "common/core/uniquefd.h"

namespace oa::oap {

// What the parser reads from: Read(buf, n) gives up to n bytes, 0 only at
// the end of input, or the read failure.
using Reader = core::ByteSource;

// Reads a file through its own descriptor, closed with the reader.
class FileReader final : public Reader {
 public:
  // The opened file, or the "open <path>: <reason>" failure.
  static core::Result<FileReader> Open(const std::string& path);
  FileReader(FileReader&& other) noexcept = default;
  FileReader& operator=(FileReader&& other) noexcept = default;
  ~FileReader() override = default;
  // A read failure is "read <path>: <reason>".
  core::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  core::UniqueFd fd_;
  std::string path_;
};

}  // namespace oa::oap
