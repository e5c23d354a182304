/*
 * Deletes what the base names, with a guard in front. deleteTree cuts the base, asks needsForce
 * and only then calls Consul: KVDeleteAll when nothing but slashes is left, KVDelete otherwise.
 * The guard and that choice strip the outer slashes with the same helper, so they agree on what
 * counts as the whole store.
 */
#include <iostream>

#include "common/consul/consul.h"
#include "common/core/options.h"
#include "common/translate/translate.h"
#include "consulutil/commands.h"

namespace consulutil {
namespace {

std::string_view withoutOuterSlashes(std::string_view base) {
  while (base.starts_with('/')) base.remove_prefix(1);
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

}  // namespace

bool needsForce(std::string_view base) {
  std::string_view core = withoutOuterSlashes(base);
  return core.empty() || core == "config";
}

core::Result<void> deleteTree(const Context& c, const std::vector<std::string>& args) {
  core::FlagSet set("delete");
  bool force = false;
  set.BoolVar(&force, "force", false, translate::T("argDeleteForce"));
  set.SetUsage([] { std::cout << translate::T("usageList") << "\n" << std::flush; });
  if (!set.Parse(args)) return ErrUsage();  // further arguments are ignored
  if (c.verbose) c.out << translate::T2("deleteVerbose", c.base) << "\n";
  // An empty base is an error and does not mean the whole store, which has to be named as "/".
  if (c.base.empty()) return core::Error::New(translate::T("baseRequired"));

  const std::string base = cutLeadingSlash(c.base);
  if (needsForce(base) && !force) return core::Error::New(translate::T2("deleteForceRequired", base));
  // The whole store goes only on this explicit, forced request.
  if (withoutOuterSlashes(base).empty()) return c.client.KVDeleteAll();
  return consul::KVDelete(base);
}

}  // namespace consulutil
