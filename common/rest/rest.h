// How the programs talk to the deployment's web services: the base URIs of
// the web services and of the logon service, HTTP clients that use the
// shared TLS settings and, when the program has an OAuth client secret,
// attach client-credentials access tokens, and an Endpoint that sends JSON
// requests and decodes JSON answers. Request and response dumps are logged
// at debug level with every credential masked (mask.h).
//
//   auto ep = rest::DefaultEndpoint();
//   if (!ep) return ep.error();
//   rest::Collection c;
//   if (auto ok = ep->Exchange("GET", "/things", {}, &c); !ok) return ok.error();
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http/request.h"
#include "common/http/url.h"
#include "common/core/error.h"
#include "common/core/result.h"

namespace tls {
class Settings;
}

namespace rest {

using HeaderList = http::Headers;
using HTTPResponse = http::Response;

// A request as a Client sends it.
struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  HeaderList Headers;  // in order; names compare without case
  std::string Body;

  // Sets the header, replacing every header of that name (any case).
  void SetHeader(std::string_view name, std::string value);
};

class TokenSource;

// An HTTP client: time limits, TLS set-up and, optionally, a source of
// OAuth access tokens. Redirects are followed (at most 10); a token, and any
// credential header of the request, travels only to https URLs of the first
// request's host and port. Safe to share between threads.
class Client {
 public:
  struct Options {
    // Allowed for the connection including the TLS handshake.
    std::chrono::milliseconds HandshakeTimeout{4000};
    // Allowed for the whole of one request.
    std::chrono::milliseconds Timeout{5000};
    // TLS of the transfers: these settings when set (they must outlive the
    // client), else the process's shared settings (tls::Current()), unless
    // OwnTLS is given.
    const tls::Settings* SharedTLS = nullptr;
    std::optional<http::TLSOptions> OwnTLS;
    bool FollowRedirects = true;
    // The longest response body taken; a longer one fails the request.
    std::size_t MaxBodyBytes = 16 * 1024 * 1024;
  };

  Client();
  explicit Client(Options options, std::shared_ptr<TokenSource> tokens = nullptr);

  // Sends the request; any HTTP status is a response. The error is for a
  // request that got no response (or whose token could not be fetched).
  core::Result<HTTPResponse> Do(HTTPRequest request) const;

  const Options& options() const { return options_; }
  // The token source of an authenticating client; null for a plain one.
  const std::shared_ptr<TokenSource>& tokens() const { return tokens_; }

 private:
  core::Result<HTTPResponse> send(const HTTPRequest& request) const;

  Options options_;
  std::shared_ptr<TokenSource> tokens_;
};

using ClientPtr = std::shared_ptr<const Client>;

// An access token of the client-credentials grant.
struct OAuthToken {
  std::string Value;
  std::string Type;  // as the server named it ("bearer")
  // Zero when the server gave no lifetime: the token does not expire.
  std::chrono::steady_clock::time_point Expiry{};
};

// Fetches client-credentials tokens (client id and secret sent as HTTP Basic
// credentials, grant_type=client_credentials, no scope) from a token URL
// with a plain client, and keeps the last one until shortly before it
// expires. One fetch at a time: concurrent callers wait for it.
class TokenSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A held token is renewed this long before its expiry.
  static constexpr std::chrono::seconds kExpiryMargin{10};
  // Longer lifetimes announced by the logon service are cut to this.
  static constexpr std::chrono::seconds kMaxTokenLifetime{365LL * 24 * 3600};

  TokenSource(std::string clientID, std::string secret, std::string tokenURL,
              ClientPtr plain, Clock clock = nullptr);
  TokenSource(const TokenSource&) = delete;
  TokenSource& operator=(const TokenSource&) = delete;

  // A valid token, fetched when none is held or the held one expired.
  core::Result<OAuthToken> Token();
  // One request to the token URL, nothing cached.
  core::Result<OAuthToken> Fetch() const;

  const std::string& ClientID() const { return clientID_; }
  const std::string& TokenURL() const { return tokenURL_; }

 private:
  const std::string clientID_;
  const std::string secret_;
  const std::string tokenURL_;
  const ClientPtr plain_;
  const Clock clock_;
  std::mutex mu_;  // guards the three below; not held during a fetch
  std::condition_variable fetched_;
  bool fetching_ = false;
  std::optional<OAuthToken> held_;
};

// The body of a Call.
class Body {
 public:
  // No body.
  Body() = default;
  // Sent as the text.
  Body(std::string text);  // implicit by design
  Body(const char* text);
  // Sent as the bytes.
  Body(const std::vector<std::uint8_t>& bytes);
  // Sent as its JSON encoding.
  Body(const nlohmann::json& value);
  // Sent as the record's own JSON encoding (an event envelope or payload:
  // anything with `core::Result<std::string> MarshalJSON() const`), with
  // the record's media type when it has one (`MediaType()`).
  template <typename T>
    requires requires(const T& t) {
      { t.MarshalJSON() } -> std::same_as<core::Result<std::string>>;
    }
  Body(const T& record)  // implicit by design
      : present_(true), bytes_(record.MarshalJSON()) {
    if constexpr (requires { record.MediaType(); }) mediaType_ = record.MediaType();
  }

  bool present() const { return present_; }
  // The bytes to send, or the encoding error.
  const core::Result<std::string>& bytes() const { return bytes_; }
  // The body's own media type; "" when it has none.
  const std::string& mediaType() const { return mediaType_; }

 private:
  bool present_ = false;
  core::Result<std::string> bytes_ = std::string();
  std::string mediaType_;
};

// Where Decode puts a JSON answer: nothing, a JSON value, or any record with
// `core::Result<void> UnmarshalJSON(std::string_view)`.
class Into {
 public:
  Into() = default;
  Into(std::nullptr_t) {}
  Into(nlohmann::json* value);
  template <typename T>
    requires requires(T& t, std::string_view s) {
      { t.UnmarshalJSON(s) } -> std::same_as<core::Result<void>>;
    }
  Into(T* record) {
    if (record != nullptr) decode_ = [record](std::string_view s) { return record->UnmarshalJSON(s); };
  }

  bool present() const { return static_cast<bool>(decode_); }
  core::Result<void> operator()(std::string_view body) const { return decode_(body); }

 private:
  std::function<core::Result<void>(std::string_view)> decode_;
};

// The error of a status outside 200 to 299: "The request failed with status
// code %d". Exchange returns it as a core::Error (IsHTTPResponseError) and
// can hand the response back through its `response` argument.
struct HTTPResponseError {
  HTTPResponse Response;
  std::string Error() const;
  core::Error AsError() const;
};
bool IsHTTPResponseError(const core::Error& err);

// A REST service end point. May be used from several threads once built, as
// long as Headers are not changed meanwhile.
struct Endpoint {
  std::string BaseURI;     // prefix of every request URL; paths are appended directly
  std::string AuthURI;     // base URI of the logon service
  ClientPtr HTTPClient;
  std::map<std::string, std::string> Headers;  // set on every request after the standard ones

  // Sends method BaseURI+path with the body, "Accept: application/json" and
  // "Content-type" = the body's media type or "application/json", then
  // Headers. Any status is a response.
  core::Result<HTTPResponse> Call(std::string_view method, std::string_view path, const Body& body = {}) const;
  // Call, then a status outside 2xx is an HTTPResponseError, otherwise
  // Decode into the destination. When `response` is given it receives the
  // answer whatever its status.
  core::Result<void> Exchange(std::string_view method, std::string_view path, const Body& body = {},
                              Into destination = {}, HTTPResponse* response = nullptr) const;
  // Dumps the request, sends it with HTTPClient, dumps the answer.
  core::Result<HTTPResponse> Request(const HTTPRequest& request) const;
};

// Decodes the response's body as JSON into the destination; without one
// nothing is read. A null response: "nil http.Response. Unable to decode".
core::Result<void> Decode(const HTTPResponse* response, const Into& destination);

// A link of a paged REST collection.
struct Link {
  std::string Method;
  std::string Rel;
  std::string Href;
  std::string URI;
  std::string Type;
};

// A paged REST collection.
struct Collection {
  std::int64_t Version = 0;
  std::string Accept;
  std::int64_t Start = 0;
  std::int64_t Count = 0;
  std::int64_t Limit = 0;
  std::string Name;
  std::vector<nlohmann::json> Items;
  std::vector<Link> Links;

  // Reads a JSON object; missing members keep their zero values.
  core::Result<void> UnmarshalJSON(std::string_view text);
};

// A plain client: shared TLS settings, 4 s for the connection and TLS
// handshake, 5 s per request, no proxy, no token.
ClientPtr PlainClient();

// The program's REST client: an authenticating client for ClientID() when a
// client secret is found (KIV_OAUTH_CLIENT_SECRET, else the Consul key of
// ServiceID()), else a plain client. Fails only when a secret exists and the
// logon service cannot be found.
core::Result<ClientPtr> HTTPClient();

// The base URI of the web services: ZOL_SERVICES_ENDPOINT, else the "httpd"
// service in Consul.
core::Result<std::string> DefaultURI();
// The base URI of the logon service: KIV_OAUTH_URI, else DefaultURI().
core::Result<std::string> DefaultAuthURI();
// An access token for the client, with the secret stored in Consul.
core::Result<std::string> Token(std::string_view clientID);
// DefaultURI, DefaultAuthURI and HTTPClient; empty Headers.
core::Result<Endpoint> DefaultEndpoint();

// The key id of a client id: without one leading "zol.".
std::string KeyID(std::string_view clientID);
// Refuses a client id that cannot be part of a Consul key or URL path:
// empty, containing "/" or NUL, or "." or ".." (also after the prefix).
core::Result<void> CheckClientID(std::string_view clientID);
// "config/<key id>/oauth2.client.clientSecret".
std::string SecretKey(std::string_view clientID);
// The token end point below a logon base URI.
std::string TokenURL(std::string_view authURI);

// "scheme://host" for http on 80 and https on 443, else "scheme://host:port"
// (IPv6 hosts bracketed).
std::string ServiceURI(std::string_view proto, std::string_view host, int port);

// The debug dumps (only when the default logger logs debug records).
void logRequest(const HTTPRequest& request);
void logResponse(const HTTPResponse* response);
void logDump(const core::Result<std::string>& dump);
// The dump texts themselves, unmasked (logDump masks).
std::string DumpRequest(const HTTPRequest& request);
std::string DumpResponse(const HTTPResponse& response);

// --- OAuth client registration at the logon service

// A registration body; empty members after AuthorizedGrantTypes... are left
// out of the JSON (see ToJSON).
struct ZOLClient {
  std::string ClientID;
  std::string ClientSecret;
  std::vector<std::string> AuthorizedGrantTypes;
  std::string RedirectURI;
  std::vector<std::string> Scope;
  std::vector<std::string> ResourceIDs;
  std::vector<std::string> Authorities;
  std::string AutoApprove;
  std::string AccessTokenValidity;
  std::string UseSessions;

  // Members in declaration order; the last six left out when empty.
  core::Result<std::string> ToJSON() const;
};

// Whether the client's secret key exists in Consul (even empty).
core::Result<bool> IsClientRegistered(std::string_view clientID);
// A token that lets the service register clients, obtained with the Consul
// token. An answer outside 2xx or without "access_token" is an error naming
// the status.
core::Result<std::string> AccessToken(std::string_view serviceID);
// Registers the client with a new random secret and stores the secret in
// Consul; a registration whose secret cannot be stored is undone.
core::Result<std::string> RegisterClient(std::string_view bearer, std::string_view clientID);
// Deletes the client and its Consul key; a missing client is an error only
// with failWhenMissing.
core::Result<void> DeleteClient(std::string_view bearer, std::string_view clientID, bool failWhenMissing);

}  // namespace rest
