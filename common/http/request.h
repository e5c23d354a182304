// One HTTP request over libcurl (the suite's one owner of that library),
// with bounded time-outs, TLS set-up and error texts that name the
// socket-level reason in lower case
// ("dial tcp 127.0.0.1:1: connect: connection refused").
//
// Any number of threads may perform requests at the same time. A request
// made with ReuseConnection runs on its thread's kept transfer handle, so
// the thread's next such request to the same server goes over the same
// connection when the server keeps it open; other requests use a handle of
// their own, closed afterwards. The library-wide initialisation runs once,
// on first use.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/result.h"

namespace tls {
class Settings;
}

namespace http {

// Header list in the order given; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// How a https request trusts its server and presents itself, for callers
// with TLS files of their own (Consul); others use the shared settings
// (Request::SharedTLS).
struct TLSOptions {
  // Verify the server's certificate and host name.
  bool Verify = true;
  // PEM bundle of trusted roots, replacing the system roots.
  std::string CAFile;
  // Directory of trusted roots (hashed names), used when CAFile is empty.
  std::string CAPath;
  // Client certificate and key (PEM); used only when both are set.
  std::string ClientCertFile;
  std::string ClientKeyFile;
};

struct Response {
  int Status = 0;
  http::Headers Headers;  // as received, final response only
  std::string Body;

  // The first header of that name (any case), or "".
  std::string Header(std::string_view name) const;
};

struct Request {
  static constexpr std::chrono::milliseconds kDefaultConnectTimeout{5000};
  static constexpr std::chrono::milliseconds kDefaultTimeout{15000};
  static constexpr std::size_t kDefaultMaxBodyBytes = 32 * 1024 * 1024;

  std::string Method = "GET";
  std::string URL;
  http::Headers Headers;
  // Sent as the request body when not empty, and always for PUT and POST
  // (an empty PUT still carries "Content-Length: 0").
  std::string Body;
  // Time allowed to establish the connection (including the TLS handshake),
  // and for the whole exchange. Both are always bounded; a zero or negative
  // value takes the default.
  std::chrono::milliseconds ConnectTimeout = kDefaultConnectTimeout;
  std::chrono::milliseconds Timeout = kDefaultTimeout;
  TLSOptions TLS;
  // When set, the process's TLS settings (trusted roots, client certificate,
  // verification switch) configure the transfer and TLS above is ignored.
  // They must outlive the call.
  const tls::Settings* SharedTLS = nullptr;
  bool FollowRedirects = false;
  // Connect to the URL's host itself, never through a proxy named by the
  // environment (http_proxy, https_proxy, all_proxy). Without it those are
  // honoured, except for loopback addresses and the hosts of no_proxy.
  bool Direct = false;
  // The longest response body taken; a longer one ends the transfer with
  // the reason "response body longer than N bytes". Zero takes the default.
  std::size_t MaxBodyBytes = kDefaultMaxBodyBytes;
  // Keep the connection open after the exchange for the thread's next
  // request (HTTP keep-alive), and take one this thread kept when it leads
  // to the same server with the same TLS set-up. Only for callers whose TLS
  // is fully described by TLS above: with SharedTLS the connection is never
  // kept.
  bool ReuseConnection = false;

  // Performs the request. Any HTTP status is a response; the error is for a
  // request that got no complete response. Error texts have the form
  //   <Method> "<URL>": <reason>
  // with Method in title case ("Get", "Put", "Delete") and reasons such as
  //   dial tcp 127.0.0.1:1: connect: connection refused
  //   dial tcp: lookup nohost.invalid: no such host
  //   dial tcp 10.0.0.1:8500: i/o timeout
  //   timeout awaiting response (exceeded 2s)
  //   EOF
  //   read tcp 127.0.0.1:8500: connection reset by peer
  //   tls: <the TLS library's reason>
  //   response body longer than 33554432 bytes
  core::Result<Response> Perform() const;
};

}  // namespace http
