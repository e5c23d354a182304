/*
 * Defines the exchange table and the start-up values, which initProgramTables sets without a lock,
 * so it must run before other threads read them.
 */
#include "xm/model/xmtables.h"

#include "buildinfo.h"
#include "common/sysutil/hostname.h"

namespace xm {

const std::map<std::string, std::string> eventTypes = {
    {"zol.log", "log"},
    {"zol.metric", "metric"},
    {"zol.notification", "notification"},
    {"zol.ledger", "ledger"},
    {"zol.application.topic", "application"},
};

std::string VERDATE = core::BuildDate();
std::string serverHost;
core::Time startTime;

void initProgramTables() {
  VERDATE = core::BuildDate();
  serverHost = sysutil::Hostname();
  startTime = core::Time::Now();
}

}  // namespace xm
