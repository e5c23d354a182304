// What the program fixes about the interpreter while it starts: the build
// date, the library directory and default module search path, the name
// scripts see as _NAME, the help switches and texts, the script's words;
// and the start-up step
// that sets the search path and binds the interpreter's log calls to the
// auxiliary commands' logger.
//
//   oa::StartUp();                                             // first thing in main
//   oa::ChangeSettings([&](oa::Settings& s) { s.Name = name; }); // from the options
//
// The settings are changed only during start-up, before the first state is
// made; they are guarded, so a read never sees half a change.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oa {

// The operating system the program was built for.
#if defined(__linux__)
inline constexpr std::string_view OaOS = "linux";
#elif defined(_WIN32)
inline constexpr std::string_view OaOS = "windows";
#else
inline constexpr std::string_view OaOS = "unknown";
#endif

inline constexpr std::string_view kInterpreterName = "kiv-oa";
inline constexpr std::string_view kInterpreterVersion = "1.3.18-experimental";

struct Settings {
  std::string VERDATE;        // the build date text ("2018-03-02 15:10:57Z")
  std::string OaLDir;         // the library directory; "" until StartUp
  std::string OaPathDefault;  // the default module search path; "" until StartUp
  std::string Name = "OA";    // the global _NAME (the command's -name option)
  bool VerboseHelp = false;   // help entries show the options' current values
  std::string UsageText;      // the command's usage summary, printed by help
  std::string ReferenceText;  // the language reference, printed by help
  // The script words (the first included), as the command gives them to
  // the script; read by argstr. Set before the script runs.
  std::vector<std::string> scrArgs;
};

// A copy of the settings (VERDATE is the build's date from the start).
Settings CurrentSettings();
void ChangeSettings(const std::function<void(Settings&)>& change);

// The library directory and default search path of an operating system:
// for "linux" /usr/local/share/oa and "./?.oa;<dir>/?.oa;<dir>/?/init.oa";
// nullopt for a system the interpreter does not support.
struct SearchPath {
  std::string LDir;
  std::string PathDefault;
};
std::optional<SearchPath> searchPathFor(std::string_view os);

// Binds the interpreter's log calls to the auxiliary logger (xl), then sets
// OaLDir and OaPathDefault for OaOS and logs "detectedOs" (debug) or
// "osNotSupported" (error). Runs once, before the command line is read.
void StartUp();

}  // namespace oa
