// kiv-live-drop: a small HTTP receiver. Clients post payloads that it stores
// as files (/log), publishes as events to one of the suite's exchanges
// (/fwd) or writes to the standard input of a child program started with it
// (/pipe); with -ui it also serves operator pages (/ui). Each request runs on
// a thread of its own; the exit code tells whether any error was counted.
#pragma once

#include <string_view>

namespace rc {

inline constexpr std::string_view kProgramName = "kiv-live-drop";
inline constexpr std::string_view kProgramVersion = "1.3.16";

// The program: options, help and version, the pipe child, the server until
// it stops. Returns the exit code: 0, 2 (bad option, or errors counted), 3
// (a stray argument, or the port could not be bound).
int Main(int argc, char** argv);

}  // namespace rc
