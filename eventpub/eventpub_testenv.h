// Test support of the publish pipeline: the catalogs of the event library
// and of the command registered, and sample payloads of each kind.
#pragma once

#include <string>

namespace eventpub::testenv {

// A valid metric payload of the collector `name` (one line, no line end).
std::string Metric(const std::string& name = "disk usage");
// A valid log, base notification, threshold notification and ledger payload.
std::string Log();
std::string Notification();
std::string Threshold();
std::string Ledger();
// A whole envelope around Metric(), with the given id.
std::string MetricEvent(const std::string& id);

}  // namespace eventpub::testenv
