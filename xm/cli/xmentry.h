// The entry of zol-ops-agent: the sub-command and options, help, extended
// help and version, the configuration file, the option checks and the
// agent's logger; then the hand-over to the Consul connection, the manager
// record and the sub-command.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
#include "xm/options/xmversion.h"

namespace xm {

class UiLogBuffer;

// Set by Main during single-threaded start-up, read-only afterwards.
extern std::string subCmd;     // the sub-command word, lower-cased; "" when the first argument is an option
extern bool VerboseHelp;       // -verbose, read by the help printers
extern UiLogBuffer* uilog;     // the console's log buffer, or nullptr

// The package's start-up step, run before Main (a step of service::Start):
// the program tables and the option set.
core::Result<void> packageStartup();

// The entry: reads the command line (without the program name) and ends the
// process with its exit code.
[[noreturn]] void Main(int argc, char** argv);

// Main's own steps up to the hand-over, for tests: the exit code when the
// process ends there (help, version, an option error, a failed check), or
// -1 when the hand-over comes next. Texts Main prints on standard output go
// to `out`.
int readCommandLine(const std::vector<std::string>& args, std::ostream& out);
int checkOptions(std::ostream& out);

// The help texts.
std::string helpText(bool verbose);
std::string xhelpText(bool verbose);

}  // namespace xm
