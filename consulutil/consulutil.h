// kiv-config: the operator's and the scripts' handle on Consul. One command
// per run: list, load or delete the key/value tree below -base (in
// key=value text), print a healthy instance of a service as host:port, the
// deployment's base URL, or the host name. The Consul settings are the
// shared ones of the process. Single-threaded.
//
// Exit status: 0 success (also the usage page without a command), 1 any
// failure (one line on standard error), 2 an option error or a help request.
#pragma once

#include <string_view>

namespace consulutil {

inline constexpr std::string_view kProgramVersion = "1.3.0";

// The program after start-up; returns the exit status.
int Main(int argc, char** argv);

}  // namespace consulutil
