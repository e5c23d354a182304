// kiv-outlog: appends what it reads on standard input to the output log
// named by -file, as a plain byte copy, with a tag in front of every line
// (-rtag), with one tag line in front of the whole input (-ftag), or as new
// elements of a JSON array kept in the file (-jarray). The agent runs it as
// the publisher command of tasks whose output goes to log files.
// Single-threaded.
//
// Exit codes: 0 done; 2 an option the parser refuses, an output log that
// can be neither opened nor created, a -jarray file that holds no array, a
// failed write or read, an input line longer than 64 KiB; 3 words left after
// the options, no -file, a size that cannot be read in array mode.
#pragma once

#include <string_view>

namespace ol {

inline constexpr std::string_view kProgramName = "kiv-outlog";
inline constexpr std::string_view kProgramVersion = "1.3.14";

// The program; returns the exit code.
int Main(int argc, char** argv);

}  // namespace ol
