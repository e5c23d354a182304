// The operations services test.
#include <map>

#include "common/consul/consul.h"
#include "validate/checks.h"

namespace validate {

using L = MessageLevel;

Result opsServices(const Config&) {
  Result r = Result::Of(opsServicesTest());
  for (const char* service : {"ops-agent", "alert-track", "watch-log"}) checkAllNodes(r, service);
  for (const char* service : {"ops-agentsrv", "stream-kopa"}) checkSingleNode(r, service);
  return r;
}

// Seeds a counter of zero for each catalog node, so that a node without the service still reaches
// the last loop. With nodes a, b, c and registrations on a, b, b the counts are 1, 2, 0: nothing
// more for a, a warning for b, an error for c.
void checkAllNodes(Result& r, std::string_view service) {
  auto client = consul::Client();
  if (!client) {
    r.Message(L::error, "validate.consulUnavailable", client.error());
    return;
  }
  auto nodes = client->CatalogNodes();
  if (!nodes) {
    r.Message(L::error, "validate.consulNodeError", nodes.error());
    return;
  }
  std::map<std::string, int> count;
  for (const auto& node : *nodes) count[node.Node] = 0;
  auto registrations = client->CatalogServiceEntries(service);
  if (!registrations) {
    r.Message(L::error, "validate.consulServiceError", registrations.error());
    return;
  }
  for (const auto& reg : *registrations) {
    auto it = count.find(reg.Node);
    // The nodes and the registrations come from two separate requests, so a registration may name
    // a node that is not in the map; it is not counted.
    if (it == count.end()) continue;
    r.Verbose(L::info, 0, "validate.serviceFound", service, reg.Node);
    ++it->second;
  }
  for (const auto& [node, n] : count) {
    if (n == 0) {
      r.Message(L::error, "validate.serviceNotRegistered", service, node);
    } else if (n > 1) {
      r.Message(L::warn, "validate.serviceMultipleRegisteredOnNode", service, node);
    }
  }
}

// Counts registrations over the whole catalog, not per node: two on one node give the same warning
// as one on each of two nodes. Exactly one adds only the verbose line.
void checkSingleNode(Result& r, std::string_view service) {
  auto client = consul::Client();
  if (!client) {
    r.Message(L::error, "validate.consulUnavailable", client.error());
    return;
  }
  auto registrations = client->CatalogServiceEntries(service);
  if (!registrations) {
    r.Message(L::error, "validate.consulServiceError", registrations.error());
    return;
  }
  for (const auto& reg : *registrations) r.Verbose(L::info, 0, "validate.serviceFound", service, reg.Node);
  if (registrations->empty()) {
    r.Message(L::error, "validate.serviceNoInstance", service);
  } else if (registrations->size() > 1) {
    r.Message(L::warn, "validate.serviceMultipleRegistered", registrations->size(), service);
  }
}

}  // namespace validate
