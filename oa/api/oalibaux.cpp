/*
 * Gives library procs their argument checks, module registration and metamethod calls. The checks
 * read arguments through Get and end a mismatch in ArgError or TypeError, which raise and do not
 * return, so nothing after a failed check runs. The Opt forms test for nil first and otherwise
 * hand over to the matching Check form. Registration walks dotted names with FindOAList and
 * records finished modules in the registry, where a later call finds them.
 */
#include "oa/api/oalibaux.h"

#include <string>

namespace oa {

namespace {

// The name the running proc was called under.
std::string procName(const LState& L) {
  // Without a current frame there is no call to take a name from, so messages show "?".
  return L.currentFrame != nullptr ? L.rawFrameFuncName(L.currentFrame) : std::string("?");
}

std::string joined(std::span<const std::string_view> parts, std::string_view sep) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += sep;
    text += parts[i];
  }
  return text;
}

}  // namespace

void ArgError(LState& L, std::int64_t n, std::string_view message) {
  const std::string name = procName(L);
  L.RaiseError("invalid argument #%v to %v (%v)", n, name, message);
}

void TypeError(LState& L, std::int64_t n, LValueType kind) {
  const std::string name = procName(L);
  L.RaiseError("invalid argument #%v to %v (%v expected, got %v)", n, name, String(kind),
               String(Get(L, n).Type()));
}

LValue CheckAny(LState& L, std::int64_t n) {
  // Compares the argument count, not the value: when a single nil is passed, n = 1 is accepted and
  // n = 2 raises.
  if (GetTop(L) < n) ArgError(L, n, "value expected");
  return Get(L, n);
}

std::int64_t CheckInt(LState& L, std::int64_t n) { return LNumberToInt(CheckNumber(L, n)); }

double CheckNumber(LState& L, std::int64_t n) {
  auto [x, ok] = Get(L, n).assertFloat64();
  if (!ok) TypeError(L, n, LValueType::kNumber);
  return x;
}

std::string_view CheckString(LState& L, std::int64_t n) {
  auto [text, ok] = Get(L, n).assertString();
  if (!ok) TypeError(L, n, LValueType::kString);
  return text;
}

bool CheckBool(LState& L, std::int64_t n) {
  const LValue v = Get(L, n);
  if (v.Type() != LValueType::kBool) TypeError(L, n, LValueType::kBool);
  return v.boolean();
}

void CheckType(LState& L, std::int64_t n, LValueType kind) {
  if (Get(L, n).Type() != kind) TypeError(L, n, kind);
}

void CheckTypes(LState& L, std::int64_t n, std::initializer_list<LValueType> kinds) {
  const LValueType got = Get(L, n).Type();
  std::string expected;
  for (const LValueType k : kinds) {
    if (k == got) return;
    if (!expected.empty()) expected += " or ";
    expected += String(k);
  }
  ArgError(L, n, expected + " expected, got " + std::string(String(got)));
}

int CheckOption(LState& L, std::int64_t n, std::span<const std::string_view> options) {
  const std::string_view text = CheckString(L, n);
  // The comparison is exact, case included; with options "a" and "b", the text "b" gives 1.
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i] == text) return static_cast<int>(i);
  }
  const std::string all = joined(options, ",");
  ArgError(L, n, core::Sprintf("invalid option: %s (must be one of %s)", text, all));
}

std::int64_t OptInt(LState& L, std::int64_t n, std::int64_t def) {
  return Get(L, n).IsNil() ? def : CheckInt(L, n);
}

double OptNumber(LState& L, std::int64_t n, double def) { return Get(L, n).IsNil() ? def : CheckNumber(L, n); }

std::string_view OptString(LState& L, std::int64_t n, std::string_view def) {
  return Get(L, n).IsNil() ? def : CheckString(L, n);
}

bool OptBool(LState& L, std::int64_t n, bool def) { return Get(L, n).IsNil() ? def : CheckBool(L, n); }

// Takes one segment per round. For "a.b", dot is 1, the key is "a" and name becomes "b"; in the
// next round dot is npos, so substr takes all that is left and that list is returned. A null
// result means no list was added: a list just made is empty, so a blocking value can only be met
// before the first one is made.
LOAList* FindOAList(LState& L, LOAList* list, std::string_view name, int size) {
  for (;;) {
    const std::size_t dot = name.find('.');
    const LValue key = NewString(L, name.substr(0, dot));
    const LValue v = list->RawGet(key);
    if (v.IsNil()) {
      LOAList* made = CreateOAList(L, 0, size);
      L.RawSet(list, key, LValue(made));
      list = made;
    } else if (LOAList* next = v.As<LOAList>()) {
      list = next;
    } else {
      return nullptr;
    }
    if (dot == std::string_view::npos) return list;
    name.remove_prefix(dot + 1);
  }
}

LOAList* RegisterModule(LState& L, std::string_view name, LibProcs procs) {
  const LValue loaded(FindOAList(L, L.G->Registry, "_LOADED", 1));
  // A recorded module is returned before procs is looked at, so registering the same name again
  // adds no rows.
  if (const LValue known = GetField(L, loaded, name); known.Type() == LValueType::kList) {
    return known.As<LOAList>();
  }
  LOAList* module = FindOAList(L, L.G->Globals, name, static_cast<int>(procs.size()));
  if (module == nullptr) L.RaiseError("name conflict for module(%v)", name);
  // The list may be an existing global with other entries; those stay, while an entry with a row's
  // name is overwritten.
  for (const LibProc& p : procs) module->RawSetString(p.Name, LValue(NewProc(L, p.Fn)));
  SetField(L, loaded, name, LValue(module));
  return module;
}

LOAList* SetFuncs(LState& L, LOAList* list, LibProcs procs, std::initializer_list<LValue> upvalues) {
  for (const LibProc& p : procs) list->RawSetString(p.Name, LValue(NewClosure(L, p.Fn, upvalues)));
  return list;
}

void PreloadModule(LState& L, std::string_view name, LGProc fn) {
  const LValue package = GetField(L, Get(L, EnvironIndex), "package");
  const LValue preload = GetField(L, package, "preload");
  if (preload.Type() != LValueType::kList) L.RaiseError("package.preload must be a table");
  SetField(L, preload, name, LValue(LProc::NewHost(L.heap(), L.Env, fn)));
}

LOAList* NewTypeMetalist(LState& L, std::string_view name) {
  const LValue registry = Get(L, RegistryIndex);
  // Callers that use the same name share one metalist, including entries set earlier.
  if (LOAList* known = GetField(L, registry, name).As<LOAList>()) return known;
  LOAList* mt = CreateOAList(L, 32, 32);
  SetField(L, registry, name, LValue(mt));
  return mt;
}

LValue GetTypeMetalist(LState& L, std::string_view name) { return GetField(L, Get(L, RegistryIndex), name); }

LValue GetMetaField(const LState& L, const LValue& v, std::string_view event) {
  const LOAList* mt = L.metalist(v, true).As<LOAList>();
  return mt != nullptr ? mt->RawGetString(event) : LNil;
}

LValue CallMeta(LState& L, const LValue& v, std::string_view event) {
  const LValue h = GetMetaField(L, v, event);
  if (h.Type() != LValueType::kProc) return LNil;
  // The proc goes below its argument. The call leaves exactly one result, which Pop takes, so the
  // stack ends at its old height.
  L.reg.Push(h);
  L.reg.Push(v);
  L.Call(1, 1);
  return L.reg.Pop();
}

LValue ToStringMeta(LState& L, const LValue& v) {
  // Tested here because a nil from CallMeta could mean either no proc or a proc that returned nil;
  // only the first case may fall back to the text form.
  if (GetMetaField(L, v, "__tostring").Type() == LValueType::kProc) return CallMeta(L, v, "__tostring");
  return NewString(L, v.String());
}

}  // namespace oa
