// kiv-event-sweep: empties the payload spool of an agent. It walks the
// payloads directory below the sweep path, republishes every pair younger
// than -age through the publish pipeline, with the publisher options its
// state record stored, and removes the pair once that succeeded; with
// -delete, run removes the pairs that have reached -age. The sub-command
// list only reports what run would do. Single-threaded; no state between
// runs.
//
// A pair is refused (warned about, neither read nor removed) when a file of
// it, or a directory above it in the walk, is not this user's own, is
// writable by group or others, or is no regular file (a link). A payload
// without its state record, or with one that does not read, is warned about
// and skipped; the walk goes on. A run ends with one record counting the
// pairs republished, failed and deleted (a warning when any failed).
//
// Exit codes: 0 the walk ended and every selected pair was republished
// (whatever was deleted), also after help and version and for a sweep path
// that does not exist or has no payloads directory (warned about); 1 a
// selected pair could not be republished, refused or without a readable
// state record included; 2 an option the parser refuses; 3 no argument, a
// sub-command other than list and run, or no readable working directory
// when the path is taken from it.
#pragma once

#include <string_view>

namespace xr {

inline constexpr std::string_view kProgramName = "kiv-event-sweep";
inline constexpr std::string_view kProgramVersion = "1.3.9";

// The program; returns the exit code.
int Main(int argc, char** argv);

}  // namespace xr
