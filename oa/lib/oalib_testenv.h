// Test support for the libraries: script text run on a state with the
// libraries open, standard output captured around it, and the
// interpreter's log calls recorded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "oa/comp/oalog.h"
#include "oa/lib/oainit.h"

namespace oa::libtest {

// Runs the text as the chunk "t.oa" under a protected call: the results'
// texts joined by ", " (strs in double quotes), or "error: " and the error
// value's text. The stack is left as it was.
std::string RunScript(LState& L, std::string_view script);

// RunScript, with what the script wrote to standard output.
struct Captured {
  std::string out;
  std::string results;
};
Captured RunCapturingOutput(LState& L, std::string_view script);

// While alive, the interpreter's log calls record "<level> <id> <k>=<v>..."
// (levels i, w, e, d) instead of logging.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<std::string> records;

 private:
  LogCalls saved_;
};

// Sets the global `name` to the str `value`.
inline void setText(LState& L, std::string_view name, std::string_view value) {
  SetGlobal(L, name, NewString(L, value));
}

// A script and the text of its results.
struct Case {
  const char* script;
  const char* want;
};

}  // namespace oa::libtest
