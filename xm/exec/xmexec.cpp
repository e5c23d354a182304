#include "xm/exec/xmexec.h"

#include "xm/log/xmlogr.h"

namespace xm {

void runTasks(Txmanager& m) {
  m.restart = false;
  m.shutDown = true;
  lgw("taskSchedulingNotAvailable");
}

}  // namespace xm
