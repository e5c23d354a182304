/*
 * Lets tests run C++ callables as host procs and read the outcome of a protected call as text.
 * Each body goes into one process-wide vector and its index travels as the closure's upvalue,
 * which the shared trampoline reads back to find the body.
 */
#include "oa/api/oaapi_testenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace oa::apitest {

namespace {

// Bodies of the test procs by number; the proc carries its number as its
// one upvalue.
std::vector<std::shared_ptr<std::function<int(LState&)>>>& bodies() {
  static std::vector<std::shared_ptr<std::function<int(LState&)>>> all;
  return all;
}

int trampoline(LState& L) {
  const auto k = static_cast<std::size_t>(Get(L, UpvalueIndex(1)).num());
  // The pointer is copied because the body may itself make host procs, and a growing vector would
  // leave a reference to its element dangling.
  const std::shared_ptr<std::function<int(LState&)>> body = bodies()[k];
  return (*body)(L);
}

}  // namespace

LProc* HostProc(LState& L, std::function<int(LState&)> body) {
  bodies().push_back(std::make_shared<std::function<int(LState&)>>(std::move(body)));
  // Entries are never removed, so the first body keeps number 0 and the second keeps 1.
  return NewClosure(L, trampoline, {LValue::Number(static_cast<double>(bodies().size() - 1))});
}

std::string ValueText(const LValue& v) {
  if (v.Type() == LValueType::kString) return "\"" + v.String() + "\"";
  return v.String();
}

std::string Results(LState& L, const LValue& f, const std::vector<LValue>& args) {
  const std::int64_t base = L.reg.top;
  Push(L, f);
  for (const LValue& a : args) Push(L, a);
  std::string text;
  if (auto err = PCall(L, static_cast<int>(args.size()), -1, nullptr)) {
    text = "error: " + err->Object.get().String();
  } else {
    for (std::int64_t i = base; i < L.reg.top; ++i) {
      if (i > base) text += ", ";
      text += ValueText(L.reg.Get(i));
    }
  }
  L.reg.SetTop(base);
  return text;
}

std::string InHostProc(LState& L, const std::vector<LValue>& args, const std::function<int(LState&)>& body) {
  return Results(L, LValue(HostProc(L, body)), args);
}

std::string Raised(const std::function<void()>& body) {
  try {
    body();
  } catch (const ApiError& e) {
    // Other exception types are not caught here and pass on to the caller.
    return e.Object.get().String();
  }
  return "nothing raised";
}

// The duplicate keeps the original input open while descriptor 0 points at the file.
StdinFrom::StdinFrom(const std::string& path) : saved_(::dup(0)) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  ::dup2(fd, 0);
  ::close(fd);
}

StdinFrom::~StdinFrom() {
  ::dup2(saved_, 0);
  ::close(saved_);
}

}  // namespace oa::apitest
