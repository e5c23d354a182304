// The heap dump: the allocator's statistics written to a new file of the
// spool or log directory.
#pragma once

#include <string>

#include "common/core/result.h"
#include "common/core/timefmt.h"
#include "xm/console/xmhttputil.h"

namespace xm {

// Where heap dumps go: the spool root, else the directory of -log, else the
// deployment's log directory; "" when none is set.
std::string heapDumpDir();
// Writes the allocator's statistics into a new file of `dir` named after
// `name` (a plain file name) with a time stamp and a random part, created
// exclusively, never through a link, mode 0600; the file's path. Errors for
// an empty name, a name with a path in it, no directory, a failed create.
core::Result<std::string> writeHeapDump(const std::string& dir, const std::string& name, const core::Time& now);

// "/ui dump" (the form) and the "/dumpheap" post.
void displayDumpReq(PageCtx& c);
void uDumpheap(PageCtx& c);

}  // namespace xm
