#include "tests/oa_conformance/oa_run.h"

#include <cstdio>
#include <string>

#include "oa/comp/oacomp.h"
#include "oa/oap/parser.h"
#include "oa/vm/oafunc.h"

namespace oatest {
namespace {

int hostPrint(oa::LState& L) {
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
  oa::LStateHandle L = oa::newLState();
  SetGlobalProc(*L, "print", hostPrint);
  return L;
}

void SetGlobalProc(oa::LState& L, std::string_view name, oa::LGProc fn) {
  L.G->Globals->RawSetString(name, oa::LValue(oa::LProc::NewHost(L.heap(), L.G->Globals, fn)));
}

std::optional<std::string> RunScriptFile(oa::LState& L, const std::string& path,
                                         const std::vector<std::string>& words, std::int64_t* base) {
  auto file = oa::oap::FileReader::Open(path);
  if (!file) return file.error().text();
  std::string text;
  char buf[1 << 16];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return n.error().text();
    if (*n == 0) break;
    text.append(buf, *n);
  }
  if (!text.empty() && text[0] == '#') text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n'));
  oa::oap::ParseResult parsed = oa::oap::ParseText(text, path);
  if (!parsed) return parsed.error().Text();
  oa::CompileResult compiled = oa::Compile(L.heap(), parsed.Stmts(), path);
  if (!compiled) return compiled.error().Text();
  // Nothing collects before the proc is on the stack.
  if (base != nullptr) *base = L.reg.top;
  L.reg.Push(oa::LValue(oa::LProc::NewScript(L.heap(), L.Env, compiled.Proto())));
  for (const std::string& w : words) L.reg.Push(oa::LStringValue(L.heap(), w));
  if (auto err = L.PCall(static_cast<int>(words.size()), -1, nullptr)) return err->Error();
  return std::nullopt;
}

}  // namespace oatest
