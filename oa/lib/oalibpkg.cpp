/*
 * Finds, runs and remembers script modules. A require first looks in the loaded list, then asks
 * the loaders in order until one returns a proc, and runs that proc with the module's name. While
 * it runs, a marker stands in the loaded list, and that is how loops and earlier failures are
 * noticed. OpenPackage must run first, since it stores the loaded and loader lists in the
 * registry, where require reads them, and shares the same lists with scripts through "package".
 */
#include "oa/lib/oalibpkg.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "oa/api/oaload.h"
#include "oa/lib/oacfg.h"

namespace oa {

namespace {

// The registry key of the loading marker: a userdata that only require
// stores, so no module value can be mistaken for it.
constexpr std::string_view kLoadingKey = "_LOADING";

LValue registryField(LState& L, std::string_view name) { return GetField(L, LValue(L.G->Registry), name); }

// Made on first use and then kept in the registry, so every later call gets the same object and
// RawEqual can recognise it by identity.
LValue loadingMarker(LState& L) {
  LValue marker = registryField(L, kLoadingKey);
  if (marker.Type() != LValueType::kUserData) {
    LUserData* ud = NewUserData(L);
    marker = LValue(ud);
    SetField(L, LValue(L.G->Registry), kLoadingKey, marker);
  }
  return marker;
}

// The search goes on after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at every position and the loop
// would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A miss is returned as text, not raised, so that require can go on to the next loader and quote
// the reason if all of them fail.
int loLoaderPreload(LState& L) {
  const std::string name(CheckString(L, 1));
  const LValue preload = GetField(L, GetField(L, Get(L, EnvironIndex), "package"), "preload");
  if (preload.Type() != LValueType::kList) L.RaiseError("package.preload must be a list");
  const LValue found = GetField(L, preload, name);
  if (!found.IsNil()) {
    Push(L, found);
  } else {
    Push(L, NewString(L, "no field package.preload['" + name + "']"));
  }
  return 1;
}

// For "a.b" the entry "lib/?.oa" becomes "lib/a/b.oa". The first entry that exists decides: its
// chunk is returned without being run, and a load error is raised at once, with no later entry
// tried.
int loLoaderOa(LState& L) {
  const std::string name = replaceAll(std::string(CheckString(L, 1)), ".", "/");
  const LValue path = GetField(L, GetField(L, Get(L, EnvironIndex), "package"), "path");
  if (path.Type() != LValueType::kString) L.RaiseError("package.%s must be a string", "path");
  const std::string_view entries = path.As<LString>()->view();
  std::string reasons;
  // With <= an empty last entry is still tried; after the last entry start is size + 1, which ends
  // the loop.
  for (std::size_t start = 0; start <= entries.size();) {
    std::size_t end = entries.find(';', start);
    if (end == std::string_view::npos) end = entries.size();
    const std::string file = replaceAll(std::string(entries.substr(start, end - start)), "?", name);
    start = end + 1;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (!reasons.empty()) reasons += "\n\t";
      reasons += "stat " + file + ": " + std::strerror(errno);
      continue;
    }
    ApiResult<LProc*> chunk = LoadFile(L, file);
    if (!chunk) L.RaiseError(chunk.Err->Object.get().String());
    Push(L, LValue(chunk.Value));
    return 1;
  }
  Push(L, NewString(L, reasons));
  return 1;
}

// Reads of names the module lacks fall through to the globals, while new names still land in the
// module. An existing metalist is kept and only its "__index" is replaced.
int loSeeAll(LState& L) {
  const LValue module(CheckOAList(L, 1));
  LValue mt = L.GetMetalist(module);
  if (mt.IsNil()) {
    mt = LValue(NewOAList(L));
    L.SetMetalist(module, mt);
  }
  SetField(L, mt, "__index", LValue(L.G->Globals));
  return 0;
}

int loLoadLib(LState& L) { L.RaiseError("loadlib is not supported"); }

int loRequire(LState& L) {
  const std::string name(CheckString(L, 1));
  const LValue loaded = registryField(L, "_LOADED");
  const LValue marker = loadingMarker(L);
  const LValue known = GetField(L, loaded, name);
  // A stored false counts as not loaded, so such a module is run again at the next require.
  if (LVAsBool(known)) {
    if (RawEqual(known, marker)) L.RaiseError("loop or previous error loading module: %s", name);
    Push(L, known);
    return 1;
  }
  const LValue loaders = registryField(L, "_LOADERS");
  if (loaders.Type() != LValueType::kList) L.RaiseError("package.loaders must be a list");
  std::string messages;
  LValue chunk;
  // The first nil ends the walk, so loaders placed after a gap are not reached.
  for (std::int64_t j = 1;; ++j) {
    const LValue loader = RawGetInt(loaders.As<LOAList>(), j);
    if (loader.IsNil()) L.RaiseError("module %s not found:\n\t%s, ", name, messages);
    Push(L, loader);
    Push(L, NewString(L, name));
    Call(L, 1, 1);
    const LValue r = Get(L, -1);
    if (r.Type() == LValueType::kProc) {
      // Left on the stack on purpose: it is the proc that the second Call below runs.
      chunk = r;
      break;
    }
    if (r.Type() == LValueType::kString) {
      if (!messages.empty()) messages += "\n\t";
      messages += r.As<LString>()->view();
    }
    Pop(L, 1);
  }
  // Set before the chunk runs, so that a nested require of the same name sees it, and only after a
  // loader succeeded, so that a module not found can be tried again.
  SetField(L, loaded, name, marker);
  // The chunk is still on the stack above the name.
  Push(L, NewString(L, name));
  Call(L, 1, 1);
  const LValue r = Get(L, -1);
  const LValue v = GetField(L, loaded, name);
  // The marker is still there if the chunk stored nothing itself: its result is then kept, or true
  // for nil. A value stored meanwhile, as module does, wins over the chunk's result.
  if (RawEqual(v, marker)) {
    const LValue value = r.IsNil() ? LTrue : r;
    SetField(L, loaded, name, value);
    Push(L, value);
  } else {
    Push(L, v);
  }
  return 1;
}

int loModule(LState& L) {
  const std::string name(CheckString(L, 1));
  const LValue loaded = registryField(L, "_LOADED");
  LValue module = GetField(L, loaded, name);
  if (module.Type() != LValueType::kList) {
    LOAList* found = FindOAList(L, L.G->Globals, name, 1);
    if (found == nullptr) L.RaiseError("name conflict for module: %v", name);
    module = LValue(found);
    SetField(L, loaded, name, module);
  }
  Push(L, module);  // keeps a new module alive while the options run
  // Only the first call fills these in. For "a.b.c" _PACKAGE is "a.b.", with the last dot kept,
  // and for a name without dots it is empty.
  if (GetField(L, module, "_NAME").IsNil()) {
    SetField(L, module, "_M", module);
    SetField(L, module, "_NAME", NewString(L, name));
    const std::size_t dot = name.rfind('.');
    SetField(L, module, "_PACKAGE", NewString(L, dot == std::string::npos ? "" : name.substr(0, dot + 1)));
  }
  // The current frame is module's own; its parent is the script that called it, whose globals from
  // here on live in the module's list.
  const callFrame* caller = L.currentFrame != nullptr ? L.currentFrame->Parent : nullptr;
  if (caller == nullptr) L.RaiseError("no calling stack.");
  if (caller->Fn->IsG) L.RaiseError("module() can not be called from GProcs.");
  L.SetFEnv(LValue(caller->Fn), module);
  // The module pushed above is not an option: after module('m', package.seeall) the top is 3, so
  // just argument 2 is called.
  const std::int64_t options = GetTop(L) - 1;
  for (std::int64_t i = 2; i <= options; ++i) {
    Push(L, Get(L, i));
    Push(L, module);
    Call(L, 1, 0);
  }
  Push(L, module);
  return 1;
}

constexpr LibProc kLoFuncs[] = {
    {"loadlib", loLoadLib},
    {"seeall", loSeeAll},
};

constexpr LibProc kModuleRows[] = {
    {"module", loModule},
    {"require", loRequire},
};

}  // namespace

LibProcs moduleLibProcs() { return kModuleRows; }

int OpenPackage(LState& L) {
  LOAList* package = RegisterModule(L, "package", kLoFuncs);
  const LValue pkg(package);
  Push(L, pkg);
  SetField(L, pkg, "preload", LValue(NewOAList(L)));
  // The registry and "package" hold the same list, so a loader that a script adds is seen by
  // require. Preload comes first and therefore wins over a file of the same name.
  LOAList* loaders = NewOAList(L);
  RawSetInt(loaders, 1, LValue(NewProc(L, loLoaderPreload)));
  RawSetInt(loaders, 2, LValue(NewProc(L, loLoaderOa)));
  SetField(L, pkg, "loaders", LValue(loaders));
  SetField(L, LValue(L.G->Registry), "_LOADERS", LValue(loaders));
  LOAList* loaded = NewOAList(L);
  SetField(L, pkg, "loaded", LValue(loaded));
  SetField(L, LValue(L.G->Registry), "_LOADED", LValue(loaded));
  const std::string def = CurrentSettings().OaPathDefault;
  const char* env = std::getenv("OA_PATH");
  // Each ";;" in OA_PATH splices in the default: "/x/?.oa;;/y/?.oa" puts it between the two
  // entries. Without ";;" the default is left out, and an empty variable counts as unset.
  const std::string path =
      env != nullptr && *env != '\0' ? replaceAll(env, ";;", ";" + def + ";") : def;
  SetField(L, pkg, "path", NewString(L, path));
  SetField(L, pkg, "cpath", NewString(L, ""));
  return 1;
}

}  // namespace oa
