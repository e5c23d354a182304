/*
 * Prints the tree below the base as key=value lines, or the bare value when the base names a
 * single key. The tree is read first, and the single key is looked up only when that tree is empty
 * and the base is not "/".
 */
#include <iostream>

#include "common/config/config.h"
#include "common/core/options.h"
#include "common/translate/translate.h"
#include "consulutil/commands.h"

namespace consulutil {

core::Result<void> list(const Context& c, const std::vector<std::string>& args) {
  core::FlagSet set("list");
  set.SetUsage([] { std::cout << translate::T("usageList") << "\n" << std::flush; });
  if (!set.Parse(args)) return ErrUsage();  // further arguments are ignored
  if (c.base.empty()) return core::Error::New(translate::T("baseRequired"));

  const std::string base = cutLeadingSlash(c.base);
  // back() needs a non-empty text: an empty base was refused above, and cutLeadingSlash leaves "/"
  // whole.
  const std::string folder = base.back() == '/' ? base : base + "/";
  auto tree = config::NewConsulConfig(c.client, folder);
  if (!tree) return tree.error();
  const auto items = (*tree)->Map();
  for (const auto& [key, value] : items) c.out << key << "=" << value << "\n";
  if (!items.empty() || base == "/") return core::Ok();

  // Nothing below the base: it may name a single key, top-level ones too.
  auto single = c.client.KVGet(base);
  if (!single) return single.error();
  // A lookup that succeeds without finding a key prints nothing, and the command still succeeds.
  if (*single) c.out << (*single)->Value << "\n";
  return core::Ok();
}

std::string cutLeadingSlash(std::string_view base) {
  if (base != "/" && base.starts_with('/')) base.remove_prefix(1);
  return std::string(base);
}

}  // namespace consulutil
