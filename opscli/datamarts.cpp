/*
 * Prints the tree under ops/datamarts/ through outline once the Consul guard has passed; an
 * argument of sales/eu starts at ops/datamarts/sales/eu, and no argument starts at the root.
 */
#include "opscli/datamarts.h"

#include "common/consul/consul.h"
#include "opscli/outline.h"

namespace opscli {

core::Result<void> DatamartsCmd::ParseFlags(const std::vector<std::string>& args) {
  core::FlagSet flags("datamarts");
  if (auto r = parseCommandFlags(flags, "datamarts", args); !r) return r;
  datamartsPath = flags.Arg(0);
  return core::Ok();
}

core::Result<void> DatamartsCmd::Run() {
  if (auto r = checkConsul(); !r) return r;
  auto client = consul::Client();
  if (!client) return client.error();
  const OutlineStyle style{.root = "ops/datamarts/", .separator = " = ", .listBelowValues = true};
  return outline(*client, style, style.root + datamartsPath, "");
}

}  // namespace opscli
