// Test support of the agent package: the agent's catalogs registered, the
// logger front end writing into its console buffer (and a scratch log file),
// and a way to read back what was logged.
#pragma once

#include <string>

namespace xm::testenv {

// Everything logged since the previous call, as formatted records.
std::string takeLog();

}  // namespace xm::testenv
