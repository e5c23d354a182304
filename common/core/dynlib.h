// Functions of a shared library opened with dlopen, looked up by name.
#pragma once

#include <dlfcn.h>

#include <string>

namespace core {

// Resolves the function `name` of the library `lib` (a dlopen handle, or
// RTLD_DEFAULT for the process's global scope) into `out`; "" on success,
// else the dynamic loader's text.
template <typename F>
std::string ResolveFunction(void* lib, const char* name, F& out) {
  dlerror();
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    const char* why = dlerror();
    return why != nullptr ? why : std::string(name) + ": not found";
  }
  out = reinterpret_cast<F>(sym);
  return "";
}

}  // namespace core
