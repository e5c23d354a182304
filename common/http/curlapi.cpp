#include "common/http/curlapi.h"

#include <dlfcn.h>

#include <cctype>
#include <string>

#include "common/core/error.h"
#include "common/http/url.h"

namespace http::curl {
namespace {

// Resolves one function; "" on success, else the loader's text.
template <typename F>
std::string resolve(void* lib, const char* name, F& out) {
  dlerror();
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    const char* why = dlerror();
    return why != nullptr ? why : std::string(name) + ": not found";
  }
  out = reinterpret_cast<F>(sym);
  return "";
}

struct Library {
  core::Result<void> state = core::Ok();
  Functions fns{};
};

const Library& library() {
  // Built once and never destroyed: transfer handles kept by threads are
  // released through it until the very end of the process.
  static const Library* lib = [] {
    auto* l = new Library;
    if (auto f = Open("libcurl.so.4"); !f) {
      l->state = f.error();
    } else {
      l->fns = *f;
      l->fns.global_init(CURL_GLOBAL_DEFAULT);
    }
    return l;
  }();
  return *lib;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

}  // namespace

core::Result<Functions> Open(const char* library) {
  auto fail = [](const std::string& why) { return core::Error::New("libcurl cannot be loaded: " + why); };
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return fail(why != nullptr ? why : std::string(library) + ": cannot be opened");
  }
  Functions f{};
  for (const std::string& why : {
           resolve(lib, "curl_global_init", f.global_init),
           resolve(lib, "curl_easy_init", f.easy_init),
           resolve(lib, "curl_easy_setopt", f.easy_setopt),
           resolve(lib, "curl_easy_getinfo", f.easy_getinfo),
           resolve(lib, "curl_easy_perform", f.easy_perform),
           resolve(lib, "curl_easy_reset", f.easy_reset),
           resolve(lib, "curl_easy_cleanup", f.easy_cleanup),
           resolve(lib, "curl_easy_strerror", f.easy_strerror),
           resolve(lib, "curl_slist_append", f.slist_append),
           resolve(lib, "curl_slist_free_all", f.slist_free_all),
           resolve(lib, "curl_url", f.url),
           resolve(lib, "curl_url_cleanup", f.url_cleanup),
           resolve(lib, "curl_url_set", f.url_set),
           resolve(lib, "curl_url_get", f.url_get),
           resolve(lib, "curl_url_strerror", f.url_strerror),
           resolve(lib, "curl_free", f.free),
       }) {
    if (!why.empty()) {
      dlclose(lib);
      return fail(why);
    }
  }
  return f;
}

core::Result<void> Load() { return library().state; }

const Functions& Loaded() { return library().fns; }

Failure FailureOf(CURL* h, CURLcode rc, const char* errbuf) {
  long osErrno = 0;
  EasyGetinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  char* ip = nullptr;
  EasyGetinfo(h, CURLINFO_PRIMARY_IP, &ip);
  long port = 0;
  EasyGetinfo(h, CURLINFO_PRIMARY_PORT, &port);
  Failure f;
  if (ip != nullptr && *ip != '\0' && port != 0) f.peer = JoinHostPort(ip, std::to_string(port));
  f.detail = (errbuf != nullptr && *errbuf != '\0') ? lowerFirst(errbuf) : lowerFirst(EasyStrerror(rc));
  f.reason = osErrno != 0 ? core::ErrnoText(static_cast<int>(osErrno)) : f.detail;
  return f;
}

}  // namespace http::curl
