// The agent's program tables: the exchange table, the build date, this
// host's name and the time of start-up.
#pragma once

#include <map>
#include <string>

#include "common/core/timefmt.h"

namespace xm {

// Exchange name -> event payload type ("zol.metric" -> "metric").
extern const std::map<std::string, std::string> eventTypes;

// Set by initProgramTables at start-up and read-only afterwards.
extern std::string VERDATE;     // build date text
extern std::string serverHost;  // this host's name
extern core::Time startTime;    // time of start-up

// Fills VERDATE, serverHost and startTime. Start-up only.
void initProgramTables();

}  // namespace xm
