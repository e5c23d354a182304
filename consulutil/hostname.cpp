/*
 * Prints the host name to the context's stream, in its short form with -short. It uses neither the
 * base nor the client, yet Main creates the client first, so a failure there stops this command
 * too.
 */
#include <iostream>

#include "common/core/options.h"
#include "common/sysutil/hostname.h"
#include "common/translate/translate.h"
#include "consulutil/commands.h"

namespace consulutil {

core::Result<void> hostname(const Context& c, const std::vector<std::string>& args) {
  core::FlagSet set("hostname");
  bool shortName = false;
  set.BoolVar(&shortName, "short", false, translate::T("argHostnameShort"));
  set.SetUsage([] { std::cout << translate::T("usageHostname") << "\n" << std::flush; });
  if (!set.Parse(args)) return ErrUsage();  // further arguments are ignored
  c.out << (shortName ? sysutil::ShortHostname() : sysutil::Hostname()) << "\n";
  return core::Ok();
}

}  // namespace consulutil
