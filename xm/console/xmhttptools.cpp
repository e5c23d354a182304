/*
 * Builds the pages that show what the suite's programs print: versions, help and validation. Each
 * fetches the text through a helper, escapes it, and adds its own markup afterwards, between the
 * common page head and trail.
 */
#include "xm/console/xmhttptools.h"

#include <string>

#include "xm/model/xmtables.h"
#include "xm/model/xmtextform.h"
#include "xm/os/xmcommand.h"

namespace xm {

void displayVersions(PageCtx& c) {
  writeHead(c, "ZOL Ops Program Versions");
  std::string& o = c.out;
  o += kTable;
  o += std::string(kHeaderRow) + "<td><b>ZOL Ops Program</b></td><td><b>Version Information</b></td></tr>\n";
  for (const auto& [name, arg] : KivPgms) {
    // Escaping comes before the line breaks are put in; the other way round the break tags
    // themselves would show as text.
    o += "<tr><td><a href=\"" + htmlEscape(uiLink({"cmdhelp", name})) + "\">" + htmlEscape(name) + "</a></td><td>" +
         replaceAll(htmlEscape(GetVersionText(name, arg)), "\n", "<br>") + "</td></tr>\n";
  }
  o += "</table>\n";
  writeTrail(c);
}

void displayCommandHelp(PageCtx& c, const std::string& name) {
  // Tabs become four blanks, and the preformatted block keeps the program's own line layout.
  writePage(c, "Command Help",
            "<p><b>Command name: </b>" + htmlEscape(name) + "<p>\n<div><pre>" +
                htmlEscape(replaceAll(GetHelpText(name, ""), "\t", "    ")) + "</pre></div>");
}

void displayOpsValidate(PageCtx& c) {
  writePage(c, "ZOL Ops Validate",
            std::string(kTable) + std::string(kHeaderRow) +
                "<td><b>Validate Information</b></td></tr>\n<tr><td><kbd style=\"font-family: monospace;\">" +
                consoleText(GetCmdOutput("zol-ops", "validate")) + "</kbd></td></tr>\n</table>");
}

}  // namespace xm
