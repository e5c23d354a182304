/*
 * Runs the start-up sequence, ending the process at the first extra step that fails.
 */
#include "common/service/startup.h"

#include <cstdio>
#include <cstdlib>

#include "common/service/deployment.h"
#include "common/service/identity.h"
#include "common/tls/tls.h"

namespace service {

void Start(int argc, char** argv, const StartOptions& options) {
  InitIdentity(argc > 0 && argv != nullptr ? argv[0] : nullptr);
  translate::Init(options.catalogs);
  tls::DeploymentFacts facts;
  // A failed lookup does not stop the program: facts keeps its defaults and the TLS settings are
  // worked out from those.
  if (auto d = DeploymentInfo()) {
    facts.exists = d->Exists;
    facts.configDir = d->ConfigDir;
  }
  tls::Init(facts);
  for (const auto& step : options.steps) {
    if (auto r = step(); !r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      std::exit(2);
    }
  }
}

}  // namespace service
