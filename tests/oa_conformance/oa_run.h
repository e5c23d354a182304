// The script engine's test driver (not a deliverable): a script file
// compiled and run on a new state whose libraries are open, until the
// interpreter command lands.
//
//   oa::LStateHandle L = oatest::NewScriptState();
//   if (auto err = oatest::RunScriptFile(*L, "t.oa", {"word"})) std::fputs(err->c_str(), stderr);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oa/vm/oastate.h"

namespace oatest {

// A new state with its libraries open and the driver's own host proc as a
// global: print(...) writes the text of each argument to standard output,
// separated by tabs and ended by a line feed.
oa::LStateHandle NewScriptState();

// Registers a host proc as a global of the state.
void SetGlobalProc(oa::LState& L, std::string_view name, oa::LGProc fn);

// Compiles the script file (a first line that begins with "#" is skipped,
// its line break kept) and runs it with the words as its arguments; the
// results are left on the stack, from `*base` on when base is given. An
// unreadable file, a syntax or compile error and a script error come back
// as their text.
std::optional<std::string> RunScriptFile(oa::LState& L, const std::string& path,
                                         const std::vector<std::string>& words, std::int64_t* base = nullptr);

}  // namespace oatest
