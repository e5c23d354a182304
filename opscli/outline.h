// The indented outline of a subtree of the Consul key/value store that
// info (host properties) and datamarts (data-mart status) print: each
// folder's name, its values three blanks further in, then its sub-folders.
#pragma once

#include <string>
#include <string_view>

#include "common/consul/client.h"
#include "common/core/result.h"

namespace opscli {

// Where the two outlines differ.
struct OutlineStyle {
  std::string root;           // "ops/hosts/", "ops/datamarts/"
  std::string_view separator;  // between a key's name and its value: " : ", " = "
  // A key that holds a value is also listed as a folder (datamarts) or
  // printed alone (info).
  bool listBelowValues = false;
};

// The last segment of a key or folder, trailing "/" removed first.
std::string outlineName(std::string_view key);

// Prints the outline of `path` (the root followed by the command's
// argument) with the indent `indent`. Errors: the store's, and
// pathNotFound where nothing lies at or below a path printed with no
// indent.
core::Result<void> outline(const consul::APIClient& kv, const OutlineStyle& style, const std::string& path,
                           const std::string& indent);

}  // namespace opscli
