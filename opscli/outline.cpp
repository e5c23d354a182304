#include "opscli/outline.h"

#include <vector>

#include "opscli/cmd.h"

namespace opscli {

std::string outlineName(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  const auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

core::Result<void> outline(const consul::APIClient& kv, const OutlineStyle& style, const std::string& path,
                           const std::string& indent) {
  // A key ending in "/" only marks a folder: it holds no value to print.
  bool heldValue = false;
  if (!path.ends_with('/')) {
    auto value = kv.KVGet(path);
    if (!value) return value.error();
    if (*value) {
      heldValue = true;
      Printf("%s%s%s%s\n", indent, outlineName(path), style.separator, (*value)->Value);
      if (!style.listBelowValues) return core::Ok();
    }
  }

  const std::string folder = path.ends_with('/') ? path : path + "/";
  auto entries = kv.KVKeys(folder, "/");
  if (!entries) return entries.error();
  if (indent.empty() && entries->empty()) {
    if (heldValue) return core::Ok();
    return core::Error::New(translate::T2("pathNotFound", folder));
  }
  const bool atRoot = folder == style.root;
  if (!atRoot) Printf("%s%s\n", indent, outlineName(folder));

  // Values first, then the sub-folders; a folder key stored explicitly is
  // listed among its own entries and is not entered again.
  std::vector<std::string> folders;
  for (const auto& entry : *entries) {
    if (entry == folder) continue;
    if (entry.ends_with('/')) {
      folders.push_back(entry);
      continue;
    }
    auto value = kv.KVGet(entry);
    if (!value) return value.error();
    if (!*value) continue;  // gone since the listing
    Printf("%s   %s%s%s\n", indent, outlineName(entry), style.separator, (*value)->Value);
  }
  const std::string inner = atRoot ? indent : indent + "   ";
  for (const auto& sub : folders) {
    if (auto r = outline(kv, style, sub, inner); !r) return r;
  }
  return core::Ok();
}

}  // namespace opscli
