#include "xm/console/xmcright.h"

#include <string>

#include "xm/model/xmtables.h"
#include "xm/options/xmversion.h"

namespace xm {

void displayAbout(PageCtx& c) {
  writeHead(c, "About");
  std::string& o = c.out;
  o += "<table border=1 cellspacing=2 cellpadding=2>\n<p>\n";
  o += "<tr bgcolor=\"#4CBFFF\"><td><b>zol-ops-agent: the task scheduler of the zol operations suite</b></td></tr>\n";
  o += "<tr><td><p>" + std::string(kProgramName) + " - Version: " + std::string(kProgramVersion) +
       " Date: " + htmlEscape(VERDATE) + "<p><p><p><p>\n";
  o += "<p>zol-ops-agent runs the collector commands of its task list at their times, hands what they write to "
       "their publishers, keeps what could not be published in its spool, and reports its own activity as "
       "metrics.\n";
  o += "<p>This console shows the agent's tasks, options and figures, and lets an operator steer it.\n";
  o += "<p>Part of the zol operations suite. All rights reserved by its authors.\n";
  o += "</td></tr>\n</table>\n<p>\n";
  writeTrail(c);
}

}  // namespace xm
