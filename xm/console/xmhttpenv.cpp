#include "xm/console/xmhttpenv.h"

#include <string>
#include <vector>

#include "common/core/process.h"
#include "common/rest/mask.h"

namespace xm {

void displayEnv(PageCtx& c) {
  writeHead(c, "Environment Variables");
  std::string& o = c.out;
  o += "<table border=1 cellspacing=0 cellpadding=2 width=\"100%\">\n";
  o += std::string(kHeaderRow) + "<td> </td><td><b>Variable</b></td><td><b>Value</b></td></tr>\n";
  const std::vector<std::string> env = c.s.environment ? *c.s.environment : core::Environment();
  for (std::size_t i = 0; i < env.size(); ++i) {
    auto eq = env[i].find('=');
    std::string name = env[i].substr(0, eq);
    std::string value = eq == std::string::npos ? "" : env[i].substr(eq + 1);
    o += "<tr><td>" + std::to_string(i) + "</td><td>" + htmlEscape(name) + "</td><td>" +
         htmlEscape(rest::MaskEnvValue(name, value)) + "</td></tr>\n";
  }
  o += "</table>\n";
  writeTrail(c);
}

}  // namespace xm
