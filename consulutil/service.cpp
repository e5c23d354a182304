/*
 * Resolves one service name to the host:port of a single instance and prints it to the context's
 * output. The catalog is asked first, for the name's existence and its tags; health entries are
 * then fetched and narrowed to the passing ones, and one is chosen by tag or at random. An unknown
 * name and a name without an eligible instance end in the same not-found error.
 */
#include <algorithm>
#include <chrono>
#include <iostream>

#include "common/consul/consul.h"
#include "common/core/options.h"
#include "common/core/text.h"
#include "common/translate/translate.h"
#include "consulutil/commands.h"

namespace consulutil {
namespace {

bool hasTag(const std::vector<std::string>& tags, std::string_view tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

core::Error notFound(std::string_view name) { return core::Error::New(translate::T2("serviceNotFound", name)); }

}  // namespace

// The result points into `passing`, so it holds only while that vector lives unchanged.
const consul::ServiceEntry* chooseInstance(const std::vector<consul::ServiceEntry>& passing, bool controller,
                                           std::mt19937_64& random) {
  if (passing.empty()) return nullptr;
  if (!controller) {
    // Both bounds are inclusive; for an empty list size() - 1 would wrap around, which the return
    // above prevents.
    std::uniform_int_distribution<std::size_t> pick(0, passing.size() - 1);
    return &passing[pick(random)];
  }
  // An active backup wins over a primary wherever they stand: [primary, backup+active] gives the
  // second entry. With neither the result is null, not a random instance.
  for (const auto& e : passing) {
    if (hasTag(e.Service.Tags, "backup") && hasTag(e.Service.Tags, "active")) return &e;
  }
  for (const auto& e : passing) {
    if (hasTag(e.Service.Tags, "primary")) return &e;
  }
  return nullptr;
}

std::string hostPort(const consul::ServiceEntry& e) {
  std::string host = e.Service.Address.empty() ? e.Node.Address : e.Service.Address;
  // Brackets keep the port separable: ::1 with port 80 gives [::1]:80.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(e.Service.Port);
}

core::Result<void> service(const Context& c, const std::vector<std::string>& args) {
  core::FlagSet set("service");
  set.SetUsage([] { std::cout << translate::T("usageService") << "\n" << std::flush; });
  if (!set.Parse(args)) return ErrUsage();
  if (set.NArg() == 0) return core::Error::New(translate::T("serviceNoArguments"));
  if (set.NArg() > 1) return core::Error::New(translate::T2("serviceTooManyArguments", set.Args()));
  const std::string name = core::TrimSpace(set.Arg(0));
  if (name.empty()) return core::Error::New(translate::T2("emptyServiceName", set.Arg(0)));

  auto services = c.client.CatalogServices();
  if (!services) return services.error();
  auto known = services->find(name);
  if (known == services->end()) return notFound(name);
  auto entries = c.client.HealthService(name);
  if (!entries) return entries.error();
  std::vector<consul::ServiceEntry> passing;
  for (auto& e : *entries) {
    if (consul::AggregatedStatus(e.Checks) == "passing") passing.push_back(std::move(e));
  }
  std::mt19937_64 random(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  const consul::ServiceEntry* chosen = chooseInstance(passing, hasTag(known->second, "controller"), random);
  if (chosen == nullptr) return notFound(name);
  c.out << hostPort(*chosen) << "\n";
  return core::Ok();
}

}  // namespace consulutil
