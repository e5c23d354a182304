// The built-in procedure tables and library opening: baseFuncs, the one
// flat table of global procs (each library family adds its rows), oaLibs,
// the library openers in the order a state opens them, stdFiles, the
// standard streams of the io library, and NewState, the public constructor
// of a state with its libraries open.
//
//   LStateHandle L = NewState();               // libraries open
//   if (auto err = DoFile(*L, path)) ...
#pragma once

#include <cstdio>
#include <span>
#include <string_view>

#include "oa/api/oalibaux.h"

namespace oa {

// Every global built-in proc, each family's rows in turn; built once.
LibProcs baseFuncs();

// One library opener and the name it is called with.
struct oaLib {
  std::string_view libName;
  LGProc libFunc;
};
std::span<const oaLib> oaLibs();

// The standard streams the io library turns into file values of module "i",
// in this order: "stdout" (writable), "stdin" (readable), "stderr" (writable).
struct stdFile {
  std::string_view name;
  std::FILE* file;
  bool wrilist;   // writable
  bool readable;
};
std::span<const stdFile> stdFiles();

// Calls each opener of oaLibs in order as a host proc with its name as the
// one argument and no results; the first call makes L the group's main
// thread. An opener's error propagates (raised).
void OpenLibs(LState& L);

// A main state (options as newLState takes them) whose libraries are open
// unless the options ask to skip them.
LStateHandle NewState(const Options* opts = nullptr);

}  // namespace oa
