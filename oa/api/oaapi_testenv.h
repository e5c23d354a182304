// Test support for host code: a body run inside a host proc, and the
// results of a protected call as one line of text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "oa/api/oaapi.h"

namespace oa::apitest {

// Calls a host proc whose body is `body` with the arguments, under a
// protected call for all results; the stack is left as it was. The text is
// the results' texts joined by ", " (strs in double quotes, nil as nil), or
// "error: " and the error's value text.
std::string InHostProc(LState& L, const std::vector<LValue>& args, const std::function<int(LState&)>& body);
// The same for any callable value.
std::string Results(LState& L, const LValue& f, const std::vector<LValue>& args = {});
// A value's text as Results shows it.
std::string ValueText(const LValue& v);

// The text of the error value the body raises outside any protected call,
// or "nothing raised".
std::string Raised(const std::function<void()>& body);

// Standard input read from a file while alive.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& path);
  ~StdinFrom();
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_;
};

// A host proc whose body is `body`, kept alive with the proc's own number:
// the same trampoline as InHostProc, for procs a test installs as globals.
LProc* HostProc(LState& L, std::function<int(LState&)> body);

inline LValue N(double n) { return LValue::Number(n); }

}  // namespace oa::apitest
