// The entry of zol-event-sub.
#pragma once

namespace eventsub {

// Parses the options, makes one run and returns the exit code: 0 at the
// normal end (and after usage or version), 1 when an option check or the
// run fails (the error printed on standard output), 2 for option syntax.
int Main(int argc, char** argv);

}  // namespace eventsub
