// The Consul connectivity and Consul services tests.
#include "common/consul/consul.h"
#include "common/core/text.h"
#include "common/sysutil/hostname.h"
#include "common/translate/translate.h"
#include "validate/checks.h"

namespace validate {

using L = MessageLevel;

// Works in three steps, settings, client and leader, and stops at the first that fails, since the
// next one needs its outcome. A failure is recorded as an error message in the result that is
// handed back.
Result consulBase(const Config&) {
  Result r = Result::Of(consulBaseTest());
  auto settings = consul::Config();
  if (!settings) {
    r.Message(L::error, "validate.consulConfigError", settings.error());
    return r;
  }
  r.Verbose(L::info, 0, "validate.consulConnecting", settings->Address);
  auto client = consul::Client();
  if (!client) {
    r.Message(L::error, "validate.consulConnectFailed", settings->Address, client.error());
    return r;
  }
  r.Verbose(L::info, 0, "validate.consulLeaderCheck");
  auto leader = client->StatusLeader();
  // A cluster that answers without a leader cannot serve the suite's reads
  // and writes: that is a failure as much as no answer.
  core::Error err = leader ? core::Error() : leader.error();
  // An answer with an empty leader is turned into an error of its own, so that both kinds of
  // failure share the report below.
  if (leader && leader->empty()) err = core::Error::New(translate::T("validate.consulNoLeader"));
  if (err) {
    r.Verbose(L::error, 0, "validate.failed");
    r.Message(L::error, "validate.consulLeaderError", err);
  }
  return r;
}

// Walks the catalog nodes and the health checks of each. A check in a warning or critical state
// becomes a finding, each check gets a trace line, and each node ends with a summary in both
// lists.
Result consulServices(const Config&) {
  Result r = Result::Of(consulServiceTest());
  auto client = consul::Client();
  if (!client) {
    auto settings = consul::Config();
    // The settings are read here just to name the address in the message; if that fails too, the
    // address is empty.
    r.Message(L::error, "validate.consulConnectFailed", settings ? settings->Address : std::string(), client.error());
    return r;
  }
  r.Verbose(L::info, 0, "validate.consulChecks");
  auto nodes = client->CatalogNodes();
  if (!nodes) {
    r.Message(L::error, "validate.consulNodeError", nodes.error());
    return r;
  }
  for (const auto& node : *nodes) {
    auto checks = client->HealthNode(node.Node);
    if (!checks) {
      // One node that cannot be asked ends the test: the picture would be
      // incomplete either way.
      r.Message(L::error, "validate.consulNodeHealthError", node.Node, checks.error());
      return r;
    }
    r.Verbose(L::info, 1, "validate.consulNodeHeader", node.Node);
    int up = 0, warning = 0, down = 0;
    L worst = L::info;
    for (const auto& check : *checks) {
      const std::string status = core::ToUpper(check.Status);
      L level = L::info;
      if (check.Status == "passing") {
        ++up;
      } else if (check.Status == "warning" || check.Status == "maintenance") {
        r.Message(L::warn, "validate.consulCheckStatus", check.CheckID, check.Node, status);
        ++warning;
        // The worst level can only rise: a warning after a critical check leaves it at error.
        if (worst != L::error) worst = L::warn;
        level = L::warn;
      } else if (check.Status == "critical") {
        r.Message(L::error, "validate.consulCheckStatus", check.CheckID, check.Node, status);
        ++down;
        worst = L::error;
        level = L::error;
      }
      r.Verbose(level, 2, "validate.consulCheckStatus", check.CheckID, check.Node, status);
    }
    const std::string shortName = sysutil::ShortName(node.Node);
    // The total adds the three counters, so a check in another state is traced but not counted.
    // Three passing, one in maintenance and one critical give 5: 3 up, 1 warning, 1 down.
    const int total = up + warning + down;
    // The finding stays at info because the checks above have already recorded their own warnings
    // and errors; the trace line carries the worst level.
    r.Message(L::info, "validate.consulCheckSummary", shortName, total, up, warning, down);
    r.Verbose(worst, 1, "validate.consulCheckSummary", shortName, total, up, warning, down);
  }
  r.Verbose(L::info, 0, "validate.serviceTestEnd");
  return r;
}

}  // namespace validate
