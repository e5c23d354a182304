// The console's looks into the agent's machine and tools: the file browser
// (a listing, a text and a hex view) kept to the agent's own directories,
// the heap dump, the stop page, the version, environment and log pages, and
// the pages that run the suite's programs for their versions, help and the
// deployment validation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
#include "xm/console/xmhttputil.h"

namespace xm {

// The most of a file the text and hex views show.
inline constexpr std::size_t kFileViewLimit = std::size_t(1) << 20;

// What the file pages serve, links resolved: the deployment root, its log
// directory and the spool root with everything beneath them, and the -log
// file alone (not its directory, which may be shared). The deployment's
// security folders and the Consul token file are never served nor listed,
// nor are /proc, /sys and /dev, whatever the roots.
struct FileRoots {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  std::vector<std::string> refused;
};
FileRoots fileRoots();

// Sixteen bytes a line: offset, the bytes in hex, the printable characters.
std::string hexDump(std::string_view bytes);

// Where heap dumps go: the spool root, else the directory of -log, else the
// deployment's log directory; "" when none is set.
std::string heapDumpDir();
// Writes the allocator's statistics into a new file of `dir` named after
// `name` (a plain file name) with a time stamp and a random part, created
// exclusively, never through a link, mode 0600; the file's path. Errors for
// an empty name, a name with a path in it, no directory, a failed create.
core::Result<std::string> writeHeapDump(const std::string& dir, const std::string& name, const core::Time& now);

// The pages.
void displayFiles(PageCtx& c, const std::string& path);
void displayFile(PageCtx& c, const std::string& path);
void displayFileHex(PageCtx& c, const std::string& path);
void displayDumpReq(PageCtx& c);
void uDumpheap(PageCtx& c);
// Writes the stop page; the console stops a second after it has gone out.
void stopServer(PageCtx& c);
void displayVersion(PageCtx& c);
void displayEnv(PageCtx& c);
void displayLog(PageCtx& c);
void displayVersions(PageCtx& c);
void displayCommandHelp(PageCtx& c, const std::string& name);
void displayOpsValidate(PageCtx& c);

}  // namespace xm
