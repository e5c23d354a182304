// The contract of every zol-ops sub-command and the operations they share:
// translated printing to the user's output, the per-command usage page, the
// option parsing every command does the same way, the Consul access guard
// and the exit statuses a command asks for.
//
// User output goes to Out (standard output); log records go to standard
// error through the process-wide logger. The shared state is set during
// start-up and only read afterwards.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"
#include "common/core/options.h"
#include "common/core/result.h"
#include "common/core/text.h"
#include "common/logging/logging.h"
#include "common/translate/translate.h"

namespace opscli {

// One sub-command: a record of its own option values, filled by ParseFlags
// from the words after the command word and used by Run.
class subCommand {
 public:
  virtual ~subCommand() = default;
  virtual core::Result<void> ParseFlags(const std::vector<std::string>& args) = 0;
  virtual core::Result<void> Run() = 0;
};

// The program version.
inline constexpr std::string_view kVersion = "1.3.0";

// Where all user output goes; standard output unless a test replaces it.
extern std::ostream* Out;

// The process-wide logger.
logging::Logger& logger();

// An error that ends the program with `code` (0, 1 or 2) once its
// explanation has been printed: main prints nothing more for it.
core::Error ExitWith(int code);
// The code an error of ExitWith carries; -1 for any other error.
int ExitCodeOf(const core::Error& err);

// The catalog text of `id` with the values as p1, p2, ..., and a line end,
// on Out. A text that is no catalog id is printed unchanged, so Println is
// only for message ids: data (names, values, error texts) goes through
// Printf, which never translates.
template <typename... A>
void Println(std::string_view id, const A&... values) {
  *Out << translate::T2(id, values...) << '\n';
}

// The formatted text on Out, untranslated.
template <typename... A>
void Printf(std::string_view format, const A&... values) {
  *Out << core::Sprintf(format, values...);
}

// The leftover words as a message shows them: "[a b]".
translate::Value ArgList(const std::vector<std::string>& args);

// The usage page of sub-command `name`, from the catalog texts name.name,
// name.usage, name.commandList and name.options. Does not exit.
void cmdUsage(std::string_view name);

// Parses a sub-command's options with the usage page of `name` as the
// usage action: a bad option (after the parser's line on standard error)
// and a request for help end the program with status 2 after that page.
core::Result<void> parseCommandFlags(core::FlagSet& flags, std::string_view name,
                                     const std::vector<std::string>& args);

// Returns when Consul answers and the caller is authorised; otherwise
// prints why (one to three lines) and returns ExitWith(1).
core::Result<void> checkConsul();

// The caller as the guard compares it with the deployment's install user.
struct CurrentUser {
  std::string login;
  std::string uid;  // decimal
};
using CurrentUserFunc = core::Result<CurrentUser> (*)();

// checkConsul with the caller found by `currentUser` instead of the
// process's real user.
core::Result<void> checkConsulAs(CurrentUserFunc currentUser);

}  // namespace opscli
