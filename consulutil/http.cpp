/*
 * Prints the deployment's base URL to the context's stream. Unlike list and delete it rejects
 * extra arguments, and it asks consul::Available before DefaultURI, so that an unavailable Consul
 * gets its own message instead of a lookup error.
 */
#include <iostream>

#include "common/consul/consul.h"
#include "common/core/options.h"
#include "common/rest/rest.h"
#include "common/translate/translate.h"
#include "consulutil/commands.h"

namespace consulutil {

core::Result<void> http(const Context& c, const std::vector<std::string>& args) {
  core::FlagSet set("http");
  set.SetUsage([] { std::cout << translate::T("usageHttp") << "\n" << std::flush; });
  if (!set.Parse(args)) return ErrUsage();
  if (set.NArg() > 0) return core::Error::New(translate::T2("httpUnknownArguments", set.Args()));
  if (auto up = consul::Available(); !up) {
    return core::Error::New(translate::T2("consulUnavailable", up.error().text()));
  }
  auto uri = rest::DefaultURI();
  if (!uri) return uri.error();
  c.out << *uri << "\n";
  return core::Ok();
}

}  // namespace consulutil
