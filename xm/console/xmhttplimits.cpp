#include "xm/console/xmhttplimits.h"

#include <string>

#include "xm/console/xmhttpstattable.h"
#include "xm/model/xmtextform.h"

namespace xm {

void displayLimits(PageCtx& c) {
  AgentFacts f;
  gatherLimits(f);
  writeLimits(c, f);
}

void writeLimits(PageCtx& c, const AgentFacts& f) {
  writeHead(c, "Syetem Limits");
  std::string& o = c.out;
  o += kTable;
  o += statHeadings({"System Limit", "Current Value", "Maximum Value"});
  for (const LimitRow& l : kLimits) {
    for (const auto& [resource, limit] : f.limits) {
      if (resource != l.resource) continue;
      o += "<tr><td>" + std::string(l.label) + "</td><td align=\"right\">" + std::to_string(limit.Cur) +
           "</td><td align=\"right\">" + std::to_string(limit.Max) + "</td></tr>\n";
    }
  }
  o += "</table>\n";
  writeTrail(c);
}

}  // namespace xm
