/*
 * Reads, resolves and builds URL texts on top of libcurl's URL API. ParseURL and ResolveURL each
 * load libcurl, fill a handle of their own and copy the results out, so nothing returned refers to
 * the handle. The host and port helpers and the escaping functions work on plain text without
 * libcurl.
 */
#include "common/http/url.h"

#include <memory>

#include "common/core/encoding.h"
#include "common/core/error.h"
#include "common/core/text.h"
#include "common/http/curlapi.h"

namespace http {

namespace {

using UrlHandle = std::unique_ptr<CURLU, curl::UrlDeleter>;

// A part that is absent and one that cannot be read both give "". libcurl allocates the text, so
// it is copied and then released with curl::Free.
std::string part(const UrlHandle& u, CURLUPart which, unsigned flags = 0) {
  char* s = nullptr;
  if (curl::UrlGet(u.get(), which, &s, flags) != CURLUE_OK || s == nullptr) return "";
  std::string out(s);
  curl::Free(s);
  return out;
}

core::Error invalid(std::string_view text, CURLUcode rc) {
  return core::Error::New("parse \"" + std::string(text) + "\": " + curl::UrlStrerror(rc));
}

}  // namespace

std::string URL::hostPort() const { return JoinHostPort(core::ToLower(host), port); }

std::string URL::origin() const { return scheme + "://" + hostPort(); }

std::string URL::pathQuery() const { return query.empty() ? path : path + "?" + query; }

core::Result<URL> ParseURL(std::string_view text) {
  if (auto loaded = curl::Load(); !loaded) return loaded.error();
  UrlHandle u(curl::UrlNew());
  if (!u) return core::Error::New("parse: out of memory");
  // libcurl needs a terminated string, which a string_view does not promise.
  std::string buf(text);
  if (CURLUcode rc = curl::UrlSet(u.get(), CURLUPART_URL, buf.c_str(), 0); rc != CURLUE_OK) return invalid(text, rc);
  URL out;
  out.scheme = core::ToLower(part(u, CURLUPART_SCHEME));
  out.host = part(u, CURLUPART_HOST);
  // libcurl returns an IPv6 host with its brackets; "[::1]" is stored as "::1".
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.path = part(u, CURLUPART_PATH);
  out.query = part(u, CURLUPART_QUERY);
  return out;
}

core::Result<std::string> ResolveURL(std::string_view base, std::string_view reference) {
  if (auto loaded = curl::Load(); !loaded) return loaded.error();
  UrlHandle u(curl::UrlNew());
  if (!u) return core::Error::New("parse: out of memory");
  std::string b(base), r(reference);
  if (CURLUcode rc = curl::UrlSet(u.get(), CURLUPART_URL, b.c_str(), 0); rc != CURLUE_OK) return invalid(base, rc);
  // Setting a URL on a handle that already holds one resolves it against the first, so the base
  // must be set before the reference.
  if (CURLUcode rc = curl::UrlSet(u.get(), CURLUPART_URL, r.c_str(), 0); rc != CURLUE_OK)
    return invalid(reference, rc);
  std::string out = part(u, CURLUPART_URL);
  if (out.empty()) return core::Error::New("parse \"" + r + "\": no URL");
  return out;
}

std::string BracketHost(std::string_view host) {
  // A colon is taken as the sign of an IPv6 literal, so the host must come without a port. One
  // already in brackets is returned unchanged.
  if (host.find(':') != std::string_view::npos && (host.empty() || host.front() != '['))
    return "[" + std::string(host) + "]";
  return std::string(host);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  return BracketHost(host) + ":" + std::string(port);
}

std::string EscapePath(std::string_view path) { return core::PercentEncode(path, "/"); }

std::string EscapeQueryValue(std::string_view value) { return core::PercentEncode(value); }

}  // namespace http
