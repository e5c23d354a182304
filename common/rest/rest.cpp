#include "common/rest/rest.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "common/consul/consul.h"
#include "common/core/encoding.h"
#include "common/core/env.h"
#include "common/core/json.h"
#include "common/core/redact.h"
#include "common/core/text.h"
#include "common/logging/logging.h"
#include "common/rest/mask.h"
#include "common/service/identity.h"
#include "common/tls/tls.h"

namespace rest {
namespace {

constexpr int kMaxRedirects = 10;

void removeHeader(HeaderList& h, std::string_view name) {
  std::erase_if(h, [name](const auto& kv) { return core::EqualFold(kv.first, name); });
}

std::map<std::string, std::string> parseForm(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    size_t eq = pair.find('=');
    std::string key = core::PercentDecode(pair.substr(0, eq), true);
    if (!key.empty() && !out.count(key)) {
      out[key] = eq == std::string_view::npos ? "" : core::PercentDecode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

const core::Error& errHTTPResponse() {
  static const core::Error e = core::Error::New("HTTP response outside 200 to 299");
  return e;
}

// True for "localhost" and the loopback addresses 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view hostPort) {
  std::string_view host = hostPort.substr(0, hostPort.rfind(':'));
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Credentials sent in the clear to another machine deserve a warning, once
// per host and port in the process.
void warnPlainCredentials(const http::URL& url, const HTTPRequest& request) {
  const std::string hostPort = url.hostPort();
  if (url.scheme != "http" || isLoopbackHost(hostPort)) return;
  if (std::none_of(request.Headers.begin(), request.Headers.end(),
                   [](const auto& kv) { return IsSecretHeader(kv.first); })) {
    return;
  }
  static std::mutex mu;
  static std::set<std::string>* const warned = new std::set<std::string>;  // guarded by mu; lives for the process
  {
    std::lock_guard lock(mu);
    if (!warned->insert(hostPort).second) return;
  }
  logging::Default().Warn("common.plainHttpCredentials", hostPort);
}

std::string secretKeyOf(std::string_view keyID) {
  return "config/" + std::string(keyID) + "/oauth2.client.clientSecret";
}

}  // namespace

// ---- requests and clients

void HTTPRequest::SetHeader(std::string_view name, std::string value) {
  removeHeader(Headers, name);
  Headers.emplace_back(std::string(name), std::move(value));
}

Client::Client() : Client(Options{}) {}

Client::Client(Options options, std::shared_ptr<TokenSource> tokens)
    : options_(std::move(options)), tokens_(std::move(tokens)) {}

core::Result<HTTPResponse> Client::send(const HTTPRequest& request) const {
  http::Request hr;
  hr.Method = request.Method;
  hr.URL = request.URL;
  hr.Headers = request.Headers;
  hr.Body = request.Body;
  hr.ConnectTimeout = options_.HandshakeTimeout;
  hr.Timeout = options_.Timeout;
  hr.MaxBodyBytes = options_.MaxBodyBytes;
  hr.FollowRedirects = false;  // followed in Do, which decides what travels along
  hr.Direct = true;            // a bearer token or client secret never passes a proxy
  if (options_.OwnTLS) {
    hr.TLS = *options_.OwnTLS;
  } else {
    hr.SharedTLS = options_.SharedTLS != nullptr ? options_.SharedTLS : &tls::Current();
  }
  auto r = hr.Perform();
  if (!r) {
    // A URL's user information never reaches an error text.
    const core::Error& e = r.error();
    if (std::string clean = core::StripURIUserInfo(e.text()); clean != e.text()) return core::Error::Wrap(clean, e);
  }
  return r;
}

core::Result<HTTPResponse> Client::Do(HTTPRequest request) const {
  auto origin = http::ParseURL(request.URL);
  for (int hop = 0;; ++hop) {
    HTTPRequest out = request;
    auto here = http::ParseURL(request.URL);
    // Scheme, host and port: a redirect from https to http on the same host
    // and port is another origin, and credentials never travel in the clear.
    bool sameOrigin = origin && here && here->origin() == origin->origin();
    if (!sameOrigin) {
      // Credentials stay with the host they were meant for.
      std::erase_if(out.Headers, [](const auto& kv) { return IsSecretHeader(kv.first); });
    }
    if (tokens_ && sameOrigin && here->scheme == "https") {
      auto token = tokens_->Token();
      if (!token) return token.error();
      out.SetHeader("Authorization", "Bearer " + token->Value);
    }
    if (here) warnPlainCredentials(*here, out);
    auto r = send(out);
    if (!r || !options_.FollowRedirects) return r;
    int s = r->Status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return r;
    std::string location = r->Header("Location");
    if (location.empty()) return r;
    auto next = http::ResolveURL(request.URL, location);
    if (!next) return r;
    if (hop + 1 >= kMaxRedirects) {
      return core::Error::New(core::StripURIUserInfo(request.Method + " \"" + *next + "\": stopped after " +
                                               std::to_string(kMaxRedirects) + " redirects"));
    }
    if (s != 307 && s != 308 && request.Method != "GET" && request.Method != "HEAD") {
      request.Method = "GET";
      request.Body.clear();
      removeHeader(request.Headers, "Content-Type");
      removeHeader(request.Headers, "Content-Length");
    }
    request.URL = *next;
  }
}

// ---- tokens

TokenSource::TokenSource(std::string clientID, std::string secret, std::string tokenURL, ClientPtr plain,
                         Clock clock)
    : clientID_(std::move(clientID)),
      secret_(std::move(secret)),
      tokenURL_(std::move(tokenURL)),
      plain_(plain ? std::move(plain) : PlainClient()),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

core::Result<OAuthToken> TokenSource::Token() {
  std::unique_lock lock(mu_);
  while (true) {
    if (held_ && (held_->Expiry == std::chrono::steady_clock::time_point{} ||
                  clock_() + kExpiryMargin < held_->Expiry)) {
      return *held_;
    }
    if (!fetching_) break;
    fetched_.wait(lock);  // the fetch is bounded by the client's time limits
  }
  fetching_ = true;
  lock.unlock();
  auto token = Fetch();
  lock.lock();
  fetching_ = false;
  if (token) held_ = *token;
  fetched_.notify_all();
  return token;
}

core::Result<OAuthToken> TokenSource::Fetch() const {
  HTTPRequest req;
  req.Method = "POST";
  req.URL = tokenURL_;
  req.Headers = {{"Accept", "application/json"},
                 {"Content-Type", "application/x-www-form-urlencoded"},
                 {"Authorization", "Basic " + core::Base64Encode(http::EscapeQueryValue(clientID_) + ":" +
                                                     http::EscapeQueryValue(secret_))}};
  req.Body = "grant_type=client_credentials";
  auto started = clock_();
  auto r = plain_->Do(req);
  if (!r) return r.error();
  if (r->Status < 200 || r->Status > 299) {
    std::string body = MaskedErrorBody(r->Body);
    return core::Error::New("cannot fetch token: status code " + std::to_string(r->Status) +
                            (body.empty() ? "" : ": " + body));
  }
  OAuthToken t;
  std::string expires;
  std::string type = r->Header("Content-Type");
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0 || type.rfind("text/plain", 0) == 0) {
    auto form = parseForm(r->Body);
    t.Value = form["access_token"];
    t.Type = form["token_type"];
    expires = form["expires_in"];
  } else {
    auto j = core::ParseJson(r->Body);
    if (!j) return core::Error::Context("cannot fetch token", j.error());
    if (!j->is_object()) return core::Error::New("cannot fetch token: the answer is not a JSON object");
    if (auto v = j->find("access_token"); v != j->end() && v->is_string()) t.Value = v->get<std::string>();
    if (auto v = j->find("token_type"); v != j->end() && v->is_string()) t.Type = v->get<std::string>();
    if (auto v = j->find("expires_in"); v != j->end()) {
      // Kept as text and read below, so a hostile 1e30 is range-checked
      // like a hostile string instead of being cast.
      if (v->is_number_integer()) expires = v->dump();
      if (v->is_number_float()) expires = core::Sprintf("%.0f", v->get<double>());
      if (v->is_string()) expires = v->get<std::string>();
    }
  }
  if (t.Value.empty()) return core::Error::New("cannot fetch token: server response missing access_token");
  long long secs = 0;
  if (!expires.empty()) {
    secs = std::strtoll(expires.c_str(), nullptr, 10);
    if (secs > kMaxTokenLifetime.count()) {  // LLONG_MAX on overflow
      // The time point would overflow the clock: the token is renewed
      // within a year at the latest.
      logging::Default().Warn("common.tokenLifetimeClamped", expires, kMaxTokenLifetime.count());
      secs = kMaxTokenLifetime.count();
    }
  }
  if (secs > 0) t.Expiry = started + std::chrono::seconds(secs);
  return t;
}

// ---- bodies and destinations

Body::Body(std::string text) : present_(true), bytes_(std::move(text)) {}
Body::Body(const char* text) : Body(std::string(text != nullptr ? text : "")) {}
Body::Body(const std::vector<std::uint8_t>& bytes) : present_(true), bytes_(std::string(bytes.begin(), bytes.end())) {}
Body::Body(const nlohmann::json& value) : present_(true), bytes_(core::JsonText(value)) {}

Into::Into(nlohmann::json* value) {
  if (value == nullptr) return;
  decode_ = [value](std::string_view s) -> core::Result<void> {
    auto j = core::ParseJson(s);
    if (!j) return j.error();
    *value = std::move(*j);
    return core::Ok();
  };
}

std::string HTTPResponseError::Error() const {
  return "The request failed with status code " + std::to_string(Response.Status);
}

core::Error HTTPResponseError::AsError() const { return core::Error::Wrap(Error(), errHTTPResponse()); }

bool IsHTTPResponseError(const core::Error& err) { return err.Is(errHTTPResponse()); }

// ---- the end point

core::Result<HTTPResponse> Endpoint::Call(std::string_view method, std::string_view path, const Body& body) const {
  HTTPRequest req;
  req.Method = std::string(method);
  req.URL = BaseURI + std::string(path);
  if (body.present()) {
    if (!body.bytes()) return body.bytes().error();
    req.Body = *body.bytes();
  }
  req.Headers = {{"Accept", "application/json"},
                 {"Content-type", body.mediaType().empty() ? "application/json" : body.mediaType()}};
  for (const auto& [k, v] : Headers) req.SetHeader(k, v);
  return Request(req);
}

core::Result<void> Endpoint::Exchange(std::string_view method, std::string_view path, const Body& body,
                                      Into destination, HTTPResponse* response) const {
  auto r = Call(method, path, body);
  if (!r) return r.error();
  if (response != nullptr) *response = *r;
  if (r->Status < 200 || r->Status > 299) return HTTPResponseError{*r}.AsError();
  return Decode(&*r, destination);
}

core::Result<HTTPResponse> Endpoint::Request(const HTTPRequest& request) const {
  if (!HTTPClient) return core::Error::New("missing http.Client");
  logRequest(request);
  auto r = HTTPClient->Do(request);
  if (r) logResponse(&*r);
  return r;
}

core::Result<void> Decode(const HTTPResponse* response, const Into& destination) {
  if (response == nullptr) return core::Error::New("nil http.Response. Unable to decode");
  if (!destination.present()) return core::Ok();
  return destination(response->Body);
}

core::Result<void> Collection::UnmarshalJSON(std::string_view text) {
  auto j = core::ParseJson(text);
  if (!j) return j.error();
  if (!j->is_object()) return core::Error::New("json: cannot unmarshal a non-object into a collection");
  Collection c;
  auto str = [&](const nlohmann::json& o, const char* k, std::string& dst) -> core::Result<void> {
    auto v = core::GetString(o, k, "");
    if (!v) return v.error();
    dst = *v;
    return core::Ok();
  };
  auto num = [&](const char* k, std::int64_t& dst) -> core::Result<void> {
    auto v = core::GetInt(*j, k, 0);
    if (!v) return v.error();
    dst = *v;
    return core::Ok();
  };
  for (auto ok : {num("version", c.Version), str(*j, "accept", c.Accept), num("start", c.Start),
                  num("count", c.Count), num("limit", c.Limit), str(*j, "name", c.Name)}) {
    if (!ok) return ok.error();
  }
  auto items = core::GetArray(*j, "items", true);
  if (!items) return items.error();
  if (*items != nullptr) c.Items.assign((*items)->begin(), (*items)->end());
  auto links = core::GetArray(*j, "links", true);
  if (!links) return links.error();
  if (*links != nullptr) {
    for (const auto& l : **links) {
      if (!l.is_object()) return core::Error::New("json: cannot unmarshal a non-object into a link");
      Link link;
      for (auto ok : {str(l, "method", link.Method), str(l, "rel", link.Rel), str(l, "href", link.Href),
                      str(l, "uri", link.URI), str(l, "type", link.Type)}) {
        if (!ok) return ok.error();
      }
      c.Links.push_back(std::move(link));
    }
  }
  *this = std::move(c);
  return core::Ok();
}

// ---- defaults

ClientPtr PlainClient() { return std::make_shared<const Client>(); }

core::Result<ClientPtr> HTTPClient() {
  ClientPtr plain = PlainClient();
  std::string secret;
  if (const char* env = std::getenv("KIV_OAUTH_CLIENT_SECRET"); env != nullptr) {
    secret = env;
  } else if (auto v = consul::KVGet(secretKeyOf(service::ServiceID())); v) {
    secret = *v;
  } else {
    logging::Default().Debugf("unable to read client secret for [%s] from Consul: %s", service::ServiceID(),
                    v.error().text());
  }
  if (secret.empty()) {
    logging::Default().Debugf("OAuth client credentials not available. Using default HTTP client");
    return plain;
  }
  logging::Default().Debugf("OAuth client credentials found for %s", service::ClientID());
  auto auth = DefaultAuthURI();
  if (!auth) return auth.error();
  auto tokens = std::make_shared<TokenSource>(service::ClientID(), secret, TokenURL(*auth), plain);
  return ClientPtr(std::make_shared<const Client>(plain->options(), std::move(tokens)));
}

std::string ServiceURI(std::string_view proto, std::string_view host, int port) {
  std::string h = http::BracketHost(host);
  if ((proto == "http" && port == 80) || (proto == "https" && port == 443)) {
    return std::string(proto) + "://" + h;
  }
  return std::string(proto) + "://" + h + ":" + std::to_string(port);
}

core::Result<std::string> DefaultURI() {
  if (auto env = core::GetenvNonEmpty("ZOL_SERVICES_ENDPOINT")) return *env;
  auto svc = consul::ServiceInstance("httpd");
  if (!svc) return svc.error();
  std::string host = svc->Service.Address.empty() ? svc->Node.Address : svc->Service.Address;
  std::string proto = "http";
  for (const auto& t : svc->Service.Tags) {
    if (t == "https") proto = "https";
  }
  return ServiceURI(proto, host, svc->Service.Port);
}

core::Result<std::string> DefaultAuthURI() {
  if (auto env = core::GetenvNonEmpty("KIV_OAUTH_URI")) return *env;
  return DefaultURI();
}

std::string KeyID(std::string_view clientID) {
  if (clientID.substr(0, 4) == "zol.") clientID.remove_prefix(4);
  return std::string(clientID);
}

std::string SecretKey(std::string_view clientID) { return secretKeyOf(KeyID(clientID)); }

std::string TokenURL(std::string_view authURI) { return std::string(authURI) + "/ZOLLogon/oauth/token"; }

core::Result<void> CheckClientID(std::string_view clientID) {
  std::string key = KeyID(clientID);
  if (key.empty() || key == "." || key == ".." || clientID.find('/') != std::string_view::npos ||
      clientID.find('\0') != std::string_view::npos) {
    return core::Error::New("invalid client id " + core::Quote(clientID));
  }
  return core::Ok();
}

core::Result<std::string> Token(std::string_view clientID) {
  logging::Default().Debugf("Retrieving token for %s...", clientID);
  if (auto ok = CheckClientID(clientID); !ok) return ok.error();
  auto secret = consul::KVGet(SecretKey(clientID));
  if (!secret) return secret.error();
  if (secret->empty()) return core::Error::New(std::string(clientID) + " is not a registered client");
  auto auth = DefaultAuthURI();
  if (!auth) return auth.error();
  TokenSource source(std::string(clientID), *secret, TokenURL(*auth), PlainClient());
  auto t = source.Fetch();
  if (!t) return t.error();
  return t->Value;
}

core::Result<Endpoint> DefaultEndpoint() {
  Endpoint ep;
  auto base = DefaultURI();
  if (!base) return base.error();
  auto auth = DefaultAuthURI();
  if (!auth) return auth.error();
  auto client = HTTPClient();
  if (!client) return client.error();
  ep.BaseURI = *base;
  ep.AuthURI = *auth;
  ep.HTTPClient = *client;
  return ep;
}

// ---- dumps

std::string DumpRequest(const HTTPRequest& request) {
  std::string out;
  auto u = http::ParseURL(request.URL);
  out += request.Method + " " + (u && !u->pathQuery().empty() ? u->pathQuery() : request.URL) + " HTTP/1.1\n";
  if (u) {
    std::string host = u->hostPort();
    std::string scheme = u->scheme;
    if ((scheme == "http" && host.ends_with(":80")) || (scheme == "https" && host.ends_with(":443"))) {
      host.resize(host.rfind(':'));
    }
    out += "Host: " + host + "\n";
  }
  for (const auto& [k, v] : request.Headers) out += k + ": " + v + "\n";
  out += "\n";
  out += request.Body;
  return out;
}

std::string DumpResponse(const HTTPResponse& response) {
  std::string out = "HTTP/1.1 " + std::to_string(response.Status);
  if (std::string reason = reasonPhrase(response.Status); !reason.empty()) out += " " + reason;
  out += "\n";
  for (const auto& [k, v] : response.Headers) out += k + ": " + v + "\n";
  out += "\n";
  out += response.Body;
  return out;
}

void logDump(const core::Result<std::string>& dump) {
  if (!logging::Default().IsLogging(logging::Level::debug)) return;
  std::string text = dump ? MaskDump(*dump) : "ERROR: " + MaskDump(dump.error().text());
  logging::Default().Debugf("%s", text);
}

void logRequest(const HTTPRequest& request) {
  if (!logging::Default().IsLogging(logging::Level::debug)) return;
  logDump(DumpRequest(request));
}

void logResponse(const HTTPResponse* response) {
  if (response == nullptr || !logging::Default().IsLogging(logging::Level::debug)) return;
  logDump(DumpResponse(*response));
}

}  // namespace rest
