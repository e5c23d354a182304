#include "xm/console/xmhttpstop.h"

#include <unistd.h>

#include <string>

#include "xm/model/xmtables.h"

namespace xm {

void stopServer(PageCtx& c) {
  writePage(c, "Stop HTTP server",
            "<p><b>Stopping HTTP server now.</b><p><p>To restart the HTTP server use command: <br><i>&nbsp&nbsp&nbsp"
            "sudo kill -usr1 " +
                std::to_string(::getpid()) + "</i><br>on the console of system: " + htmlEscape(serverHost));
  // The console's own serving thread ends it once the page has gone out,
  // so the browser receives it first.
  c.reply.afterSent = [stop = c.s.stopSelf] {
    if (stop) stop();
  };
}

}  // namespace xm
