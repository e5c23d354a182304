// Loading and running script text: a chunk parsed and compiled into a
// script proc (nothing runs), and a script file or string loaded and run
// under a protected call.
//
//   if (auto err = DoFile(L, "check.oa")) report(err->Error());
//
// Loading never raises: an unreadable file is an error of kind file, a
// syntax or compile error one of kind syntax whose Object is the error's
// text and whose Cause is the parser's oap::Error or the compiler's
// CompileError. The loaded proc has the state's environment and no
// upvalues; push it before the next call into the machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/core/bufreader.h"
#include "oa/api/oaapi.h"

namespace oa {

// The chunk read from `reader` (to its end) under the chunk name.
ApiResult<LProc*> Load(LState& L, core::BufReader& reader, std::string_view chunkName);
// The chunk of a text.
ApiResult<LProc*> Load(LState& L, std::string_view text, std::string_view chunkName);

// The script file under its path as chunk name, or standard input under ""
// for the empty path. A first line that begins with "#" is skipped up to
// its line end, which stays (the chunk's second line is still line 2). An
// open or read failure is an error of kind file with the system's text
// ("open <path>: <reason>") and the core::Error as Cause.
ApiResult<LProc*> LoadFile(LState& L, const std::string& path);
// The text under the chunk name "<string>".
ApiResult<LProc*> LoadString(LState& L, std::string_view source);

// LoadFile, then a protected call of the chunk with no arguments whose
// results all stay on the stack: the load error, the call's error, or none.
std::optional<ApiError> DoFile(LState& L, const std::string& path);
// The same over LoadString.
std::optional<ApiError> DoString(LState& L, std::string_view source);

}  // namespace oa
