/*
 * Queries the Consul catalogue and prints one of three views: the service names, one service's
 * entries as JSON, or its health checks. Run fetches the service list first in each case, because
 * it is both the default output and the check that a requested name exists.
 */
#include "opscli/services.h"

#include "common/consul/consul.h"

namespace opscli {

core::Result<void> ServicesCmd::ParseFlags(const std::vector<std::string>& args) {
  core::FlagSet flags("services");
  flags.StringVar(&detail, "detail", "", translate::T("servicesArgDetail"));
  flags.StringVar(&health, "health", "", translate::T("servicesArgHealth"));
  if (auto r = parseCommandFlags(flags, "services", args); !r) return r;
  // Each option picks its own view, and Run tests detail first, so a health given with it would be
  // ignored.
  if (!detail.empty() && !health.empty()) return core::Error::New("Specify only one of -health or -detail");
  if (flags.NArg() > 0) return core::Error::New(translate::T2("unknownArgs", ArgList(flags.Args())));
  return core::Ok();
}

core::Result<void> ServicesCmd::Run() {
  if (auto r = checkConsul(); !r) return r;
  auto client = consul::Client();
  if (!client) return client.error();
  auto services = client->CatalogServices();
  if (!services) return services.error();
  // Turns a name missing from the catalogue into an error before a second request is made for it.
  auto known = [&](const std::string& name) -> core::Result<void> {
    if (services->count(name) == 0) return core::Error::New(core::Sprintf("'%s' service not found", name));
    return core::Ok();
  };

  if (!detail.empty()) {
    if (auto r = known(detail); !r) return r;
    auto entries = client->CatalogServiceEntries(detail);
    if (!entries) return entries.error();
    for (const auto& e : *entries) Printf("%s\n", consul::ToJSON(e));
    return core::Ok();
  }
  if (!health.empty()) {
    if (auto r = known(health); !r) return r;
    auto entries = client->HealthService(health);
    if (!entries) return entries.error();
    for (const auto& e : *entries) {
      Printf("%s\n", e.Service.ID);
      for (const auto& check : e.Checks) Printf("\t%s : %s\n", check.Name, check.Status);
    }
    return core::Ok();
  }
  for (const auto& [name, tags] : *services) Printf("%s\n", name);
  return core::Ok();
}

}  // namespace opscli
