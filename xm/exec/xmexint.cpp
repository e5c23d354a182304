#include "xm/exec/xmexint.h"

#include "xm/log/xmlogr.h"
#include "xm/store/xmtasklist.h"

namespace xm {

core::Result<void> flushTasks(Txmanager& m, TaskInfo* /*task*/, std::string* /*payload*/) {
  CountResult r = saveManager(m, m.xmFileName, false);
  if (r.error) lge("flushTaskList", "file", m.xmFileName, "error", r.error.text());
  lgi(3, "flushedTaskList", "bytes", r.count, "file", m.xmFileName);
  if (r.error) return r.error;
  return core::Ok();
}

}  // namespace xm
