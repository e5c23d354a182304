// A file compiled into the program by the catalog-embedding build step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core {

struct EmbeddedFile {
  const char* path;          // asset path, "/" between parts
  const unsigned char* gz;   // the file as one gzip stream
  std::size_t gz_size;       // length of the gzip stream
  std::uint32_t mode;        // permission bits of the source file
  std::int64_t mtime;        // modification time of the source, Unix seconds
};

}  // namespace core
