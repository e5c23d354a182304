// Test support of in-process publishing: a valid metric payload.
#pragma once

#include <string>

namespace xm::testenv {

// One metric payload of the collector "net" (one line, no line end).
inline const std::string kMetric =
    R"({"version":1,"collectorName":"net","collectorVersion":"1.0","timeStamp":"2018-03-02T15:10:57.123456-05:00",)"
    R"("measurements":[{"resourceType":"nic","resourceId":"eth0","metrics":[{"name":"rx","unit":"B",)"
    R"("type":"counter","detailLevel":1,"value":12}]}]})";

}  // namespace xm::testenv
