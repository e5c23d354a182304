// libcurl, loaded when the first request, mail or URL needs it instead of
// when the program starts: the library's dependencies (TLS stacks,
// Kerberos, LDAP, SSH, ...) would cost every run's start-up, and most runs
// (version, -h, local commands) never speak HTTP.
//
// Types and constants come from <curl/curl.h>; the functions the suite
// calls are forwarded to the loaded library. Call Load() first: the
// forwarders may only be used after it succeeded. Package-internal, for
// the package's sources and the suite's other libcurl callers.
#pragma once

#include <curl/curl.h>

#include <string>

#include "common/core/result.h"

namespace http::curl {

// The libcurl functions the suite calls.
struct Functions {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
};

// Opens the shared library `library` and resolves every function of
// Functions from it; the library stays loaded for the rest of the process.
// Error: "libcurl cannot be loaded: <the dynamic loader's text>".
core::Result<Functions> Open(const char* library);

// Opens libcurl ("libcurl.so.4") and runs its global initialisation, once
// for the process, whichever thread calls first; later calls give the same
// result (Open's error when it failed).
core::Result<void> Load();

// The functions Load() resolved; only after Load() succeeded.
const Functions& Loaded();

inline CURL* EasyInit() { return Loaded().easy_init(); }
// The value is passed on as given, as to curl_easy_setopt itself: long for
// the long options, curl_off_t for the _LARGE ones, a pointer otherwise.
template <typename T>
CURLcode EasySetopt(CURL* h, CURLoption option, T value) {
  return Loaded().easy_setopt(h, option, value);
}
template <typename T>
CURLcode EasyGetinfo(CURL* h, CURLINFO info, T* out) {
  return Loaded().easy_getinfo(h, info, out);
}
inline CURLcode EasyPerform(CURL* h) { return Loaded().easy_perform(h); }
inline void EasyReset(CURL* h) { Loaded().easy_reset(h); }
inline void EasyCleanup(CURL* h) { Loaded().easy_cleanup(h); }
inline const char* EasyStrerror(CURLcode code) { return Loaded().easy_strerror(code); }
inline curl_slist* SlistAppend(curl_slist* list, const char* text) { return Loaded().slist_append(list, text); }
inline void SlistFreeAll(curl_slist* list) { Loaded().slist_free_all(list); }
inline CURLU* UrlNew() { return Loaded().url(); }
inline void UrlCleanup(CURLU* u) { Loaded().url_cleanup(u); }
inline CURLUcode UrlSet(CURLU* u, CURLUPart part, const char* content, unsigned flags) {
  return Loaded().url_set(u, part, content, flags);
}
inline CURLUcode UrlGet(CURLU* u, CURLUPart part, char** content, unsigned flags) {
  return Loaded().url_get(u, part, content, flags);
}
inline const char* UrlStrerror(CURLUcode code) { return Loaded().url_strerror(code); }
inline void Free(void* p) { Loaded().free(p); }

// What a failed transfer on `h` tells of itself, in the lower-case socket
// form of the reasons.
struct Failure {
  std::string peer;    // the address reached, "ip:port"; empty when none was
  std::string detail;  // `errbuf` when set, else the text of `rc`, first letter lowered
  std::string reason;  // the system's text of the socket error, else detail
};
Failure FailureOf(CURL* h, CURLcode rc, const char* errbuf);

// Owners of the library's objects.
struct EasyDeleter {
  void operator()(CURL* h) const { EasyCleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { SlistFreeAll(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { UrlCleanup(u); }
};

}  // namespace http::curl
