/*
 * Binds libcurl at run time and turns failed transfers into readable text. The first call of Load
 * or Loaded opens the library and runs its global initialisation; the outcome, good or bad, is
 * then shared by the whole process. Callers need a successful Load before using the table from
 * Loaded, whose pointers are otherwise null. Open by itself only fills a fresh table, without that
 * initialisation.
 */
#include "common/http/curlapi.h"

#include <dlfcn.h>

#include <cctype>
#include <string>

#include "common/core/dynlib.h"
#include "common/core/error.h"
#include "common/http/url.h"
#include "common/tls/openssl.h"

namespace http::curl {
namespace {

struct Library {
  core::Result<void> state = core::Ok();
  Functions fns{};
};

// Initialisation of a local static runs once even when threads race here; the others wait for it.
// A failed load is kept too and not tried again.
const Library& library() {
  // Built once and never destroyed: transfer handles kept by threads are
  // released through it until the very end of the process.
  static const Library* lib = [] {
    auto* l = new Library;
    if (auto f = Open(tls::ossl::kLibcurl); !f) {
      l->state = f.error();
    } else {
      l->fns = *f;
      l->fns.global_init(CURL_GLOBAL_DEFAULT);
    }
    return l;
  }();
  return *lib;
}

// Lowers a leading capital so the text can follow a prefix: "Couldn't connect" becomes "couldn't
// connect", but "SSL connect error" stays, since its second letter is a capital too.
std::string lowerFirst(std::string s) {
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

}  // namespace

// On success the handle is deliberately left open, because the returned pointers lead into the
// library.
core::Result<Functions> Open(const char* library) {
  auto fail = [](const std::string& why) { return core::Error::New("libcurl cannot be loaded: " + why); };
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return fail(why != nullptr ? why : std::string(library) + ": cannot be opened");
  }
  Functions f{};
  // The whole braced list is evaluated before the first pass, so `f` is filled by then; the loop
  // reports the first non-empty message in list order.
  for (const std::string& why : {
           core::ResolveFunction(lib, "curl_global_init", f.global_init),
           core::ResolveFunction(lib, "curl_easy_init", f.easy_init),
           core::ResolveFunction(lib, "curl_easy_setopt", f.easy_setopt),
           core::ResolveFunction(lib, "curl_easy_getinfo", f.easy_getinfo),
           core::ResolveFunction(lib, "curl_easy_perform", f.easy_perform),
           core::ResolveFunction(lib, "curl_easy_reset", f.easy_reset),
           core::ResolveFunction(lib, "curl_easy_cleanup", f.easy_cleanup),
           core::ResolveFunction(lib, "curl_easy_strerror", f.easy_strerror),
           core::ResolveFunction(lib, "curl_slist_append", f.slist_append),
           core::ResolveFunction(lib, "curl_slist_free_all", f.slist_free_all),
           core::ResolveFunction(lib, "curl_url", f.url),
           core::ResolveFunction(lib, "curl_url_cleanup", f.url_cleanup),
           core::ResolveFunction(lib, "curl_url_set", f.url_set),
           core::ResolveFunction(lib, "curl_url_get", f.url_get),
           core::ResolveFunction(lib, "curl_url_strerror", f.url_strerror),
           core::ResolveFunction(lib, "curl_free", f.free),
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

// Call it before the handle is reset or reused, as the details are read from its last transfer.
Failure FailureOf(CURL* h, CURLcode rc, const char* errbuf) {
  long osErrno = 0;
  EasyGetinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  char* ip = nullptr;
  EasyGetinfo(h, CURLINFO_PRIMARY_IP, &ip);
  long port = 0;
  EasyGetinfo(h, CURLINFO_PRIMARY_PORT, &port);
  Failure f;
  // Without an address and port, as when the host name did not resolve, `peer` keeps its default.
  if (ip != nullptr && *ip != '\0' && port != 0) f.peer = JoinHostPort(ip, std::to_string(port));
  f.detail = (errbuf != nullptr && *errbuf != '\0') ? lowerFirst(errbuf) : lowerFirst(EasyStrerror(rc));
  // Prefers the system's error text; with no errno recorded it repeats `detail`, which must
  // therefore be set first.
  f.reason = osErrno != 0 ? core::ErrnoText(static_cast<int>(osErrno)) : f.detail;
  return f;
}

}  // namespace http::curl
