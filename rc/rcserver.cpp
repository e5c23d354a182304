#include "rc/rcserver.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>

#include "common/core/text.h"
#include "common/rest/mask.h"
#include "common/sysutil/hostname.h"
#include "xl/xllogr.h"

namespace rc {
namespace {

// Bodies and parameter texts in debug records stop here.
constexpr std::size_t kLoggedBodyMax = 1024;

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

}  // namespace

// A body as debug records show it: secrets masked, cut after a limit.
std::string loggedBody(std::string_view body) {
  std::string shown = rest::MaskSecretMembers(body.substr(0, std::min(body.size(), kLoggedBodyMax)));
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
  return pairsText(params, [](const std::string& k, const std::string& v) {
    return rest::IsSecretMember(k) || k == "token" ? std::string(rest::kMask) : loggedBody(v);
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

LiveDrop::LiveDrop(Options options, PipeTask* pipe, Deps deps)
    : u_(std::move(options)), pipe_(pipe), deps_(std::move(deps)) {
  if (!deps_.now) deps_.now = [] { return core::Time::Now(); };
  token_ = deps_.token.empty() ? randomToken() : deps_.token;
  serverHost_ = deps_.serverHost.empty() ? sysutil::Hostname() : deps_.serverHost;
  startTime_ = deps_.startTime.IsZero() ? deps_.now() : deps_.startTime;
  mux_["/"] = &LiveDrop::uHelp;
  mux_["/favicon.ico"] = &LiveDrop::faviconHandler;
  mux_["/favicon"] = &LiveDrop::faviconHandler;
  mux_["/ui"] = &LiveDrop::uCmd;
  mux_["/log"] = &LiveDrop::uLog;
  mux_["/fwd"] = &LiveDrop::uForward;
  if (pipe_ != nullptr) mux_["/pipe"] = &LiveDrop::uPipe;
}

void LiveDrop::ServeHTTP(const Request& r, Reply& w) {
  if (xl::Debug()) {
    auto form = formText(r.params);
    Pairs canonical;
    for (const auto& [k, v] : r.headers) canonical.emplace_back(canonicalHeaderKey(k), v);
    auto header = pairsText(canonical, [](const std::string& k, const std::string& v) {
      return rest::MaskURIPasswords(rest::MaskHeaderValue(k, v));
    });
    xl::Lgd("serverRequest", "form", form, "path", r.path, "scheme", r.scheme);
    xl::Lgd("serverRemoteHost", "host", r.host);
    xl::Lgd("serverRemoteAddr", "addr", r.Client());
    xl::Lgd("serverRemoteMethod", "meth", r.method);
    xl::Lgd("serverRemoteHeader", "header", header);
  }
  if (r.bodyRefusal != 0) {
    // Too large or of a form that cannot be kept byte for byte: refused
    // before any end point sees a part of it.
    stats_.Error();
    xl::Lge("failedToAquirePayloadBody", "error", r.bodyError);
    w.status = r.bodyRefusal;
    w.contentType = "text/plain; charset=utf-8";
    w.body = r.bodyError.text() + "\n";
    return;
  }
  std::string cmd = r.path;
  for (std::size_t p; (p = cmd.find("?=&")) != std::string::npos;) cmd.replace(p, 3, "   ");
  if (auto words = fields(cmd); !words.empty()) {
    if (auto it = mux_.find(words[0]); it != mux_.end()) {
      (this->*(it->second))(r, w);
      return;
    }
  }
  errorPage(r, w, "<b>Error:</b> Invalid command options: " + htmlEscape(r.path));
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
