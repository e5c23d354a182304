// The validation tests' run functions, the registered record each copies
// into its result, and the steps the tests are made of. Each run function
// turns every problem it meets into a message of its result and never fails
// as a whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "common/core/result.h"
#include "common/rest/rest.h"
#include "validate/types.h"

namespace validate {

// The registered records (see api.h).
const Test& consulBaseTest();
const Test& exchangeTest();
const Test& consulServiceTest();
const Test& etlStatusTest();
const Test& opsServicesTest();
const Test& wekTest();
const Test& httpBaseTest();
const Test& httpOAuthTest();

// Consul connectivity: the client settings, the client, the leader.
Result consulBase(const Config& config);

// The broker's exchanges: each of kExchanges exists (checked passively on
// a channel of its own, with no queue).
Result exchanges(const Config& config);
// The exchanges the suite publishes to, in the order they are checked.
extern const std::vector<std::string> kExchanges;
// The exchange checks of `exchanges` over the given names, on `r`.
void checkExchanges(Result& r, const std::vector<std::string>& names);

// The health checks of every node of the catalogue.
Result consulServices(const Config& config);

// The operations services: registered once on every node, or once in the
// deployment.
Result opsServices(const Config& config);
void checkAllNodes(Result& r, std::string_view service);
void checkSingleNode(Result& r, std::string_view service);

// The last ETL run of every operations data mart.
Result etlStatus(const Config& config);
// Judges one step from the status subtree of its data mart (keys relative
// to "<data mart>/status/").
void checkStep(Result& r, std::string_view datamart, std::string_view step, const config::Config& status);
// The first path parts of the keys that have more than one, once each, in
// ascending byte order.
std::vector<std::string> childPaths(const std::vector<std::string>& keys);

// The web entry point, and an OAuth token for the program's client id.
Result httpBase(const Config& config);
Result httpOAuth(const Config& config);

// The analytic servers and their states.
Result wek(const Config& config);
// The names of the servers the analytic-server management lists.
core::Result<std::vector<std::string>> wekServers(const rest::Endpoint& endpoint);

}  // namespace validate
