/*
 * Prepares a script state with a host print, then loads a file and calls it on the state's
 * register stack; load and run errors return as text, success as nullopt.
 */
#include "tests/oa_conformance/oa_run.h"

#include <cstdio>
#include <string>

#include "oa/api/oaload.h"
#include "oa/lib/oainit.h"
#include "oa/vm/oafunc.h"

namespace oatest {
namespace {

int hostPrint(oa::LState& L) {
  // The arguments fill the registers from LocalBase up to top; with none, just the line feed is
  // written.
  const std::int64_t base = L.currentFrame->LocalBase;
  std::string line;
  for (std::int64_t i = base; i < L.reg.top; ++i) {
    if (i > base) line += '\t';
    line += L.reg.Get(i).String();
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace

oa::LStateHandle NewScriptState() {
  oa::LStateHandle L = oa::NewState();
  SetGlobalProc(*L, "print", hostPrint);
  return L;
}

void SetGlobalProc(oa::LState& L, std::string_view name, oa::LGProc fn) {
  L.G->Globals->RawSetString(name, oa::LValue(oa::LProc::NewHost(L.heap(), L.G->Globals, fn)));
}

std::optional<std::string> RunScriptFile(oa::LState& L, const std::string& path,
                                         const std::vector<std::string>& words, std::int64_t* base) {
  oa::ApiResult<oa::LProc*> loaded = oa::LoadFile(L, path);
  if (!loaded) return loaded.Err->Object.get().String();
  // Nothing collects before the proc is on the stack.
  if (base != nullptr) *base = L.reg.top;
  // With top at 5 and two words, the proc goes to 5 and the words to 6 and 7; the results then
  // start at 5.
  L.reg.Push(oa::LValue(loaded.Value));
  for (const std::string& w : words) L.reg.Push(oa::LStringValue(L.heap(), w));
  if (auto err = L.PCall(static_cast<int>(words.size()), -1, nullptr)) return err->Error();
  return std::nullopt;
}

}  // namespace oatest
