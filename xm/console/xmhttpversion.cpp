/*
 * Builds the version page as one table row of program version, build date and toolchain, each
 * escaped, below an audio element that loads the tune by path, and has writePage add head and
 * trail.
 */
#include "xm/console/xmhttpversion.h"

#include <string>

#include "common/service/version.h"
#include "xm/model/xmtextform.h"
#include "xm/model/xmtables.h"

namespace xm {

void displayVersion(PageCtx& c) {
  writePage(c, "Version",
            "<audio autoplay><source src=\"/vertune.ogg\" type=\"audio/ogg\"></audio>\n" + std::string(kTable) +
                "<p><tr><td><b>Program</b></td><td><b>Version</b></td><td><b>Build date</b></td>"
                "<td><b>Compiler</b></td></tr>\n<tr><td>zol-ops-agent</td><td>" +
                htmlEscape(c.m.XmPgmVer) + "</td><td>" + htmlEscape(VERDATE) + "</td><td>" +
                htmlEscape(service::Toolchain()) + "</td></tr>\n</table><p>");
}

}  // namespace xm
