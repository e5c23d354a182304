#include "xm/console/xmhttplog.h"

#include <string>

#include "xm/log/xmlogr.h"
#include "xm/model/xmtextform.h"

namespace xm {

void displayLog(PageCtx& c) {
  std::string text = c.m.msgLog != nullptr ? c.m.msgLog->contents() : "";
  writePage(c, "Recent Log History",
            std::string(kTable) + std::string(kHeaderRow) +
                "<td><b>Server Recent Log History</b></td></tr>\n<tr><td><kbd style=\"font-family: monospace;\">" +
                consoleText(text) + "</kbd></td></tr>\n</table>");
}

}  // namespace xm
