/*
 * Prints the tree under ops/hosts/ through outline once the Consul guard has passed; an argument
 * of web1 starts at ops/hosts/web1, and no argument starts at the root.
 */
#include "opscli/info.h"

#include "common/consul/consul.h"
#include "opscli/outline.h"

namespace opscli {

core::Result<void> InfoCmd::ParseFlags(const std::vector<std::string>& args) {
  core::FlagSet flags("info");
  if (auto r = parseCommandFlags(flags, "info", args); !r) return r;
  hostPath = flags.Arg(0);
  return core::Ok();
}

core::Result<void> InfoCmd::Run() {
  if (auto r = checkConsul(); !r) return r;
  auto client = consul::Client();
  if (!client) return client.error();
  const OutlineStyle style{.root = "ops/hosts/", .separator = " : ", .listBelowValues = false};
  return outline(*client, style, style.root + hostPath, "");
}

}  // namespace opscli
