// Lookups over the files a program carries compressed inside itself (the
// catalog-embedding build step's core::EmbeddedFile lists).
//
// A program's resources package is one CMake call,
//   zol_embed_resources(xm_resources DIR ${CMAKE_CURRENT_SOURCE_DIR}
//                       PREFIX resources NAMESPACE xm::resources)
// and its catalogs are registered with one line in main (see
// service::StartOptions): {xm::resources::EmbeddedFiles, "resources"}.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/embedded.h"
#include "common/core/result.h"

namespace translate {

// The decompressed bytes of one gzip stream; the error is
// "Read \"<name>\": <decompressor's error>".
core::Result<std::string> GunzipAsset(std::string_view name, const unsigned char* gz, std::size_t size);

class AssetPackage {
 public:
  // The files must outlive the package (they are the program's constants).
  explicit AssetPackage(std::span<const core::EmbeddedFile> files);

  // The decompressed file, a fresh copy on every call. "\" reads as "/".
  // Errors: "Asset <path> not found" (directories are not found either) and
  // "Asset <path> can't read by error: <error>", the path as written.
  core::Result<std::string> Asset(std::string_view path) const;

  // Asset(), or the program stops with "asset: Asset(<path>): <error>" on
  // standard error and exit status 2.
  std::string MustAsset(std::string_view path) const;

  // The names of a directory's direct children ("" is the root), in no
  // particular order. "Asset <path> not found" for a missing path, a file,
  // or a path with an empty part (leading, doubled or trailing "/").
  core::Result<std::vector<std::string>> AssetDir(std::string_view path) const;

 private:
  struct Node {
    const core::EmbeddedFile* file = nullptr;  // set for a file, none for a directory
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  };
  std::map<std::string, const core::EmbeddedFile*, std::less<>> table_;
  Node root_;
};

}  // namespace translate
