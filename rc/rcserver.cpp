#include "rc/rcserver.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>

#include "common/core/text.h"
#include "common/rest/mask.h"
#include "common/sysutil/hostname.h"
#include "common/sysutil/localnames.h"
#include "xl/xllogr.h"

namespace rc {
namespace {

// Bodies and parameter texts in debug records stop here.
constexpr std::size_t kLoggedBodyMax = 1024;

// /pipe requests served at the same time. The child takes one body at a
// time; more waiting would only hold threads and bodies for a child that
// may not be reading at all.
constexpr int kMaxPipeRequests = 8;

void add(Figures& f, std::uint64_t n) {
  f.totalBytes += n;
  f.numCopies += 1;
  f.lastBytes = n;
  f.avgtBytes = static_cast<double>(f.totalBytes) / static_cast<double>(f.numCopies);
}

// 32 hexadecimal digits from the kernel's random source.
std::string randomToken() {
  unsigned char buf[16];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// "Content-Type" for "content-type": the header name as the suite prints it.
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// "map[k1:[v1 v2] k2:[v3]]", keys ascending, each value through `mask`.
template <typename Mask>
std::string pairsText(const Pairs& pairs, Mask mask) {
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& [k, v] : pairs) grouped[k].push_back(mask(k, v));
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, vs] : grouped) {
    out += first ? "" : " ";
    first = false;
    out += k + ":[";
    for (std::size_t i = 0; i < vs.size(); ++i) out += (i ? " " : "") + vs[i];
    out += "]";
  }
  return out + "]";
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Characters of a form field's name.
bool fieldNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

// Just past the JSON string that starts at i, or the text's end.
std::size_t jsonStringEnd(std::string_view s, std::size_t i) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') ++j;
    else if (s[j] == '"') return j + 1;
  }
  return s.size();
}

// Just past the JSON value that starts at i (an object or array whole), or
// the text's end when it is cut off.
std::size_t jsonValueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return jsonStringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (std::size_t j = i; j < s.size(); ++j) {
      if (s[j] == '"') j = jsonStringEnd(s, j) - 1;
      else if (s[j] == '{' || s[j] == '[') ++depth;
      else if ((s[j] == '}' || s[j] == ']') && --depth == 0) return j + 1;
    }
    return s.size();
  }
  std::size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && !isBlank(s[j])) ++j;
  return j;
}

std::size_t skipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

// Only a plain field name keeps its value in clear beside it: any other
// name is a body that was no form, its value a piece of that body.
bool plainFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), fieldNameChar);
}

}  // namespace

bool isSecretName(std::string_view name) {
  return rest::IsSecretEnvName(name) || rest::IsSecretMember(name) || rest::IsSecretHeader(name);
}

std::string maskedText(std::string_view text) {
  // JSON members first: a string followed by a colon names a member.
  std::string members;
  members.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '"') {
      members += text[i++];
      continue;
    }
    const std::size_t end = jsonStringEnd(text, i);
    const bool closed = end - i >= 2 && text[end - 1] == '"';
    const std::string_view name = text.substr(i + 1, end - i - (closed ? 2 : 1));
    members.append(text.substr(i, end - i));
    i = end;
    const std::size_t colon = skipBlanks(text, i);
    if (colon < text.size() && text[colon] == ':' && isSecretName(name)) {
      const std::size_t value = skipBlanks(text, colon + 1);
      members.append(text.substr(i, value - i));
      members += "\"" + std::string(rest::kMask) + "\"";
      i = jsonValueEnd(text, value);
    }
  }
  // Then form fields, wherever they stand (a body, a query in a string).
  std::string out;
  out.reserve(members.size());
  const std::string_view m = members;
  for (std::size_t i = 0; i < m.size();) {
    if (!fieldNameChar(m[i]) || (i > 0 && fieldNameChar(m[i - 1]))) {
      out += m[i++];
      continue;
    }
    std::size_t j = i;
    while (j < m.size() && fieldNameChar(m[j])) ++j;
    out.append(m.substr(i, j - i));
    if (j < m.size() && m[j] == '=' && isSecretName(m.substr(i, j - i))) {
      out += '=';
      std::size_t end = j + 1;
      while (end < m.size() && m[end] != '&' && m[end] != ';' && m[end] != '"' && m[end] != '\'' && !isBlank(m[end])) {
        ++end;
      }
      out += rest::kMask;
      j = end;
    }
    i = j;
  }
  return rest::MaskURIPasswords(out);
}

// A body as debug records show it: masked whole (a secret cut in two by the
// limit would show its first part), then cut.
std::string loggedBody(std::string_view body) {
  std::string shown = maskedText(body);
  if (shown.size() > kLoggedBodyMax) shown.resize(kLoggedBodyMax);
  if (body.size() > kLoggedBodyMax) shown += core::Sprintf("... (%d bytes)", body.size());
  return shown;
}

std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::string formText(const Pairs& params) {
  Pairs shown;
  for (const auto& [k, v] : params) {
    const bool hidden = isSecretName(k) || !plainFieldName(k);
    shown.emplace_back(loggedBody(k), hidden ? std::string(rest::kMask) : loggedBody(v));
  }
  return pairsText(shown, [](const std::string&, const std::string& v) { return v; });
}

std::string headerText(const Pairs& headers) {
  Pairs canonical;
  for (const auto& [k, v] : headers) canonical.emplace_back(canonicalHeaderKey(k), v);
  return pairsText(canonical, [](const std::string& k, const std::string& v) {
    return isSecretName(k) ? std::string(rest::kMask) : rest::MaskURIPasswords(v);
  });
}

void Stats::Success(Kind kind, std::uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  add(kind == Kind::amqp ? s_.amqp : kind == Kind::file ? s_.file : s_.pipe, n);
  add(s_.all, n);
}

void Stats::Error() {
  std::lock_guard<std::mutex> lock(mu_);
  s_.all.errorCount += 1;
}

void Stats::Error(Kind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  (kind == Kind::amqp ? s_.amqp : kind == Kind::file ? s_.file : s_.pipe).errorCount += 1;
  s_.all.errorCount += 1;
}

Statistics Stats::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return s_;
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

std::string Request::Client() const {
  const bool v6 = remoteAddr.find(':') != std::string::npos;
  return (v6 ? "[" + remoteAddr + "]" : remoteAddr) + ":" + std::to_string(remotePort);
}

bool Request::FromLoopback() const {
  std::string_view a = remoteAddr;
  if (a.starts_with("::ffff:")) a.remove_prefix(7);
  return a == "::1" || a.starts_with("127.");
}

Slots::Taken Slots::Take(std::chrono::milliseconds wait, const std::function<bool()>& gone) {
  const auto end = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> lock(mu_);
  while (used_ >= limit_) {
    if (gone && gone()) return Taken::gone;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return Taken::busy;
    // Woken when a place comes free; in steps, to look at the client.
    cv_.wait_until(lock, std::min(end, now + std::chrono::milliseconds(100)));
  }
  ++used_;
  return Taken::yes;
}

void Slots::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  --used_;
  cv_.notify_one();
}

LiveDrop::LiveDrop(Options options, PipeTask* pipe, Deps deps)
    : u_(std::move(options)), pipe_(pipe), deps_(std::move(deps)), pipeSlots_(kMaxPipeRequests) {
  if (!deps_.now) deps_.now = [] { return core::Time::Now(); };
  token_ = deps_.token.empty() ? randomToken() : deps_.token;
  serverHost_ = deps_.serverHost.empty() ? sysutil::Hostname() : deps_.serverHost;
  startTime_ = deps_.startTime.IsZero() ? deps_.now() : deps_.startTime;
  hostNames_ = deps_.hostNames.empty() ? sysutil::LocalHostNames() : deps_.hostNames;
  mux_["/"] = {&LiveDrop::uHelp, false};
  mux_["/favicon.ico"] = {&LiveDrop::faviconHandler, false};
  mux_["/favicon"] = {&LiveDrop::faviconHandler, false};
  mux_["/ui"] = {&LiveDrop::uCmd, false};
  mux_["/log"] = {&LiveDrop::uLog, true};
  mux_["/fwd"] = {&LiveDrop::uForward, true};
  if (pipe_ != nullptr) mux_["/pipe"] = {&LiveDrop::uPipe, true};
}

std::string LiveDrop::refusal(const Request& r, bool payload) const {
  const bool ownHost = hostNames_.count(sysutil::HostHeaderName(r.host)) != 0;
  const bool ownOrigin = !r.hasOrigin || core::EqualFold(r.origin, "http://" + r.host);
  if (payload) {
    // Senders of payloads may reach this host by any name (an alias, a
    // proxy's); only browsers send an Origin, and a browser's request must
    // come from this server's own pages at one of this host's names.
    if (r.hasOrigin && !ownHost) return "the request's Host is not this host";
    if (!ownOrigin) return "the request comes from a page that is not this server's";
    return "";
  }
  // A page or command asked for by another name is a page of another site
  // that reached this server through a name it controls.
  if (!ownHost) return "the request's Host is not this host";
  if (r.method != "GET" && r.method != "HEAD" && !ownOrigin) {
    return "the request comes from a page that is not this server's";
  }
  return "";
}

void LiveDrop::ServeHTTP(const Request& r, Reply& w) {
  if (xl::Debug()) {
    xl::Lgd("serverRequest", "form", formText(r.params), "path", maskedText(r.path), "scheme", r.scheme);
    xl::Lgd("serverRemoteHost", "host", r.host);
    xl::Lgd("serverRemoteAddr", "addr", r.Client());
    xl::Lgd("serverRemoteMethod", "meth", r.method);
    xl::Lgd("serverRemoteHeader", "header", headerText(r.headers));
  }
  std::string cmd = r.path;
  for (std::size_t p; (p = cmd.find("?=&")) != std::string::npos;) cmd.replace(p, 3, "   ");
  const Route* route = nullptr;
  if (auto words = fields(cmd); !words.empty()) {
    if (auto it = mux_.find(words[0]); it != mux_.end()) route = &it->second;
  }
  auto plain = [&w](int status, std::string text) {
    w.status = status;
    w.contentType = "text/plain; charset=utf-8";
    w.body = std::move(text);
  };
  if (std::string why = refusal(r, route != nullptr && route->payload); !why.empty()) {
    xl::Lgw("requestRefused", "reason", why, "host", r.host, "addr", r.Client());
    plain(403, "Forbidden: " + why + ".\n");
    return;
  }
  if (r.bodyRefusal != 0) {
    // Too large or of a form that cannot be kept byte for byte: refused
    // before any end point sees a part of it.
    stats_.Error();
    xl::Lge("failedToAquirePayloadBody", "error", r.bodyError);
    plain(r.bodyRefusal, r.bodyError.text() + "\n");
    return;
  }
  if (route == nullptr) {
    errorPage(r, w, "<b>Error:</b> Invalid command options: " + htmlEscape(r.path));
    return;
  }
  if (route->payload && r.formBytes > 0) {
    // The fields of a form body are parameters: nothing of it is left to
    // store, publish or pipe, and an empty payload in its place would pass
    // for one that arrived.
    stats_.Error();
    xl::Lge("formBodyNoPayload", "cnt", r.formBytes);
    plain(400, "Bad request: the body was sent as a form (Content-Type application/x-www-form-urlencoded), so its "
               "fields are parameters and no payload is left; nothing was done with it. Send the payload with its "
               "own content type, for example application/json.\n");
    return;
  }
  (this->*(route->handler))(r, w);
}

const std::string* LiveDrop::readBody(const Request& r) {
  if (!r.bodyError) return &r.body;
  stats_.Error();
  xl::Lge("failedToAquirePayloadBody", "error", r.bodyError);
  return nullptr;
}

void LiveDrop::confirm(const std::string& stamp, Reply& w) const {
  if (!u_.verbose) return;
  w.contentType = "text/plain; charset=utf-8";
  w.body = stamp + " OK\n";
}

std::string LiveDrop::stampNow() const { return timeStampText(deps_.now()); }

std::string timeStampText(const core::Time& t) { return t.Format(core::kRFC3339Nano); }

}  // namespace rc
