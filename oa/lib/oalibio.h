// The io library "i" and the file values it hands out. A file value is a
// data value holding an open file or a started shell command with one pipe
// (a process); all of them share the type metalist "FILE*" with the
// methods write, read, lines, seek, setvbuf, flush, close and __tostring.
// Module i opens files by name and mode, runs commands (popen), makes
// temporary files (deleted when the state closes) and keeps a default
// input and output for read, write, lines, close and flush.
//
//   dcl f = i.open("/etc/hosts")       // or nil, the reason and 1
//   for line in f:lines() do put(line) end
//   f:close()
//
// Processes stay in the interpreter's process group and are never
// signalled: close (or the value's collection) releases the pipe and waits
// for the command to end.
#pragma once

#include "oa/api/oalibaux.h"

namespace oa {

// The opener: registers the module list "i" with the standard streams and
// the module's procs, fills the "FILE*" metalist, pushes the module and
// returns 1.
int OpenIo(LState& L);

}  // namespace oa
